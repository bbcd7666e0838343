// CRC-16/MODBUS of the packet frame: register 0xFFFF, reflected polynomial
// 0x8005 (0xA001), no final XOR; sent low byte first. Over an intact frame
// including its two CRC bytes the result is 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fw {

uint16_t Crc16Modbus(const uint8_t* data, size_t n, uint16_t init = 0xFFFF);

// Running register: Feed bytes, then Take the result, which returns the
// register with its two bytes swapped (so that writing it high byte first
// puts the CRC low byte first on the wire) and starts the register again.
class CrcRegister {
 public:
  void Feed(uint8_t b);
  void Feed(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) Feed(data[i]);
  }
  uint16_t Take() {
    uint16_t r = uint16_t((value_ << 8) | (value_ >> 8));
    value_ = 0xFFFF;
    return r;
  }

 private:
  uint16_t value_ = 0xFFFF;
};

}  // namespace fw
