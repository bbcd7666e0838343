// What the entry asks of the layers above the frame: find, identify and
// connect the unit, read its information, run one run mode, close the port.
// The real program gets these from the connection and update layers; tests
// drive the entry with doubles.
#pragma once

#include <functional>
#include <memory>

#include "frame/options.h"

namespace fw {

class Frame;

// Software modes of the unit (the unit record's Mode).
inline constexpr int kModeUnknown = 0;
inline constexpr int kModeCorvanta = 1;
inline constexpr int kModeCorvantaBootLoader = 2;
inline constexpr int kModeFlashProgrammer = 3;
inline constexpr int kModeBlankChip = 4;

class UnitServices {
 public:
  virtual ~UnitServices() = default;
  // Searches the port and the unit; returns with the port open and the
  // software mode set, or ends the run itself.
  virtual void FindUnit() = 0;
  virtual int SoftwareMode() = 0;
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
  virtual void FieldUpdateUnit(bool firstUnitOnly) = 0;
  // Closes the port and deletes its lock file; nothing when none is open.
  virtual void ClosePort() = 0;
};

// Builds the services for one run, once the frame and the link fields exist.
using UnitServicesFactory = std::function<std::unique_ptr<UnitServices>(Frame&, LinkArguments&)>;



}  // namespace fw
