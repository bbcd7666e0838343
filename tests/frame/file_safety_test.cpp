// The real program against files that are not what they should be: links,
// FIFOs, devices and folders planted where it keeps its lock files and
// writes its parameter file; a run stopped while it waits for a held port;
// a copy installed where its users may not write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "frame/parameter_file.h"
#include "support/program_run.h"

namespace {

namespace fs = std::filesystem;
using fwtest::ReadFile;
using fwtest::WriteFileBytes;

const std::string kVictimText = "precious: not for the program\n";
const std::string kConnectError = "Message=Unable to connect to Corvanta unit\r\n";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The text of a link; empty when the path is not one.
std::string LinkText(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// Every entry below a folder, as paths relative to it.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(folder))
    names.insert(e.path().lexically_relative(folder).string());
  return names;
}

// The folders of one case: the caller's folder with its parameter file
// and a file that is not the program's, and the shared lock folder.
struct Scene {
  std::string work, job, victim, lock;
};

struct SpecialPath {
  const char* name;
  std::function<bool(const Scene&)> plant;  // false: cannot be made here
  int code;
  std::string said;                          // shown on the console
  std::function<void(const Scene&)> holds;   // what must hold afterwards
  std::set<std::string> work, locks;         // every entry left in the two folders
  bool bounded = false;                      // peak memory near that of a small file
};

class SpecialPaths : public ::testing::Test, protected fwtest::ProgramFolders {};

TEST_F(SpecialPaths, NothingPlantedIsFollowedTruncatedReplacedOrLeftBehind) {
  const std::string plainJob = "Station=4\r\nMessage=old\r\n";
  const std::string rewritten = "Station=4\r\n" + kConnectError;
  auto plainFile = [&](const Scene& s) {
    WriteFileBytes(s.job, plainJob);
    return true;
  };
  auto victimUnchanged = [](const Scene& s) { EXPECT_EQ(ReadFile(s.victim), kVictimText); };
  const size_t crCount = 1u << 20;

  const SpecialPath cases[] = {
      {"link planted as the temporary file",
       [&](const Scene& s) { return plainFile(s) && ::symlink(s.victim.c_str(), (s.job + ".000").c_str()) == 0; }, 2,
       "Fatal Error: Unable to connect",
       [&](const Scene& s) {
         victimUnchanged(s);
         EXPECT_TRUE(S_ISREG(ModeOf(s.job)));
         EXPECT_EQ(ReadFile(s.job), rewritten);
         EXPECT_EQ(LinkText(s.job + ".000"), s.victim);  // someone else's, left alone
       },
       {"job.ini", "job.ini.000", "victim"}, {}},
      {"parameter file of bare CRs",
       [&](const Scene& s) {
         // Written in pieces, so that this test's own memory stays as it was.
         std::ofstream out(s.job, std::ios::binary);
         const std::string chunk(4096, '\r');
         for (size_t i = 0; i < crCount / chunk.size(); ++i) out << chunk;
         return bool(out);
       },
       2, "Fatal Error: Unable to connect",
       [&](const Scene& s) {
         std::string expected;
         for (size_t i = 0; i < crCount; ++i) expected += "\r\n";
         EXPECT_EQ(ReadFile(s.job), expected + kConnectError);
       },
       {"job.ini", "victim"}, {}, true},
      {"link planted as the lock file",
       [&](const Scene& s) { return plainFile(s) && ::symlink(s.victim.c_str(), s.lock.c_str()) == 0; }, 2,
       "Cannot create lock file ",
       [&](const Scene& s) {
         victimUnchanged(s);
         EXPECT_EQ(LinkText(s.lock), s.victim);
       },
       {"job.ini", "victim"}, {"lockCorvantaCommPort5"}},
      {"FIFO as the lock file", [&](const Scene& s) { return plainFile(s) && ::mkfifo(s.lock.c_str(), 0666) == 0; },
       2, "Cannot create lock file ", [](const Scene& s) { EXPECT_TRUE(S_ISFIFO(ModeOf(s.lock))); },
       {"job.ini", "victim"}, {"lockCorvantaCommPort5"}},
      {"folder as the lock file", [&](const Scene& s) { return plainFile(s) && ::mkdir(s.lock.c_str(), 0777) == 0; },
       2, "Cannot create lock file ", [](const Scene& s) { EXPECT_TRUE(S_ISDIR(ModeOf(s.lock))); },
       {"job.ini", "victim"}, {"lockCorvantaCommPort5"}},
      {"FIFO as the parameter file", [](const Scene& s) { return ::mkfifo(s.job.c_str(), 0666) == 0; }, 1,
       "Cannot open file: ", [](const Scene& s) { EXPECT_TRUE(S_ISFIFO(ModeOf(s.job))); }, {"job.ini", "victim"},
       {}},
      {"character device as the parameter file",
       [](const Scene& s) { return ::mknod(s.job.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, 1,
       "Cannot open file: ", [](const Scene& s) { EXPECT_TRUE(S_ISCHR(ModeOf(s.job))); }, {"job.ini", "victim"},
       {}},
      {"folder as the parameter file", [](const Scene& s) { return ::mkdir(s.job.c_str(), 0777) == 0; }, 1,
       "Cannot open file: ", [](const Scene& s) { EXPECT_TRUE(S_ISDIR(ModeOf(s.job))); }, {"job.ini", "victim"},
       {}},
      {"parameter file of mode 0600",
       [&](const Scene& s) { return plainFile(s) && ::chmod(s.job.c_str(), 0600) == 0; }, 2,
       "Fatal Error: Unable to connect",
       [&](const Scene& s) {
         EXPECT_EQ(ReadFile(s.job), rewritten);
         EXPECT_EQ(ModeOf(s.job) & 07777, 0600u);
       },
       {"job.ini", "victim"}, {}},
      {"read-only parameter file (0444)",
       [&](const Scene& s) { return plainFile(s) && ::chmod(s.job.c_str(), 0444) == 0; }, 1,
       "INI File is locked: ",
       [&](const Scene& s) {
         EXPECT_EQ(ReadFile(s.job), plainJob);
         EXPECT_EQ(ModeOf(s.job) & 07777, 0444u);
       },
       {"job.ini", "victim"}, {}},
      {"parameter file that is a link to a file",
       [&](const Scene& s) {
         fs::create_directory(s.work + "/real");
         WriteFileBytes(s.work + "/real/target.ini", plainJob);
         return ::chmod((s.work + "/real/target.ini").c_str(), 0640) == 0 &&
                ::symlink("real/target.ini", s.job.c_str()) == 0;
       },
       2, "Fatal Error: Unable to connect",
       [&](const Scene& s) {
         EXPECT_EQ(LinkText(s.job), "real/target.ini");  // the link stays a link
         EXPECT_EQ(ReadFile(s.work + "/real/target.ini"), rewritten);
         EXPECT_EQ(ModeOf(s.work + "/real/target.ini") & 07777, 0640u);
       },
       {"job.ini", "real", "real/target.ini", "victim"}, {}},
      {"oversized parameter file",
       [](const Scene& s) {
         WriteFileBytes(s.job, std::string(fw::kMaxParameterFileBytes + 1, 'x'));
         return true;
       },
       1, "Cannot open file: ",
       [](const Scene& s) { EXPECT_EQ(ReadFile(s.job).size(), fw::kMaxParameterFileBytes + 1); },
       {"job.ini", "victim"}, {}},

  };

  // The first case's peak. (A child's peak includes this test's own size
  // when it was started, so the case measured against it comes next.)
  long baselineKiB = 0;
  for (const SpecialPath& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::TempDir work;
    Scene s{work.path, work / "job.ini", work / "victim", lockDir / "lockCorvantaCommPort5"};
    WriteFileBytes(s.victim, kVictimText);
    if (!c.plant(s)) {
      std::printf("[  SKIPPED ] %s: cannot be made here (%s)\n", c.name, std::strerror(errno));
      continue;
    }
    // Port 5 is masked: the run creates its lock file, finds no port and
    // ends with the connection error.
    fwtest::ChildProcess child = Start({"-d", "-y", s.job, "5"});
    rusage usage{};
    EXPECT_EQ(child.Finish(std::chrono::seconds(60), &usage), c.code) << child.output;
    EXPECT_NE(child.output.find(c.said), std::string::npos) << child.output;
    c.holds(s);
    EXPECT_EQ(Entries(work.path), c.work);
    EXPECT_EQ(Entries(lockDir.path), c.locks);
    // A file of a million empty lines is read one line at a time: its run
    // peaks near the run with a two-line file (it took about 100 bytes per
    // line, gigabytes for 50 MB).
    if (baselineKiB == 0) baselineKiB = usage.ru_maxrss;
    if (c.bounded) {
      EXPECT_LT(usage.ru_maxrss, baselineKiB + 16 * 1024) << "peak KiB, small file: " << baselineKiB;
    }
    for (const auto& entry : fs::directory_iterator(lockDir.path)) fs::remove_all(entry.path());
  }
}

// The program that holds a port: the device locked as every instance locks
// it, and its lock file in the lock folder.
class HeldPort : public ::testing::Test, protected fwtest::ProgramFolders {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    Unmask(1);
    ASSERT_EQ(::symlink(pty.name().c_str(), Link(1).c_str()), 0);
    holder = ::open(pty.name().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    WriteFileBytes(lockFile, "");
  }
  void TearDown() override {
    if (holder >= 0) ::close(holder);
  }
  fwtest::PseudoTerminal pty;
  int holder = -1;
  std::string lockFile = lockDir / "lockCorvantaCommPort1";
};

TEST_F(HeldPort, RunStoppedWhileWaitingLeavesTheHoldersLockFile) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    fwtest::ChildProcess waiting = Start({"-y", "1"});
    ASSERT_TRUE(waiting.ReadUntil("   LogFile")) << waiting.output;
    // Dots: it waits for the port.
    ASSERT_TRUE(waiting.ReadUntil("..", waiting.output.find("   LogFile"))) << waiting.output;
    waiting.Signal(signal);
    EXPECT_EQ(waiting.Finish(), 1) << waiting.output;
    EXPECT_NE(waiting.output.find("\r\n-- stopped\r\n"), std::string::npos) << waiting.output;
    EXPECT_TRUE(fs::exists(lockFile));
    EXPECT_EQ(Entries(lockDir.path), std::set<std::string>{"lockCorvantaCommPort1"});
  }
  // Every log tells of the wait, none of deleting the holder's file.
  for (const std::string& name : Logs())
    EXPECT_EQ(ReadFile(home / ("LogFiles/" + name)).find("deleting lock file"), std::string::npos);
}

// A run by another user than the one who owns the program's folder: as root
// the run drops to "nobody"; otherwise it is this user with the folder made
// read-only.
class OtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (!pw) GTEST_SKIP() << "no user \"nobody\" to run as";
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      drop = true;
    }
    fs::permissions(top.path, fs::perms(0755));
    for (const std::string& folder : {install, com, locks, state, home, config}) fs::create_directory(folder);
    fs::copy_file(FW_BINARY_DIR "/flashwright", install + "/flashwright");
    fs::permissions(install + "/flashwright", fs::perms(0755));
    fs::permissions(install, fs::perms(0555));
    fs::permissions(com, fs::perms(0755));
    fs::permissions(locks, fs::perms(0777));
    for (const std::string& folder : {state, home, config}) ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
    for (int port = 1; port <= 99; ++port)
      fs::create_symlink(com + "/.absent", com + "/com" + std::to_string(port));
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(install, fs::perms(0755), ec);  // so that the folder can go
  }

  fwtest::ChildProcess Run(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    fwtest::ChildSetup setup;
    setup.inChild = [this, env] {
      for (const char* name : {"CORVANTAPORT", "CORVANTAPORTLIST", "CORVANTABAUDRATE", "XDG_STATE_HOME"})
        ::unsetenv(name);
      ::setenv("CORVANTACOMDIR", com.c_str(), 1);
      ::setenv("CORVANTALOCKDIR", locks.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      ::setenv("HOME", home.c_str(), 1);
      for (auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(122);
    };
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), install + "/flashwright");
    return fwtest::ChildProcess(argv, setup);
  }

  fwtest::TempDir top;
  std::string install = top / "opt", com = top / "com", locks = top / "locks", state = top / "state",
              home = top / "home", config = top / "config";
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  bool drop = false;
};

