// The transfer's own counts and sizes: the rings, the windows, the tries per
// awaited acknowledgement and the attempts per block. The link's reply
// time-outs, which every try waits, are in link/transfer_policy.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fw {

// Slots of the ring that holds the blocks in flight (one is always left free,
// so at most 16 are outstanding whatever the window).
inline constexpr size_t kRingSlots = 17;
// A slot keeps a copy of its block: at most 128 bytes are used.
inline constexpr uint32_t kSlotCapacity = 129;
inline constexpr uint32_t kWindowBlockMax = 128;
// Window limits: overlapped writes, slow units (MCU type 2 or old boot
// loaders), and the chunks of the buffered protocol.
inline constexpr size_t kOverlappedWindow = 8;
inline constexpr size_t kSlowOverlappedWindow = 1;
inline constexpr size_t kChunkWindow = 8;
// A buffered chunk carries at most this many bytes.
inline constexpr uint32_t kChunkMax = 128;
// Tries per awaited acknowledgement, and attempts of each go-back-N resend.
inline constexpr int kAckTries = 20;
inline constexpr int kResendAttempts = 20;
// Stop-and-wait writes and buffered commits: attempts per block.
inline constexpr int kBlockAttempts = 8;
inline constexpr int kCommitAttempts = 8;
// The progress display prints this many dots for one total.
inline constexpr int kProgressDots = 60;

}  // namespace fw
