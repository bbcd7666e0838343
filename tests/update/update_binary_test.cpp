// The real program's default run mode against unitsim on a pseudo-terminal
// (the port found through CORVANTACOMDIR and CORVANTAPORTLIST, every other
// COM number masked, stdin at end of input): the end line and exit code,
// what unitsim counted (reboots, restarts, the installation's restart), and a
// second run with -i that reads every unit back.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "support/program_run.h"
#include "update/interrogation_cases.h"
#include "update/update_harness.h"

namespace {

using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFileBytes;
using updatetest::Lines;

constexpr int kComPort = 7;

struct Outcome {
  int code = -1;
  std::string out;
  long peakKiB = 0;
};

// Scenario lines of a unit that runs the carried software of its kind and
// MCU type.
std::string CurrentUnit(const char* section, int id, int card, const char* image, int port = 1) {
  return std::string("[") + section + "]\nid = " + std::to_string(id) + "\ncard = " + std::to_string(card) +
         "\nmcu = 5\nsoftware-version = 611\nsoftware-release = 4\nbuild-increment = 0\nbootloader-release = 23\n"
         "software-image = " +
         image + "\ninfo = bay " + std::to_string(id) + "\nrate = 19200\nport = " + std::to_string(port) +
         "\nserial = " + std::to_string(100000 + id) + "\n";
}

class UpdateBinary : public ::testing::Test, protected fwtest::ProgramFolders {
 protected:
  void SetUp() override { Unmask(kComPort); }
  void TearDown() override { StopSim(); }

  void StartSim(const std::string& scenario) {
    WriteFileBytes(scenarioPath, scenario);
    sim_ = fwtest::StartUnitsim({"--scenario", scenarioPath, "--com", std::to_string(kComPort), "--dir",
                                 comDir.path, "--state", statePath, "--quiet"});
    ASSERT_TRUE(sim_.started());
    std::string said;
    ASSERT_TRUE(fwtest::WaitUntilReady(sim_, &said)) << "unitsim did not get ready: " << said;
  }
  // Ends unitsim; it writes its state file.
  void StopSim() {
    sim_.Stop(SIGTERM);
    sim_.CloseOutput();
  }
  Outcome RunProgram(const std::vector<std::string>& args) {
    fwtest::ChildProcess program = Start(args, {{"CORVANTAPORTLIST", std::to_string(kComPort)}});
    Outcome r;
    rusage usage{};
    r.code = program.Finish(std::chrono::seconds(300), &usage);
    r.out = program.output;
    r.peakKiB = usage.ru_maxrss;
    return r;
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  TempDir simDir;
  std::string scenarioPath = simDir / "installation.scn";
  std::string statePath = simDir / "state.txt";

 private:
  fwtest::ChildProcess sim_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// -f on a unit that runs the carried software: rebooted into its boot
// loader, found current, restarted, found again; nothing written.
TEST_F(UpdateBinary, DirectUpdateOfACurrentUnit) {
  StartSim("[installation]\nname = KN2\n" + CurrentUnit("connected", 5, 649, "iounit_lpc1768"));
  const Outcome run = RunProgram({"-y", "-f"});
  EXPECT_EQ(run.code, 0) << run.out;
  updatetest::ExpectLinesInOrder(run.out, {"-- corvanta software is already the correct version", "restarting unit...",
                                           "Reconnecting to unit 5", "Success: all operations are complete"});
  EXPECT_EQ(Lines(run.out).back(), "Success: all operations are complete") << run.out;
  const Outcome check = RunProgram({"-y", "-i"});
  StopSim();
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_TRUE(Has(check.out, "   Software        : v6.11r04")) << check.out;
  const std::string state = ReadFile(statePath);
  EXPECT_TRUE(Has(state, "replies 0x1011 = ")) << state;  // rebooted into the boot loader
  EXPECT_TRUE(NoLockFiles());
#ifndef __SANITIZE_ADDRESS__  // a sanitizer build's test program is already bigger at fork
  EXPECT_LT(run.peakKiB, 32 * 1024);
#endif
}

// An installation of current units: listed, each found current through the
// connected unit, the installation restarted; -i then shows every unit.
TEST_F(UpdateBinary, InstallationOfCurrentUnits) {
  StartSim("[installation]\nname = KN2 with two KX1357\nport-rate = 2 38400\n" +
           CurrentUnit("connected", 5, 649, "iounit_lpc1768") +
           CurrentUnit("remote", 3, 620, "transmitter_lpc1768", 2) +
           CurrentUnit("remote", 9, 620, "transmitter_lpc1768", 2));
  const Outcome run = RunProgram({"-y"});
  EXPECT_EQ(run.code, 0) << run.out;
  const std::vector<std::string> lines = Lines(run.out);
  std::vector<std::string> rows;
  for (const std::string& line : lines)
    if (line.rfind("Corvanta Unit: ", 0) == 0) rows.push_back(line);
  EXPECT_EQ(rows, (std::vector<std::string>{"Corvanta Unit: 3 updated", "Corvanta Unit: 5 updated",
                                            "Corvanta Unit: 9 updated"}))
      << run.out;
  EXPECT_EQ(lines.back(), "Success: all operations are complete") << run.out;
  const Outcome check = RunProgram({"-y", "-i"});
  StopSim();
  EXPECT_EQ(Count(check.out, "   Software        : v6.11r04"), 3u) << check.out;
  const std::string state = ReadFile(statePath);
  EXPECT_TRUE(Has(state, "replies 0x1018 = 1\n")) << state;  // the installation restarted once
  EXPECT_TRUE(NoLockFiles());
}

}  // namespace
