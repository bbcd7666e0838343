// The update of one unit on the recording steps: every decision with its
// reason line, the steps taken in order, every fatal error, the questions,
// the resource files by card and the resource pack.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "update/update_harness.h"
#include "update/update_unit.h"

namespace {

using updatetest::Concat;
using updatetest::ExpectLinesInOrder;
using updatetest::Harness;
using updatetest::Transmitter;

// The steps of a direct update before anything is decided.
const std::vector<std::string> kDirectStart = {"PingCurrentUnit", "5 InitialiseForUpdate", "5 SelectProgrammer direct"};
// Through the flash programmer: the programmer, the images, the backup fields.
const std::vector<std::string> kProgrammerReady = {"5 DownloadProgrammer programmer", "5 SelectBootLoaderImage",
                                                   "5 SelectSoftwareImage", "5 ReadBackupFields"};
// Each image written through the flash programmer is followed by a ResetProgrammer call. When both
// images change, the cases concatenate this list before kWriteSoftware, so the boot loader is
// always programmed first (see LWithW and ManufacturingModeWithW).
const std::vector<std::string> kWriteBootLoader = {"5 ProgramMcuFlash boot-loader", "5 ResetProgrammer"};
// The software write follows the same two-step pattern. Cases that write only the software leave
// kWriteBootLoader out entirely, so the exact call list alone shows which images were programmed.
const std::vector<std::string> kWriteSoftware = {"5 ProgramMcuFlash software", "5 ResetProgrammer"};
// These are the steps taken when the keep-newer rule leaves the unit alone: a reset, a 1000 ms
// sleep and a reconnect. The sleep is recorded as an action, so it is part of the exact call
// comparison.
const std::vector<std::string> kRestartAndFind = {"5 Reset", "Sleep 1000", "5 ReconnectUnit"};

// One row of the Decision suite. The row changes the default transmitter and the harness options,
// then states three kinds of expectation: output lines that must appear in the given order, texts
// that must appear nowhere, and the exact list of recorded actions.
struct DecisionCase {
  const char* name;
  // The setup gets both the unit and the options, so one case can combine unit flags with
  // command-line options (for example a changed CRC together with -w).
  std::function<void(fw::UnitInfo&, fw::Options&)> setup;
  bool updateBootLoader;  // the UpdateBootLoader argument
  bool keepNewer;
  // This is the expected return value of UpdateUnit. A refused downgrade is the only case here
  // that expects false.
  bool result;
  std::vector<std::string> lines;   // in this order
  std::vector<std::string> absent;  // nowhere in the output
  std::vector<std::string> calls;   // exactly
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter in a failure
// message. Printing only the name avoids dumping the std::function member.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

// The fixture holds no state. Each test builds its own Harness, so actions, console output and
// options never carry over between cases.
class Decision : public testing::TestWithParam<DecisionCase> {};

// The update runs inside h.Ends. In this file Ends reports -1 when the body returns normally and 1
// when the run ends on a fatal error or a "no" answer.
TEST_P(Decision, ReasonsAnnouncementsAndSteps) {
  const DecisionCase& c = GetParam();
  Harness h;
  fw::UnitInfo unit = Transmitter();
  c.setup(unit, h.options);
  // The result starts as the opposite of the expected value. The later equality check can then
  // only pass if UpdateUnit really assigned it.
  bool result = !c.result;
  // The positional flags are: UpdateBootLoader from the case, false to program directly rather
  // than send update files, false to skip the first question, and the case's keepNewer.
  EXPECT_EQ(h.Ends([&] { result = fw::UpdateUnit(h.context, unit, c.updateBootLoader, false, false, c.keepNewer); }),
            -1)
      << h.console.out;
  // A false return is only expected for the refused downgrade. That path still completes with -1,
  // with no fatal error.
  EXPECT_EQ(result, c.result);
  // Other output may sit between the listed lines; only their relative order is enforced.
  ExpectLinesInOrder(h.console.out, c.lines);
  // Each absent text is matched as a substring anywhere in the transcript, so a short text such as
  // "-- updating" rules out every update announcement.
  for (const std::string& text : c.absent) EXPECT_FALSE(h.Shows(text)) << text << " in:\n" << h.console.out;
  // Exact equality: an extra, missing or reordered step fails the case, which is how the suite
  // proves that nothing past the decision was done.
  EXPECT_EQ(h.actions.calls, c.calls);
}

// These announcement strings serve as expected lines in some cases and as absent texts in others.
// The version in kWillBeUpdated is the software the run carries, so every case below compares
// against 6.11r04.
const char* const kAlreadyCorrect = "-- corvanta software is already the correct version";
const char* const kWillBeUpdated = "-- corvanta software will be updated to 6.11r04";
const char* const kBootLoaderWillBeUpdated = "-- corvanta boot loader will be updated";

// The rows pin the order of the decision rules. No software is reported before a failed flash
// check. A differing checksum hides the -w reason. Test software outranks the UpdateBootLoader
// argument. A newer unit under keep-newer skips all programming. The final lambda names each
// generated test after its row.
INSTANTIATE_TEST_SUITE_P(
    UpdateUnit, Decision,
    testing::Values(
        DecisionCase{"AlreadyCurrentWithGoodFlags",
                     [](fw::UnitInfo&, fw::Options&) {},
                     false, false, true,
                     {"Keep unit from driving port", "New software version= 6.11r04",
                      "Current software version= 6.11r04", "Current software is the same as the new software",
                      kAlreadyCorrect},
                     {kWillBeUpdated, kBootLoaderWillBeUpdated, "-- updating"},
                     kDirectStart},
        DecisionCase{"AlreadyCurrentWithW",
                     [](fw::UnitInfo&, fw::Options& o) { o.writeAlways = true; },
                     false, false, true,
                     {"-- updating corvanta software because -w command line option specified", kWillBeUpdated},
                     {kBootLoaderWillBeUpdated},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteSoftware)},
        DecisionCase{"ChecksumDiffers",
                     [](fw::UnitInfo& u, fw::Options&) { u.SoftwareChecksum ^= 1; },
                     false, false, true,
                     {"Current software is different than the new software",
                      "-- updating corvanta software because the checksum is different", kWillBeUpdated},
                     {kAlreadyCorrect},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteSoftware)},
        DecisionCase{"CrcDiffersAndWGivesNoSecondReason",
                     [](fw::UnitInfo& u, fw::Options& o) {
                       // Flipping one CRC bit is enough for the software to count as different.
                       // With -w also set, only the checksum reason is printed: once a reason is
                       // found, the later -w rule adds no second line.
                       u.SoftwareCrc ^= 0x100;
                       o.writeAlways = true;
                     },
                     false, false, true,
                     {"-- updating corvanta software because the checksum is different", kWillBeUpdated},
                     {"because -w command line option specified"},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteSoftware)},
        DecisionCase{"NoSoftwareInTheUnitComesBeforeAFailedCheck",
                     [](fw::UnitInfo& u, fw::Options&) { u.BootFlags |= fw::bootFlagNoSoftware | fw::bootFlagChecksumFailed; },
                     false, false, true,
                     {"-- updating corvanta software because there is no software in the unit", kWillBeUpdated},
                     {"MCU FLASH check failed"},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteSoftware)},
        DecisionCase{"FlashCheckFailed",
                     [](fw::UnitInfo& u, fw::Options&) { u.BootFlags |= fw::bootFlagChecksumFailed; },
                     false, false, true,
                     {"-- updating corvanta software because the MCU FLASH check failed", kWillBeUpdated},
                     {},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteSoftware)},
        DecisionCase{"BootLoaderTooOldToReportTheChecksum",
                     [](fw::UnitInfo& u, fw::Options&) { u.BootLoaderRelease = 3; },
                     false, false, true,
                     {"-- updating corvanta software because the checksum is not available (old boot loader)",
                      kWillBeUpdated},
                     {kBootLoaderWillBeUpdated},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteSoftware)},
        DecisionCase{"BootLoaderRelease4ReportsTheChecksum",
                     [](fw::UnitInfo& u, fw::Options&) { u.BootLoaderRelease = 4; },
                     false, false, true,
                     {kAlreadyCorrect},
                     {"-- updating"},
                     kDirectStart},
        DecisionCase{"LWithRelease22",
                     [](fw::UnitInfo& u, fw::Options& o) {
                       // With -u, boot loader release 22 counts as older than the carried one,
                       // while release 23 (next case) does not. The boundary of the older-than
                       // test lies between these two values.
                       u.BootLoaderRelease = 22;
                       o.updateBootLoaderIfOlder = true;
                     },
                     false, false, true,
                     {"-- updating boot loader because -u command line option specified and it is older than the new "
                      "version",
                      kBootLoaderWillBeUpdated, kAlreadyCorrect, "Preparing to update Boot Loader..."},
                     {},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteBootLoader)},
        DecisionCase{"LWithRelease23",
                     [](fw::UnitInfo& u, fw::Options& o) {
                       // Release 23 with -u gives no boot loader update. The software is current
                       // too, so the run stops after the three start steps.
                       u.BootLoaderRelease = 23;
                       o.updateBootLoaderIfOlder = true;
                     },
                     false, false, true,
                     {kAlreadyCorrect},
                     {kBootLoaderWillBeUpdated, "-- updating boot loader"},
                     kDirectStart},
        DecisionCase{"LWithW",
                     [](fw::UnitInfo& u, fw::Options& o) {
                       // Release 30 is not older, yet -u combined with -w forces the boot loader.
                       // -w alone forces the software, so both images are written, boot loader
                       // first.
                       u.BootLoaderRelease = 30;
                       o.updateBootLoaderIfOlder = true;
                       o.writeAlways = true;
                     },
                     false, false, true,
                     {"-- updating boot loader because -u and -w command line options specified",
                      "-- updating corvanta software because -w command line option specified",
                      kBootLoaderWillBeUpdated, kWillBeUpdated},
                     {},
                     Concat(Concat(Concat(kDirectStart, kProgrammerReady), kWriteBootLoader), kWriteSoftware)},
        DecisionCase{"ManufacturingModeWithAnOlderBootLoader",
                     [](fw::UnitInfo& u, fw::Options& o) {
                       // In manufacturing mode an older boot loader is updated on that rule's own
                       // account. Its reason therefore names no option, even though -u is also set
                       // here.
                       u.BootLoaderRelease = 22;
                       o.manufacturingMode = true;
                       o.updateBootLoaderIfOlder = true;  // the first rule that applies gives the reason
                     },
                     false, false, true,
                     {"-- updating boot loader because it is older than the new version", kBootLoaderWillBeUpdated},
                     {"-u command line option"},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteBootLoader)},
        DecisionCase{"ManufacturingModeWithW",
                     [](fw::UnitInfo&, fw::Options& o) {
                       // Manufacturing mode with -w forces the boot loader, with a reason naming
                       // only -w, and -w also forces the software. Both writes follow in order.
                       o.manufacturingMode = true;
                       o.writeAlways = true;
                     },
                     false, false, true,
                     {"-- updating boot loader because -w command line option specified", kBootLoaderWillBeUpdated,
                      kWillBeUpdated},
                     {},
                     Concat(Concat(Concat(kDirectStart, kProgrammerReady), kWriteBootLoader), kWriteSoftware)},
        DecisionCase{"UpdateBootLoaderArgument",
                     [](fw::UnitInfo&, fw::Options&) {},
                     true, false, true,
                     {"-- updating boot loader (UpdateBootLoader parameter is true)", kBootLoaderWillBeUpdated,
                      kAlreadyCorrect},
                     {},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteBootLoader)},
        DecisionCase{"TestSoftwareByBootFlags",
                     [](fw::UnitInfo& u, fw::Options&) { u.BootFlags |= fw::bootFlagJtagUnlocked; },
                     true, false, true,
                     {"-- updating boot loader because test software is present", kBootLoaderWillBeUpdated},
                     {"UpdateBootLoader parameter"},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteBootLoader)},
        DecisionCase{"TestSoftwareBySoftwareFlags",
                     [](fw::UnitInfo& u, fw::Options&) { u.SoftwareFlags |= fw::softwareFlagJtagActive; },
                     false, false, true,
                     {"-- updating boot loader because test software is present", kBootLoaderWillBeUpdated},
                     {},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteBootLoader)},
        DecisionCase{"CardTesterSoftwareOnADirectUpdateIsTestSoftware",
                     [](fw::UnitInfo& u, fw::Options&) { u.SoftwareFlags |= fw::softwareFlagCardTester; },
                     false, false, true,
                     {"-- updating boot loader because test software is present", kBootLoaderWillBeUpdated},
                     {"pre-production"},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteBootLoader)},
        DecisionCase{"Software605WithBuildIncrement2IsNotDowngraded",
                     [](fw::UnitInfo& u, fw::Options&) {
                       // Version 605 with release 12 displays as 6.05r12. With BuildIncrement 2
                       // the run prints the downgrade refusal, returns false and takes only the
                       // start steps. Even the "New software version" line is not shown.
                       u.SoftwareVersion = 605;
                       u.SoftwareRelease = 12;
                       u.BuildIncrement = 2;
                     },
                     false, false, false,
                     {"The software cannot be downgraded to 6.11r04"},
                     {"New software version", kWillBeUpdated, kAlreadyCorrect},
                     kDirectStart},
        DecisionCase{"Software605WithBuildIncrement1IsUpdated",
                     [](fw::UnitInfo& u, fw::Options&) {
                       // Same version and release, but BuildIncrement 1: no refusal. The software
                       // is treated as simply different and rewritten, so the refusal depends on
                       // the increment as well as on the version.
                       u.SoftwareVersion = 605;
                       u.SoftwareRelease = 12;
                       u.BuildIncrement = 1;
                     },
                     false, false, true,
                     {"Current software version= 6.05r12",
                      "-- updating corvanta software because it is different than the current version", kWillBeUpdated},
                     {"downgraded"},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteSoftware)},
        DecisionCase{"Software520IsUpdatedWhateverItsBuildIncrement",
                     [](fw::UnitInfo& u, fw::Options&) {
                       // Version 520 with release 3 displays as 5.20r03 (the release is
                       // zero-padded to two digits). It is updated even with BuildIncrement 9, so
                       // a large increment alone does not trigger the refusal.
                       u.SoftwareVersion = 520;
                       u.SoftwareRelease = 3;
                       u.BuildIncrement = 9;
                     },
                     false, false, true,
                     {"Current software version= 5.20r03",
                      "-- updating corvanta software because it is different than the current version", kWillBeUpdated},
                     {"downgraded"},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteSoftware)},
        DecisionCase{"KeepNewerWith611r05",
                     [](fw::UnitInfo& u, fw::Options& o) {
                       // 6.11r05 is newer than the carried 6.11r04, so keep-newer leaves the
                       // software alone. The boot loader decision from -u and release 22 is made
                       // but never announced or acted on. The run pauses, resets and reconnects
                       // instead.
                       u.SoftwareRelease = 5;
                       u.BuildIncrement = 1;
                       o.updateBootLoaderIfOlder = true;  // decided, but not acted on
                       u.BootLoaderRelease = 22;
                     },
                     false, true, true,
                     {"Current software version= 6.11r05",
                      "-- not updating corvanta software because the software in the unit is newer",
                      "Pausing to bypass boot loader and unit startup"},
                     {kWillBeUpdated, kAlreadyCorrect, kBootLoaderWillBeUpdated},
                     Concat(kDirectStart, kRestartAndFind)},
        DecisionCase{"KeepNewerWith612",
                     [](fw::UnitInfo& u, fw::Options&) {
                       // 612 with release 0 is newer by version number alone, whatever the
                       // release, so keep-newer again takes only the restart path.
                       u.SoftwareVersion = 612;
                       u.SoftwareRelease = 0;
                     },
                     false, true, true,
                     {"-- not updating corvanta software because the software in the unit is newer"},
                     {kWillBeUpdated},
                     Concat(kDirectStart, kRestartAndFind)},
        DecisionCase{"KeepNewerStillUpdatesOlderSoftware",
                     [](fw::UnitInfo& u, fw::Options&) {
                       // 6.10r09 is older than 6.11r04, so keep-newer does not apply and the
                       // normal "different" reason leads to a software write.
                       u.SoftwareVersion = 610;
                       u.SoftwareRelease = 9;
                     },
                     false, true, true,
                     {"-- updating corvanta software because it is different than the current version", kWillBeUpdated},
                     {"newer"},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteSoftware)},
        DecisionCase{"WithoutKeepNewer611r05IsDowngraded",
                     [](fw::UnitInfo& u, fw::Options&) {
                       // Without keep-newer, the newer 6.11r05 with BuildIncrement 0 is treated as
                       // merely different and overwritten. The downgrade refusal does not fire for
                       // it.
                       u.SoftwareRelease = 5;
                       u.BuildIncrement = 0;
                     },
                     false, false, true,
                     {"-- updating corvanta software because it is different than the current version", kWillBeUpdated},
                     {"newer"},
                     Concat(Concat(kDirectStart, kProgrammerReady), kWriteSoftware)}),
    [](const testing::TestParamInfo<DecisionCase>& param) { return std::string(param.param.name); });

