// The entry's start-up and shutdown with the program's own unit services,
// in-process on a simulated port and virtual time: what is left open, what
// the log holds, and the exit code, for each way a run can end early.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>

#include "app/session.h"
#include "app/entry.h"
#include "platform/stop.h"
#include "sim/line_driver.h"
#include "support/test_platform.h"

namespace {

constexpr int kPort = 4;

struct ServicesRun {
  explicit ServicesRun(sim::InstallationConfig config) {
    p.env.vars["CORVANTALOCKDIR"] = lockDir;
    std::filesystem::create_directories(lockDir);
    driver = std::make_unique<sim::LineDriver>(ports.Add(kPort), std::move(config));
    driver->Start();
  }
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), p.dir / "flashwright");
    return fw::RunProgram(args, p.platform, fw::SessionFactory(p.platform, ports));
  }
  const std::string& Console() const { return p.console.out; }
  std::string Log() { return fwtest::ReadFile(p.LogPath()); }
  // The log was closed by the program: its last line end is the one the
  // close writes straight to the file, after the stamp of the line before.
  bool LogClosed() {
    const std::string log = Log();
    return log.size() >= 4 && log.compare(log.size() - 4, 4, ": \r\n") == 0;
  }
  bool PortLeftOpen() { return ports.Line(kPort)->HostOpen(); }
  bool LockFilesLeft() { return !std::filesystem::is_empty(lockDir); }

  fwtest::TestPlatform p;
  std::string lockDir = p.dir / "locks";
  fw::SimulatedPorts ports{p.clock};
  std::unique_ptr<sim::LineDriver> driver;
};

sim::InstallationConfig Unit() {
  sim::InstallationConfig config;
  config.connected.unitId = 5;
  config.connected.modbusAddress = 5;
  config.connected.rate = 19200;
  return config;
}

// Ordered: each text is found after the one before it.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    size_t found = text.find(part, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "\"" << part << "\" missing or out of order in:\n" << text;
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

TEST(EntryWithServices, BlankChipIsResetThenRefusedAndEverythingIsClosed) {
  sim::InstallationConfig config = Unit();
  config.connected.blank = true;
  config.connected.startState = sim::UnitState::RomLoader;
  ServicesRun run(config);
  EXPECT_EQ(run.Run({"-y", "-d", "4"}), 1);
  // The reset is tried (a blank chip has no reset call) before the fatal
  // error; the stop handler's text follows on the console only.
  EXPECT_TRUE(InOrder(run.Console(), {"-- LPC chip firmware found\r\n", "Unknown unit mode\r\n",
                                      "Fatal Error: Cannot update this unit (blank mcu)\r\n", "\r\n-- stopped\r\n"}));
  EXPECT_EQ(run.Console().find("Connecting to Corvanta unit"), std::string::npos);
  const std::string log = run.Log();
  EXPECT_TRUE(InOrder(log, {"Unknown unit mode\r\n", "Fatal Error: Cannot update this unit (blank mcu)\r\n"}));
  EXPECT_EQ(log.find("-- stopped"), std::string::npos);  // the fatal error had closed the log
  EXPECT_TRUE(run.LogClosed()) << log;
  EXPECT_FALSE(run.PortLeftOpen());
  EXPECT_FALSE(run.LockFilesLeft());
}

TEST(EntryWithServices, BlankChipWithAParameterFileWritesTheMessageBack) {
  sim::InstallationConfig config = Unit();
  config.connected.blank = true;
  config.connected.startState = sim::UnitState::RomLoader;
  ServicesRun run(config);
  const std::string job = run.p.dir / "job.ini";
  fwtest::WriteFileBytes(job, "Station=2\r\nMessage=\r\n");
  EXPECT_EQ(run.Run({"-y", job, "4"}), 2);
  EXPECT_EQ(fwtest::ReadFile(job), "Station=2\r\nMessage=Cannot update this unit (blank mcu)\r\n");
  EXPECT_TRUE(run.LogClosed());
  EXPECT_FALSE(run.PortLeftOpen());
  EXPECT_FALSE(run.LockFilesLeft());
}

TEST(EntryWithServices, SignalWhileThePortIsOpenStopsFreesThePortAndCompletesTheLog) {
  // Nothing answers on the given port: the connection waits for a power
  // cycle with the port held, and a Ctrl-C arrives 5 s into the wait.
  sim::InstallationConfig config = Unit();
  config.connected.startState = sim::UnitState::Off;
  ServicesRun run(config);
  bool heldAtTheSignal = false;
  run.p.clock.ScheduleIn(5'000'000'000ull, [&] {
    heldAtTheSignal = run.PortLeftOpen() && run.LockFilesLeft();
    fw::RequestStop(SIGINT);
  });
  EXPECT_EQ(run.Run({"-y", "4"}), 1);
  EXPECT_TRUE(heldAtTheSignal);
  EXPECT_TRUE(InOrder(run.Console(), {"please turn the unit power off and on now", "\r\n-- stopped\r\n"}));
  EXPECT_EQ(run.Console().find("Fatal Error"), std::string::npos);
  // The stop handler wrote into the log before closing it.
  EXPECT_TRUE(InOrder(run.Log(), {"please turn the unit power off and on now", "-- stopped\r\n"}));
  EXPECT_TRUE(run.LogClosed()) << run.Log();
  EXPECT_FALSE(run.PortLeftOpen());
  EXPECT_FALSE(run.LockFilesLeft());
  EXPECT_EQ(fw::StopRequested(), 0);  // nothing pending for a later run
}

TEST(EntryWithServices, NormalEndClosesPortAndLogBeforeThePause) {
  ServicesRun run(Unit());
  bool openAtThePause = true;
  run.p.console.onReadKey = [&] { openAtThePause = run.PortLeftOpen() || run.LockFilesLeft(); };
  EXPECT_EQ(run.Run({"-i", "4"}), 0) << run.Console();
  EXPECT_FALSE(openAtThePause);
  EXPECT_TRUE(InOrder(run.Console(), {"-- interrogating unit\r\n", "Press Enter key to continue"}));
  EXPECT_EQ(run.Console().find("-- stopped"), std::string::npos);
  EXPECT_TRUE(run.LogClosed());
  EXPECT_EQ(run.Log().find("Press Enter"), std::string::npos);
}

}  // namespace
