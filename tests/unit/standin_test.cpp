// The unit calls against the stand-in unit: a second, independent reading
// of the reply layouts. Where the two disagree, one of them misread.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "support/standin_run.h"
#include "unit/calls.h"
#include "unit/info_calls.h"
#include "unit/unit_report.h"

namespace {

// Turns the debug trace on for every test, so RPC output such as "RPC: GetDebugLogs" reaches
// s.console.out. Tests that compare report text turn it off and clear the console before printing.
struct StandIn : fwtest::StandInRun {
  explicit StandIn(const sim::InstallationConfig& config) : StandInRun(config) { options.debugOn = true; }
};

// Counts non-overlapping matches: each search resumes after the end of the last match, so "aaaa"
// holds "aa" twice. The programmer test uses it to count repeated mismatch lines.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// The baseline installation that every test copies and then alters. It has a connected unit with
// id 5 and one remote unit with id 9 on card 649. Fields not set here keep the sim::UnitConfig
// defaults, which the tests read back from the config instead of repeating them.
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

// Reads the connected unit through ReadUnitInfo, ReadExtendedInfo and ReadAdvancedInfo in that
// order and checks each field against the installation config. It then prints the report from the
// filled record. Mode and UnitId go into the record first because the calls address the unit
// through them. Fields the installation leaves unset are compared with the config's defaults, not
// with literals, so the test follows any change to those defaults.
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
  // UnitKind is compared with a named kind, not a config field. The unit_info tests show that card
  // 648 maps to kind 2.
  EXPECT_EQ(u.UnitKind, fw::unitKindTransmitter);
  ASSERT_TRUE(fw::ReadExtendedInfo(s.rpc, u));
  EXPECT_EQ(u.SerialNumber, c.serialNumber);
  EXPECT_EQ(u.BuildTime, c.buildTime);
  // The tab in the configured text comes back as ':'.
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
  // The boot flags are not set in the installation, so the default value 2 is expected here.
  EXPECT_EQ(u.BootFlags, 2);

  // With debug off and the console cleared, the console holds only the report and none of the RPC
  // trace from the three reads.
  s.options.debugOn = false;
  s.console.out.clear();
  fw::PrintUnitReport(s.frame, u, false);
  // The report ends with the JTAG warning and a bell (\a) because the configured software flags
  // 0x41 contain 0x40. The unit_report tests show that bit alone raises that warning.
  EXPECT_EQ(s.console.out,
            "\r\n   Unit Type       : KX2 Transmitter\r\n   Card            : c648r6A2\r\n"
            "   Software        : v6.11r04b\r\n   Serial No       : 104233\r\n"
            "   Build time      : 2023-04-17 09:05:00\r\n   Build increment : 3\r\n"
            "   Information     : Line 3:scale\r\n   Modbus Address  : 5\r\n"
            "   Boot loader     : v4 r23\r\n   MCU Type        : LPC4078\r\n"
            "                     WARNING: JTAG interface is active!\r\n\a");
}

// The unit starts in its boot loader at 115200. The version byte 0x44 yields both McuType 4 and
// BootLoaderVersion 4, one from each half; the fallback case in a later test shows the same split
// with 0x33. The release request then adds release 23, the boot flags and the checksum.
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
  // The buffer-size request depends on the record's mode, so the mode is switched to the
  // boot-loader mode before asking.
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
  // Only checks that id 9 is in the list, so the connected unit or other ids may appear in it too.
  ASSERT_TRUE(fw::ListRemoteUnits(s.rpc, units));
  EXPECT_NE(std::find(units.begin(), units.end(), uint8_t(9)), units.end());
  uint8_t modbus = 0;
  ASSERT_TRUE(fw::GetModbusAddress(s.rpc, u, modbus));
  EXPECT_EQ(modbus, config.connected.modbusAddress);
  // IsVComPort is asked with a running software version in the record. The simulated unit answers
  // false.
  u.SoftwareVersion = 611;
  EXPECT_FALSE(fw::IsVComPort(s.rpc, u));

  // The remote unit answers on its own address through the connected unit.
  fw::UnitInfo r;
  r.Mode = fw::modeCorvanta;
  r.UnitId = 9;
  // Card 649 maps to the I/O-unit kind. The serial number comes back from ReadAdvancedInfo here,
  // so the advanced layout carries the serial as well as the extended one.
  ASSERT_TRUE(fw::ReadUnitInfo(s.rpc, r));
  EXPECT_EQ(r.CardNumber, 649);
  EXPECT_EQ(r.UnitKind, fw::unitKindIOUnit);
  ASSERT_TRUE(fw::ReadAdvancedInfo(s.rpc, r));
  EXPECT_EQ(r.SerialNumber, 200001);
}

