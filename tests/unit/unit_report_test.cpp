/*
 * Checks PrintUnitReport's console text byte for byte for unit records of many cards, modes,
 * versions, flags and issue codes. RunningUnit gives a baseline record that the cases change field
 * by field. Each expected line carries the level at which the report must print it. ExpectReport
 * prints every record three times on a fresh frame and console: without -d, with -d and with -s.
 * Each time it filters the expected lines for that level and compares them with the console.
 */
#include "unit/unit_report.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/fake_console.h"
#include "support/fake_environment.h"

namespace {

using fw::Level;
using fw::UnitInfo;

// Level Debug marks lines that must appear only with -d.
struct Line {
  Level level;  // Info or Debug
  std::string text;
};

// Prints the report once without and once with -d and compares the console
// byte for byte: Debug lines only appear with -d. The console holds back the
// last line end until more text comes, so it is dropped from the expectation.
void ExpectReport(const UnitInfo& unit, bool mcuLineOnly, const std::vector<Line>& lines, const char* name) {
  // Each pass builds its own options, console, clock and environment, so output from the first
  // pass cannot leak into the second.
  for (bool debug : {false, true}) {
    fw::Options options;
    options.debugOn = debug;
    fwtest::FakeConsole console;
    fw::VirtualClock clock;
    fwtest::FakeEnvironment env;
    fw::Frame frame(options, console, clock, env);
    fw::PrintUnitReport(frame, unit, mcuLineOnly);
    std::string expected;
    for (const Line& line : lines)
      if (line.level == Level::Info || debug) expected += line.text;
    // When the last expected line is the bell, as in the JTAG cases, nothing is trimmed: the line
    // end before the bell is kept because more text followed it.
    if (expected.size() >= 2 && expected.compare(expected.size() - 2, 2, "\r\n") == 0)
      expected.resize(expected.size() - 2);
    EXPECT_EQ(console.out, expected) << name << (debug ? " with -d" : "");
  }
  // -s keeps the Info lines off the console.
  fw::Options options;
  // With only silent set, neither Info nor Debug lines may reach the console.
  options.silent = true;
  fwtest::FakeConsole console;
  fw::VirtualClock clock;
  fwtest::FakeEnvironment env;
  fw::Frame frame(options, console, clock, env);
  fw::PrintUnitReport(frame, unit, mcuLineOnly);
  EXPECT_EQ(console.out, "") << name << " with -s";
}

// A unit running its software 6.11r04, as ReadUnitInfo/ReadAdvancedInfo leave it.
UnitInfo RunningUnit(uint16_t card, uint16_t circuit, int8_t mcu) {
  // The shared expected lines follow from these values. For example, the build time {23, 4, 17, 9,
  // 5, 0} prints as "2023-04-17 09:05:00", and the checksum and CRC print as "0012ABCD 00EF",
  // eight and four hex digits. The issue letter and number are left unset, which prints the card
  // as c<card>r<circuit>-0.
  UnitInfo u;
  u.Mode = fw::modeCorvanta;
  u.UnitId = 1;
  u.CardNumber = card;
  u.CircuitCode = circuit;
  u.McuType = mcu;
  u.ModbusAddress = 5;
  u.SoftwareVersion = 611;
  u.SoftwareRelease = 4;
  u.BuildIncrement = 7;
  u.SerialNumber = 104233;
  u.BuildTime = {23, 4, 17, 9, 5, 0};
  u.BootLoaderVersion = 4;
  u.BootLoaderRelease = 25;
  u.BootFlags = 2;
  u.SoftwareChecksum = 0x0012ABCD;
  u.SoftwareCrc = 0x00EF;
  u.MaskFt = 0x1F;
  u.MaskRt = 0xA0B1;
  u.MaskNew = 0;
  return u;
}

// kMasks and kChecksum are Debug lines, so they appear only in the -d pass.
const Line kMasks{Level::Debug, "   Masks           : ft$001F  rt$A0B1  new$0000\r\n"};
const Line kSerial{Level::Info, "   Serial No       : 104233\r\n"};
const Line kBuild{Level::Info, "   Build time      : 2023-04-17 09:05:00\r\n"};
const Line kIncrement{Level::Info, "   Build increment : 7\r\n"};
const Line kModbus{Level::Info, "   Modbus Address  : 5\r\n"};
const Line kBoot{Level::Info, "   Boot loader     : v4 r25\r\n"};
const Line kChecksum{Level::Debug, "   Checksum        : 0012ABCD 00EF\r\n"};

// The same running record is printed on each listed card. MCU 15 gets an empty name after the
// label, and card 700 still prints its card text with the long name for unknown cards.
TEST(UnitReport, OneUnitOfEachKind) {
  const struct { uint16_t card; uint16_t circuit; int8_t mcu; const char* type; const char* card_; const char* mcuName; } kinds[] = {
      {647, 3, 3, "KE2/KF2 Display", "c647r3-0", "LPC2478"},
      {648, 6, 4, "KX2 Transmitter", "c648r6-0", "LPC4078"},
      {649, 1, 5, "KN2 Remote I/O Unit", "c649r1-0", "LPC1768"},
      {652, 2, 7, "KG2 Test Jig", "c652r2-0", "LPC4357"},
      {682, 1, 9, "KX6 Transmitter", "c682r1-0", "STM32H743QFP"},
      {685, 1, 15, "KN6 Remote I/O Unit", "c685r1-0", ""},
      {700, 1, 5, "Unsupported Card Number", "c700r1-0", "LPC1768"},
  };
  for (const auto& k : kinds) {
    UnitInfo u = RunningUnit(k.card, k.circuit, k.mcu);
    ExpectReport(u, false,
                 {{Level::Info, std::string("   Unit Type       : ") + k.type + "\r\n"},
                  {Level::Info, std::string("   Card            : ") + k.card_ + "\r\n"},
                  {Level::Info, "   Software        : v6.11r04\r\n"},
                  kMasks, kSerial, kBuild, kIncrement, kModbus, kBoot,
                  {Level::Info, std::string("   MCU Type        : ") + k.mcuName + "\r\n"},
                  kChecksum},
                 k.type);
  }
}

TEST(UnitReport, Variants) {
  struct Case {
    const char* name;
    UnitInfo unit;
    bool mcuLineOnly;
    std::vector<Line> lines;
  };
  std::vector<Case> cases;

  {  // H8S2145 KV80: card and circuit on two lines, short version, boot loader without generation.
    // Card 611 prints card and circuit on separate lines. Version 230 prints in the short form
    // "v2.30" without a release, and the boot-loader line shows only "r5".
    UnitInfo u = RunningUnit(611, 2, 2);
    u.SoftwareVersion = 230;
    u.BootLoaderRelease = 5;
    cases.push_back({"KV80", u, false,
                     {{Level::Info, "   Unit Type       : KV80 Display\r\n"},
                      {Level::Info, "   Card            : 611\r\n"},
                      {Level::Info, "   Circuit code    : 2\r\n"},
                      {Level::Info, "   Software        : v2.30\r\n"},
                      kMasks, kSerial, kBuild, kIncrement, kModbus,
                      {Level::Info, "   Boot loader     : r5\r\n"},
                      {Level::Info, "   MCU Type        : H8S2145\r\n"},
                      {Level::Debug, "   Checksum        : 0012ABCD 00EF\r\n"}}});
    u.BootLoaderRelease = 3;  // an old H8S2145 boot loader: no boot-loader line, no checksum
    cases.push_back({"KV80 old boot loader", u, false,
                     {{Level::Info, "   Unit Type       : KV80 Display\r\n"},
                      {Level::Info, "   Card            : 611\r\n"},
                      {Level::Info, "   Circuit code    : 2\r\n"},
                      {Level::Info, "   Software        : v2.30\r\n"},
                      kMasks, kSerial, kBuild, kIncrement, kModbus,
                      {Level::Info, "   MCU Type        : H8S2145\r\n"}}});
  }
  {  // Software before 6.00 with serial number 1: no boot-loader or MCU line.
    // Serial 1 on version 5.20 drops the boot-loader, MCU and checksum lines. The Modbus line is
    // gone because the address is 0.
    UnitInfo u = RunningUnit(620, 1, 2);
    u.SoftwareVersion = 520;
    u.SerialNumber = 1;
    u.ModbusAddress = 0;
    u.BootLoaderRelease = 2;
    cases.push_back({"5.20 serial 1", u, false,
                     {{Level::Info, "   Unit Type       : KX1357 Transmitter\r\n"},
                      {Level::Info, "   Card            : 620\r\n"},
                      {Level::Info, "   Circuit code    : 1\r\n"},
                      {Level::Info, "   Software        : v5.20\r\n"},
                      kMasks,
                      {Level::Info, "   Serial No       : 1\r\n"},
                      kBuild, kIncrement}});
    // The same unit with a real serial number shows them.
    u.SerialNumber = 2;
    // Serial 2 brings back only the MCU line. Release 2 still gives no boot-loader line and no
    // checksum.
    cases.push_back({"5.20 serial 2", u, false,
                     {{Level::Info, "   Unit Type       : KX1357 Transmitter\r\n"},
                      {Level::Info, "   Card            : 620\r\n"},
                      {Level::Info, "   Circuit code    : 1\r\n"},
                      {Level::Info, "   Software        : v5.20\r\n"},
                      kMasks,
                      {Level::Info, "   Serial No       : 2\r\n"},
                      kBuild, kIncrement,
                      {Level::Info, "   MCU Type        : H8S2145\r\n"}}});
    // Software 5.20 on an LPC board keeps release and variant in its version text.
    UnitInfo l = RunningUnit(647, 3, 3);
    // On card 647, version 5.20 prints with release and variant, "v5.20r00c". Serial 1 still drops
    // the boot-loader and MCU lines, but the Debug checksum line stays.
    l.SoftwareVersion = 520;
    l.SoftwareRelease = 0;
    l.SoftwareVariant = 'c';
    l.SerialNumber = 1;
    l.ModbusAddress = 0;
    cases.push_back({"5.20 LPC serial 1", l, false,
                     {{Level::Info, "   Unit Type       : KE2/KF2 Display\r\n"},
                      {Level::Info, "   Card            : c647r3-0\r\n"},
                      {Level::Info, "   Software        : v5.20r00c\r\n"},
                      kMasks,
                      {Level::Info, "   Serial No       : 1\r\n"},
                      kBuild, kIncrement, kChecksum}});
  }
  {  // Pre-production board: boot flags, software flags, both; the JTAG warning is not added.
    UnitInfo u = RunningUnit(653, 1, 6);
    // 0x82 | 0x40 = 0xC2 carries the JTAG bit too, yet only pre-production lines follow. Compare
    // the JTAG case, where boot flags 0x42 raise the warning.
    u.BootFlags = 0x82 | 0x40;
    std::vector<Line> head = {{Level::Info, "   Unit Type       : KE3/KF3 Display\r\n"},
                              {Level::Info, "   Card            : c653r1-0\r\n"},
                              {Level::Info, "   Software        : v6.11r04\r\n"},
                              kMasks, kSerial, kBuild, kIncrement, kModbus, kBoot,
                              {Level::Info, "   MCU Type        : LPC4337\r\n"}, kChecksum,
                              {Level::Info, "                     Test software present (pre-production board)\r\n"}};
    auto lines = head;
    lines.push_back({Level::Info, "                     - pre-production boot loader\r\n"});
    cases.push_back({"pre-production boot loader", u, false, lines});
    u.BootFlags = 2;
    // Software flag 0x80 gives the card-tester line instead of the boot-loader one.
    u.SoftwareFlags = 0x80;
    lines = head;
    lines.push_back({Level::Info, "                     - card tester software\r\n"});
    cases.push_back({"card tester software", u, false, lines});
    u.BootFlags = 0x82;
    lines = head;
    lines.push_back({Level::Info, "                     - pre-production boot loader\r\n"});
    lines.push_back({Level::Info, "                     - card tester software\r\n"});
    cases.push_back({"both", u, false, lines});
    // Boot-loader release below 4: no checksum and no flag block.
    u.BootLoaderRelease = 3;
    // Release 3 shortens the boot-loader line to "v4".
    cases.push_back({"pre-production, release 3", u, false,
                     {{Level::Info, "   Unit Type       : KE3/KF3 Display\r\n"},
                      {Level::Info, "   Card            : c653r1-0\r\n"},
                      {Level::Info, "   Software        : v6.11r04\r\n"},
                      kMasks, kSerial, kBuild, kIncrement, kModbus,
                      {Level::Info, "   Boot loader     : v4\r\n"},
                      {Level::Info, "   MCU Type        : LPC4337\r\n"}}});
  }
  {  // JTAG active, from the software flags or the boot flags: warning and bell.
    // The bell is its own Info entry after the warning, so ExpectReport keeps the warning's line
    // end.
    std::vector<Line> lines = {{Level::Info, "   Unit Type       : K700 Display\r\n"},
                               {Level::Info, "   Card            : c677r2-0\r\n"},
                               {Level::Info, "   Software        : v6.11r04\r\n"},
                               kMasks, kSerial, kBuild, kIncrement, kModbus, kBoot,
                               {Level::Info, "   MCU Type        : STM32H743BGA\r\n"}, kChecksum,
                               {Level::Info, "                     WARNING: JTAG interface is active!\r\n"},
                               {Level::Info, "\a"}};
    UnitInfo u = RunningUnit(677, 2, 8);
    // 0x40 in either the software flags or the boot flags (0x42) gives the same output.
    u.SoftwareFlags = 0x40;
    cases.push_back({"JTAG software flag", u, false, lines});
    u.SoftwareFlags = 0;
    u.BootFlags = 0x42;
    cases.push_back({"JTAG boot flag", u, false, lines});
  }
  {  // KE2 with issue letter and number, no Modbus address, a variant and an information text.
    UnitInfo u = RunningUnit(647, 3, 3);
    u.IssueLetter = 2;
    u.IssueNumber = 12;
    u.ModbusAddress = 0;
    u.SoftwareVariant = 'b';
    u.InformationText = "Plant 3: line:4";
    // Issue letter 2 and number 12 print as "B12" in place of "-0". The information text's colons
    // print unchanged.
    cases.push_back({"KE2 issue B12", u, false,
                     {{Level::Info, "   Unit Type       : KE2/KF2 Display\r\n"},
                      {Level::Info, "   Card            : c647r3B12\r\n"},
                      {Level::Info, "   Software        : v6.11r04b\r\n"},
                      kMasks, kSerial, kBuild, kIncrement,
                      {Level::Info, "   Information     : Plant 3: line:4\r\n"},
                      kBoot,
                      {Level::Info, "   MCU Type        : LPC2478\r\n"}, kChecksum}});
    u.IssueLetter = 27;  // past "Z" the code still gives the character 64 + letter
    u.IssueNumber = 1;
    // With mcuLineOnly true the report stops after the MCU line, keeping only the type and card
    // lines before it.
    cases.push_back({"issue letter 27", u, true,
                     {{Level::Info, "   Unit Type       : KE2/KF2 Display\r\n"},
                      {Level::Info, "   Card            : c647r3[1\r\n"},
                      {Level::Info, "   MCU Type        : LPC2478\r\n"}}});
    u.IssueLetter = 63;  // 64 + 63 is DEL
    // The expected '?' shows that DEL is printed as '?'.
    cases.push_back({"issue letter 63", u, true,
                     {{Level::Info, "   Unit Type       : KE2/KF2 Display\r\n"},
                      {Level::Info, "   Card            : c647r3?1\r\n"},
                      {Level::Info, "   MCU Type        : LPC2478\r\n"}}});
    u.IssueLetter = 200;  // not a letter
    u.IssueNumber = 0;
    cases.push_back({"issue letter out of range", u, true,
                     {{Level::Info, "   Unit Type       : KE2/KF2 Display\r\n"},
                      {Level::Info, "   Card            : c647r3?0\r\n"},
                      {Level::Info, "   MCU Type        : LPC2478\r\n"}}});
  }
  {  // A unit in its boot loader: no issue, no serial, build or Modbus lines.
    // In boot-loader mode the card text has no issue part even though one is set, and the serial,
    // build, increment and Modbus lines are left out.
    UnitInfo u = RunningUnit(648, 3, 5);
    u.Mode = fw::modeCorvantaBootLoader;
    u.IssueLetter = 1;
    u.IssueNumber = 2;
    u.BootLoaderRelease = 4;
    cases.push_back({"boot loader mode", u, false,
                     {{Level::Info, "   Unit Type       : KX2 Transmitter\r\n"},
                      {Level::Info, "   Card            : c648r3\r\n"},
                      {Level::Info, "   Software        : v6.11r04\r\n"},
                      kMasks,
                      {Level::Info, "   Boot loader     : v4 r4\r\n"},
                      {Level::Info, "   MCU Type        : LPC1768\r\n"}, kChecksum}});
    // Back in running mode, the same issue 1 and 2 prints as "A2".
    u.Mode = fw::modeCorvanta;
    cases.push_back({"MCU line only", u, true,
                     {{Level::Info, "   Unit Type       : KX2 Transmitter\r\n"},
                      {Level::Info, "   Card            : c648r3A2\r\n"},
                      {Level::Info, "   MCU Type        : LPC1768\r\n"}}});
    UnitInfo kv = RunningUnit(611, 1, 2);
    // Card 611 keeps its separate circuit line even when only the MCU line is asked for.
    cases.push_back({"KV80 MCU line only", kv, true,
                     {{Level::Info, "   Unit Type       : KV80 Display\r\n"},
                      {Level::Info, "   Card            : 611\r\n"},
                      {Level::Info, "   Circuit code    : 1\r\n"},
                      {Level::Info, "   MCU Type        : H8S2145\r\n"}}});
  }
  // Each case's name labels its failures in all three passes.
  for (const Case& c : cases) ExpectReport(c.unit, c.mcuLineOnly, c.lines, c.name);
}

}  // namespace
