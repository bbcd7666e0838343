// primewright: the boot programmer of the production line.
//
//   primewright COM<n> -l      writes the boot loader into the blank LPC chip
//                              on that port through the chip's ROM serial loader
//   primewright -g<file>;...   writes the flash programmer of a pre-production
//                              board into <file>
//
// See docs/primewright.md for the options and the exit codes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot_writer.h"
#include "isp.h"
#include "lpc_parts.h"
#include "platform/platform.h"
#include "policy.h"
#include "program/images/catalogue.h"
#include "unit/unit_info.h"

namespace primewright {
namespace {

const char* const kUsage[] = {
    "Usage: primewright COM<n> -l [-k<kind>] [-s] [-y] [-d|-dd]",
    "       primewright -g<file>;mcu=<n>,bootversion=<n>,bootflags=<hex>,unitflags=<hex>,cardnumber=<hex>,"
    "buffersize=<n> [-s] [-y] [-d|-dd]",
    "",
    "COM<n>       serial port of the blank chip (COM3, com3 or 3)",
    "-l           write the boot loader into the blank LPC chip on the port",
    "-k<kind>     unit kind where several boot loaders fit the chip:",
    "             1 display, 2 transmitter, 3 I/O unit (default: CORVANTAUNITKIND)",
    "-g<request>  write the flash programmer of the described unit into the file",
    "-s           silence progress text",
    "-y           yes to prompts (primewright asks none)",
    "-d           debug text",
    "-dd          detailed debug text (the loader conversation)",
    "",
    "Exit codes: 0 done, 1 bad command line, 2 port not opened, 3 no LPC loader answered,",
    "4 no carried image fits the chip or unit, 5 erase failed, 6 write failed,",
    "7 verify failed, 8 the chip stopped answering, 9 the file could not be written.",
};

// Filled by Parse. Port 0 and unitKind 0 mean not given, and a set request selects the -g job.
// detail is set only by -dd, which also sets debug.
struct Arguments {
  int port = 0;
  bool programBootLoader = false;
  std::optional<std::string> request;
  int unitKind = 0;
  bool silent = false;
  bool debug = false;
  bool detail = false;
};

// Writes the reason and the whole usage text to stderr and yields kExitUsage for Main to return.
int Usage(const std::string& why) {
  std::cerr << "primewright: " << why << "\n";
  for (const char* line : kUsage) std::cerr << line << "\n";
  return kExitUsage;
}

// Accepts only text that strtol consumes completely in the given base and that is not negative, so
// '12x', '' and '-1' are rejected.
bool ParseNumber(const std::string& text, int base, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, base);
  return end == text.c_str() + text.size() && value >= 0;
}

// A whole argument in double quotes (as a Windows command line hands it on)
// is taken without them.
std::string Unquoted(std::string a) {
  if (a.size() >= 2 && a.front() == '"' && a.back() == '"') return a.substr(1, a.size() - 2);
  return a;
}

// Options start with '-' or '/' and are at least two characters long; a lone '-' is parsed as a
// port and rejected. Except for g, k and the exact dd, letters are single flags that may be
// combined, as in '-ls', so a mixed-case '-dD' only sets debug. A later port or -g replaces an
// earlier one.
std::optional<Arguments> Parse(int argc, char** argv, std::string& why) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = Unquoted(argv[i]);
    if (arg.size() >= 2 && (arg[0] == '-' || arg[0] == '/')) {
      std::string rest = arg.substr(1);
      if (rest[0] == 'g' || rest[0] == 'G') {
        a.request = rest.substr(1);
      } else if (rest[0] == 'k' || rest[0] == 'K') {
        long kind = 0;
        if (!ParseNumber(rest.substr(1), 10, kind) || kind < 1 || kind > 3) {
          why = "bad unit kind: " + arg;
          return std::nullopt;
        }
        a.unitKind = int(kind);
      } else if (rest == "dd" || rest == "DD") {
        a.debug = a.detail = true;
      } else {
        for (char c : rest) {
          switch (c) {
            case 'l': case 'L': a.programBootLoader = true; break;
            case 's': case 'S': a.silent = true; break;
            case 'y': case 'Y': break;
            case 'd': case 'D': a.debug = true; break;
            default:
              why = "unknown option: " + arg;
              return std::nullopt;
          }
        }
      }
      continue;
    }
    std::string number = arg;
    // The prefix is stripped only as COM or com and only when more text follows: 'COM3' becomes
    // '3', but 'Com3' stays whole and fails.
    if (number.size() > 3 && (number.substr(0, 3) == "COM" || number.substr(0, 3) == "com")) number = number.substr(3);
    long port = 0;
    if (!ParseNumber(number, 10, port) || port < 1 || port > 255) {
      why = "not a port: " + arg;
      return std::nullopt;
    }
    a.port = int(port);
  }
  // A port given with -g is accepted and then ignored.
  if (a.request && a.programBootLoader) {
    why = "-g and -l are separate jobs";
    return std::nullopt;
  }
  if (!a.request && !(a.programBootLoader && a.port)) {
    why = a.programBootLoader ? "-l needs a port" : "nothing to do (-l with a port, or -g)";
    return std::nullopt;
  }
  return a;
}