TEST_F(OtherUser, InstalledCopyLogsUnderTheStateFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string logFolder;
  };
  const Case cases[] = {
      {{{"XDG_STATE_HOME", state}}, state + "/flashwright/LogFiles"},
      {{}, home + "/.local/state/flashwright/LogFiles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logFolder);
    fwtest::ChildProcess run = Run({"-y", "5"}, c.env);
    EXPECT_EQ(run.Finish(), 1) << run.output;
    EXPECT_NE(run.output.find("Fatal Error: Unable to connect to Corvanta unit"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Cannot create file"), std::string::npos) << run.output;
    std::vector<std::string> logs;
    fw::SystemFileSystem().Find(c.logFolder, "20*.log", logs, nullptr);
    ASSERT_EQ(logs.size(), 1u) << run.output;
    EXPECT_NE(ReadFile(c.logFolder + "/" + logs[0]).find("Fatal Error: Unable to connect"), std::string::npos);
    EXPECT_EQ(Entries(install), std::set<std::string>{"flashwright"});
  }
}

TEST_F(OtherUser, PortThisUserMayNotOpenSaysWhyOnce) {
  fwtest::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(::chmod(pty.name().c_str(), 0600), 0);
  if (!drop) {
    ASSERT_EQ(::chmod(pty.name().c_str(), 0), 0);
  }
  fs::remove(com + "/com5");
  fs::create_symlink(pty.name(), com + "/com5");
  // Named by the environment's list, then once more through the typed port.
  fwtest::ChildProcess run = Run({"-y"}, {{"CORVANTAPORTLIST", "5"}, {"XDG_STATE_HOME", state}});
  EXPECT_EQ(run.Finish(), 1) << run.output;
  const std::string hint = "COM5 (" + pty.name() + "): permission denied; to use it, join the group \"";
  size_t at = run.output.find(hint);
  EXPECT_NE(at, std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(hint, at + 1), std::string::npos) << run.output;
}

}  // namespace
