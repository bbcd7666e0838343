// The unit calls against the stand-in unit: a second, independent reading
// of the reply layouts. Where the two disagree, one of them misread.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "sim/line_driver.h"
#include "support/fake_console.h"
#include "support/fake_environment.h"
#include "unit/catalogue.h"
#include "unit/info_calls.h"
#include "unit/unit_report.h"

namespace {

struct StandIn {
  explicit StandIn(const sim::InstallationConfig& config) {
    options.debugOn = true;
    driver = std::make_unique<sim::LineDriver>(line, config);
    driver->Start();
    link.PortNumber = 1;
    link.ConnectionBaudRate = int32_t(config.connected.rate);
    if (!link.OpenPort()) throw std::runtime_error("simulated port did not open");
    link.ReplyTimeoutMs = 100;
    link.currentUnitAddress = config.connected.unitId;
  }

  fw::Options options;
  fwtest::FakeConsole console;
  fw::VirtualClock clock;
  fwtest::FakeEnvironment env;
  fw::Frame frame{options, console, clock, env};
  fw::SimulatedPorts ports{clock};
  fw::SimulatedLine& line = ports.Add(1);
  std::unique_ptr<sim::LineDriver> driver;
  fw::SerialLink link{frame, ports};
  fw::Rpc rpc{frame, link};
};

sim::InstallationConfig Installation() {
  sim::InstallationConfig config;
  config.name = "unit tests";
  config.connected.unitId = 5;
  config.connected.softwareVariant = 'b';
  config.connected.softwareFlags = 0x41;
  config.connected.debugLogs = {0x0301, 0x0302, 0x0410};
  config.connected.informationText = "Line 3\tscale";
  sim::UnitConfig remote;
  remote.name = "remote";
  remote.unitId = 9;
  remote.card = 649;
  remote.circuit = 2;
  remote.mcuType = 5;
  remote.serialNumber = 200001;
  config.remotes.push_back(remote);
  return config;
}

TEST(StandInUnit, TheInformationCallsReadWhatTheUnitHolds) {
  sim::InstallationConfig config = Installation();
  StandIn s(config);
  const sim::UnitConfig& c = config.connected;
  fw::UnitInfo u;
  u.Mode = fw::modeCorvanta;
  u.UnitId = c.unitId;
  ASSERT_TRUE(fw::ReadUnitInfo(s.rpc, u));
  EXPECT_EQ(u.CardNumber, c.card);
  EXPECT_EQ(u.CircuitCode, c.circuit);
  EXPECT_EQ(u.SoftwareVersion, c.softwareVersion);
  EXPECT_EQ(u.BuildIncrement, c.buildIncrement);
  EXPECT_EQ(u.SoftwareVariant, c.softwareVariant);
  EXPECT_EQ(u.UnitKind, fw::unitKindTransmitter);
  ASSERT_TRUE(fw::ReadExtendedInfo(s.rpc, u));
  EXPECT_EQ(u.SerialNumber, c.serialNumber);
  EXPECT_EQ(u.BuildTime, c.buildTime);
  EXPECT_EQ(u.InformationText, "Line 3:scale");
  ASSERT_TRUE(fw::ReadAdvancedInfo(s.rpc, u));
  EXPECT_EQ(u.ModbusAddress, c.modbusAddress);
  EXPECT_EQ(u.McuType, c.mcuType);
  EXPECT_EQ(u.BootLoaderVersion, c.bootLoaderVersion);
  EXPECT_EQ(u.BootLoaderRelease, c.bootLoaderRelease);
  EXPECT_EQ(u.IssueLetter, c.issueLetter);
  EXPECT_EQ(u.IssueNumber, c.issueNumber);
  EXPECT_EQ(u.ProductNumber, c.product);
  EXPECT_EQ(u.SoftwareRelease, c.softwareRelease);
  EXPECT_EQ(u.SoftwareFlags, c.softwareFlags);
  EXPECT_EQ(u.SoftwareVariant, c.softwareVariant);
  EXPECT_EQ(u.SoftwareChecksum, c.softwareChecksum);
  EXPECT_EQ(u.SoftwareCrc, c.softwareCrc);
  EXPECT_EQ(u.BootFlags, 2);

  s.options.debugOn = false;
  s.console.out.clear();
  fw::PrintUnitReport(s.frame, u, false);
  EXPECT_EQ(s.console.out,
            "\r\n   Unit Type       : KX2 Transmitter\r\n   Card            : c648r6A2\r\n"
            "   Software        : v6.11r04b\r\n   Serial No       : 104233\r\n"
            "   Build time      : 2023-04-17 09:05:00\r\n   Build increment : 3\r\n"
            "   Information     : Line 3:scale\r\n   Modbus Address  : 5\r\n"
            "   Boot loader     : v4 r23\r\n   MCU Type        : LPC4078\r\n"
            "                     WARNING: JTAG interface is active!\r\n\a");
}

TEST(StandInUnit, TheBootLoaderCalls) {
  sim::InstallationConfig config = Installation();
  config.connected.startState = sim::UnitState::BootLoader;
  config.connected.rate = 115200;
  StandIn s(config);
  fw::UnitInfo u;
  ASSERT_TRUE(fw::ReadBootLoaderVersion(s.rpc, u));
  EXPECT_EQ(u.BootVersionByte, 0x44);
  ASSERT_TRUE(fw::ReadBootLoaderRelease(s.rpc, u));
  EXPECT_EQ(u.McuType, 4);
  EXPECT_EQ(u.BootLoaderVersion, 4);
  EXPECT_EQ(u.BootLoaderRelease, 23);
  EXPECT_EQ(u.BootFlags, 0x02);
  EXPECT_EQ(u.SoftwareChecksum, config.connected.softwareChecksum);
  u.Mode = fw::modeCorvantaBootLoader;
  EXPECT_TRUE(fw::GetBufferSize(s.rpc, u, false));
  EXPECT_EQ(u.BufferSize, config.connected.bootLoaderBufferSize);
}

TEST(StandInUnit, ListsDebugLogsAndRemoteUnits) {
  sim::InstallationConfig config = Installation();
  StandIn s(config);
  fw::UnitInfo u;
  u.Mode = fw::modeCorvanta;
  u.UnitId = 5;
  std::vector<uint16_t> ids;
  ASSERT_TRUE(fw::GetDebugLogs(s.rpc, u, ids));
  EXPECT_EQ(ids, config.connected.debugLogs);
  std::vector<uint8_t> units;
  ASSERT_TRUE(fw::ListRemoteUnits(s.rpc, units));
  EXPECT_NE(std::find(units.begin(), units.end(), uint8_t(9)), units.end());
  uint8_t modbus = 0;
  ASSERT_TRUE(fw::GetModbusAddress(s.rpc, u, modbus));
  EXPECT_EQ(modbus, config.connected.modbusAddress);
  u.SoftwareVersion = 611;
  EXPECT_FALSE(fw::IsVComPort(s.rpc, u));

  // The remote unit answers on its own address through the connected unit.
  fw::UnitInfo r;
  r.Mode = fw::modeCorvanta;
  r.UnitId = 9;
  ASSERT_TRUE(fw::ReadUnitInfo(s.rpc, r));
  EXPECT_EQ(r.CardNumber, 649);
  EXPECT_EQ(r.UnitKind, fw::unitKindIOUnit);
  ASSERT_TRUE(fw::ReadAdvancedInfo(s.rpc, r));
  EXPECT_EQ(r.SerialNumber, 200001);
}

TEST(StandInUnit, ChangesTheUnitRateAndWaitsForARestartedUnit) {
  sim::InstallationConfig config = Installation();
  StandIn s(config);
  fw::UnitInfo u;
  u.Mode = fw::modeCorvanta;
  u.UnitId = 5;
  u.McuType = 4;
  u.SoftwareVersion = 611;
  u.SoftwareRelease = 4;
  ASSERT_TRUE(fw::SetUnitBaudRate(s.rpc, u, 460800));
  EXPECT_EQ(s.link.ConnectionBaudRate, 460800);
  EXPECT_TRUE(fw::Ping(s.rpc, 5));

  ASSERT_TRUE(fw::Reset(s.rpc, u));
  EXPECT_EQ(u.Mode, fw::modeUnknown);
  // The restarted software talks at its own rate again.
  s.link.ChangePacketBaudRate(int32_t(config.connected.rate), 0, s.link.NormalReplyTimeout, 0);
  u.Mode = fw::modeCorvanta;
  uint32_t start = s.clock.Ticks();
  fw::WaitForUnit(s.rpc, u);
  uint32_t took = s.clock.Ticks() - start;
  EXPECT_LT(took, 10000u);
  EXPECT_GE(took, config.connected.readyMs - 200);
  EXPECT_EQ(s.console.out.find("FAILED"), std::string::npos);
}


TEST(StandInUnit, FindsOpensAndClosesAProxyAndReadsTheRemoteUnitThroughIt) {
  sim::InstallationConfig config = Installation();
  config.portRates[1] = 57600;
  config.remotes[0].rate = 57600;
  StandIn s(config);
  fw::ProxySearch found;
  ASSERT_TRUE(fw::SearchFlashwrightProxy(s.rpc, 5, found));
  EXPECT_EQ(found.portNumber, 1);
  EXPECT_EQ(found.baudRate, 57600u);
  EXPECT_EQ(found.unitId, 9);
  EXPECT_FALSE(found.bootLoader);
  ASSERT_TRUE(fw::OpenFlashwrightProxy(s.rpc, 5));
  EXPECT_TRUE(s.driver->installation().ProxyOpen());

  // Requests now travel in proxy frames to the remote unit.
  s.link.ProxyOn();
  s.link.ConnectionBaudRate = int32_t(found.baudRate);
  s.link.SaveConnectionBaudRate();
  s.link.ProxyAddress = 5;
  s.link.ProxyPort = uint8_t(found.portNumber);
  s.link.currentUnitAddress = found.unitId;
  fw::UnitInfo r;
  r.Mode = fw::modeCorvanta;
  r.UnitId = found.unitId;
  ASSERT_TRUE(fw::ReadUnitInfo(s.rpc, r));
  ASSERT_TRUE(fw::ReadExtendedInfo(s.rpc, r));
  ASSERT_TRUE(fw::ReadAdvancedInfo(s.rpc, r));
  EXPECT_EQ(r.CardNumber, 649);
  EXPECT_EQ(r.SerialNumber, 200001);
  EXPECT_EQ(r.InformationText, "Simulated unit");
  s.link.ProxyOff();

  ASSERT_TRUE(fw::CloseFlashwrightProxy(s.rpc, 5));
  EXPECT_FALSE(s.driver->installation().ProxyOpen());
}

TEST(StandInUnit, AFaultyInstallationNeverFillsTheRecordWrongly) {
  int succeeded = 0, failed = 0;
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    sim::InstallationConfig config = Installation();
    config.faults.seed = seed;
    config.faults.corruptRate = 0.01;
    config.faults.lossRate = 0.005;
    config.faults.insertRate = 0.005;
    StandIn s(config);
    fw::UnitInfo u;
    u.Mode = fw::modeCorvanta;
    u.UnitId = 5;
    u.SoftwareVersion = 611;
    u.UnitKind = 2;
    fw::UnitInfo before = u;
    if (fw::ReadAdvancedInfo(s.rpc, u)) {
      ++succeeded;
      EXPECT_EQ(u.SerialNumber, config.connected.serialNumber) << seed;
      EXPECT_EQ(u.SoftwareChecksum, config.connected.softwareChecksum) << seed;
      EXPECT_EQ(u.CardNumber, config.connected.card) << seed;
      EXPECT_EQ(u.SoftwareFlags, config.connected.softwareFlags) << seed;
    } else {
      ++failed;
      EXPECT_EQ(u.SerialNumber, before.SerialNumber) << seed;
      EXPECT_EQ(u.CardNumber, before.CardNumber) << seed;
    }
    fw::UnitInfo e = before;
    if (fw::ReadExtendedInfo(s.rpc, e)) {
      ++succeeded;
      EXPECT_EQ(e.InformationText, "Line 3:scale") << seed;
      EXPECT_EQ(e.BuildTime, config.connected.buildTime) << seed;
    } else {
      ++failed;
      EXPECT_TRUE(e.InformationText.empty()) << seed;
    }
  }
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
