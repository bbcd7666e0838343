// Reading an image record stream inside the program: the bounds-checked
// reader of record_stream.h, with a malformed image ending the run through
// the fatal error instead of being read out of bounds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame/frame.h"
#include "program/images/record_stream.h"

namespace fw {

class ImageReader {
 public:
  // `name` only goes into the error text ("" for none).
  ImageReader(Frame& frame, std::span<const uint8_t> image, std::string_view name = {})
      : frame_(frame), stream_(image), name_(name), size_(image.size()) {}

  // Reads the entry address and the total length and starts at the first
  // record; may be called again to read the image once more. An image too
  // short for its header is fatal.
  void ReadHeader();
  uint32_t entryAddress() const { return stream_.entryAddress(); }
  uint32_t totalLength() const { return stream_.totalLength(); }

  // The next record: true with its load address and payload (inside the
  // image, at most images::kBlockBufferSize bytes); false at the end marker.
  // A record that is malformed (negative length, longer than the block
  // buffer, running past the end of the image, or no end marker) is fatal.
  bool Next(uint32_t& loadAddress, std::span<const uint8_t>& payload);

 private:
  [[noreturn]] void Refuse();

  Frame& frame_;
  images::RecordStream stream_;
  std::string name_;
  std::size_t size_;
};

// The fatal error's text for a refused stream (the stream's error must be set).
std::string ImageErrorText(const images::RecordStream& stream, std::size_t imageSize, std::string_view name);

}  // namespace fw
