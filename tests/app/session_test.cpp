// The entry's find, identify and connect steps with the program's own unit
// services, in-process on simulated ports and virtual time.
#include <gtest/gtest.h>

#include <memory>

#include "app/session.h"
#include "app/entry.h"
#include "sim/line_driver.h"
#include "support/test_platform.h"

namespace {

struct ProgramRun {
  explicit ProgramRun(sim::InstallationConfig config) {
    // The installation sits on port 4, which is why the tests expect "COM4 opened" and a saved
    // CommPort of "4".
    driver = std::make_unique<sim::LineDriver>(ports.Add(4), std::move(config));
    driver->Start();
  }
  int Run(std::vector<std::string> args) {
    // Puts the program path in front as argument zero, so callers pass only the options.
    args.insert(args.begin(), p.dir / "flashwright");
    // Returns RunProgram's exit code, with sessions built over the same simulated ports the driver
    // answers on.
    return fw::RunProgram(args, p.platform, fw::SessionFactory(p.platform, ports));
  }
  bool Shows(const std::string& text) const { return p.console.out.find(text) != std::string::npos; }

  fwtest::TestPlatform p;
  fw::SimulatedPorts ports{p.clock};
  std::unique_ptr<sim::LineDriver> driver;
};

// The base unit: id and Modbus address 5 at 19200 baud, which each test changes as it needs.
sim::InstallationConfig Unit() {
  sim::InstallationConfig config;
  config.connected.unitId = 5;
  config.connected.modbusAddress = 5;
  config.connected.rate = 19200;
  return config;
}

TEST(Session, PlainRunFindsConnectsAndReadsTheUnit) {
  ProgramRun run(Unit());
  // The console output is printed when the exit code differs, to show how far the run got.
  EXPECT_EQ(run.Run({"-y", "-d"}), 1) << run.p.console.out;
  EXPECT_TRUE(run.Shows("COM4 opened\r\n"));
  EXPECT_TRUE(run.Shows("Connecting to Corvanta unit...\r\n"));
  // Steps 11 and 12: the unit's information, then its extended and advanced information.
  EXPECT_LT(run.p.console.out.find("RPC: ReadUnitInfo"), run.p.console.out.find("RPC: ReadExtendedInfo"));
  // A missing text gives npos, the largest size_t, so it can never look as if it came first.
  EXPECT_LT(run.p.console.out.find("RPC: ReadExtendedInfo"), run.p.console.out.find("RPC: ReadAdvancedInfo"));
  // The port that was found is stored in the settings as its number only.
  EXPECT_EQ(run.p.settings.values["CommPort"], "4");
  EXPECT_FALSE(run.ports.Line(4)->HostOpen());  // closed at the end
}

// Run modes this version does not carry end with a fatal error (exit code 1,
// or 2 with the text in the parameter file), never as a successful run.
TEST(Session, RunModesNotYetAvailableEndWithAFatalError) {
  struct Case {
    std::vector<std::string> args;
    bool blankChip;
    std::string parameters;  // parameter file content, none when empty
    std::string message;
    int code;
  };
  // The third case shows that a parameter file turns exit code 1 into 2.
  const Case cases[] = {
      {{"-y"}, false, "", "Updating units is not available in this version", 1},
      {{"-y", "-f"}, false, "", "Updating units is not available in this version", 1},
      {{"-y"}, false, "Caller=1\r\n", "Updating units is not available in this version", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.code));
    sim::InstallationConfig config = Unit();
    if (c.blankChip) {
      config.connected.blank = true;
      config.connected.startState = sim::UnitState::RomLoader;
    }
    // A fresh run for each case, so no console output or port state carries over from one case to
    // the next.
    ProgramRun run(config);
    std::vector<std::string> args = c.args;
    std::string parameterFile = run.p.dir / "job.ini";
    if (!c.parameters.empty()) {
      fwtest::WriteFileBytes(parameterFile, c.parameters);
      // The parameter file is passed last, after the options, and only when the case gives it
      // content.
      args.push_back(parameterFile);
    }
    EXPECT_EQ(run.Run(args), c.code) << run.p.console.out;
    EXPECT_TRUE(run.Shows("Fatal Error: " + c.message + "\r\n")) << run.p.console.out;
    if (!c.parameters.empty()) {
      // The fatal message is also written back into the parameter file as a Message= line ending
      // in CRLF.
      EXPECT_NE(fwtest::ReadFile(parameterFile).find("Message=" + c.message + "\r\n"), std::string::npos);
    }
    // The port is closed even when the run ends with a fatal error.
    EXPECT_FALSE(run.ports.Line(4)->HostOpen());
  }
}

TEST(Session, BlankChipOutsideManufacturingModeIsRefused) {
  sim::InstallationConfig config = Unit();
  config.connected.blank = true;
  // A blank chip starting in its ROM loader is seen as LPC firmware and refused before any
  // connection to the unit is tried.
  config.connected.startState = sim::UnitState::RomLoader;
  ProgramRun run(config);
  EXPECT_EQ(run.Run({"-y"}), 1);
  EXPECT_TRUE(run.Shows("-- LPC chip firmware found\r\n"));
  EXPECT_TRUE(run.Shows("Fatal Error: Cannot update this unit (blank mcu)\r\n"));
  EXPECT_FALSE(run.Shows("Connecting to Corvanta unit"));
  EXPECT_FALSE(run.ports.Line(4)->HostOpen());
}

TEST(Session, NoUnitEndsWithTheConnectionError) {
  sim::InstallationConfig config = Unit();
  config.connected.startState = sim::UnitState::Off;
  ProgramRun run(config);
  EXPECT_EQ(run.Run({"-y"}), 1);
  EXPECT_TRUE(run.Shows("-- cannot find a Corvanta unit\r\n"));
  EXPECT_TRUE(run.Shows("Fatal Error: Unable to connect to Corvanta unit\r\n"));
  // With no unit found, nothing is saved, CommPort included.
  EXPECT_TRUE(run.p.settings.values.empty());
}

// Builds a Session directly, with no program run, to check that each command-line link field lands
// in the link field of the same meaning.
TEST(Session, CommandLineLinkFieldsReachTheLink) {
  fwtest::TestPlatform p;
  fw::SimulatedPorts ports{p.clock};
  fw::Options options;
  fw::Frame frame(options, p.console, p.clock, p.env);
  fw::LinkArguments args;
  args.portNumber = 9;
  args.connectionBaudRate = 57600;
  args.baudRateGiven = 1;
  args.evenParity = 1;
  args.programmerBaudRate = 230400;
  args.currentUnitAddress = 44;
  fw::Session units(frame, args, p.platform, ports);
  EXPECT_EQ(units.link().PortNumber, 9);
  EXPECT_EQ(units.link().ConnectionBaudRate, 57600);
  EXPECT_EQ(units.link().BaudRateGiven, 1);
  EXPECT_EQ(units.link().EvenParity, 1);
  EXPECT_EQ(units.link().ProgrammerBaudRate, 230400);
  EXPECT_EQ(units.link().currentUnitAddress, 44);
}

}  // namespace
