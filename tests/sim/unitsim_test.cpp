// The unitsim program on a pseudo-terminal, talked to through the link's
// termios port the way the program talks to a real unit.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link/wire.h"
#include "platform/clock.h"
#include "platform/posix/termios_port.h"
#include "sim/scenario.h"
#include "support/child_process.h"
#include "support/fake_environment.h"
#include "support/test_platform.h"

namespace simtest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using fwtest::TempDir;

// The names in a folder.
std::vector<std::string> Entries(const TempDir& dir) {
  // Names come in unspecified directory order, so a caller comparing more than one entry sorts
  // them first.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  return names;
}

// One unitsim process with its standard output on a pipe.
class Unitsim : public fwtest::ChildProcess {
 public:
  // Takes over the child process that StartUnitsim started with these arguments.
  explicit Unitsim(const std::vector<std::string>& args) : ChildProcess(fwtest::StartUnitsim(args)) {}
};

// Full path of a shipped scenario in the source tree.
std::string Scenario(const char* name) { return std::string(FW_SOURCE_DIR) + "/sim/scenarios/" + name; }

// A request through the port, and whatever came back within ms.
Bytes Exchange(fw::SerialPort& port, const Bytes& body, size_t want, uint32_t ms = 2000) {
  // Frames the body, writes and flushes it, then polls in 20 ms waits until want bytes arrive or
  // ms pass. It returns whatever came: nothing on silence, or more than want, because reads take
  // up to 64 bytes.
  Bytes frame = fw::wire::BuildRequest(body, false);
  port.Write(frame.data(), frame.size());
  port.Flush();
  Bytes got;
  fw::SystemClock clock;
  const uint32_t start = clock.Ticks();
  // Unsigned subtraction keeps the elapsed time right even if the tick counter wraps.
  while (got.size() < want && clock.Ticks() - start < ms) {
    port.WaitReadable(20);
    uint8_t buf[64];
    int32_t n = port.Read(buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// Parses the state file twice, as sections and as a scenario. The scenario config is thrown away;
// only a failure to parse it is reported.
std::vector<sim::Section> ReadState(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<sim::Section> sections;
  std::string error;
  EXPECT_TRUE(sim::ParseSections(text.str(), &sections, &error)) << error;
  // The state file is itself a scenario.
  sim::InstallationConfig config;
  EXPECT_TRUE(sim::ParseScenario(text.str(), &config, &error)) << error;
  return sections;
}

// Returns the first section with that name, or nullptr when there is none.
const sim::Section* Find(const std::vector<sim::Section>& s, const std::string& name) {
  for (const auto& x : s)
    if (x.name == name) return &x;
  return nullptr;
}

// The bool parameter decides whether --pace is passed, so the same checks run paced and unpaced.
class UnitsimRun : public ::testing::TestWithParam<bool> {};

// Starts unitsim on COM7 with a state file and a frame log. The test pings at 19200, pings again
// at 9600 without getting a frame, and reads 14 bytes at 19200. After SIGTERM it checks the state,
// the log and what is left in the folder.
TEST_P(UnitsimRun, AnswersAtTheScenarioRateIgnoresAnotherAndCleansUp) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string state = dir.path + "/state.txt";
  std::vector<std::string> args = {"--scenario", Scenario("default.scn"), "--com", "7", "--dir", dir.path,
                                   "--state", state, "--log", dir.path + "/frames.log"};
  if (GetParam()) args.push_back("--pace");
  Unitsim unitsim(args);
  std::string ready = unitsim.FirstLine();
  ASSERT_NE(ready.find("COM7 ready"), std::string::npos) << ready;

  fwtest::FakeEnvironment env;
  env.vars["CORVANTACOMDIR"] = dir.path;
  fw::SystemClock clock;
  fw::TermiosPortOpener opener(clock, env);
  fw::PortSettings settings;
  settings.baudRate = 19200;
  fw::PortError error;
  {
    auto port = opener.Open(7, settings, 0, {}, error);
    ASSERT_TRUE(port) << error.message;

    // The reply frame to body {5,'A'} is 4 bytes long and carries {5,'B'}.
    EXPECT_EQ(Exchange(*port, Bytes{5, 'A'}, 4), fw::wire::BuildReply(Bytes{5, 'B'}, false));

    settings.baudRate = 9600;
    ASSERT_TRUE(port->Configure(settings));
    // Waits only 300 ms. Anything received must not parse as a frame; the bytes the unit got at
    // the wrong rate later show up as a non-zero bytes-garbled.
    Bytes wrong = Exchange(*port, Bytes{5, 'A'}, 4, 300);
    EXPECT_FALSE(fw::wire::ParseFrame(wrong.data(), wrong.size())) << "answered at 9600";

    settings.baudRate = 19200;
    ASSERT_TRUE(port->Configure(settings));
    // The 4-byte ping reply carries a 2-byte body, so 14 bytes are awaited here for the expected
    // 12-byte body.
    Bytes info = Exchange(*port, Bytes{5, 0x45, 0x10, 0x10}, 14);
    auto parsed = fw::wire::ParseFrame(info.data(), info.size());
    EXPECT_TRUE(parsed && parsed->body.size() == 12u);
    // The port is closed inside this scope before unitsim is stopped.
    port->Close();
  }
  EXPECT_EQ(unitsim.Stop(SIGTERM), 0);

  struct stat st{};
  // lstat catches the link even when it dangles, so COM7's link must be fully gone.
  EXPECT_NE(::lstat((dir.path + "/com7").c_str(), &st), 0) << "link left behind";
  auto sections = ReadState(state);
  const sim::Section* counters = Find(sections, "state");
  ASSERT_TRUE(counters);
  // Two replies: the ping and the read at 19200. The exchange at 9600 got none.
  EXPECT_EQ(counters->Get("replies"), "2");
  EXPECT_NE(counters->Get("bytes-garbled"), "0");
  const sim::Section* unit = Find(sections, "connected");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->Get("state"), "software");
  EXPECT_EQ(unit->Get("card"), "648");

  std::ifstream log(dir.path + "/frames.log");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("RX 19200 05 41"), std::string::npos) << all;
  EXPECT_NE(all.find("TX 19200 05 42"), std::string::npos) << all;

  auto left = Entries(dir);
  std::sort(left.begin(), left.end());
  // Only the log and the state file may remain.
  EXPECT_EQ(left, (std::vector<std::string>{"frames.log", "state.txt"}));
}

