// The update soak: whole runs of the program in-process on the simulated
// line and virtual time against a stand-in unit, each seed drawing a bad
// line (bytes lost, corrupted and inserted, replies dropped and late) and,
// in one run in ten, a power loss of the connected unit at a random moment.
// Every run is judged from the unit's side:
// - exit 0: the unit's flash holds the carried image, its backup area is
//   unchanged, it runs its software;
// - any other exit: "Fatal Error: " and its text were printed and the text
//   written back as "Message" to the parameter file;
// - after a fatal end or a power loss, a second run on a clean line ends
//   with exit 0 and leaves the unit whole.
// A run that ends with exit 0 and a unit that is not whole is a "success
// with a difference": the worst fault an updater can have.
//
// The same for an installation (Kind::Installation): a connected unit with
// remote units behind it, all updated through update files and the
// installation restarted, the power loss striking the connected or a remote
// unit, also while the units apply their update files. Exit 0 must leave
// every unit whole once the restart is over: its flash holds the carried
// image, its backup area is unchanged, its resource files equal the carried
// ones and no update file is left; "Complete: some units could not be
// updated" must come with a failure exit code (and the "Message").
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/session.h"
#include "files/file_checksums.h"
#include "program/images/catalogue.h"
#include "sim/line_driver.h"
#include "support/test_platform.h"
#include "update/update_unit.h"

