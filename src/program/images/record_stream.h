// The record stream of programmer, boot-loader and software images.
//
//   u32 entry address        where a loaded programmer is started
//   u32 total length         sum of the payload lengths (progress only)
//   records:
//     u32 load address       0xFFFFFFFF ends the stream (nothing follows)
//     i16 length             payload bytes that follow
//     payload
//
// Every number is big-endian. This is the only code that walks an image: it
// checks each record against the image's end and the block buffer before
// handing out the payload, so no caller ever reads outside the image.
// Header-only, without program dependencies, so that the build tools use the
// same reader. fw::ImageReader (image_reader.h) turns its errors into the
// program's fatal error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fw::images {

// The block buffer a record's payload is copied into before it is sent.
inline constexpr std::size_t kBlockBufferSize = 16385;
inline constexpr uint32_t kEndMarker = 0xFFFFFFFFu;
inline constexpr std::size_t kStreamHeaderSize = 8;
inline constexpr std::size_t kRecordHeaderSize = 6;

enum class StreamError : uint8_t {
  None,
  ShortHeader,         // fewer than 8 bytes: no entry address and total length
  ShortRecordHeader,   // the image ends inside a record header
  NegativeLength,      // the 16-bit length is negative
  LengthTooLarge,      // longer than the block buffer
  PastEnd,             // the payload runs past the end of the image
  MissingEndMarker,    // the image ends where the next record should start
};

constexpr const char* Describe(StreamError error) {
  switch (error) {
    case StreamError::None: return "no error";
    case StreamError::ShortHeader: return "the image is too short for its header";
    case StreamError::ShortRecordHeader: return "the image ends inside a record header";
    case StreamError::NegativeLength: return "a record has a negative length";
    case StreamError::LengthTooLarge: return "a record is longer than the block buffer";
    case StreamError::PastEnd: return "a record runs past the end of the image";
    case StreamError::MissingEndMarker: return "the image has no end marker";
  }
  return "unknown error";
}

struct StreamRecord {
  uint32_t loadAddress = 0;
  std::span<const uint8_t> payload;  // inside the image
};

class RecordStream {
 public:
  enum class Step { Record, End, Error };

  explicit RecordStream(std::span<const uint8_t> image) : image_(image) {}

  // Reads the entry address and total length from the start of the image and
  // places the cursor on the first record. False (ShortHeader) when the image
  // is too short; may be called again to start over.
  bool ReadHeader() {
    cursor_ = 0;
    headerRead_ = false;
    error_ = StreamError::None;
    errorOffset_ = 0;
    ended_ = false;
    if (image_.size() < kStreamHeaderSize) return Fail(StreamError::ShortHeader, 0);
    entryAddress_ = Get32(0);
    totalLength_ = Get32(4);
    cursor_ = kStreamHeaderSize;
    headerRead_ = true;
    return true;
  }

  // The next record, the end marker, or an error. After End or Error it keeps
  // answering the same.
  Step Next(StreamRecord& record) {
    if (!headerRead_ && error_ == StreamError::None) return Refuse(StreamError::ShortHeader, 0);
    if (error_ != StreamError::None) return Step::Error;
    if (ended_) return Step::End;
    const std::size_t at = cursor_;
    const std::size_t left = image_.size() - cursor_;
    if (left == 0) return Refuse(StreamError::MissingEndMarker, at);
    if (left >= 4 && Get32(at) == kEndMarker) {
      cursor_ += 4;
      ended_ = true;
      return Step::End;
    }
    if (left < kRecordHeaderSize) return Refuse(StreamError::ShortRecordHeader, at);
    const uint32_t address = Get32(at);
    const auto length = static_cast<int16_t>(static_cast<uint16_t>((image_[at + 4] << 8) | image_[at + 5]));
    if (length < 0) return Refuse(StreamError::NegativeLength, at, length);
    if (static_cast<std::size_t>(length) > kBlockBufferSize) return Refuse(StreamError::LengthTooLarge, at, length);
    if (static_cast<std::size_t>(length) > left - kRecordHeaderSize) return Refuse(StreamError::PastEnd, at, length);
    record.loadAddress = address;
    record.payload = image_.subspan(at + kRecordHeaderSize, static_cast<std::size_t>(length));
    cursor_ = at + kRecordHeaderSize + static_cast<std::size_t>(length);
    return Step::Record;
  }

  uint32_t entryAddress() const { return entryAddress_; }
  uint32_t totalLength() const { return totalLength_; }
  // Offset of the next record (after End: just past the end marker).
  std::size_t offset() const { return cursor_; }
  StreamError error() const { return error_; }
  // Offset of the record (or header) that was refused.
  std::size_t errorOffset() const { return errorOffset_; }
  // The refused record's length field (for the message).
  int32_t errorLength() const { return errorLength_; }

 private:
  bool Fail(StreamError error, std::size_t at, int32_t length = 0) {
    error_ = error;
    errorOffset_ = at;
    errorLength_ = length;
    return false;
  }
  Step Refuse(StreamError error, std::size_t at, int32_t length = 0) {
    Fail(error, at, length);
    return Step::Error;
  }
  uint32_t Get32(std::size_t at) const {
    return (uint32_t{image_[at]} << 24) | (uint32_t{image_[at + 1]} << 16) | (uint32_t{image_[at + 2]} << 8) |
           uint32_t{image_[at + 3]};
  }

  std::span<const uint8_t> image_;
  std::size_t cursor_ = 0;
  bool headerRead_ = false;
  bool ended_ = false;
  uint32_t entryAddress_ = 0;
  uint32_t totalLength_ = 0;
  StreamError error_ = StreamError::None;
  std::size_t errorOffset_ = 0;
  int32_t errorLength_ = 0;
};

// What a whole walk of a stream found.
struct StreamSummary {
  StreamError error = StreamError::None;
  std::size_t errorOffset = 0;
  uint32_t entryAddress = 0;
  uint32_t totalLength = 0;    // as the header says
  uint64_t payloadBytes = 0;   // as the records add up
  std::size_t records = 0;
  std::size_t endOffset = 0;   // just past the end marker
  uint32_t lowestAddress = 0xFFFFFFFFu;
  uint64_t highestEnd = 0;     // one past the highest payload byte
};

// Walks the stream to its end marker.
inline StreamSummary SummariseStream(std::span<const uint8_t> image) {
  StreamSummary s;
  RecordStream stream(image);
  if (!stream.ReadHeader()) {
    s.error = stream.error();
    return s;
  }
  s.entryAddress = stream.entryAddress();
  s.totalLength = stream.totalLength();
  StreamRecord r;
  for (;;) {
    const auto step = stream.Next(r);
    if (step == RecordStream::Step::End) break;
    if (step == RecordStream::Step::Error) {
      s.error = stream.error();
      s.errorOffset = stream.errorOffset();
      return s;
    }
    ++s.records;
    s.payloadBytes += r.payload.size();
    if (r.loadAddress < s.lowestAddress) s.lowestAddress = r.loadAddress;
    const uint64_t end = uint64_t{r.loadAddress} + r.payload.size();
    if (end > s.highestEnd) s.highestEnd = end;
  }
  s.endOffset = stream.offset();
  return s;
}

}  // namespace fw::images
