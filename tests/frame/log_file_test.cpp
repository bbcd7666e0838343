/*
 * Checks the log's monthly clean-up and how the log is written: which dated names count as old,
 * when opening a log deletes old ones under a Cleanup.lck lock, and when a second run or a
 * leftover lock skips that step. It also covers failures that end the run, and the log's header,
 * time stamps, name and console levels. The fixture drives LogFile through a test platform whose
 * calendar, clock and file system the tests set and fault. Each test puts files in the log folder,
 * opens a log on a chosen date and checks what is left.
 */
#include "frame/log_file.h"

#include <gtest/gtest.h>

#include "support/test_platform.h"

namespace {

using fwtest::ReadFile;
using fwtest::WriteFileBytes;

// Each case gives a name and today's two-digit year and month. A same-year name is old when
// today's month minus its month is 3 or more, or below zero. A name from the year before is kept
// in January and February and is old from March.
TEST(LogCleanUp, DecidesWhichNamesAreOld) {
  struct Case {
    const char* name;
    int yy, mm;
    bool old;
  };
  const Case cases[] = {
      {"2026-05-01 10-00-00.log", 26, 5, false},  // this month
      {"2026-04-30 10-00-00.log", 26, 5, false},  // 1 month
      {"2026-03-01 10-00-00.log", 26, 5, false},  // 2 months
      {"2026-02-28 10-00-00.log", 26, 5, true},   // 5 - 2 = 3
      {"2026-06-01 10-00-00.log", 26, 5, true},   // from the future: negative
      {"2025-12-31 10-00-00.log", 26, 2, false},  // another year, in February: kept
      {"2025-12-31 10-00-00.log", 26, 1, false},
      {"2025-12-31 10-00-00.log", 26, 3, true},   // from March on: deleted
      {"2027-01-01 10-00-00.log", 26, 3, true},
      {"2026-xx.log", 26, 3, true},               // non-digit month reads as 0
      {"2026-xx.log", 26, 2, false},              // 2 - 0 = 2
      {"2026-1x.log", 26, 4, true},               // month 1
  };
  for (const Case& c : cases)
    EXPECT_EQ(fw::IsOldLogName(c.name, c.yy, c.mm), c.old) << c.name << " in " << c.yy << "-" << c.mm;
}

class LogFileTest : public ::testing::Test {
 protected:
  // The log folder is made on the real disk before any test puts files into it.
  LogFileTest() { p.fs.real.CreateFolders(folder); }
  void Put(const std::string& name) { WriteFileBytes(folder + "/" + name, "old log"); }
  bool Present(const std::string& name) { return p.fs.Exists(folder + "/" + name); }
  // Opens (and closes) a log on the given date; returns the exit code of
  // an end, or -1.
  int OpenOn(int year, int month, int day) {
    // The fixed time of day gives every log opened on the same date the same base name.
    p.calendar.now = fw::LocalTime{year, month, day, 6, 39, 59};
    fw::LogFile log(frame, p.calendar);
    try {
      // Open runs the clean-up and creates the log. A fatal error there throws ProgramExit instead
      // of returning.
      log.Open({"flashwright"});
    } catch (const fw::ProgramExit& e) {
      return e.code;
    }
    log.Close();
    return -1;
  }

