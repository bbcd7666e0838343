// Packet protocol constants and trace helpers. The packet operations
// themselves are members of SerialLink (link/serial_link.h), which this
// header brings in: include it to talk to a unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/transfer_policy.h"

namespace fw {

constexpr size_t kTransmitBufferSize = 65536;
constexpr size_t kReceiveBufferSize = 65536;
constexpr size_t kSendPacketCapacity = 20000;  // outgoing packet buffer
constexpr size_t kRecvPacketCapacity = 20004;  // received packet buffer (proxy header + body + CRC)

// Hex form of a byte run: the first 17 bytes as "XX" separated by blanks,
// then "..." when the run is longer.
std::string TraceHex(const uint8_t* data, size_t n);
// Text form: the first 17 bytes, 0x20-0x7F as themselves, others as "_",
// then "..." when longer.
std::string TraceText(const uint8_t* data, size_t n);
// bytes / (ms * 0.001) * 11, 0 ms taken as 1 ms, cut to a whole number.
uint32_t EffectiveBaudRate(uint32_t bytes, uint32_t milliseconds);

}  // namespace fw

#include "link/serial_link.h"