namespace updatesoak {

constexpr int kPort = 4;

// The unit the soak updates: older software than the carried one, so the
// programmer is downloaded and the software written.
inline sim::InstallationConfig DirectUnit() {
  sim::UnitConfig u;
  u.name = "unit 5";
  u.unitId = 5;
  u.modbusAddress = 5;
  u.card = 649;
  u.mcuType = 5;
  u.bootLoaderVersion = 4;
  u.bootLoaderRelease = 23;
  u.softwareVersion = 605;
  u.softwareRelease = 12;
  u.buildIncrement = 0;
  u.softwareImage = "iounit_lpc1768";
  u.informationText = "bay 5";
  u.serialNumber = 100005;
  u.rate = 19200;
  sim::InstallationConfig config;
  config.connected = u;
  return config;
}

enum class Kind { Direct, Installation };

inline const char* KindText(Kind kind) { return kind == Kind::Direct ? "direct" : "installation"; }

// A unit of the installation soak: software 6.05r12 whose flash holds none
// of the carried images, so every byte of the carried one must be written.
inline sim::UnitConfig OldUnit(uint8_t id, uint16_t card, uint8_t mcu, uint8_t port) {
  sim::UnitConfig u;
  u.name = "unit " + std::to_string(id);
  u.unitId = id;
  u.modbusAddress = id;
  u.card = card;
  u.mcuType = mcu;
  u.bootLoaderVersion = 4;
  u.bootLoaderRelease = 23;
  u.softwareVersion = 605;
  u.softwareRelease = 12;
  u.buildIncrement = 0;
  u.informationText = "bay " + std::to_string(id);
  u.serialNumber = 200000 + id;
  u.rate = 19200;
  u.port = port;
  return u;
}

// A unit that already runs the carried software (6.11r04, its image in flash).
inline sim::UnitConfig CurrentUnit(uint8_t id, uint16_t card, uint8_t mcu, uint8_t port, const std::string& image) {
  sim::UnitConfig u = OldUnit(id, card, mcu, port);
  u.softwareVersion = 611;
  u.softwareRelease = 4;
  u.softwareImage = image;
  return u;
}

// The installation: an I/O unit with older software connected (its software
// goes as an update file), a KX2 transmitter on port 1 that runs the carried
// software and holds its language files, one of them an older one, and a
// current I/O unit on port 2 that needs nothing but the restart.
inline sim::InstallationConfig InstallationUnits() {
  sim::InstallationConfig config;
  config.name = "soak installation";
  config.connected = OldUnit(5, 649, 5, 1);
  sim::UnitConfig kx2 = CurrentUnit(3, 648, 5, 1, "transmitter_lpc1768");
  for (const fw::images::DriveFile& f : fw::images::DriveFiles(fw::images::ResourceSet::Language648)) {
    std::vector<uint8_t> bytes(f.bytes.begin(), f.bytes.end());
    if (f.fileNumber == 0x1EA) bytes.resize(bytes.size() - 100);  // the older one
    const std::string crc = fw::CrcProperties(fw::DriveFileCrc(bytes));
    kx2.drives.files[{f.drive, f.fileNumber}] = {bytes, std::vector<uint8_t>(crc.begin(), crc.end())};
  }
  config.remotes = {kx2, CurrentUnit(9, 649, 5, 2, "iounit_lpc1768")};
  config.portRates = {{1, 115200}, {2, 38400}};
  return config;
}

inline sim::InstallationConfig Units(Kind kind) { return kind == Kind::Direct ? DirectUnit() : InstallationUnits(); }

struct SoakRun {
  explicit SoakRun(sim::InstallationConfig config, Kind runKind = Kind::Direct) : kind(runKind) {
    driver = std::make_unique<sim::LineDriver>(ports.Add(kPort), std::move(config));
    driver->Start();
  }
  int Run(const std::string& parameterFile) {
    std::vector<std::string> args = {p.dir / "flashwright", "-y"};
    if (kind == Kind::Direct) args.push_back("-f");
    if (!parameterFile.empty()) args.push_back(parameterFile);
    args.push_back("COM" + std::to_string(kPort));
    return fw::RunProgram(args, p.platform, fw::SessionFactory(p.platform, ports));
  }
  sim::Unit& Unit() { return driver->installation().Connected(); }
  // Every unit: the connected one first.
  std::vector<sim::Unit*> AllUnits() {
    std::vector<sim::Unit*> all = {&driver->installation().Connected()};
    for (size_t i = 0; i < driver->installation().RemoteCount(); ++i) all.push_back(&driver->installation().Remote(i));
    return all;
  }
  // True once no unit is starting or applying update files.
  bool Settled() {
    for (sim::Unit* u : AllUnits())
      if (u->State() == sim::UnitState::Starting || u->State() == sim::UnitState::BootWindow) return false;
    return true;
  }
  // Lets virtual time run until the units have restarted and applied what
  // they were sent (at most `limitMs`).
  void Settle(uint64_t limitMs = 60000) {
    const uint64_t end = p.clock.NowNs() + limitMs * 1000000u;
    p.clock.AdvanceNs(500000000ull);  // a restart asked for is under way by then
    while (!Settled() && p.clock.NowNs() < end) p.clock.AdvanceNs(10000000ull);
  }

