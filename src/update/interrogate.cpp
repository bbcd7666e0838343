#include "update/interrogate.h"

#include <string>
#include <vector>

#include "program/selection.h"
#include "unit/calls.h"
#include "unit/info_calls.h"
#include "unit/unit_report.h"

namespace fw {

namespace {

std::string AddressList(const std::vector<uint8_t>& addresses) {
  std::string text;
  for (uint8_t address : addresses) text += " " + Dec(address);
  return text;
}

}  // namespace

bool ShowProgrammerChoice(Rpc& rpc, UnitInfo& unit, bool softwareFlagsCurrent) {
  const ProgrammerChoice choice = ChooseProgrammer(unit, softwareFlagsCurrent);
  ApplyProgrammerChoice(rpc.frame, unit, choice);
  if (choice.reason.empty()) return true;
  rpc.Debug("-- no flash programmer is carried for this unit\r\n");
  return false;
}

void ShowListedUnit(Rpc& rpc, uint8_t address) {
  rpc.Always("Corvanta Unit: " + Dec(address) + "\r\n");
  UnitInfo listed;
  listed.Mode = modeCorvanta;
  listed.UnitId = address;
  if (!ReadUnitInfo(rpc, listed)) return;
  ReadExtendedInfo(rpc, listed);
  if (ReadAdvancedInfo(rpc, listed)) ShowProgrammerChoice(rpc, listed, true);
  PrintUnitReport(rpc.frame, listed, false);
}

void InterrogateUnit(Rpc& rpc, UnitInfo& unit, const InitialiseForUpdateFn& initialiseForUpdate) {
  bool shown = false;
  if (ReadAdvancedInfo(rpc, unit)) {
    ShowProgrammerChoice(rpc, unit, unit.Mode != modeCorvantaBootLoader);
    PrintUnitReport(rpc.frame, unit, false);
    shown = true;
  }

  std::vector<uint8_t> listed;
  if (unit.Mode == modeCorvanta && unit.SoftwareVersion >= 600 && ListRemoteUnits(rpc, listed) &&
      !listed.empty()) {
    rpc.Always("Corvanta Unit(s) found:" + AddressList(listed) + "\r\n");
    for (uint8_t address : listed) ShowListedUnit(rpc, address);
  }

  // Software too old for the full identity: ask the boot loader, then give
  // the unit back to its software. Over a USB virtual COM port the restart
  // would take the port away, so such a unit is left as it is.
  if (shown || IsVComPort(rpc, unit)) return;
  rpc.Always("Corvanta Unit: " + Dec(unit.UnitId) + "\r\n");
  if (!initialiseForUpdate || !initialiseForUpdate(unit)) rpc.frame.FatalError("Unable to initialise Corvanta unit");
  ShowProgrammerChoice(rpc, unit, false);
  PrintUnitReport(rpc.frame, unit, false);
  if (!Reset(rpc, unit)) rpc.frame.FatalError("Unable to restart unit");
}

}  // namespace fw