// Routes output by the parsed flags: Info unless -s, Debug with -d, Detail (the port and loader
// trace) only with -dd, and Error always to stderr. It keeps a reference to the Arguments, which
// must outlive it.
class Say {
 public:
  explicit Say(const Arguments& a) : a_(a) {}
  void Info(const std::string& text) const {
    if (!a_.silent) std::cout << "primewright: " << text << std::endl;
  }
  void Debug(const std::string& text) const {
    if (a_.debug) std::cout << "primewright: " << text << std::endl;
  }
  void Detail(std::string_view text) const {
    if (a_.detail) std::cout << "  " << text << std::endl;
  }
  // Returns the code it is given, so a failure can be reported and returned in one statement.
  int Error(int code, const std::string& text) const {
    std::cerr << "primewright: " << text << std::endl;
    return code;
  }

 private:
  const Arguments& a_;
};

// The carried boot loader for the part (and the unit kind where several fit).
const fw::images::BootLoaderRow* ChooseBootLoader(int mcuType, int unitKind, std::string& why) {
  // A single carried loader for the MCU type is taken whatever the unit kind. Only when several
  // fit does a unit kind of 0 fail, and then a named kind must match one of them.
  std::vector<const fw::images::BootLoaderRow*> fits;
  for (const auto& row : fw::images::kBootLoaders)
    if (row.mcuType == mcuType) fits.push_back(&row);
  if (fits.empty()) {
    why = "no boot loader is carried for this part";
    return nullptr;
  }
  if (fits.size() == 1) return fits[0];
  if (unitKind == 0) {
    why = "several boot loaders fit this part; name the unit kind with -k or CORVANTAUNITKIND";
    return nullptr;
  }
  if (const auto* row = fw::images::FindBootLoader(mcuType, unitKind)) return row;
  why = "no boot loader is carried for this part and unit kind " + std::to_string(unitKind);
  return nullptr;
}

// Opens the port, synchronises, identifies the part with J and passes the chosen boot loader to
// WriteBootLoader. Each failure returns its own exit code.
int ProgramBlankChip(const Arguments& a, const Say& say) {
  int unitKind = a.unitKind;
  // Without -k the environment variable decides. An empty value leaves 0, which works only when
  // one loader fits; any other invalid value stops the run.
  if (unitKind == 0) {
    long kind = 0;
    std::string env = fw::SystemPlatform().env.Get("CORVANTAUNITKIND");
    if (!env.empty() && (!ParseNumber(env, 10, kind) || kind < 1 || kind > 3))
      return say.Error(kExitUsage, "CORVANTAUNITKIND is not a unit kind (1, 2 or 3): " + env);
    unitKind = int(kind);
  }
  fw::PortSettings settings;
  settings.baudRate = kIspBaudRate;
  settings.stopBits = 1;
  fw::PortError portError;
  auto port = fw::SystemPortOpener().Open(a.port, settings, 0, [&](std::string_view line) { say.Detail(line); },
                                          portError);
  if (!port)
    return say.Error(kExitPort, "cannot open COM" + std::to_string(a.port) + ": " + portError.message);
  // Closes the port on every return below, and also when an exception leaves this function.
  struct Closer {
    fw::SerialPort& p;
    ~Closer() { p.Close(); }
  } closer{*port};

  IspClient isp(*port, fw::SystemPlatform().clock, [&](std::string_view line) { say.Detail(line); });
  say.Info("synchronising with the LPC loader on COM" + std::to_string(a.port));
  if (isp.Synchronise() != IspClient::Result::Ok)
    return say.Error(kExitNoChip, "no LPC ROM loader answered on COM" + std::to_string(a.port));
  int code = 0;
  std::vector<std::string> id;
  // Asks for one extra line after the return code: the decimal identification, which FindPart
  // matches on its first word only.
  auto r = isp.Command("J", code, &id, 1);
  // A lost line gets its own exit code; a refusal or a missing line counts as no chip.
  if (r != IspClient::Result::Ok || code != kCmdSuccess || id.empty())
    return say.Error(r == IspClient::Result::LineLost ? kExitLineLost : kExitNoChip,
                     "the chip did not identify itself");
  const LpcPart* part = FindPart(uint32_t(std::strtoul(id[0].c_str(), nullptr, 10)));
  if (!part) return say.Error(kExitUnknownPart, "unknown part identification " + id[0]);
  if (part->partId2) {
    // Parts of this family answer a second word on a line of its own.
    std::string second;
    if (!isp.NextLine(second)) return say.Error(kExitLineLost, "the chip did not identify itself");
    if (std::strtoul(second.c_str(), nullptr, 10) != *part->partId2)
      return say.Error(kExitUnknownPart, "unknown part identification " + id[0] + " " + second);
  }
  say.Info(std::string("found ") + part->name);
  std::string why;
  const auto* row = ChooseBootLoader(part->mcuType, unitKind, why);
  if (!row) return say.Error(kExitUnknownPart, std::string(part->name) + ": " + why);
  say.Debug(std::string("boot loader ") + row->path);
  // Progress text goes through Info. On failure, WriteBootLoader's result becomes the exit code
  // and why the message.
  int result = WriteBootLoader(isp, *part, fw::images::ImageOf(*row), {[&](const std::string& t) { say.Info(t); }},
                               &why);
  if (result != kExitOk) return say.Error(result, why);
  say.Info("boot loader written and started");
  return kExitOk;
}

