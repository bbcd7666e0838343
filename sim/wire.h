// Byte-level helpers of the stand-in unit: line settings, wire time,
// big-endian fields and the packet CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/crc.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

// The settings a byte travels with. Two ends understand each other only
// when baud rate and parity agree (the stop-bit count does not matter to a
// receiver).
struct LineRate {
  uint32_t baud = 0;
  bool parity = false;
  bool even = false;
  uint8_t stopBits = 2;

  bool Understands(const LineRate& sent) const {
    return baud == sent.baud && parity == sent.parity && (!parity || even == sent.even);
  }
};

// Bit times one byte takes: start bit, 8 data bits, parity, stop bits.
inline unsigned BitsPerByte(const LineRate& r) { return 1u + 8u + (r.parity ? 1u : 0u) + r.stopBits; }

// Wire time of one byte in nanoseconds (0 when no rate is set).
inline uint64_t ByteTimeNs(const LineRate& r) {
  return r.baud == 0 ? 0 : uint64_t(BitsPerByte(r)) * 1'000'000'000ull / r.baud;
}

inline void PutU16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

inline void PutU32(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

inline uint16_t GetU16(const Bytes& b, size_t at) {
  return uint16_t((b.at(at) << 8) | b.at(at + 1));
}

inline uint32_t GetU32(const Bytes& b, size_t at) {
  return (uint32_t(b.at(at)) << 24) | (uint32_t(b.at(at + 1)) << 16) | (uint32_t(b.at(at + 2)) << 8) |
         uint32_t(b.at(at + 3));
}

// CRC-16/MODBUS, the link's own.
inline uint16_t Crc16(const uint8_t* data, size_t n) { return fw::Crc16Modbus(data, n); }
inline uint16_t Crc16(const Bytes& b) { return Crc16(b.data(), b.size()); }

// Appends the CRC of everything in b, low byte first.
inline void AppendCrc(Bytes& b) {
  uint16_t c = Crc16(b);
  b.push_back(uint8_t(c));
  b.push_back(uint8_t(c >> 8));
}

// Upper-case hex with single blanks between bytes.
std::string Hex(const uint8_t* data, size_t n);
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

}  // namespace sim
