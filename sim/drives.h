// The flash drives of a simulated unit: files by drive and file number, each
// with its bytes and a properties record, and the unit's side of the file
// calls ('E' 0x1026-0x102F) and of the windowed 'G'/'H' streaming frames.
//
// The unit computes FileSize and its four checksums itself; its code here is
// written from the protocol description, not shared with the program, so a
// misreading on one side shows up as a difference.
//
// Faults: bytes that read back inverted, a file cut short when closed, a read that fails at a position (count 255), a write that fails at
// a position (nonzero result), a drive that is full (result 2 on the block
// that would overflow it), and write frames answered with a NACK as though
// they arrived damaged.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/wire.h"

namespace sim {

struct FileKey {
  uint8_t drive = 0;
  uint16_t file = 0;
  auto operator<=>(const FileKey&) const = default;
};

struct StoredFile {
  Bytes data;
  Bytes properties;
};

struct FilePosition {
  FileKey key;
  uint32_t position = 0;
  uint8_t result = 0;  // writes: the result reported
  auto operator<=>(const FilePosition&) const = default;
};

// Unit files of the log extraction (drive 1).
constexpr uint8_t kLogDrive = 1;
constexpr uint16_t kConfigurationLogFile = 0x131;
constexpr uint16_t kCrashLogFile = 0x10F;

// Results the unit reports.
constexpr uint8_t kFileNotFound = 1;
constexpr uint8_t kDriveFull = 2;
constexpr uint8_t kNotOpen = 3;

struct DriveSet {
  std::map<FileKey, StoredFile> files;
  std::map<uint8_t, uint32_t> capacity;  // bytes a drive holds; a drive not listed holds any amount
  std::set<FilePosition> readFails;
  std::set<FilePosition> writeFails;
  std::set<uint32_t> nackWrites;  // write frames (1 = the first one of the run) answered with "4"
  std::set<FilePosition> flipBytes;  // bytes that read back inverted (a weak flash cell)
  // Bytes stored inverted when written, the write acknowledged: a block
  // damaged on the line whose frame still passed its CRC.
  std::set<FilePosition> storeFlipped;
  std::map<FileKey, uint32_t> truncateAfterClose;  // a written file loses what lies past this length
  // What the unit did with update files at its restarts, in order: "software
  // applied", "boot loader refused", ... (shown in the state file).
  std::vector<std::string> updates;
};

// Update files the unit's software installs at its next restart: the boot
// loader (drive 1, file 0x102) and the software (0x103) with a Fletcher-32
// trailer (big-endian u32), the flash programmer (drive 0xC1, file 0) with a
// CRC trailer (the CRC's low byte first). Each file is taken off the drive;
// one whose trailer does not match is refused.
constexpr uint8_t kUpdateDrive = 1;
constexpr uint16_t kBootLoaderUpdateFile = 0x102;
constexpr uint16_t kSoftwareUpdateFile = 0x103;
constexpr uint8_t kProgrammerDrive = 0xC1;
constexpr uint16_t kProgrammerUpdateFile = 0;
struct AcceptedUpdates {
  std::optional<Bytes> bootLoader;  // the image without its trailer
  std::optional<Bytes> software;
  std::optional<Bytes> programmer;
};
AcceptedUpdates TakeUpdateFiles(DriveSet& drives);
uint32_t Fletcher32(const Bytes& data);

// The four checksums the unit reports for a file.
struct UnitFileSums {
  int32_t size = 0;
  uint32_t sum[4] = {0, 0, 0, 0};
};
UnitFileSums ComputeFileSums(const Bytes& data);

// The session of a unit's file calls: which file is open and where the next
// windowed write must land. One per unit; the drives themselves live in the
// unit's configuration so the state file shows what they hold.
class DriveSession {
 public:
  // Answers a file call or a streaming frame addressed to this unit, or
  // nothing when the request is not one (or is malformed).
  std::optional<Bytes> Handle(DriveSet& drives, const Bytes& rq);
  // A restart closes whatever was open.
  void Reset();
  uint32_t WriteFrames() const { return writeFrames_; }

 private:
  std::optional<Bytes> HandleCall(DriveSet& drives, const Bytes& rq);
  std::optional<Bytes> HandleStream(DriveSet& drives, const Bytes& rq);
  uint8_t Write(DriveSet& drives, const FileKey& key, uint32_t position, const uint8_t* data, uint8_t count);

  std::optional<FileKey> open_;
  std::optional<FileKey> lastClosed_;
  bool writing_ = false;
  uint32_t nextWrite_ = 0;      // the position the next windowed block must have
  uint32_t lastWritten_ = 0;    // position of the last block taken in order
  bool anyWritten_ = false;
  uint32_t writeFrames_ = 0;
};

// Scenario keys of a unit section that describe its drives:
//   file = DRIVE FILE SOURCE            a file; SOURCE is text:..., hex:... or random:N[:SEED]
//   file-properties = DRIVE FILE HEX    its properties record
//   configuration-log = SOURCE, crash-log = SOURCE, debug-log = ID SOURCE   logs on drive 1
//   drive-size = DRIVE BYTES, read-fail = DRIVE FILE POS, write-fail = DRIVE FILE POS RESULT,
//   flip-byte = DRIVE FILE POS,
//   nack-write = N
// In text sources \r \n \t \0 \\ stand for CR, LF, tab, a zero byte and a backslash.
// Returns 1 when the key was taken, 0 when it is not a drive key, -1 on a bad value.
int ReadDriveKey(const std::string& key, const std::string& value, DriveSet& drives);
// The keys that describe the drives as they are (files in hex).
std::string WriteDriveKeys(const DriveSet& drives);
// The bytes a SOURCE stands for; false when it is malformed.
bool ParseSource(const std::string& source, Bytes& out);

}  // namespace sim