// Splits the -g text into a file name and key=value fields, looks up the carried flash programmer
// they describe and writes its image bytes to the file.
int WriteProgrammer(const Arguments& a, const Say& say) {
  const std::string& request = *a.request;
  // The file name may hold a ';' itself: the description starts at the last ";mcu=".
  size_t semi = request.rfind(";mcu=");
  // For example, 'a;b.bin;mcu=6,...' gives the file 'a;b.bin'. Without ';mcu=' the first ';'
  // splits, and an empty file name is refused.
  if (semi == std::string::npos) semi = request.find(';');
  if (semi == std::string::npos || semi == 0) return say.Error(kExitUsage, "-g needs <file>;<description>");
  std::string file = request.substr(0, semi);
  std::map<std::string, std::string> fields;
  std::string rest = request.substr(semi + 1);
  // Each comma-separated item must hold '=', so an empty description or a trailing comma fails. A
  // repeated key keeps its last value, and unknown keys are ignored.
  for (size_t at = 0; at <= rest.size();) {
    size_t comma = rest.find(',', at);
    std::string item = rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t eq = item.find('=');
    if (eq == std::string::npos) return say.Error(kExitUsage, "-g: not key=value: " + item);
    fields[item.substr(0, eq)] = item.substr(eq + 1);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  struct Field {
    const char* key;
    int base;
    long value = 0;
  } wanted[] = {{"mcu", 10}, {"bootversion", 10}, {"bootflags", 16}, {"unitflags", 16}, {"cardnumber", 16},
                {"buffersize", 10}};
  // All six keys are required, each parsed in its own base. The indices below rely on wanted's
  // order: 0 mcu, 1 bootversion, 4 cardnumber, 5 buffersize.
  for (auto& w : wanted) {
    auto it = fields.find(w.key);
    if (it == fields.end()) return say.Error(kExitUsage, std::string("-g: ") + w.key + " is missing");
    if (!ParseNumber(it->second, w.base, w.value))
      return say.Error(kExitUsage, std::string("-g: ") + w.key + " is not a number: " + it->second);
  }
  fw::UnitInfo unit;
  // The card number is cut to 16 bits. The unit kind used below is read from unit after
  // AssignUnitKindAndMcu, not from the request.
  unit.CardNumber = uint16_t(wanted[4].value);
  if (!fw::AssignUnitKindAndMcu(unit))
    return say.Error(kExitUnknownPart, "-g: unknown card " + fields["cardnumber"]);
  const int mcu = int(wanted[0].value);
  const int generation = int(wanted[1].value);
  // A buffer size above 128 selects the large variant: 256 is large, 128 is not.
  const bool large = wanted[5].value > 128;
  const auto* row = fw::images::FindProgrammer(mcu, unit.UnitKind, generation, large);
  if (!row)
    return say.Error(kExitUnknownPart, "-g: no flash programmer is carried for MCU type " + std::to_string(mcu) +
                                           ", unit kind " + std::to_string(unit.UnitKind) + ", generation " +
                                           std::to_string(generation));
  auto bytes = fw::images::ImageOf(*row);
  std::string error;
  auto out = fw::SystemFileSystem().Create(file, false, &error);
  if (!out) return say.Error(kExitFile, "cannot write " + file + ": " + error);
  bool written = out->Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Close runs even after a failed write, and either failure gives kExitFile.
  if (!out->Close() || !written) return say.Error(kExitFile, "cannot write " + file);
  say.Info(std::string("flash programmer ") + row->traceName + " written to " + file);
  return kExitOk;
}

}  // namespace

// A -g request picks the file job, anything else the chip job. An exception from either is
// reported as a stopped run with kExitLineLost.
int Main(int argc, char** argv) {
  std::string why;
  auto a = Parse(argc, argv, why);
  if (!a) return Usage(why);
  Say say(*a);
  try {
    return a->request ? WriteProgrammer(*a, say) : ProgramBlankChip(*a, say);
  } catch (const std::exception& e) {
    return say.Error(kExitLineLost, std::string("stopped: ") + e.what());
  }
}

}  // namespace primewright

// The process exit status is Main's exit code.
int main(int argc, char** argv) { return primewright::Main(argc, argv); }
