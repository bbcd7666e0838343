// The real program against unitsim on pseudo-terminals: the port found
// through the environment, the remembered port, the scan and the typed
// number; a unit at another rate, in its boot loader, a blank chip; a port
// held by another running instance; Ctrl-C during the power-cycle wait.
//
// Every COM number from 1 to 99 that a test does not use is masked in the
// CORVANTACOMDIR folder by a link to nowhere, so the machine's own serial
// devices never take part.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/session.h"
#include "update/field_update.h"
#include "support/program_run.h"

namespace {

using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFileBytes;
namespace fs = std::filesystem;

std::string Scenario(const std::string& name) { return std::string(FW_SOURCE_DIR "/sim/scenarios/") + name; }

struct Outcome {
  int code = -1;
  std::string out;
};

class ProgramSearch : public ::testing::Test, protected fwtest::ProgramFolders {
 protected:
  ~ProgramSearch() override {
    for (auto& [port, sim] : sims_) sim.Stop(SIGTERM);
    for (auto& [port, pty] : ptys_) {
      pty.reset();
      ::unlink(Link(port).c_str());
    }
  }

  // unitsim with a scenario file on port `port`, ready when this returns.
  void StartSim(int port, const std::string& scenario) {
    Unmask(port);
    fwtest::ChildProcess& sim = sims_[port] = fwtest::StartUnitsim(
        {"--scenario", scenario, "--com", std::to_string(port), "--dir", comDir.path, "--quiet"});
    ASSERT_TRUE(sim.started());
    std::string said;
    ASSERT_TRUE(fwtest::WaitUntilReady(sim, &said)) << "unitsim did not get ready: " << said;
    sim.CloseOutput();
  }
  // A scenario written for this test.
  void StartSimText(int port, const std::string& text) {
    std::string path = simDir / ("com" + std::to_string(port) + ".scn");
    WriteFileBytes(path, text);
    StartSim(port, path);
  }
  // A pseudo-terminal with nothing behind it.
  void EmptyPort(int port) {
    Unmask(port);
    auto pty = std::make_unique<fwtest::PseudoTerminal>();
    ASSERT_TRUE(pty->ok());
    ASSERT_EQ(::symlink(pty->name().c_str(), Link(port).c_str()), 0);
    ptys_[port] = std::move(pty);
  }

  // Runs the program to its end, standard input at its end.
  Outcome RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    fwtest::ChildProcess program = Start(args, env);
    Outcome r;
    r.code = program.Finish();
    r.out = program.output;
    return r;
  }

  std::string SettingsFile() const { return configDir / "flashwright/settings"; }
  std::string Remembered() const { return ReadFile(SettingsFile()); }

  TempDir simDir;

