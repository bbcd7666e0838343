// A stand-in for the update run's steps: records every step taken, in order,
// as a short line ("5 InitialiseForUpdate", "5 UpdateFile 01:01E0"), answers
// as the test sets it up, and moves the record's software mode the way the
// real steps do. With it the update decision and sequence are checked by
// table without a line or a unit.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frame/output.h"
#include "program/images/catalogue.h"
#include "update/update_actions.h"

namespace updatetest {

class RecordingActions : public fw::UpdateActions {
 public:
  // Steps that fail (return false), by name.
  std::set<std::string> failing;
  bool vcom = false;
  bool updateFileSupport = true;
  // Files that differ from the unit's copy ("01:01E0"); every file when allFilesDiffer.
  std::set<std::string> differentFiles;
  bool allFilesDiffer = false;
  // The units behind the connected unit, by address, and the list order.
  std::map<uint8_t, fw::UnitInfo> remoteUnits;
  std::vector<uint8_t> remoteList;
  bool listRemoteUnits = true;
  // What the connected unit reports after a reconnection (a changed record).
  std::function<void(fw::UnitInfo&)> afterReconnect;
  // What an accepted ReadAdvancedInfo puts into the record.
  std::function<void(fw::UnitInfo&)> advancedInfo;
  // Set by ProgramMcuFlash.
  bool flashWritten = false;
  // Pings unanswered before one answers (keeping the unit from driving the port).
  int unansweredPings = 0;
  int32_t connectionRate = 19200;
  int32_t programmerRate = 115200;

  std::vector<std::string> calls;
  // Bytes handed to the file steps, by "drive:file".
  std::map<std::string, std::vector<uint8_t>> written;

  // Carried images the selection steps put into the record.
  std::vector<uint8_t> programmer{0x50, 0x52};
  std::vector<uint8_t> bootLoader{0x42, 0x4C, 0x42};
  std::vector<uint8_t> software{0x53, 0x57, 0x53, 0x57};
  std::vector<uint8_t> primewrightProgrammer{0x50, 0x57};

  static std::string FileName(uint8_t drive, uint16_t file) { return fw::Hex2(drive) + ":" + fw::Hex4(file); }

  bool PingCurrentUnit() override {
    Record(0, "PingCurrentUnit");
    if (unansweredPings > 0) {
      --unansweredPings;
      return false;
    }
    return true;
  }
  bool IsVComPort(const fw::UnitInfo&) override { return vcom; }
  bool InitialiseForUpdate(fw::UnitInfo& unit) override {
    if (!Step(unit, "InitialiseForUpdate")) return false;
    unit.Mode = fw::modeCorvantaBootLoader;
    return true;
  }
  bool Reset(fw::UnitInfo& unit) override {
    if (!Step(unit, "Reset")) return false;
    unit.Mode = fw::modeUnknown;
    return true;
  }
  bool ResetSystem(fw::UnitInfo& unit) override {
    if (!Step(unit, "ResetSystem")) return false;
    unit.Mode = fw::modeUnknown;
    return true;
  }
  bool ReconnectUnit(fw::UnitInfo& unit) override {
    if (!Step(unit, "ReconnectUnit")) return false;
    unit.Mode = fw::modeCorvanta;
    // A unit whose flash was written comes back running what was written.
    if (flashWritten) RunsCarried(unit);
    if (afterReconnect) afterReconnect(unit);
    return true;
  }
  // The record of a unit that runs the carried software.
  static void RunsCarried(fw::UnitInfo& unit) {
    unit.SoftwareVersion = 611;
    unit.SoftwareRelease = 4;
    if (const auto sums = fw::images::ExpectedSoftwareSums(unit.UnitKind, unit.McuType)) {
      unit.SoftwareChecksum = sums->checksum;
      unit.SoftwareCrc = sums->crc;
    }
  }
  void WaitForUnit(const fw::UnitInfo& unit) override { Record(unit.UnitId, "WaitForUnit"); }
  bool EraseFMS(const fw::UnitInfo& unit, uint8_t area) override {
    return Step(unit, "EraseFMS " + std::to_string(area));
  }
  bool ReadUnitInfo(fw::UnitInfo& unit) override {
    Record(unit.UnitId, "ReadUnitInfo");
    auto it = remoteUnits.find(unit.UnitId);
    if (it == remoteUnits.end() || failing.count("ReadUnitInfo")) return false;
    const uint8_t mode = unit.Mode;
    unit = it->second;
    unit.Mode = mode;
    return true;
  }
  bool ReadExtendedInfo(fw::UnitInfo& unit) override { return Step(unit, "ReadExtendedInfo"); }
  bool ReadAdvancedInfo(fw::UnitInfo& unit) override {
    if (!Step(unit, "ReadAdvancedInfo")) return false;
    if (advancedInfo) advancedInfo(unit);
    return true;
  }
  void PrintUnitReport(const fw::UnitInfo& unit) override { Record(unit.UnitId, "PrintUnitReport"); }
  bool ListRemoteUnits(std::vector<uint8_t>& addresses) override {
    Record(0, "ListRemoteUnits");
    if (!listRemoteUnits) return false;
    addresses = remoteList;
    return true;
  }
  bool SetUnitBaudRate(const fw::UnitInfo& unit, int32_t rate) override {
    return Step(unit, "SetUnitBaudRate " + std::to_string(rate));
  }
  int32_t ConnectionBaudRate() override { return connectionRate; }
  int32_t ProgrammerBaudRate() override { return programmerRate; }

