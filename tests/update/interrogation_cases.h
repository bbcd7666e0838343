// Installations to interrogate, each with what -i prints after
// "-- interrogating unit" (without -d). The same table drives the test on the
// simulated line and the end-to-end run of the program against unitsim.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace updatetest {

// The lines of console text (CR LF or LF), without their ends.
inline std::vector<std::string> Lines(const std::string& text) {
  // Carriage returns are dropped wherever they appear, and each LF ends a line. For example,
  // "a\r\nb" gives {"a", "b"}, "a\n\n" gives {"a", ""}, and an empty text gives no lines at all.
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line += c;
    }
  }
  // Text left over after the last LF is kept as a last line, but only if it is not empty. That way
  // a text that ends in LF gets no extra empty line, so ExpectLines compares exactly the printed
  // lines.
  if (!line.empty()) lines.push_back(line);
  return lines;
}


// One row of the table. The scenario is parsed into an installation, the connected unit is
// connected, and the printed console text is then compared line by line with expected.
struct InterrogationCase {
  // Used as the parameterised test's name by the instantiation's name generator. It must therefore
  // be unique in the table and use only letters, digits and underscores, as GoogleTest requires of
  // test names.
  const char* name;
  std::string scenario;  // unitsim scenario text
  // Only the lines printed after the connection; the entry's own output is cleared first. An empty
  // list means the interrogation prints nothing, as in the virtual COM port case. A case reported
  // from the boot loader starts with its "Corvanta Unit: <id>" heading. The other cases start
  // straight with the connected unit's report lines.
  std::vector<std::string> expected;
  bool rebootsIntoBootLoader;  // the unit is reported from its boot loader and restarted
};

// Test names show the case's name rather than its bytes.
inline void PrintTo(const InterrogationCase& c, std::ostream* os) { *os << c.name; }

// Scenario lines that drop the first `count` replies of one request kind.
inline std::string DropReplies(const std::string& kind, int count) {
  // Each line ends in LF so that the result can be pasted between raw-string parts inside a
  // [faults] section.
  std::string lines;
  // The kind is pasted in as text, not checked. DropReplies("0x1014", 2) gives "drop-reply =
  // 0x1014 1" and "drop-reply = 0x1014 2", numbering the replies from 1. A count of zero or less
  // gives an empty string, which drops nothing.
  for (int n = 1; n <= count; ++n) lines += "drop-reply = " + kind + " " + std::to_string(n) + "\n";
  return lines;
}

