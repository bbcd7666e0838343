// Log extraction (-x): the configuration log, the crash log and the debug
// logs of the connected unit and of every unit on its bus, saved as text
// files in "CorvantaLogFiles" beside the program (or in the user's state
// folder when the program's folder is not writable), one set per unit named
// by the unit's summary line.
#pragma once

#include <cstdint>

#include "files/remote_file.h"
#include "unit/unit_info.h"

namespace fw {

// Unit files on drive 1.
constexpr uint8_t kLogDrive = 1;
constexpr uint16_t kConfigurationLogFile = 0x131;
constexpr uint16_t kCrashLogFile = 0x10F;

// The -x run mode for the directly connected unit (software 6.00 or later;
// older software has no list of units and nothing is done). The rows list
// the units in address order with the connected unit under its Modbus
// address; the link is moved to the programming rate for the extraction and
// set back to the connection rate afterwards, also when a listed unit does
// not answer.
void ExtractAllLogFiles(RemoteFiles& files, UnitInfo& unit);

// The logs of one unit (the record needs Mode 1 and UnitId); software
// before 6.01 keeps no logs to extract.
void ExtractLogFilesFromUnit(RemoteFiles& files, UnitInfo& unit);

}  // namespace fw
