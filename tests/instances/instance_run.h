// Helpers of the tests that run several real `flashwright` programs against
// `unitsim` stand-ins on pseudo-terminals: the unit they update, one
// stand-in per COM port with its state file, what a state file and a log
// say.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sim/line_driver.h"
#include "sim/scenario.h"
#include "support/program_run.h"
#include "testdev/simulated_line.h"

namespace instancetest {

// The software image the stand-in's flash holds after an update.
inline const std::string kImage = "iounit_lpc1768";

inline std::string Tag(int id) { return "bay " + std::to_string(id); }
inline int Serial(int id) { return 500000 + id; }

// An I/O unit (card 649, LPC1768: the smallest carried software and no
// resource files) at address `id` running software 6.05, so that an update
// downloads the programmer and writes the software. Its flash starts without
// a carried image: afterwards the flash shows whether the software was
// written.
inline std::string OlderUnit(int id) {
  return "[installation]\nname = " + Tag(id) + "\n[connected]\nid = " + std::to_string(id) +
         "\ncard = 649\nmcu = 5\nsoftware-version = 605\nsoftware-release = 12\nbuild-increment = 0\n"
         "bootloader-release = 23\ninfo = " +
         Tag(id) + "\nrate = 19200\nserial = " + std::to_string(Serial(id)) + "\n";
}

// One section of a state file (or of a scenario) by name.
inline sim::Section SectionOf(const std::string& text, const std::string& name) {
  std::vector<sim::Section> sections;
  std::string error;
  EXPECT_TRUE(sim::ParseSections(text, &sections, &error)) << error;
  for (const sim::Section& s : sections)
    if (s.name == name) return s;
  ADD_FAILURE() << "no [" << name << "] in:\n" << text;
  return {};
}

// The state a stand-in starts in, as its state file would show it.
inline std::string InitialState(const std::string& scenario) {
  sim::InstallationConfig config;
  std::string error;
  EXPECT_TRUE(sim::ParseScenario(scenario, &config, &error)) << error;
  fw::VirtualClock clock;
  fw::SimulatedLine line(clock);
  sim::LineDriver driver(line, config);
  return sim::WriteState(driver.installation());
}

// unitsim serving one scenario on COM `port` of the program's port folder,
// writing its state file when it is stopped.
class StandIn {
 public:
  StandIn(const fwtest::ProgramFolders& folders, int port, const std::string& scenario)
      : folders_(folders), port_(port), scenario_(scenario) {}

  // Starts it (with `extra` arguments); false with what it said when it did
  // not get ready.
  bool Start(const std::vector<std::string>& extra = {}, std::string* said = nullptr) {
    fwtest::WriteFileBytes(scenarioPath, scenario_);
    folders_.Unmask(port_);
    std::vector<std::string> args = {"--scenario", scenarioPath,  "--com", std::to_string(port_), "--dir",
                                     folders_.comDir.path, "--state", statePath, "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim = fwtest::StartUnitsim(args);
    return sim.started() && fwtest::WaitUntilReady(sim, said);
  }
  // Ends it; the text of its state file (empty when it did not end well).
  std::string Stop() {
    const int code = sim.Stop(SIGTERM);
    sim.CloseOutput();
    EXPECT_EQ(code, 0) << "unitsim on COM" << port_;
    return fwtest::ReadFile(statePath);
  }

  fwtest::TempDir dir;
  std::string scenarioPath = dir / "unit.scn";
  std::string statePath = dir / "state.txt";
  fwtest::ChildProcess sim;

 private:
  const fwtest::ProgramFolders& folders_;
  int port_;
  std::string scenario_;
};

// Checks that a stand-in's state shows the carried software written into a
// unit that runs it, with the backup area it started with.
inline void ExpectUpdated(const std::string& state, const std::string& initial, const std::string& what) {
  const sim::Section unit = SectionOf(state, "connected");
  EXPECT_EQ(unit.Get("state"), "software") << what;
  EXPECT_EQ(unit.Get("flash-holds"), kImage) << what;
  EXPECT_EQ(unit.Get("backup-area"), SectionOf(initial, "connected").Get("backup-area")) << what;
  EXPECT_FALSE(unit.Get("backup-area").empty()) << what;
}

// Every number that follows `pattern`'s group in `text`.
inline std::set<std::string> Captures(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.insert((*it)[1].str());
  return found;
}

// The console settings that matter to the user: modes and control keys.
inline bool SameTerminal(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace instancetest
