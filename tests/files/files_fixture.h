// A run of the remote file calls against the stand-in unit on the simulated
// line and virtual clock, with helpers that write and read whole files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "files/remote_file.h"
#include "sim/random.h"
#include "support/standin_run.h"

namespace fwtest {

// Sets the connected unit's id and Modbus address both to 5, which is the `unit` that FileRun
// addresses by default.
inline sim::InstallationConfig FileUnit() {
  sim::InstallationConfig config;
  config.name = "file tests";
  config.connected.unitId = 5;
  config.connected.modbusAddress = 5;
  return config;
}

// The same seed always gives the same bytes, so a test can rebuild the data it expects; n of 0
// gives an empty vector.
inline std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  sim::Random random(seed);
  std::vector<uint8_t> data(n);
  for (auto& b : data) b = random.Byte();
  return data;
}

struct FileRun : StandInRun {
  // Debug output is switched on so that the call traces reach `console.out`, where tests look for
  // them with Shows.
  explicit FileRun(const sim::InstallationConfig& config) : StandInRun(config) { options.debugOn = true; }

  sim::DriveSet& Drives() { return driver->installation().Connected().MutableConfig().drives; }
  const sim::StoredFile* Stored(uint8_t drive, uint16_t file) {
    auto it = Drives().files.find(sim::FileKey{drive, file});
    return it == Drives().files.end() ? nullptr : &it->second;
  }
  // A kind the unit never received counts as 0 rather than being added to the stats.
  uint64_t Requests(uint32_t kind) {
    auto& by = driver->installation().Stats().requestsByKind;
    auto it = by.find(kind);
    return it == by.end() ? 0 : it->second;
  }
  bool Shows(const std::string& text) const { return console.out.find(text) != std::string::npos; }

  // Create, windowed writes, flush, close: true when every step succeeded.
  bool WriteWhole(uint8_t drive, uint16_t file, const std::vector<uint8_t>& data) {
    uint8_t result = 0;
    // A step fails either when the call returns false or when the unit reports a nonzero result;
    // on either, the file is left without flush or close.
    if (!files.CreateFile(unit, drive, file, false, result) || result) return false;
    // No blocks are written for empty data, so an empty file is still created, flushed and closed.
    for (uint32_t at = 0; at < data.size(); at += fw::kFileBlockSize) {
      uint32_t n = std::min<uint32_t>(fw::kFileBlockSize, uint32_t(data.size()) - at);
      if (!files.WriteFileRemote(unit, drive, file, at, n, data.data() + at, result) || result) return false;
    }
    if (!files.FlushFileRemote(unit, drive, file, result) || result) return false;
    return files.CloseFile(unit, drive, file, result) && result == 0;
  }
  // Open, windowed reads to the end, close; nothing when a step failed.
  std::optional<std::vector<uint8_t>> ReadWhole(uint8_t drive, uint16_t file, uint32_t step = fw::kFileBlockSize) {
    uint8_t result = 0;
    if (!files.OpenFile(unit, drive, file, false, result) || result) return std::nullopt;
    std::vector<uint8_t> out;
    uint8_t block[fw::kFileBlockSize];
    for (;;) {
      // `n` is reset on each pass because ReadFileRemote overwrites it with the bytes delivered, 0
      // at end of file; `step` must not exceed the size of `block`.
      uint32_t n = step;
      if (!files.ReadFileRemote(unit, drive, file, uint32_t(out.size()), block, n)) return std::nullopt;
      if (n == 0) break;
      out.insert(out.end(), block, block + n);
    }
    if (!files.CloseFile(unit, drive, file, result) || result) return std::nullopt;
    return out;
  }

  uint8_t unit = 5;
  fw::RemoteFiles files{rpc};
};

}  // namespace fwtest
