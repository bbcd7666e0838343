/*
 * Reads and writes the scenario text that configures a simulated installation: one connected unit,
 * any number of remote units, installation settings and injected faults, in "[section]" blocks of
 * "key = value" lines. ParseSections splits the text into sections that keep their line numbers.
 * ParseScenario then walks those sections and hands each unit block to ReadUnit, which looks every
 * key up in KeyTable, where each entry pairs a parser with a formatter. WriteScenario and
 * WriteState run the same table the other way, so the unit keys they write are ones the reader
 * accepts. WriteState adds live-state lines that ReadUnit skips and a [state] block that
 * ParseScenario ignores, so its output loads back as a scenario.
 */
#include "sim/scenario.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "sim/software_image.h"

namespace sim {

namespace {

// Strips blanks, tabs and carriage returns at both ends, and gives "" for an all-blank string; the
// \r in the set makes CRLF files read like LF ones, since getline leaves the \r on each line.
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Splits on any run of whitespace through stream extraction; blank or empty text gives an empty
// vector.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Accepts decimal, "0x"/"0X" hex or "$" hex, and rejects trailing characters, overflow (errno set
// by strtoll) and values outside the inclusive range [min, max]; *out is written only on success.
// For example, "0x1F" becomes base 16 with digits "1F", which gives 31.
bool ParseNumber(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v;
  const char* digits = text.c_str();
  int base = 10;
  // The size test needs at least one digit after the prefix; a bare "0x" falls through to decimal,
  // where strtoll stops at the 'x' and the trailing-character check rejects it.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    digits += 2;
    base = 16;
  } else if (text[0] == '$') {
    digits += 1;
    base = 16;
  }
  // end is compared with digits, not with text, so a value with a prefix but no digits counts as
  // unparsed.
  v = std::strtoll(digits, &end, base);
  // A lone "$" has no digits at all.
  if (errno != 0 || end == digits || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Four spellings each, case-sensitive; any other text fails and leaves *out untouched.
bool ParseBool(const std::string& text, bool* out) {
  if (text == "yes" || text == "true" || text == "1" || text == "on") {
    *out = true;
    return true;
  }
  if (text == "no" || text == "false" || text == "0" || text == "off") {
    *out = false;
    return true;
  }
  return false;
}

// A probability in [0, 1]; written as !(v >= 0 && v <= 1), the test also rejects NaN, whose
// comparisons are all false, and the range rejects "inf".
bool ParseRate(const std::string& text, double* out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // The empty check is needed because strtod on "" consumes nothing and leaves end on the
  // terminator, which would otherwise pass as 0.
  if (text.empty() || errno != 0 || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
  *out = v;
  return true;
}

// At least four uppercase hex digits after 0x; wider values grow, so 0x12345 prints in full.
std::string Hex4(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

std::string Hex2(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

std::string Yes(bool b) { return b ? "yes" : "no"; }

// One key of a unit section: how to read it and how to write it.
struct UnitKey {
  const char* key;
  std::function<bool(UnitConfig&, const std::string&)> set;
  std::function<std::string(const UnitConfig&)> get;
};

// Builds a table entry for a numeric field, checking the range in int64 before narrowing with
// T(n), so min and max must fit T. Both lambdas copy the member pointer and the limits.
template <typename T>
UnitKey Num(const char* key, T UnitConfig::*field, int64_t min, int64_t max, bool hex = false) {
  return UnitKey{key,
                 [=](UnitConfig& c, const std::string& v) {
                   int64_t n;
                   if (!ParseNumber(v, min, max, &n)) return false;
                   c.*field = T(n);
                   return true;
                 },
                 [=](const UnitConfig& c) {
                   // The width follows the range: boot-flags (max 255) prints 10 as "0x0A", and
                   // mask-ft (max 65535) prints it as "0x000A".
                   if (hex) return max > 0xFF ? Hex4(unsigned(c.*field)) : Hex2(unsigned(c.*field));
                   // Widened to int64 so that a uint8_t or int8_t field prints as a number and not
                   // as a character.
                   return std::to_string(int64_t(c.*field));
                 }};
}

// A list of addresses, written as 0x%08X words.
UnitKey Addresses(const char* key, std::vector<uint32_t> UnitConfig::*field) {
  // Any bad word rejects the whole value, and the field is assigned only after the loop, so it
  // keeps its old list on failure; an empty value sets an empty list.
  return UnitKey{key,
                 [field](UnitConfig& c, const std::string& v) {
                   std::vector<uint32_t> addresses;
                   for (const std::string& w : Words(v)) {
                     int64_t n;
                     if (!ParseNumber(w, 0, 0xFFFFFFFFll, &n)) return false;
                     addresses.push_back(uint32_t(n));
                   }
                   c.*field = addresses;
                   return true;
                 },
                 [field](const UnitConfig& c) {
                   std::string s;
                   for (uint32_t a : c.*field) {
                     char buf[16];
                     std::snprintf(buf, sizeof buf, "0x%08X", unsigned(a));
                     s += (s.empty() ? "" : " ") + std::string(buf);
                   }
                   return s;
                 }};
}

// ParseBool writes into the field only when it accepts the text.
UnitKey Flag(const char* key, bool UnitConfig::*field) {
  return UnitKey{key, [=](UnitConfig& c, const std::string& v) { return ParseBool(v, &(c.*field)); },
                 [=](const UnitConfig& c) { return Yes(c.*field); }};
}

// Built once, on first use, as a function-local static. Its order is both the order WriteUnit
// writes keys in and the order UnitKeys reports; the names are distinct, so each key matches at
// most one entry.
const std::vector<UnitKey>& KeyTable() {
  static const std::vector<UnitKey> keys = {
      UnitKey{"name", [](UnitConfig& c, const std::string& v) { c.name = v; return true; },
              [](const UnitConfig& c) { return c.name; }},
      Num("id", &UnitConfig::unitId, 0, 255),
      Flag("answers-f0", &UnitConfig::answersF0),
      Num("modbus", &UnitConfig::modbusAddress, 0, 255),
      Num("card", &UnitConfig::card, 0, 65535),
      Num("circuit", &UnitConfig::circuit, 0, 65535),
      Num("issue-letter", &UnitConfig::issueLetter, 0, 255),
      Num("issue-number", &UnitConfig::issueNumber, 0, 255),
      Num("product", &UnitConfig::product, 0, 65535),
      Num("mcu", &UnitConfig::mcuType, 0, 15),
      Num("bootloader-version", &UnitConfig::bootLoaderVersion, 0, 15),
      Num("bootloader-release", &UnitConfig::bootLoaderRelease, 0, 127),
      Num("boot-flags", &UnitConfig::bootFlags, 0, 255, true),
      Flag("bootloader-knows-release", &UnitConfig::bootLoaderKnowsRelease),
      UnitKey{"bootloader-rates",
              [](UnitConfig& c, const std::string& v) {
                // Unlike the other list keys, this one needs at least one rate, each from 1 to
                // 4000000.
                std::vector<uint32_t> rates;
                for (const std::string& w : Words(v)) {
                  int64_t n;
                  if (!ParseNumber(w, 1, 4000000, &n)) return false;
                  rates.push_back(uint32_t(n));
                }
                if (rates.empty()) return false;
                c.bootLoaderRates = rates;
                return true;
              },
              [](const UnitConfig& c) {
                std::string s;
                for (uint32_t r : c.bootLoaderRates) s += (s.empty() ? "" : " ") + std::to_string(r);
                return s;
              }},
      Num("bootloader-buffer", &UnitConfig::bootLoaderBufferSize, 0, 32767),
      Num("programmer-buffer", &UnitConfig::programmerBufferSize, 0, 32767),
      Num("programmer-version", &UnitConfig::programmerVersion, 0, 65535, true),
      Flag("software-valid", &UnitConfig::softwareValid),
      Num("software-version", &UnitConfig::softwareVersion, -32768, 32767),
      Num("software-release", &UnitConfig::softwareRelease, -128, 127),
      UnitKey{"variant",
              [](UnitConfig& c, const std::string& v) {
                // "none" and "0" both mean no variant (stored as 0), so a variant of the character
                // '0' cannot be set; otherwise the value must be exactly one printable, non-blank
                // ASCII character (33 to 126).
                if (v == "none" || v == "0") {
                  c.softwareVariant = 0;
                  return true;
                }
                if (v.size() != 1 || v[0] < 33 || v[0] > 126) return false;
                c.softwareVariant = uint8_t(v[0]);
                return true;
              },
              [](const UnitConfig& c) {
                return c.softwareVariant ? std::string(1, char(c.softwareVariant)) : std::string("none");
              }},
      Num("build-increment", &UnitConfig::buildIncrement, -128, 127),
      Num("software-flags", &UnitConfig::softwareFlags, 0, 255, true),
      Num("serial", &UnitConfig::serialNumber, INT32_MIN, INT32_MAX),
      UnitKey{"build-time",
              [](UnitConfig& c, const std::string& v) {
                // sscanf returns 7 when a character follows the sixth field, so the != 6 test
                // rejects trailing text as well as missing fields; each field must lie in 0 to 99,
                // so a value of 100 in any field fails.
                int f[6];
                char tail;
                if (std::sscanf(v.c_str(), "%d-%d-%d %d:%d:%d%c", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &tail) !=
                    6)
                  return false;
                for (int i = 0; i < 6; ++i) {
                  if (f[i] < 0 || f[i] > 99) return false;
                  c.buildTime[size_t(i)] = int8_t(f[i]);
                }
                return true;
              },
              [](const UnitConfig& c) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%02d-%02d-%02d %02d:%02d:%02d", c.buildTime[0], c.buildTime[1],
                              c.buildTime[2], c.buildTime[3], c.buildTime[4], c.buildTime[5]);
                return std::string(buf);
              }},
      UnitKey{"info",
              [](UnitConfig& c, const std::string& v) {
                // \t, \n, \r and \\ stand for the control characters a unit may hold,
                // \s for a blank (written for one at either end, which trimming would drop).
                std::string out;
                // An escape with an unknown letter yields that letter ("\x" gives "x"), and a
                // backslash at the very end stays literal because no character follows it.
                for (size_t i = 0; i < v.size(); ++i) {
                  if (v[i] == '\\' && i + 1 < v.size()) {
                    char e = v[++i];
                    out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 's' ? ' ' : e;
                  } else {
                    out += v[i];
                  }
                }
                // The 255 limit applies to the decoded text, so "\t" counts as one byte.
                if (out.size() > 255) return false;
                c.informationText = out;
                return true;
              },
              [](const UnitConfig& c) {
                // Only blanks at the ends are written as \s, since trimming touches only those;
                // backslashes are doubled so the reader does not take them for escapes.
                std::string out;
                const std::string& text = c.informationText;
                for (size_t i = 0; i < text.size(); ++i) {
                  const char ch = text[i];
                  // A blank at either end would be trimmed off when read back.
                  if (ch == ' ' && (i == 0 || i + 1 == text.size())) out += "\\s";
                  else if (ch == '\t') out += "\\t";
                  else if (ch == '\n') out += "\\n";
                  else if (ch == '\r') out += "\\r";
                  else if (ch == '\\') out += "\\\\";
                  else out += ch;
                }
                return out;
              }},
      Num("mask-ft", &UnitConfig::maskFt, 0, 65535, true),
      Num("mask-rt", &UnitConfig::maskRt, 0, 65535, true),
      Num("mask-new", &UnitConfig::maskNew, 0, 65535, true),
      UnitKey{"checksum",
              [](UnitConfig& c, const std::string& v) {
                int64_t n;
                if (!ParseNumber(v, 0, 0xFFFFFFFFll, &n)) return false;
                c.softwareChecksum = uint32_t(n);
                return true;
              },
              [](const UnitConfig& c) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "0x%08X", unsigned(c.softwareChecksum));
                return std::string(buf);
              }},
      Num("crc", &UnitConfig::softwareCrc, 0, 65535, true),
      // After checksum and crc: the image's sums replace theirs.
      UnitKey{"software-image",
              [](UnitConfig& c, const std::string& v) {
                // "none" clears the image; any other name must be one for which SoftwareImageSums
                // returns sums, and those sums then overwrite the checksum and crc. Within a file
                // this overrides only lines read earlier; ReadUnit applies the sums again at the
                // end.
                if (v == "none") {
                  c.softwareImage.clear();
                  return true;
                }
                auto sums = SoftwareImageSums(v);
                if (!sums) return false;
                c.softwareImage = v;
                c.softwareChecksum = sums->checksum;
                c.softwareCrc = sums->crc;
                return true;
              },
              [](const UnitConfig& c) { return c.softwareImage.empty() ? std::string("none") : c.softwareImage; }},
      Flag("vcom", &UnitConfig::virtualCom),
      UnitKey{"debug-logs",
              [](UnitConfig& c, const std::string& v) {
                // Up to 255 ids, each from 0 to 65535; an empty value clears the list; ids are
                // written back as Hex4 words.
                std::vector<uint16_t> ids;
                for (const std::string& w : Words(v)) {
                  int64_t n;
                  if (!ParseNumber(w, 0, 65535, &n)) return false;
                  ids.push_back(uint16_t(n));
                }
                if (ids.size() > 255) return false;
                c.debugLogs = ids;
                return true;
              },
              [](const UnitConfig& c) {
                std::string s;
                for (uint16_t id : c.debugLogs) s += (s.empty() ? "" : " ") + Hex4(id);
                return s;
              }},
      Num("advanced-extra", &UnitConfig::advancedExtra, 0, 4),
      Num("extended-extra", &UnitConfig::extendedExtra, 0, 200),
      Num("rate", &UnitConfig::rate, 1, 4000000),
      UnitKey{"parity",
              [](UnitConfig& c, const std::string& v) {
                // Only "none" or "even" are accepted; any other spelling fails.
                if (v != "none" && v != "even") return false;
                c.evenParity = v == "even";
                return true;
              },
              [](const UnitConfig& c) { return std::string(c.evenParity ? "even" : "none"); }},
      Flag("blank", &UnitConfig::blank),
      Num("rom-erase-fails", &UnitConfig::romEraseFails, -1, 63),
      Num("port", &UnitConfig::port, 0, 127),
      Num("processing-us", &UnitConfig::processingUs, 0, 10000000),
      Num("restart-ms", &UnitConfig::restartMs, 0, 600000),
      Num("boot-window-ms", &UnitConfig::bootWindowMs, 0, 600000),
      Num("ready-ms", &UnitConfig::readyMs, 0, 600000),
      Num("flash-block-us", &UnitConfig::flashBlockUs, 0, 10000000),
      Flag("write-protect", &UnitConfig::writeProtected),
      Addresses("erase-fails", &UnitConfig::eraseFails),
      Addresses("flash-weak-cells", &UnitConfig::weakCells),
      Num("backup-error", &UnitConfig::backupError, 0, 255, true),
      UnitKey{"start",
              [](UnitConfig& c, const std::string& v) {
                // The name must be one StateFromName knows, and Starting is refused as a start
                // state.
                auto s = StateFromName(v);
                if (!s || *s == UnitState::Starting) return false;
                c.startState = *s;
                return true;
              },
              [](const UnitConfig& c) { return std::string(StateName(c.startState)); }},
  };
  return keys;
}

// Keys of the state file that a scenario may carry and that are not read.
bool StateOnlyKey(const std::string& key) {
  // These are the lines WriteUnitState emits, so a state file can be read back as a scenario;
  // their values are skipped without any check.
  return key == "state" || key == "current-rate" || key == "programmer-entry" || key == "ram-bytes" ||
         key == "programmer" || key == "flash-holds" || key == "flash-crc" || key == "backup-area" ||
         key == "rom-flash-bytes" || key == "rom-flash-boot-loader";
}

// Always returns false, so callers can write "return Fail(...)"; the message is prefixed with the
// line number.
bool Fail(std::string* error, int line, const std::string& text) {
  *error = "line " + std::to_string(line) + ": " + text;
  return false;
}

// Applies a unit section's entries in file order onto *unit, which keeps the caller's values for
// keys that are absent. The first bad line stops the read and leaves the unit partly written.
bool ReadUnit(const Section& s, UnitConfig* unit, std::string* error) {
  bool modbusGiven = false;
  for (const Entry& e : s.entries) {
    const std::string& key = e.key;
    const std::string& value = e.value;
    if (StateOnlyKey(key)) continue;
    const UnitKey* k = nullptr;
    // A linear scan for each entry; since the table names are distinct, at most one entry matches.
    for (const UnitKey& u : KeyTable())
      if (key == u.key) k = &u;
    if (!k) {
      // Tried only for keys outside the table: a negative result means a bad value, a positive one
      // means the drive key was taken, and zero leaves the key unknown.
      const int drive = ReadDriveKey(key, value, unit->drives);
      if (drive < 0) return Fail(error, e.line, "bad value \"" + value + "\" for " + key);
      if (drive > 0) continue;
    }
    if (!k) return Fail(error, e.line, "unknown key \"" + key + "\" in [" + s.name + "]");
    if (!k->set(*unit, value)) return Fail(error, e.line, "bad value \"" + value + "\" for " + key);
    if (key == "modbus") modbusGiven = true;
  }
  // Applied after the loop, so the place of the id line does not matter; with "id = 7" and no
  // modbus line, the modbus address becomes 7.
  if (!modbusGiven) unit->modbusAddress = unit->unitId;
  if (!unit->softwareImage.empty()) {
    // The image's sums, whatever checksum or crc lines say.
    auto sums = SoftwareImageSums(unit->softwareImage);
    unit->softwareChecksum = sums->checksum;
    unit->softwareCrc = sums->crc;
  }
  return true;
}

}  // namespace

// The first entry with the key wins; later duplicates are never seen.
std::string Section::Get(const std::string& key, const std::string& fallback) const {
  for (const Entry& e : entries)
    if (e.key == key) return e.value;
  return fallback;
}

// Key names in table order, collected once on first call.
const std::vector<std::string>& UnitKeys() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const UnitKey& k : KeyTable()) n.push_back(k.key);
    return n;
  }();
  return names;
}