// Changes the rate, proves the link with a ping, then resets and waits. The virtual clock measures
// how long WaitForUnit blocks.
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
  // The host side follows the new rate. The ping afterwards succeeds only if the unit moved to
  // 460800 as well.
  EXPECT_EQ(s.link.ConnectionBaudRate, 460800);
  EXPECT_TRUE(fw::Ping(s.rpc, 5));

  ASSERT_TRUE(fw::Reset(s.rpc, u));
  // Reset leaves the record's mode unknown, because the unit is restarting.
  EXPECT_EQ(u.Mode, fw::modeUnknown);
  // The restarted software talks at its own rate again.
  s.link.ChangePacketBaudRate(int32_t(config.connected.rate), 0, s.link.NormalReplyTimeout(), 0);
  // The record goes back to running mode before WaitForUnit.
  u.Mode = fw::modeCorvanta;
  uint32_t start = s.clock.Ticks();
  fw::WaitForUnit(s.rpc, u);
  uint32_t took = s.clock.Ticks() - start;
  // The lower bound, readyMs minus 200 ticks of slack, shows WaitForUnit waited for the simulated
  // restart instead of returning at once. The upper bound keeps the wait under ten seconds of
  // virtual time.
  EXPECT_LT(took, 10000u);
  EXPECT_GE(took, config.connected.readyMs - 200);
  EXPECT_EQ(s.console.out.find("FAILED"), std::string::npos);
}


// Port 1 and the remote unit both run at 57600, so the search on unit 5 finds the remote unit 9 on
// port 1 in running software. Opening the proxy is checked on the driver's installation, not only
// through the call's result.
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
  // The remote config sets no information text, so the simulated default text comes back through
  // the proxy.
  EXPECT_EQ(r.InformationText, "Simulated unit");
  // Proxy framing is switched off before the close request, so that request goes to unit 5 itself.
  s.link.ProxyOff();

  ASSERT_TRUE(fw::CloseFlashwrightProxy(s.rpc, 5));
  EXPECT_FALSE(s.driver->installation().ProxyOpen());
}

// The baseline installation started in the boot loader at 115200 with the given release, narrowed
// to uint8_t.
sim::InstallationConfig BootLoaderInstallation(int release) {
  sim::InstallationConfig config = Installation();
  config.connected.startState = sim::UnitState::BootLoader;
  config.connected.rate = 115200;
  config.connected.bootLoaderRelease = uint8_t(release);
  return config;
}

// A record as the host holds it for a unit in its boot loader on MCU type 4. Only the mode and the
// release vary the requests in the tests that use it.
fw::UnitInfo InBootLoader(int release) {
  fw::UnitInfo u;
  u.Mode = fw::modeCorvantaBootLoader;
  u.McuType = 4;
  u.BootLoaderRelease = int8_t(release);
  return u;
}

// The stand-in boot loader answers only the buffer-size code of its own
// release: a block size other than 128 shows the right code went out.
TEST(StandInUnit, BufferSizeIsAskedWithTheCodeOfTheBootLoaderRelease) {
  struct Case {
    int release;
    int32_t size;
  };
  // Release 9 must end with 128 although the unit is set to 512, while 10, 11 and 23 must read
  // 512. So the code used changes between releases 9 and 10. Each case builds a fresh
  // installation, so no rate or state carries over.
  for (const Case c : {Case{9, 128}, Case{10, 512}, Case{11, 512}, Case{23, 512}}) {
    SCOPED_TRACE(c.release);
    sim::InstallationConfig config = BootLoaderInstallation(c.release);
    config.connected.bootLoaderBufferSize = 512;
    StandIn s(config);
    fw::UnitInfo u = InBootLoader(c.release);
    EXPECT_TRUE(fw::GetBufferSize(s.rpc, u, false));
    EXPECT_EQ(u.BufferSize, c.size);
  }
}

