// The steps the update run takes on a unit, as one interface: the decision
// and sequence of an update (update_unit.h) and the installation update
// (field_update.h) call only these. The program's implementation
// (SessionUpdateActions, below) forwards each to the remote calls, the
// connection, the image selection, the programmer download, MCU flash
// programming and the file layer; tests put a recording double in its place
// so that every decision and text can be checked by table.
//
// Every operation returns a success flag unless noted; the caller decides
// whether a false ends the run.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "frame/frame.h"
#include "unit/unit_info.h"

namespace fw {

struct Connection;

// Trailers of an update file.
enum class FileTrailer : uint8_t { None = 0, Crc = 1, Checksum = 2 };

class UpdateActions {
 public:
  virtual ~UpdateActions() = default;

  // --- Remote calls and the connection.
  // One ping of the address requests carry now (currentUnitAddress); true
  // when it answered.
  virtual bool PingCurrentUnit() = 0;
  // True when the unit's line is a USB virtual COM port.
  virtual bool IsVComPort(const UnitInfo& unit) = 0;
  // Reboots the unit into its boot loader (Mode 2 on success).
  virtual bool InitialiseForUpdate(UnitInfo& unit) = 0;
  virtual bool Reset(UnitInfo& unit) = 0;
  virtual bool ResetSystem(UnitInfo& unit) = 0;
  virtual bool ReconnectUnit(UnitInfo& unit) = 0;
  virtual void WaitForUnit(const UnitInfo& unit) = 0;
  virtual bool EraseFMS(const UnitInfo& unit, uint8_t area) = 0;
  virtual bool ReadUnitInfo(UnitInfo& unit) = 0;
  virtual bool ReadExtendedInfo(UnitInfo& unit) = 0;
  virtual bool ReadAdvancedInfo(UnitInfo& unit) = 0;
  // The full unit report.
  virtual void PrintUnitReport(const UnitInfo& unit) = 0;
  virtual bool ListRemoteUnits(std::vector<uint8_t>& addresses) = 0;
  // Moves the unit's software and the link to `rate` (0 = the default rate).
  virtual bool SetUnitBaudRate(const UnitInfo& unit, int32_t rate) = 0;
  // The link's connection rate now, and the programming rate of the run (-r).
  virtual int32_t ConnectionBaudRate() = 0;
  virtual int32_t ProgrammerBaudRate() = 0;

  // --- Images.
  virtual bool CheckUpdateFileSupport(const UnitInfo& unit) = 0;
  virtual bool SelectProgrammer(UnitInfo& unit, bool softwareFlagsCurrent) = 0;
  virtual bool SelectBootLoaderImage(UnitInfo& unit) = 0;
  // Ends the run when no software is carried for the unit.
  virtual bool SelectSoftwareImage(UnitInfo& unit) = 0;
  // The programmer a pre-production board needs, from the external boot
  // programmer (manufacturing mode only); held for the rest of the run.
  // Ends the run itself when the boot programmer fails.
  virtual ImageRef GetProgrammerFromPrimewright(const UnitInfo& unit) = 0;

  // --- Programming through the flash programmer.
  virtual bool DownloadProgrammer(UnitInfo& unit, const ImageRef& image) = 0;
  virtual bool ReadBackupFields(UnitInfo& unit) = 0;
  // Writes an image into MCU flash, writing the backup fields back.
  virtual bool ProgramMcuFlash(UnitInfo& unit, const ImageRef& image) = 0;
  virtual bool ResetProgrammer(UnitInfo& unit) = 0;

  // --- Files on the unit's drives.
  virtual bool IsFileDifferent(const UnitInfo& unit, uint8_t drive, uint16_t file, std::span<const uint8_t> bytes,
                               bool checkCrc) = 0;
  virtual bool UpdateFile(const UnitInfo& unit, uint8_t drive, uint16_t file, std::span<const uint8_t> bytes,
                          bool addCrc) = 0;
  virtual bool SendFileToDrive(const UnitInfo& unit, uint8_t drive, uint16_t file, std::span<const uint8_t> bytes,
                               FileTrailer trailer) = 0;

  // --- Time.
  virtual void Sleep(uint32_t ms) = 0;
};

}  // namespace fw
