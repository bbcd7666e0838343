// The update run's steps on the program's own link: each forwards to the
// remote calls, the connection, the image selection, the programmer
// download, MCU flash programming and the file layer.
#pragma once

#include <vector>

#include <memory>

#include "connect/connection.h"
#include "update/update_actions.h"

namespace fw {

class McuFlashProgrammer;
class Processes;
class RemoteFiles;
struct TransferModes;

class SessionUpdateActions : public UpdateActions {
 public:
  SessionUpdateActions(Connection& connection, RemoteFiles& files, Processes& processes);
  ~SessionUpdateActions() override;

  bool PingCurrentUnit() override;
  bool IsVComPort(const UnitInfo& unit) override;
  bool InitialiseForUpdate(UnitInfo& unit) override;
  bool Reset(UnitInfo& unit) override;
  bool ResetSystem(UnitInfo& unit) override;
  bool ReconnectUnit(UnitInfo& unit) override;
  void WaitForUnit(const UnitInfo& unit) override;
  bool EraseFMS(const UnitInfo& unit, uint8_t area) override;
  bool ReadUnitInfo(UnitInfo& unit) override;
  bool ReadExtendedInfo(UnitInfo& unit) override;
  bool ReadAdvancedInfo(UnitInfo& unit) override;
  void PrintUnitReport(const UnitInfo& unit) override;
  bool ListRemoteUnits(std::vector<uint8_t>& addresses) override;
  bool SetUnitBaudRate(const UnitInfo& unit, int32_t rate) override;
  int32_t ConnectionBaudRate() override;
  int32_t ProgrammerBaudRate() override;

  bool CheckUpdateFileSupport(const UnitInfo& unit) override;
  bool SelectProgrammer(UnitInfo& unit, bool softwareFlagsCurrent) override;
  bool SelectBootLoaderImage(UnitInfo& unit) override;
  bool SelectSoftwareImage(UnitInfo& unit) override;
  ImageRef GetProgrammerFromPrimewright(const UnitInfo& unit) override;

  bool DownloadProgrammer(UnitInfo& unit, const ImageRef& image) override;
  bool ReadBackupFields(UnitInfo& unit) override;
  bool ProgramMcuFlash(UnitInfo& unit, const ImageRef& image) override;
  bool ResetProgrammer(UnitInfo& unit) override;

  bool IsFileDifferent(const UnitInfo& unit, uint8_t drive, uint16_t file, std::span<const uint8_t> bytes,
                       bool checkCrc) override;
  bool UpdateFile(const UnitInfo& unit, uint8_t drive, uint16_t file, std::span<const uint8_t> bytes,
                  bool addCrc) override;
  bool SendFileToDrive(const UnitInfo& unit, uint8_t drive, uint16_t file, std::span<const uint8_t> bytes,
                       FileTrailer trailer) override;

  void Sleep(uint32_t ms) override;

 private:
  // The transfer modes of MCU flash programming, taken from the connection
  // before each step and handed back after it.
  void TakeModes();
  void GiveModes();

  Connection& c_;
  RemoteFiles& files_;
  Processes& processes_;
  // The programmer a pre-production board gets from the boot programmer.
  std::vector<uint8_t> programmerBuffer_;
  std::unique_ptr<TransferModes> modes_;
  // Holds the backup fields from their reading until they are written back.
  std::unique_ptr<McuFlashProgrammer> flash_;
};

}  // namespace fw
