// Ctrl-C anywhere in an update: the real program updates a stand-in unit
// from a pseudo-terminal console (as a user runs it) and is stopped by a
// Ctrl-C typed on that console at a seeded moment of the update. The moment
// is a count of bytes the unit has received: unitsim freezes the unit there
// (--pause-after-bytes), so the program is caught exactly at that point of
// its conversation, whatever the machine's speed.
//
// Every time: "-- stopped", exit code 1, the console's settings as they were
// before the run, no lock file, the parameter file byte for byte as it was
// and nothing left beside it; then the unit goes on, and a second run brings
// it back whole (the carried software in its flash, its backup area kept).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "instances/instance_run.h"
#include "support/program_run.h"
#include "update/update_harness.h"
#include "update/update_soak.h"

namespace {

using instancetest::StandIn;
using updatetest::Lines;

constexpr int kPort = 21;
constexpr int kUnit = 21;
constexpr int kMoments = 20;
constexpr uint64_t kSeed = 0xC7C0'5EED;
const std::string kPowerCycle = "please turn the unit power off and on now";
const std::string kJob = "Job=stop anywhere\r\nMessage=\r\nlast line without its end";

// The bytes a whole update sends to the unit, from the same program and
// stand-in in-process on virtual time (the same conversation as on a
// terminal, in a fraction of the time).
uint64_t UpdateBytes() {
  static const uint64_t bytes = [] {
    sim::InstallationConfig config;
    std::string error;
    EXPECT_TRUE(sim::ParseScenario(instancetest::OlderUnit(kUnit), &config, &error)) << error;
    updatesoak::SoakRun run(config);
    EXPECT_EQ(run.Run(""), 0) << run.p.console.out;
    return run.driver->installation().Stats().bytesIn;
  }();
  return bytes;
}

// The seeded moments: byte counts spread over the whole update, short of
// its last few percent (the restart and the closing exchanges), so that each
// is met before the update ends.
std::vector<uint64_t> Moments() {
  const uint64_t total = UpdateBytes();
  std::mt19937_64 draw(kSeed);
  std::vector<uint64_t> moments;
  for (int i = 0; i < kMoments; ++i) moments.push_back(1 + draw() % (total * 95 / 100));
  return moments;
}

class StopRun : public ::testing::Test, protected fwtest::ProgramFolders {
 protected:
  void ExpectStoppedCleanly(fwtest::ChildProcess& program, int code) {
    EXPECT_EQ(code, 1) << program.output;
    EXPECT_NE(program.output.find("\r\n-- stopped\r\n"), std::string::npos) << program.output;
    EXPECT_EQ(program.output.find("Success: "), std::string::npos) << program.output;
    EXPECT_TRUE(instancetest::SameTerminal(program.Attributes(), program.InitialAttributes()))
        << "the console's settings were not put back";
    EXPECT_TRUE(NoLockFiles());
    EXPECT_EQ(fwtest::ReadFile(ini), kJob);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(jobs.path)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"job.ini"}) << "a temporary file left beside the parameter file";
  }
  // Types Ctrl-C on the program's console; its exit code once it has ended,
  // all it wrote read.
  int StopWithCtrlC(fwtest::ChildProcess& program) {
    EXPECT_TRUE(program.Type("\x03"));
    const int code = program.Wait();
    EXPECT_TRUE(program.DrainTerminal());
    // The console turns each LF into CR LF: the text as the program wrote it.
    for (size_t at = 0; (at = program.output.find("\r\r\n", at)) != std::string::npos;) program.output.erase(at, 1);
    return code;
  }

  fwtest::TempDir jobs;
  std::string ini = jobs / "job.ini";
  std::vector<std::string> args = {"-y", "-f", ini, "COM" + std::to_string(kPort)};
};

class StopAnywhere : public StopRun, public ::testing::WithParamInterface<int> {};

TEST_P(StopAnywhere, CtrlCAtASeededMomentOfTheUpdate) {
  const uint64_t at = Moments()[size_t(GetParam())];
  SCOPED_TRACE("Ctrl-C after " + std::to_string(at) + " bytes of " + std::to_string(UpdateBytes()));
  const std::string scenario = instancetest::OlderUnit(kUnit);
  StandIn unit(*this, kPort, scenario);
  std::string said;
  ASSERT_TRUE(unit.Start({"--pause-after-bytes", std::to_string(at), "--power-cycle-ms", "500"}, &said)) << said;
  fwtest::WriteFileBytes(ini, kJob);

  fwtest::ChildProcess program = StartOnTerminal(args);
  ASSERT_TRUE(program.started());
  // Until the unit has frozen at the moment (or the run has ended without
  // meeting it, which fails below).
  bool paused = false;
  while (!(paused = unit.sim.ReadUntilLineWith(" paused after ", std::chrono::milliseconds(200))) && !program.Ended()) {
  }
  ASSERT_TRUE(paused) << "the run ended before the moment:\n" << program.output;
  const int code = StopWithCtrlC(program);
  ExpectStoppedCleanly(program, code);

  // The unit goes on with what it had received; the next run brings it
  // back. A unit left running the flash programmer answers only that: the
  // run then asks the user to turn the unit off and on, and the user does.
  unit.sim.Signal(SIGUSR2);
  ASSERT_TRUE(unit.sim.ReadUntilLineWith(" resumed"));
  fwtest::ChildProcess again = Start(args);
  bool asked = false;
  while (!(asked = again.ReadUntil(kPowerCycle, 0, std::chrono::milliseconds(200))) && !again.Ended()) {
  }
  if (asked) unit.sim.Signal(SIGUSR1);
  EXPECT_EQ(again.Finish(), 0) << again.output;
  const std::vector<std::string> lines = Lines(again.output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Success: all operations are complete") << again.output;
  EXPECT_TRUE(NoLockFiles());
  EXPECT_EQ(fwtest::ReadFile(ini), kJob);
  instancetest::ExpectUpdated(unit.Stop(), instancetest::InitialState(scenario), "after the second run");
}

INSTANTIATE_TEST_SUITE_P(Moments, StopAnywhere, ::testing::Range(0, kMoments));

// A Ctrl-C while the program waits for the answer to its question, with the
// console in single-key mode: the console's settings come back too, and the
// unit is as it was.
TEST_F(StopRun, CtrlCWhileTheQuestionWaitsForItsKey) {
  const std::string scenario = instancetest::OlderUnit(kUnit);
  StandIn unit(*this, kPort, scenario);
  std::string said;
  ASSERT_TRUE(unit.Start({}, &said)) << said;
  fwtest::WriteFileBytes(ini, kJob);
  fwtest::ChildProcess program = StartOnTerminal({"-f", ini, "COM" + std::to_string(kPort)});
  ASSERT_TRUE(program.ReadUntil("Do you wish to upgrade this Corvanta unit? (y/n)")) << program.output;
  ASSERT_TRUE(program.WaitForRawMode());
  const int code = StopWithCtrlC(program);
  ExpectStoppedCleanly(program, code);
  const sim::Section state = instancetest::SectionOf(unit.Stop(), "connected");
  EXPECT_EQ(state.Get("state"), "software");
  EXPECT_EQ(state.Get("flash-holds"), "none");
}

}  // namespace
