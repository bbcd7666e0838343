// Choosing the flash programmer, boot loader and software for a unit, and the
// update-file check: one table per operation, each row a unit, what it must be
// given, the exact Debug trace, and the fatal error that ends the run.
#include "program/selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "program/images/catalogue.h"
#include "program_fixture.h"

namespace {

using fw::ImageRef;
using fw::UnitInfo;
namespace images = fw::images;

// The embedded image of a catalogue file, by its path.
images::Bytes Embedded(const char* path) {
  // A linear search of the catalogue, matching the path exactly.
  for (std::size_t i = 0; i < images::kFileCount; ++i) {
    if (std::string(images::FileAt(i).path) == path) return images::FileBytes(i);
  }
  // An unknown path fails the test and yields empty Bytes, which Refers never accepts.
  ADD_FAILURE() << "no catalogue file " << path;
  return {};
}

bool Refers(const ImageRef& ref, const char* path) {
  const images::Bytes b = Embedded(path);
  // Identity, not content: the reference must point at the catalogue's own bytes with the same
  // size, and a null pointer never matches, even when a missing file's empty Bytes are null too.
  return ref.data == b.data() && ref.size == b.size() && ref.data != nullptr;
}

// An image from outside the catalogue (the external boot programmer's buffer).
const uint8_t kExternalProgrammer[16] = {};
// Sixteen zero bytes outside the catalogue; their address tells a kept image from a selected one.
const ImageRef kExternal{kExternalProgrammer, sizeof kExternalProgrammer};

// Runs one selection and checks the trace (Debug: in the log, not on the
// console without -d), the fatal error and the exit.
void ExpectOutcome(fwtest::ProgramFixture& f, const std::optional<int>& exit, const std::string& trace,
                   const char* fatal, const std::string& name) {
  // With a fatal error the log holds the trace and then the fatal line with its CRLF, while the
  // console shows only the fatal text, without a line end.
  if (fatal != nullptr) {
    EXPECT_EQ(exit, 1) << name;
    EXPECT_EQ(f.Logged(), trace + "Fatal Error: " + fatal + "\r\n") << name;
    EXPECT_EQ(f.console.out, std::string("Fatal Error: ") + fatal) << name;
  } else {
    // Without one the run must not have ended, the log is exactly the trace and the console stays
    // empty.
    EXPECT_FALSE(exit.has_value()) << name;
    EXPECT_EQ(f.Logged(), trace) << name;
    EXPECT_EQ(f.console.out, "") << name << ": trace lines are Debug output";
  }
}

constexpr const char* kUnsupportedBootLoader =
    "Flashwright cannot update this unit: unsupported boot loader version";
constexpr const char* kNoProgrammer = "Cannot find a flash programmer for unit";

// One unit as SelectProgrammer sees it: generation goes into BootLoaderVersion,
// softwareFlagsCurrent is passed as the call's third argument, and external preloads
// ProgrammerImage with kExternal.
struct ProgrammerCase {
  const char* name;
  int8_t mcu;
  uint8_t kind;
  int8_t generation;
  int32_t bufferSize;
  uint8_t bootFlags;
  uint8_t softwareFlags;
  bool softwareFlagsCurrent;
  bool external;       // ProgrammerImage already holds the external boot programmer's image
  const char* trace;   // Debug lines written
  const char* fatal;   // nullptr: returns true
  const char* image;   // the catalogue file selected; nullptr: none (external kept, or fatal)
};

// The rows fix these rules: a buffer above 128 bytes picks the LARGE variant (129 already does),
// with a second large-packet line for the LPC1768 rows; LPC2478 gets LARGE without that line and
// H8S2145 has no large variant; the generation is checked before the 0x80 pre-production tests; a
// 0x80 software flag counts only when softwareFlagsCurrent is true; a pre-production unit keeps a
// given image or fails with kNoProgrammer; a production unit replaces a given image.
const ProgrammerCase kProgrammerCases[] = {
    {"KX2 LPC1768 C3, 512-byte buffer: large variant and its second line", 5, 2, 3, 512, 0, 0, true, false,
     "-- selected flash programmer for KX2 LPC1768 LARGE C3\r\n-- using large packet flash programmer\r\n", nullptr,
     "programmers/kx2_lpc1768_large_c3.bin"},
    {"KX2 LPC1768 C3, 128-byte buffer: normal variant, one line", 5, 2, 3, 128, 0, 0, true, false,
     "-- selected flash programmer for KX2 LPC1768 C3\r\n", nullptr, "programmers/kx2_lpc1768_c3.bin"},
    {"KX2 LPC1768 C4, 129-byte buffer is large", 5, 2, 4, 129, 0, 0, true, false,
     "-- selected flash programmer for KX2 LPC1768 LARGE C4\r\n-- using large packet flash programmer\r\n", nullptr,
     "programmers/kx2_lpc1768_large_c4.bin"},
    {"KN2 LPC1768 C4 normal", 5, 3, 4, 128, 0, 0, true, false, "-- selected flash programmer for KN2 LPC1768 C4\r\n",
     nullptr, "programmers/kn2_lpc1768_c4.bin"},
    {"KN2 LPC1768 C3 large", 5, 3, 3, 1024, 0, 0, true, false,
     "-- selected flash programmer for KN2 LPC1768 LARGE C3\r\n-- using large packet flash programmer\r\n", nullptr,
     "programmers/kn2_lpc1768_large_c3.bin"},
    {"LPC1768 display, C3 large", 5, 1, 3, 512, 0, 0, true, false, "", "Unsupported unit L1111", nullptr},
    {"LPC1768 display, C3 normal", 5, 1, 3, 128, 0, 0, true, false, "", "Unsupported unit L1124", nullptr},
    {"LPC1768 display, C4 large", 5, 1, 4, 512, 0, 0, true, false, "", "Unsupported unit L1170", nullptr},
    {"LPC1768 unknown kind, C4 normal", 5, 0, 4, 128, 0, 0, true, false, "", "Unsupported unit L1183", nullptr},
    {"H8S2145 C3 with the pre-production boot flag: no pre-production test", 2, 1, 3, 128, 0x80, 0x80, true, false,
     "-- selected flash programmer for H8S2145 C3\r\n", nullptr, "programmers/h8s2145_c3.bin"},
    {"H8S2145 C2 with a large buffer: no large variant", 2, 2, 2, 512, 0, 0, true, false,
     "-- selected flash programmer for H8S2145 C2\r\n", nullptr, "programmers/h8s2145_c2.bin"},
    {"H8S2145 C4", 2, 1, 4, 128, 0, 0, true, false, "", kUnsupportedBootLoader, nullptr},
    {"LPC2478 C2", 3, 1, 2, 128, 0, 0, true, false, "", kUnsupportedBootLoader, nullptr},
    {"LPC4337 generation 5", 6, 1, 5, 128, 0, 0, true, false, "", kUnsupportedBootLoader, nullptr},
    {"STM32H743BGA C3", 8, 1, 3, 128, 0, 0, true, false, "", kUnsupportedBootLoader, nullptr},
    {"generation is checked before the pre-production test", 7, 1, 2, 128, 0x80, 0, true, true, "",
     kUnsupportedBootLoader, nullptr},
    {"MCU type 9", 9, 2, 4, 128, 0, 0, true, false, "", kNoProgrammer, nullptr},
    {"MCU type 15", 15, 3, 4, 128, 0, 0, true, false, "", kNoProgrammer, nullptr},
    {"MCU type 1 (H8S2148)", 1, 1, 3, 128, 0, 0, true, false, "", kNoProgrammer, nullptr},
    {"MCU type 9 with an image already given", 9, 2, 4, 128, 0, 0, true, true, "", nullptr, nullptr},
    {"pre-production LPC4357 display with the external programmer", 7, 1, 4, 128, 0x80, 0, true, true,
     "-- needs flash programmer for TESTER\r\n", nullptr, nullptr},
    {"pre-production LPC4357 display without one", 7, 1, 4, 128, 0x80, 0, true, false,
     "-- needs flash programmer for TESTER\r\n", kNoProgrammer, nullptr},
    {"card tester software, flags current: pre-production", 6, 2, 3, 128, 0, 0x80, true, true,
     "-- needs flash programmer for TESTER\r\n", nullptr, nullptr},
    {"card tester software, flags not current: production programmer", 6, 2, 3, 128, 0, 0x80, false, false,
     "-- selected flash programmer for KX4 LPC4337 C3\r\n", nullptr, "programmers/kx4_lpc4337_c3.bin"},
    {"a production unit replaces an image already given", 6, 1, 4, 512, 0, 0, true, true,
     "-- selected flash programmer for KE3 LPC4337 LARGE C4\r\n", nullptr, "programmers/ke3_lpc4337_large_c4.bin"},
    {"pre-production STM32 (boot flag)", 8, 1, 4, 128, 0x80, 0, false, false,
     "-- needs flash programmer for TESTER\r\n", kNoProgrammer, nullptr},
    {"LPC4357 transmitter", 7, 2, 3, 128, 0, 0, true, false, "", "Unknown unit type (MCU LPC4357)", nullptr},
    {"LPC4337 IOUnit", 6, 3, 4, 512, 0, 0, true, false, "", "Unknown unit type (MCU LPC4337)", nullptr},
    {"LPC4357 display C3 normal", 7, 1, 3, 128, 0, 0, true, false, "-- selected flash programmer for KE2 LPC4357 C3\r\n",
     nullptr, "programmers/ke2_lpc4357_c3.bin"},
    {"LPC2478, any kind, large: no large-packet line", 3, 0, 3, 256, 0, 0, true, false,
     "-- selected flash programmer for KE2 LPC2478 LARGE C3\r\n", nullptr, "programmers/ke2_lpc2478_large_c3.bin"},
    {"LPC2478 IOUnit C4", 3, 3, 4, 128, 0, 0, true, false, "-- selected flash programmer for KE2 LPC2478 C4\r\n",
     nullptr, "programmers/ke2_lpc2478_c4.bin"},
    {"LPC4078 IOUnit C3", 4, 3, 3, 128, 0, 0, true, false, "-- selected flash programmer for KX2 LPC4078 C3\r\n",
     nullptr, "programmers/kx2_lpc4078_c3.bin"},
    {"LPC4078 transmitter C4 large", 4, 2, 4, 512, 0, 0, true, false,
     "-- selected flash programmer for KX2 LPC4078 LARGE C4\r\n", nullptr, "programmers/kx2_lpc4078_large_c4.bin"},
    {"STM32H743BGA C4 large", 8, 1, 4, 512, 0, 0, true, false,
     "-- selected flash programmer for Kx00 STM32H743XIH LARGE C4\r\n", nullptr,
     "programmers/kx00_stm32h743xih_large_c4.bin"},
    {"STM32H743BGA C4 normal, any kind", 8, 3, 4, 128, 0, 0, true, false,
     "-- selected flash programmer for Kx00 STM32H743XIH C4\r\n", nullptr, "programmers/kx00_stm32h743xih_c4.bin"},
};

// Each row gets its own fixture and a default UnitInfo with only the row's fields set.
TEST(SelectProgrammer, Table) {
  for (const ProgrammerCase& c : kProgrammerCases) {
    fwtest::ProgramFixture f;
    UnitInfo unit;
    unit.McuType = c.mcu;
    unit.UnitKind = c.kind;
    unit.BootLoaderVersion = c.generation;
    unit.BufferSize = c.bufferSize;
    unit.BootFlags = c.bootFlags;
    unit.SoftwareFlags = c.softwareFlags;
    if (c.external) unit.ProgrammerImage = kExternal;
    bool result = false;
    // result stays false when the call ends the run; fatal rows skip every check after the
    // outcome.
    const auto exit = f.Run([&] { result = fw::SelectProgrammer(f.frame, unit, c.softwareFlagsCurrent); });
    ExpectOutcome(f, exit, c.trace, c.fatal, c.name);
    if (c.fatal != nullptr) continue;
    EXPECT_TRUE(result) << c.name;
    if (c.image != nullptr) {
      EXPECT_TRUE(Refers(unit.ProgrammerImage, c.image)) << c.name;
    } else {
      // Reached by the pre-production rows and by MCU type 9 with an image given, which returns
      // true with no trace.
      EXPECT_EQ(unit.ProgrammerImage.data, kExternal.data) << c.name << ": the given image is kept";
      EXPECT_EQ(unit.ProgrammerImage.size, kExternal.size) << c.name;
    }
    // Selecting a programmer leaves the boot loader and software references null.
    EXPECT_EQ(unit.BootLoaderImage.data, nullptr) << c.name;
    EXPECT_EQ(unit.SoftwareImage.data, nullptr) << c.name;
  }
}

// result is the expected return value; backupAreaSize and hasBackupFields are what the record must
// hold when result is true.
struct BootLoaderCase {
  const char* name;
  int8_t mcu;
  uint8_t kind;
  uint8_t bootFlags;
  uint8_t softwareFlags;
  bool result;
  const char* fatal;
  const char* image;
  uint16_t backupAreaSize;
  uint8_t hasBackupFields;
};

// A 0x80 bit in BootFlags (LPC4357 display) or in SoftwareFlags (LPC4337 transmitter) clears
// HasBackupFields, while 0x7F in both keeps it; H8S2145, STM32H743BGA and type 15 return false
// without a fatal error, whereas unsupported kinds of the other MCUs end the run.
const BootLoaderCase kBootLoaderCases[] = {
    {"LPC2478, any kind", 3, 0, 0, 0, true, nullptr, "bootloaders/lpc2478.bin", 256, 1},
    {"LPC4078 transmitter", 4, 2, 0, 0, true, nullptr, "bootloaders/lpc4078.bin", 256, 1},
    {"LPC1768 transmitter", 5, 2, 0, 0, true, nullptr, "bootloaders/lpc1768_transmitter.bin", 256, 1},
    {"LPC1768 IOUnit", 5, 3, 0, 0, true, nullptr, "bootloaders/lpc1768_iounit.bin", 256, 1},
    {"LPC1768 display", 5, 1, 0, 0, false, "Unsupported unit L1666", nullptr, 0, 0},
    {"LPC4337 display", 6, 1, 0, 0, true, nullptr, "bootloaders/lpc4337_display.bin", 512, 1},
    {"LPC4337 transmitter, card tester software: no backup fields", 6, 2, 0, 0x80, true, nullptr,
     "bootloaders/lpc4337_transmitter.bin", 512, 0},
    {"LPC4337 IOUnit", 6, 3, 0, 0, false, "Unsupported unit L1678", nullptr, 0, 0},
    {"LPC4357 display, pre-production boot loader: no backup fields", 7, 1, 0x80, 0, true, nullptr,
     "bootloaders/lpc4357_display.bin", 512, 0},
    {"LPC4357 display, other flag bits keep the backup fields", 7, 1, 0x7F, 0x7F, true, nullptr,
     "bootloaders/lpc4357_display.bin", 512, 1},
    {"LPC4357 transmitter", 7, 2, 0, 0, false, "Unsupported unit L1689", nullptr, 0, 0},
    {"H8S2145: not here", 2, 1, 0, 0, false, nullptr, nullptr, 0, 0},
    {"STM32H743BGA: not here", 8, 1, 0, 0, false, nullptr, nullptr, 0, 0},
    {"MCU type 15: not here", 15, 3, 0, 0, false, nullptr, nullptr, 0, 0},
};

TEST(SelectBootLoaderImage, Table) {
  for (const BootLoaderCase& c : kBootLoaderCases) {
    fwtest::ProgramFixture f;
    UnitInfo unit;
    unit.McuType = c.mcu;
    unit.UnitKind = c.kind;
    unit.BootFlags = c.bootFlags;
    unit.SoftwareFlags = c.softwareFlags;
    // A copy taken before the call, so the fields that a false result must leave alone can be
    // compared.
    const UnitInfo before = unit;
    bool result = true;
    // result starts true, so an expected false has to come from the call itself.
    const auto exit = f.Run([&] { result = fw::SelectBootLoaderImage(f.frame, unit); });
    ExpectOutcome(f, exit, "", c.fatal, c.name);
    if (c.fatal != nullptr) continue;
    EXPECT_EQ(result, c.result) << c.name;
    if (c.image != nullptr) {
      EXPECT_TRUE(Refers(unit.BootLoaderImage, c.image)) << c.name;
    } else {
      EXPECT_EQ(unit.BootLoaderImage.data, nullptr) << c.name;
    }
    // When the call returns false both backup fields keep their prior values, here the UnitInfo
    // defaults.
    EXPECT_EQ(unit.BackupAreaSize, c.result ? c.backupAreaSize : before.BackupAreaSize) << c.name;
    EXPECT_EQ(unit.HasBackupFields, c.result ? c.hasBackupFields : before.HasBackupFields) << c.name;
  }
}

// Preset values show that a false return clears nothing, not even a BootLoaderImage given earlier.
TEST(SelectBootLoaderImage, McuOutsideTheTableLeavesTheRecordAlone) {
  fwtest::ProgramFixture f;
  UnitInfo unit;
  unit.McuType = 8;
  unit.BackupAreaSize = 128;
  unit.HasBackupFields = 1;
  unit.BootLoaderImage = kExternal;
  EXPECT_FALSE(fw::SelectBootLoaderImage(f.frame, unit));
  EXPECT_EQ(unit.BackupAreaSize, 128);
  EXPECT_EQ(unit.HasBackupFields, 1);
  EXPECT_EQ(unit.BootLoaderImage.data, kExternal.data);
}

// A null image means the call must end the run with "No new software can be found for this unit".
struct SoftwareCase {
  const char* name;
  uint8_t kind;
  int8_t mcu;
  bool silent;
  const char* trace;
  const char* image;  // nullptr: ends the run
};

// The "selected unit is a" line is written before the software check, so a display on LPC1768
// prints it and then fails; kinds 4 and 0 print no line, and silent suppresses it.
const SoftwareCase kSoftwareCases[] = {
    {"display LPC2478", 1, 3, false, "-- selected unit is a Display\r\n", "software/display_lpc2478.bin"},
    {"display LPC4337", 1, 6, false, "-- selected unit is a Display\r\n", "software/display_lpc4337.bin"},
    {"display LPC4357", 1, 7, false, "-- selected unit is a Display\r\n", "software/display_lpc4357.bin"},
    {"transmitter LPC1768", 2, 5, false, "-- selected unit is a Transmitter\r\n", "software/transmitter_lpc1768.bin"},
    {"transmitter LPC4078", 2, 4, false, "-- selected unit is a Transmitter\r\n", "software/transmitter_lpc4078.bin"},
    {"transmitter LPC4337", 2, 6, false, "-- selected unit is a Transmitter\r\n", "software/transmitter_lpc4337.bin"},
    {"IOUnit LPC1768", 3, 5, false, "-- selected unit is a IOUnit\r\n", "software/iounit_lpc1768.bin"},
    {"silent: no line", 3, 5, true, "", "software/iounit_lpc1768.bin"},
    {"display LPC1768: none carried", 1, 5, false, "-- selected unit is a Display\r\n", nullptr},
    {"transmitter LPC4357: none carried", 2, 7, false, "-- selected unit is a Transmitter\r\n", nullptr},
    {"test jig: no line, none carried", 4, 7, false, "", nullptr},
    {"unknown kind", 0, 3, false, "", nullptr},
    {"STM32 display", 1, 8, true, "", nullptr},
};

TEST(SelectSoftwareImage, Table) {
  for (const SoftwareCase& c : kSoftwareCases) {
    fwtest::ProgramFixture f;
    // silent is set before the call because whether the trace line appears depends on it.
    f.options.silent = c.silent;
    UnitInfo unit;
    unit.UnitKind = c.kind;
    unit.McuType = c.mcu;
    bool result = false;
    const auto exit = f.Run([&] { result = fw::SelectSoftwareImage(f.frame, unit); });
    // Every failing row expects the same fatal text, so it is derived from a null image.
    ExpectOutcome(f, exit, c.trace, c.image ? nullptr : "No new software can be found for this unit", c.name);
    if (c.image == nullptr) continue;
    EXPECT_TRUE(result) << c.name;
    EXPECT_TRUE(Refers(unit.SoftwareImage, c.image)) << c.name;
  }
}

// A record that already refers to some software (an earlier pick for a
// different kind) must not pass that image on to a unit without software.
TEST(SelectSoftwareImage, EarlierPickDoesNotPassForAUnitWithoutSoftware) {
  // The first call puts software/transmitter_lpc1768.bin into the record; the second, for kind 1
  // on the same MCU, must end the run instead of returning with that earlier reference.
  fwtest::ProgramFixture f;
  UnitInfo unit;
  unit.UnitKind = 2;
  unit.McuType = 5;
  ASSERT_FALSE(f.Run([&] { fw::SelectSoftwareImage(f.frame, unit); }).has_value());
  unit.UnitKind = 1;  // now a display on an LPC1768: nothing carried
  const auto exit = f.Run([&] { fw::SelectSoftwareImage(f.frame, unit); });
  EXPECT_EQ(exit, 1);
  EXPECT_NE(f.console.out.find("Fatal Error: No new software can be found for this unit"), std::string::npos);
}

// version is SoftwareVersion, which the row names write as 611 for 6.11; line is the outcome line
// expected after the fixed "Checking" line.
struct UpdateFileCase {
  const char* name;
  uint8_t mode;
  int16_t version;
  int8_t release;
  int8_t mcu;
  uint8_t softwareFlags;
  bool result;
  const char* line;  // after "Checking if unit will accept update files"
};

// The rows show that Mode 1 with version 600 or more is needed, otherwise the software message
// follows; release 13 with version 6.10 gets the boot loader message even with every flag set; MCU
// types 2 and 8 are refused; bit 0x01 of SoftwareFlags decides the rest, and 0xFE gives "will not
// accept".
const UpdateFileCase kUpdateFileCases[] = {
    {"running 6.11, release 14, LPC1768, flag set", 1, 611, 14, 5, 0x01, true,
     "COMPLETE: unit will accept update files\r\n"},
    {"flag clear", 1, 611, 23, 5, 0xFE, false, "-- Unit reports that it will not accept update files\r\n"},
    {"6.00 is enough", 1, 600, 14, 7, 0x01, true, "COMPLETE: unit will accept update files\r\n"},
    {"5.99 is not", 1, 599, 30, 7, 0x01, false, "-- Corvanta software does not support update files\r\n"},
    {"in the boot loader", 2, 611, 30, 7, 0x01, false, "-- Corvanta software does not support update files\r\n"},
    {"flash programmer running", 3, 611, 30, 7, 0x01, false, "-- Corvanta software does not support update files\r\n"},
    {"6.10 with boot loader release 13, whatever the flags", 1, 610, 13, 5, 0xFF, false,
     "-- Boot loader does not support update files (needs boot loader release 14 or later)\r\n"},
    {"H8S2145", 1, 611, 20, 2, 0x01, false, "-- MCU does not support software update files\r\n"},
    {"STM32H743BGA", 1, 611, 20, 8, 0x01, false, "-- MCU does not support software update files\r\n"},
    {"LPC2478", 1, 611, 20, 3, 0x01, true, "COMPLETE: unit will accept update files\r\n"},
};

TEST(CheckUpdateFileSupport, Table) {
  for (const UpdateFileCase& c : kUpdateFileCases) {
    fwtest::ProgramFixture f;
    UnitInfo unit;
    unit.Mode = c.mode;
    unit.SoftwareVersion = c.version;
    unit.BootLoaderRelease = c.release;
    unit.McuType = c.mcu;
    unit.SoftwareFlags = c.softwareFlags;
    // Starts at the opposite of the expected result, so a result the call never assigns fails.
    bool result = !c.result;
    const auto exit = f.Run([&] { result = fw::CheckUpdateFileSupport(f.frame, unit); });
    // The check never ends the run: it always logs the "Checking" line and then exactly one
    // outcome line.
    ExpectOutcome(f, exit, std::string("Checking if unit will accept update files\r\n") + c.line, nullptr, c.name);
    EXPECT_EQ(result, c.result) << c.name;
  }
}

}  // namespace
