// The flash programmer's download into the unit's RAM, and its reset.
//
// DownloadProgrammer sends the programmer image record by record in one of
// three ways, chosen by the run settings when each block is written:
//  - overlapped: WriteRam blocks (at most 128 bytes) through the window
//    engine with per-block acknowledgements (transfer/window.h);
//  - buffered (through a proxy): the block in BufferChunk pieces of at most
//    128 bytes, window 8, then one BufferToRam commit;
//  - plain: WriteRam / WriteRamLarge, one block per exchange.
// It then reads the RAM back when verify is asked for, starts the programmer
// and moves the link to the programming rate.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "connect/connection.h"
#include "transfer/window.h"
#include "unit/unit_info.h"

namespace fw {

// Request codes of the boot loader's RAM writes and of the running programmer.
constexpr uint16_t kWriteRam = 0x1020;
constexpr uint16_t kWriteRamLarge = 0x1024;
constexpr uint16_t kBufferChunk = 0x1038;
constexpr uint16_t kBufferToRam = 0x1039;
constexpr uint16_t kResetProgrammer = 0x1033;

// Loads `image` (the programmer's record stream; may be absent) into the
// unit's RAM and starts it. `name` goes into "Downloading <name>..."
// ("programmer" when empty). True when the programmer runs and answers, Mode
// is then modeFlashProgrammer; false when a block was not written or not
// verified within its attempts. Every other failure ends the run.
bool DownloadProgrammer(Connection& c, UnitInfo& unit, const ImageRef& image, std::string_view name);

// Brings the running programmer back to a known state (12 attempts, cycling
// the link's rates for MCU types other than the H8S2145), then back to the
// programming rate.
bool ResetProgrammer(Connection& c, UnitInfo& unit);

// The mode announcement before a bulk write (overlapped, buffered, proxy),
// shared with MCU flash programming: the messages, and for overlapped writes
// without a proxy hardware handshaking on ("Unable to change baudrate" ends
// the run when the port cannot take it).
void AnnounceWriteMode(Connection& c, size_t windowLimit);
// The same for a transfer that keeps its own modes.
void AnnounceWriteMode(Rpc& rpc, bool overlapped, bool buffered, size_t windowLimit);

// The line of a chunk ring (BufferChunk pieces keyed by buffer offset, with
// their "ACK MISSING" trace), for any transfer that uses the buffered
// protocol; `ring` is the ring it serves.
std::unique_ptr<WindowLine> MakeChunkLine(Connection& c, const TransferWindow& ring);
std::unique_ptr<WindowLine> MakeChunkLine(Rpc& rpc, const TransferWindow& ring);

// The RAM writes of one download: the block ring and the chunk ring.
class RamWriter {
 public:
  explicit RamWriter(Connection& c);
  RamWriter(const RamWriter&) = delete;
  RamWriter& operator=(const RamWriter&) = delete;
  ~RamWriter();

  void SetWindowLimit(size_t limit) { ring_.SetLimit(limit); }
  // Writes one block in the way the run settings say (see above).
  bool WriteRamBlock(uint32_t address, const uint8_t* payload, int32_t length);
  // Waits for the oldest overlapped block's (or chunk's) acknowledgement.
  bool AwaitRamAck();
  bool AwaitChunkAck();
  // Awaits every outstanding overlapped block; true at once when overlapped
  // mode is off.
  bool DrainRamAcks();
  // Every outstanding overlapped block, whatever the mode is now.
  bool DrainOutstanding();
  size_t Outstanding() const { return ring_.Outstanding(); }

 private:
  bool WritePlain(uint32_t address, const uint8_t* payload, int32_t length);
  bool WriteBuffered(uint32_t address, const uint8_t* payload, int32_t length);

  friend std::unique_ptr<WindowLine> MakeChunkLine(Rpc& rpc, const TransferWindow& ring);

  Connection& c_;
  TransferWindow ring_;
  TransferWindow chunks_;
  class AckLine;
  std::unique_ptr<AckLine> ramLine_;
  std::unique_ptr<WindowLine> chunkLine_;
};

}  // namespace fw