// Line numbers count every line, blank and comment lines included, so errors point into the file
// as written. Only a leading '#' marks a comment, and sections may repeat.
bool ParseSections(const std::string& text, std::vector<Section>* sections, std::string* error) {
  sections->clear();
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      // A line that starts with '[' but does not end with ']' is an error, not an entry.
      if (line.back() != ']') return Fail(error, lineNo, "unclosed section name");
      sections->push_back(Section{Trim(line.substr(1, line.size() - 2)), lineNo, {}});
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) return Fail(error, lineNo, "expected \"key = value\"");
    if (sections->empty()) return Fail(error, lineNo, "entry before any section");
    // Splits at the first '=', so a value may itself hold '=': "info = a=b" gives key "info" and
    // value "a=b".
    sections->back().entries.push_back(Entry{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), lineNo});
  }
  return true;
}

// Builds into a local copy and assigns *config only on success, so a failed parse leaves the
// caller's config unchanged. [connected] must appear exactly once; [remote] may appear any number
// of times; [installation] and [faults] blocks may repeat and add to the same fields.
bool ParseScenario(const std::string& text, InstallationConfig* config, std::string* error) {
  std::vector<Section> sections;
  if (!ParseSections(text, &sections, error)) return false;
  InstallationConfig c;
  bool haveConnected = false;
  for (const Section& s : sections) {
    if (s.name == "connected") {
      if (haveConnected) return Fail(error, s.line, "more than one [connected] unit");
      haveConnected = true;
      if (!ReadUnit(s, &c.connected, error)) return false;
    } else if (s.name == "remote") {
      UnitConfig u;
      // A remote's id starts at 0, so without an id line both its id and, through the modbus
      // default, its modbus address are 0.
      u.unitId = 0;
      if (!ReadUnit(s, &u, error)) return false;
      c.remotes.push_back(u);
    } else if (s.name == "installation") {
      for (const Entry& e : s.entries) {
    const std::string& key = e.key;
    const std::string& value = e.value;
        int64_t n;
        if (key == "name") {
          c.name = value;
        } else if (key == "proxy") {
          if (!ParseBool(value, &c.proxy)) return Fail(error, e.line, "bad value for proxy");
        } else if (key == "cts") {
          if (!ParseBool(value, &c.cts)) return Fail(error, e.line, "bad value for cts");
        } else if (key == "bus-delay-ms") {
          if (!ParseNumber(value, 0, 60000, &n)) return Fail(error, e.line, "bad value for bus-delay-ms");
          c.busDelayMs = uint32_t(n);
        } else if (key == "port-rate") {
          auto w = Words(value);
          int64_t port, rate;
          if (w.size() != 2 || !ParseNumber(w[0], 0, 127, &port) || !ParseNumber(w[1], 1, 4000000, &rate))
            return Fail(error, e.line, "port-rate wants PORT RATE");
          // Stored in a map, so a later port-rate line for the same port replaces the earlier one.
          c.portRates[uint8_t(port)] = uint32_t(rate);
        } else if (key != "proxy-open") {
          return Fail(error, e.line, "unknown key \"" + key + "\" in [installation]");
        }
      }
    } else if (s.name == "faults") {
      FaultConfig& f = c.faults;
      for (const Entry& e : s.entries) {
    const std::string& key = e.key;
    const std::string& value = e.value;
        auto w = Words(value);
        int64_t a, b, d;
        if (key == "seed") {
          if (!ParseNumber(value, 0, INT64_MAX, &a)) return Fail(error, e.line, "bad seed");
          f.seed = uint64_t(a);
        } else if (key == "loss" || key == "corrupt" || key == "insert") {
          // Picks the rate field the key names; ParseRate writes it only when the value is valid.
          double* rate = key == "loss" ? &f.lossRate : key == "corrupt" ? &f.corruptRate : &f.insertRate;
          if (!ParseRate(value, rate)) return Fail(error, e.line, key + " wants a probability from 0 to 1");
        } else if (key == "reply-delay-ms") {
          if (!ParseNumber(value, 0, 600000, &a)) return Fail(error, e.line, "bad reply-delay-ms");
          f.replyDelayMs = uint32_t(a);
        } else if (key == "drop-reply") {
          // N starts at 1, so the count of replies to drop is 1-based.
          FaultConfig::DropReply r;
          if (w.size() != 2 || !ParseKind(w[0], &r.kind) || !ParseNumber(w[1], 1, UINT32_MAX, &a))
            return Fail(error, e.line, "drop-reply wants KIND N (KIND: ping, lpc or a request code like 0x1010)");
          r.nth = uint32_t(a);
          f.dropReplies.push_back(r);
        } else if (key == "power-loss") {
          // The optional fourth word is the unit; when absent, p.unit keeps its default. N must be
          // at least 1, which WriteHead's nth test relies on to tell this form from power-loss-at.
          FaultConfig::PowerLoss p;
          if ((w.size() != 3 && w.size() != 4) || !ParseKind(w[0], &p.kind) || !ParseNumber(w[1], 1, UINT32_MAX, &a) ||
              !ParseNumber(w[2], 0, 600000, &d) || (w.size() == 4 && !ParseNumber(w[3], 0, 255, &b)))
            return Fail(error, e.line, "power-loss wants KIND N OFF_MS [UNIT]");
          if (w.size() == 4) p.unit = uint8_t(b);
          p.nth = uint32_t(a);
          p.offMs = uint32_t(d);
          f.powerLosses.push_back(p);
        } else if (key == "power-loss-at") {
          FaultConfig::PowerLoss p;
          if ((w.size() != 2 && w.size() != 3) || !ParseNumber(w[0], 0, UINT32_MAX, &a) ||
              !ParseNumber(w[1], 0, 600000, &d) || (w.size() == 3 && !ParseNumber(w[2], 0, 255, &b)))
            return Fail(error, e.line, "power-loss-at wants AT_MS OFF_MS [UNIT]");
          if (w.size() == 3) p.unit = uint8_t(b);
          p.atMs = uint32_t(a);
          p.offMs = uint32_t(d);
          f.powerLosses.push_back(p);
        } else if (key == "silence") {
          FaultConfig::Silence si;
          if (w.size() != 2 || !ParseNumber(w[0], 0, UINT32_MAX, &a) || !ParseNumber(w[1], 0, UINT32_MAX, &b))
            return Fail(error, e.line, "silence wants FROM_MS FOR_MS");
          si.fromMs = uint32_t(a);
          si.forMs = uint32_t(b);
          f.silences.push_back(si);
        } else {
          return Fail(error, e.line, "unknown key \"" + key + "\" in [faults]");
        }
      }
    } else if (s.name != "state") {
      return Fail(error, s.line, "unknown section [" + s.name + "]");
    }
  }
  if (!haveConnected) {
    *error = "no [connected] unit";
    return false;
  }
  *config = c;
  return true;
}

