/*
 * Computes CRC-16/MODBUS bit by bit, without a lookup table.
 */
#include "link/crc.h"

namespace fw {

static uint16_t Step(uint16_t reg, uint8_t b) {
  reg ^= b;
  // Shifts right, and XORs the reflected polynomial whenever the bit shifted out was 1.
  for (int i = 0; i < 8; ++i) reg = (reg & 1) ? uint16_t((reg >> 1) ^ 0xA001) : uint16_t(reg >> 1);
  return reg;
}

uint16_t Crc16Modbus(const uint8_t* data, size_t n, uint16_t init) {
  uint16_t reg = init;
  for (size_t i = 0; i < n; ++i) reg = Step(reg, data[i]);
  return reg;
}

void CrcRegister::Feed(uint8_t b) { value_ = Step(value_, b); }

}  // namespace fw
