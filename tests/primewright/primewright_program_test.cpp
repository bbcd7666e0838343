// Manufacturing mode end to end: the real flashwright, with a parameter file
// that sets Forgewright=1, against unitsim serving a blank LPC chip on a
// pseudo-terminal; the real primewright (installed under the home folder's
// bin) programs the boot loader through the chip's ROM loader, and
// flashwright then finds the boot loader. What the chip's flash holds is read
// back from unitsim's state file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program/images/catalogue.h"
#include "support/program_run.h"
#include "update/boot_programmer.h"

namespace {

using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFileBytes;

// unitsim serves this port number, and expected output refers to it as COM7.
constexpr int kComPort = 7;

// Builds unitsim's scenario text. `faults` lines go into the [faults] section after seed = 1, and
// `extra` lines go at the end of [connected]. For example, BlankChip(3, "rom-erase-fails = 1\n")
// gives a blank mcu 3 chip whose connected section ends with that line.
std::string BlankChip(int mcu, const std::string& extra = "", const std::string& faults = "") {
  return "[installation]\nname = blank chip\n[faults]\nseed = 1\n" + faults +
         "\n[connected]\nid = 5\ncard = 647\ncircuit = 4\nmcu = " + std::to_string(mcu) +
         "\nproduct = 20\nsoftware-version = 0\nsoftware-release = 0\nbootloader-version = 4\n"
         "bootloader-release = 23\nrate = 115200\nserial = 0\nblank = yes\n" + extra;
}

struct Outcome {
  int code = -1;
  std::string out;
  // -1 until the program's exit code is recorded.
  std::string state;       // unitsim's state file after the run
  std::string parameters;  // the parameter file after the run
};

// Each Run starts a fresh unitsim and a fresh flashwright on COM7, with CORVANTAPATH pointing at
// corvantaHome.
class ManufacturingRun : public ::testing::Test, protected fwtest::ProgramFolders {
 protected:
  // Installs the built primewright under corvantaHome/bin, where the program looks for it through
  // CORVANTAPATH.
  void SetUp() override {
    Unmask(kComPort);
    std::filesystem::create_directories(corvantaHome.path + "/bin");
    std::filesystem::copy_file(FW_BINARY_DIR "/primewright", corvantaHome.path + "/bin/primewright");
  }

  // The program starts only once unitsim says it is ready. The parameter file path and the port
  // are appended after the caller's arguments, so {"-d"} gives "-d station.ini COM7". The program
  // may take up to 300 seconds. unitsim is stopped with SIGTERM before its state file is read.
  Outcome Run(const std::string& scenario, const std::string& parameters, std::vector<std::string> args = {}) {
    WriteFileBytes(scenarioPath, scenario);
    fwtest::ChildProcess sim = fwtest::StartUnitsim({"--scenario", scenarioPath, "--com", std::to_string(kComPort),
                                                     "--dir", comDir.path, "--state", statePath, "--quiet"});
    EXPECT_TRUE(sim.started());
    std::string said;
    EXPECT_TRUE(fwtest::WaitUntilReady(sim, &said)) << said;
    WriteFileBytes(parameterPath, parameters);
    args.push_back(parameterPath);
    args.push_back("COM" + std::to_string(kComPort));
    fwtest::ChildProcess program = Start(args, {{"CORVANTAPATH", corvantaHome.path}, {"TEMP", simDir.path}});
    Outcome o;
    o.code = program.Finish(std::chrono::seconds(300));
    o.out = program.output;
    sim.Stop(SIGTERM);
    sim.CloseOutput();
    o.state = ReadFile(statePath);
    o.parameters = ReadFile(parameterPath);
    return o;
  }

