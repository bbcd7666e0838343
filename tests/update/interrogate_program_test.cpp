// The real program with -i against unitsim on a pseudo-terminal: the port
// found through CORVANTACOMDIR and CORVANTAPORTLIST (every other COM number
// masked), the lock folder and the settings in temp folders, stdin at end of
// input, and everything after "-- interrogating unit" compared line by line
// with what the installation should give.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "update/interrogation_cases.h"

namespace {

using updatetest::Lines;

using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFileBytes;

constexpr int kComPort = 7;

struct ProgramRun {
  int code = -1;
  std::string out;
  long peakKiB = 0;  // peak resident memory of the program
};

class InterrogationRun : public ::testing::TestWithParam<updatetest::InterrogationCase>,
                         protected fwtest::ProgramFolders {
 protected:
  void SetUp() override {
    // Every other COM number leads nowhere, so that a search that goes on to
    // the scan never opens the machine's own serial devices (or waits for one
    // that another run holds); the scan then tries COM7 once more.
    Unmask(kComPort);
  }

  void TearDown() override { StopSim(); }

  // Starts unitsim on a pseudo-terminal published as comdir/com7 and waits
  // until it says the line is ready.
  void StartSim(const std::string& scenario) {
    WriteFileBytes(scenarioPath, scenario);
    sim_ = fwtest::StartUnitsim({"--scenario", scenarioPath, "--com", std::to_string(kComPort), "--dir",
                                 comDir.path, "--state", statePath, "--quiet"});
    ASSERT_TRUE(sim_.started());
    std::string said;
    ASSERT_TRUE(fwtest::WaitUntilReady(sim_, &said)) << "unitsim did not get ready: " << said;
  }

  // Ends unitsim (it writes its state file) and collects it.
  void StopSim() {
    sim_.Stop(SIGTERM);
    sim_.CloseOutput();
  }

  ProgramRun RunProgram(const std::vector<std::string>& args) {
    fwtest::ChildProcess program = Start(args, {{"CORVANTAPORTLIST", std::to_string(kComPort)}});
    ProgramRun r;
    rusage usage{};
    r.code = program.Finish(std::chrono::seconds(300), &usage);
    r.out = program.output;
    r.peakKiB = usage.ru_maxrss;
    return r;
  }

  TempDir simDir;
  std::string scenarioPath = simDir / "installation.scn";
  std::string statePath = simDir / "state.txt";

 private:
  fwtest::ChildProcess sim_;
};

TEST_P(InterrogationRun, PrintsTheReportsAndLeavesTheUnitsRunning) {
  const updatetest::InterrogationCase& c = GetParam();
  StartSim(c.scenario);
  const ProgramRun run = RunProgram({"-i", "-y"});
  StopSim();

  EXPECT_EQ(run.code, 0) << run.out;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Flashwright 6.11r04");
  size_t at = 0;
  while (at < lines.size() && lines[at] != "-- interrogating unit") ++at;
  ASSERT_LT(at, lines.size()) << run.out;
  const std::vector<std::string> after(lines.begin() + long(at) + 1, lines.end());
  for (size_t i = 0; i < std::max(after.size(), c.expected.size()); ++i) {
    const std::string got = i < after.size() ? after[i] : "<missing>";
    const std::string want = i < c.expected.size() ? c.expected[i] : "<none>";
    ASSERT_EQ(got, want) << "line " << i + 1 << " after \"-- interrogating unit\" of:\n" << run.out;
  }

  // The whole run is in the log beside the program; no lock file stays.
  const std::vector<std::string> logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadFile(home.path + "/LogFiles/" + logs[0]);
  EXPECT_NE(log.find("Connecting to Corvanta unit...\r\n"), std::string::npos);
  EXPECT_NE(log.find("-- interrogating unit\r\n"), std::string::npos);
  EXPECT_TRUE(NoLockFiles());

  // Only old software is taken into its boot loader, and it is restarted.
  const std::string state = ReadFile(statePath);
  EXPECT_EQ(state.find("replies 0x1011 = ") != std::string::npos, c.rebootsIntoBootLoader) << state;
  EXPECT_EQ(state.find("replies 0x1032 = 1\n") != std::string::npos, c.rebootsIntoBootLoader) << state;

  // The firmware set is embedded and referred to in place: an interrogation
  // stays small. The figure is the child's peak, which on Linux starts from
  // the test program's own size at fork: a sanitizer build's test program is
  // already bigger than the bound, so the bound holds for plain builds only.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(run.peakKiB, 32 * 1024) << "peak resident memory " << run.peakKiB << " KiB";
#endif
}

INSTANTIATE_TEST_SUITE_P(Installations, InterrogationRun, ::testing::ValuesIn(updatetest::InterrogationCases()),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
