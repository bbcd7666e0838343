// Interrogation on the simulated line and the virtual clock: the connected
// unit and the units on its bus are stand-in units; the reboot into the boot
// loader is the connection layer's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "connect/connection.h"
#include "sim/line_driver.h"
#include "sim/scenario.h"
#include "support/fake_console.h"
#include "support/fake_environment.h"
#include "support/standin_run.h"
#include "support/test_platform.h"
#include "unit/calls.h"
#include "unit/info_calls.h"
#include "program/selection.h"
#include "update/interrogate.h"
#include "update/interrogation_cases.h"

namespace {

using updatetest::Lines;

constexpr uint64_t kMs = 1'000'000;

// Compares line by line, so that a difference names the first line that differs.
void ExpectLines(const std::string& actual, const std::vector<std::string>& expected) {
  const std::vector<std::string> lines = Lines(actual);
  for (size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
    const std::string got = i < lines.size() ? lines[i] : "<missing>";
    const std::string want = i < expected.size() ? expected[i] : "<none>";
    ASSERT_EQ(got, want) << "line " << i + 1 << " of:\n" << actual;
  }
}

sim::UnitConfig Transmitter(uint8_t id, int16_t version = 611) {
  sim::UnitConfig u;
  u.name = "KX2 " + std::to_string(id);
  u.unitId = id;
  u.modbusAddress = id;
  u.card = 648;
  u.circuit = 6;
  u.mcuType = 5;  // LPC1768
  u.bootLoaderVersion = 3;
  u.product = 61;
  u.softwareVersion = version;
  u.serialNumber = 100000 + id;
  u.informationText = "bay " + std::to_string(id);
  u.rate = 19200;
  return u;
}

// One installation on the far end of a simulated line, and the run's link,
// remote-call context and connected-unit record.
struct Rig : fwtest::StandInRun {
  explicit Rig(const sim::InstallationConfig& config) : StandInRun(config), config_(config) {
    options.yesToPrompts = true;  // no pause after a fatal error
  }

  // The record as the entry hands it over: connected, extended and advanced
  // information read.
  void Connect() {
    unit.Mode = fw::modeCorvanta;
    unit.UnitId = config_.connected.unitId;
    if (!fw::ReadUnitInfo(rpc, unit)) throw std::runtime_error("the connected unit did not answer");
    fw::ReadExtendedInfo(rpc, unit);
    fw::ReadAdvancedInfo(rpc, unit);
    console.out.clear();
  }

  // The connection layer's reboot into the boot loader, counted.
  fw::InitialiseForUpdateFn Reboot() {
    return [this](fw::UnitInfo& u) {
      ++reboots;
      return fw::InitialiseForUpdate(connection, u);
    };
  }

  // The exit code of a run that ends, or -1.
  int Interrogate(fw::InitialiseForUpdateFn reboot = {}) {
    try {
      fw::InterrogateUnit(rpc, unit, reboot ? reboot : Reboot());
    } catch (const fw::ProgramExit& e) {
      return e.code;
    }
    return -1;
  }

  sim::Unit& Connected() { return driver->installation().Connected(); }
  uint64_t Requests(uint32_t kind) {
    auto& byKind = driver->installation().Stats().requestsByKind;
    auto it = byKind.find(kind);
    return it == byKind.end() ? 0 : it->second;
  }

  sim::InstallationConfig config_;
  fwtest::FakeSettings settings;
  fw::Connection connection{rpc, settings};
  fw::UnitInfo unit;
  int reboots = 0;
};

sim::InstallationConfig Installation(sim::UnitConfig connected, std::vector<sim::UnitConfig> remotes = {}) {
  sim::InstallationConfig config;
  config.name = "interrogation";
  config.connected = std::move(connected);
  config.remotes = std::move(remotes);
  return config;
}

// Drops every reply of one kind, up to `count` of them.
void DropReplies(sim::InstallationConfig& config, uint32_t kind, uint32_t count) {
  for (uint32_t n = 1; n <= count; ++n) config.faults.dropReplies.push_back({kind, n});
}

}  // namespace

// Every installation of the table, as the -i run mode prints it.
class Interrogation : public ::testing::TestWithParam<updatetest::InterrogationCase> {};

