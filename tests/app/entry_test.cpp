/*
 * Tests RunProgram against a scripted unit layer and a test platform. They check the order of unit
 * calls, the one run mode picked from the options and the parameter file, and the exit codes 0, 1
 * and 2. They also check the Message written back to the parameter file, the final key pause, how
 * signals end a run through the stop handler, and what the log holds. A test that runs the program
 * more than once changes the calendar's second first, so each run gets its own log file.
 */
#include "app/entry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

#include "frame/runtime_fault.h"
#include "platform/stop.h"
#include "support/test_platform.h"

namespace {

using Calls = std::vector<std::string>;
using fwtest::ReadFile;
using fwtest::WriteFileBytes;

class Entry : public ::testing::Test {
 protected:
  // Puts a program name in front as argv[0] and runs the whole entry with the scripted unit
  // factory; the result is the exit code.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "flashwright");
    return fw::RunProgram(args, p.platform, units.Factory());
  }
  std::string Log() { return ReadFile(p.LogPath()); }
  bool Shows(const std::string& text) { return p.console.out.find(text) != std::string::npos; }
  // A signal that arrives while the program waits inside the named call.
  void SignalDuring(const std::string& call, int signal = SIGINT) {
    units.actions[call] = [signal](fw::Frame&) {
      fw::RequestStop(signal);
      fw::CheckStop();
    };
  }

  fwtest::TestPlatform p;
  fwtest::UnitScript units;
};

TEST_F(Entry, NormalRunFollowsTheStartUpAndShutdownOrder) {
  int signalsDuringRun = -1;
  // signalsDuringRun records how many handlers are installed while a unit call runs (1), compared
  // with after the run (0), which shows they are removed at shutdown.
  units.actions["FindUnit"] = [&](fw::Frame& f) {
    signalsDuringRun = p.signals.installed;
    EXPECT_EQ(f.options.packetTraceDepth, 1);
    EXPECT_TRUE(f.out.LogOpen());
  };
  EXPECT_EQ(Run({"-b57600", "COM3"}), 0);
  EXPECT_EQ(units.calls, (Calls{"FindUnit", "ConnectUnit", "ReadExtendedInfo", "ReadAdvancedInfo",
                                "FieldUpdateUnit", "ClosePort"}));
  EXPECT_EQ(units.link.portNumber, 3);
  EXPECT_EQ(units.link.connectionBaudRate, 57600);
  EXPECT_EQ(signalsDuringRun, 1);
  EXPECT_EQ(p.signals.installed, 0);
  EXPECT_EQ(p.console.out.rfind("Flashwright 6.11r04\r\n   LogFile         : ", 0), 0u);
  // The log is closed before the pause, the pause is the last thing shown.
  EXPECT_EQ(p.console.out.substr(p.console.out.size() - 29), "Press Enter key to continue\r\n");
  // The trailing 29 characters are "Press Enter key to continue" plus CR LF, and exactly one key
  // is read for it.
  EXPECT_EQ(p.console.keyReads, 1);
  // The log opens with the command line as given, followed by environment values.
  EXPECT_EQ(Log().rfind("flashwright -b57600 COM3 \r\n000000: COMPUTERNAME=BENCH7\r\n", 0), 0u);
  EXPECT_FALSE(Shows("-- stopped"));
}

