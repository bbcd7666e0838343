/*
 * Writes the unit report from the record alone, choosing lines by MCU type, software mode and
 * boot-loader release. H8S2145 units get decimal card lines and a short version. Only a running
 * unit (mode 1) shows serial number, build time and issue. Boot-loader release 4 and above adds
 * the checksum and the board notices.
 */
#include "unit/unit_report.h"

namespace fw {

namespace {

// The issue after the card: "A2" for letter 1, number 2; "-0" without letter.
std::string IssueText(const UnitInfo& unit) {
  char letter = '-';
  // The character 64 + IssueLetter while that is printable ASCII; beyond it
  // ('~' + 1 is DEL, then bytes above 127) "?", never a control byte.
  if (unit.IssueLetter >= 1 && unit.IssueLetter <= '~' - '@') letter = char('@' + unit.IssueLetter);
  else if (unit.IssueLetter != 0) letter = '?';
  // Letter 3 with number 7 gives "C7". Letter 62 is the last one mapped to a character ('~'); 63
  // and above give "?".
  return std::string(1, letter) + Dec(unit.IssueNumber);
}

}  // namespace

void PrintUnitReport(Frame& frame, const UnitInfo& unit, bool mcuLineOnly) {
  Output& out = frame.out;
  auto info = [&](const std::string& text) { out.Write(Level::Info, text); };
  auto debug = [&](const std::string& text) { out.Write(Level::Debug, text); };
  const bool h8s2145 = unit.McuType == mcuH8S2145;
  const bool running = unit.Mode == modeCorvanta;

  info("   Unit Type       : " + CardLongName(unit.CardNumber) + "\r\n");

  if (h8s2145) {
    info("   Card            : " + Dec(unit.CardNumber) + "\r\n");
    info("   Circuit code    : " + Dec(unit.CircuitCode) + "\r\n");
  } else {
    // Other MCUs show card and circuit as "c647r5", followed by the issue only while the unit runs
    // its own software.
    std::string card = "   Card            : c" + Dec(unit.CardNumber) + "r" + Dec(unit.CircuitCode);
    if (running) card += IssueText(unit);
    info(card + "\r\n");
  }

  if (mcuLineOnly) {
    info("   MCU Type        : " + McuName(unit.McuType) + "\r\n");
    return;
  }

  info("   Software        : v" +
       (h8s2145 ? ShortVersionText(unit.SoftwareVersion)
                : SoftwareVersionText(unit.SoftwareVersion, unit.SoftwareRelease, unit.SoftwareVariant)) +
       "\r\n");

  debug("   Masks           : ft$" + Hex4(unit.MaskFt) + "  rt$" + Hex4(unit.MaskRt) + "  new$" +
        Hex4(unit.MaskNew) + "\r\n");

  if (running) {
    info("   Serial No       : " + Dec(unit.SerialNumber) + "\r\n");
    const auto& t = unit.BuildTime;
    // Each part goes through TwoDigits, so a yy of 5 prints "05" after the fixed "20", and
    // single-digit fields gain a leading zero.
    info("   Build time      : 20" + TwoDigits(t[0]) + "-" + TwoDigits(t[1]) + "-" + TwoDigits(t[2]) + " " +
         TwoDigits(t[3]) + ":" + TwoDigits(t[4]) + ":" + TwoDigits(t[5]) + "\r\n");
    info("   Build increment : " + Dec(unit.BuildIncrement) + "\r\n");
    if (!unit.InformationText.empty()) info("   Information     : " + unit.InformationText + "\r\n");
    // Address 0 is treated as none and left out.
    if (unit.ModbusAddress != 0) info("   Modbus Address  : " + Dec(unit.ModbusAddress) + "\r\n");
  }

  // Units with old software that report serial number 1 do not know their
  // boot loader: the lines are left out.
  if (!(unit.SerialNumber == 1 && unit.SoftwareVersion < 600)) {
    if (!h8s2145) {
      std::string line = "   Boot loader     : v" + Dec(unit.BootLoaderVersion);
      // A release below 4 leaves only the version: version 3 with release 2 prints "v3", while
      // release 5 prints "v3 r5".
      if (unit.BootLoaderRelease >= 4) line += " r" + Dec(unit.BootLoaderRelease);
      info(line + "\r\n");
    } else if (unit.BootLoaderRelease >= 4) {
      // The H8S2145 boot loader has no generation worth showing; only its release.
      info("   Boot loader     : r" + Dec(unit.BootLoaderRelease) + "\r\n");
    }
    // MCU names come from McuName, so a code without a name, such as 15, prints an empty field.
    info("   MCU Type        : " + McuName(unit.McuType) + "\r\n");
  }

  if (unit.BootLoaderRelease >= 4) {
    debug("   Checksum        : " + Hex8(unit.SoftwareChecksum) + " " + Hex4(unit.SoftwareCrc) + "\r\n");
    const bool bootPre = (unit.BootFlags & bootFlagPreProduction) != 0;
    const bool softPre = (unit.SoftwareFlags & softwareFlagCardTester) != 0;
    // The pre-production notice takes the place of the JTAG warning: the JTAG line appears only
    // when neither pre-production bit is set.
    if (bootPre || softPre) {
      info("                     Test software present (pre-production board)\r\n");
      if (bootPre) info("                     - pre-production boot loader\r\n");
      if (softPre) info("                     - card tester software\r\n");
    } else if ((unit.BootFlags & bootFlagJtagUnlocked) != 0 || (unit.SoftwareFlags & softwareFlagJtagActive) != 0) {
      info("                     WARNING: JTAG interface is active!\r\n");
      // Sends the ASCII bell character so the terminal sounds along with the warning.
      info("\a");
    }
  }
}

}  // namespace fw
