// The real program, started as a child process: console bytes, exit codes,
// the parameter file, the log folder, and signals under a pseudo-terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "frame/command_line.h"
#include "support/test_platform.h"

namespace {

using fwtest::ReadFile;
using fwtest::WriteFileBytes;

struct Result {
  int code = -1;
  std::string out;
};

// Every COM number the search can try, masked by a link to nowhere, so
// that the machine's own serial devices (and whatever else holds them at
// the moment) never take part: the port search then always finds nothing.
inline void MaskAllPorts(const std::string& comDir) {
  for (int n = 1; n <= 99; ++n)
    std::filesystem::create_symlink("/nonexistent/com" + std::to_string(n), comDir + "/com" + std::to_string(n));
}

// The child's environment: no port or rate from the caller's environment,
// and the port folder, lock folder and remembered port all inside the test.
inline void IsolateChild(const std::string& comDir, const std::string& lockDir, const std::string& configDir) {
  for (const char* name : {"CORVANTAPORT", "CORVANTAPORTLIST", "CORVANTABAUDRATE"}) ::unsetenv(name);
  ::setenv("CORVANTACOMDIR", comDir.c_str(), 1);
  ::setenv("CORVANTALOCKDIR", lockDir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", configDir.c_str(), 1);
}

// A copy of the program in a folder of its own, so that its logs land there.
class ProgramBinary : public ::testing::Test {
 protected:
  ProgramBinary() {
    std::filesystem::copy_file(FW_BINARY_DIR "/flashwright", binary);
    std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
    MaskAllPorts(comDir.path);
  }

  // Nothing of the run is left in the lock folder or the settings.
  bool LeftNothing() {
    return std::filesystem::is_empty(lockDir.path) && std::filesystem::is_empty(configDir.path);
  }

  // Runs the copy with stdin from /dev/null and stdout (and stderr) caught.
  Result Run(const std::vector<std::string>& args, const std::string& cwd = "",
             const std::string& pathVar = "") {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(pipeFds[1], 1);
      ::dup2(pipeFds[1], 2);
      ::close(pipeFds[0]);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(120);
      IsolateChild(comDir.path, lockDir.path, configDir.path);
      std::vector<char*> argv;
      std::vector<std::string> copy = args;
      std::string program = pathVar.empty() ? binary : "flashwright";
      copy.insert(copy.begin(), program);
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (!pathVar.empty()) {
        ::setenv("PATH", pathVar.c_str(), 1);
        ::execvp(argv[0], argv.data());
      } else {
        ::execv(argv[0], argv.data());
      }
      ::_exit(121);
    }
    ::close(pipeFds[1]);
    Result r;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n > 0) r.out.append(buf, size_t(n));
      else if (n == 0 || errno != EINTR) break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
    return r;
  }

  std::vector<std::string> Logs() {
    std::vector<std::string> names;
    fw::SystemFileSystem().Find(home.path + "/LogFiles", "*.log", names, nullptr);
    return names;
  }

  fwtest::TempDir home, comDir, lockDir, configDir;
  std::string binary = home / "flashwright";
};