TEST_F(Entry, RunsExactlyOneRunMode) {
  struct Case {
    std::vector<std::string> args;
    std::string forgewright;  // parameter file content, "" for none
    std::string mode;
    std::string text;
  };
  // The call at index 4, between ReadAdvancedInfo and ClosePort, is the run mode. -i wins over -x;
  // Forgewright=1 in the parameter file turns -i into the report with "nothing to do", while
  // Forgewright=no leaves interrogation.
  const Case cases[] = {
      {{}, "", "FieldUpdateUnit", ""},
      {{"-f"}, "", "FieldUpdateUnit(first)", ""},
      {{"-i"}, "", "Interrogate", "-- interrogating unit\r\n"},
      {{"-x"}, "", "ExtractLogs", ""},
      {{"-x", "-i"}, "", "Interrogate", "-- interrogating unit\r\n"},
      {{"-i"}, "Forgewright=1\r\n", "PrintUnitReport", "-- nothing to do\r\n"},
      {{"-i"}, "Forgewright=no\r\n", "Interrogate", "-- interrogating unit\r\n"},
  };
  int second = 0;
  for (const Case& c : cases) {
    units.calls.clear();
    p.console.out.clear();
    // The log file name comes from the calendar time, so each run needs a new second to get a new
    // log.
    p.calendar.now.second = ++second;  // one log per run
    auto args = c.args;
    // -y is added in every case so no run pauses for a key.
    args.push_back("-y");
    if (!c.forgewright.empty()) {
      WriteFileBytes(p.dir / "job.ini", c.forgewright);
      args.push_back(p.dir / "job.ini");
    }
    EXPECT_EQ(Run(args), 0);
    // ASSERT rather than EXPECT, so a short call list stops the test before calls[4] is read out
    // of range.
    ASSERT_EQ(units.calls.size(), 6u);
    EXPECT_EQ(units.calls[4], c.mode);
    if (!c.text.empty()) {
      EXPECT_TRUE(Shows(c.text)) << c.mode;
    }
    EXPECT_FALSE(Shows("Press Enter"));
  }
}

// An installation update that left a unit not updated ends normally (port
// closed, no stop handler) but with a failure code, and with a parameter file
// its "Message" says so, so that a calling program never takes it for success.
TEST_F(Entry, UpdateWithUnitsNotUpdatedEndsWithAFailureCode) {
  // A failed installation update gives exit code 1 without a parameter file. With one it gives 2
  // and a Message line is added; on success the file is left exactly as written.
  units.fieldUpdateResult = false;
  EXPECT_EQ(Run({"-y"}), 1);
  EXPECT_EQ(units.calls.back(), "ClosePort");
  EXPECT_FALSE(Shows("-- stopped"));
  p.calendar.now.second = 1;  // a second log
  WriteFileBytes(p.dir / "job.ini", "Caller=7\r\n");
  EXPECT_EQ(Run({"-y", p.dir / "job.ini"}), 2);
  EXPECT_EQ(ReadFile(p.dir / "job.ini"), "Caller=7\r\nMessage=Complete: some units could not be updated\r\n");
  units.fieldUpdateResult = true;
  WriteFileBytes(p.dir / "job.ini", "Caller=7\r\n");
  p.calendar.now.second = 2;
  EXPECT_EQ(Run({"-y", p.dir / "job.ini"}), 0);
  EXPECT_EQ(ReadFile(p.dir / "job.ini"), "Caller=7\r\n");
}

// Forgewright=TRUE also counts as manufacturing mode, and no key is read there even without -y.
TEST_F(Entry, ManufacturingModeSkipsThePause) {
  WriteFileBytes(p.dir / "job.ini", "Forgewright=TRUE\r\n");
  EXPECT_EQ(Run({p.dir / "job.ini"}), 0);
  EXPECT_FALSE(Shows("Press Enter"));
  EXPECT_EQ(p.console.keyReads, 0);
}

TEST_F(Entry, BlankChipOutsideManufacturingIsResetThenFatal) {
  units.mode = fw::modeBlankChip;
  EXPECT_EQ(Run({"-y"}), 1);
  // After the reset, ClosePort is expected twice, and the stop handler's text follows the fatal
  // error.
  EXPECT_EQ(units.calls, (Calls{"FindUnit", "ResetUnit", "ClosePort", "ClosePort"}));
  EXPECT_TRUE(Shows("Fatal Error: Cannot update this unit (blank mcu)\r\n"));
  EXPECT_TRUE(Shows("\r\n-- stopped"));
}

TEST_F(Entry, BlankChipInManufacturingIsProgrammedAndIdentifiedAfresh) {
  units.mode = fw::modeBlankChip;
  WriteFileBytes(p.dir / "job.ini", "Forgewright=1\r\n");
  EXPECT_EQ(Run({p.dir / "job.ini"}), 0);
  // In manufacturing the blank chip is programmed, identified and connected again, and the run
  // mode becomes the report.
  EXPECT_EQ(units.calls, (Calls{"FindUnit", "ProgramBlankChip", "IdentifyUnit", "ConnectUnit",
                                "ReadExtendedInfo", "ReadAdvancedInfo", "PrintUnitReport", "ClosePort"}));
  EXPECT_NE(Log().find("-- programming blank chip with Primewright\r\n"), std::string::npos);
  EXPECT_FALSE(Shows("-- programming blank chip"));  // Debug level, no -d
}

