// Scenario files: a plain text description of one installation, and the
// state file unitsim writes when it ends (the same format, with the
// installation's state at the end added).
//
//   # comment
//   [installation]           name, proxy, cts, bus-delay-ms, port-rate = PORT RATE
//   [faults]                 seed, loss, corrupt, insert, reply-delay-ms,
//                            drop-reply = KIND N, power-loss = KIND N OFF_MS,
//                            power-loss-at = AT_MS OFF_MS, silence = FROM_MS FOR_MS
//   [connected]              the unit on the line (exactly one)
//   [remote]                 a unit on its bus (any number)
//
// Unit keys are listed in UnitKeys(); "key = value", one per line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/installation.h"

namespace sim {

struct Entry {
  std::string key;
  std::string value;
  int line = 0;
};

struct Section {
  std::string name;
  int line = 0;
  std::vector<Entry> entries;

  // The value of the first entry with this key, or the fallback.
  std::string Get(const std::string& key, const std::string& fallback = "") const;
};

// Splits text into sections; false with a message naming the line on a
// line that is neither a section, an entry, a comment nor blank.
bool ParseSections(const std::string& text, std::vector<Section>* sections, std::string* error);

// Reads a scenario. False with a message naming the line on an unknown
// section or key, a bad value, or no [connected] section.
bool ParseScenario(const std::string& text, InstallationConfig* config, std::string* error);
bool LoadScenario(const std::string& path, InstallationConfig* config, std::string* error);

// The scenario text that describes this configuration.
std::string WriteScenario(const InstallationConfig& config);

// The installation as it is now: its configuration (with the rates and
// states it has now) and a [state] section of counters.
std::string WriteState(const Installation& installation);

// Keys the unit sections understand, for the help text.
const std::vector<std::string>& UnitKeys();

}  // namespace sim