  Kind kind;
  fwtest::TestPlatform p;
  fw::SimulatedPorts ports{p.clock};
  std::unique_ptr<sim::LineDriver> driver;
};

// What a clean run sends and how long it takes: the faults are drawn from it.
struct Traffic {
  Kind kind = Kind::Direct;
  std::map<uint32_t, uint64_t> requestsByKind;
  uint64_t durationMs = 0;   // the run, and for an installation the restart that applies the update files
  uint64_t exitMs = 0;       // when the program ended
  std::vector<uint8_t> unitIds;  // the units a power loss can strike (one: the connected unit)
  int exitCode = -1;
};

inline Traffic CleanTraffic(Kind kind = Kind::Direct) {
  SoakRun run(Units(kind), kind);
  const uint64_t start = run.p.clock.NowNs();
  Traffic t;
  t.kind = kind;
  t.exitCode = run.Run("");
  t.exitMs = (run.p.clock.NowNs() - start) / 1000000u;
  if (kind == Kind::Installation) run.Settle();
  t.durationMs = (run.p.clock.NowNs() - start) / 1000000u;
  t.requestsByKind = run.driver->installation().Stats().requestsByKind;
  for (sim::Unit* u : run.AllUnits()) t.unitIds.push_back(u->Config().unitId);
  return t;
}

struct Draw {
  sim::FaultConfig faults;
  bool powerLoss = false;
  bool parameterFile = false;
};

inline Draw DrawFaults(uint64_t seed, const Traffic& clean) {
  std::mt19937_64 g(seed);
  auto uniform = [&g](double hi) { return std::uniform_real_distribution<double>(0.0, hi)(g); };
  auto below = [&g](uint64_t n) { return n == 0 ? 0 : uint64_t(g() % n); };
  Draw d;
  d.faults.seed = seed;
  // Up to 0.5% each, most runs at the lower rates: at the top rate nearly
  // every block needs several tries and the run ends on its retry limits.
  auto rate = [&uniform] {
    const double u = uniform(1.0);
    return 0.005 * u * u * u;
  };
  d.faults.lossRate = rate();
  d.faults.corruptRate = rate();
  d.faults.insertRate = rate();
  d.faults.replyDelayMs = uint32_t(below(40));
  std::vector<std::pair<uint32_t, uint64_t>> kinds(clean.requestsByKind.begin(), clean.requestsByKind.end());
  auto pick = [&]() -> std::pair<uint32_t, uint32_t> {
    const auto& k = kinds[below(kinds.size())];
    return {k.first, uint32_t(1 + below(k.second))};
  };
  if (!kinds.empty()) {
    for (uint64_t i = below(4); i > 0; --i) {
      auto [kind, nth] = pick();
      d.faults.dropReplies.push_back({kind, nth});
    }
    for (uint64_t i = below(4); i > 0; --i) {
      auto [kind, nth] = pick();
      sim::FaultConfig::ReplyFault f;
      f.what = sim::FaultConfig::ReplyFault::Late;
      f.kind = kind;
      f.nth = nth;
      f.lateMs = uint32_t(50 + below(3000));
      d.faults.replyFaults.push_back(f);
    }
  }
  d.powerLoss = below(10) == 0;
  if (d.powerLoss) {
    sim::FaultConfig::PowerLoss loss;
    loss.atMs = uint32_t(below(clean.durationMs + 1));
    loss.offMs = uint32_t(100 + below(3000));
    if (clean.unitIds.size() > 1) {
      // Any unit of the installation; half of the losses while the
      // installation restarts and the units apply their update files.
      loss.unit = clean.unitIds[below(clean.unitIds.size())];
      if (below(2) == 0) loss.atMs = uint32_t(clean.exitMs + below(clean.durationMs - clean.exitMs + 1));
    }
    d.faults.powerLosses.push_back(loss);
  }
  d.parameterFile = below(2) == 0;
  return d;
}

struct Figures {
  uint64_t runs = 0;
  uint64_t successes = 0;
  uint64_t fatalEnds = 0;
  uint64_t partialEnds = 0;  // "Complete: some units could not be updated"
  uint64_t recoveries = 0;
  uint64_t successWithDifference = 0;
  uint64_t fatalWithoutText = 0;
  uint64_t notRecovered = 0;
  uint64_t powerLosses = 0;
  std::vector<std::string> faults;  // seed and what was wrong, for every bad run
};

struct Whole {
  bool ok = false;
  std::string why;
};

inline Whole UnitWhole(sim::Unit& unit, const std::vector<uint8_t>& backup, const std::string& image) {
  const sim::FlashVerdict v = unit.Flash().Assess();
  if (v.kind != sim::FlashVerdict::Software) return {false, "flash holds no valid software"};
  if (v.image != image) return {false, "flash holds " + v.image + ", not " + image};
  if (unit.Flash().BackupArea() != backup) return {false, "backup area changed"};
  if (unit.State() != sim::UnitState::Software) return {false, "unit not running its software"};
  return {true, {}};
}

// The resource files a unit of this card must hold afterwards: the drive,
// file number and bytes as the unit stores them.
struct ExpectedFile {
  uint8_t drive;
  uint16_t file;
  std::vector<uint8_t> bytes;
};

inline std::vector<ExpectedFile> ResourceFilesOf(uint16_t card, uint8_t mcu) {
  namespace images = fw::images;
  std::vector<ExpectedFile> out;
  auto add = [&out](images::ResourceSet set) {
    for (const images::DriveFile& f : images::DriveFiles(set))
      out.push_back({f.drive, f.fileNumber, std::vector<uint8_t>(f.bytes.begin(), f.bytes.end())});
  };
  if (card != fw::kCardKE2 && card != fw::kCardKX2 && card != fw::kCardKE3 && card != fw::kCardKX4) return out;
  if (auto set = images::LanguageSetFor(card, mcu)) add(*set);
  if (card == fw::kCardKE2) {
    add(images::ResourceSet::Images647);
    add(images::ResourceSet::Fonts647);
  }
  if (card == fw::kCardKE3) {
    // The resource pack, inverted, in the resource area.
    std::vector<uint8_t> pack;
    auto put = [&pack](uint32_t v, int bytes) {
      for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) pack.push_back(uint8_t(v >> shift));
    };
    for (images::ResourceSet set : {images::ResourceSet::Images653, images::ResourceSet::Fonts653}) {
      for (const images::DriveFile& f : images::DriveFiles(set)) {
        put(f.fileNumber, 2);
        put(uint32_t(f.bytes.size()), 4);
        pack.insert(pack.end(), f.bytes.begin(), f.bytes.end());
        put(fw::DriveFileCrc(f.bytes), 2);
      }
    }
    put(0, 2);
    for (uint8_t& b : pack) b = uint8_t(~b);
    out.push_back({fw::kResourcePackDrive, fw::kResourcePackFile, pack});
  }
  if (card == fw::kCardKE2 || card == fw::kCardKE3) add(images::ResourceSet::Fieldbus);
  return out;
}

