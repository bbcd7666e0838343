// Whole runs of the program (entry, session, every layer) in-process on the
// simulated line and virtual time, against stand-in installations: the
// default run mode and -f, their end lines and exit codes, and what the
// units are left running.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/session.h"
#include "sim/line_driver.h"
#include "support/test_platform.h"
#include "update/field_update.h"
#include "update/update_harness.h"

namespace {

using updatetest::ExpectLinesInOrder;

constexpr int kPort = 4;

struct ProgramRun {
  explicit ProgramRun(sim::InstallationConfig config) {
    driver = std::make_unique<sim::LineDriver>(ports.Add(kPort), std::move(config));
    driver->Start();
  }
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), p.dir / "flashwright");
    args.push_back("COM" + std::to_string(kPort));
    return fw::RunProgram(args, p.platform, fw::SessionFactory(p.platform, ports));
  }
  bool Shows(const std::string& text) const { return p.console.out.find(text) != std::string::npos; }
  sim::Unit& Unit(uint8_t id) {
    sim::Installation& installation = driver->installation();
    if (installation.Connected().Config().unitId == id) return installation.Connected();
    for (size_t i = 0; i < installation.RemoteCount(); ++i)
      if (installation.Remote(i).Config().unitId == id) return installation.Remote(i);
    throw std::runtime_error("no unit " + std::to_string(id));
  }

  fwtest::TestPlatform p;
  fw::SimulatedPorts ports{p.clock};
  std::unique_ptr<sim::LineDriver> driver;
};

// A unit that runs the carried software of its kind and MCU type.
sim::UnitConfig CurrentUnit(uint8_t id, uint16_t card, uint8_t mcu, const std::string& image) {
  sim::UnitConfig u;
  u.name = "unit " + std::to_string(id);
  u.unitId = id;
  u.modbusAddress = id;
  u.card = card;
  u.mcuType = mcu;
  u.bootLoaderVersion = 4;
  u.bootLoaderRelease = 23;
  u.softwareVersion = 611;
  u.softwareRelease = 4;
  u.buildIncrement = 0;
  u.softwareImage = image;
  u.informationText = "bay " + std::to_string(id);
  u.serialNumber = 100000 + id;
  u.rate = 19200;
  return u;
}

sim::UnitConfig IoUnit(uint8_t id) { return CurrentUnit(id, 649, 5, "iounit_lpc1768"); }
sim::UnitConfig Transmitter(uint8_t id) {
  sim::UnitConfig u = CurrentUnit(id, 620, 5, "transmitter_lpc1768");
  u.port = 2;
  return u;
}

sim::InstallationConfig Installation(const std::vector<sim::UnitConfig>& remotes = {}) {
  sim::InstallationConfig config;
  config.connected = IoUnit(5);
  config.remotes = remotes;
  return config;
}

