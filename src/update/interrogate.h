// Interrogation (-i): the report of the directly connected unit and of every
// unit it sees on its bus, without changing anything on them. A unit whose
// software cannot give its full identity is taken into its boot loader,
// reported from there and restarted (unless its line is a USB virtual COM
// port, which would vanish with the restart).
#pragma once

#include <cstdint>
#include <functional>

#include "unit/rpc.h"
#include "unit/unit_info.h"

namespace fw {

// Reboots the directly connected unit into its boot loader and reads what the
// boot loader tells; true when the boot loader answered. The connection layer
// provides it (InitialiseForUpdate).
using InitialiseForUpdateFn = std::function<bool(UnitInfo&)>;

// The -i run mode for the directly connected unit, found and connected, with
// its extended and advanced information read. Ends the run with
// "Unable to initialise Corvanta unit" or "Unable to restart unit" when the
// boot-loader path cannot be completed.
void InterrogateUnit(Rpc& rpc, UnitInfo& unit, const InitialiseForUpdateFn& initialiseForUpdate);

// The report of one unit on the bus of the connected unit. A unit that does
// not answer gets only its heading line.
void ShowListedUnit(Rpc& rpc, uint8_t address);

// Names the flash programmer that an update would use, at the Debug level.
// Unlike the update's selection this never ends the run: a unit for which no
// programmer is carried (a pre-production board, an MCU or boot loader the
// program cannot update) is still reported. True when a programmer was found.
bool ShowProgrammerChoice(Rpc& rpc, UnitInfo& unit, bool softwareFlagsCurrent);

}  // namespace fw