TEST_P(Interrogation, PrintsTheReportsOfTheInstallation) {
  const updatetest::InterrogationCase& c = GetParam();
  sim::InstallationConfig config;
  std::string error;
  ASSERT_TRUE(sim::ParseScenario(c.scenario, &config, &error)) << error;
  Rig r(config);
  r.Connect();
  EXPECT_EQ(r.Interrogate(), -1) << r.console.out;
  ExpectLines(r.console.out, c.expected);

  // Only a unit without its full identity goes through its boot loader, and
  // it is given back to its software.
  EXPECT_EQ(r.reboots, c.rebootsIntoBootLoader ? 1 : 0);
  EXPECT_EQ(r.Requests(0x1032), c.rebootsIntoBootLoader ? 1u : 0u);
  r.clock.AdvanceNs(3000 * kMs);
  EXPECT_EQ(r.Connected().State(), sim::UnitState::Software);
}

INSTANTIATE_TEST_SUITE_P(Installations, Interrogation, ::testing::ValuesIn(updatetest::InterrogationCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// The connected unit answers everything but its advanced information: the
// units on its bus are still listed and reported, then the connected unit is
// reported from its boot loader (what the boot loader knows) and restarted.
TEST(InterrogateUnit, AUnitWithoutAdvancedInformationIsReportedFromItsBootLoader) {
  sim::InstallationConfig config = Installation(Transmitter(5), {Transmitter(9)});
  DropReplies(config, 0x1014, 16);  // the entry's reading and the interrogation's
  Rig r(config);
  r.Connect();
  EXPECT_EQ(r.Interrogate(), -1) << r.console.out;
  ExpectLines(r.console.out, {"Corvanta Unit(s) found: 9",
                              "Corvanta Unit: 9",
                              "   Unit Type       : KX2 Transmitter",
                              "   Card            : c648r6A2",
                              "   Software        : v6.11r04",
                              "   Serial No       : 100009",
                              "   Build time      : 2023-04-17 09:05:00",
                              "   Build increment : 3",
                              "   Information     : bay 9",
                              "   Modbus Address  : 9",
                              "   Boot loader     : v3 r23",
                              "   MCU Type        : LPC1768",
                              "Corvanta Unit: 5",
                              "   Unit Type       : KX2 Transmitter",
                              "   Card            : c648r6",
                              "   Software        : v6.11r00",
                              "   Boot loader     : v3 r23",
                              "   MCU Type        : LPC1768"});
  EXPECT_EQ(r.reboots, 1);
  EXPECT_EQ(r.Requests(0x101C), 1u);  // asked whether its line is a virtual COM port
  EXPECT_EQ(r.unit.Mode, fw::modeUnknown);  // restarted: to be found again before another call
  r.clock.AdvanceNs(3000 * kMs);
  EXPECT_EQ(r.Connected().State(), sim::UnitState::Software);
}

// Whether the line is a USB virtual COM port can only be asked of software
// 6.06 and later; older software is taken into its boot loader regardless.
TEST(InterrogateUnit, OnlySoftwareThatKnowsItsLineIsAskedAboutAVirtualComPort) {
  struct Case {
    int16_t version;
    bool virtualCom;
    bool reboots;
  } cases[] = {{611, true, false}, {611, false, true}, {520, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.virtualCom ? " on a virtual COM port" : " on a serial port"));
    sim::UnitConfig unit = Transmitter(5, c.version);
    unit.virtualCom = c.virtualCom;
    sim::InstallationConfig config = Installation(unit);
    DropReplies(config, 0x1014, 16);
    Rig r(config);
    r.Connect();
    EXPECT_EQ(r.Interrogate(), -1) << r.console.out;
    EXPECT_EQ(r.Requests(0x101C), c.version >= 606 ? 1u : 0u);
    EXPECT_EQ(r.reboots, c.reboots ? 1 : 0);
    EXPECT_EQ(r.Requests(0x1011), c.reboots ? 1u : 0u);
    if (!c.reboots) {
      EXPECT_EQ(r.console.out, "");
      EXPECT_EQ(r.unit.Mode, fw::modeCorvanta);
    }
  }
}

TEST(InterrogateUnit, TheBootLoaderPathEndsTheRunWhenItCannotBeCompleted) {
  struct Case {
    const char* message;
    bool rebootFails;
    uint32_t resetRepliesDropped;
    bool reported;
  } cases[] = {
      {"Unable to initialise Corvanta unit", true, 0, false},
      {"Unable to restart unit", false, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    sim::InstallationConfig config = Installation(Transmitter(5, 520));
    DropReplies(config, 0x1032, c.resetRepliesDropped);
    Rig r(config);
    r.Connect();
    fw::InitialiseForUpdateFn reboot = r.Reboot();
    if (c.rebootFails) reboot = [](fw::UnitInfo&) { return false; };
    EXPECT_EQ(r.Interrogate(reboot), 1);
    const std::vector<std::string> lines = Lines(r.console.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Corvanta Unit: 5");
    EXPECT_EQ(lines.back(), std::string("Fatal Error: ") + c.message);
    EXPECT_EQ(r.console.out.find("   Unit Type") != std::string::npos, c.reported) << r.console.out;
  }
}

// A connection layer that gives no reboot at all cannot interrogate old software.
TEST(InterrogateUnit, WithoutARebootOldSoftwareCannotBeInterrogated) {
  Rig r(Installation(Transmitter(5, 520)));
  r.Connect();
  try {
    fw::InterrogateUnit(r.rpc, r.unit, {});
    ADD_FAILURE() << "the run went on";
  } catch (const fw::ProgramExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_EQ(Lines(r.console.out).back(), "Fatal Error: Unable to initialise Corvanta unit");
}

TEST(ShowListedUnit, AUnitThatDoesNotAnswerGetsOnlyItsHeading) {
  Rig r(Installation(Transmitter(5)));
  r.Connect();
  fw::ShowListedUnit(r.rpc, 77);
  ExpectLines(r.console.out, {"Corvanta Unit: 77"});
}

// A listed unit that has dropped off the bus is skipped; the units after it
// are still shown.
TEST(InterrogateUnit, AListedUnitThatDoesNotAnswerIsSkipped) {
  sim::InstallationConfig config = Installation(Transmitter(5), {Transmitter(9), Transmitter(12), Transmitter(3)});
  // Unit information replies: #1 the connected unit, #2 unit 9, #3 to #6 unit 12.
  for (uint32_t n = 3; n <= 6; ++n) config.faults.dropReplies.push_back({0x1010, n});
  Rig r(config);
  r.Connect();
  EXPECT_EQ(r.Interrogate(), -1) << r.console.out;
  std::vector<std::string> headings;
  for (const std::string& line : Lines(r.console.out))
    if (line.rfind("Corvanta Unit", 0) == 0 || line.rfind("   Serial No", 0) == 0) headings.push_back(line);
  EXPECT_EQ(headings, (std::vector<std::string>{"   Serial No       : 100005", "Corvanta Unit(s) found: 9 12 3",
                                                "Corvanta Unit: 9", "   Serial No       : 100009", "Corvanta Unit: 12",
                                                "Corvanta Unit: 3", "   Serial No       : 100003"}))
      << r.console.out;
}

// The programmer an update would use is named before each report; a unit for
// which none is carried is still reported, and the units after it too.
TEST(InterrogateUnit, AUnitWithoutACarriedProgrammerIsStillReported) {
  sim::UnitConfig kn6 = Transmitter(4);
  kn6.card = 685;
  kn6.mcuType = 15;
  sim::UnitConfig tester = Transmitter(6);
  tester.softwareFlags = 0x81;  // card tester software
  Rig r(Installation(Transmitter(5), {kn6, tester, Transmitter(9)}));
  r.Connect();
  r.options.debugOn = true;
  EXPECT_EQ(r.Interrogate(), -1) << r.console.out;

  // Debug lines in the order they came, and each unit's heading.
  std::vector<std::string> seen;
  for (const std::string& line : Lines(r.console.out))
    if (line.rfind("-- ", 0) == 0 || line.rfind("Corvanta Unit", 0) == 0 || line.rfind("   Unit Type", 0) == 0)
      seen.push_back(line);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "-- selected flash programmer for KX2 LPC1768 C3",
                      "   Unit Type       : KX2 Transmitter",
                      "Corvanta Unit(s) found: 4 6 9",
                      "Corvanta Unit: 4",
                      "-- no flash programmer is carried for this unit",
                      "   Unit Type       : KN6 Remote I/O Unit",
                      "Corvanta Unit: 6",
                      "-- needs flash programmer for TESTER",
                      "-- no flash programmer is carried for this unit",
                      "   Unit Type       : KX2 Transmitter",
                      "Corvanta Unit: 9",
                      "-- selected flash programmer for KX2 LPC1768 C3",
                      "   Unit Type       : KX2 Transmitter",
                  }))
      << r.console.out;
  EXPECT_NE(r.console.out.find("                     - card tester software\r\n"), std::string::npos);
}

// Old software on a board with a pre-production boot loader: no programmer
// is carried for it, and the unit must still be given back to its software.
TEST(InterrogateUnit, APreProductionBoardInItsBootLoaderIsStillRestarted) {
  sim::UnitConfig board = Transmitter(5, 520);
  board.bootFlags = 0x82;
  Rig r(Installation(board));
  r.Connect();
  EXPECT_EQ(r.Interrogate(), -1) << r.console.out;
  const std::vector<std::string> lines = Lines(r.console.out);
  EXPECT_EQ(lines.back(), "                     - pre-production boot loader") << r.console.out;
  EXPECT_EQ(r.Requests(0x1032), 1u);
  r.clock.AdvanceNs(3000 * kMs);
  EXPECT_EQ(r.Connected().State(), sim::UnitState::Software);
}

// The interrogation's check must agree with the update's selection on every
// record: where it says a programmer is found, the selection finds it; where
// it says none is, the selection would have ended the run.
TEST(ShowProgrammerChoice, AgreesWithTheSelectionOfTheUpdate) {
  Rig r(Installation(Transmitter(5)));
  static const uint8_t placed[4] = {1, 2, 3, 4};
  int found = 0, refused = 0;
  for (int mcu = 0; mcu <= 15; ++mcu)
    for (int kind = 0; kind <= 4; ++kind)
      for (int generation = 0; generation <= 5; ++generation)
        for (int variant = 0; variant < 16; ++variant) {
          fw::UnitInfo unit;
          unit.Mode = fw::modeCorvanta;
          unit.McuType = int8_t(mcu);
          unit.UnitKind = uint8_t(kind);
          unit.BootLoaderVersion = int8_t(generation);
          unit.BufferSize = (variant & 1) ? 1024 : 128;
          unit.BootFlags = (variant & 2) ? 0x82 : 0x02;
          unit.SoftwareFlags = (variant & 4) ? 0x81 : 0x01;
          if (variant & 8) unit.ProgrammerImage = {placed, sizeof placed};
          const bool flagsCurrent = (variant & 1) == 0;
          fw::UnitInfo shown = unit;
          const bool choice = fw::ShowProgrammerChoice(r.rpc, shown, flagsCurrent);
          bool selected = true;
          try {
            fw::SelectProgrammer(r.frame, unit, flagsCurrent);
          } catch (const fw::ProgramExit&) {
            selected = false;
          }
          ASSERT_EQ(choice, selected) << "MCU " << mcu << " kind " << kind << " generation " << generation
                                      << " variant " << variant;
          if (choice) {
            EXPECT_EQ(shown.ProgrammerImage.data, unit.ProgrammerImage.data);
          }
          (choice ? found : refused)++;
        }
  // Both outcomes occur, so the comparison means something.
  EXPECT_GT(found, 100);
  EXPECT_GT(refused, 100);
}

// The connected unit's own software reported its flags, so card tester
// software makes it a pre-production board for the programmer choice too.
TEST(InterrogateUnit, TheConnectedUnitsSoftwareFlagsCountForTheProgrammerChoice) {
  sim::UnitConfig tester = Transmitter(5);
  tester.softwareFlags = 0x81;
  Rig r(Installation(tester));
  r.Connect();
  r.options.debugOn = true;
  EXPECT_EQ(r.Interrogate(), -1) << r.console.out;
  const std::vector<std::string> lines = Lines(r.console.out);
  const auto tested = std::find(lines.begin(), lines.end(), "-- needs flash programmer for TESTER");
  const auto report = std::find(lines.begin(), lines.end(), "   Unit Type       : KX2 Transmitter");
  EXPECT_LT(tested, report) << r.console.out;
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "-- selected flash programmer for KX2 LPC1768 C3"), lines.end());
}
