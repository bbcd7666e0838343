// Eight copies of the real program update eight stand-in units on eight
// ports at once, from one installed copy (one log folder, one lock folder),
// each with its own parameter file; a ninth aimed at a port one of them
// holds waits for it and gives up. Afterwards every unit holds the carried
// software, every log speaks of its own port and unit only, and no lock file
// is left.
//
// The eight runs ask their first question (no -y): all eight hold their
// ports at that moment, which is what the ninth meets, and they all go on
// together once the ninth has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "instances/instance_run.h"
#include "support/program_run.h"
#include "update/update_harness.h"

namespace {

using instancetest::Captures;
using instancetest::Serial;
using instancetest::StandIn;
using instancetest::Tag;
using updatetest::Lines;

constexpr int kFirstPort = 11;
constexpr int kInstances = 8;
constexpr int kHeldPort = kFirstPort + 3;  // the port the ninth run is aimed at
const std::string kQuestion = "Do you wish to upgrade this Corvanta unit? (y/n)";
const std::string kHeldText = "COM" + std::to_string(kHeldPort) + " is being used by another application";

class EightInstances : public ::testing::Test, protected fwtest::ProgramFolders {
 protected:
  std::string LockFile(int port) const { return lockDir / ("lockCorvantaCommPort" + std::to_string(port)); }
  // The parameter file of a run: a job line of the caller, an empty
  // "Message" and a line without '='.
  std::string Job(int port) const { return "Job=" + Tag(port) + "\r\nMessage=\r\nnote\r\n"; }

