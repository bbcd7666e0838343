// The image record reader: any byte string as a programmer, boot-loader or
// software image. The program's reader either hands out records inside the
// image or ends the run with the fatal error; the build tools' summary of the
// same stream must agree with it.
//
// Input: the image.
#include <span>

#include "fuzz_support.h"
#include "program/images/image_reader.h"

namespace {

void Broken(const char* what) {
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> image(data, size);
  const fw::images::StreamSummary summary = fw::images::SummariseStream(image);

  fw::VirtualClock clock;
  fw::Options options;
  options.yesToPrompts = true;
  fwfuzz::NullConsole console;
  fwfuzz::NullEnvironment env;
  fwfuzz::MemoryFileSystem fs;
  fw::Frame frame(options, console, clock, env, fs);
  fw::ImageReader reader(frame, image, "fuzz.img");
  size_t records = 0;
  uint64_t payload = 0;
  bool refused = false;
  try {
    reader.ReadHeader();
    if (reader.entryAddress() != summary.entryAddress || reader.totalLength() != summary.totalLength)
      Broken("header read differently");
    uint32_t address = 0;
    std::span<const uint8_t> bytes;
    while (reader.Next(address, bytes)) {
      if (bytes.data() < data || bytes.data() + bytes.size() > data + size) Broken("payload outside the image");
      if (bytes.size() > fw::images::kBlockBufferSize) Broken("payload longer than the block buffer");
      ++records;
      payload += bytes.size();
    }
  } catch (const fw::ProgramExit&) {
    refused = true;
  }
  if (refused != (summary.error != fw::images::StreamError::None)) Broken("reader and summary disagree on errors");
  if (!refused && (records != summary.records || payload != summary.payloadBytes))
    Broken("reader and summary disagree on records");
  return 0;
}