INSTANTIATE_TEST_SUITE_P(PacedOrNot, UnitsimRun, ::testing::Bool());

// The long power-cycle time keeps the unit off once SIGUSR1 has cut the power. The test pings
// until no answer comes, then expects the state file to record the unit as off.
TEST(Unitsim, PowerCycleOnSignal) {
  TempDir dir;
  const std::string state = dir.path + "/state.txt";
  Unitsim unitsim({"--scenario", Scenario("default.scn"), "--com", "2", "--dir", dir.path, "--state", state,
                   "--quiet", "--power-cycle-ms", "600000"});
  ASSERT_NE(unitsim.FirstLine().find("COM2 ready"), std::string::npos);
  fwtest::FakeEnvironment env;
  env.vars["CORVANTACOMDIR"] = dir.path;
  fw::SystemClock clock;
  fw::TermiosPortOpener opener(clock, env);
  fw::PortSettings settings;
  settings.baudRate = 19200;
  fw::PortError error;
  auto port = opener.Open(2, settings, 0, {}, error);
  ASSERT_TRUE(port) << error.message;
  EXPECT_EQ(Exchange(*port, Bytes{5, 'A'}, 4), fw::wire::BuildReply(Bytes{5, 'B'}, false));
  unitsim.Signal(SIGUSR1);
  // Until the power is off the unit answers; once off it stays off.
  Bytes reply;
  // Up to 50 tries of 200 ms each, about 10 s in all, for the power to go off.
  for (int i = 0; i < 50; ++i) {
    reply = Exchange(*port, Bytes{5, 'A'}, 4, 200);
    if (reply.empty()) break;
  }
  EXPECT_TRUE(reply.empty());
  port->Close();
  EXPECT_EQ(unitsim.Stop(), 0);
  auto sections = ReadState(state);
  ASSERT_TRUE(Find(sections, "connected"));
  EXPECT_EQ(Find(sections, "connected")->Get("state"), "off");
}

TEST(Unitsim, APublishedPortIsNotTakenTwiceAndAStaleLinkIsReplaced) {
  TempDir dir;
  // A stale link whose target does not exist must not stop the first unitsim from publishing COM3.
  ASSERT_EQ(::symlink("/nonexistent/pts/99", (dir.path + "/com3").c_str()), 0);
  Unitsim first({"--scenario", Scenario("default.scn"), "--com", "3", "--dir", dir.path, "--quiet"});
  ASSERT_NE(first.FirstLine().find("COM3 ready"), std::string::npos);
  Unitsim second({"--scenario", Scenario("default.scn"), "--com", "3", "--dir", dir.path, "--quiet"});
  // The second instance exits with 2 and must leave the first one's link in place.
  EXPECT_EQ(second.Wait(), 2);
  struct stat st{};
  EXPECT_EQ(::stat((dir.path + "/com3").c_str(), &st), 0) << "the first one's link was taken away";
  EXPECT_EQ(first.Stop(SIGINT), 0);
  // After SIGINT the folder is empty, so the stale link has gone as well.
  EXPECT_TRUE(Entries(dir).empty());
}

// A scenario with a bad card, COM 0, a missing scenario file, no scenario option, and a missing
// folder each make unitsim exit with 2. Only the bad scenario file written here is left
// afterwards.
TEST(Unitsim, RefusesWhatItCannotRun) {
  TempDir dir;
  const std::string bad = dir.path + "/bad.scn";
  std::ofstream(bad) << "[connected]\nid = 5\ncard = many\n";
  struct Case {
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{{"--scenario", bad, "--com", "4", "--dir", dir.path}},
                        Case{{"--scenario", Scenario("default.scn"), "--com", "0", "--dir", dir.path}},
                        Case{{"--scenario", dir.path + "/missing.scn", "--com", "4", "--dir", dir.path}},
                        Case{{"--com", "4", "--dir", dir.path}},
                        Case{{"--scenario", Scenario("default.scn"), "--com", "4", "--dir", dir.path + "/no"}}}) {
    std::vector<std::string> args = c.args;
    args.push_back("--quiet");
    Unitsim u(args);
    EXPECT_EQ(u.Wait(), 2);
  }
  auto left = Entries(dir);
  EXPECT_EQ(left, (std::vector<std::string>{"bad.scn"}));
}

}  // namespace
}  // namespace simtest