// The table is built once, on the first call, as a function-local static, and it is handed out by
// reference. Both the parameterised test and the end-to-end run read the same rows, so any change
// to a row changes both.
inline const std::vector<InterrogationCase>& InterrogationCases() {
  // Cases whose expected report has a "Corvanta Unit: <id>" heading first, with a shorter
  // identity, are the ones marked rebootsIntoBootLoader. The parameterised test checks that
  // exactly one reboot and one reset request follow for each such row. It also checks that none
  // follow for any other row.
  static const std::vector<InterrogationCase> cases = {
      {"Kx2Lpc1768",
       R"([installation]
name = KX2 LPC1768 with 6.11r04
[connected]
id = 5
card = 648
circuit = 3
mcu = 5
product = 61
info = KX2 Line 1
software-version = 611
software-release = 4
bootloader-release = 23
rate = 19200
serial = 104233
)",
       {"   Unit Type       : KX2 Transmitter",
        "   Card            : c648r3A2",
        "   Software        : v6.11r04",
        "   Serial No       : 104233",
        "   Build time      : 2023-04-17 09:05:00",
        "   Build increment : 3",
        "   Information     : KX2 Line 1",
        "   Modbus Address  : 5",
        "   Boot loader     : v4 r23",
        "   MCU Type        : LPC1768"},
       false},
      {"Ke3Lpc4337Display",
       R"([installation]
name = KE3 LPC4337 display
[connected]
id = 7
modbus = 7
card = 653
circuit = 2
mcu = 6
product = 30
info = KE3 truck scale
software-version = 611
software-release = 4
variant = b
bootloader-release = 25
rate = 19200
serial = 100653
)",
       {"   Unit Type       : KE3/KF3 Display",
        "   Card            : c653r2A2",
        "   Software        : v6.11r04b",
        "   Serial No       : 100653",
        "   Build time      : 2023-04-17 09:05:00",
        "   Build increment : 3",
        "   Information     : KE3 truck scale",
        "   Modbus Address  : 7",
        "   Boot loader     : v4 r25",
        "   MCU Type        : LPC4337"},
       false},
      {"Kv80H8s2145",
       R"([installation]
name = KV80 H8S2145 display
[connected]
id = 5
card = 611
circuit = 2
mcu = 2
product = 80
info = KV80 weighbridge
software-version = 230
software-release = 0
bootloader-version = 2
bootloader-release = 6
build-increment = 0
advanced-extra = 0
rate = 19200
serial = 100611
)",
       {"Corvanta Unit: 5",
        "   Unit Type       : KV80 Display",
        "   Card            : 611",
        "   Circuit code    : 2",
        "   Software        : v2.30",
        "   Boot loader     : r6",
        "   MCU Type        : H8S2145"},
       true},
      {"Ke2WithSoftware520",
       R"([installation]
name = KE2 with software 5.20
[connected]
id = 5
card = 647
circuit = 3
mcu = 3
product = 61
info = KE2 old intake
software-version = 520
software-release = 7
bootloader-release = 14
software-flags = 0x00
rate = 19200
serial = 100520
)",
       {"Corvanta Unit: 5",
        "   Unit Type       : KE2/KF2 Display",
        "   Card            : c647r3",
        "   Software        : v5.20r00",
        "   Boot loader     : v4 r14",
        "   MCU Type        : LPC2478"},
       true},
      {"ThreeRemoteUnits",
       R"([installation]
name = KE3 display with three remote units
port-rate = 1 115200
port-rate = 2 38400
[connected]
id = 5
card = 653
circuit = 2
mcu = 6
product = 30
info = KE3 office
software-version = 611
software-release = 4
bootloader-release = 25
rate = 19200
serial = 200001
[remote]
id = 9
modbus = 9
port = 1
card = 659
circuit = 1
mcu = 6
product = 64
info = KX4 bay 2
software-version = 605
software-release = 12
serial = 200009
rate = 115200
[remote]
id = 3
modbus = 3
port = 1
card = 648
circuit = 6
mcu = 4
product = 61
info = KX2 bay 1
software-version = 611
software-release = 4
serial = 200003
rate = 115200
[remote]
id = 12
port = 2
card = 649
circuit = 2
mcu = 5
product = 49
info = KN2 gate
software-version = 610
software-release = 2
serial = 200012
rate = 38400
)",
       {"   Unit Type       : KE3/KF3 Display",
        "   Card            : c653r2A2",
        "   Software        : v6.11r04",
        "   Serial No       : 200001",
        "   Build time      : 2023-04-17 09:05:00",
        "   Build increment : 3",
        "   Information     : KE3 office",
        "   Modbus Address  : 5",
        "   Boot loader     : v4 r25",
        "   MCU Type        : LPC4337",
        "Corvanta Unit(s) found: 9 3 12",
        "Corvanta Unit: 9",
        "   Unit Type       : KX4 Transmitter",
        "   Card            : c659r1A2",
        "   Software        : v6.05r12",
        "   Serial No       : 200009",
        "   Build time      : 2023-04-17 09:05:00",
        "   Build increment : 3",
        "   Information     : KX4 bay 2",
        "   Modbus Address  : 9",
        "   Boot loader     : v4 r23",
        "   MCU Type        : LPC4337",
        "Corvanta Unit: 3",
        "   Unit Type       : KX2 Transmitter",
        "   Card            : c648r6A2",
        "   Software        : v6.11r04",
        "   Serial No       : 200003",
        "   Build time      : 2023-04-17 09:05:00",
        "   Build increment : 3",
        "   Information     : KX2 bay 1",
        "   Modbus Address  : 3",
        "   Boot loader     : v4 r23",
        "   MCU Type        : LPC4078",
        "Corvanta Unit: 12",
        "   Unit Type       : KN2 Remote I/O Unit",
        "   Card            : c649r2A2",
        "   Software        : v6.10r02",
        "   Serial No       : 200012",
        "   Build time      : 2023-04-17 09:05:00",
        "   Build increment : 3",
        "   Information     : KN2 gate",
        "   Modbus Address  : 12",
        "   Boot loader     : v4 r23",
        "   MCU Type        : LPC1768"},
       false},
      {"PreProductionBoard",
       R"([installation]
name = KE3 pre-production board with card tester software
[connected]
id = 5
card = 653
circuit = 1
mcu = 6
product = 30
info = KE3 prototype
software-version = 611
software-release = 4
bootloader-release = 25
rate = 19200
serial = 1
boot-flags = 0x82
software-flags = 0x81
)",
       {"   Unit Type       : KE3/KF3 Display",
        "   Card            : c653r1A2",
        "   Software        : v6.11r04",
        "   Serial No       : 1",
        "   Build time      : 2023-04-17 09:05:00",
        "   Build increment : 3",
        "   Information     : KE3 prototype",
        "   Modbus Address  : 5",
        "   Boot loader     : v4 r25",
        "   MCU Type        : LPC4337",
        "                     Test software present (pre-production board)",
        "                     - card tester software"},
       false},
      // The software says it sits on a USB virtual COM port but does not give
      // its full identity: restarting it would take the port away, so nothing
      // more is done.
      {"VirtualComPortWithoutAdvancedInfo",
       R"([installation]
name = K700 display on a USB virtual COM port
[faults]
)" + DropReplies("0x1014", 40) + R"(
[connected]
id = 5
card = 677
circuit = 2
mcu = 8
product = 70
info = K700 USB
software-version = 611
software-release = 40
bootloader-release = 26
rate = 115200
serial = 100777
vcom = yes
)",
       {},
       false},
  };
  // The reference stays valid until the program ends. ::testing::ValuesIn copies the rows into the
  // test parameters.
  return cases;
}

}  // namespace updatetest
