// MCU flash programming on the simulated line against the stand-in unit, on
// virtual time: a unit whose flash programmer runs, the program's side with
// its transfer modes, and the stand-in's flash to read back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "program/mcu_flash.h"
#include "program_fixture.h"
#include "sim/installation.h"
#include "support/standin_run.h"

namespace fwtest {

// A record of a synthetic image.
struct TestRecord {
  uint32_t address;
  std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = uint8_t(seed * 37u + i * 11u + (i >> 8));
  return b;
}

// A record stream of the records, in the order given.
inline std::vector<uint8_t> StreamOf(const std::vector<TestRecord>& records) {
  std::vector<uint8_t> s;
  auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(uint8_t(v >> shift));
  };
  uint32_t total = 0;
  for (const auto& r : records) total += uint32_t(r.bytes.size());
  put32(0);
  put32(total);
  for (const auto& r : records) {
    put32(r.address);
    s.push_back(uint8_t(r.bytes.size() >> 8));
    s.push_back(uint8_t(r.bytes.size()));
    s.insert(s.end(), r.bytes.begin(), r.bytes.end());
  }
  put32(0xFFFFFFFFu);
  return s;
}

enum class Mode { Plain, Overlapped, Buffered };
inline const char* ModeName(Mode m) {
  return m == Mode::Plain ? "plain" : m == Mode::Overlapped ? "overlapped" : "buffered";
}

inline sim::InstallationConfig FlashUnit(int mcuType, const sim::FaultConfig& faults = {}) {
  sim::InstallationConfig c;
  c.connected.mcuType = uint8_t(mcuType);
  c.connected.startState = sim::UnitState::Programmer;
  c.connected.softwareImage.clear();
  c.connected.rate = 115200;
  c.faults = faults;
  return c;
}

struct FlashRun {
  explicit FlashRun(const sim::InstallationConfig& config, Mode mode = Mode::Plain, int32_t bufferSize = 128)
      : run(config) {
    run.options.yesToPrompts = true;
    run.frame.out.AttachLog(&log);
    run.rpc.bootLoaderAddress = 1;
    run.link.currentUnitAddress = 1;
    modes.overlapped = mode == Mode::Overlapped;
    modes.buffered = mode == Mode::Buffered;
    unit.Mode = fw::modeFlashProgrammer;
    unit.McuType = int8_t(config.connected.mcuType);
    unit.BufferSize = bufferSize;
    if (const fw::McuTarget* t = fw::FindMcuTarget(unit.McuType); t != nullptr && t->backupEnd != 0) {
      unit.BackupAreaSize = uint16_t(fw::BackupAreaLength(*t));
      unit.HasBackupFields = 1;
    }
  }

  // Runs body; the exit code when it ended the run.
  template <class Body>
  std::optional<int> Run(Body&& body) {
    try {
      body();
    } catch (const fw::ProgramExit& e) {
      return e.code;
    }
    return std::nullopt;
  }

  bool Program(const std::vector<uint8_t>& image, bool restore) {
    const fw::ImageRef ref{image.data(), uint32_t(image.size())};
    return flash.ProgramMcuFlash(unit, ref, restore ? flash.Restore() : fw::RestoreStep{});
  }

  sim::Installation& installation() { return run.driver->installation(); }
  sim::Unit& standIn() { return installation().Connected(); }
  sim::McuFlash& unitFlash() { return standIn().Flash(); }
  uint64_t Requests(uint32_t kind) {
    const auto& m = installation().Stats().requestsByKind;
    auto it = m.find(kind);
    return it == m.end() ? 0 : it->second;
  }
  // Whether the stand-in's flash holds the image's records exactly.
  std::string Differences(const std::vector<TestRecord>& records) {
    for (const auto& r : records) {
      for (std::size_t i = 0; i < r.bytes.size(); ++i) {
        const uint32_t at = r.address + uint32_t(i);
        if (unitFlash().At(at) != r.bytes[i]) return "first difference at " + fw::Hex8(at);
      }
    }
    return "";
  }
  // The log without its time stamps ("NNNNNN: " at the start of each line).
  std::string Logged() const {
    std::string out;
    const std::string& t = log.text;
    for (size_t at = 0; at < t.size();) {
      size_t end = t.find("\r\n", at);
      end = end == std::string::npos ? t.size() : end + 2;
      std::string line = t.substr(at, end - at);
      if (line.size() >= 8 && line[6] == ':' && line[7] == ' ' &&
          std::all_of(line.begin(), line.begin() + 6, [](char c) { return c >= '0' && c <= '9'; }))
        line.erase(0, 8);
      out += line;
      at = end;
    }
    return out;
  }

  LogCapture log;  // outlives the link, which logs as it closes
  StandInRun run;
  fw::TransferModes modes;
  fw::UnitInfo unit;
  fw::McuFlashProgrammer flash{run.rpc, modes};
};

// The records of a carried image.
inline std::vector<TestRecord> RecordsOf(std::span<const uint8_t> image) {
  std::vector<TestRecord> out;
  fw::images::RecordStream stream(image);
  if (!stream.ReadHeader()) return out;
  fw::images::StreamRecord r;
  while (stream.Next(r) == fw::images::RecordStream::Step::Record)
    out.push_back({r.loadAddress, std::vector<uint8_t>(r.payload.begin(), r.payload.end())});
  return out;
}

}  // namespace fwtest