// 230400 is index 7 of the old programmer's table and index 6 of the new
// one; the stand-in moves to the rate its own table gives for the index.
TEST(StandInUnit, ProgrammerRateIndexFollowsTheBootLoaderRelease) {
  // Releases 14 and 15 lie on either side of the table change, and the last argument picks the old
  // table for release 14 only. After the change the link must be at 230400 with a 1000 ms reply
  // timeout.
  for (int release : {14, 15}) {
    SCOPED_TRACE(release);
    StandIn s(BootLoaderInstallation(release));
    fw::UnitInfo u = InBootLoader(release);
    ASSERT_TRUE(fw::SetProgrammerBaudRate(s.rpc, u, 230400, release < 15));
    EXPECT_EQ(s.link.ConnectionBaudRate, 230400);
    EXPECT_EQ(s.link.ReplyTimeoutMs(), 1000u);
    EXPECT_TRUE(fw::ReadBootLoaderVersion(s.rpc, u));  // both ends at 230400
  }
}

// Boot flags 0x82 hold 0x80, which the unit_info tests show marks a pre-production board. The
// debug trace prints the flags in hex, followed by the pre-production line. Release 0 in the
// record shows that the value read, 23, comes from the unit.
TEST(StandInUnit, BootLoaderFlagsAndTheFallbackOnTheVersionByte) {
  sim::InstallationConfig config = BootLoaderInstallation(23);
  config.connected.bootFlags = 0x82;
  StandIn s(config);
  fw::UnitInfo u = InBootLoader(0);
  ASSERT_TRUE(fw::ReadBootLoaderVersion(s.rpc, u));
  // The console is cleared after the version read, so the search covers only the release read's
  // trace.
  s.console.out.clear();
  ASSERT_TRUE(fw::ReadBootLoaderRelease(s.rpc, u));
  EXPECT_EQ(u.BootFlags, 0x82);
  EXPECT_NE(s.console.out.find("MCUType=4 LPC4078\r\nBoot loader version=4\r\nBoot loader release=23\r\n"
                               "BootFlags=82\r\n- pre-production boot loader"),
            std::string::npos)
      << s.console.out;
  s.options.debugOn = false;
  s.console.out.clear();
  fw::PrintUnitReport(s.frame, u, false);
  EXPECT_NE(s.console.out.find("   Boot loader     : v4 r23\r\n   MCU Type        : LPC4078\r\n"
                               "                     Test software present (pre-production board)\r\n"
                               "                     - pre-production boot loader"),
            std::string::npos)
      << s.console.out;

  // A boot loader that does not know 0x1013: four attempts, then the
  // version byte's halves.
  sim::InstallationConfig old = BootLoaderInstallation(3);
  // The unit does not answer the release request, and its MCU type and version are both 3, so the
  // version byte is 0x33.
  old.connected.bootLoaderKnowsRelease = false;
  old.connected.mcuType = 3;
  old.connected.bootLoaderVersion = 3;
  StandIn o(old);
  fw::UnitInfo v = InBootLoader(0);
  ASSERT_TRUE(fw::ReadBootLoaderVersion(o.rpc, v));
  EXPECT_EQ(v.BootVersionByte, 0x33);
  o.console.out.clear();
  // The call reports failure yet still fills the MCU type, version and release from the version
  // byte. The boot flags stay 0 and no BootFlags line is printed, since no flags arrived.
  EXPECT_FALSE(fw::ReadBootLoaderRelease(o.rpc, v));
  EXPECT_EQ(v.McuType, 3);
  EXPECT_EQ(v.BootLoaderVersion, 3);
  EXPECT_EQ(v.BootLoaderRelease, 3);
  EXPECT_EQ(v.BootFlags, 0);
  EXPECT_NE(o.console.out.find("MCUType=3 LPC2478\r\nBoot loader version=3\r\nBoot loader release=3"),
            std::string::npos);
  EXPECT_EQ(o.console.out.find("BootFlags="), std::string::npos);
}

