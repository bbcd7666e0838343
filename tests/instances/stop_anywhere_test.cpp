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

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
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
constexpr uint64_t kSeed = 3;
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

// The seeded moments: byte counts up to 95% of the update (so that each is
// met before the update ends), drawn in turn evenly over the bytes (most of
// them go to the transfers) and evenly on a log scale (the short exchanges
// of the identification, the rate changes and the reboot into the boot
// loader get as many as the transfers).
std::vector<uint64_t> Moments() {
  const double limit = double(UpdateBytes()) * 0.95;
  std::mt19937_64 draw(kSeed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<uint64_t> moments;
  for (int i = 0; i < kMoments; ++i) {
    const double u = unit(draw);
    const double at = i % 2 == 0 ? 1 + u * (limit - 1) : std::pow(limit, u);
    moments.push_back(std::max<uint64_t>(1, uint64_t(at)));
  }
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

  // The next run brings the unit back. A unit left running the flash
  // programmer answers only that: the run then asks the user to turn the
  // unit off and on, and the user does.
  void ExpectRecovered(StandIn& unit) {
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

  fwtest::TempDir jobs;
  std::string ini = jobs / "job.ini";
  std::vector<std::string> args = {"-y", "-f", ini, "COM" + std::to_string(kPort)};
  const std::string scenario = instancetest::OlderUnit(kUnit);
};

class StopAnywhere : public StopRun, public ::testing::WithParamInterface<int> {};

TEST_P(StopAnywhere, CtrlCAtASeededMomentOfTheUpdate) {
  const uint64_t at = Moments()[size_t(GetParam())];
  SCOPED_TRACE("Ctrl-C after " + std::to_string(at) + " bytes of " + std::to_string(UpdateBytes()));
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

  // The unit goes on with what it had received.
  unit.sim.Signal(SIGUSR2);
  ASSERT_TRUE(unit.sim.ReadUntilLineWith(" resumed"));
  ExpectRecovered(unit);
}

INSTANTIATE_TEST_SUITE_P(Moments, StopAnywhere, ::testing::Range(0, kMoments));

// Moments where the program waits on its own, not for a reply: the pause
// after the restart request and the search for the restarted unit. Ctrl-C
// is typed as the line shows on the console.
class StopAtText : public StopRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(StopAtText, CtrlCAsTheLineShows) {
  const std::string text = GetParam();
  StandIn unit(*this, kPort, scenario);
  std::string said;
  ASSERT_TRUE(unit.Start({"--power-cycle-ms", "500"}, &said)) << said;
  fwtest::WriteFileBytes(ini, kJob);
  fwtest::ChildProcess program = StartOnTerminal(args);
  ASSERT_TRUE(program.ReadUntil(text)) << program.output;
  const int code = StopWithCtrlC(program);
  ExpectStoppedCleanly(program, code);
  ExpectRecovered(unit);
}

INSTANTIATE_TEST_SUITE_P(Lines, StopAtText,
                         ::testing::Values("restarting unit...", "Reconnecting to unit 21"));

// A Ctrl-C while the program waits for the answer to its question, with the
// console in single-key mode: the console's settings come back too, and the
// unit is as it was.
TEST_F(StopRun, CtrlCWhileTheQuestionWaitsForItsKey) {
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

// A Ctrl-C while the program waits for a port another run holds: it ends
// at once and leaves the holder's lock file as it was.
TEST_F(StopRun, CtrlCWhileWaitingForAHeldPort) {
  StandIn unit(*this, kPort, scenario);
  std::string said;
  ASSERT_TRUE(unit.Start({}, &said)) << said;
  fwtest::ChildProcess holder = Start({"-f", "COM" + std::to_string(kPort)}, {}, true);
  ASSERT_TRUE(holder.ReadUntil("Do you wish to upgrade this Corvanta unit? (y/n)")) << holder.output;
  const std::string lock = lockDir / ("lockCorvantaCommPort" + std::to_string(kPort));
  struct stat before{};
  ASSERT_EQ(::stat(lock.c_str(), &before), 0);

  fwtest::WriteFileBytes(ini, kJob);
  fwtest::ChildProcess waiter = StartOnTerminal(args);
  ASSERT_TRUE(waiter.ReadUntil("\r\r\n.", 0, std::chrono::seconds(20))) << waiter.output;  // its first dot
  const int code = StopWithCtrlC(waiter);
  EXPECT_EQ(code, 1) << waiter.output;
  EXPECT_NE(waiter.output.find("\r\n-- stopped\r\n"), std::string::npos) << waiter.output;
  EXPECT_EQ(waiter.output.find("Fatal Error"), std::string::npos) << waiter.output;
  EXPECT_TRUE(instancetest::SameTerminal(waiter.Attributes(), waiter.InitialAttributes()));
  EXPECT_EQ(fwtest::ReadFile(ini), kJob);
  struct stat after{};
  ASSERT_EQ(::stat(lock.c_str(), &after), 0) << "the holder's lock file was taken away";
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The holder, told no, lets go of its port and its lock file.
  EXPECT_TRUE(holder.Type("n"));
  EXPECT_EQ(holder.Finish(), 1) << holder.output;
  EXPECT_TRUE(NoLockFiles());
  unit.Stop();
}

}  // namespace