 private:
  std::map<int, fwtest::ChildProcess> sims_;
  std::map<int, std::unique_ptr<fwtest::PseudoTerminal>> ptys_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A plain run goes on from the connection to the update and ends with one of
// the update's own end lines (or its fatal error).
void ExpectReachedTheUpdate(const Outcome& r) {
  const bool ended = Has(r.out, fw::kAllOperationsComplete) || Has(r.out, fw::kSomeUnitsNotUpdated) ||
                     Has(r.out, "Fatal Error: ");
  EXPECT_TRUE(ended) << r.out;
  EXPECT_FALSE(Has(r.out, "Unable to connect")) << r.out;
  EXPECT_FALSE(Has(r.out, "-- cannot find a Corvanta unit\r\nFatal")) << r.out;
}

TEST_F(ProgramSearch, UnitFoundThroughThePortList) {
  EmptyPort(3);
  StartSim(8, Scenario("default.scn"));
  Outcome r = RunProgram({"-y", "-d"}, {{"CORVANTAPORTLIST", "com3,COM8"}});
  ExpectReachedTheUpdate(r);
  EXPECT_TRUE(Has(r.out, "COM3 opened\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "COM8 opened\r\n"));
  EXPECT_TRUE(Has(r.out, "-- found unit ($F0)"));
  EXPECT_TRUE(Has(r.out, "Connecting to Corvanta unit...\r\n"));
  EXPECT_TRUE(Has(r.out, "RPC: ReadAdvancedInfo\r\n"));
  EXPECT_FALSE(Has(r.out, "Searching all ports"));
  EXPECT_FALSE(fs::exists(SettingsFile()));
  EXPECT_TRUE(NoLockFiles());
}

TEST_F(ProgramSearch, UnitFoundOnTheRememberedPort) {
  StartSim(12, Scenario("default.scn"));
  EmptyPort(2);
  fs::create_directories(configDir / "flashwright");
  WriteFileBytes(SettingsFile(), "CommPort=12\n");
  Outcome r = RunProgram({"-y", "-d"});
  ExpectReachedTheUpdate(r);
  EXPECT_TRUE(Has(r.out, "COM12 loaded from registry\r\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "COM2 opened"));  // no scan
  EXPECT_EQ(Remembered(), "CommPort=12\n");
  EXPECT_TRUE(NoLockFiles());
}

TEST_F(ProgramSearch, ScanFindsTheOnePortWithAUnitAndRemembersIt) {
  EmptyPort(2);
  EmptyPort(4);
  StartSim(9, Scenario("default.scn"));
  EmptyPort(11);
  // Without a remembered port, and with one that holds no unit.
  for (bool rememberedEmpty : {false, true}) {
    SCOPED_TRACE(rememberedEmpty);
    if (rememberedEmpty) WriteFileBytes(SettingsFile(), "CommPort=4\n");
    Outcome r = RunProgram({"-y"});
    ExpectReachedTheUpdate(r);
    EXPECT_TRUE(Has(r.out, "COM2 opened\r\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "COM9 opened\r\n"));
    EXPECT_FALSE(Has(r.out, "COM11 opened"));
    EXPECT_EQ(Has(r.out, "COM4 opened\r\nCOM2 opened"), rememberedEmpty);  // remembered first
    EXPECT_EQ(Remembered(), "CommPort=9\n");
    EXPECT_TRUE(NoLockFiles());
  }
}

TEST_F(ProgramSearch, UnitAnsweringOnlyAt38400FoundByTheRateSearch) {
  std::string text = ReadFile(Scenario("default.scn"));
  text.replace(text.find("rate = 19200"), 12, "rate = 38400");
  StartSimText(6, text);
  Outcome r = RunProgram({"-y", "-d"}, {{"CORVANTAPORTLIST", "6"}});
  ExpectReachedTheUpdate(r);
  EXPECT_TRUE(Has(r.out, "Searching for unit ID...")) << r.out;
  EXPECT_TRUE(Has(r.out, "-- found unit ($F0)\r\n-- saved connection baud rate = 38400\r\n"));
  EXPECT_TRUE(Has(r.out, "Connecting to Corvanta unit...\r\n-- restoring saved connection baud rate = 38400"));
}

TEST_F(ProgramSearch, UnitIdGivenIsFoundInTheFirstAttemptWithoutTheLpcProbe) {
  StartSim(6, Scenario("default.scn"));
  Outcome r = RunProgram({"-y", "-d", "-u5"}, {{"CORVANTAPORTLIST", "6"}});
  ExpectReachedTheUpdate(r);
  EXPECT_TRUE(Has(r.out, "Checking Unit ID...\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "-- found unit ID = 05\r\n"));
  EXPECT_FALSE(Has(r.out, "Checking for LPC chip firmware"));
  // Found by the ping at its address, not by the later steps. (That it is
  // attempt 0 is shown on virtual time: here a reply delayed past its
  // time-out on a loaded machine rightly costs one more attempt.)
  EXPECT_TRUE(Has(r.out, "RPC: Ping address $05\r\nCOMPLETE\r\n"));
  EXPECT_FALSE(Has(r.out, "Searching for unit ID"));
}

TEST_F(ProgramSearch, UnitInItsBootLoader) {
  StartSim(6, Scenario("bootloader-only.scn"));
  Outcome r = RunProgram({"-y", "-d"}, {{"CORVANTAPORTLIST", "6"}});
  ExpectReachedTheUpdate(r);
  EXPECT_TRUE(Has(r.out, "-- found unit (corvanta boot loader)\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Card Number=659"));
  // Found without a power cycle (the update that follows may reboot it).
  const std::string search = r.out.substr(0, r.out.find("FieldUpdateUnit\r\n"));
  EXPECT_FALSE(Has(search, "please turn the unit power off and on now")) << r.out;
  EXPECT_TRUE(NoLockFiles());
}

TEST_F(ProgramSearch, BlankChipIsResetAndRefused) {
  StartSim(6, Scenario("blank-chip.scn"));
  Outcome r = RunProgram({"-y"}, {{"CORVANTAPORTLIST", "6"}});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "-- LPC chip firmware found\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Fatal Error: Cannot update this unit (blank mcu)\r\n"));
  EXPECT_FALSE(Has(r.out, "Connecting to Corvanta unit"));
  EXPECT_TRUE(NoLockFiles());
}

TEST_F(ProgramSearch, NoUnitAnywhereThenThePortTyped) {
  // Port 150 lies outside the scan; the user knows it.
  StartSim(150, Scenario("default.scn"));
  EmptyPort(5);
  // Typed when asked: the key checks of the search would take keys typed ahead.
  fwtest::ChildProcess program = Start({"-y", "-d"}, {}, true);
  ASSERT_TRUE(program.ReadUntil("Please enter COM port number (1,2,3...): ")) << program.output;
  ASSERT_TRUE(program.Type("150\r\n"));
  program.CloseKeys();
  Outcome r;
  r.code = program.Finish();
  r.out = program.output;
  ExpectReachedTheUpdate(r);
  EXPECT_TRUE(Has(r.out, "-- cannot find a Corvanta unit\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Please enter COM port number (1,2,3...): "));
  EXPECT_TRUE(Has(r.out, "-- COM150 entered by user\r\n"));
  EXPECT_TRUE(Has(r.out, "COM150 opened\r\n"));
  EXPECT_TRUE(Has(r.out, "RPC: ReadAdvancedInfo"));
  EXPECT_FALSE(fs::exists(SettingsFile()));  // a typed port is not remembered
  EXPECT_TRUE(NoLockFiles());

  // Nothing typed (end of input): the connection fails.
  Outcome none = RunProgram({"-y"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(Has(none.out, "Fatal Error: Unable to connect to Corvanta unit\r\n")) << none.out;
}

TEST_F(ProgramSearch, PortHeldByAnotherInstanceThenCtrlCInThePowerCycleWait) {
  // The first instance finds nothing on COM7 and waits for a power cycle,
  // holding the port; the second is told the port is busy; Ctrl-C then ends
  // the first and frees the port and its lock file.
  EmptyPort(7);
  fwtest::ChildProcess first = Start({"-y", "-d", "7"});
  // The request is written before the port is re-opened at 9600; the next
  // trace line comes when the port is held again, for about a minute.
  ASSERT_TRUE(first.ReadUntil("please turn the unit power off and on now")) << first.output;
  const size_t asked = first.output.find("please turn the unit power off and on now");
  ASSERT_TRUE(first.ReadUntil("RPC: ReadBootLoaderVersion\r\n", asked)) << first.output;
  const std::string lock = lockDir / "lockCorvantaCommPort7";
  EXPECT_TRUE(fs::exists(lock));

  Outcome second = RunProgram({"-y", "7"});
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(Has(second.out, "..........")) << second.out;
  EXPECT_TRUE(Has(second.out, "Fatal Error: COM7 is being used by another application\r\n")) << second.out;
  EXPECT_TRUE(fs::exists(lock));  // the holder's lock file stays

  first.Signal(SIGINT);
  EXPECT_EQ(first.Finish(), 1);
  EXPECT_TRUE(Has(first.output, "\r\n-- stopped\r\n")) << first.output;
  EXPECT_FALSE(fs::exists(lock));
  // The port is free again.
  int fd = ::open(Link(7).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
