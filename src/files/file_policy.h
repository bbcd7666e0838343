// Attempt counts, window and block sizes of the remote file access: one
// place for every limit the file calls and the file windows obey.
#pragma once

#include <cstdint>

namespace fw {

// Exchanges per single file call (open, create, close, delete, properties,
// checksums, attributes, one block read or written).
inline constexpr int kFileCallAttempts = 8;
// Serve tries of a windowed read before the read fails; each failed try asks
// for the missing block again.
inline constexpr int kReadServeTries = 20;
// Acknowledgement waits of a windowed write before it fails.
inline constexpr int kAckAwaitTries = 20;
// Sends of one block while the window is resent one block at a time: the
// port is re-opened before the second, and from the third on the block goes
// out twice.
inline constexpr int kResendAttempts = 20;
inline constexpr int kResendReopenAttempt = 2;
inline constexpr int kResendTwiceFromAttempt = 3;

// Blocks in flight and ring slots (one slot stays free to tell full from empty).
inline constexpr int kFileWindow = 8;
inline constexpr int kFileRingSlots = 9;
// Bytes per block.
inline constexpr uint32_t kFileBlockSize = 128;
// A properties record must be shorter than this.
inline constexpr size_t kPropertiesLimit = 240;
// Progress dots per transfer.
inline constexpr int kProgressDots = 60;

}  // namespace fw
