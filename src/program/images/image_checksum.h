// The software checksum and CRC: how a unit sums up the software in its MCU
// flash and reports it as SoftwareChecksum and SoftwareCrc.
//
// Both run over the software's bytes as written into flash, in ascending
// address order: the payloads of the software image's records, headers left
// out, bytes the image does not write (gaps, erased flash) not included. The
// build refuses a software image whose records do not ascend without
// overlapping, so that order is also the record order.
//
//   checksum  the bytes taken four at a time as little-endian 32-bit words,
//             a last partial word completed with zero bytes, added up
//             modulo 2^32. Byte i of the software adds b << (8 * (i mod 4)).
//   CRC       CRC-16/MODBUS of the bytes: reflected polynomial 0xA001,
//             initial value 0xFFFF, no final XOR; the register value as is.
//
// The build computes the expected values of every carried software image
// with these functions (tools/fw_pack.cpp), and the stand-in unit uses them
// to report what it holds after its flash was written, so the two can never
// disagree by construction. Header-only, standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "program/images/record_stream.h"

namespace fw::images {

struct SoftwareSums {
  uint32_t checksum = 0;
  uint16_t crc = 0;
  friend bool operator==(const SoftwareSums&, const SoftwareSums&) = default;
};

// Adds software bytes piece by piece; the pieces may split words anywhere.
class SoftwareSumBuilder {
 public:
  void Add(std::span<const uint8_t> bytes) {
    for (const uint8_t b : bytes) {
      checksum_ += uint32_t{b} << (8 * (count_ & 3));
      ++count_;
      crc_ ^= b;
      for (int bit = 0; bit < 8; ++bit) {
        crc_ = (crc_ & 1) ? static_cast<uint16_t>((crc_ >> 1) ^ 0xA001) : static_cast<uint16_t>(crc_ >> 1);
      }
    }
  }
  SoftwareSums Result() const { return {checksum_, crc_}; }
  uint64_t byteCount() const { return count_; }

 private:
  uint32_t checksum_ = 0;
  uint16_t crc_ = 0xFFFF;
  uint64_t count_ = 0;
};

inline SoftwareSums SoftwareSumsOf(std::span<const uint8_t> bytes) {
  SoftwareSumBuilder b;
  b.Add(bytes);
  return b.Result();
}

// The sums of a software image's payload; nothing for a malformed image.
inline std::optional<SoftwareSums> SoftwareSumsOfImage(std::span<const uint8_t> image) {
  RecordStream stream(image);
  if (!stream.ReadHeader()) return std::nullopt;
  SoftwareSumBuilder b;
  StreamRecord r;
  for (;;) {
    switch (stream.Next(r)) {
      case RecordStream::Step::Record: b.Add(r.payload); break;
      case RecordStream::Step::End: return b.Result();
      case RecordStream::Step::Error: return std::nullopt;
    }
  }
}

}  // namespace fw::images
