// Log extraction (-x) through the program's own run session against the
// stand-in installation, in-process on simulated ports and virtual time: the
// rows, the saved logs byte for byte, missing logs, old software, a listed
// unit that does not answer, and a link planted in the log folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/entry.h"
#include "app/session.h"
#include "sim/line_driver.h"
#include "support/test_platform.h"
#include "unit/unit_info.h"

namespace {

struct ProgramRun {
  explicit ProgramRun(sim::InstallationConfig config) {
    driver = std::make_unique<sim::LineDriver>(ports.Add(4), std::move(config));
    driver->Start();
  }
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), p.dir / "flashwright");
    return fw::RunProgram(args, p.platform, fw::SessionFactory(p.platform, ports));
  }
  bool Shows(const std::string& text) const { return p.console.out.find(text) != std::string::npos; }
  std::string Folder() const { return p.dir.path + "/CorvantaLogFiles"; }
  std::string Saved(const std::string& name) const { return fwtest::ReadFile(Folder() + "/" + name); }
  bool Has(const std::string& name) const { return std::filesystem::exists(Folder() + "/" + name); }

  fwtest::TestPlatform p;
  fw::SimulatedPorts ports{p.clock};
  std::unique_ptr<sim::LineDriver> driver;
};

sim::UnitConfig Unit(uint8_t id, int32_t serial, const std::string& info) {
  sim::UnitConfig u;
  u.unitId = id;
  u.modbusAddress = id;
  u.serialNumber = serial;
  u.informationText = info;
  u.rate = 19200;
  return u;
}

sim::Bytes B(const std::string& s) { return sim::Bytes(s.begin(), s.end()); }

std::string Summary(uint8_t address, int32_t serial) {
  fw::UnitInfo u;
  u.ModbusAddress = address;
  u.ProductNumber = 61;
  u.CardNumber = 648;
  u.SerialNumber = serial;
  return fw::UnitSummaryLine(u);
}

// A configuration log of three blocks: the first ends in zero bytes inside
// the log, the last is padded with zeros to the block's end.
std::string ConfigurationLog() {
  std::string log = std::string(120, 'c') + std::string(8, '\0') + "line two\r\n" + std::string(150, 'x');
  return log;
}

sim::InstallationConfig Installation() {
  sim::InstallationConfig config;
  config.connected = Unit(5, 104233, "Main scale");
  config.connected.debugLogs = {0x0200, 0x0201};  // the first is missing
  config.connected.drives.files[{1, 0x0201}].data = B("debug two\r\n") ;
  config.connected.drives.files[{1, 0x131}].data = B("connected config\r\n");
  sim::UnitConfig three = Unit(3, 300003, "Silo three");
  three.drives.files[{1, 0x131}].data = B(ConfigurationLog() + std::string(106, '\0'));
  three.drives.files[{1, 0x10F}].data = B(std::string("crash at 0042\r\n") + std::string(113, '\0'));
  sim::UnitConfig nine = Unit(9, 900009, "Silo nine");
  nine.drives.files[{1, 0x131}].data = B("nine\r\n");
  config.remotes = {three, nine};
  return config;
}

TEST(ExtractLogs, SavesEveryUnitsLogsAndSetsTheRateBack) {
  ProgramRun run(Installation());
  ASSERT_EQ(run.Run({"-x", "-y"}), 0) << run.p.console.out;
  EXPECT_TRUE(run.Shows("Corvanta Unit(s) found:\r\nAddress  Information\r\n"
                        "      3  Silo three\r\n      5  Main scale\r\n      9  Silo nine\r\n\r\n"))
      << run.p.console.out;
  // Unit 3: the zeros inside the log stay, the padding at its end goes.
  EXPECT_EQ(run.Saved("ConfigurationLog_" + Summary(3, 300003) + ".txt"), ConfigurationLog());
  EXPECT_EQ(run.Saved("CrashLog_" + Summary(3, 300003) + ".txt"), "crash at 0042\r\n");
  EXPECT_EQ(run.Saved("ConfigurationLog_" + Summary(5, 104233) + ".txt"), "connected config\r\n");
  // Debug logs 0200 (missing) and 0201: CR LF after each.
  EXPECT_EQ(run.Saved("DebugLog_" + Summary(5, 104233) + ".txt"), "\r\ndebug two\r\n\r\n");
  EXPECT_EQ(run.Saved("ConfigurationLog_" + Summary(9, 900009) + ".txt"), "nine\r\n");
  EXPECT_FALSE(run.Has("CrashLog_" + Summary(9, 900009) + ".txt"));
  EXPECT_FALSE(run.Has("CrashLog_" + Summary(5, 104233) + ".txt"));
  EXPECT_TRUE(run.Shows("Checking for crash log...\r\n-- no crash log found\r\n"));
  EXPECT_TRUE(run.Shows("Checking for debug logs...\r\n-- no debug log found\r\n"));
  EXPECT_TRUE(run.Shows("Uploading files: 0200 0201\r\n"));
  EXPECT_TRUE(run.Shows("Saving to \"" + run.Folder() + "/CrashLog_" + Summary(3, 300003) + ".txt\"\r\n"));
  // Back at the connection rate: the installation answers the next run.
  EXPECT_EQ(run.driver->installation().Connected().CurrentRate(), 19200u);
  EXPECT_FALSE(run.ports.Line(4)->HostOpen());
}

TEST(ExtractLogs, SoftwareSixHundredIsListedButKeepsNoLogs) {
  sim::InstallationConfig config = Installation();
  config.connected.softwareVersion = 600;
  config.remotes.clear();
  ProgramRun run(config);
  ASSERT_EQ(run.Run({"-x", "-y"}), 0) << run.p.console.out;
  EXPECT_TRUE(run.Shows("      5  Main scale\r\n"));
  EXPECT_FALSE(run.Shows("Checking for"));
  EXPECT_FALSE(std::filesystem::exists(run.Folder()));
  EXPECT_EQ(run.driver->installation().Connected().CurrentRate(), 19200u);
}

TEST(ExtractLogs, AListedUnitThatDoesNotAnswerStopsTheExtractionAtTheConnectionRate) {
  sim::InstallationConfig config = Installation();
  config.remotes[1].processingUs = 5'000'000;  // unit 9 answers far too late
  ProgramRun run(config);
  ASSERT_EQ(run.Run({"-x", "-y"}), 0) << run.p.console.out;
  EXPECT_TRUE(run.Shows("      3  Silo three\r\n      5  Main scale\r\n"));
  EXPECT_FALSE(run.Shows("Checking for"));
  EXPECT_EQ(run.driver->installation().Connected().CurrentRate(), 19200u);
}

TEST(ExtractLogs, ALinkPlantedInTheLogFolderIsNotFollowed) {
  sim::InstallationConfig config = Installation();
  config.remotes.clear();
  ProgramRun run(config);
  std::filesystem::create_directories(run.Folder());
  const std::string victim = run.p.dir.path + "/precious.txt";
  fwtest::WriteFileBytes(victim, "keep me");
  std::filesystem::create_symlink(victim, run.Folder() + "/ConfigurationLog_" + Summary(5, 104233) + ".txt");
  EXPECT_EQ(run.Run({"-x", "-y"}), 1);
  EXPECT_TRUE(run.Shows("Fatal Error: Unable to create: " + run.Folder() + "/ConfigurationLog_")) << run.p.console.out;
  EXPECT_EQ(fwtest::ReadFile(victim), "keep me");
}

}  // namespace
