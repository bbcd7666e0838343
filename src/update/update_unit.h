// Updating one unit: whether its boot loader and its software must be
// replaced and why, the way there (boot loader, flash programmer in RAM,
// MCU flash) or the update files its own software applies at its next
// restart, and its resource files (language strings, image, fonts, fieldbus
// description files). The caller restarts the unit afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"
#include "update/update_actions.h"
#include "unit/unit_info.h"

namespace fw {

// The software this program carries: 6.11r04.
inline constexpr int16_t kNewSoftwareVersion = 611;
inline constexpr int8_t kNewSoftwareRelease = 4;
// The carried boot loader's release; a unit's boot loader below it is older.
inline constexpr int8_t kNewBootLoaderRelease = 23;
// The downgrade guard: software 6.00 and later whose build increment is at
// least this cannot take the carried software.
inline constexpr int8_t kNoDowngradeBuildIncrement = 2;
// Where update files and the resource pack go.
inline constexpr uint8_t kResourceDrive = 1;
inline constexpr uint16_t kBootLoaderUpdateFile = 0x102;
inline constexpr uint16_t kSoftwareUpdateFile = 0x103;
inline constexpr uint16_t kResourcePackUpdateFile = 0x104;
inline constexpr uint8_t kResourcePackDrive = 0xB1;  // the pack, inverted, through the programmer
inline constexpr uint16_t kResourcePackFile = 0;
inline constexpr uint8_t kProgrammerUpdateDrive = 0xC1;
inline constexpr uint16_t kProgrammerUpdateFile = 0;
// The buffer the resource pack is built in.
inline constexpr size_t kResourcePackCapacity = 4194305;
// The flash file-system area an old LPC2478 display's files are erased from.
inline constexpr uint8_t kOldDisplayFileArea = 1;
// Cards with resource files.
inline constexpr uint16_t kCardKE2 = 647;
inline constexpr uint16_t kCardKX2 = 648;
inline constexpr uint16_t kCardKE3 = 653;
inline constexpr uint16_t kCardKX4 = 659;
// A test jig: never updated.
inline constexpr uint16_t kCardTestJig = 652;

// What the update run works with: the frame (options, output, the fatal
// error, keys) and the steps it takes on units.
struct UpdateContext {
  Frame& frame;
  UpdateActions& actions;
  // Set once the flash programmer has written the unit's MCU flash: the unit
  // found again after its restart must then run the carried software.
  bool flashWritten = false;
};

// "6.11r04".
std::string NewSoftwareVersionText();

// A y/n question: true at once under -y (nothing shown); otherwise the
// question and " (y/n)", one key, a line end; true for Y or y.
bool AskYesNo(Frame& frame, std::string_view question);

// Asks for the unit kind until it is 1, 2 or 3 when the record's kind is
// none of 1 to 4. End of input ends the run (exit code 1).
void AskUnitKind(Frame& frame, UnitInfo& unit);

// Whether the unit's software checksum or CRC differs from the carried
// software's (Debug lines with both). A kind and MCU type for which no
// software is carried ends the run ("Unsupported unit L…").
bool SoftwareIsDifferent(Frame& frame, const UnitInfo& unit);

// Whether the record, read back from the unit, shows the carried software
// running: its version and release, and the checksum and CRC the unit
// worked out over its flash. Silent.
bool RunsCarriedSoftware(const UnitInfo& unit);

// One file of the resource pack.
struct PackEntry {
  uint16_t fileNumber;
  std::span<const uint8_t> bytes;
};
// The resource pack: per file its number, length, bytes and CRC (all
// big-endian), then two zero bytes. Ends the run with "Cannot update unit
// resource file - too large" when the pack does not fit into `capacity`
// bytes.
std::vector<uint8_t> BuildResourcePack(Frame& frame, std::span<const PackEntry> entries,
                                       size_t capacity = kResourcePackCapacity);
// The file CRC of a drive file: CRC-16/MODBUS with its two bytes exchanged.
uint16_t DriveFileCrc(std::span<const uint8_t> bytes);

// Updates one connected unit (directly or through the connected unit).
// UpdateBootLoader: replace the boot loader in any case; useUpdateFiles:
// deliver update files through the unit's running software (switched on for
// a virtual COM port); askFirst: ask before anything is done; keepNewer: leave
// newer software in place. True when the sequence ran to its end or kept
// newer software; false when the software cannot be downgraded. A "no" to the
// question ends the run with exit code 1; every other failure is fatal.
bool UpdateUnit(UpdateContext& context, UnitInfo& unit, bool UpdateBootLoader, bool useUpdateFiles, bool askFirst,
                bool keepNewer);

}  // namespace fw