// The whole file is read in binary mode, so carriage returns reach ParseSections, where Trim
// removes them; parse errors gain the path as a prefix.
bool LoadScenario(const std::string& path, InstallationConfig* config, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (!ParseScenario(text.str(), config, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

namespace {

// Writes every table key in table order, defaults included, then the drive keys.
void WriteUnit(std::ostringstream& out, const char* section, const UnitConfig& u) {
  out << "\n[" << section << "]\n";
  for (const UnitKey& k : KeyTable()) out << k.key << " = " << k.get(u) << "\n";
  out << WriteDriveKeys(u.drives);
}

// The port rates are passed separately so WriteState can write the installation's current rates
// instead of the configured ones; proxy-open is written only when a live installation is given.
void WriteHead(std::ostringstream& out, const InstallationConfig& c, const std::map<uint8_t, uint32_t>& ports,
               const Installation* now = nullptr) {
  out << "[installation]\n";
  if (now) out << "proxy-open = " << Yes(now->ProxyOpen()) << "\n";
  if (!c.name.empty()) out << "name = " << c.name << "\n";
  out << "proxy = " << Yes(c.proxy) << "\ncts = " << Yes(c.cts) << "\nbus-delay-ms = " << c.busDelayMs << "\n";
  for (const auto& [port, rate] : ports) out << "port-rate = " << int(port) << " " << rate << "\n";
  const FaultConfig& f = c.faults;
  out << "\n[faults]\nseed = " << f.seed << "\n";
  // Zero rates are left out, and the seed is always written. The stream's default precision of six
  // significant digits turns a loss rate of 0.1234567 into "0.123457" on write.
  if (f.lossRate > 0) out << "loss = " << f.lossRate << "\n";
  if (f.corruptRate > 0) out << "corrupt = " << f.corruptRate << "\n";
  if (f.insertRate > 0) out << "insert = " << f.insertRate << "\n";
  if (f.replyDelayMs > 0) out << "reply-delay-ms = " << f.replyDelayMs << "\n";
  for (const auto& d : f.dropReplies) out << "drop-reply = " << KindName(d.kind) << " " << d.nth << "\n";
  for (const auto& p : f.powerLosses) {
    // The unit suffix is written only when it is nonzero, so an explicit unit 0 is not written
    // back.
    const std::string unit = p.unit ? " " + std::to_string(p.unit) : std::string();
    if (p.nth) out << "power-loss = " << KindName(p.kind) << " " << p.nth << " " << p.offMs << unit << "\n";
    else out << "power-loss-at = " << p.atMs << " " << p.offMs << unit << "\n";
  }
  for (const auto& s : f.silences) out << "silence = " << s.fromMs << " " << s.forMs << "\n";
}

// Every key written here is listed in StateOnlyKey, so reading the file back skips them.
// programmer-entry appears only in the Programmer state, flash lines only when the flash is
// present, and rom-flash lines only when the ROM loader holds programmed bytes.
void WriteUnitState(std::ostringstream& out, const Unit& u) {
  out << "state = " << StateName(u.State()) << "\n";
  out << "current-rate = " << u.CurrentRate() << "\n";
  if (u.State() == UnitState::Programmer) out << "programmer-entry = " << u.ProgrammerEntry() << "\n";
  if (u.State() == UnitState::Programmer && !u.RunningProgrammer().empty())
    out << "programmer = " << u.RunningProgrammer() << "\n";
  out << "ram-bytes = " << u.Ram().size() << "\n";
  // What the MCU flash holds now, as the boot loader would find it.
  if (u.Flash().Present()) {
    // The verdict becomes the image name, "none" for no software, or "check-failed" for anything
    // else; flash-crc follows only for software.
    const FlashVerdict v = u.Flash().Assess();
    out << "flash-holds = "
        << (v.kind == FlashVerdict::Software ? v.image : v.kind == FlashVerdict::NoSoftware ? "none" : "check-failed")
        << "\n";
    if (v.kind == FlashVerdict::Software) out << "flash-crc = " << Hex4(v.crc) << "\n";
    const auto backup = u.Flash().BackupArea();
    if (!backup.empty()) {
      out << "backup-area = ";
      // Each byte becomes two uppercase hex digits with no separator, so the bytes 0x0A 0xFF are
      // written as "0AFF".
      for (uint8_t b : backup) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X", unsigned(b));
        out << digits;
      }
      out << "\n";
    }
  }
  // What the ROM loader wrote into the chip's flash, read back.
  if (size_t n = u.Rom().ProgrammedBytes()) {
    out << "rom-flash-bytes = " << n << "\n";
    out << "rom-flash-boot-loader = " << (u.Rom().HoldsBootLoader() ? "yes" : "no") << "\n";
  }
}

}  // namespace

// Writes the configured port rates and no live state, with the installation and faults first and
// then the units.
std::string WriteScenario(const InstallationConfig& config) {
  std::ostringstream out;
  WriteHead(out, config, config.portRates);
  WriteUnit(out, "connected", config.connected);
  for (const UnitConfig& r : config.remotes) WriteUnit(out, "remote", r);
  return out.str();
}

// Like WriteScenario, but with the live port rates and proxy-open, each unit's state lines after
// its keys, and a [state] block of counters. Its per-kind keys such as "requests KIND" contain a
// space, which is harmless because ParseScenario skips [state].
std::string WriteState(const Installation& inst) {
  std::ostringstream out;
  const InstallationConfig& c = inst.Config();
  WriteHead(out, c, inst.PortRates(), &inst);
  WriteUnit(out, "connected", inst.Connected().Config());
  WriteUnitState(out, inst.Connected());
  for (size_t i = 0; i < inst.RemoteCount(); ++i) {
    WriteUnit(out, "remote", inst.Remote(i).Config());
    WriteUnitState(out, inst.Remote(i));
  }
  const Counters& s = inst.Stats();
  out << "\n[state]\n";
  out << "bytes-in = " << s.bytesIn << "\nbytes-out = " << s.bytesOut << "\nbytes-garbled = " << s.bytesGarbled
      << "\nbytes-discarded = " << s.bytesDiscarded << "\nrequests = " << s.requests << "\nreplies = " << s.replies
      << "\nreplies-dropped = " << s.repliesDropped << "\nfaults-injected = " << s.faultsInjected << "\n";
  for (const auto& [kind, n] : s.requestsByKind) out << "requests " << KindName(kind) << " = " << n << "\n";
  for (const auto& [kind, n] : s.repliesByKind) out << "replies " << KindName(kind) << " = " << n << "\n";
  return out.str();
}

}  // namespace sim