  fwtest::TempDir jobs;
};

// What one log names: its ports, lock files, serial numbers, information
// texts and unit addresses.
struct Named {
  std::set<std::string> ports, locks, serials, texts, units;
};

Named NamedIn(const std::string& log) {
  return {Captures(log, "COM(\\d+)"), Captures(log, "lockCorvantaCommPort(\\d+)"),
          Captures(log, "Serial No +: (\\d+)"), Captures(log, "Information +: ([^\\r\\n]*)"),
          Captures(log, "[Uu]nit (\\d+)")};
}

TEST_F(EightInstances, UpdateEightUnitsAtOnceWhileANinthRunWaitsForAHeldPort) {
#ifdef __SANITIZE_ADDRESS__
  // Eight sanitizer-built programs on a small machine starve the stand-ins,
  // whose replies then come later than the program's reply time-outs: the
  // machine's speed would decide the outcome.
  GTEST_SKIP() << "eight sanitizer-built programs at once are too slow for the stand-ins' timing";
#endif
  const fwtest::ProgramFolders& folders = *this;
  std::vector<std::unique_ptr<StandIn>> units;
  std::map<int, std::string> initial;
  for (int k = 0; k < kInstances; ++k) {
    const int port = kFirstPort + k;
    const std::string scenario = instancetest::OlderUnit(port);
    initial[port] = instancetest::InitialState(scenario);
    units.push_back(std::make_unique<StandIn>(folders, port, scenario));
    std::string said;
    ASSERT_TRUE(units.back()->Start({}, &said)) << "unitsim on COM" << port << ": " << said;
  }

  // The eight runs, each on its own port with its own parameter file.
  std::vector<fwtest::ChildProcess> runs;
  for (int k = 0; k < kInstances; ++k) {
    const int port = kFirstPort + k;
    const std::string ini = jobs / ("job" + std::to_string(port) + ".ini");
    fwtest::WriteFileBytes(ini, Job(port));
    runs.push_back(Start({"-f", ini, "COM" + std::to_string(port)}, {}, true));
    ASSERT_TRUE(runs.back().started());
  }
  for (int k = 0; k < kInstances; ++k)
    ASSERT_TRUE(runs[k].ReadUntil(kQuestion, 0, std::chrono::seconds(120))) << runs[k].output;
  // All eight hold their ports now, each with its lock file.
  for (int k = 0; k < kInstances; ++k) EXPECT_TRUE(std::filesystem::exists(LockFile(kFirstPort + k)));
  struct stat heldBefore{};
  ASSERT_EQ(::stat(LockFile(kHeldPort).c_str(), &heldBefore), 0);

  // The ninth: aimed at a held port, with a parameter file of its own.
  const std::string ninthIni = jobs / "ninth.ini";
  fwtest::WriteFileBytes(ninthIni, "Job=ninth\r\nMessage=old\r\n");
  fwtest::ChildProcess ninth = Start({"-y", "-f", ninthIni, "COM" + std::to_string(kHeldPort)});
  ASSERT_TRUE(ninth.started());
  const int ninthCode = ninth.Finish();
  EXPECT_EQ(ninthCode, 2) << ninth.output;
  // One dot per attempt to open the port, then the fatal error of a held port.
  EXPECT_NE(ninth.output.find(std::string(100, '.') + "\r\n"), std::string::npos) << ninth.output;
  EXPECT_EQ(ninth.output.find(std::string(101, '.')), std::string::npos) << ninth.output;
  EXPECT_NE(ninth.output.find("Fatal Error: " + kHeldText), std::string::npos) << ninth.output;
  EXPECT_EQ(fwtest::ReadFile(ninthIni), "Job=ninth\r\nMessage=" + kHeldText + "\r\n");
  // The holder's lock file is the one it made: neither taken nor replaced.
  struct stat heldAfter{};
  ASSERT_EQ(::stat(LockFile(kHeldPort).c_str(), &heldAfter), 0) << "the ninth run removed the holder's lock file";
  EXPECT_EQ(heldAfter.st_ino, heldBefore.st_ino);
  EXPECT_EQ(heldAfter.st_mtim.tv_nsec, heldBefore.st_mtim.tv_nsec);
  EXPECT_EQ(heldAfter.st_mtim.tv_sec, heldBefore.st_mtim.tv_sec);

  // Yes to all eight; each then runs to its end and its closing pause.
  for (auto& run : runs) EXPECT_TRUE(run.Type("y\n"));
  std::vector<int> codes;
  for (auto& run : runs) codes.push_back(run.Finish());

  std::vector<std::string> states;
  for (auto& unit : units) states.push_back(unit->Stop());
  for (int k = 0; k < kInstances; ++k) {
    const int port = kFirstPort + k;
    SCOPED_TRACE("COM" + std::to_string(port));
    EXPECT_EQ(codes[k], 0) << runs[k].output;
    std::vector<std::string> lines = Lines(runs[k].output);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();  // the Enter key, echoed
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.end()[-2], "Success: all operations are complete") << runs[k].output;
    EXPECT_EQ(lines.back(), "Press Enter key to continue") << runs[k].output;
    EXPECT_EQ(fwtest::ReadFile(jobs / ("job" + std::to_string(port) + ".ini")), Job(port));
    instancetest::ExpectUpdated(states[k], initial[port], "COM" + std::to_string(port));
  }
  EXPECT_TRUE(NoLockFiles());

  // One log per run, each naming its own port and unit only.
  const std::vector<std::string> logs = Logs();
  EXPECT_EQ(logs.size(), size_t(kInstances + 1));
  std::set<int> logged;
  for (const std::string& name : logs) {
    const std::string log = fwtest::ReadFile(home / ("LogFiles/" + name));
    const Named named = NamedIn(log);
    SCOPED_TRACE(name);
    ASSERT_EQ(named.ports.size(), 1u) << log;
    const int port = std::stoi(*named.ports.begin());
    const std::string own = std::to_string(port);
    if (log.find("ninth.ini") != std::string::npos) {
      EXPECT_EQ(port, kHeldPort);
      EXPECT_NE(log.find("Fatal Error: " + kHeldText), std::string::npos) << log;
      EXPECT_TRUE(named.serials.empty()) << log;
      continue;
    }
    EXPECT_TRUE(logged.insert(port).second) << "two logs of COM" << port;
    EXPECT_EQ(named.locks, std::set<std::string>{own}) << log;
    EXPECT_EQ(named.serials, std::set<std::string>{std::to_string(Serial(port))}) << log;
    EXPECT_EQ(named.texts, std::set<std::string>{Tag(port)}) << log;
    EXPECT_EQ(named.units, std::set<std::string>{own}) << log;
    EXPECT_NE(log.find("Success: all operations are complete"), std::string::npos) << log;
  }
  EXPECT_EQ(logged.size(), size_t(kInstances));
}

}  // namespace