TEST_F(ProgramBinary, BadOptionPrintsBannerUsageAndFatalErrorByteForByte) {
  Result r = Run({"-q"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Flashwright 6.11r04\r\n" + fw::UsageText() +
                       "Fatal Error: Incorrect arguments\r\n"
                       "Press Enter key to continue\r\n");
  EXPECT_EQ(r.out.substr(21, 57), "Usage: Flashwright [options] [Filename] [[COM]<port>]\r\n\r\n");
  EXPECT_TRUE(Logs().empty());
}

TEST_F(ProgramBinary, BadOptionAfterParameterFileWritesTheMessageBack) {
  const std::string job = home / "job.ini";  // an absolute path
  WriteFileBytes(job, "Station=4\r\nMessage=old\r\nOperator=kim\r\n");
  Result r = Run({job, "-q"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(ReadFile(job), "Station=4\r\nMessage=Incorrect arguments\r\nOperator=kim\r\n");
  EXPECT_FALSE(std::filesystem::exists(job + ".000"));

  // Named relative to the current folder.
  WriteFileBytes(job, "Message=old");
  r = Run({"job.ini", "-Z"}, home.path);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(ReadFile(job), "Message=Incorrect arguments\r\n");
}

TEST_F(ProgramBinary, WithoutAUnitTheRunEndsWithTheConnectionError) {
  Result r = Run({"-y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("-- cannot find a Corvanta unit\r\n"
                       "Please enter COM port number (1,2,3...): \r\n"
                       "COM0 is not present on this computer\r\n"
                       "Fatal Error: Unable to connect to Corvanta unit\r\n\r\n-- stopped\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(" opened"), std::string::npos) << r.out;  // no device of the machine was opened
  EXPECT_TRUE(LeftNothing());
  ASSERT_EQ(Logs().size(), 1u);
  std::string log = ReadFile(home.path + "/LogFiles/" + Logs()[0]);
  EXPECT_EQ(log.rfind(binary + " -y \r\n", 0), 0u);
  EXPECT_NE(log.find("Fatal Error: Unable to connect to Corvanta unit\r\n"), std::string::npos);
}

TEST_F(ProgramBinary, LogFolderIsBesideTheExecutableWhenStartedThroughPath) {
  fwtest::TempDir elsewhere;
  Result r = Run({"-y"}, elsewhere.path, home.path + ":/usr/bin:/bin");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(Logs().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path + "/LogFiles"));
}

// The program on a pseudo-terminal, as a user at a console would run it.
class OnTerminal {
 public:
  OnTerminal(const std::string& binary, const fwtest::TempDir& comDir, const fwtest::TempDir& lockDir,
             const fwtest::TempDir& configDir) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    ::grantpt(master_);
    ::unlockpt(master_);
    std::string slaveName = ::ptsname(master_);
    slave_ = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int tty = ::open(slaveName.c_str(), O_RDWR);
      ::ioctl(tty, TIOCSCTTY, 0);
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      ::close(master_);
      ::close(slave_);
      IsolateChild(comDir.path, lockDir.path, configDir.path);
      // A port that is not there: no search, no port question, and the run
      // ends at the connection step.
      ::execl(binary.c_str(), binary.c_str(), "255", static_cast<char*>(nullptr));
      ::_exit(121);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }

  // Reads the terminal until text shows (or the program ends, or a long
  // safety limit passes); true when it showed.
  bool ReadUntil(const std::string& text) {
    for (int i = 0; i < 600 && out.find(text) == std::string::npos; ++i) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;  // EIO: the program has gone
      out.append(buf, size_t(n));
    }
    return out.find(text) != std::string::npos;
  }
  // Waits until the program has put the terminal into single-key mode.
  bool WaitForRawMode() {
    for (int i = 0; i < 1000; ++i) {
      if (!(Attributes().c_lflag & ICANON)) return true;
      ::usleep(10000);
    }
    return false;
  }
  termios Attributes() {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  void Type(const std::string& keys) { EXPECT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // What the program wrote last may still be on its way through the
    // terminal (a kernel worker moves it, not the program's write): a mark
    // written after the program has gone arrives after all of it.
    const std::string mark = "<end of run>";
    EXPECT_EQ(::write(slave_, mark.data(), mark.size()), ssize_t(mark.size()));
    EXPECT_TRUE(ReadUntil(mark));
    if (size_t at = out.rfind(mark); at != std::string::npos) out.erase(at);
    // The terminal turns each LF into CR LF; compare the text as written.
    std::erase(out, '\r');
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  std::string out;

 private:
  int master_ = -1, slave_ = -1;
  bool reaped_ = false;
};

TEST_F(ProgramBinary, SignalDuringThePauseStopsAndRestoresTheTerminal) {
  // kill() for the termination and hang-up requests; Ctrl-C typed on the terminal for the break.
  const std::pair<int, const char*> cases[] = {{SIGTERM, nullptr}, {SIGHUP, nullptr}, {SIGINT, "\x03"}};
  for (auto [signal, typed] : cases) {
    OnTerminal term(binary, comDir, lockDir, configDir);
    ASSERT_TRUE(term.ReadUntil("Press Enter key to continue")) << term.out;
    ASSERT_TRUE(term.WaitForRawMode());
    if (typed) term.Type(typed);
    else ::kill(term.pid_, signal);
    EXPECT_EQ(term.Wait(), 1) << signal;
    // (The terminal itself shows a typed Ctrl-C as "^C".)
    size_t pause = term.out.find("Press Enter key to continue");
    EXPECT_NE(term.out.find("\n-- stopped\n", pause), std::string::npos) << signal << ": " << term.out;
    termios t = term.Attributes();
    EXPECT_TRUE(t.c_lflag & ICANON) << signal;
    EXPECT_TRUE(t.c_lflag & ECHO) << signal;
  }
  // Every run's log was complete: closed by the fatal error before the pause.
  auto logs = Logs();
  ASSERT_FALSE(logs.empty());
  for (auto& name : logs) {
    std::string log = ReadFile(home.path + "/LogFiles/" + name);
    EXPECT_NE(log.find("Fatal Error: Unable to connect to Corvanta unit\r\n"), std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  }
}

TEST_F(ProgramBinary, OneKeyEndsThePauseWithoutEnter) {
  OnTerminal term(binary, comDir, lockDir, configDir);
  ASSERT_TRUE(term.ReadUntil("Press Enter key to continue"));
  ASSERT_TRUE(term.WaitForRawMode());
  term.Type("x");
  EXPECT_EQ(term.Wait(), 1);
  EXPECT_NE(term.out.find("Press Enter key to continue"), std::string::npos);
  EXPECT_TRUE(term.Attributes().c_lflag & ICANON);
}

}  // namespace
