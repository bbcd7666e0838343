// The real program, started as a child process: console bytes, exit codes,
// the parameter file, the log folder, and signals under a pseudo-terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "frame/command_line.h"
#include "support/program_run.h"

namespace {

using fwtest::ReadFile;
using fwtest::WriteFileBytes;

struct Result {
  int code = -1;
  std::string out;
};

// A copy of the program in a folder of its own, so that its logs land there;
// every port masked, so the port search always finds nothing.
class ProgramBinary : public ::testing::Test, protected fwtest::ProgramFolders {
 protected:
  // Nothing of the run is left in the lock folder or the settings.
  bool LeftNothing() { return NoLockFiles() && std::filesystem::is_empty(configDir.path); }

  // Runs the copy with stdin from /dev/null and stdout (and stderr) caught;
  // in `cwd`, and found through `pathVar` as PATH, when given.
  Result Run(const std::vector<std::string>& args, const std::string& cwd = "", const std::string& pathVar = "") {
    fwtest::ChildSetup setup;
    setup.searchPath = !pathVar.empty();
    setup.inChild = [&] {
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(120);
      Isolate();
      if (!pathVar.empty()) ::setenv("PATH", pathVar.c_str(), 1);
    };
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), pathVar.empty() ? binary : "flashwright");
    fwtest::ChildProcess child(argv, setup);
    Result r;
    r.code = child.Finish();
    r.out = child.output;
    return r;
  }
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

// The program on a pseudo-terminal, as a user at a console would run it,
// with a port that is not there: no search, no port question, and the run
// ends at the connection step.
class OnTerminal {
 public:
  explicit OnTerminal(const fwtest::ProgramFolders& folders) : child_(folders.StartOnTerminal({"255"})) {
    EXPECT_TRUE(child_.started());
  }

  // Reads the terminal until text shows (or the program ends, or a long
  // safety limit passes); true when it showed.
  bool ReadUntil(const std::string& text) { return child_.ReadUntil(text, 0, std::chrono::seconds(60)); }
  // Waits until the program has put the terminal into single-key mode.
  bool WaitForRawMode() { return child_.WaitForRawMode(); }
  termios Attributes() { return child_.Attributes(); }
  void Type(const std::string& keys) { EXPECT_TRUE(child_.Type(keys)); }
  void Signal(int sig) { child_.Signal(sig); }
  int Wait() {
    int code = child_.Wait();
    EXPECT_TRUE(child_.DrainTerminal());
    // The terminal turns each LF into CR LF; compare the text as written.
    std::erase(child_.output, '\r');
    return code;
  }
  const std::string& out() const { return child_.output; }

 private:
  fwtest::ChildProcess child_;
};

TEST_F(ProgramBinary, SignalDuringThePauseStopsAndRestoresTheTerminal) {
  // kill() for the termination and hang-up requests; Ctrl-C typed on the terminal for the break.
  const std::pair<int, const char*> cases[] = {{SIGTERM, nullptr}, {SIGHUP, nullptr}, {SIGINT, "\x03"}};
  for (auto [signal, typed] : cases) {
    OnTerminal term(*this);
    ASSERT_TRUE(term.ReadUntil("Press Enter key to continue")) << term.out();
    ASSERT_TRUE(term.WaitForRawMode());
    if (typed) term.Type(typed);
    else term.Signal(signal);
    EXPECT_EQ(term.Wait(), 1) << signal;
    // (The terminal itself shows a typed Ctrl-C as "^C".)
    size_t pause = term.out().find("Press Enter key to continue");
    EXPECT_NE(term.out().find("\n-- stopped\n", pause), std::string::npos) << signal << ": " << term.out();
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
  OnTerminal term(*this);
  ASSERT_TRUE(term.ReadUntil("Press Enter key to continue"));
  ASSERT_TRUE(term.WaitForRawMode());
  term.Type("x");
  EXPECT_EQ(term.Wait(), 1);
  EXPECT_NE(term.out().find("Press Enter key to continue"), std::string::npos);
  EXPECT_TRUE(term.Attributes().c_lflag & ICANON);
}

}  // namespace