TEST_F(Entry, FatalErrorWithAndWithoutParameterFile) {
  units.connects = false;
  // Without -y and without a parameter file the run ends with code 1; the fatal text, the pause
  // and then the stop handler's text appear on the console.
  EXPECT_EQ(Run({}), 1);
  EXPECT_TRUE(Shows("Fatal Error: Unable to connect to Corvanta unit\r\nPress Enter key to continue\r\n"
                    "\r\n-- stopped\r\n"));
  // The log was closed by the fatal error and holds it all.
  std::string log = Log();
  EXPECT_NE(log.find("Fatal Error: Unable to connect to Corvanta unit\r\n"), std::string::npos);
  // The log ends on a line end but holds no stop text, because the fatal error closed it first.
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  EXPECT_EQ(log.find("-- stopped"), std::string::npos);

  const std::string job = p.dir / "job.ini";
  WriteFileBytes(job, "Station=4\r\nMessage=old\r\nOperator=kim\r\n");
  p.calendar.now.second = 1;
  // With a parameter file the code is 2, and only the Message value is replaced; the other lines
  // keep their content and order.
  EXPECT_EQ(Run({job}), 2);
  EXPECT_EQ(ReadFile(job), "Station=4\r\nMessage=Unable to connect to Corvanta unit\r\nOperator=kim\r\n");
}

TEST_F(Entry, YesSkipsThePauseAtTheEndAndAfterAFatalError) {
  EXPECT_EQ(Run({"-y"}), 0);
  units.connects = false;
  p.calendar.now.second = 1;
  EXPECT_EQ(Run({"-y"}), 1);
  EXPECT_FALSE(Shows("Press Enter"));
  EXPECT_EQ(p.console.keyReads, 0);
}

// Argument errors are found before the log is set up, so no log folder exists. The parameter file
// gets the message only when it comes before the bad argument; when it comes after, the code stays
// 1.
TEST_F(Entry, BadArgumentsShowTheUsageBeforeAnyLog) {
  EXPECT_EQ(Run({"-q"}), 1);
  EXPECT_TRUE(Shows("Usage: Flashwright [options] [Filename] [[COM]<port>]\r\n"));
  EXPECT_TRUE(Shows("Fatal Error: Incorrect arguments\r\nPress Enter key to continue\r\n"));
  EXPECT_FALSE(Shows("-- stopped"));
  EXPECT_TRUE(units.calls.empty());
  EXPECT_FALSE(p.fs.Exists(p.LogFolder()));

  const std::string job = p.dir / "job.ini";
  WriteFileBytes(job, "A=1\r\n");
  EXPECT_EQ(Run({job, "-b"}), 2);
  EXPECT_EQ(ReadFile(job), "A=1\r\nMessage=Incorrect arguments\r\n");
  EXPECT_EQ(Run({"-p2", job}), 1);  // the file came after the bad argument
}

TEST_F(Entry, SignalDuringTheRunEndsThroughTheStopHandler) {
  // For each signal the test expects exit 1, ClosePort last, stop text on the console and in the
  // log, no pause, and the stop request cleared for the next run.
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT};
  int second = 0;
  for (int signal : signals) {
    units.calls.clear();
    p.console.out.clear();
    p.calendar.now.second = ++second;
    SignalDuring("FieldUpdateUnit", signal);
    EXPECT_EQ(Run({}), 1) << signal;
    EXPECT_EQ(units.calls.back(), "ClosePort") << signal;
    EXPECT_TRUE(Shows("\r\n-- stopped\r\n")) << signal;
    EXPECT_FALSE(Shows("Press Enter")) << signal;
    std::string log = Log();
    EXPECT_NE(log.find("-- stopped\r\n"), std::string::npos) << signal;  // logged, then closed
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    EXPECT_EQ(fw::StopRequested(), 0);
  }
}

