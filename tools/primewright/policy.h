// How long primewright waits for the chip and how often it tries again.
#pragma once

#include <cstdint>

namespace primewright {

// The line rate of the ROM serial loader (8 data bits, no parity, 1 stop bit).
inline constexpr uint32_t kIspBaudRate = 115200;
// The crystal frequency told to the loader during the handshake (kHz).
inline constexpr uint32_t kCrystalKHz = 12000;
// Synchronisation: "?" sent this many times, each waiting this long.
inline constexpr int kSyncAttempts = 10;
inline constexpr uint32_t kSyncReplyMs = 400;
// One answer line of a command.
inline constexpr uint32_t kLineReplyMs = 1000;
// An erase may take this long before its answer.
inline constexpr uint32_t kEraseReplyMs = 5000;
// Quiet time that ends the draining of stray bytes.
inline constexpr uint32_t kDrainQuietMs = 100;
// A data group answered "RESEND": sent again at most this many times.
inline constexpr int kResendAttempts = 3;
// The unlock code of the loader's flash commands.
inline constexpr uint32_t kUnlockCode = 23130;
// Lines of data between two checksums, and bytes per line.
inline constexpr int kLinesPerChecksum = 20;
inline constexpr int kBytesPerLine = 45;
// Bytes written per RAM load and flash copy (a size every carried part takes).
inline constexpr uint32_t kBlockBytes = 1024;

}  // namespace primewright
