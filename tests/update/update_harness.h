// The update run on the recording steps: a frame on a fake console and a
// virtual clock, the recording double, and units to update.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "platform/clock.h"
#include "program/images/catalogue.h"
#include "support/fake_console.h"
#include "support/fake_environment.h"
#include "update/interrogation_cases.h"
#include "update/recording_actions.h"
#include "update/update_unit.h"

namespace updatetest {

struct Harness {
  Harness() { options.debugOn = true; }

  // Runs fn; the exit code when it ended the run, -1 when it returned.
  int Ends(const std::function<void()>& fn) {
    int code = -1;
    try {
      fn();
    } catch (const fw::ProgramExit& e) {
      code = e.code;
    }
    frame.out.FlushLineEnd();  // as the entry does at the end of a run
    return code;
  }
  void Keys(const std::string& keys) {
    for (char k : keys) console.keys.push_back(k);
  }
  bool Shows(const std::string& text) const { return console.out.find(text) != std::string::npos; }

  fwtest::FakeConsole console;
  fw::VirtualClock clock;
  fwtest::FakeEnvironment env;
  fw::Options options;
  fw::Frame frame{options, console, clock, env};
  RecordingActions actions;
  fw::UpdateContext context{frame, actions};
};

// A unit running the carried software of its kind and MCU type, with good
// flags and a current boot loader.
inline fw::UnitInfo CurrentUnit(uint8_t id, uint16_t card, uint8_t kind, int8_t mcu) {
  fw::UnitInfo u;
  u.Mode = fw::modeCorvanta;
  u.UnitId = id;
  u.ModbusAddress = id;
  u.CardNumber = card;
  u.UnitKind = kind;
  u.McuType = mcu;
  u.SoftwareVersion = fw::kNewSoftwareVersion;
  u.SoftwareRelease = fw::kNewSoftwareRelease;
  u.BuildIncrement = 0;
  u.SoftwareFlags = fw::softwareFlagUpdateFiles;
  u.BootLoaderVersion = 4;
  u.BootLoaderRelease = fw::kNewBootLoaderRelease;
  u.BootFlags = fw::bootFlagChecksumEnabled;
  if (auto sums = fw::images::ExpectedSoftwareSums(kind, mcu)) {
    u.SoftwareChecksum = sums->checksum;
    u.SoftwareCrc = sums->crc;
  }
  u.InformationText = "unit " + std::to_string(id);
  return u;
}

// A KX1357 transmitter (card 620, LPC1768): no resource files.
inline fw::UnitInfo Transmitter(uint8_t id = 5) { return CurrentUnit(id, 620, fw::unitKindTransmitter, fw::mcuLPC1768); }

// Checks that `expected` appear in `text` in this order, each as a whole line
// (a line ending in "*" stands for every line that begins with the rest).
inline void ExpectLinesInOrder(const std::string& text, const std::vector<std::string>& expected) {
  const std::vector<std::string> lines = Lines(text);
  const auto matches = [](const std::string& line, const std::string& want) {
    if (!want.empty() && want.back() == '*') return line.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0;
    return line == want;
  };
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < lines.size() && !matches(lines[at], want)) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: \"" << want << "\" in:\n" << text;
    ++at;
  }
}

inline std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace updatetest