// A stop during the pause after a fatal error replaces the parameter file's code 2 with 1, though
// the Message has already been written.
TEST_F(Entry, SignalDuringThePauseAfterAFatalErrorStops) {
  units.connects = false;
  p.console.onReadKey = [] {
    fw::RequestStop(SIGTERM);
    fw::CheckStop();
  };
  const std::string job = p.dir / "job.ini";
  EXPECT_EQ(Run({job}), 1);  // the signal's code, not the fatal error's 2
  EXPECT_TRUE(Shows("Press Enter key to continue\r\n-- stopped\r\n"));
  EXPECT_EQ(ReadFile(job), "Message=Unable to connect to Corvanta unit\r\n");
}

// The log file name is built from the calendar time. If its folder cannot be created, the error
// goes to the error stream and the run ends with 1 before any unit call.
TEST_F(Entry, LogFolderThatCannotBeCreated) {
  p.fs.failCreateFolders.insert(p.LogFolder());
  EXPECT_EQ(Run({"-y"}), 1);
  EXPECT_TRUE(Shows("Cannot create file: " + p.LogFolder() + "/2026-12-07 06-39-59.log"));
  EXPECT_NE(p.console.err.find("Fatal error: "), std::string::npos);
  EXPECT_TRUE(units.calls.empty());
}

// When the parameter file cannot be replaced, its old content stays and a locked-file notice is
// shown; the code is 1, not 2.
TEST_F(Entry, ParameterFileThatCannotBeReplacedAfterAFatalError) {
  units.connects = false;
  const std::string job = p.dir / "job.ini";
  WriteFileBytes(job, "Message=old\r\n");
  p.fs.failMoveTo.insert(job);
  EXPECT_EQ(Run({"-y", job}), 1);
  EXPECT_TRUE(Shows("INI File is locked: " + job));
  EXPECT_TRUE(Shows("-- stopped"));
  EXPECT_EQ(ReadFile(job), "Message=old\r\n");
}

// An assert failure shows the file and line and waits for a key even under -y, and the parameter
// file gets no Message. A standard exception shows its what() text.
TEST_F(Entry, RuntimeFaultsEndWithExitOneAndNoMessage) {
  const std::string job = p.dir / "job.ini";
  WriteFileBytes(job, "A=1\r\n");
  units.actions["ReadAdvancedInfo"] = [](fw::Frame& f) { FW_ASSERT(f, 1 + 1 == 3); };
  EXPECT_EQ(Run({"-y", job}), 1);
  EXPECT_TRUE(Shows("Assert Failed: "));
  EXPECT_TRUE(Shows("entry_test.cpp:"));
  EXPECT_EQ(p.console.keyReads, 1);  // the report waits for a key even under -y
  EXPECT_TRUE(Shows("-- stopped"));
  EXPECT_EQ(ReadFile(job), "A=1\r\n");

  units.actions["ReadAdvancedInfo"] = [](fw::Frame&) { throw std::length_error("vector too long"); };
  p.calendar.now.second = 1;
  EXPECT_EQ(Run({"-y"}), 1);
  EXPECT_TRUE(Shows("vector too long: "));
}

// Trace text reaches the log only while portTraceDepth is above 0, and reaches the console only
// with -d.
TEST_F(Entry, TraceHookFollowsThePortTraceDepth) {
  units.actions["FindUnit"] = [](fw::Frame& f) {
    f.out.Trace("hidden");
    f.out.portTraceDepth = 1;
    f.out.Trace("port COM3 open failed");
    f.out.portTraceDepth = 0;
  };
  EXPECT_EQ(Run({"-y"}), 0);
  EXPECT_FALSE(Shows("port COM3"));  // no -d
  EXPECT_NE(Log().find("port COM3 open failed\r\n"), std::string::npos);
  EXPECT_EQ(Log().find("hidden"), std::string::npos);
  p.calendar.now.second = 1;
  EXPECT_EQ(Run({"-y", "-d"}), 0);
  EXPECT_TRUE(Shows("port COM3 open failed\r\n"));
}

}  // namespace
