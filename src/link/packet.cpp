/*
 * Renders short hex and text trace forms of byte runs and estimates a link speed from a timed
 * transfer.
 */
#include "link/packet.h"

#include <algorithm>

namespace fw {

std::string TraceHex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  // At most 17 bytes are shown: 17 pairs and 16 blanks, plus "..." when cut.
  size_t shown = std::min<size_t>(n, 17);
  s.reserve(shown * 3 + 3);
  for (size_t i = 0; i < shown; ++i) {
    if (i) s += ' ';
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  if (n > 17) s += "...";
  return s;
}

std::string TraceText(const uint8_t* data, size_t n) {
  std::string s;
  size_t shown = std::min<size_t>(n, 17);
  // 0x7F is shown as a character too; anything below 0x20 or above 0x7F becomes '_'.
  for (size_t i = 0; i < shown; ++i) s += (data[i] >= 0x20 && data[i] <= 0x7F) ? char(data[i]) : '_';
  if (n > 17) s += "...";
  return s;
}

uint32_t EffectiveBaudRate(uint32_t bytes, uint32_t milliseconds) {
  if (milliseconds == 0) milliseconds = 1;
  // Counts 11 bits per byte over milliseconds: 1000 bytes in 1000 ms gives 11000. The 64-bit
  // product cannot wrap, and the result is capped at UINT32_MAX.
  uint64_t rate = uint64_t(bytes) * 11000u / milliseconds;
  return rate > UINT32_MAX ? UINT32_MAX : uint32_t(rate);
}

}  // namespace fw
