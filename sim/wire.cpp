/*
 * Formats bytes as upper-case hex for log lines.
 */
#include "sim/wire.h"

namespace sim {

std::string Hex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  // Reserves room for two digits and a blank per byte, so {0x0A, 0xFF} becomes "0A FF".
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

}  // namespace sim
