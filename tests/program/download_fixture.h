// A programmer download against the stand-in unit's boot loader on the
// simulated line and virtual clock: the run's link, connection and unit
// record, the carried programmer images, and images re-cut into records of
// chosen sizes (the same bytes, so the stand-in still recognises them).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connect/connection.h"
#include "program/download.h"
#include "program/images/catalogue.h"
#include "program_fixture.h"
#include "sim/programmer.h"
#include "support/standin_run.h"
#include "support/test_platform.h"

namespace fwtest {

inline const sim::ProgrammerImage& Carried(const std::string& name) {
  for (const auto& p : sim::CarriedProgrammers())
    if (p.name == name) return p;
  throw std::runtime_error("no carried programmer " + name);
}

// The stream of a carried programmer as the program carries it.
inline std::vector<uint8_t> CarriedStream(const std::string& name) {
  for (size_t i = 0; i < fw::images::kProgrammerCount; ++i) {
    std::string path = fw::images::kProgrammers[i].path;
    if (path.find("/" + name + ".") != std::string::npos) {
      auto bytes = fw::images::FileBytes(i);
      return {bytes.begin(), bytes.end()};
    }
  }
  throw std::runtime_error("no carried programmer " + name);
}

inline void Put32(std::vector<uint8_t>& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(uint8_t(v >> shift));
}

// The bytes of `name` in records whose lengths follow `sizes` (cyclically),
// each record within one run of consecutive addresses.
inline std::vector<uint8_t> Recut(const std::string& name, const std::vector<int>& sizes,
                                  std::optional<uint32_t> entry = std::nullopt) {
  const auto& image = Carried(name);
  std::vector<uint8_t> s;
  Put32(s, entry.value_or(image.entry));
  Put32(s, uint32_t(image.bytes.size()));
  size_t k = 0;
  auto it = image.bytes.begin();
  while (it != image.bytes.end()) {
    const int want = sizes[k++ % sizes.size()];
    const uint32_t start = it->first;
    std::vector<uint8_t> payload;
    while (it != image.bytes.end() && int(payload.size()) < want && it->first == start + payload.size()) {
      payload.push_back(it->second);
      ++it;
    }
    Put32(s, start);
    s.push_back(uint8_t(payload.size() >> 8));
    s.push_back(uint8_t(payload.size()));
    s.insert(s.end(), payload.begin(), payload.end());
  }
  Put32(s, 0xFFFFFFFFu);
  return s;
}

// How a download is run.
enum class Mode { kPlain, kOverlapped, kBuffered };
inline const char* ModeName(Mode m) {
  return m == Mode::kPlain ? "plain" : m == Mode::kOverlapped ? "overlapped" : "buffered";
}

inline sim::InstallationConfig BootLoaderUnit(int mcuType = 4, int release = 23) {
  sim::InstallationConfig config;
  config.name = "download";
  config.connected.unitId = 5;
  config.connected.mcuType = uint8_t(mcuType);
  config.connected.bootLoaderRelease = uint8_t(release);
  config.connected.bootLoaderBufferSize = 1024;
  config.connected.startState = sim::UnitState::BootLoader;
  config.connected.rate = 115200;
  return config;
}

struct DownloadRun : StandInRun {
  explicit DownloadRun(const sim::InstallationConfig& config, Mode mode = Mode::kPlain) : StandInRun(config) {
    options.yesToPrompts = true;
    options.debugOn = true;
    frame.out.AttachLog(&log);
    link.currentUnitAddress = config.connected.unitId;
    unit.Mode = fw::modeCorvantaBootLoader;
    unit.McuType = int8_t(config.connected.mcuType);
    unit.BootLoaderVersion = int8_t(config.connected.bootLoaderVersion);
    unit.BootLoaderRelease = int8_t(config.connected.bootLoaderRelease);
    unit.BufferSize = config.connected.bootLoaderBufferSize;
    connection.overlappedActive = mode == Mode::kOverlapped;
    connection.bufferedProtocol = mode == Mode::kBuffered;
  }
  ~DownloadRun() { frame.out.DetachLog(); }

  // The download's result, or the exit code when it ended the run.
  struct Outcome {
    std::optional<bool> result;
    std::optional<int> exitCode;
  };
  Outcome Download(const std::vector<uint8_t>& image, std::string_view name = "programmer") {
    fw::ImageRef ref{image.data(), uint32_t(image.size())};
    try {
      return {fw::DownloadProgrammer(connection, unit, ref, name), std::nullopt};
    } catch (const fw::ProgramExit& e) {
      return {std::nullopt, e.code};
    }
  }

  sim::Unit& Stand() { return driver->installation().Connected(); }
  uint64_t Requests(uint32_t code) {
    auto& m = driver->installation().Stats().requestsByKind;
    auto it = m.find(code);
    return it == m.end() ? 0 : it->second;
  }
  std::string Logged() const { return log.text; }
  // The console's text with every line ending in CR LF.
  std::string Text() {
    frame.out.FlushLineEnd();
    std::string t;
    for (size_t i = 0; i < console.out.size(); ++i) {
      if (console.out[i] == '\n' && (i == 0 || console.out[i - 1] != '\r')) t += '\r';
      t += console.out[i];
    }
    return t;
  }

  LogCapture log;
  FakeSettings settings;
  fw::Connection connection{rpc, settings};
  fw::UnitInfo unit;
};

}  // namespace fwtest
