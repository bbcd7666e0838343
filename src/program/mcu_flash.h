// MCU flash programming: writes a boot-loader or software image into the
// unit's MCU flash through the flash programmer running in its RAM, and keeps
// the unit-specific backup area across the rewrite.
//
// Three ways to write a block, chosen by the run's transfer modes at the time
// of each block:
// - overlapped: FlashWriteSeq blocks of at most 128 bytes go out without
//   waiting, up to the MCU's window; each carries a 15-bit sequence number
//   (bit 15 flags the first piece of a split record). They travel on the
//   window engine (transfer/window.h) with the cumulative sequence rule: one
//   reply releases every outstanding block up to its sequence; a lost reply
//   sends every outstanding block again;
// - buffered (through a proxy): 128-byte chunks into the programmer's buffer
//   on the engine's chunk path (SendChunks, the programmer download's chunk
//   line), then BufferToFlash commits them;
// - plain: FlashWrite / FlashWriteLarge, stop and wait.
// Every write reply carries the unit's result byte; a nonzero one stops
// programming with the hardware-failure message.
//
// Images that end above the boot block are erased ahead with one EraseRange
// (not on the H8S, whose programmer erases as it goes).
//
// The backup area (per MCU type, program/mcu_targets.h) is read before
// programming (ReadBackupFields) and written back (WriteBackupFields, the
// restore step) once the sector that holds it has been rewritten: before the
// first record above the area, or, for an image with no such record, after
// its last block.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "program/images/image_reader.h"
#include "program/mcu_targets.h"
#include "transfer/window.h"
#include "unit/rpc.h"
#include "unit/unit_info.h"

namespace fw {

// The run's transfer modes: read by every transfer, and changed by one (a
// record too long for an overlapped block switches overlapped mode and
// verify off for the rest of the run).
struct TransferModes {
  bool overlapped = false;  // -o, and the unit passed the handshake test
  bool buffered = false;    // the buffered protocol, for transfers through a proxy
  bool verify = false;      // -v
};

// The restore step ProgramMcuFlash runs once the backup area's sector has
// been rewritten; empty for none.
using RestoreStep = std::function<bool(UnitInfo&)>;

// Request codes of the flash programmer (FlashWrite and FlashWriteSeq
// depend on the MCU type: McuTarget::flashWriteCode / flashWriteSeqCode).
// BufferChunk (0x1038) is the programmer download's.
inline constexpr uint16_t kFlashWriteLarge = 0x1042;
inline constexpr uint16_t kBufferToFlash = 0x103A;
inline constexpr uint16_t kReadBackup = 0x1051;
inline constexpr uint16_t kWriteBackup = 0x1050;

class McuFlashProgrammer {
 public:
  McuFlashProgrammer(Rpc& rpc, TransferModes& modes);
  McuFlashProgrammer(const McuFlashProgrammer&) = delete;
  McuFlashProgrammer& operator=(const McuFlashProgrammer&) = delete;
  ~McuFlashProgrammer();

  // Writes the image into MCU flash. False when a block could not be written
  // (the unit's flash is then partly written); unrecoverable situations end
  // the run.
  bool ProgramMcuFlash(UnitInfo& unit, const ImageRef& image, const RestoreStep& restore);

  // The backup area's end address for the unit's MCU type; a type without a
  // backup area ends the run. Sets the area this object reads and writes.
  uint32_t BackupAreaEnd(const UnitInfo& unit);
  bool ReadBackupFields(UnitInfo& unit);
  bool WriteBackupFields(UnitInfo& unit);
  // A restore step that writes this object's backup buffer back.
  RestoreStep Restore() {
    return [this](UnitInfo& unit) { return WriteBackupFields(unit); };
  }
  const std::vector<uint8_t>& BackupBuffer() const { return backup_; }

  // One block in the current mode (overlapped: queued on the window).
  bool WriteFlashBlock(UnitInfo& unit, uint32_t address, const uint8_t* payload, int32_t length, bool split);
  // Waits for one acknowledgement in overlapped mode.
  bool AwaitFlashAck(UnitInfo& unit);
  // Waits until every outstanding block is acknowledged (overlapped mode).
  bool DrainFlashAcks(UnitInfo& unit);

  int Outstanding() const { return int(ring_.Outstanding()); }

 private:
  class SequenceLine;

  const McuTarget& Target(const UnitInfo& unit);
  SequenceLine& Line(const UnitInfo& unit);
  bool WriteOverlapped(UnitInfo& unit, uint32_t address, const uint8_t* payload, int32_t length, bool split);
  bool WriteBuffered(uint32_t address, const uint8_t* payload, int32_t length);
  bool WritePlain(const UnitInfo& unit, uint32_t address, const uint8_t* payload, int32_t length);

  Rpc& rpc_;
  TransferModes& modes_;

  // FlashWriteSeq blocks, keyed by their sequence field.
  TransferWindow ring_;
  std::unique_ptr<SequenceLine> line_;
  uint16_t sequence_ = 0;

  // BufferChunk pieces of the buffered protocol.
  TransferWindow chunks_;
  std::unique_ptr<WindowLine> chunkLine_;

  uint32_t backupStart_ = 0;
  std::vector<uint8_t> backup_;
};

}  // namespace fw