  bool CheckUpdateFileSupport(const fw::UnitInfo&) override { return updateFileSupport; }
  bool SelectProgrammer(fw::UnitInfo& unit, bool softwareFlagsCurrent) override {
    if (!Step(unit, std::string("SelectProgrammer ") + (softwareFlagsCurrent ? "files" : "direct"))) return false;
    if (unit.ProgrammerImage.data == nullptr) unit.ProgrammerImage = Ref(programmer);
    return true;
  }
  bool SelectBootLoaderImage(fw::UnitInfo& unit) override {
    if (!Step(unit, "SelectBootLoaderImage")) return false;
    unit.BootLoaderImage = Ref(bootLoader);
    return true;
  }
  bool SelectSoftwareImage(fw::UnitInfo& unit) override {
    Record(unit.UnitId, "SelectSoftwareImage");
    unit.SoftwareImage = Ref(software);
    return true;
  }
  fw::ImageRef GetProgrammerFromPrimewright(const fw::UnitInfo& unit) override {
    Record(unit.UnitId, "GetProgrammerFromPrimewright");
    return Ref(primewrightProgrammer);
  }

  bool DownloadProgrammer(fw::UnitInfo& unit, const fw::ImageRef& image) override {
    if (!Step(unit, "DownloadProgrammer " + ImageName(image))) return false;
    unit.Mode = fw::modeFlashProgrammer;
    return true;
  }
  bool ReadBackupFields(fw::UnitInfo& unit) override { return Step(unit, "ReadBackupFields"); }
  bool ProgramMcuFlash(fw::UnitInfo& unit, const fw::ImageRef& image) override {
    if (!Step(unit, "ProgramMcuFlash " + ImageName(image))) return false;
    flashWritten = true;
    return true;
  }
  bool ResetProgrammer(fw::UnitInfo& unit) override { return Step(unit, "ResetProgrammer"); }

  bool IsFileDifferent(const fw::UnitInfo& unit, uint8_t drive, uint16_t file, std::span<const uint8_t>,
                       bool checkCrc) override {
    const std::string name = FileName(drive, file);
    Record(unit.UnitId, "IsFileDifferent " + name + (checkCrc ? " crc" : ""));
    return allFilesDiffer || differentFiles.count(name) != 0;
  }
  bool UpdateFile(const fw::UnitInfo& unit, uint8_t drive, uint16_t file, std::span<const uint8_t> bytes,
                  bool addCrc) override {
    const std::string name = FileName(drive, file);
    written[name].assign(bytes.begin(), bytes.end());
    return Step(unit, "UpdateFile " + name + (addCrc ? " crc" : ""));
  }
  bool SendFileToDrive(const fw::UnitInfo& unit, uint8_t drive, uint16_t file, std::span<const uint8_t> bytes,
                       fw::FileTrailer trailer) override {
    const std::string name = FileName(drive, file);
    written[name].assign(bytes.begin(), bytes.end());
    const char* trailerName = trailer == fw::FileTrailer::Crc ? " crc" : trailer == fw::FileTrailer::Checksum ? " checksum" : "";
    return Step(unit, "SendFileToDrive " + name + trailerName + " " + ImageName(fw::ImageRef{bytes.data(), uint32_t(bytes.size())}));
  }

  void Sleep(uint32_t ms) override { Record(0, "Sleep " + std::to_string(ms)); }

  // The calls whose text contains `part`.
  std::vector<std::string> CallsWith(const std::string& part) const {
    std::vector<std::string> found;
    for (const std::string& call : calls)
      if (call.find(part) != std::string::npos) found.push_back(call);
    return found;
  }

 private:
  static fw::ImageRef Ref(const std::vector<uint8_t>& bytes) { return {bytes.data(), uint32_t(bytes.size())}; }
  std::string ImageName(const fw::ImageRef& image) const {
    if (image.data == programmer.data()) return "programmer";
    if (image.data == primewrightProgrammer.data()) return "primewright-programmer";
    if (image.data == bootLoader.data()) return "boot-loader";
    if (image.data == software.data()) return "software";
    return image.data == nullptr ? "none" : "bytes";
  }
  void Record(uint8_t unitId, const std::string& call) {
    calls.push_back(unitId ? std::to_string(unitId) + " " + call : call);
  }
  bool Step(const fw::UnitInfo& unit, const std::string& call) {
    Record(unit.UnitId, call);
    return failing.count(call.substr(0, call.find(' '))) == 0;
  }
};

}  // namespace updatetest
