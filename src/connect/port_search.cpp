/*
 * Finds a serial port with a unit behind it and leaves that port open with the unit identified.
 * FindUnit first takes a connection rate from the environment when none was given. With no port
 * given, it tries the ports listed in the environment, then the port remembered in the settings
 * and each port from 1 to kLastScannedPort, and at last asks the user to type a number. Each port
 * tried is opened and passed to IdentifyUnit, and stays open only when something answered. A given
 * or typed port is opened directly.
 */
#include "connect/port_search.h"

#include <algorithm>
#include <cctype>

#include "platform/settings.h"
#include "platform/stop.h"

namespace fw {
namespace {

// LeadingNumber clamps to this.
constexpr int32_t kLargestNumber = 32767;  // PortNumber is 16 bits wide
constexpr int32_t kLargestRate = 99999999;

void Debug(Connection& c, std::string_view text) { c.frame.out.Write(Level::Debug, text); }
void Always(Connection& c, std::string_view text) { c.frame.out.Write(Level::Always, text); }

std::string Com(int port) { return "COM" + Dec(port); }

bool IsSeparator(char ch) { return ch == ',' || ch == ';' || ch == ' '; }

// What a failed open of a port in a list says.
void ReportOpenFailure(Connection& c, int port) {
  Always(c, PortErrorText(port, c.link.LastError(), " ERROR: ") + "\r\n");
}

// Opens `port` and identifies what answers; true leaves it open.
bool TryPort(Connection& c, UnitInfo& unit, int port, bool quietFailures) {
  CheckStop();
  c.link.PortNumber = int16_t(port);
  if (!c.link.OpenPort()) {
    int code = c.link.LastErrorCode();
    // In the quiet scan only these three codes are reported; any other open failure passes
    // silently.
    bool busy = code == kErrorAccessDenied || code == kErrorSharingViolation || code == kErrorInvalidParameter;
    if (!quietFailures || busy) ReportOpenFailure(c, port);
    return false;
  }
  Always(c, Com(port) + " opened\r\n");
  if (IdentifyUnit(c, unit)) return true;
  c.link.ClosePort();
  return false;
}

}  // namespace

// Skips blanks and tabs, reads digits and clamps after each digit, so value*10 stays within 32
// bits. "  70000x" with largest 32767 gives 7, 70, 700, 7000, then 32767, with *used = 7. No
// digits gives 0.
int32_t LeadingNumber(const std::string& text, size_t* used, int32_t largest) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  int32_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = std::min(largest, value * 10 + (text[i] - '0'));
    ++i;
  }
  if (used) *used = i;
  return value;
}

// The first key that is not a digit ends the number; a key other than a digit first gives 0.
int ReadTypedNumber(Frame& frame) {
  int key = frame.ReadKey();
  while (key == ' ' || key == '\t') key = frame.ReadKey();
  int32_t value = 0;
  while (key >= '0' && key <= '9') {
    value = std::min(kLargestNumber, value * 10 + (key - '0'));
    key = frame.ReadKey();
  }
  return value;
}

bool SearchEnvironmentPorts(Connection& c, UnitInfo& unit) {
  Debug(c, "Searching environment ports\r\n");
  // The list variable wins; the single-port variable is used only when the list is empty.
  std::string list = c.frame.env.Get("CORVANTAPORTLIST");
  if (!list.empty()) {
    Debug(c, "   CORVANTAPORTLIST: " + list + "\r\n");
  } else {
    list = c.frame.env.Get("CORVANTAPORT");
    if (!list.empty()) Debug(c, "   CORVANTAPORT    : " + list + "\r\n");
  }
  Debug(c, "-- programmer baud rate = " + Dec(c.link.ProgrammerBaudRate) + "\r\n");
  // Each entry may carry a case-insensitive "COM" prefix, stripped only while more than three
  // characters remain; after trying the number, characters are dropped up to and including the
  // next separator. "COM3;com5" tries 3, then 5.
  while (!list.empty()) {
    if (list.size() > 3) {
      std::string head = list.substr(0, 3);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
      if (head == "COM") list.erase(0, 3);
    }
    int port = LeadingNumber(list, nullptr, kLargestNumber);
    // A zero or missing number ends the list.
    if (port == 0) break;
    if (TryPort(c, unit, port, false)) return true;
    while (!list.empty()) {
      char removed = list.front();
      list.erase(0, 1);
      if (IsSeparator(removed)) break;
    }
  }
  return false;
}

