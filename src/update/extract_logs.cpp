/*
 * Pulls the configuration, crash and debug logs off Corvanta units into text files on the PC.
 * ExtractAllLogFiles moves the link to the programming rate, lists the connected unit and the
 * units reachable through it, then runs one Extraction per listed address and sets the connection
 * rate back. Extraction reads the unit's identity, gives up for software below 601, and names each
 * PC file by the unit's summary line. Each log is opened on the unit, read block by block through
 * Upload into a PcLog, and closed again. PcLog drops the zero padding at the end of each unit file
 * but keeps zeros that have data after them.
 */
#include "update/extract_logs.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "transfer/progress.h"
#include "platform/file_system.h"
#include "unit/calls.h"
#include "unit/info_calls.h"
#include "unit/unit_report.h"

namespace fw {

namespace {

// Units with this card number are never listed or extracted, and that includes the connected unit.
constexpr uint16_t kTestJigCard = 652;
constexpr const char* kLogFolderName = "CorvantaLogFiles";

// A log on the PC. Zero bytes that end a block are held back and written
// only when more data follows, so a file loses the zero padding at its end
// and nothing inside it.
class PcLog {
 public:
  PcLog(std::unique_ptr<WriteFile> file) : file_(std::move(file)) {}
  // Trailing zeros are held back rather than written. For example, a block ending in 12 zeros
  // writes its first 500 bytes and holds 12. If the next block is all zeros, 512 more are held, so
  // 524 are held in all. If data comes after that, the 524 zeros are written before it.
  bool Append(const uint8_t* data, size_t n) {
    size_t last = n;
    while (last > 0 && data[last - 1] == 0) --last;
    if (last == 0) {
      heldZeros_ += n;
      return true;
    }
    // The held zeros turned out to lie inside the file, so they go out before the new data.
    if (heldZeros_ && !file_->Write(std::string(heldZeros_, '\0'))) return false;
    heldZeros_ = n - last;
    return file_->Write(std::string_view(reinterpret_cast<const char*>(data), last));
  }
  // Ends one unit file: its trailing zeros are dropped.
  void EndOfFile() { heldZeros_ = 0; }
  bool Text(std::string_view text) {
    EndOfFile();
    return file_->Write(text);
  }
  bool Close() { return file_->Close(); }

 private:
  std::unique_ptr<WriteFile> file_;
  size_t heldZeros_ = 0;
};

class Extraction {
 public:
  Extraction(RemoteFiles& files, UnitInfo& unit) : files_(files), rpc_(files.rpc()), unit_(unit) {}

  // ReadUnitInfo is the only read whose failure stops the run. summary_ must be set before any
  // CreatePcFile, because it forms the file name.
  void Run() {
    rpc_.Debug("ExtractLogFilesFromUnit=" + Dec(unit_.UnitId) + "\r\n");
    if (!ReadUnitInfo(rpc_, unit_)) return;
    ReadExtendedInfo(rpc_, unit_);
    ReadAdvancedInfo(rpc_, unit_);
    PrintUnitReport(rpc_.frame, unit_, false);
    if (unit_.SoftwareVersion < 601) return;
    summary_ = UnitSummaryLine(unit_);
    SingleLog("configuration", "ConfigurationLog_", kConfigurationLogFile);
    SingleLog("crash", "CrashLog_", kCrashLogFile);
    DebugLogs();
  }

 private:
  void SingleLog(const char* what, const char* prefix, uint16_t id) {
    rpc_.Always(std::string("Checking for ") + what + " log...\r\n");
    uint8_t result = 0;
    // Either a failed call or a nonzero result counts as "no log", and then no PC file is created.
    if (!files_.OpenFile(unit_.UnitId, kLogDrive, id, false, result) || result != 0) {
      rpc_.Always(std::string("-- no ") + what + " log found\r\n");
      return;
    }
    rpc_.Always("Uploading file: " + Hex4(id) + "\r\n");
    PcLog log = CreatePcFile(prefix);
    Upload(log, id);
    log.Close();
  }

  void DebugLogs() {
    rpc_.Always("Checking for debug logs...\r\n");
    std::vector<uint16_t> ids;
    if (!GetDebugLogs(rpc_, unit_, ids)) return;
    if (ids.empty()) {
      rpc_.Always("-- no debug log found\r\n");
      return;
    }
    std::string line = "Uploading files:";
    for (uint16_t id : ids) line += " " + Hex4(id);
    rpc_.Always(line + "\r\n");
    PcLog log = CreatePcFile("DebugLog_");
    ProgressDots progress(rpc_.frame.out);
    // All debug logs go into one PC file. A "\r\n" follows each id, including one that could not
    // be opened.
    for (size_t i = 0; i < ids.size(); ++i) {
      rpc_.Debug("Uploading file=" + Hex4(ids[i]) + "\r\n");
      progress.Update(uint32_t(i), uint32_t(ids.size()));
      uint8_t result = 0;
      if (!files_.OpenFile(unit_.UnitId, kLogDrive, ids[i], false, result) || result != 0)
        rpc_.Debug("-- file not found\r\n");
      else
        Upload(log, ids[i]);
      log.Text("\r\n");
    }
    log.Close();
    progress.End();
  }