// Update files through the unit's running software: nothing is programmed,
// the images go to drive 1 with a checksum trailer, and the programmer that
// applies them follows when something was sent.
TEST(UpdateUnit, UpdateFilesCarryTheImagesAndTheProgrammer) {
  // Each row gives the unit setup, the ordered output lines and the exact action list for a run
  // with update files.
  struct Case {
    const char* name;
    std::function<void(fw::UnitInfo&, fw::Options&)> setup;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  // In update-file mode InitialiseForUpdate is never called, and the programmer is selected as
  // "files" rather than "direct".
  const std::vector<std::string> start = {"PingCurrentUnit", "5 SelectProgrammer files"};
  const std::vector<std::string> images = {"5 SelectBootLoaderImage", "5 SelectSoftwareImage"};
  // The boot loader goes to file 0102 and the software to 0103, both with a checksum trailer. The
  // programmer always goes last to C1:0000 with a CRC. With nothing to send, the run stops after
  // the start steps, without even selecting images.
  const Case cases[] = {
      {"software", [](fw::UnitInfo& u, fw::Options&) { u.SoftwareVersion = 605; },
       {kWillBeUpdated, "Sending software update to unit...", "Sending flash programmer to unit..."},
       Concat(Concat(start, images),
              {"5 SendFileToDrive 01:0103 checksum software", "5 SendFileToDrive C1:0000 crc programmer"})},
      {"boot loader and software", [](fw::UnitInfo& u, fw::Options& o) {
         u.SoftwareVersion = 605;
         u.BootLoaderRelease = 20;
         o.updateBootLoaderIfOlder = true;
       },
       {kBootLoaderWillBeUpdated, kWillBeUpdated, "Sending boot loader update to unit...",
        "Sending software update to unit...", "Sending flash programmer to unit..."},
       Concat(Concat(start, images),
              {"5 SendFileToDrive 01:0102 checksum boot-loader", "5 SendFileToDrive 01:0103 checksum software",
               "5 SendFileToDrive C1:0000 crc programmer"})},
      {"nothing to send", [](fw::UnitInfo&, fw::Options&) {}, {kAlreadyCorrect}, start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    fw::UnitInfo unit = Transmitter();
    c.setup(unit, h.options);
    bool result = false;
    // The fourth argument set to true selects update files. The remaining flags keep the defaults:
    // no forced boot loader, no question, no keep-newer.
    EXPECT_EQ(h.Ends([&] { result = fw::UpdateUnit(h.context, unit, false, true, false, false); }), -1);
    EXPECT_TRUE(result);
    ExpectLinesInOrder(h.console.out, c.lines);
    // This line belongs to direct programming, so it must never appear when only files are sent.
    EXPECT_FALSE(h.Shows("Preparing to update Boot Loader")) << h.console.out;
    EXPECT_EQ(h.actions.calls, c.calls);
    // The unit's Mode is left as running software, since the files are delivered through that
    // software rather than through the boot loader.
    EXPECT_EQ(unit.Mode, fw::modeCorvanta);
  }
}

// A unit on a USB virtual COM port takes update files when it can, and is
// refused before anything is changed when it cannot.
TEST(UpdateUnit, VirtualComPort) {
  {
    Harness h;
    // A virtual COM port switches a direct request (fourth argument false) to update files, as the
    // announcement shows.
    h.actions.vcom = true;
    fw::UnitInfo unit = Transmitter();
    unit.SoftwareVersion = 610;
    EXPECT_EQ(h.Ends([&] { EXPECT_TRUE(fw::UpdateUnit(h.context, unit, false, false, false, false)); }), -1);
    ExpectLinesInOrder(h.console.out, {"-- vcom port detected, using update files", "Sending software update to unit..."});
    // No direct programming happens. The two drive sends are the software image and the
    // programmer, because only the software is out of date.
    EXPECT_TRUE(h.actions.CallsWith("InitialiseForUpdate").empty());
    EXPECT_TRUE(h.actions.CallsWith("ProgramMcuFlash").empty());
    EXPECT_EQ(h.actions.CallsWith("SendFileToDrive").size(), 2u);
  }
  {
    Harness h;
    h.actions.vcom = true;
    // Without update-file support the vcom unit is refused with exit code 1. Only the initial ping
    // has been made, so the unit is unchanged.
    h.actions.updateFileSupport = false;
    fw::UnitInfo unit = Transmitter();
    unit.SoftwareVersion = 610;
    EXPECT_EQ(h.Ends([&] { fw::UpdateUnit(h.context, unit, false, false, false, false); }), 1);
    EXPECT_TRUE(h.Shows("Fatal Error: The unit does not support Update files, which are required on a vcom port\r\n"));
    EXPECT_EQ(h.actions.calls, std::vector<std::string>{"PingCurrentUnit"});
  }
}

// Every step whose failure stops the update, and the unit states the
// program cannot update: the fatal error's text, exit code 1, and nothing
// after it.
TEST(UpdateUnit, FatalErrors) {
  // One fatal path. The text is matched after "Fatal Error: ", and the setup either marks a
  // harness step as failing or puts the unit into a state the program refuses.
  struct Case {
    const char* text;
    std::function<void(Harness&, fw::UnitInfo&)> setup;
    bool useUpdateFiles;
    bool keepNewer;
    const char* lastCall;  // the last step taken; "" when none
  };
  // The helper returns a setup that adds the step name to the harness's failing set and optionally
  // adjusts the unit. The failed step is still recorded as a call, so it is the expected last
  // call.
  const auto failing = [](const char* step, std::function<void(fw::UnitInfo&)> unitSetup = nullptr) {
    return [step, unitSetup](Harness& h, fw::UnitInfo& u) {
      h.actions.failing.insert(step);
      if (unitSetup) unitSetup(u);
    };
  };
  // An out-of-date software version makes the run reach the programmer download, the image
  // selection and the backup read.
  const auto old = [](fw::UnitInfo& u) { u.SoftwareVersion = 605; };
  // Adding the unlocked-JTAG flag marks test software, so the boot loader is written first. The
  // first ProgramMcuFlash, and hence the failing one, is the boot-loader write.
  const auto bootLoaderToo = [](fw::UnitInfo& u) {
    u.SoftwareVersion = 605;
    u.BootFlags |= fw::bootFlagJtagUnlocked;
  };
  // Release 5 makes the unit newer than 6.11r04. With keepNewer set, the run reaches the Reset and
  // ReconnectUnit steps instead of programming.
  const auto newer = [](fw::UnitInfo& u) { u.SoftwareRelease = 5; };
  // The rows are ordered roughly by how far the run gets. The old H8 type is refused before any
  // action, even the ping. The TYPE 1 CPU and the unsupported kinds fail right after
  // SelectProgrammer. Pre-production boards are refused after a Reset. Card-tester software counts
  // as pre-production only when update files are used.
  const Case cases[] = {
      {"This version of Flashwright is unable to update the software in old H8 units. Please use the older Flashwright",
       [](Harness&, fw::UnitInfo& u) { u.McuType = fw::mcuH8S2145; }, false, false, ""},
      {"Unable to initialise Corvanta unit", failing("InitialiseForUpdate"), false, false, "5 InitialiseForUpdate"},
      {"Cannot update this unit (incompatible boot loader)", failing("SelectProgrammer"), false, false,
       "5 SelectProgrammer direct"},
      {"This Corvanta unit cannot be upgraded as it contains a TYPE 1 CPU, please contact your supplier for further "
       "information",
       [](Harness&, fw::UnitInfo& u) { u.McuType = fw::mcuH8S2148; }, false, false, "5 SelectProgrammer direct"},
      {"Unable to download flash programmer", failing("DownloadProgrammer", old), false, false,
       "5 DownloadProgrammer programmer"},
      {"Unknown corvanta unit", failing("SelectBootLoaderImage", old), false, false, "5 SelectBootLoaderImage"},
      {"Unable to read from MCU flash memory", failing("ReadBackupFields", old), false, false, "5 ReadBackupFields"},
      {"Unable to write new software", failing("ProgramMcuFlash", bootLoaderToo), false, false,
       "5 ProgramMcuFlash boot-loader"},
      {"Unable to reset flash programmer", failing("ResetProgrammer", old), false, false, "5 ResetProgrammer"},
      {"Unable to update unit", failing("SendFileToDrive", bootLoaderToo), true, false,
       "5 SendFileToDrive 01:0102 checksum boot-loader"},
      {"Unable to restart unit", failing("Reset", newer), false, true, "5 Reset"},
      {"Unable to reconnect to unit", failing("ReconnectUnit", newer), false, true, "5 ReconnectUnit"},
      {"Cannot update this unit (pre-production board)",
       [](Harness&, fw::UnitInfo& u) { u.BootFlags |= fw::bootFlagPreProduction; }, false, false, "5 Reset"},
      {"Cannot update this unit (pre-production board)",
       [](Harness&, fw::UnitInfo& u) { u.SoftwareFlags |= fw::softwareFlagCardTester; }, true, false, "5 Reset"},
      // No software is carried for the kind and MCU type.
      {"Unsupported unit L120", [](Harness&, fw::UnitInfo& u) { u.UnitKind = fw::unitKindDisplay; }, false, false,
       "5 SelectProgrammer direct"},
      {"Unsupported unit L138", [](Harness&, fw::UnitInfo& u) { u.McuType = fw::mcuLPC2478; }, false, false,
       "5 SelectProgrammer direct"},
      {"Unsupported unit L147",
       [](Harness&, fw::UnitInfo& u) {
         u.UnitKind = fw::unitKindIOUnit;
         u.McuType = fw::mcuLPC4078;
       },
       false, false, "5 SelectProgrammer direct"},
      {"Unsupported unit L153", [](Harness&, fw::UnitInfo& u) { u.UnitKind = fw::unitKindTestJig; }, false, false,
       "5 SelectProgrammer direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h;
    fw::UnitInfo unit = Transmitter();
    c.setup(h, unit);
    // Every row must end the run with exit code 1.
    EXPECT_EQ(h.Ends([&] { fw::UpdateUnit(h.context, unit, false, c.useUpdateFiles, false, c.keepNewer); }), 1);
    EXPECT_TRUE(h.Shows("Fatal Error: " + std::string(c.text) + "\r\n")) << h.console.out;
    // The last recorded call shows where the run stopped. An empty list maps to "" for the case
    // that fails before any step.
    const std::string last = h.actions.calls.empty() ? "" : h.actions.calls.back();
    EXPECT_EQ(last, c.lastCall);
  }
}

// A pre-production board in manufacturing mode takes its programmer from the
// external boot programmer and always gets a new boot loader.
TEST(UpdateUnit, PreProductionBoardInManufacturingMode) {
  Harness h;
  // In manufacturing mode a pre-production board is accepted instead of refused, unlike the
  // FatalErrors rows.
  h.options.manufacturingMode = true;
  fw::UnitInfo unit = Transmitter();
  unit.BootFlags |= fw::bootFlagPreProduction;
  EXPECT_EQ(h.Ends([&] { EXPECT_TRUE(fw::UpdateUnit(h.context, unit, false, false, false, false)); }), -1);
  ExpectLinesInOrder(h.console.out, {"-- loading flash programmer from Primewright",
                                     "-- updating boot loader because test software is present",
                                     kBootLoaderWillBeUpdated, kAlreadyCorrect});
  // The programmer is fetched from the external boot programmer before SelectProgrammer and
  // downloaded under a different name. The software is current, so only the boot loader is
  // written.
  EXPECT_EQ(h.actions.calls,
            (std::vector<std::string>{"PingCurrentUnit", "5 InitialiseForUpdate", "5 GetProgrammerFromPrimewright",
                                      "5 SelectProgrammer direct", "5 DownloadProgrammer primewright-programmer",
                                      "5 SelectBootLoaderImage", "5 SelectSoftwareImage", "5 ReadBackupFields",
                                      "5 ProgramMcuFlash boot-loader", "5 ResetProgrammer"}));
}

// The unit is kept from driving the port by pings that stop at the first
// answer, at most 20; a unit not running its software is not pinged.
TEST(UpdateUnit, KeepingTheUnitFromDrivingThePort) {
  // Mode is the unit's reported mode, unanswered is how many pings the harness leaves unanswered,
  // and pings is the expected number sent.
  struct Case {
    uint8_t mode;
    int unanswered;
    size_t pings;
  };
  // Worked counts: 0 unanswered gives 1 ping, 5 unanswered give 6 (five misses and the answer),
  // 100 are capped at 20. A unit in boot loader mode gets none.
  for (const Case& c : {Case{fw::modeCorvanta, 0, 1}, Case{fw::modeCorvanta, 5, 6}, Case{fw::modeCorvanta, 100, 20},
                        Case{fw::modeCorvantaBootLoader, 0, 0}}) {
    Harness h;
    h.actions.unansweredPings = c.unanswered;
    fw::UnitInfo unit = Transmitter();
    unit.Mode = c.mode;
    EXPECT_EQ(h.Ends([&] { fw::UpdateUnit(h.context, unit, false, false, false, false); }), -1);
    EXPECT_EQ(h.actions.CallsWith("PingCurrentUnit").size(), c.pings) << c.unanswered;
    // The "Keep unit from driving port" message appears exactly when at least one ping is sent.
    EXPECT_EQ(h.Shows("Keep unit from driving port"), c.pings > 0);
  }
}

// The first question: "no" ends the run at once without a fatal error; -y
// answers it without showing it.
TEST(UpdateUnit, FirstQuestion) {
  // Yes is the -y option, keys is the typed input, code is the expected Ends result and shown says
  // whether the question is printed.
  struct Case {
    bool yes;
    std::string keys;
    int code;
    bool shown;
  };
  // Upper- and lower-case n refuse, and so does an empty keyboard. Only y or Y continues, unless
  // -y answers without asking.
  for (const Case& c : {Case{false, "n", 1, true}, Case{false, "N", 1, true}, Case{false, "", 1, true},
                        Case{false, "y", -1, true}, Case{false, "Y", -1, true}, Case{true, "", -1, false}}) {
    SCOPED_TRACE(c.keys);
    Harness h;
    h.options.yesToPrompts = c.yes;
    // Keys preloads the keyboard. Running out of keys before an answer behaves like "no" in the
    // empty-string case.
    h.Keys(c.keys);
    fw::UnitInfo unit = Transmitter();
    // The fifth argument set to true asks the first question. The other flags are the plain
    // defaults.
    EXPECT_EQ(h.Ends([&] { fw::UpdateUnit(h.context, unit, false, false, true, false); }), c.code);
    // The echoed key and the CRLF follow the question directly, so this check also confirms how
    // the answer is echoed.
    EXPECT_EQ(h.Shows("Do you wish to upgrade this Corvanta unit? (y/n)" + c.keys + "\r\n"), c.shown) << h.console.out;
    EXPECT_FALSE(h.Shows("Fatal Error"));
    // A refusal happens before the ping, so no action at all is recorded. Continuing records at
    // least the ping.
    EXPECT_EQ(h.actions.calls.empty(), c.code == 1);
  }
}

// An unknown unit kind is asked for until 1, 2 or 3 is entered; a test jig
// (kind 4) is never asked.
TEST(UpdateUnit, UnknownUnitKindIsAskedFor) {
  // Kind is the starting UnitKind, keys the typed input, prompts the expected prompt count, result
  // the final kind and code the expected exit. Code -2 means a normal end (-1) whose kind is not
  // checked against result.
  const std::string prompt = "Please enter corvanta unit type (1=Display, 2=Transmitter, 3=DisplayKZ7): ";
  struct Case {
    uint8_t kind;
    std::string keys;
    int prompts;
    uint8_t result;
    int code;
  };
  // Leading spaces are accepted ("  3"). Entries 7, 4, 0 and a multi-digit 12 are rejected and
  // asked again. Kind 9 counts as unknown. Running out of keys after a rejected 5 ends with exit
  // 1. Kinds 4 and 1 are never asked.
  const Case cases[] = {
      {0, "2\r", 1, 2, -1},
      {0, "  3\r", 1, 3, -1},
      {0, "7\r4\r0\rx1\r", 5, 1, -1},
      {9, "12\r2\r", 2, 2, -1},
      {0, "5\r", 2, 0, 1},  // the keyboard runs out
      {4, "", 0, 4, -2},
      {1, "", 0, 1, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Harness h;
    h.Keys(c.keys);
    fw::UnitInfo unit = Transmitter();
    unit.UnitKind = c.kind;
    // AskUnitKind is called on its own, with the frame rather than the full update context.
    const int code = h.Ends([&] { fw::AskUnitKind(h.frame, unit); });
    EXPECT_EQ(code, c.code == -2 ? -1 : c.code);
    size_t prompts = 0;
    // Each match restarts the search one character later, so every full occurrence of the prompt
    // in the transcript is counted.
    for (size_t at = h.console.out.find(prompt); at != std::string::npos; at = h.console.out.find(prompt, at + 1))
      ++prompts;
    EXPECT_EQ(prompts, size_t(c.prompts)) << h.console.out;
    // The kind is checked only for rows that finish with an accepted answer. The -2 rows just
    // confirm that no prompt appeared.
    if (c.code == -1) {
      EXPECT_EQ(unit.UnitKind, c.result);
    }
  }
}

// -- Resource files by card.

std::vector<std::string> FileChecks(uint8_t id, const std::vector<uint16_t>& files, const char* suffix = " crc") {
  // Builds the expected comparison calls for one node id. Each file is addressed on drive 01 by
  // its four-digit hex number, for example 0x1E0 with id 5 gives "5 IsFileDifferent 01:01E0 crc".
  std::vector<std::string> calls;
  for (uint16_t file : files)
    calls.push_back(std::to_string(id) + " IsFileDifferent 01:" + fw::Hex4(file) + suffix);
  return calls;
}

// There are seven language file numbers with gaps: 0x1E4 and 0x1E7 to 0x1E9 are never compared.
const std::vector<uint16_t> kLanguageFiles = {0x1E0, 0x1E1, 0x1E2, 0x1E3, 0x1E5, 0x1E6, 0x1EA};
const std::vector<uint16_t> kFieldbusFiles = {0x1B0, 0x1B1, 0x1B2, 0x1B3};

// Inclusive range, so Range(0x1C0, 0x1CF) yields 16 numbers and Range(0x1C0, 0x1D0) yields 17.
std::vector<uint16_t> Range(uint16_t first, uint16_t last) {
  std::vector<uint16_t> files;
  for (uint16_t f = first; f <= last; ++f) files.push_back(f);
  return files;
}

// One card's resource expectations: the unit, the ordered announcements, and the calls that follow
// the three direct start steps.
struct ResourceCase {
  const char* name;
  fw::UnitInfo unit;
  std::vector<std::string> lines;
  std::vector<std::string> calls;
};

void PrintTo(const ResourceCase& c, std::ostream* os) { *os << c.name; }

// Each parameter is a unit whose software is already current, so any call after the start steps
// comes from resource-file handling.
class ResourceFiles : public testing::TestWithParam<ResourceCase> {};

// A unit whose software is current: the programmer is still loaded for the
// files, and every file of its card is compared.
TEST_P(ResourceFiles, ComparedByCard) {
  const ResourceCase& c = GetParam();
  Harness h;
  fw::UnitInfo unit = c.unit;
  // No software write is expected. A true return with exit -1 confirms that the file checks alone
  // count as a successful update.
  EXPECT_EQ(h.Ends([&] { EXPECT_TRUE(fw::UpdateUnit(h.context, unit, false, false, false, false)); }), -1)
      << h.console.out;
  ExpectLinesInOrder(h.console.out, c.lines);
  const std::vector<std::string> expected =
      Concat({"PingCurrentUnit", "5 InitialiseForUpdate", "5 SelectProgrammer direct"}, c.calls);
  EXPECT_EQ(h.actions.calls, expected);
}

// Builds a unit through CurrentUnit with node 5, matching the "5 " prefix on the calls. The
// version defaults to the carried one, so only the resource files are at stake unless a version is
// passed.
fw::UnitInfo Card(uint16_t card, uint8_t kind, int8_t mcu, int16_t version = fw::kNewSoftwareVersion) {
  fw::UnitInfo u = updatetest::CurrentUnit(5, card, kind, mcu);
  u.SoftwareVersion = version;
  return u;
}

// For resource files only the programmer and the boot loader image are prepared. The software
// image and backup fields are skipped when the software is current.
const std::vector<std::string> kFilesProgrammer = {"5 DownloadProgrammer programmer", "5 SelectBootLoaderImage"};

// Cards 648 and 659 compare only language files. Card 647 on LPC4357 adds the image file, 16 fonts
// and the four fieldbus files. Card 653 replaces the image and font checks with one pack check on
// B1:0000, yet still announces fonts up to 01D0. Card 649 gets no programmer at all.
INSTANTIATE_TEST_SUITE_P(
    UpdateUnit, ResourceFiles,
    testing::Values(
        ResourceCase{"Card648",
                     Card(648, fw::unitKindTransmitter, fw::mcuLPC1768),
                     {kAlreadyCorrect, "-- language file: $01E0(31842)", "-- language file: $01EA(29380)"},
                     Concat(kFilesProgrammer, FileChecks(5, kLanguageFiles))},
        ResourceCase{"Card659",
                     Card(659, fw::unitKindTransmitter, fw::mcuLPC4337),
                     {"-- language file: $01E0(36114)"},
                     Concat(kFilesProgrammer, FileChecks(5, kLanguageFiles))},
        ResourceCase{"Card647OnLpc4357",
                     Card(647, fw::unitKindDisplay, fw::mcuLPC4357),
                     {"-- language file: $01E0(47334)", "-- image file: $0100(*", "-- font file: $01C0(4096)",
                      "-- font file: $01CF(*", "-- file: $01B0(*", "-- file: $01B3(*"},
                     Concat(Concat(Concat(Concat(kFilesProgrammer, FileChecks(5, kLanguageFiles)),
                                          FileChecks(5, {0x100})),
                                   FileChecks(5, Range(0x1C0, 0x1CF))),
                            FileChecks(5, kFieldbusFiles))},
        ResourceCase{"Card653ResourcePack",
                     Card(653, fw::unitKindDisplay, fw::mcuLPC4337),
                     {"-- language file: $01E0(52406)", "-- image file: $0100(*", "-- font file: $01C0(*",
                      "-- font file: $01D0(*", "-- file: $01B0(*"},
                     Concat(Concat(Concat(kFilesProgrammer, FileChecks(5, kLanguageFiles)),
                                   {"5 IsFileDifferent B1:0000"}),
                            FileChecks(5, kFieldbusFiles))},
        ResourceCase{"OtherCardsHaveNone", Card(649, fw::unitKindIOUnit, fw::mcuLPC1768), {kAlreadyCorrect}, {}}),
    [](const testing::TestParamInfo<ResourceCase>& param) { return std::string(param.param.name); });

// Every announcement names the file's number and its size.
TEST(UpdateUnit, ResourceFileAnnouncementsCarryNumberAndSize) {
  // Each announcement is "$", the four-digit hex number, then the byte size in parentheses and
  // CRLF. The sizes are taken from the same DriveFiles tables the update uses.
  Harness h;
  fw::UnitInfo unit = Card(647, fw::unitKindDisplay, fw::mcuLPC4357);
  h.Ends([&] { fw::UpdateUnit(h.context, unit, false, false, false, false); });
  for (const fw::images::DriveFile& file : fw::images::DriveFiles(fw::images::ResourceSet::Fonts647))
    EXPECT_TRUE(h.Shows("-- font file: $" + fw::Hex4(file.fileNumber) + "(" + std::to_string(file.bytes.size()) +
                        ")\r\n"));
  EXPECT_TRUE(h.Shows("-- image file: $0100(" +
                      std::to_string(fw::images::DriveFiles(fw::images::ResourceSet::Images647)[0].bytes.size()) +
                      ")\r\n"));
}

// An old LPC2478 display (software before 6.00) has its old files erased
// first, then gets the LPC2478 language set; its software is updated too.
TEST(UpdateUnit, OldLpc2478DisplayErasesItsFilesFirst) {
  Harness h;
  // A display on LPC2478 with version 590 (5.90) is out of date, so the software is written and
  // the old files are erased.
  fw::UnitInfo unit = Card(647, fw::unitKindDisplay, fw::mcuLPC2478, 590);
  EXPECT_EQ(h.Ends([&] { EXPECT_TRUE(fw::UpdateUnit(h.context, unit, false, false, false, false)); }), -1);
  ExpectLinesInOrder(h.console.out, {kWillBeUpdated, "Erasing files from old software version...",
                                     "-- language file: $01E0(41020)"});
  const std::vector<std::string>& calls = h.actions.calls;
  // The returned value is an index into the recorded calls. A call that is missing gives the list
  // size, which would make the ordering checks fail.
  const auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  // The erase comes after the software write and before the first language file comparison. This
  // pins the order software, erase, files.
  EXPECT_LT(at("5 ProgramMcuFlash software"), at("5 EraseFMS 1"));
  EXPECT_LT(at("5 EraseFMS 1"), at("5 IsFileDifferent 01:01E0 crc"));
  // The programmer already runs: it is not loaded a second time.
  EXPECT_EQ(h.actions.CallsWith("DownloadProgrammer").size(), 1u);
  // With 6.00 or later, or another MCU, nothing is erased.
  for (fw::UnitInfo other : {Card(647, fw::unitKindDisplay, fw::mcuLPC2478, 600),
                             Card(647, fw::unitKindDisplay, fw::mcuLPC4357, 590)}) {
    // Version 600 on LPC2478, or 590 on another MCU, leaves out the erase. The rule needs both the
    // MCU and a version below 600.
    Harness h2;
    h2.Ends([&] { fw::UpdateUnit(h2.context, other, false, false, false, false); });
    EXPECT_TRUE(h2.actions.CallsWith("EraseFMS").empty());
  }
}

// Files that differ are written with their CRC; the texts of a failed write
// name the kind of file; only language, image and font files (and the pack)
// count as something sent for the programmer's update file.
TEST(UpdateUnit, DifferingFilesAreWritten) {
  // Each row makes exactly one file differ. It gives the fatal text when UpdateFile fails, and
  // whether sending files causes the programmer to be sent.
  struct Case {
    std::set<std::string> different;
    const char* failingText;  // with UpdateFile failing
    bool programmerSent;      // with update files
  };
  // The files are language 01E3, image 0100, font 01C7 and fieldbus 01B2. Only the fieldbus file
  // does not count toward sending the programmer.
  const Case cases[] = {
      {{"01:01E3"}, "Unable to send language file", true},
      {{"01:0100"}, "Unable to send images file", true},
      {{"01:01C7"}, "Unable to send font file", true},
      {{"01:01B2"}, "Unable to send file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingText);
    {
      Harness h;
      h.actions.differentFiles = c.different;
      fw::UnitInfo unit = Card(647, fw::unitKindDisplay, fw::mcuLPC4357);
      EXPECT_EQ(h.Ends([&] { fw::UpdateUnit(h.context, unit, false, false, false, false); }), -1);
      // Only the differing file is written, with its CRC. The one-element set's begin() gives that
      // file's address.
      EXPECT_EQ(h.actions.CallsWith("UpdateFile"),
                std::vector<std::string>{"5 UpdateFile " + *c.different.begin() + " crc"});
    }
    {
      Harness h;
      h.actions.differentFiles = c.different;
      h.actions.failing.insert("UpdateFile");
      fw::UnitInfo unit = Card(647, fw::unitKindDisplay, fw::mcuLPC4357);
      // A failed write ends the run with exit 1 and a text that names the kind of file.
      EXPECT_EQ(h.Ends([&] { fw::UpdateUnit(h.context, unit, false, false, false, false); }), 1);
      EXPECT_TRUE(h.Shows("Fatal Error: " + std::string(c.failingText) + "\r\n")) << h.console.out;
    }
    {
      Harness h;
      h.actions.differentFiles = c.different;
      fw::UnitInfo unit = Card(647, fw::unitKindDisplay, fw::mcuLPC4357);
      EXPECT_EQ(h.Ends([&] { fw::UpdateUnit(h.context, unit, false, true, false, false); }), -1);
      // Calls are matched by substring, so this counts the programmer sent to C1:0000. In file
      // mode the programmer is never downloaded directly.
      EXPECT_EQ(h.actions.CallsWith("C1:0000").size(), c.programmerSent ? 1u : 0u);
      EXPECT_TRUE(h.actions.CallsWith("DownloadProgrammer").empty());
    }
  }
}

// The card-653 pack: inverted to drive 0xB1 through the programmer, plain as
// file 0x104 with update files; both from the same pack.
TEST(UpdateUnit, ResourcePackInvertedOrPlain) {
  std::vector<uint8_t> inverted, plain;
  {
    Harness h;
    // Marking B1:0000 as different makes the pack itself differ. The direct run writes it to drive
    // B1, and the file run writes it as 01:0104.
    h.actions.differentFiles = {"B1:0000"};
    fw::UnitInfo unit = Card(653, fw::unitKindDisplay, fw::mcuLPC4337);
    EXPECT_EQ(h.Ends([&] { fw::UpdateUnit(h.context, unit, false, false, false, false); }), -1);
    EXPECT_EQ(h.actions.CallsWith("UpdateFile"), std::vector<std::string>{"5 UpdateFile B1:0000"});
    // The written bytes are kept from each run so that the two forms can be compared byte for
    // byte.
    inverted = h.actions.written["B1:0000"];
  }
  {
    Harness h;
    h.actions.differentFiles = {"B1:0000"};
    fw::UnitInfo unit = Card(653, fw::unitKindDisplay, fw::mcuLPC4337);
    EXPECT_EQ(h.Ends([&] { fw::UpdateUnit(h.context, unit, false, true, false, false); }), -1);
    EXPECT_EQ(h.actions.CallsWith("UpdateFile"), std::vector<std::string>{"5 UpdateFile 01:0104"});
    EXPECT_EQ(h.actions.CallsWith("C1:0000").size(), 1u);  // the pack counts as sent
    plain = h.actions.written["01:0104"];
  }
  // Both forms have the same length, and each direct byte is the bitwise complement of the plain
  // byte at the same position.
  ASSERT_EQ(inverted.size(), plain.size());
  ASSERT_GT(plain.size(), 2u);
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(uint8_t(~plain[i]), inverted[i]) << i;
  // The pack holds the image file, then the 17 fonts, then the end mark.
  size_t at = 0;
  std::vector<uint16_t> numbers;
  // Entries are walked until a two-byte zero number. Each entry has a big-endian 16-bit number, a
  // big-endian 32-bit length, the data and a 2-byte CRC, so an entry with 3 data bytes takes 6 + 3
  // + 2 = 11 bytes.
  while (plain[at] != 0 || plain[at + 1] != 0) {
    numbers.push_back(uint16_t(plain[at] << 8 | plain[at + 1]));
    const uint32_t length = uint32_t(plain[at + 2]) << 24 | uint32_t(plain[at + 3]) << 16 |
                            uint32_t(plain[at + 4]) << 8 | plain[at + 5];
    at += 6 + length + 2;
    // This keeps the next two-byte read inside the buffer, so a damaged length stops the test
    // instead of reading past the end.
    ASSERT_LE(at + 2, plain.size());
  }
  // The end mark must be exactly the last two bytes, with nothing left over after it.
  EXPECT_EQ(at + 2, plain.size());
  // The expected order is the image file 0x100 followed by fonts 0x1C0 to 0x1D0.
  std::vector<uint16_t> expected = {0x100};
  for (uint16_t f : Range(0x1C0, 0x1D0)) expected.push_back(f);
  EXPECT_EQ(numbers, expected);
  // A failed write of the pack.
  Harness h;
  h.actions.differentFiles = {"B1:0000"};
  h.actions.failing.insert("UpdateFile");
  fw::UnitInfo unit = Card(653, fw::unitKindDisplay, fw::mcuLPC4337);
  // A failed pack write has its own text, unlike the per-kind texts for single files.
  EXPECT_EQ(h.Ends([&] { fw::UpdateUnit(h.context, unit, false, false, false, false); }), 1);
  EXPECT_TRUE(h.Shows("Fatal Error: Unable to write new file\r\n"));
}

TEST(ResourcePack, LayoutAndLimits) {
  Harness h;
  const std::vector<uint8_t> abc = {0x61, 0x62, 0x63};
  const std::vector<uint8_t> one = {0xFF};
  // Two entries with three bytes and one byte of data are enough to show the layout and its length
  // fields.
  const fw::PackEntry entries[] = {{0x100, abc}, {0x1C0, one}};
  // This pins the CRC function. The value then appears big-endian (high byte first) right after
  // the three data bytes.
  EXPECT_EQ(fw::DriveFileCrc(abc), 0x4957);
  const std::vector<uint8_t> pack = fw::BuildResourcePack(h.frame, entries);
  const uint16_t crcOne = fw::DriveFileCrc(one);
  // The expected length is 11 bytes for the first entry, 9 for the second (6 + 1 + 2) and the
  // 2-byte end mark, 22 in all.
  const std::vector<uint8_t> expected = {0x01, 0x00, 0, 0, 0, 3, 0x61, 0x62, 0x63, 0x49, 0x57,
                                         0x01, 0xC0, 0, 0, 0, 1, 0xFF, uint8_t(crcOne >> 8), uint8_t(crcOne),
                                         0, 0};
  EXPECT_EQ(pack, expected);
  // Exactly the room needed, then one byte less; a pack without its end mark
  // is never made.
  EXPECT_EQ(fw::BuildResourcePack(h.frame, entries, expected.size()), expected);
  // A capacity of 21 loses part of the end mark, and 20 loses all of it. 12 holds the first entry
  // plus one byte, and 0 holds nothing. Every one of these is fatal.
  for (size_t capacity : {expected.size() - 1, expected.size() - 2, size_t(12), size_t(0)}) {
    Harness h2;
    EXPECT_EQ(h2.Ends([&] { fw::BuildResourcePack(h2.frame, entries, capacity); }), 1) << capacity;
    EXPECT_TRUE(h2.Shows("Fatal Error: Cannot update unit resource file - too large\r\n"));
  }
}

TEST(UpdateUnit, SoftwareIsDifferentNamesBothSums) {
  Harness h;
  fw::UnitInfo unit = Transmitter();
  // The expected sums for a transmitter on LPC1768 must exist, otherwise the later lines could not
  // be built.
  const auto sums = fw::images::ExpectedSoftwareSums(fw::unitKindTransmitter, fw::mcuLPC1768);
  ASSERT_TRUE(sums);
  // The default transmitter carries matching sums, so the first comparison prints identical lines
  // and reports no difference.
  EXPECT_FALSE(fw::SoftwareIsDifferent(h.frame, unit));
  // A changed checksum and CRC make the software differ. The printed values are padded: 0x12 shows
  // as CRC=0012, and the checksum uses eight hex digits.
  unit.SoftwareChecksum = 0x0000ABCD;
  unit.SoftwareCrc = 0x12;
  EXPECT_TRUE(fw::SoftwareIsDifferent(h.frame, unit));
  ExpectLinesInOrder(h.console.out,
                     {"New software checksum=" + fw::Hex8(sums->checksum) + " CRC=" + fw::Hex4(sums->crc),
                      "Current software checksum=" + fw::Hex8(sums->checksum) + " CRC=" + fw::Hex4(sums->crc),
                      "Current software is the same as the new software",
                      "Current software checksum=0000ABCD CRC=0012",
                      "Current software is different than the new software"});
}

}  // namespace
