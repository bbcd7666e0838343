// The real program against unitsim on pseudo-terminals: the port found
// through the environment, the remembered port, the scan and the typed
// number; a unit at another rate, in its boot loader, a blank chip; a port
// held by another running instance; Ctrl-C during the power-cycle wait.
//
// Every COM number from 1 to 99 that a test does not use is masked in the
// CORVANTACOMDIR folder by a link to nowhere, so the machine's own serial
// devices never take part.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "connect/program_units.h"
#include "support/test_platform.h"

namespace {

using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFileBytes;
namespace fs = std::filesystem;

std::string Scenario(const std::string& name) { return std::string(FW_SOURCE_DIR "/sim/scenarios/") + name; }

struct Outcome {
  int code = -1;
  std::string out;
};

class ProgramSearch : public ::testing::Test {
 protected:
  ProgramSearch() {
    fs::copy_file(FW_BINARY_DIR "/flashwright", binary);
    fs::permissions(binary, fs::perms::owner_all);
    for (int port = 1; port <= 99; ++port) Mask(port);
  }
  ~ProgramSearch() override {
    for (auto& [port, pid] : sims_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    for (auto& [port, fd] : ptys_) {
      ::close(fd);
      ::unlink(Link(port).c_str());
    }
    for (pid_t pid : programs_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string Link(int port) const { return comDir / ("com" + std::to_string(port)); }
  void Mask(int port) { fs::create_symlink(comDir / ".absent", Link(port)); }
  void Unmask(int port) { ::unlink(Link(port).c_str()); }

  // unitsim with a scenario file on port `port`, ready when this returns.
  void StartSim(int port, const std::string& scenario) {
    Unmask(port);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(FW_BINARY_DIR "/unitsim", "unitsim", "--scenario", scenario.c_str(), "--com",
              std::to_string(port).c_str(), "--dir", comDir.path.c_str(), "--quiet", static_cast<char*>(nullptr));
      ::_exit(121);
    }
    ::close(fds[1]);
    sims_[port] = pid;
    std::string said;
    char c;
    while (said.find(" ready at ") == std::string::npos || said.back() != '\n') {
      pollfd p{fds[0], POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 20000), 0) << "unitsim did not get ready: " << said;
      ASSERT_EQ(::read(fds[0], &c, 1), 1) << "unitsim ended: " << said;
      said += c;
    }
    ::close(fds[0]);
  }
  // A scenario written for this test.
  void StartSimText(int port, const std::string& text) {
    std::string path = simDir / ("com" + std::to_string(port) + ".scn");
    WriteFileBytes(path, text);
    StartSim(port, path);
  }
  // A pseudo-terminal with nothing behind it.
  void EmptyPort(int port) {
    Unmask(port);
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    ASSERT_EQ(::symlink(::ptsname(master), Link(port).c_str()), 0);
    ptys_[port] = master;
  }

  // Starts the program; its output is read from the returned descriptor.
  // With `keys`, standard input is a pipe whose write end is handed back.
  pid_t Start(const std::vector<std::string>& args, int& outFd, const std::map<std::string, std::string>& env = {},
              int* keys = nullptr) {
    int out[2], in[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(in), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!keys) {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      } else {
        ::dup2(in[0], 0);
      }
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::close(out[1]);
      ::close(in[0]);
      ::close(in[1]);
      for (const char* name : {"CORVANTAPORT", "CORVANTAPORTLIST", "CORVANTABAUDRATE"}) ::unsetenv(name);
      ::setenv("CORVANTACOMDIR", comDir.path.c_str(), 1);
      ::setenv("CORVANTALOCKDIR", lockDir.path.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", configDir.path.c_str(), 1);
      for (auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<std::string> all = args;
      all.insert(all.begin(), binary);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(121);
    }
    ::close(out[1]);
    ::close(in[0]);
    if (keys) {
      *keys = in[1];
    } else {
      ::close(in[1]);
    }
    outFd = out[0];
    programs_.insert(pid);
    return pid;
  }
  // Reads fd until `text` shows at or after `from`, the program closes its
  // output, or `limit` passes. The limit only keeps a hung program from
  // hanging the test; it is far beyond what any run here needs, even on a
  // loaded machine.
  static bool ReadUntil(int fd, std::string& out, const std::string& text, size_t from = 0,
                        std::chrono::seconds limit = std::chrono::seconds(180)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto shown = [&] { return out.find(text, std::min(from, out.size())) != std::string::npos; };
    while (!shown() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return shown();
  }
  // Reads the program's output to its end, then collects its exit code. A
  // program still running long after that is killed (and the test fails on
  // its code).
  int Finish(pid_t pid, int fd, std::string& out) {
    ReadUntil(fd, out, "\x01never", 0, std::chrono::seconds(300));
    ::close(fd);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      ::usleep(10000);
    }
    programs_.erase(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
  }
  Outcome RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    int fd = -1;
    pid_t pid = Start(args, fd, env);
    Outcome r;
    r.code = Finish(pid, fd, r.out);
    return r;
  }

  std::string SettingsFile() const { return configDir / "flashwright/settings"; }
  std::string Remembered() const { return ReadFile(SettingsFile()); }
  bool NoLockFiles() const { return fs::is_empty(lockDir.path); }

  TempDir home, comDir, lockDir, configDir, simDir;
  std::string binary = home / "flashwright";

 private:
  std::map<int, pid_t> sims_;
  std::map<int, int> ptys_;
  std::set<pid_t> programs_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A plain run goes on from the connection to the update, which this version
// refuses with a fatal error rather than ending as if it had updated.
void ExpectReachedTheUpdate(const Outcome& r) {
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, std::string("Fatal Error: ") + fw::kUpdateNotAvailable + "\r\n")) << r.out;
}

TEST_F(ProgramSearch, UnitFoundThroughThePortList) {
  EmptyPort(3);
  StartSim(8, Scenario("default.scn"));
  Outcome r = RunProgram({"-y", "-d"}, {{"CORVANTAPORTLIST", "com3,COM8"}});
  ExpectReachedTheUpdate(r);
  EXPECT_TRUE(Has(r.out, "COM3 opened\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "COM8 opened\r\n"));
  EXPECT_TRUE(Has(r.out, "-- found unit ($F0)"));
  EXPECT_TRUE(Has(r.out, "Connecting to Corvanta unit...\r\n"));
  EXPECT_TRUE(Has(r.out, "RPC: ReadAdvancedInfo\r\n"));
  EXPECT_FALSE(Has(r.out, "Searching all ports"));
  EXPECT_FALSE(fs::exists(SettingsFile()));
  EXPECT_TRUE(NoLockFiles());
}

TEST_F(ProgramSearch, UnitFoundOnTheRememberedPort) {
  StartSim(12, Scenario("default.scn"));
  EmptyPort(2);
  fs::create_directories(configDir / "flashwright");
  WriteFileBytes(SettingsFile(), "CommPort=12\n");
  Outcome r = RunProgram({"-y", "-d"});
  ExpectReachedTheUpdate(r);
  EXPECT_TRUE(Has(r.out, "COM12 loaded from registry\r\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "COM2 opened"));  // no scan
  EXPECT_EQ(Remembered(), "CommPort=12\n");
  EXPECT_TRUE(NoLockFiles());
}

TEST_F(ProgramSearch, ScanFindsTheOnePortWithAUnitAndRemembersIt) {
  EmptyPort(2);
  EmptyPort(4);
  StartSim(9, Scenario("default.scn"));
  EmptyPort(11);
  // Without a remembered port, and with one that holds no unit.
  for (bool rememberedEmpty : {false, true}) {
    SCOPED_TRACE(rememberedEmpty);
    if (rememberedEmpty) WriteFileBytes(SettingsFile(), "CommPort=4\n");
    Outcome r = RunProgram({"-y"});
    ExpectReachedTheUpdate(r);
    EXPECT_TRUE(Has(r.out, "COM2 opened\r\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "COM9 opened\r\n"));
    EXPECT_FALSE(Has(r.out, "COM11 opened"));
    EXPECT_EQ(Has(r.out, "COM4 opened\r\nCOM2 opened"), rememberedEmpty);  // remembered first
    EXPECT_EQ(Remembered(), "CommPort=9\n");
    EXPECT_TRUE(NoLockFiles());
  }
}

TEST_F(ProgramSearch, UnitAnsweringOnlyAt38400FoundByTheRateSearch) {
  std::string text = ReadFile(Scenario("default.scn"));
  text.replace(text.find("rate = 19200"), 12, "rate = 38400");
  StartSimText(6, text);
  Outcome r = RunProgram({"-y", "-d"}, {{"CORVANTAPORTLIST", "6"}});
  ExpectReachedTheUpdate(r);
  EXPECT_TRUE(Has(r.out, "Searching for unit ID...")) << r.out;
  EXPECT_TRUE(Has(r.out, "-- found unit ($F0)\r\n-- saved connection baud rate = 38400\r\n"));
  EXPECT_TRUE(Has(r.out, "Connecting to Corvanta unit...\r\n-- restoring saved connection baud rate = 38400"));
}

TEST_F(ProgramSearch, UnitIdGivenIsFoundInTheFirstAttemptWithoutTheLpcProbe) {
  StartSim(6, Scenario("default.scn"));
  Outcome r = RunProgram({"-y", "-d", "-u5"}, {{"CORVANTAPORTLIST", "6"}});
  ExpectReachedTheUpdate(r);
  EXPECT_TRUE(Has(r.out, "Checking Unit ID...\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "-- found unit ID = 05\r\n"));
  EXPECT_FALSE(Has(r.out, "Checking for LPC chip firmware"));
  // Found by the ping at its address, not by the later steps. (That it is
  // attempt 0 is shown on virtual time: here a reply delayed past its
  // time-out on a loaded machine rightly costs one more attempt.)
  EXPECT_TRUE(Has(r.out, "RPC: Ping address $05\r\nCOMPLETE\r\n"));
  EXPECT_FALSE(Has(r.out, "Searching for unit ID"));
}

TEST_F(ProgramSearch, UnitInItsBootLoader) {
  StartSim(6, Scenario("bootloader-only.scn"));
  Outcome r = RunProgram({"-y", "-d"}, {{"CORVANTAPORTLIST", "6"}});
  ExpectReachedTheUpdate(r);
  EXPECT_TRUE(Has(r.out, "-- found unit (corvanta boot loader)\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Card Number=659"));
  EXPECT_FALSE(Has(r.out, "please turn the unit power off and on now"));
  EXPECT_TRUE(NoLockFiles());
}

TEST_F(ProgramSearch, BlankChipIsResetAndRefused) {
  StartSim(6, Scenario("blank-chip.scn"));
  Outcome r = RunProgram({"-y"}, {{"CORVANTAPORTLIST", "6"}});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "-- LPC chip firmware found\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Fatal Error: Cannot update this unit (blank mcu)\r\n"));
  EXPECT_FALSE(Has(r.out, "Connecting to Corvanta unit"));
  EXPECT_TRUE(NoLockFiles());
}

TEST_F(ProgramSearch, NoUnitAnywhereThenThePortTyped) {
  // Port 150 lies outside the scan; the user knows it.
  StartSim(150, Scenario("default.scn"));
  EmptyPort(5);
  // Typed when asked: the key checks of the search would take keys typed ahead.
  int fd = -1, keys = -1;
  Outcome r;
  pid_t pid = Start({"-y", "-d"}, fd, {}, &keys);
  ASSERT_TRUE(ReadUntil(fd, r.out, "Please enter COM port number (1,2,3...): ")) << r.out;
  ASSERT_EQ(::write(keys, "150\r\n", 5), 5);
  ::close(keys);
  r.code = Finish(pid, fd, r.out);
  ExpectReachedTheUpdate(r);
  EXPECT_TRUE(Has(r.out, "-- cannot find a Corvanta unit\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Please enter COM port number (1,2,3...): "));
  EXPECT_TRUE(Has(r.out, "-- COM150 entered by user\r\n"));
  EXPECT_TRUE(Has(r.out, "COM150 opened\r\n"));
  EXPECT_TRUE(Has(r.out, "RPC: ReadAdvancedInfo"));
  EXPECT_FALSE(fs::exists(SettingsFile()));  // a typed port is not remembered
  EXPECT_TRUE(NoLockFiles());

  // Nothing typed (end of input): the connection fails.
  Outcome none = RunProgram({"-y"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(Has(none.out, "Fatal Error: Unable to connect to Corvanta unit\r\n")) << none.out;
}

TEST_F(ProgramSearch, PortHeldByAnotherInstanceThenCtrlCInThePowerCycleWait) {
  // The first instance finds nothing on COM7 and waits for a power cycle,
  // holding the port; the second is told the port is busy; Ctrl-C then ends
  // the first and frees the port and its lock file.
  EmptyPort(7);
  int firstFd = -1;
  std::string first;
  pid_t firstPid = Start({"-y", "-d", "7"}, firstFd);
  // The request is written before the port is re-opened at 9600; the next
  // trace line comes when the port is held again, for about a minute.
  ASSERT_TRUE(ReadUntil(firstFd, first, "please turn the unit power off and on now")) << first;
  const size_t asked = first.find("please turn the unit power off and on now");
  ASSERT_TRUE(ReadUntil(firstFd, first, "RPC: ReadBootLoaderVersion\r\n", asked)) << first;
  const std::string lock = lockDir / "lockCorvantaCommPort7";
  EXPECT_TRUE(fs::exists(lock));

  Outcome second = RunProgram({"-y", "7"});
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(Has(second.out, "..........")) << second.out;
  EXPECT_TRUE(Has(second.out, "Fatal Error: COM7 is being used by another application\r\n")) << second.out;
  EXPECT_TRUE(fs::exists(lock));  // the holder's lock file stays

  ::kill(firstPid, SIGINT);
  EXPECT_EQ(Finish(firstPid, firstFd, first), 1);
  EXPECT_TRUE(Has(first, "\r\n-- stopped\r\n")) << first;
  EXPECT_FALSE(fs::exists(lock));
  // The port is free again.
  int fd = ::open(Link(7).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