  // Declared before the paths below, so simDir exists when they are built from it.
  TempDir corvantaHome, simDir;
  std::string scenarioPath = simDir / "blank.scn";
  std::string statePath = simDir / "state.txt";
  std::string parameterPath = simDir / "station.ini";
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ManufacturingRun, ABlankChipGetsItsBootLoaderAndIsFoundInIt) {
  Outcome o = Run(BlankChip(3), "Forgewright=1\r\n", {"-d"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_TRUE(Has(o.out, "-- LPC chip firmware found\r\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "-- programming blank chip with Primewright\r\n")) << o.out;
  // The program logs how it launched primewright: the quoted path, the port and the options -l -s
  // -d -y.
  EXPECT_TRUE(Has(o.out, "-- execute \"" + corvantaHome.path + "/bin/primewright\" COM7 -l -s -d -y\r\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "primewright: boot loader bootloaders/lpc2478.bin\n")) << o.out;
  // Identified afresh: the boot loader now answers.
  EXPECT_LT(o.out.find("-- programming blank chip"), o.out.find("-- found unit (corvanta boot loader)\r\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "-- nothing to do\r\n")) << o.out;
  // unitsim's state file shows the boot loader written into flash and the chip now running it.
  EXPECT_TRUE(Has(o.state, "rom-flash-boot-loader = yes\n")) << o.state;
  EXPECT_TRUE(Has(o.state, "state = bootloader\n")) << o.state;
  EXPECT_FALSE(Has(o.parameters, "Message=")) << o.parameters;
  EXPECT_TRUE(NoLockFiles());
}

// A boot programmer that fails: its code is the run's code, with the message,
// no "Message" in the parameter file; the chip stays without a boot loader.
TEST_F(ManufacturingRun, FailuresOfTheBootProgrammerEndTheRunWithItsCode) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string parameters;
    int code;
    // Tells apart a state file with "rom-flash-boot-loader = no" (true) from one without that line
    // at all (false).
    bool flashTouched;  // the chip's flash holds something (but no boot loader)
  };
  const std::string script = simDir / "fails-with-3";
  WriteFileBytes(script, "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Expected codes: 5 when a sector will not erase, 3 from the script, and 8 when power is lost
  // for good while writing to an mcu 4 chip.
  const Case cases[] = {
      {"a sector that does not erase", BlankChip(3, "rom-erase-fails = 1\n"), "Forgewright=1\r\n", 5, true},
      {"a boot programmer that exits 3", BlankChip(3), "Forgewright=1\r\nPrimewrightEXE=" + script + "\r\n", 3, false},
      {"power lost for good while writing", BlankChip(4, "", "power-loss = lpc 80 0\n"), "Forgewright=1\r\n", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(c.scenario, c.parameters);
    EXPECT_EQ(o.code, c.code) << o.out;
    // The failing boot programmer's code appears in the message and is also the run's exit code.
    EXPECT_TRUE(Has(o.out, "Primewright returned an error: " + std::to_string(c.code) + "\r\n")) << o.out;
    EXPECT_FALSE(Has(o.out, "-- nothing to do")) << o.out;
    EXPECT_FALSE(Has(o.parameters, "Message=")) << o.parameters;
    EXPECT_FALSE(Has(o.state, "rom-flash-boot-loader = yes")) << o.state;
    EXPECT_EQ(Has(o.state, "rom-flash-boot-loader = no\n"), c.flashTouched) << o.state;
    EXPECT_TRUE(NoLockFiles());
  }
}

// With no primewright in corvantaHome/bin, the run ends with code 2. The same message goes to the
// console as a Fatal Error and into the parameter file as Message=.
TEST_F(ManufacturingRun, WithoutThePrimewrightProgramTheRunEndsWithAFatalError) {
  std::filesystem::remove(corvantaHome.path + "/bin/primewright");
  Outcome o = Run(BlankChip(3), "Forgewright=1\r\n");
  EXPECT_EQ(o.code, 2) << o.out;
  EXPECT_TRUE(Has(o.out, "Fatal Error: Cannot find Primewright in " + corvantaHome.path + "/bin\r\n")) << o.out;
  EXPECT_TRUE(Has(o.parameters, "Message=Cannot find Primewright in " + corvantaHome.path + "/bin\r\n"))
      << o.parameters;
}

// primewright -g, run as a real child by the program's request: the file
// holds the carried programmer for the described unit, read into the buffer.
TEST(PrimewrightProgrammer, TheRequestedProgrammerComesBackThroughTheTransferFile) {
  struct Case {
    int mcu, bootVersion, bufferSize;
    uint16_t card;
  };
  // A buffer size above 128 selects the large-packet programmer, through the last argument of
  // FindProgrammer.
  const Case cases[] = {
      {7, 4, 512, 0x287},  // KE3 display, large packets
      {5, 3, 128, 0x288},  // KX2 transmitter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    fwtest::TestPlatform p;
    TempDir temp;
    // TEMP points at an empty folder of its own, so the check at the end can tell whether the
    // transfer file was left behind.
    p.env.vars["TEMP"] = temp.path;
    fw::Options options;
    options.yesToPrompts = true;
    options.parameterFile = p.dir / "job.ini";
    WriteFileBytes(options.parameterFile, "PrimewrightEXE=" FW_BINARY_DIR "/primewright\r\n");
    fw::Frame frame(options, p.console, p.clock, p.env, p.fs);
    fw::UnitInfo unit;
    unit.McuType = int8_t(c.mcu);
    unit.BootLoaderVersion = int8_t(c.bootVersion);
    unit.BootFlags = 0x82;
    unit.SoftwareFlags = 0x80;
    unit.CardNumber = c.card;
    unit.BufferSize = c.bufferSize;
    // Only the copy gets its UnitKind filled in, for looking up the expected image. The unit
    // itself is passed to GetProgrammerFromPrimewright as described.
    fw::UnitInfo kind = unit;
    ASSERT_TRUE(fw::AssignUnitKindAndMcu(kind));
    const auto* row = fw::images::FindProgrammer(c.mcu, kind.UnitKind, c.bootVersion, c.bufferSize > 128);
    ASSERT_NE(row, nullptr);
    auto expected = fw::images::ImageOf(*row);
    std::vector<uint8_t> buffer(fw::kPrimewrightProgrammerCapacity);
    size_t size = 0;
    // A ProgramExit is turned into a test failure carrying the console output. The size and byte
    // checks below then still run.
    try {
      EXPECT_TRUE(fw::GetProgrammerFromPrimewright(frame, fw::SystemPlatform().processes, unit, buffer.data(),
                                                   buffer.size(), size));
    } catch (const fw::ProgramExit& e) {
      ADD_FAILURE() << "ended with " << e.code << ": " << p.console.out;
    }
    ASSERT_EQ(size, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    // The transfer file must be gone from TEMP after it has been read.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path));
  }
}

TEST(PrimewrightProgram, UsageAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  TempDir dir;
  // Code 1 is for usage errors. Code 4 comes from descriptions that differ from the last case's
  // complete one, by card number FFFF or by mcu 2 with bootversion 9. Code 9 comes from a transfer
  // file whose folder does not exist.
  const Case cases[] = {
      {{}, 1},
      {{"-l"}, 1},                          // no port
      {{"COM3", "-q"}, 1},                  // unknown option
      {{"COMX", "-l"}, 1},                  // not a port
      {{"-g" + dir / "p.bin" + ";mcu=7"}, 1},  // description incomplete
      {{"-g" + dir / "p.bin" + ";mcu=7,bootversion=4,bootflags=82,unitflags=80,cardnumber=FFFF,buffersize=512"}, 4},
      {{"-g" + dir / "p.bin" + ";mcu=2,bootversion=9,bootflags=82,unitflags=80,cardnumber=0287,buffersize=512"}, 4},
      {{"-g" + dir / "nofolder/p.bin" +
        ";mcu=7,bootversion=4,bootflags=82,unitflags=80,cardnumber=0287,buffersize=512"}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0]);
    std::vector<std::string> argv = c.args;
    // The binary's path becomes argv[0] ahead of the case's arguments, so an empty case runs
    // primewright with no arguments.
    argv.insert(argv.begin(), FW_BINARY_DIR "/primewright");
    fwtest::ChildSetup setup;
    fwtest::ChildProcess child(argv, setup);
    EXPECT_EQ(child.Finish(std::chrono::seconds(60)), c.code) << child.output;
  }
}

}  // namespace
