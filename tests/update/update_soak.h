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
#include "sim/line_driver.h"
#include "support/test_platform.h"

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

struct SoakRun {
  explicit SoakRun(sim::InstallationConfig config) {
    driver = std::make_unique<sim::LineDriver>(ports.Add(kPort), std::move(config));
    driver->Start();
  }
  int Run(const std::string& parameterFile) {
    std::vector<std::string> args = {p.dir / "flashwright", "-y", "-f"};
    if (!parameterFile.empty()) args.push_back(parameterFile);
    args.push_back("COM" + std::to_string(kPort));
    return fw::RunProgram(args, p.platform, fw::SessionFactory(p.platform, ports));
  }
  sim::Unit& Unit() { return driver->installation().Connected(); }

  fwtest::TestPlatform p;
  fw::SimulatedPorts ports{p.clock};
  std::unique_ptr<sim::LineDriver> driver;
};

// What a clean run sends and how long it takes: the faults are drawn from it.
struct Traffic {
  std::map<uint32_t, uint64_t> requestsByKind;
  uint64_t durationMs = 0;
  int exitCode = -1;
};

inline Traffic CleanTraffic() {
  SoakRun run(DirectUnit());
  const uint64_t start = run.p.clock.NowNs();
  Traffic t;
  t.exitCode = run.Run("");
  t.durationMs = (run.p.clock.NowNs() - start) / 1000000u;
  t.requestsByKind = run.driver->installation().Stats().requestsByKind;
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
    d.faults.powerLosses.push_back(loss);
  }
  d.parameterFile = below(2) == 0;
  return d;
}

struct Figures {
  uint64_t runs = 0;
  uint64_t successes = 0;
  uint64_t fatalEnds = 0;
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

inline std::string LastLine(const std::string& out) {
  std::string s = out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  const size_t at = s.find_last_of('\n');
  return at == std::string::npos ? s : s.substr(at + 1);
}

// One seed: the faulty run, judged, and the clean second run when it is due.
inline void SoakOne(uint64_t seed, const Traffic& clean, Figures& fig) {
  const Draw draw = DrawFaults(seed, clean);
  sim::InstallationConfig config = DirectUnit();
  config.faults = draw.faults;
  const std::string image = config.connected.softwareImage;
  SoakRun run(config);
  const std::vector<uint8_t> backup = run.Unit().Flash().BackupArea();
  const std::string job = run.p.dir / "job.ini";
  if (draw.parameterFile) fwtest::WriteFileBytes(job, "Caller=1\r\n");
  ++fig.runs;
  if (draw.powerLoss) ++fig.powerLosses;
  const std::string tag = "seed " + std::to_string(seed) + ": ";
  const int code = run.Run(draw.parameterFile ? job : "");
  const std::string out = run.p.console.out;
  if (std::getenv("SOAK_SHOW")) {
    std::fprintf(stderr, "== %sloss %.5f corrupt %.5f insert %.5f delay %u ms, %zu dropped, %zu late, power loss %s\n",
                 tag.c_str(), draw.faults.lossRate, draw.faults.corruptRate, draw.faults.insertRate,
                 draw.faults.replyDelayMs, draw.faults.dropReplies.size(), draw.faults.replyFaults.size(),
                 draw.powerLoss ? std::to_string(draw.faults.powerLosses.front().atMs).c_str() : "none");
    for (const auto& d : draw.faults.dropReplies)
      std::fprintf(stderr, "== reply dropped: %s #%u\n", sim::KindName(d.kind).c_str(), d.nth);
    for (const auto& f : draw.faults.replyFaults)
      std::fprintf(stderr, "== reply late: %s #%u by %u ms\n", sim::KindName(f.kind).c_str(), f.nth, f.lateMs);
    std::fprintf(stderr, "== exit %d\n%s\n", code, out.c_str());
  }
  bool secondRun = draw.powerLoss;
  if (code == 0) {
    const Whole w = UnitWhole(run.Unit(), backup, image);
    if (w.ok) {
      ++fig.successes;
    } else {
      ++fig.successWithDifference;
      fig.faults.push_back(tag + "success with a difference: " + w.why + " | " + LastLine(out));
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
  // Power comes back (and a loss still due happens) before the user runs again.
  if (draw.powerLoss) {
    const sim::FaultConfig::PowerLoss& loss = draw.faults.powerLosses.front();
    run.p.clock.AdvanceTo(std::max(run.p.clock.NowNs(), uint64_t(loss.atMs + loss.offMs + 1000) * 1000000u));
  }
  run.driver->installation().ClearFaults();
  // The user turns the unit off and on before trying again (a unit left in
  // the flash programmer answers nothing else until then).
  run.driver->installation().PowerCycle(500);
  run.p.clock.AdvanceNs(2000000000ull);
  run.p.console.out.clear();
  run.p.calendar.now.second += 1;  // a log of its own
  const int again = run.Run("");
  if (std::getenv("SOAK_SHOW")) std::fprintf(stderr, "== second run exit %d\n%s\n", again, run.p.console.out.c_str());
  const Whole w = again == 0 ? UnitWhole(run.Unit(), backup, image) : Whole{false, "second run exit " + std::to_string(again)};
  if (w.ok) {
    ++fig.recoveries;
  } else {
    ++fig.notRecovered;
    fig.faults.push_back(tag + "not recovered on a clean line: " + w.why + " | " + LastLine(run.p.console.out));
  }
}

}  // namespace updatesoak