bool SearchAllPorts(Connection& c, UnitInfo& unit) {
  Debug(c, "Searching all ports\r\n");
  int remembered = 0;
  // The remembered port is tried first and skipped in the scan; only a port found by the scan is
  // written back.
  std::string value = c.settings.Read(kCommPortSetting);
  if (!value.empty()) remembered = LeadingNumber(value, nullptr, kLargestNumber);
  Debug(c, "-- programmer baud rate = " + Dec(c.link.ProgrammerBaudRate) + "\r\n");
  if (remembered != 0) {
    Debug(c, Com(remembered) + " loaded from registry\r\n");
    if (TryPort(c, unit, remembered, false)) return true;
  }
  for (int port = 1; port <= kLastScannedPort; ++port) {
    if (port == remembered) continue;
    if (TryPort(c, unit, port, true)) {
      if (!c.settings.Write(kCommPortSetting, Dec(port)))
        Debug(c, "-- cannot remember " + Com(port) + " in the settings\r\n");
      return true;
    }
  }
  c.link.PortNumber = kLastScannedPort + 1;
  return false;
}

bool CheckCtsSignal(Connection& c) {
  const uint32_t start = c.frame.clock.Ticks();
  SerialPort* port = c.link.Port();
  for (;;) {
    if (port && port->Cts()) {
      Always(c, "-- CTS signal received from unit\r\n");
      return true;
    }
    // Polls each millisecond until CTS rises or more than kCtsWaitMs have passed.
    if (c.frame.clock.Ticks() - start > kCtsWaitMs) break;
    c.frame.clock.Sleep(1);
  }
  Always(c, "-- no CTS signal received from unit, overlapped mode disabled\r\n");
  return false;
}

void FindUnit(Connection& c, UnitInfo& unit) {
  SerialLink& link = c.link;
  Environment& env = c.frame.env;
  std::string lockDir = env.Get("CORVANTALOCKDIR");
  if (!lockDir.empty()) Always(c, "   CORVANTALOCKDIR : " + lockDir + "\r\n");
  // The environment rate counts only when no rate was given; the programmer rate then defaults to
  // at least 115200, so 9600 gives 115200 and 230400 stays 230400.
  if (!link.BaudRateGiven) {
    std::string rate = env.Get("CORVANTABAUDRATE");
    if (!rate.empty()) {
      Always(c, "   CORVANTABAUDRATE: " + rate + "\r\n");
      link.ConnectionBaudRate = LeadingNumber(rate, nullptr, kLargestRate);
      link.BaudRateGiven = true;
      if (link.ProgrammerBaudRate == 0) link.ProgrammerBaudRate = std::max<int32_t>(link.ConnectionBaudRate, 115200);
    }
  }
  // Saved before any search, so RestoreConnectionBaudRate returns to this rate.
  link.SaveConnectionBaudRate();
  Debug(c, "-- programmer baud rate = " + Dec(link.ProgrammerBaudRate) + "\r\n");

  bool found = false;
  // Port number 0 means no port was given.
  if (link.PortNumber == 0) {
    found = SearchEnvironmentPorts(c, unit) || SearchAllPorts(c, unit);
    if (!found) {
      Always(c, "-- cannot find a Corvanta unit\r\n");
      c.frame.out.Write(Level::Console, "Please enter COM port number (1,2,3...): ");
      int typed = ReadTypedNumber(c.frame);
      c.frame.out.Write(Level::Console, "\r\n");
      Debug(c, "-- COM" + Dec(typed) + " entered by user\r\n");
      link.PortNumber = int16_t(typed);
    }
  }
  if (!found) {
    const int port = link.PortNumber;
    if (!link.OpenPort()) {
      const std::string text = PortErrorText(port, link.LastError(), " ERROR:");
      // A port that is not present only prints its message and returns with no port open;
      // ConnectUnit then finds no open port and returns false.
      if (link.LastErrorCode() != kErrorNotPresent) c.frame.FatalError(text);
      Always(c, text + "\r\n");
      return;
    }
    Always(c, Com(port) + " opened\r\n");
    // The result is not checked; the port stays open even when nothing answered.
    IdentifyUnit(c, unit);
  }
  // Windowed transfers need both the option and a CTS signal seen within the wait.
  if (c.frame.options.overlappedWrites && CheckCtsSignal(c)) c.overlappedActive = 1;
}

}  // namespace fw
