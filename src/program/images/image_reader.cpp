/*
 * Wraps the bounds-checked RecordStream for use inside the program: ReadHeader and Next forward to
 * the stream, and any stream failure goes to Refuse, which hands the frame's fatal error a message
 * from ImageErrorText. Callers therefore only ever see records or the end marker. ImageErrorText
 * words the message from the stream's error kind, refused offset and length field.
 */
#include "program/images/image_reader.h"

namespace fw {

using images::StreamError;

std::string ImageErrorText(const images::RecordStream& stream, std::size_t imageSize, std::string_view name) {
  std::string text = "Invalid image";
  if (!name.empty()) text += " " + std::string(name);
  text += ": ";
  const std::string at = "$" + Hex8(static_cast<uint32_t>(stream.errorOffset()));
  const std::string length = Dec(stream.errorLength());
  switch (stream.error()) {
    case StreamError::ShortHeader:
      return text + "only " + Dec(static_cast<int64_t>(imageSize)) + " bytes, too short for its header";
    case StreamError::ShortRecordHeader: return text + "it ends inside the record header at offset " + at;
    case StreamError::NegativeLength: return text + "the record at offset " + at + " has a negative length (" + length + ")";
    case StreamError::LengthTooLarge:
      return text + "the record at offset " + at + " is longer than the block buffer (" + length + " bytes)";
    case StreamError::PastEnd:
      return text + "the record at offset " + at + " runs past the end of the image (" + length + " bytes)";
    case StreamError::MissingEndMarker: return text + "no end marker before the end of the image at offset " + at;
    // With no error set, the switch falls through to the generic "unreadable" text below.
    case StreamError::None: break;
  }
  return text + "unreadable";
}

void ImageReader::ReadHeader() {
  if (!stream_.ReadHeader()) Refuse();
}

bool ImageReader::Next(uint32_t& loadAddress, std::span<const uint8_t>& payload) {
  images::StreamRecord record;
  switch (stream_.Next(record)) {
    case images::RecordStream::Step::Record:
      loadAddress = record.loadAddress;
      payload = record.payload;
      return true;
    case images::RecordStream::Step::End: return false;
    case images::RecordStream::Step::Error: break;
  }
  // Only the Error step reaches here; Refuse is [[noreturn]], so this bool function never falls
  // off its end.
  Refuse();
}

// Declared [[noreturn]], so it relies on FatalError ending the run.
void ImageReader::Refuse() { frame_.FatalError(ImageErrorText(stream_, size_, name_)); }

}  // namespace fw
