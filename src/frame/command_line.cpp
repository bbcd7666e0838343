/*
 * Turns the program's argument list into run options and serial link settings, and supplies the
 * banner and usage text. ParseArguments reads each argument once. A bare argument is a port
 * ("COMx" or all digits) or else the parameter file name. An argument starting with '-', '+' or
 * '/' (unless it is a POSIX path) is a group of single-letter flags, where B, P, R and U take the
 * rest of the group or the next argument as their value. ParseCommandLine wraps it and ends the
 * run through ShowUsage at the first bad argument.
 */
#include "frame/command_line.h"

#include "frame/frame.h"
#include "platform/file_system.h"

namespace fw {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A port number kept to the 16 bits it is stored in: a number beyond them
// names no port at all, rather than wrapping round onto a real one
// (65540 must not become COM4).
int16_t PortNumber(int32_t n) {
  // Clamps instead of casting: 65540 becomes 32767 and -70000 becomes INT16_MIN, so neither lands
  // on a low, real port number.
  if (n > INT16_MAX) return INT16_MAX;
  if (n < INT16_MIN) return INT16_MIN;
  return int16_t(n);
}

}  // namespace

std::string BannerLine() {
  // With minor 11 and release 4, padding to two digits gives "Flashwright 6.11r04\r\n".
  return "Flashwright " + Dec(kVersionMajor) + "." + PadDec(kVersionMinor, 2) + "r" + PadDec(kVersionRelease, 2) +
         "\r\n";
}

std::string UsageText() {
  static const char* const kLines[] = {
      "Usage: Flashwright [options] [Filename] [[COM]<port>]",
      "",
      "-i           Interrogate unit and show information, do not update",
      "-x           Extract debug logs",
      "-y           Yes to prompts (continues without waiting for key)",
      "-v           Verify on",
      "-s           Silence extra information",
      "-w           Write always, even if its the correct version",
      "-l           Update boot loader if needed",
      "-f           only update the first unit directly connected to the serial",
      "             port (no remote updates). Does NOT use update files",
      "-d           Debug on",
      "-dd          Detailed Debug on (shows com data)",
      "-b           Set the initial baud rate",
      "-p<n>        Start with parity setting where n = 0 (none), 1 (even)",
      "-r           Set the baud rate for programming to one of the following:",
      "             115200, 128000, 230400, 460800, 921600",
      "-u<ID>       Unit ID",
      "-o           Overlapped writes to flash, uses sliding window programming",
      "             protocol if possible",
      "",
      "[filename]   Parameter file",
      "",
      "port         1, 2, 3, 4...",
      "",
      "default setting for auto-search are 19200 baud, even parity.",
  };
  std::string text;
  for (const char* line : kLines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

int32_t ParseNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // The sum is built in 64 bits and clamped on each digit, so it cannot overflow: "99999999999"
    // gives INT32_MAX, and "-99999999999" gives -INT32_MAX, not INT32_MIN.
    if (value > INT32_MAX) value = INT32_MAX;  // an overlong number saturates
  }
  // A '-' with no digits after it, or text with no digits, gives 0. Reading stops at the first
  // non-digit, so "12ab" gives 12.
  return int32_t(negative ? -value : value);
}

bool IsAbsolutePathArgument(std::string_view arg, FileSystem& fs) {
#ifdef _WIN32
  (void)arg;
  (void)fs;
  return false;
#else
  // A lone "/" or "/v" with no second slash is read as an option group unless a file of that exact
  // name exists; "/dev/ttyS0" is a path without any file check.
  if (arg.size() < 2 || arg[0] != '/') return false;
  if (arg.find('/', 1) != std::string_view::npos) return true;
  return fs.IsFile(std::string(arg));
#endif
}