// The optional tail of the advanced information, as far as the unit sends it.
TEST(StandInUnit, AdvancedInfoTakesTheOptionalBytesThatCome) {
  struct Case {
    int extra;
    uint8_t modbus, flags, variant;
  };
  // Each extra byte count is checked against preset values 77, 0xFF and 'z'. Those values show
  // that fields missing from the reply are cleared to 0, not kept. Two extra bytes bring the
  // Modbus address and the flags, three add nothing visible, and the fourth brings the variant.
  for (const Case c : {Case{0, 0, 0, 0}, Case{2, 5, 0x41, 0}, Case{3, 5, 0x41, 0}, Case{4, 5, 0x41, 'b'}}) {
    SCOPED_TRACE(c.extra);
    sim::InstallationConfig config = Installation();
    config.connected.advancedExtra = c.extra;
    StandIn s(config);
    fw::UnitInfo u;
    u.Mode = fw::modeCorvanta;
    u.UnitId = 5;
    u.SoftwareVersion = 611;
    u.ModbusAddress = 77;
    u.SoftwareFlags = 0xFF;
    u.SoftwareVariant = 'z';
    ASSERT_TRUE(fw::ReadAdvancedInfo(s.rpc, u));
    EXPECT_EQ(u.ModbusAddress, c.modbus);
    EXPECT_EQ(u.SoftwareFlags, c.flags);
    EXPECT_EQ(u.SoftwareVariant, c.variant);
    EXPECT_EQ(u.BootFlags, 2);
    EXPECT_EQ(u.SerialNumber, config.connected.serialNumber);
    s.options.debugOn = false;
    s.console.out.clear();
    fw::PrintUnitReport(s.frame, u, false);
    // The report shows the Modbus Address line only when the address is nonzero.
    EXPECT_EQ(s.console.out.find("Modbus Address") == std::string::npos, c.modbus == 0);
  }
}

// Extended information longer than the known layout: the rest is dropped
// and the information text still follows.
TEST(StandInUnit, ExtendedInfoDropsWhatFollowsTheKnownLayout) {
  sim::InstallationConfig config = Installation();
  // Nine bytes beyond the known layout must not shift the serial, the build time or the text that
  // follows.
  config.connected.extendedExtra = 9;
  StandIn s(config);
  fw::UnitInfo u;
  u.Mode = fw::modeCorvanta;
  u.UnitId = 5;
  u.SoftwareVersion = 611;
  ASSERT_TRUE(fw::ReadExtendedInfo(s.rpc, u));
  EXPECT_EQ(u.SerialNumber, config.connected.serialNumber);
  EXPECT_EQ(u.BuildTime, config.connected.buildTime);
  EXPECT_EQ(u.InformationText, "Line 3:scale");
}

// The unit's own rate limits: 6.06r34 cannot go above 230400, r35 can.
TEST(StandInUnit, UnitRateLimitBySoftwareRelease) {
  struct Case {
    int8_t release;
    int32_t rate;
  };
  // Release 34 ends at 230400 and release 35 at 460800. The absence of "falling back" shows the
  // lower rate is chosen without a failed attempt at 460800. The ping proves both ends agree.
  for (const Case c : {Case{34, 230400}, Case{35, 460800}}) {
    SCOPED_TRACE(int(c.release));
    sim::InstallationConfig config = Installation();
    config.connected.softwareVersion = 606;
    config.connected.softwareRelease = c.release;
    StandIn s(config);
    fw::UnitInfo u;
    u.Mode = fw::modeCorvanta;
    u.UnitId = 5;
    u.McuType = 4;
    u.SoftwareVersion = 606;
    u.SoftwareRelease = c.release;
    ASSERT_TRUE(fw::SetUnitBaudRate(s.rpc, u, 460800));
    EXPECT_EQ(s.link.ConnectionBaudRate, c.rate);
    EXPECT_EQ(s.console.out.find("falling back"), std::string::npos);
    EXPECT_TRUE(fw::Ping(s.rpc, 5));
  }
}

