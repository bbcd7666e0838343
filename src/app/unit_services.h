// What the entry and the run-mode dispatch ask of one run: find, identify
// and connect the unit, read its information, run one run mode, close the
// port. The real program's Session (app/session.h) does them on the
// connection and update layers; tests drive the entry with doubles.
#pragma once

#include <functional>
#include <memory>

#include "frame/options.h"
#include "unit/unit_info.h"

namespace fw {

class Frame;

class UnitServices {
 public:
  virtual ~UnitServices() = default;
  // Searches the port and the unit; returns with the port open and the
  // software mode set, or ends the run itself.
  virtual void FindUnit() = 0;
  // The unit record's Mode (modeUnknown … modeBlankChip, unit/unit_info.h).
  virtual uint8_t SoftwareMode() = 0;
  // The reset operation (used on a blank chip outside manufacturing mode).
  virtual void ResetUnit() = 0;
  // Programs a blank chip with the external boot programmer.
  virtual void ProgramBlankChip() = 0;
  virtual void IdentifyUnit() = 0;
  // False when the connection failed.
  virtual bool ConnectUnit() = 0;
  virtual void ReadExtendedInfo() = 0;
  virtual void ReadAdvancedInfo() = 0;
  // The unit report (the short form).
  virtual void PrintUnitReport() = 0;
  virtual void Interrogate() = 0;
  virtual void ExtractLogs() = 0;
  // False when a unit of the installation could not be updated.
  virtual bool FieldUpdateUnit(bool firstUnitOnly) = 0;
  // Closes the port and deletes its lock file; nothing when none is open.
  virtual void ClosePort() = 0;
};

// Builds the services for one run, once the frame and the link fields exist.
using UnitServicesFactory = std::function<std::unique_ptr<UnitServices>(Frame&, LinkArguments&)>;
}  // namespace fw
