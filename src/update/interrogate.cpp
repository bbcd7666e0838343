#include "update/interrogate.h"

#include <string>
#include <vector>

#include "program/images/catalogue.h"
#include "program/selection.h"
#include "unit/calls.h"
#include "unit/info_calls.h"
#include "unit/unit_report.h"

namespace fw {

namespace {

bool HasImage(const ImageRef& image) { return image.data != nullptr && image.size != 0; }

bool PreProduction(const UnitInfo& unit, bool softwareFlagsCurrent) {
  return (unit.BootFlags & bootFlagPreProduction) != 0 ||
         (softwareFlagsCurrent && (unit.SoftwareFlags & softwareFlagCardTester) != 0);
}

// Whether SelectProgrammer finds a programmer for the unit, by the same rules
// (generation, pre-production board, catalogue row, an image already chosen)
// but without ending the run.
bool ProgrammerSelectable(const UnitInfo& unit, bool softwareFlagsCurrent) {
  const int generation = unit.BootLoaderVersion;
  const bool chosen = HasImage(unit.ProgrammerImage);
  switch (unit.McuType) {
    case mcuH8S2145:
      if (generation != 2 && generation != 3) return false;
      return chosen || images::FindProgrammer(unit.McuType, unit.UnitKind, generation, false) != nullptr;
    case mcuLPC2478:
    case mcuLPC4078:
    case mcuLPC1768:
    case mcuLPC4337:
    case mcuLPC4357:
    case mcuSTM32H743BGA: {
      const bool generationKnown = unit.McuType == mcuSTM32H743BGA ? generation == 4
                                                                   : generation == 3 || generation == 4;
      if (!generationKnown) return false;
      if (PreProduction(unit, softwareFlagsCurrent)) return chosen;
      if (images::FindProgrammer(unit.McuType, unit.UnitKind, generation, unit.BufferSize > 128) != nullptr)
        return true;
      // LPC1768, LPC4337 and LPC4357 refuse a unit kind without a row even
      // when an image was chosen before; the others fall back to that image.
      const bool refusesKind =
          unit.McuType == mcuLPC1768 || unit.McuType == mcuLPC4337 || unit.McuType == mcuLPC4357;
      return !refusesKind && chosen;
    }
    default: return chosen;
  }
}

std::string AddressList(const std::vector<uint8_t>& addresses) {
  std::string text;
  for (uint8_t address : addresses) text += " " + Dec(address);
  return text;
}

}  // namespace

bool ShowProgrammerChoice(Rpc& rpc, UnitInfo& unit, bool softwareFlagsCurrent) {
  if (ProgrammerSelectable(unit, softwareFlagsCurrent)) return SelectProgrammer(rpc.frame, unit, softwareFlagsCurrent);
  if (PreProduction(unit, softwareFlagsCurrent)) rpc.Debug("-- needs flash programmer for TESTER\r\n");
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