TEST(StandInUnit, TooManyDebugLogsAreRefused) {
  sim::InstallationConfig config = Installation();
  config.connected.debugLogs.clear();
  // 33 ids, one more than the 32 that fit.
  for (uint16_t id = 1; id <= 33; ++id) config.connected.debugLogs.push_back(id);
  StandIn s(config);
  fw::UnitInfo u;
  u.Mode = fw::modeCorvanta;
  u.UnitId = 5;
  // The preset id 7 must be gone after the refusal: the list is emptied, not left as it was.
  std::vector<uint16_t> ids = {7};
  EXPECT_FALSE(fw::GetDebugLogs(s.rpc, u, ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_NE(s.console.out.find("RPC: GetDebugLogs\r\nToo many file ids"), std::string::npos);
  // The refusal prints its own message, not the generic "FAILED" one.
  EXPECT_EQ(s.console.out.find("FAILED"), std::string::npos);

  config.connected.debugLogs.pop_back();  // 32 fit
  // A fresh installation with 32 ids is read into the same, now empty vector.
  StandIn t(config);
  EXPECT_TRUE(fw::GetDebugLogs(t.rpc, u, ids));
  EXPECT_EQ(ids, config.connected.debugLogs);
}

// From the boot loader into the programmer, the programmer's calls, and a
// reset back out of it.
TEST(StandInUnit, TheProgrammerCalls) {
  StandIn s(BootLoaderInstallation(23));
  fw::UnitInfo u = InBootLoader(23);
  // The stand-in runs only a programmer that RAM holds: put one there.
  const sim::ProgrammerImage& programmer = sim::CarriedProgrammers().front();
  // Each programmer byte is written to RAM through request 0x1020, one byte per request. The
  // address goes most significant byte first, followed by a count of 1 and the byte.
  for (const auto& [address, byte] : programmer.bytes) {
    sim::Bytes rq{1, 0x45, 0x10, 0x20, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                  uint8_t(address), 1, byte};
    s.driver->installation().Connected().RamContents().Handle(0x1020, rq);
  }
  // The simulated unit records the entry it jumped to, and the test compares it with the image's
  // entry.
  ASSERT_TRUE(fw::TransferToRamProgram(s.rpc, programmer.entry));
  EXPECT_EQ(s.driver->installation().Connected().ProgrammerEntry(), programmer.entry);
  u.Mode = fw::modeFlashProgrammer;
  EXPECT_TRUE(fw::GetBufferSize(s.rpc, u, false));
  EXPECT_EQ(u.BufferSize, 1024);
  EXPECT_TRUE(fw::GetProgrammerVersion(s.rpc, u));
  EXPECT_TRUE(fw::ConfigureProgrammer(s.rpc, u, 1));
  EXPECT_TRUE(fw::EraseRange(s.rpc, u, 0x4000, 0x7FFF));
  EXPECT_TRUE(fw::EraseFMS(s.rpc, u, 1));
  const std::vector<uint8_t> zeros(300, 0);
  EXPECT_TRUE(fw::VerifyRamBlock(s.rpc, 0x10001000, zeros.data(), int32_t(zeros.size())));
  std::vector<uint8_t> other = zeros;
  other[200] = 0x5A;
  s.console.out.clear();
  // Byte 200 differs, so the mismatch is at 0x10001000 + 200 = 0x100010C8, where RAM holds 00 and
  // the block expects 5A. The same line must appear exactly 8 times.
  EXPECT_FALSE(fw::VerifyRamBlock(s.rpc, 0x10001000, other.data(), int32_t(other.size())));
  EXPECT_EQ(Count(s.console.out, "Examine returned different data at 100010C8 got 00 expected 5A\r\n"), 8u);
  EXPECT_TRUE(fw::Reset(s.rpc, u));
  EXPECT_EQ(u.Mode, fw::modeUnknown);
}

// Thirty seeded runs add byte corruption, loss and insertion. Each read must either return the
// configured values or fail and leave the record's fields as they were. Both outcomes must occur
// at least once across the seeds.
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
    // The extended read starts from the untouched record, not from u, so a failed advanced read
    // cannot affect it.
    fw::UnitInfo e = before;
    if (fw::ReadExtendedInfo(s.rpc, e)) {
      ++succeeded;
      EXPECT_EQ(e.InformationText, "Line 3:scale") << seed;
      EXPECT_EQ(e.BuildTime, config.connected.buildTime) << seed;
    } else {
      ++failed;
      // A failed extended read leaves no partial information text behind.
      EXPECT_TRUE(e.InformationText.empty()) << seed;
    }
  }
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
