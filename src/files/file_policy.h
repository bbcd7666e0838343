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
// Windowed writes run on the transfer engine (transfer/window.h: its tries
// per acknowledgement and attempts per resent block). While the window is
// sent again one block at a time, the port is re-opened before a block's
// second send (attempt index 1), and from its third send on (index 2) the
// block goes out twice.
inline constexpr int kResendReopenAttempt = 1;
inline constexpr int kResendTwiceFromAttempt = 2;

// Blocks in flight and ring slots (one slot stays free to tell full from empty).
inline constexpr int kFileWindow = 8;
inline constexpr int kFileRingSlots = 9;
// Bytes per block.
inline constexpr uint32_t kFileBlockSize = 128;
// A properties record must be shorter than this.
inline constexpr size_t kPropertiesLimit = 240;

}  // namespace fw
