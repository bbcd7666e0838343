/*
 * Decides whether a unit file needs rewriting and writes files through RemoteFiles. Each write
 * path creates the file, streams it in 128-byte windowed blocks, flushes, closes, and with verify
 * on reads it back block by block against the source bytes. IsFileDifferent compares the unit's
 * reported size and four checksums, then optionally the CRC property, with sums computed locally.
 * QuietPackets lowers packet tracing only while the bulk blocks move, and statistics lines report
 * the bytes and time of each transfer.
 */
#include "files/file_update.h"

#include <algorithm>
#include <array>

#include "files/file_checksums.h"
#include "transfer/progress.h"
#include "unit/calls.h"

namespace fw {

namespace {

// Lowers the packet trace depth for a bulk transfer; raised again on every way out.
class QuietPackets {
 public:
  // lowered_ makes raising happen only once: after an explicit Raise the destructor does nothing,
  // so the depth goes back up exactly once on every return path.
  explicit QuietPackets(Options& options) : options_(options) { --options_.packetTraceDepth; }
  ~QuietPackets() { Raise(); }
  void Raise() {
    if (lowered_) ++options_.packetTraceDepth;
    lowered_ = false;
  }

 private:
  Options& options_;
  bool lowered_ = true;
};

std::string DriveColonFile(uint8_t drive, uint16_t file) { return Hex2(drive) + ":" + Hex4(file); }

bool ChecksumsDiffer(const FileAttributes& a, const FileSums& s) {
  return a.Checksum1 != s.Checksum1 || a.Checksum2 != s.Checksum2 || a.Checksum3 != s.Checksum3 ||
         a.Checksum4 != s.Checksum4;
}

// Writes the bytes from position 0 in windowed blocks, then flushes.
bool WriteBlocks(RemoteFiles& files, Rpc& rpc, uint8_t address, uint8_t drive, uint16_t file, const uint8_t* bytes,
                 uint32_t length, ProgressDots& progress) {
  // Example: 300 bytes go as blocks at 0, 128 and 256, of 128, 128 and 44 bytes. A failed call or
  // a nonzero result stops the loop at once.
  for (uint32_t position = 0; position < length; position += kFileBlockSize) {
    const uint32_t count = std::min(kFileBlockSize, length - position);
    rpc.Debug("Writing $" + Hex8(position) + "(" + Dec(count) + ")\r\n");
    uint8_t result = 0;
    if (!files.WriteFileRemote(address, drive, file, position, count, bytes + position, result) || result != 0)
      return false;
    progress.Update(position + kFileBlockSize, length);
  }
  return true;
}

// How differences found when a file is read back are taken.
enum class Differences {
  Fatal,      // the first one ends the run
  ReportAll,  // each is shown on the console, the read-back goes on, and it fails at the end
};

// Reads the file back in blocks and compares it with the bytes sent. A copy
// that ends early differs at its first missing byte. False when a call fails
// or, reporting, when anything differed.
bool ReadBack(RemoteFiles& files, Rpc& rpc, const UnitInfo& unit, uint8_t address, uint8_t drive, uint16_t file,
              const uint8_t* bytes, uint32_t length, ProgressDots& progress, Differences differences) {
  Frame& frame = rpc.frame;
  uint8_t result = 0;
  if (!files.OpenFile(address, drive, file, SupportsExtendedFileFrames(unit), result) || result != 0) return false;
  const uint32_t start = frame.clock.Ticks();
  const uint32_t receivedBefore = rpc.link.BytesReceived;
  bool same = true;
  for (uint32_t position = 0; position < length; position += kFileBlockSize) {
    std::array<uint8_t, kFileBlockSize> block{};
    // A block is at most 128 bytes, so its size fits the byte-wide count that ReadFileBlock takes
    // and then lowers to what the unit returned.
    const uint8_t wanted = uint8_t(std::min(kFileBlockSize, length - position));
    uint8_t count = wanted;
    rpc.Debug("Verifying $" + Hex8(position) + "(" + Dec(count) + ")\r\n");
    if (!files.ReadFileBlock(address, drive, file, position, count, block.data())) return false;
    // Only the bytes the unit returned are compared. In ReportAll mode each differing byte prints
    // its offset in the file with the expected and the received value.
    for (uint32_t i = 0; i < count; ++i) {
      if (block[i] == bytes[position + i]) continue;
      if (differences == Differences::Fatal) frame.FatalError("Verify file failed at " + Hex8(position) + Hex2(i));
      same = false;
      frame.out.Write(Level::Console, "File difference at " + Dec(position + i) + " expected:" +
                                          Hex2(bytes[position + i]) + " got:" + Hex2(block[i]) + "\r\n");
    }
    // A short block means the unit's copy ended, so later positions are not read.
    if (count < wanted) {
      // The unit's copy is shorter than what was written.
      if (differences == Differences::Fatal) frame.FatalError("Verify file failed at " + Hex8(position) + Hex2(count));
      same = false;
      frame.out.Write(Level::Console, "File difference at " + Dec(position + count) + ": the unit's copy ends there\r\n");
      break;
    }
    progress.Update(position + kFileBlockSize, length);
  }
  // The close comes before the verdict, so a copy that differed is still closed; a failed close
  // fails the read-back whatever the comparison found.
  if (!files.CloseFile(address, drive, file, result) || result != 0) return false;
  progress.End();
  rpc.Debug(StatisticsLine("Bytes received = ", rpc.link.BytesReceived - receivedBefore,
                           frame.clock.Ticks() - start));
  if (!same) return false;
  rpc.Debug("COMPLETE\r\n");
  return true;
}

}  // namespace

uint8_t FileCallAddress(Rpc& rpc, const UnitInfo& unit) {
  if (unit.Mode == modeCorvanta) return unit.UnitId;
  if (unit.Mode == modeFlashProgrammer) return rpc.bootLoaderAddress;
  rpc.frame.FatalError("Cannot perform this operation, the unit is not in the correct mode");
}

bool IsFileDifferent(RemoteFiles& files, const UnitInfo& unit, uint8_t drive, uint16_t file, const uint8_t* bytes,
                     uint32_t length, bool checkCrc) {
  Rpc& rpc = files.rpc();
  rpc.Debug("Checking if current file is different from new file for FileNo=" + Hex4(file) + " DriveNo=" +
            Hex2(drive) + " Size=" + Dec(length) + "\r\n");
  // Write-always returns before FileCallAddress, so with -w the unit's mode is not checked here.
  if (rpc.frame.options.writeAlways) return true;
  const uint8_t address = FileCallAddress(rpc, unit);
  FileAttributes attributes;
  uint8_t result = 0;
  // A failed call or a nonzero result counts as different, so a file the unit cannot describe is
  // written.
  if (!files.GetFileAttributes(address, drive, file, length, result, attributes) || result != 0) return true;
  const FileSums sums = FileChecksums(bytes, length);
  if (attributes.FileSize != int32_t(length) || ChecksumsDiffer(attributes, sums)) {
    rpc.Debug("New file attributes: FileSize=" + Dec(length) + " Checksum1=" + Hex8(sums.Checksum1) +
              " Checksum2=" + Hex8(sums.Checksum2) + " Checksum3=" + Hex8(sums.Checksum3) + " Checksum4=" +
              Hex8(sums.Checksum4) + "\r\n");
    rpc.Debug("-- Corvanta file " + DriveColonFile(drive, file) + " checksums are different\r\n");
    return true;
  }
  if (checkCrc) {
    // An absent CRC entry reads as 0. CrcProperties stores no entry for a CRC of 0, so a file
    // whose CRC is 0 and whose record has no entry counts as equal.
    const uint32_t current = PropertyValue(attributes.Properties, kPropertyCrcKey);
    rpc.Debug("Current file CRC=" + Hex4(current) + "\r\n");
    const uint16_t crc = FileCrc(bytes, length);
    if (crc != current) {
      rpc.Debug("New file CRC=" + Hex4(crc) + "\r\n");
      rpc.Debug("-- Corvanta file " + DriveColonFile(drive, file) + " CRC is different\r\n");
      return true;
    }
  }
  rpc.Debug("-- Corvanta file " + DriveColonFile(drive, file) + " is up to date\r\n");
  return false;
}

bool UpdateFile(RemoteFiles& files, const UnitInfo& unit, uint8_t drive, uint16_t file, const uint8_t* bytes,
                uint32_t length, bool addCrc) {
  Rpc& rpc = files.rpc();
  Frame& frame = rpc.frame;
  const uint8_t address = FileCallAddress(rpc, unit);
  rpc.Always("Updating Corvanta file ");
  rpc.Debug(DriveColonFile(drive, file) + " ");
  rpc.Always(Dec(length) + " bytes\r\n");
  uint8_t result = 0;
  // The steps run in order: create, write, flush, then set the CRC property while the file is
  // still open, then close.
  if (!files.CreateFile(address, drive, file, SupportsExtendedFileFrames(unit), result) || result != 0) return false;
  ProgressDots progress(frame.out);
  {
    // The braces scope QuietPackets, so tracing is back at its depth before the CRC, close and
    // verify calls.
    QuietPackets quiet(frame.options);
    const uint32_t start = frame.clock.Ticks();
    const uint32_t sentBefore = rpc.link.BytesSent;
    if (!WriteBlocks(files, rpc, address, drive, file, bytes, length, progress)) return false;
    if (!files.FlushFileRemote(address, drive, file, result) || result != 0) return false;
    progress.End();
    rpc.Debug(StatisticsLine("Bytes sent = ", rpc.link.BytesSent - sentBefore, frame.clock.Ticks() - start));
  }
  if (addCrc) {
    const uint16_t crc = FileCrc(bytes, length);
    rpc.Debug("\r\nAdding CRC=" + Hex4(crc) + "\r\n");
    files.SetFileProperties(address, drive, file, CrcProperties(crc));
  }
  if (!files.CloseFile(address, drive, file, result) || result != 0) return false;
  rpc.Debug("COMPLETE\r\n");
  if (!frame.options.verifyOn) return true;

  rpc.Debug("Verifying new file\r\n");
  return ReadBack(files, rpc, unit, address, drive, file, bytes, length, progress, Differences::Fatal);
}

bool SendFileToDrive(RemoteFiles& files, const UnitInfo& unit, uint8_t drive, uint16_t file, const uint8_t* bytes,
                     uint32_t length, Trailer trailer) {
  Rpc& rpc = files.rpc();
  Frame& frame = rpc.frame;
  const uint8_t address = FileCallAddress(rpc, unit);
  rpc.Debug("Sending file " + Dec(file) + " in drive " + Dec(drive) + " to unit " + Dec(address) + "\r\n");
  uint8_t result = 0;
  if (!files.CreateFile(address, drive, file, SupportsExtendedFileFrames(unit), result) || result != 0) return false;
  ProgressDots progress(frame.out);
  {
    QuietPackets quiet(frame.options);
    const uint32_t start = frame.clock.Ticks();
    const uint32_t sentBefore = rpc.link.BytesSent;
    if (!WriteBlocks(files, rpc, address, drive, file, bytes, length, progress)) return false;
    // The trailer goes at offset `length`, right after the data, as one more windowed write. The
    // CRC goes high byte first, and the checksum big-endian: 0x05040402 is sent as 05 04 04 02.
    std::array<uint8_t, 4> tail{};
    uint32_t tailLength = 0;
    if (trailer == Trailer::Crc) {
      rpc.Debug("Adding CRC\r\n");
      const uint16_t crc = FileCrc(bytes, length);
      tail = {uint8_t(crc >> 8), uint8_t(crc), 0, 0};
      tailLength = 2;
    } else if (trailer == Trailer::Checksum) {
      rpc.Debug("Adding Checksum\r\n");
      const uint32_t sum = TrailerChecksum(bytes, length);
      tail = {uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)};
      tailLength = 4;
    }
    // With Trailer::None tailLength stays 0 and nothing extra is written.
    if (tailLength && (!files.WriteFileRemote(address, drive, file, length, tailLength, tail.data(), result) ||
                       result != 0))
      return false;
    if (!files.FlushFileRemote(address, drive, file, result) || result != 0) return false;
    // Raising before the statistics line lets it print at the normal depth; the destructor then
    // leaves the depth alone.
    quiet.Raise();
    progress.End();
    rpc.Debug(StatisticsLine("Bytes sent = ", rpc.link.BytesSent - sentBefore, frame.clock.Ticks() - start));
  }
  if (!files.CloseFile(address, drive, file, result) || result != 0) return false;
  rpc.Debug("COMPLETE\r\n");
  if (!frame.options.verifyOn) return true;

  rpc.Always("Verifying file...\r\n");
  // The read-back covers only the data length, not the trailer bytes.
  return ReadBack(files, rpc, unit, address, drive, file, bytes, length, progress, Differences::ReportAll);
}

}  // namespace fw
