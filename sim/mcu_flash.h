// The MCU flash of a simulated unit and the flash programmer's requests on it.
//
// Flash follows the unit's MCU type in the MCU target table
// (program/mcu_targets.h): banks of sectors, erased bytes read 0xFF, the
// LPC43xx alias of bank A at address 0. The programmer's rules:
// - EraseRange erases every whole sector the range touches;
// - a sector the target leaves to the programmer (every sector on the H8S,
//   the boot-block sectors elsewhere) is erased when the programmer first
//   writes into it after it was started;
// - a write outside flash, or to bytes that are not erased, returns a
//   nonzero result byte and changes nothing (rewriting a block with the
//   bytes it already holds succeeds: a repeated block after a lost reply);
// - the backup area holds unit-specific bytes (serial number, calibration)
//   that ReadBackup and WriteBackup move 128 bytes at a time.
// Faults: write protection (every write and erase fails), sectors that fail
// to erase, a nonzero WriteBackup error byte. Every change lands at once,
// so a power loss leaves flash exactly as it is at that instant.
//
// After a restart the unit tells from its flash what it holds: which carried
// software image it holds completely (its checksum and CRC by the shared
// definition), no software (the software's first sector is erased), or a
// failed flash check (anything else).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "program/mcu_targets.h"
#include "sim/wire.h"

namespace sim {

// Result bytes of the flash writes.
inline constexpr uint8_t kFlashOk = 0x00;
inline constexpr uint8_t kFlashOutside = 0x01;     // not in flash
inline constexpr uint8_t kFlashNotErased = 0x02;   // the bytes were not erased
inline constexpr uint8_t kFlashProtected = 0x03;   // write protection is on

struct FlashFaults {
  bool writeProtected = false;
  std::set<uint32_t> sectorsFailingErase;  // sector start addresses that stay as they are
  uint8_t backupWriteError = 0;            // error byte of every WriteBackup
  // Cells that do not take a written value: they stay erased while the write
  // reports success (only a check of the whole image finds them).
  std::set<uint32_t> weakCells;
};

// What the flash holds, as the boot loader finds it after a restart.
struct FlashVerdict {
  enum Kind { NoSoftware, Software, CheckFailed } kind = NoSoftware;
  std::string image;  // the carried software image (Software)
  uint32_t checksum = 0;
  uint16_t crc = 0;
};

class McuFlash {
 public:
  // Flash of the MCU type, fully erased; no flash for a type the target
  // table does not hold.
  explicit McuFlash(int mcuType);

  bool Present() const { return target_ != nullptr; }
  const fw::McuTarget* Target() const { return target_; }
  FlashFaults& Faults() { return faults_; }

  // Contents (0xFF erased; 0xFF outside flash too).
  uint8_t At(uint32_t address) const;
  std::vector<uint8_t> Read(uint32_t address, uint32_t length) const;
  // Fills flash with an image's records, as a factory would (no rules).
  bool Load(std::span<const uint8_t> image);
  void Put(uint32_t address, std::span<const uint8_t> bytes);
  // True once the programmer changed anything since construction.
  bool Changed() const { return changed_; }

  // The programmer was started: boot-block sectors are erased again on its
  // first write into them.
  void StartSession() {
    touched_.clear();
    expectedSequence_ = 0;
  }

  uint8_t Write(uint32_t address, std::span<const uint8_t> bytes);
  void EraseRange(uint32_t start, uint32_t end);
  // A sector's first byte address, or nothing outside flash.
  std::optional<uint32_t> SectorStartOf(uint32_t address) const;

  // The backup area; ReadBackup/WriteBackup refuse (nothing) for a range
  // outside it.
  std::optional<std::vector<uint8_t>> ReadBackup(uint32_t address, uint32_t count) const;
  std::optional<uint8_t> WriteBackup(uint32_t address, std::span<const uint8_t> bytes);
  std::vector<uint8_t> BackupArea() const;
  // The unit-specific bytes a unit with this serial number holds in its
  // backup area when it leaves the factory.
  static std::vector<uint8_t> FactoryBackup(uint32_t length, int32_t serialNumber);

  FlashVerdict Assess() const;

  // A BufferChunk request (answered by the RAM side, sim/programmer.h): its
  // bytes also go into the buffer that BufferToFlash commits.
  void TakeChunk(const Bytes& rq);

  // Handles one flash-programmer request (the call header included, CRC
  // excluded); nothing when the request is not a flash request of this MCU.
  // `blocksWritten` counts the blocks that cost a flash write time.
  std::optional<Bytes> Handle(const Bytes& rq, int& blocksWritten);

 private:
  struct Storage {
    uint32_t base;
    std::vector<uint8_t> bytes;
  };
  uint8_t* Cell(uint32_t address);
  const uint8_t* Cell(uint32_t address) const;
  void EraseSector(uint32_t start, uint32_t size);
  uint32_t SoftwareStart() const;

  const fw::McuTarget* target_ = nullptr;
  std::vector<Storage> banks_;
  FlashFaults faults_;
  std::set<uint32_t> touched_;   // sectors the programmer has written into since its start
  bool changed_ = false;
  uint16_t expectedSequence_ = 0;  // the next FlashWriteSeq block in order
  // The buffered protocol's staging buffer.
  std::vector<uint8_t> staging_;
};

}  // namespace sim