// The carried software image of a unit's card and MCU type ("" when none).
inline std::string CarriedImageOf(const sim::UnitConfig& u) {
  int kind = 0;
  switch (u.card) {
    case 647: case 653: kind = 1; break;
    case 648: case 659: case 620: kind = 2; break;
    case 649: kind = 3; break;
    default: break;
  }
  const fw::images::SoftwareRow* row = fw::images::FindSoftware(kind, u.mcuType);
  if (row == nullptr) return "";
  std::string p = row->path;
  p.erase(0, p.find_last_of('/') + 1);
  return p.substr(0, p.find_last_of('.'));
}

// What every unit holds before the run: its backup area.
struct Before {
  std::vector<std::vector<uint8_t>> backups;
};

inline Before Remember(SoakRun& run) {
  Before b;
  for (sim::Unit* u : run.AllUnits()) b.backups.push_back(u->Flash().BackupArea());
  return b;
}

// Every unit of the installation whole: the carried image in flash, the
// backup area kept, the resource files equal, no update file left.
// `unseen`: a remote unit left out (it had no power when the connected unit
// listed its installation, so no run could know of it).
inline Whole InstallationWhole(SoakRun& run, const Before& before, uint8_t unseen = 0) {
  const std::vector<sim::Unit*> units = run.AllUnits();
  for (size_t i = 0; i < units.size(); ++i) {
    sim::Unit& u = *units[i];
    if (unseen != 0 && u.Config().unitId == unseen) continue;
    const std::string name = "unit " + std::to_string(u.Config().unitId) + ": ";
    Whole w = UnitWhole(u, before.backups[i], CarriedImageOf(u.Config()));
    if (!w.ok) {
      std::string applied;  // what its boot loader did with its update files
      for (const std::string& line : u.Config().drives.updates) applied += (applied.empty() ? "" : ", ") + line;
      return {false, name + w.why + " (update files: " + (applied.empty() ? "none" : applied) + ")"};
    }
    const auto& files = u.Config().drives.files;
    for (const ExpectedFile& f : ResourceFilesOf(u.Config().card, u.Config().mcuType)) {
      auto it = files.find({f.drive, f.file});
      if (it == files.end() || it->second.data != f.bytes) {
        char buf[160];
        if (it == files.end()) {
          std::snprintf(buf, sizeof buf, "file %02X:%04X missing", f.drive, f.file);
        } else {
          const std::vector<uint8_t>& has = it->second.data;
          size_t at = 0;
          while (at < has.size() && at < f.bytes.size() && has[at] == f.bytes[at]) ++at;
          std::snprintf(buf, sizeof buf, "file %02X:%04X differs (%zu bytes, not %zu; first difference at %zu)",
                        f.drive, f.file, has.size(), f.bytes.size(), at);
        }
        return {false, name + buf};
      }
    }
    for (const sim::FileKey key : {sim::FileKey{1, 0x102}, sim::FileKey{1, 0x103}, sim::FileKey{1, 0x104},
                                   sim::FileKey{0xC1, 0}}) {
      if (files.count(key)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "update file %02X:%04X left on the drive", key.drive, key.file);
        return {false, name + buf};
      }
    }
  }
  return {true, {}};
}

