// The real program with -i against unitsim on a pseudo-terminal: the port
// found through CORVANTACOMDIR and CORVANTAPORTLIST (every other COM number
// masked), the lock folder and the settings in temp folders, stdin at end of
// input, and everything after "-- interrogating unit" compared line by line
// with what the installation should give.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_platform.h"
#include "update/interrogation_cases.h"

#if __has_include("connect/program_units.h")
constexpr bool kConnectionLayerBuilt = true;
#else
constexpr bool kConnectionLayerBuilt = false;
#endif

namespace {

using updatetest::Lines;

using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFileBytes;

constexpr int kComPort = 7;

// Reads everything from fd until it closes.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, size_t(n));
    else if (n == 0 || errno != EINTR) break;
  }
  return text;
}

struct ProgramRun {
  int code = -1;
  std::string out;
  long peakKiB = 0;  // peak resident memory of the program
};

class InterrogationRun : public ::testing::TestWithParam<updatetest::InterrogationCase> {
 protected:
  void SetUp() override {
    if (!kConnectionLayerBuilt)
      GTEST_SKIP() << "needs the connection layer (connect/: port search, ConnectUnit, InitialiseForUpdate and the "
                      "program's unit services behind -i), which is not in this build yet";
    std::filesystem::copy_file(FW_BINARY_DIR "/flashwright", binary);
    std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
    // Every other COM number leads nowhere, so that a search that goes on to
    // the scan never opens the machine's own serial devices (or waits for one
    // that another run holds); the scan then tries COM7 once more.
    for (int port = 1; port <= 99; ++port)
      if (port != kComPort)
        std::filesystem::create_symlink(comDir / ".absent", comDir / ("com" + std::to_string(port)));
  }

  void TearDown() override { StopSim(); }

  // Starts unitsim on a pseudo-terminal published as comdir/com7 and waits
  // until it says the line is ready.
  void StartSim(const std::string& scenario) {
    WriteFileBytes(scenarioPath, scenario);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    sim_ = ::fork();
    if (sim_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(FW_BINARY_DIR "/unitsim", "unitsim", "--scenario", scenarioPath.c_str(), "--com",
              std::to_string(kComPort).c_str(), "--dir", comDir.path.c_str(), "--state", statePath.c_str(),
              "--quiet", static_cast<char*>(nullptr));
      ::_exit(121);
    }
    ::close(fds[1]);
    simOut_ = fds[0];
    std::string said;
    char c;
    while (said.find(" ready at ") == std::string::npos || said.back() != '\n') {
      pollfd p{simOut_, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 20000), 0) << "unitsim did not get ready: " << said;
      ASSERT_EQ(::read(simOut_, &c, 1), 1) << "unitsim ended: " << said;
      said += c;
    }
  }

  // Ends unitsim (it writes its state file) and collects it.
  void StopSim() {
    if (sim_ <= 0) return;
    ::kill(sim_, SIGTERM);
    int status = 0;
    ::waitpid(sim_, &status, 0);
    sim_ = -1;
    if (simOut_ >= 0) ::close(simOut_);
    simOut_ = -1;
  }

  ProgramRun RunProgram(const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      for (const char* name : {"CORVANTAPORT", "CORVANTABAUDRATE"}) ::unsetenv(name);
      ::setenv("CORVANTACOMDIR", comDir.path.c_str(), 1);
      ::setenv("CORVANTAPORTLIST", std::to_string(kComPort).c_str(), 1);
      ::setenv("CORVANTALOCKDIR", lockDir.path.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", configDir.path.c_str(), 1);
      std::vector<std::string> all = args;
      all.insert(all.begin(), binary);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(121);
    }
    ::close(fds[1]);
    ProgramRun r;
    r.out = ReadAll(fds[0]);
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
    r.peakKiB = usage.ru_maxrss;
    return r;
  }

  TempDir home, comDir, lockDir, configDir, simDir;
  std::string binary = home / "flashwright";
  std::string scenarioPath = simDir / "installation.scn";
  std::string statePath = simDir / "state.txt";

 private:
  pid_t sim_ = -1;
  int simOut_ = -1;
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
  std::vector<std::string> logs;
  fw::SystemFileSystem().Find(home.path + "/LogFiles", "*.log", logs, nullptr);
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadFile(home.path + "/LogFiles/" + logs[0]);
  EXPECT_NE(log.find("Connecting to Corvanta unit...\r\n"), std::string::npos);
  EXPECT_NE(log.find("-- interrogating unit\r\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(lockDir.path));

  // Only old software is taken into its boot loader, and it is restarted.
  const std::string state = ReadFile(statePath);
  EXPECT_EQ(state.find("replies 0x1011 = ") != std::string::npos, c.rebootsIntoBootLoader) << state;
  EXPECT_EQ(state.find("replies 0x1032 = 1\n") != std::string::npos, c.rebootsIntoBootLoader) << state;

  // The firmware set is embedded and referred to in place: an interrogation
  // stays small.
  EXPECT_LT(run.peakKiB, 32 * 1024) << "peak resident memory " << run.peakKiB << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Installations, InterrogationRun, ::testing::ValuesIn(updatetest::InterrogationCases()),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