bool ParseArguments(const std::vector<std::string>& args, Options& options, LinkArguments& link,
                    FileSystem& fs) {
  // The defaults are set before any argument is read, so a later -b or -p replaces them.
  link.connectionBaudRate = 19200;
  link.evenParity = false;
  for (size_t a = 0; a < args.size(); ++a) {
    const std::string& arg = args[a];
    // Index 0 holds the group's leading '-', '+' or '/' and is skipped by the flag loop below,
    // which starts at 1.
    bool optionGroup = !arg.empty() && (arg[0] == '-' || arg[0] == '/' || arg[0] == '+') &&
                       !(arg[0] == '/' && IsAbsolutePathArgument(arg, fs));
    if (!optionGroup) {
      // "COM3" gives port 3. A bare "COM" is too short and is taken as the parameter file. "COMx"
      // reaches ParseNumber with no digits and gives port 0.
      if (arg.size() >= 4 && Upper(arg[0]) == 'C' && Upper(arg[1]) == 'O' && Upper(arg[2]) == 'M') {
        link.portNumber = PortNumber(ParseNumber(std::string_view(arg).substr(3)));
      } else if (AllDigits(arg)) {
        link.portNumber = PortNumber(ParseNumber(arg));
      } else {
        // A later file name replaces an earlier one.
        options.parameterFile = arg;
      }
      continue;
    }
    for (size_t i = 1; i < arg.size(); ++i) {
      char c = Upper(arg[i]);
      switch (c) {
        case 'I': options.interrogateOnly = true; break;
        case 'X': options.extractLogs = true; break;
        case 'Y': options.yesToPrompts = true; break;
        case 'V': options.verifyOn = true; break;
        case 'S': options.silent = true; break;
        case 'W': options.writeAlways = true; break;
        case 'F': options.firstUnitOnly = true; break;
        case 'O': options.overlappedWrites = true; break;
        case 'L': options.updateBootLoaderIfOlder = true; break;
        case 'D':
          options.debugOn = true;
          // The character after the D always goes with it.
          if (i + 1 < arg.size()) {
            // The following character is consumed whatever it is: "-dv" sets debug only, and the
            // 'v' is not read as verify.
            ++i;
            if (Upper(arg[i]) == 'D') options.detailedDebugOn = true;
          }
          break;
        case 'B':
        case 'P':
        case 'R':
        case 'U': {
          std::string value;
          if (i + 1 < arg.size()) {
            value = arg.substr(i + 1);
          } else if (a + 1 < args.size()) {
            value = args[++a];
          } else {
            return false;
          }
          // Letters after a value belong to the value and are never read as flags.
          i = arg.size();  // the value ends the group
          if (c == 'B') {
            link.connectionBaudRate = ParseNumber(value);
            link.baudRateGiven = true;
            // The programmer rate follows -b only when no -r was read before it: -b 230400 gives
            // 230400, and -b 19200 gives 115200. An -r read later overrides either.
            if (link.programmerBaudRate == 0)
              link.programmerBaudRate = link.connectionBaudRate > 115200 ? link.connectionBaudRate : 115200;
          } else if (c == 'R') {
            link.programmerBaudRate = ParseNumber(value);
          } else if (c == 'P') {
            // Only the exact texts "0" and "1" are accepted; anything else is a bad argument.
            if (value == "0") link.evenParity = false;
            else if (value == "1") link.evenParity = true;
            else return false;
          } else {
            // Truncated to the low 8 bits: 257 gives unit 1, and -1 gives 255.
            link.currentUnitAddress = uint8_t(uint32_t(ParseNumber(value)));
            options.unitIdGiven = true;
          }
          break;
        }
        default:
          // An unknown letter fails the whole parse. Flags already read in this group stay set.
          return false;
      }
    }
  }
  return true;
}

void ShowUsage(Frame& frame) {
  frame.out.Write(Level::Console, UsageText());
  frame.FatalError("Incorrect arguments");
}

void ParseCommandLine(Frame& frame, const std::vector<std::string>& args, LinkArguments& link) {
  if (!ParseArguments(args, frame.options, link, frame.fs)) ShowUsage(frame);
}

}  // namespace fw