// A unit that runs the carried software is found current, restarted and
// left running it; nothing is written.
TEST(UpdateProgram, DirectUpdateOfACurrentUnit) {
  struct Case {
    const char* name;
    bool vcom;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"serial line", false,
       {"-- corvanta software is already the correct version", "restarting unit...",
        "Success: all operations are complete"}},
      {"virtual COM port", true,
       {"-- vcom port detected, using update files", "-- corvanta software is already the correct version",
        "restarting unit...", "Success: all operations are complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::InstallationConfig config = Installation();
    config.connected.virtualCom = c.vcom;
    ProgramRun run(config);
    EXPECT_EQ(run.Run({"-y", "-f"}), 0) << run.p.console.out;
    ExpectLinesInOrder(run.p.console.out, c.lines);
    EXPECT_EQ(run.Shows("Sending"), false);
    EXPECT_EQ(run.Unit(5).State(), sim::UnitState::Software);
    EXPECT_FALSE(run.ports.Line(kPort)->HostOpen());
  }
}

// A unit with older software: the programmer is downloaded, the carried
// software written into MCU flash (the backup area kept), the programmer
// reset, the unit restarted; its flash then holds the carried image.
TEST(UpdateProgram, DirectUpdateWritesTheCarriedSoftware) {
  sim::InstallationConfig config = Installation();
  config.connected.softwareVersion = 605;
  config.connected.softwareRelease = 12;
  ProgramRun run(config);
  const std::vector<uint8_t> backup = run.Unit(5).Flash().BackupArea();
  EXPECT_EQ(run.Run({"-y", "-f"}), 0) << run.p.console.out;
  ExpectLinesInOrder(run.p.console.out,
                     {"-- corvanta software will be updated to 6.11r04", "Downloading programmer...",
                      "Updating Corvanta software (do not turn off the power!)...", "restarting unit...",
                      "Success: all operations are complete"});
  const sim::FlashVerdict verdict = run.Unit(5).Flash().Assess();
  EXPECT_EQ(verdict.kind, sim::FlashVerdict::Software);
  EXPECT_EQ(verdict.image, "iounit_lpc1768");
  EXPECT_EQ(run.Unit(5).Flash().BackupArea(), backup);
  EXPECT_EQ(run.Unit(5).State(), sim::UnitState::Software);
  EXPECT_FALSE(run.ports.Line(kPort)->HostOpen());
}

// A flash cell that does not take its value while every write is reported
// done: the programmer's acknowledgements all came, yet the unit's boot
// loader finds the software failing its check after the restart and stays.
// That is a failed update, never a success; the next run on a sound unit
// writes the software again and the unit runs it.
TEST(UpdateProgram, SoftwareTheUnitDoesNotRunIsAFailedUpdate) {
  sim::InstallationConfig config = Installation();
  config.connected.softwareVersion = 605;
  config.connected.softwareRelease = 12;
  config.connected.weakCells = {0x00008123};
  ProgramRun run(config);
  const std::string job = run.p.dir / "job.ini";
  fwtest::WriteFileBytes(job, "Caller=1\r\n");
  EXPECT_EQ(run.Run({"-y", "-f", job}), 2) << run.p.console.out;
  ExpectLinesInOrder(run.p.console.out, {"Updating Corvanta software (do not turn off the power!)...",
                                         "restarting unit...", "Fatal Error: Unable to write new software"});
  EXPECT_FALSE(run.Shows("Success"));
  EXPECT_EQ(fwtest::ReadFile(job), "Caller=1\r\nMessage=Unable to write new software\r\n");
  EXPECT_EQ(run.Unit(5).Flash().Assess().kind, sim::FlashVerdict::CheckFailed);
  EXPECT_EQ(run.Unit(5).State(), sim::UnitState::BootLoader);
  EXPECT_FALSE(run.ports.Line(kPort)->HostOpen());

  run.Unit(5).Flash().Faults().weakCells.clear();
  run.p.console.out.clear();
  run.p.calendar.now.second += 1;
  EXPECT_EQ(run.Run({"-y", "-f"}), 0) << run.p.console.out;
  ExpectLinesInOrder(run.p.console.out, {"-- corvanta software will be updated to 6.11r04", "restarting unit...",
                                         "Success: all operations are complete"});
  EXPECT_EQ(run.Unit(5).Flash().Assess().image, "iounit_lpc1768");
  EXPECT_EQ(run.Unit(5).State(), sim::UnitState::Software);
}

// A KX2 with older software: its software and its seven language files are
// written; a second run on the same unit finds the files equal and writes
// none of them again.
TEST(UpdateProgram, DirectUpdateWritesTheLanguageFilesOnce) {
  sim::InstallationConfig config = Installation();
  config.connected = CurrentUnit(5, 648, 5, "");
  config.connected.softwareVersion = 605;
  ProgramRun run(config);
  EXPECT_EQ(run.Run({"-y", "-f"}), 0) << run.p.console.out;
  EXPECT_EQ(updatetest::Lines(run.p.console.out).back(), "Success: all operations are complete") << run.p.console.out;
  size_t written = 0;
  for (const std::string& line : updatetest::Lines(run.p.console.out))
    if (line.rfind("Updating Corvanta file", 0) == 0) ++written;
  EXPECT_EQ(written, 7u) << run.p.console.out;
  EXPECT_EQ(run.Unit(5).Flash().Assess().image, "transmitter_lpc1768");
  run.p.console.out.clear();
  run.p.calendar.now.second += 1;  // a log of its own
  EXPECT_EQ(run.Run({"-y", "-f"}), 0) << run.p.console.out;
  EXPECT_EQ(run.p.console.out.find("Updating Corvanta file"), std::string::npos) << run.p.console.out;
}

// The installation: every unit listed in address order, each found current
// through the connected unit, the installation restarted.
TEST(UpdateProgram, InstallationOfCurrentUnits) {
  // Listed as the connected unit reports them; the connected unit goes before
  // the first address above its own.
  ProgramRun run(Installation({Transmitter(9), Transmitter(3)}));
  EXPECT_EQ(run.Run({"-y"}), 0) << run.p.console.out;
  ExpectLinesInOrder(run.p.console.out,
                     {"Corvanta Unit(s) found:", "Address  Information", "      5  bay 5", "      9  bay 9",
                      "      3  bay 3", "", "1. The software update will be downloaded to the above units.",
                      "Downloading software updates...", "Corvanta Unit: 5 updated", "", "Corvanta Unit: 9 updated", "",
                      "Corvanta Unit: 3 updated", "", "Success: all operations are complete"});
  EXPECT_FALSE(run.Shows("(y/n)"));
  EXPECT_FALSE(run.Shows("Sending"));
  EXPECT_FALSE(run.ports.Line(kPort)->HostOpen());
}

// Units that cannot be updated remotely: the message, the others go on, the
// run ends with the partial line and a failure code (2 and the "Message"
// with a parameter file).
TEST(UpdateProgram, InstallationWithAnOldRemoteUnit) {
  sim::UnitConfig old = Transmitter(7);
  old.softwareVersion = 530;
  old.softwareImage.clear();
  for (bool parameterFile : {false, true}) {
    SCOPED_TRACE(parameterFile);
    ProgramRun run(Installation({Transmitter(3), old}));
    std::vector<std::string> args = {"-y"};
    const std::string job = run.p.dir / "job.ini";
    if (parameterFile) {
      fwtest::WriteFileBytes(job, "Caller=1\r\n");
      args.push_back(job);
    }
    EXPECT_EQ(run.Run(args), parameterFile ? 2 : 1) << run.p.console.out;
    ExpectLinesInOrder(run.p.console.out,
                       {"Corvanta Unit: 3 updated", "Corvanta Unit: 5 updated",
                        "Corvanta Unit 7 must be running version 6.00 or later of the Corvanta software for remote "
                        "update.",
                        "", "IMPORTANT: Please connect the serial port to the COM1 RS232 port on the unit and run "
                            "Flashwright again to update unit 7",
                        "", "Unable to update Corvanta Unit: 7", "", "Complete: some units could not be updated"});
    EXPECT_FALSE(run.Shows("Success"));
    EXPECT_FALSE(run.Shows("-- stopped"));
    if (parameterFile) {
      EXPECT_EQ(fwtest::ReadFile(job), "Caller=1\r\nMessage=Complete: some units could not be updated\r\n");
    }
  }
}

// A remote unit whose card the information call does not accept ends the
// run while the list is built.
TEST(UpdateProgram, InstallationWithAnUnsupportedRemoteCard) {
  sim::UnitConfig kl6 = Transmitter(8);
  kl6.card = 688;
  ProgramRun run(Installation({Transmitter(3), kl6}));
  EXPECT_EQ(run.Run({"-y"}), 1) << run.p.console.out;
  EXPECT_TRUE(run.Shows("Fatal Error: Unsupported Card Number: 688")) << run.p.console.out;
  EXPECT_FALSE(run.Shows("Downloading software updates"));
  EXPECT_FALSE(run.Shows("Success"));
}

// A "no" to the first question ends the run with exit code 1, the connected
// unit back at its connection rate.
TEST(UpdateProgram, DecliningTheInstallationUpdate) {
  ProgramRun run(Installation({Transmitter(3)}));
  // The key comes when the question is asked (the port search reads waiting keys).
  fwtest::FakeConsole& console = run.p.console;
  console.onReadKey = [&console] {
    const std::string asked = "(y/n)";
    if (console.out.size() >= asked.size() && console.out.compare(console.out.size() - asked.size(), asked.size(), asked) == 0)
      console.keys.push_back('n');
  };
  EXPECT_EQ(run.Run({}), 1) << run.p.console.out;
  EXPECT_TRUE(run.Shows("Do you wish to update the software in these Corvanta units? (y/n)n\r\n")) << run.p.console.out;
  EXPECT_FALSE(run.Shows("Fatal Error"));
  EXPECT_FALSE(run.Shows("Downloading software updates"));
  EXPECT_EQ(run.Unit(5).CurrentRate(), 19200u);
}

}  // namespace
