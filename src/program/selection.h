// Choosing the images for a unit: the flash programmer, the boot loader and
// the unit software, from the catalogue (program/images/). The picks go into
// the record's image fields; nothing is sent here. Also the test whether a
// unit's software accepts update files.
//
// Trace lines are written at the Debug level; failures end the run through
// the fatal error.
#pragma once

#include <string>

#include "frame/frame.h"
#include "program/images/catalogue_rows.h"
#include "unit/unit_info.h"

namespace fw {

// The flash programmer an update would use for a unit, or the reason there
// is none. One rule for the update (SelectProgrammer, which ends the run on a
// reason) and the interrogation (which only reports it).
struct ProgrammerChoice {
  const images::ProgrammerRow* row = nullptr;  // the carried programmer picked, if any
  bool large = false;                          // the large-packet variant was asked for
  bool announceLarge = false;                  // the large pick gets its own trace line
  bool preProduction = false;                  // the board needs the tester's programmer
  // Why there is no programmer: the fatal text of the update. Empty when the
  // unit has one (the row, or the image already in ProgrammerImage).
  std::string reason;
};
ProgrammerChoice ChooseProgrammer(const UnitInfo& unit, bool softwareFlagsCurrent);

// Writes the choice's trace lines and, for a picked row, sets
// ProgrammerImage. Never ends the run.
void ApplyProgrammerChoice(Frame& frame, UnitInfo& unit, const ProgrammerChoice& choice);

// Sets ProgrammerImage for the unit's MCU type, unit kind, boot-loader
// generation and buffer size. `softwareFlagsCurrent` says whether
// SoftwareFlags came from the unit's own software (it then counts for the
// pre-production test). A pre-production board gets no embedded programmer;
// an image already in ProgrammerImage (from the external boot programmer) is
// kept. True, or the run ends.
bool SelectProgrammer(Frame& frame, UnitInfo& unit, bool softwareFlagsCurrent);

// Sets BackupAreaSize, HasBackupFields and BootLoaderImage. False, with the
// record unchanged, for an MCU type outside 3..7; an unsupported unit kind
// ends the run.
bool SelectBootLoaderImage(Frame& frame, UnitInfo& unit);

// Sets SoftwareImage for the unit kind and MCU type. True, or the run ends.
bool SelectSoftwareImage(Frame& frame, UnitInfo& unit);

// Whether the unit's software accepts update files.
bool CheckUpdateFileSupport(Frame& frame, const UnitInfo& unit);

}  // namespace fw
