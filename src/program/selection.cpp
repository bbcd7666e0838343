#include "program/selection.h"

#include <string>

#include "program/images/catalogue.h"

namespace fw {

namespace {

constexpr const char* kUnsupportedBootLoader = "Flashwright cannot update this unit: unsupported boot loader version";

void Trace(Frame& frame, std::string_view text) { frame.out.Write(Level::Debug, text); }

ImageRef RefOf(images::Bytes bytes) { return {bytes.data(), static_cast<uint32_t>(bytes.size())}; }

bool IsEmpty(const ImageRef& image) { return image.data == nullptr || image.size == 0; }

// The "Unsupported unit L..." number of an LPC1768 unit kind without a
// programmer, by generation and variant.
int Lpc1768ProgrammerErrorLine(int generation, bool large) {
  if (generation == 3) return large ? 1111 : 1124;
  return large ? 1170 : 1183;
}

// Picks the production programmer of an LPC or STM32 unit (generation already
// checked), or leaves the choice to the caller for a pre-production board.
void SelectLpcProgrammer(Frame& frame, UnitInfo& unit, bool preProduction) {
  if (preProduction) {
    Trace(frame, "-- needs flash programmer for TESTER\r\n");
    return;
  }
  const bool large = unit.BufferSize > 128;
  const images::ProgrammerRow* row =
      images::FindProgrammer(unit.McuType, unit.UnitKind, unit.BootLoaderVersion, large);
  if (row == nullptr) {
    switch (unit.McuType) {
      case mcuLPC1768:
        frame.FatalError("Unsupported unit L" + std::to_string(Lpc1768ProgrammerErrorLine(unit.BootLoaderVersion, large)));
      case mcuLPC4357: frame.FatalError("Unknown unit type (MCU LPC4357)");
      case mcuLPC4337: frame.FatalError("Unknown unit type (MCU LPC4337)");
      default: return;  // every other MCU type has a row for any unit kind
    }
  }
  unit.ProgrammerImage = RefOf(images::ImageOf(*row));
  Trace(frame, std::string("-- selected flash programmer for ") + row->traceName + "\r\n");
  if (unit.McuType == mcuLPC1768 && large) Trace(frame, "-- using large packet flash programmer\r\n");
}

}  // namespace

bool SelectProgrammer(Frame& frame, UnitInfo& unit, bool softwareFlagsCurrent) {
  const bool preProduction =
      (unit.BootFlags & bootFlagPreProduction) != 0 ||
      ((unit.SoftwareFlags & softwareFlagCardTester) != 0 && softwareFlagsCurrent);
  const int generation = unit.BootLoaderVersion;
  switch (unit.McuType) {
    case mcuH8S2145: {
      if (generation != 2 && generation != 3) frame.FatalError(kUnsupportedBootLoader);
      const images::ProgrammerRow* row = images::FindProgrammer(unit.McuType, unit.UnitKind, generation, false);
      if (row != nullptr) {
        unit.ProgrammerImage = RefOf(images::ImageOf(*row));
        Trace(frame, std::string("-- selected flash programmer for ") + row->traceName + "\r\n");
      }
      break;
    }
    case mcuLPC2478:
    case mcuLPC4078:
    case mcuLPC1768:
    case mcuLPC4337:
    case mcuLPC4357:
      if (generation != 3 && generation != 4) frame.FatalError(kUnsupportedBootLoader);
      SelectLpcProgrammer(frame, unit, preProduction);
      break;
    case mcuSTM32H743BGA:
      if (generation != 4) frame.FatalError(kUnsupportedBootLoader);
      SelectLpcProgrammer(frame, unit, preProduction);
      break;
    default: break;
  }
  if (IsEmpty(unit.ProgrammerImage)) frame.FatalError("Cannot find a flash programmer for unit");
  return true;
}

bool SelectBootLoaderImage(Frame& frame, UnitInfo& unit) {
  uint16_t backupAreaSize = 0;
  switch (unit.McuType) {
    case mcuLPC2478:
    case mcuLPC4078:
    case mcuLPC1768: backupAreaSize = 256; break;
    case mcuLPC4337:
    case mcuLPC4357: backupAreaSize = 512; break;
    default: return false;
  }
  unit.BackupAreaSize = backupAreaSize;
  unit.HasBackupFields =
      ((unit.BootFlags & bootFlagPreProduction) == 0 && (unit.SoftwareFlags & softwareFlagCardTester) == 0) ? 1 : 0;
  const images::BootLoaderRow* row = images::FindBootLoader(unit.McuType, unit.UnitKind);
  if (row == nullptr) {
    switch (unit.McuType) {
      case mcuLPC1768: frame.FatalError("Unsupported unit L1666");
      case mcuLPC4337: frame.FatalError("Unsupported unit L1678");
      case mcuLPC4357: frame.FatalError("Unsupported unit L1689");
      default: frame.FatalError("Unknown corvanta unit");  // not reached: the other types take any kind
    }
  }
  unit.BootLoaderImage = RefOf(images::ImageOf(*row));
  return true;
}

bool SelectSoftwareImage(Frame& frame, UnitInfo& unit) {
  if (!frame.options.silent) {
    switch (unit.UnitKind) {
      case unitKindDisplay: Trace(frame, "-- selected unit is a Display\r\n"); break;
      case unitKindTransmitter: Trace(frame, "-- selected unit is a Transmitter\r\n"); break;
      case unitKindIOUnit: Trace(frame, "-- selected unit is a IOUnit\r\n"); break;
      default: break;
    }
  }
  // Always replaced, never left over from an earlier pick: a unit without
  // carried software must not be handed another unit's image.
  const images::SoftwareRow* row = images::FindSoftware(unit.UnitKind, unit.McuType);
  unit.SoftwareImage = row != nullptr ? RefOf(images::ImageOf(*row)) : ImageRef{};
  if (IsEmpty(unit.SoftwareImage)) frame.FatalError("No new software can be found for this unit");
  return true;
}

bool CheckUpdateFileSupport(Frame& frame, const UnitInfo& unit) {
  Trace(frame, "Checking if unit will accept update files\r\n");
  if (unit.Mode != modeCorvanta || unit.SoftwareVersion < 600) {
    Trace(frame, "-- Corvanta software does not support update files\r\n");
    return false;
  }
  if (unit.BootLoaderRelease < 14) {
    Trace(frame, "-- Boot loader does not support update files (needs boot loader release 14 or later)\r\n");
    return false;
  }
  if (unit.McuType < mcuLPC2478 || unit.McuType > mcuLPC4357) {
    Trace(frame, "-- MCU does not support software update files\r\n");
    return false;
  }
  if ((unit.SoftwareFlags & softwareFlagUpdateFiles) != 0) {
    Trace(frame, "COMPLETE: unit will accept update files\r\n");
    return true;
  }
  Trace(frame, "-- Unit reports that it will not accept update files\r\n");
  return false;
}

}  // namespace fw