inline Whole AllWhole(SoakRun& run, const Before& before, uint8_t unseen = 0) {
  if (run.kind == Kind::Direct)
    return UnitWhole(run.Unit(), before.backups.front(), CarriedImageOf(run.driver->installation().Config().connected));
  return InstallationWhole(run, before, unseen);
}

inline std::string LastLine(const std::string& out) {
  std::string s = out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  const size_t at = s.find_last_of('\n');
  return at == std::string::npos ? s : s.substr(at + 1);
}

// One seed: the faulty run, judged, and the clean second run when it is due.
inline void SoakOne(uint64_t seed, const Traffic& clean, Figures& fig) {
  const Draw draw = DrawFaults(seed, clean);
  sim::InstallationConfig config = Units(clean.kind);
  config.faults = draw.faults;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> frameLog(nullptr, &std::fclose);
  SoakRun run(config, clean.kind);
  if (const char* path = std::getenv("SOAK_LOG")) {  // every frame the units hear and send
    frameLog.reset(std::fopen(path, "w"));
    if (std::FILE* f = frameLog.get())
      run.driver->installation().SetLogger([f](const std::string& line) { std::fprintf(f, "%s\n", line.c_str()); });
  }
  const Before before = Remember(run);
  const std::string job = run.p.dir / "job.ini";
  if (draw.parameterFile) fwtest::WriteFileBytes(job, "Caller=1\r\n");
  ++fig.runs;
  if (draw.powerLoss) ++fig.powerLosses;
  const std::string tag = std::string(KindText(clean.kind)) + " seed " + std::to_string(seed) + ": ";
  const int code = run.Run(draw.parameterFile ? job : "");
  const std::string out = run.p.console.out;
  if (std::getenv("SOAK_SHOW")) {
    std::fprintf(stderr, "== %sloss %.5f corrupt %.5f insert %.5f delay %u ms, %zu dropped, %zu late, power loss %s\n",
                 tag.c_str(), draw.faults.lossRate, draw.faults.corruptRate, draw.faults.insertRate,
                 draw.faults.replyDelayMs, draw.faults.dropReplies.size(), draw.faults.replyFaults.size(),
                 draw.powerLoss ? (std::to_string(draw.faults.powerLosses.front().atMs) + " ms, unit " +
                                   std::to_string(draw.faults.powerLosses.front().unit) + ", off " +
                                   std::to_string(draw.faults.powerLosses.front().offMs) + " ms")
                                      .c_str()
                                : "none");
    for (const auto& d : draw.faults.dropReplies)
      std::fprintf(stderr, "== reply dropped: %s #%u\n", sim::KindName(d.kind).c_str(), d.nth);
    for (const auto& f : draw.faults.replyFaults)
      std::fprintf(stderr, "== reply late: %s #%u by %u ms\n", sim::KindName(f.kind).c_str(), f.nth, f.lateMs);
    std::fprintf(stderr, "== exit %d after %llu ms\n%s\n", code,
                 static_cast<unsigned long long>(run.p.clock.NowNs() / 1000000u), out.c_str());
  }
  // Power comes back (and a loss still due happens) before anything is judged.
  auto afterPowerLoss = [&run, &draw] {
    if (!draw.powerLoss) return;
    const sim::FaultConfig::PowerLoss& loss = draw.faults.powerLosses.front();
    run.p.clock.AdvanceTo(std::max(run.p.clock.NowNs(), uint64_t(loss.atMs + loss.offMs + 1000) * 1000000u));
  };
  const bool partial = out.find("Complete: some units could not be updated") != std::string::npos;
  bool secondRun = draw.powerLoss;
  if (code == 0) {
    // The installation restarts and applies its update files (a power loss
    // in the middle included) before the units are looked at.
    if (clean.kind == Kind::Installation) {
      afterPowerLoss();
      run.Settle();
    }
    // A remote unit struck by the power loss and missing from the run's list
    // of the installation was off when the list was read.
    uint8_t unseen = 0;
    if (draw.powerLoss && draw.faults.powerLosses.front().unit != 0) {
      const uint8_t id = draw.faults.powerLosses.front().unit;
      char row[16];
      std::snprintf(row, sizeof row, "%7u  ", unsigned(id));
      if (out.find("Address  Information") != std::string::npos && out.find(std::string("\n") + row) == std::string::npos)
        unseen = id;
    }
    const Whole w = partial ? Whole{false, "exit 0 after a partial update"} : AllWhole(run, before, unseen);
    if (w.ok) {
      ++fig.successes;
    } else {
      ++fig.successWithDifference;
      fig.faults.push_back(tag + "success with a difference: " + w.why + " | " + LastLine(out));
    }
  } else if (partial) {
    ++fig.partialEnds;
    secondRun = true;
    if (draw.parameterFile &&
        fwtest::ReadFile(job) != "Caller=1\r\nMessage=Complete: some units could not be updated\r\n") {
      ++fig.fatalWithoutText;
      fig.faults.push_back(tag + "partial end without its \"Message\": " + fwtest::ReadFile(job));
    }
  } else {
    ++fig.fatalEnds;
    secondRun = true;
    const size_t at = out.rfind("Fatal Error: ");
    if (at == std::string::npos) {
      ++fig.fatalWithoutText;
      fig.faults.push_back(tag + "exit " + std::to_string(code) + " without a fatal error text | " + LastLine(out));
    } else if (draw.parameterFile) {
      std::string text = out.substr(at + 13);
      text = text.substr(0, text.find_first_of("\r\n"));
      if (fwtest::ReadFile(job) != "Caller=1\r\nMessage=" + text + "\r\n") {
        ++fig.fatalWithoutText;
        fig.faults.push_back(tag + "parameter file not holding \"" + text + "\": " + fwtest::ReadFile(job));
      }
    }
  }
  if (!secondRun) return;
  afterPowerLoss();
  run.driver->installation().ClearFaults();
  // The user turns the unit off and on before trying again (a unit left in
  // the flash programmer answers nothing else until then).
  run.driver->installation().PowerCycle(500);
  run.p.clock.AdvanceNs(2000000000ull);
  if (clean.kind == Kind::Installation) run.Settle();
  run.p.console.out.clear();
  run.p.calendar.now.second += 1;  // a log of its own
  const int again = run.Run("");
  if (std::getenv("SOAK_SHOW")) std::fprintf(stderr, "== second run exit %d\n%s\n", again, run.p.console.out.c_str());
  if (again == 0 && clean.kind == Kind::Installation) run.Settle();
  const Whole w = again == 0 ? AllWhole(run, before) : Whole{false, "second run exit " + std::to_string(again)};
  if (w.ok) {
    ++fig.recoveries;
  } else {
    ++fig.notRecovered;
    fig.faults.push_back(tag + "not recovered on a clean line: " + w.why + " | " + LastLine(run.p.console.out));
  }
}

}  // namespace updatesoak