  // Declared first because folder and frame below are built from its members, and members are
  // initialised in declaration order.
  fwtest::TestPlatform p;
  std::string folder = p.LogFolder();
  fw::Options options;
  fw::Frame frame{options, p.console, p.clock, p.env, p.fs};
};

// Day 21 leaves a three-month-old log alone. Day 22 deletes it (5 - 2 = 3), keeps March's (5 - 3 =
// 2), reports the path and removes its lock.
TEST_F(LogFileTest, CleansUpOnlyFromThe22nd) {
  Put("2026-02-10 08-00-00.log");
  Put("2026-03-10 08-00-00.log");
  OpenOn(2026, 5, 21);
  EXPECT_TRUE(Present("2026-02-10 08-00-00.log"));
  OpenOn(2026, 5, 22);
  EXPECT_FALSE(Present("2026-02-10 08-00-00.log"));
  EXPECT_TRUE(Present("2026-03-10 08-00-00.log"));
  EXPECT_NE(p.console.out.find("Deleting old log file: " + folder + "/2026-02-10 08-00-00.log"),
            std::string::npos);
  EXPECT_FALSE(Present("Cleanup.lck"));
}

// A December log is still kept on 28 February and is deleted on 22 March.
TEST_F(LogFileTest, LogsOfAnotherYearSurviveJanuaryAndFebruary) {
  Put("2025-12-10 08-00-00.log");
  OpenOn(2026, 2, 28);
  EXPECT_TRUE(Present("2025-12-10 08-00-00.log"));
  OpenOn(2026, 3, 22);
  EXPECT_FALSE(Present("2025-12-10 08-00-00.log"));
}

// Only regular, non-hidden files whose names start with 20 and end in .log are judged. The 1999
// file, other names, the dot file and a folder with a log name all stay. 2026-xx.log is old in
// March because its month reads as 0.
TEST_F(LogFileTest, TouchesOnlyVisibleFilesNamed20StarLog) {
  for (auto name : {"1999-01-01 00-00-00.log", "notes.log", "x2020-01.log", "2020-01-01.txt",
                    ".2020-01-01 00-00-00.log"})
    Put(name);
  std::filesystem::create_directory(folder + "/2020-01-01 00-00-00.log");
  Put("2026-xx.log");
  OpenOn(2026, 3, 25);
  for (auto name : {"1999-01-01 00-00-00.log", "notes.log", "x2020-01.log", "2020-01-01.txt",
                    ".2020-01-01 00-00-00.log", "2020-01-01 00-00-00.log"})
    EXPECT_TRUE(Present(name)) << name;
  EXPECT_FALSE(Present("2026-xx.log"));
}

// A failed deletion is passed over: the files before and after it still go, and the run carries on
// without an exit.
TEST_F(LogFileTest, PassesOverAFileItCannotDelete) {
  Put("2025-01-01 00-00-00.log");
  Put("2025-02-01 00-00-00.log");
  Put("2025-03-01 00-00-00.log");
  p.fs.failDelete.insert(folder + "/2025-02-01 00-00-00.log");
  EXPECT_EQ(OpenOn(2026, 6, 30), -1);  // ends, and without an error
  EXPECT_FALSE(Present("2025-01-01 00-00-00.log"));
  EXPECT_TRUE(Present("2025-02-01 00-00-00.log"));
  EXPECT_FALSE(Present("2025-03-01 00-00-00.log"));
  EXPECT_FALSE(Present("Cleanup.lck"));
}

// The first CleanUp holds Cleanup.lck while deleting. A second CleanUp started from inside its
// first deletion finds the lock and deletes nothing.
TEST_F(LogFileTest, OnlyOneOfTwoRunsCleans) {
  Put("2025-01-01 00-00-00.log");
  Put("2025-02-01 00-00-00.log");
  // While the first run deletes its first file, a second run cleans too.
  std::vector<std::string> secondDeleted;
  bool started = false;
  p.fs.onDelete = [&](const std::string& path) {
    // The flag limits the hook to the first log deletion, and the lock's own removal is filtered
    // out because its name does not contain .log.
    if (started || path.find(".log") == std::string::npos) return;
    started = true;
    fw::Options o2;
    fwtest::FakeConsole c2;
    fw::Frame second(o2, c2, p.clock, p.env, p.fs);
    secondDeleted = fw::LogFile::CleanUp(second, folder, fw::LocalTime{2026, 6, 30, 0, 0, 0});
  };
  auto firstDeleted = fw::LogFile::CleanUp(frame, folder, fw::LocalTime{2026, 6, 30, 0, 0, 0});
  EXPECT_TRUE(started);
  EXPECT_TRUE(secondDeleted.empty());
  EXPECT_EQ(firstDeleted.size(), 2u);
  EXPECT_FALSE(Present("Cleanup.lck"));
}

// A lock present before the run stops the clean-up: nothing is deleted and the lock is not
// removed.
TEST_F(LogFileTest, LockLeftByAnotherRunSkipsTheCleanUpAndIsLeftAlone) {
  Put("2025-01-01 00-00-00.log");
  Put("Cleanup.lck");
  OpenOn(2026, 6, 30);
  EXPECT_TRUE(Present("2025-01-01 00-00-00.log"));
  EXPECT_TRUE(Present("Cleanup.lck"));
}

// The lock taken before the folder search is still released when the search fails and the run ends
// with exit code 1.
TEST_F(LogFileTest, FolderThatCannotBeSearchedIsFatalAndReleasesTheLock) {
  p.fs.failFind = true;
  EXPECT_EQ(OpenOn(2026, 6, 30), 1);
  EXPECT_NE(p.console.out.find("Fatal Error: Cannot open directory: " + folder), std::string::npos);
  EXPECT_FALSE(Present("Cleanup.lck"));
}

// Each stamp is the milliseconds since Open, padded to six digits. It is written at the start of a
// line when the previous line ends. So the text written at 153 ms carries 000000, "done" carries
// 000153, and Close leaves an empty line stamped 1000153.
TEST_F(LogFileTest, NameHeaderAndStamps) {
  p.calendar.now = fw::LocalTime{2026, 12, 7, 6, 39, 59};
  p.clock.Sleep(5000);  // time zero is the opening, not the clock's start
  {
    fw::LogFile log(frame, p.calendar);
    log.Open({"/opt/fw/flashwright", "-d", "job.ini"});
    EXPECT_EQ(log.Path(), folder + "/2026-12-07 06-39-59.log");
    p.clock.Sleep(153);
    frame.out.Write(fw::Level::Info, "Connecting to Corvanta unit...\r\n");
    p.clock.Sleep(1000000);
    frame.out.Write(fw::Level::Always, "done\r\n");
    log.Close();
    log.Close();  // a second close does nothing
  }
  // The header is the arguments, each followed by a space, then the computer and user names from
  // the environment.
  EXPECT_EQ(ReadFile(folder + "/2026-12-07 06-39-59.log"),
            "/opt/fw/flashwright -d job.ini \r\n"
            "000000: COMPUTERNAME=BENCH7\r\n"
            "000000: USERNAME=tester\r\n"
            "000000: Connecting to Corvanta unit...\r\n"
            "000153: done\r\n"
            "1000153: \r\n");
  EXPECT_EQ(p.console.out.find("   LogFile         : "), 0u);
}

// A second log opened in the same second gets -2 before .log instead of reusing the first log's
// file.
TEST_F(LogFileTest, RunsStartedInTheSameSecondKeepTheirOwnLogs) {
  p.calendar.now = fw::LocalTime{2026, 12, 7, 6, 39, 59};
  fw::LogFile first(frame, p.calendar), second(frame, p.calendar);
  first.Open({"first"});
  first.Close();
  second.Open({"second"});
  second.Close();
  EXPECT_EQ(second.Path(), folder + "/2026-12-07 06-39-59-2.log");
  EXPECT_EQ(ReadFile(first.Path()).rfind("first \r\n", 0), 0u);
  EXPECT_EQ(ReadFile(second.Path()).rfind("second \r\n", 0), 0u);
}

// The prefix is 21 characters wide, so after the first 58 characters of a name the rest goes on a
// new line indented by 21 spaces.
TEST_F(LogFileTest, LongNamesSplitAfter58Characters) {
  const std::string shortName(58, 'a');
  EXPECT_EQ(fw::LogFileLine(shortName), "   LogFile         : " + shortName + "\r\n");
  const std::string longName = std::string(58, 'b') + "tail.log";
  EXPECT_EQ(fw::LogFileLine(longName),
            "   LogFile         : " + std::string(58, 'b') + "\r\n" + std::string(21, ' ') + "tail.log\r\n");
}

// Silent hides Info, debug adds Debug and detail adds Detail on the console. The log takes every
// level except Console.
TEST_F(LogFileTest, LevelsOnTheConsoleFollowTheOptionsAndAllReachTheLog) {
  struct Case {
    bool silent, debug, detail;
    std::string console;
  };
  const Case cases[] = {
      {false, false, false, "always info console"},
      {true, false, false, "always console"},
      {false, true, false, "always info debug console"},
      {false, true, true, "always info debug detail console"},
      {true, true, true, "always debug detail console"},
  };
  int run = 0;
  for (const Case& c : cases) {
    fwtest::FakeConsole console;
    fw::Options o;
    o.silent = c.silent;
    o.debugOn = c.debug;
    o.detailedDebugOn = c.detail;
    fw::Frame f(o, console, p.clock, p.env, p.fs);
    // A new second for each case gives each case's log a name of its own.
    p.calendar.now = fw::LocalTime{2026, 1, 1, 0, 0, ++run};
    fw::LogFile log(f, p.calendar);
    log.Open({"fw"});
    // Clearing drops the LogFile line, but its line end is still pending and is printed before the
    // first text.
    console.out.clear();
    f.out.Write(fw::Level::Always, "always ");
    f.out.Write(fw::Level::Info, "info ");
    f.out.Write(fw::Level::Debug, "debug ");
    f.out.Write(fw::Level::Detail, "detail ");
    f.out.Write(fw::Level::Console, "console");
    log.Close();
    EXPECT_EQ(console.out, "\r\n" + c.console);  // the log line's end was pending
    std::string logged = ReadFile(log.Path());
    EXPECT_NE(logged.find("always info debug detail \r\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("console"), std::string::npos);
  }
}

// When the log cannot be created, the run ends with exit code 1, prints the path on the console
// and puts the system's error text on the error stream.
TEST_F(LogFileTest, FileThatCannotBeCreatedEndsWithExitOne) {
  p.calendar.now = fw::LocalTime{2026, 12, 7, 6, 39, 59};
  const std::string name = folder + "/2026-12-07 06-39-59.log";
  p.fs.failCreate.insert(name);
  EXPECT_EQ(OpenOn(2026, 12, 7), 1);
  EXPECT_NE(p.console.out.find("Cannot create file: " + name), std::string::npos);
  EXPECT_EQ(p.console.err, "Fatal error: Permission denied\r\n");
}

}  // namespace
