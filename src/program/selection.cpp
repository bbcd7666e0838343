/*
 * Picks the flash programmer, boot loader and software images for a unit from the catalogue and
 * stores them as ImageRefs in the unit record. ChooseProgrammer only decides, from the MCU target
 * row, the boot-loader generation, the pre-production flags and the buffer size;
 * ApplyProgrammerChoice writes the trace lines and the image, and SelectProgrammer joins the two
 * and raises the fatal error. SelectBootLoaderImage also sets the backup-area fields from the
 * target row. CheckUpdateFileSupport only reads the record and traces its verdict.
 */
#include "program/selection.h"

#include <string>

#include "program/images/catalogue.h"
#include "program/mcu_targets.h"

namespace fw {

namespace {

constexpr const char* kUnsupportedBootLoader = "Flashwright cannot update this unit: unsupported boot loader version";
constexpr const char* kNoProgrammer = "Cannot find a flash programmer for unit";

void Trace(Frame& frame, std::string_view text) { frame.out.Write(Level::Debug, text); }

// The catalogue's byte count is narrowed to 32 bits.
ImageRef RefOf(images::Bytes bytes) { return {bytes.data(), static_cast<uint32_t>(bytes.size())}; }

// A null pointer and a zero size both count as no image.
bool IsEmpty(const ImageRef& image) { return image.data == nullptr || image.size == 0; }

}  // namespace

ProgrammerChoice ChooseProgrammer(const UnitInfo& unit, bool softwareFlagsCurrent) {
  ProgrammerChoice choice;
  const McuTarget* target = FindMcuTarget(unit.McuType);
  const bool earlierImage = !IsEmpty(unit.ProgrammerImage);
  // With an image already carried in ProgrammerImage, a missing programmer is not an error: the
  // reason stays empty and that image is kept.
  const char* none = earlierImage ? "" : kNoProgrammer;
  if (target == nullptr) {
    choice.reason = none;
    return choice;
  }
  const int generation = unit.BootLoaderVersion;
  // The range test comes before the shift so 1u << generation stays inside the 8-bit mask; the
  // H8S2145 row (mask 0x0C), for example, refuses generation 4.
  if (generation < 0 || generation > 7 || (target->generations & (1u << generation)) == 0) {
    choice.reason = kUnsupportedBootLoader;
    return choice;
  }
  // The boot flag always counts; the card-tester software flag counts only when SoftwareFlags came
  // from the unit's own software.
  if (target->preProductionTest &&
      ((unit.BootFlags & bootFlagPreProduction) != 0 ||
       ((unit.SoftwareFlags & softwareFlagCardTester) != 0 && softwareFlagsCurrent))) {
    choice.preProduction = true;
    choice.reason = none;
    return choice;
  }
  // A BufferSize of exactly 128 still takes the normal programmer.
  choice.large = target->largeVariant && unit.BufferSize > 128;
  choice.announceLarge = choice.large && target->announcesLarge;
  choice.row = images::FindProgrammer(unit.McuType, unit.UnitKind, generation, choice.large);
  if (choice.row != nullptr) return choice;
  if (target->kindError == nullptr) {
    choice.reason = none;
    return choice;
  }
  // A unit kind without a programmer is refused, even with an earlier image.
  choice.reason = target->kindError;
  // Index 0 is generation 3 large, 1 generation 3 normal, 2 and 3 any other generation large and
  // normal; an LPC1768 of generation 4 on a normal buffer gives index 3 and "Unsupported unit
  // L1183".
  const int line = target->kindErrorLines[(generation == 3 ? 0 : 2) + (choice.large ? 0 : 1)];
  if (line != 0) choice.reason += std::to_string(line);
  return choice;
}

void ApplyProgrammerChoice(Frame& frame, UnitInfo& unit, const ProgrammerChoice& choice) {
  if (choice.preProduction) Trace(frame, "-- needs flash programmer for TESTER\r\n");
  if (choice.row == nullptr) return;
  unit.ProgrammerImage = RefOf(images::ImageOf(*choice.row));
  Trace(frame, std::string("-- selected flash programmer for ") + choice.row->traceName + "\r\n");
  if (choice.announceLarge) Trace(frame, "-- using large packet flash programmer\r\n");
}

bool SelectProgrammer(Frame& frame, UnitInfo& unit, bool softwareFlagsCurrent) {
  const ProgrammerChoice choice = ChooseProgrammer(unit, softwareFlagsCurrent);
  // An unsupported boot loader ends the run before any trace line; other reasons end it only after
  // ApplyProgrammerChoice has written its lines.
  if (choice.reason == kUnsupportedBootLoader) frame.FatalError(choice.reason);
  ApplyProgrammerChoice(frame, unit, choice);
  if (!choice.reason.empty()) frame.FatalError(choice.reason);
  return true;
}

bool SelectBootLoaderImage(Frame& frame, UnitInfo& unit) {
  const McuTarget* target = FindMcuTarget(unit.McuType);
  if (target == nullptr || !target->bootLoaderUpdatable) return false;
  // LPC rows with 0x300..0x3FF give 256 bytes, the LPC43xx rows 512; the length is cut to 16 bits.
  unit.BackupAreaSize = static_cast<uint16_t>(BackupAreaLength(*target));
  // Unlike the programmer choice, the card-tester flag here counts whether or not SoftwareFlags is
  // current.
  unit.HasBackupFields =
      ((unit.BootFlags & bootFlagPreProduction) == 0 && (unit.SoftwareFlags & softwareFlagCardTester) == 0) ? 1 : 0;
  const images::BootLoaderRow* row = images::FindBootLoader(unit.McuType, unit.UnitKind);
  if (row == nullptr) {
    // Not reached for the types that take any kind.
    if (target->bootLoaderKindErrorLine == 0) frame.FatalError("Unknown corvanta unit");
    frame.FatalError("Unsupported unit L" + std::to_string(target->bootLoaderKindErrorLine));
  }
  unit.BootLoaderImage = RefOf(images::ImageOf(*row));
  return true;
}

bool SelectSoftwareImage(Frame& frame, UnitInfo& unit) {
  // Only three unit kinds get a line; any other kind is passed over silently.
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
  // The checks run in this order and the first one that fails decides the trace line.
  if (unit.Mode != modeCorvanta || unit.SoftwareVersion < 600) {
    Trace(frame, "-- Corvanta software does not support update files\r\n");
    return false;
  }
  if (unit.BootLoaderRelease < 14) {
    Trace(frame, "-- Boot loader does not support update files (needs boot loader release 14 or later)\r\n");
    return false;
  }
  // A range of type values, so every type numbered between these two constants passes.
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
