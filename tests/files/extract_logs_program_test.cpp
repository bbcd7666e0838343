// The real program with -x -y against unitsim on a pseudo-terminal: a
// connected unit and two remote units (one with a crash log, one without,
// one debug log id missing); the saved files compared byte for byte, and
// the installation back at the connection rate afterwards.
#include <gtest/gtest.h>

#include <string>

#include "support/program_run.h"
#include "unit/unit_info.h"

namespace {

using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFileBytes;

// Unmasked in SetUp, given to unitsim as its COM number, and passed to the program through
// CORVANTAPORTLIST.
constexpr int kComPort = 8;

// Builds the name fragment the program puts in saved log file names, from the address, product,
// card and serial set in kScenario.
std::string Summary(uint8_t address, uint16_t product, uint16_t card, int32_t serial) {
  fw::UnitInfo u;
  u.ModbusAddress = address;
  u.ProductNumber = product;
  u.CardNumber = card;
  u.SerialNumber = serial;
  return fw::UnitSummaryLine(u);
}

// Connected unit 5 at 19200 has a configuration log with inner and trailing zeros and two debug
// log ids, of which only 0x0201 has content; remote units 3 and 9 sit on port 1 at 115200, and
// only unit 3 has a crash log.
const char* kScenario = R"([installation]
name = log extraction
port-rate = 1 115200

[connected]
id = 5
card = 653
circuit = 2
mcu = 6
product = 30
info = KE3 office
software-version = 611
rate = 19200
serial = 200001
debug-logs = 0x0200 0x0201
configuration-log = text:scale 5 config\r\nzero inside\0\0\0 kept\r\n\0\0\0\0
debug-log = 0x0201 text:second debug log\r\n

[remote]
id = 3
port = 1
card = 648
mcu = 4
product = 61
info = KX2 bay 1
software-version = 611
serial = 200003
rate = 115200
configuration-log = random:1000:3
crash-log = text:crash at 0042\r\n\0\0\0\0\0\0\0\0\0\0\0\0\0\0

[remote]
id = 9
port = 1
card = 648
mcu = 4
product = 61
info = KX2 bay 2
software-version = 611
serial = 200009
rate = 115200
configuration-log = text:bay 2\r\n
)";

class ExtractRun : public ::testing::Test, protected fwtest::ProgramFolders {
 protected:
  void SetUp() override { Unmask(kComPort); }
  // Stops unitsim even when an ASSERT ends the test early.
  void TearDown() override {
    sim_.Stop(SIGTERM);
    sim_.CloseOutput();
  }

  TempDir simDir;
  std::string scenarioPath = simDir / "installation.scn";
  std::string statePath = simDir / "state.txt";
  fwtest::ChildProcess sim_;
};

TEST_F(ExtractRun, SavesTheLogsOfTheInstallation) {
  WriteFileBytes(scenarioPath, kScenario);
  sim_ = fwtest::StartUnitsim({"--scenario", scenarioPath, "--com", std::to_string(kComPort), "--dir", comDir.path,
                               "--state", statePath, "--quiet"});
  ASSERT_TRUE(sim_.started());
  std::string said;
  ASSERT_TRUE(fwtest::WaitUntilReady(sim_, &said)) << said;

  fwtest::ChildProcess program = Start({"-x", "-y"}, {{"CORVANTAPORTLIST", std::to_string(kComPort)}});
  const int code = program.Finish(std::chrono::seconds(300));
  // unitsim is stopped before its state file is read below.
  sim_.Stop(SIGTERM);
  sim_.CloseOutput();
  ASSERT_EQ(code, 0) << program.output;
  // The units are listed by address: 3, 5, 9.
  EXPECT_NE(program.output.find("Address  Information\r\n      3  KX2 bay 1\r\n      5  KE3 office\r\n"
                                "      9  KX2 bay 2\r\n"),
            std::string::npos)
      << program.output;

  const std::string folder = home.path + "/CorvantaLogFiles/";
  const std::string five = Summary(5, 30, 653, 200001);
  const std::string three = Summary(3, 61, 648, 200003);
  const std::string nine = Summary(9, 61, 648, 200009);
  // Trailing zeros are cut and inner ones kept: 16 + 11 + 3 + 7 = 37 bytes.
  EXPECT_EQ(ReadFile(folder + "ConfigurationLog_" + five + ".txt"),
            std::string("scale 5 config\r\nzero inside\0\0\0 kept\r\n", 37));
  // The saved debug log is the content of id 0x0201 with "\r\n" before and after it.
  EXPECT_EQ(ReadFile(folder + "DebugLog_" + five + ".txt"), "\r\nsecond debug log\r\n\r\n");
  EXPECT_EQ(ReadFile(folder + "CrashLog_" + three + ".txt"), "crash at 0042\r\n");
  EXPECT_EQ(ReadFile(folder + "ConfigurationLog_" + nine + ".txt"), "bay 2\r\n");
  // Units 9 and 5 have no crash-log key, so no crash log file is written for them.
  EXPECT_FALSE(std::filesystem::exists(folder + "CrashLog_" + nine + ".txt"));
  EXPECT_FALSE(std::filesystem::exists(folder + "CrashLog_" + five + ".txt"));
  // The random configuration log of unit 3 as the unit holds it (its last
  // bytes trimmed only where they are zero).
  const std::string state = ReadFile(statePath);
  const std::string saved = ReadFile(folder + "ConfigurationLog_" + three + ".txt");
  // The random log is 1000 bytes; only its trailing zero bytes may be trimmed, hence a size
  // between 990 and 1000.
  EXPECT_GE(saved.size(), 990u);
  EXPECT_LE(saved.size(), 1000u);
  // Uppercase hex, the form the state file uses; finding "hex:" followed by these pairs shows the
  // saved bytes begin the unit's file (1, 0x131).
  std::string hex;
  char buf[4];
  for (unsigned char c : saved) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    hex += buf;
  }
  EXPECT_NE(state.find("file = 0x01 0x0131 hex:" + hex), std::string::npos);
  // The connected unit is back at the connection rate.
  const size_t connected = state.find("[connected]");
  ASSERT_NE(connected, std::string::npos) << state;
  // Searching from [connected] and requiring the match before the first [remote] ties current-rate
  // to the connected unit.
  EXPECT_NE(state.find("current-rate = 19200\n", connected), std::string::npos) << state;
  EXPECT_LT(state.find("current-rate = 19200\n", connected), state.find("[remote]")) << state;
  EXPECT_TRUE(NoLockFiles());
}

}  // namespace
