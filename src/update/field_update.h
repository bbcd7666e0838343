// The default run mode: update the directly connected unit and, when it can
// reach others on its bus, every unit of its installation through it. An old
// LPC2478 display is first updated on its own, at once.
#pragma once

#include <cstdint>

#include "update/update_unit.h"

namespace fw {

// The end lines of a run.
inline constexpr const char* kAllOperationsComplete = "Success: all operations are complete\r\n";
inline constexpr const char* kSomeUnitsNotUpdated = "Complete: some units could not be updated\r\n";
// Software from which a unit lists its installation and takes update files.
inline constexpr int16_t kRemoteUpdateSoftware = 600;
// An LPC2478 display with a boot loader below this release is updated at once.
inline constexpr int8_t kImmediateUpdateBootLoaderRelease = 18;

// Updates one unit behind the connected unit (a fresh record with Mode 1 and
// UnitId set) through update files. False when it cannot be read, cannot be
// updated remotely (with the message that says so) or refuses the downgrade.
bool UpdateRemoteUnit(UpdateContext& context, UnitInfo& unit, bool askFirst, bool keepNewer);

// The run mode. Ends with "Success: all operations are complete" or, when a
// unit of the installation could not be updated, "Complete: some units could
// not be updated" and false; a "no" to the first question ends the run (exit
// code 1).
bool FieldUpdateUnit(UpdateContext& context, UnitInfo& unit, bool askFirst, bool firstUnitOnly, bool keepNewer);

}  // namespace fw