  // The folder lies under ProgramDataFolder. Being unable to create the folder or the file ends
  // the run. An example name is "CrashLog_" + summary + ".txt".
  PcLog CreatePcFile(const char* prefix) {
    Frame& frame = rpc_.frame;
    const std::string folder = JoinPath(ProgramDataFolder(frame.fs, frame.env), kLogFolderName);
    if (!frame.fs.Exists(folder) && !frame.fs.CreateFolders(folder)) frame.FatalError("Unable to create: " + folder);
    const std::string path = JoinPath(folder, prefix + summary_ + ".txt");
    rpc_.Always("Saving to \"" + path + "\"\r\n");
    std::string error;
    // Never through a link planted at that name; an existing file is emptied.
    std::unique_ptr<WriteFile> file = frame.fs.Create(path, false, &error);
    if (!file) frame.FatalError("Unable to create: " + path);
    return PcLog(std::move(file));
  }

  // Reads the open unit file to its end into the PC file, then closes it.
  void Upload(PcLog& log, uint16_t id) {
    Frame& frame = rpc_.frame;
    const uint32_t start = frame.clock.Ticks();
    const uint32_t receivedBefore = rpc_.link.BytesReceived;
    --frame.options.packetTraceDepth;
    std::array<uint8_t, kFileBlockSize> block{};
    for (uint32_t position = 0;;) {
      uint32_t count = kFileBlockSize;
      if (!files_.ReadFileRemote(unit_.UnitId, kLogDrive, id, position, block.data(), count)) {
        rpc_.Debug("ReadFileRemote failed\r\n");
        break;
      }
      if (count == 0 || count == kReadFailureCount) break;
      if (!log.Append(block.data(), count)) {
        rpc_.Debug("OSWriteFile failed\r\n");
        break;
      }
      position += count;
    }
    log.EndOfFile();
    ++frame.options.packetTraceDepth;
    uint8_t result = 0;
    files_.CloseFile(unit_.UnitId, kLogDrive, id, result);
    const uint32_t bytes = rpc_.link.BytesReceived - receivedBefore;
    rpc_.Debug(StatisticsLine("Bytes received = ", bytes, frame.clock.Ticks() - start));
  }

  RemoteFiles& files_;
  Rpc& rpc_;
  UnitInfo& unit_;
  std::string summary_;
};

// Holds only Mode and UnitId, which is what ReadUnitInfo needs to address a unit on the bus.
UnitInfo ListedUnit(uint8_t address) {
  UnitInfo listed;
  listed.Mode = modeCorvanta;
  listed.UnitId = address;
  return listed;
}

void Row(Rpc& rpc, uint8_t address, const std::string& information) {
  rpc.Always("   " + PadDec(address, 4, ' ') + "  " + information + "\r\n");
}

void RestoreRate(Rpc& rpc, const UnitInfo& unit, int32_t rate) {
  if (!SetUnitBaudRate(rpc, unit, rate)) rpc.frame.FatalError("Unable to change baud rate");
}

}  // namespace

void ExtractLogFilesFromUnit(RemoteFiles& files, UnitInfo& unit) { Extraction(files, unit).Run(); }

// The early return comes before any rate change, so there is nothing to restore. The connected
// unit is listed before the first address above its Modbus address. For example, with the
// connected unit at 5 and the unit list 3, 7, 9, the rows are 3, 5, 7, 9. If no address is higher,
// it goes last.
void ExtractAllLogFiles(RemoteFiles& files, UnitInfo& unit) {
  Rpc& rpc = files.rpc();
  const int32_t connectionRate = rpc.link.ConnectionBaudRate;
  std::vector<uint8_t> remote;
  if (unit.Mode != modeCorvanta || unit.SoftwareVersion < 600 || !ListRemoteUnits(rpc, remote)) return;
  if (!SetUnitBaudRate(rpc, unit, rpc.link.ProgrammerBaudRate)) rpc.frame.FatalError("Unable to change baud rate");
  rpc.Always("Corvanta Unit(s) found:\r\n");
  rpc.Always("Address  Information\r\n");

  std::vector<uint8_t> listed;
  bool connectedPending = unit.CardNumber != kTestJigCard;
  auto listConnected = [&] {
    listed.push_back(unit.ModbusAddress);
    Row(rpc, unit.ModbusAddress, unit.InformationText);
    connectedPending = false;
  };
  for (uint8_t address : remote) {
    if (connectedPending && address > unit.ModbusAddress) listConnected();
    UnitInfo other = ListedUnit(address);
    // One unit that cannot be read ends the whole listing, and nothing is extracted from any unit.
    if (!ReadUnitInfo(rpc, other)) {
      // Nothing is extracted, but the unit is not left at the programming rate.
      RestoreRate(rpc, unit, connectionRate);
      return;
    }
    if (other.CardNumber == kTestJigCard) continue;
    ReadExtendedInfo(rpc, other);
    listed.push_back(address);
    Row(rpc, address, other.InformationText);
  }
  if (connectedPending) listConnected();
  rpc.Always("\r\n");

  // Each address, the connected unit's own Modbus address included, is extracted through a fresh
  // record rather than through `unit`.
  for (uint8_t address : listed) {
    UnitInfo target = ListedUnit(address);
    ExtractLogFilesFromUnit(files, target);
    rpc.Always("\r\n");
  }
  RestoreRate(rpc, unit, connectionRate);
}

}  // namespace fw
