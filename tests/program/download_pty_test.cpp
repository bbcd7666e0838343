// End to end: the program's download code on a real port (the termios
// backend) against the unitsim program on a pseudo-terminal, plain mode
// (overlapped writes need CTS, which a pseudo-terminal does not carry; they
// are covered on the simulated line). The stand-in reports in its state file
// which programmer runs, and it runs one only when its RAM holds it whole.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "download_fixture.h"
#include "platform/posix/termios_port.h"
#include "support/program_run.h"

namespace {

constexpr int kComPort = 7;

TEST(DownloadOverPty, PlainDownloadStartsTheProgrammerInUnitsim) {
  fwtest::TempDir comDir, simDir;
  const std::string scenario = simDir / "unit.scn";
  const std::string state = simDir / "state.txt";
  fwtest::WriteFileBytes(scenario,
                         "[installation]\nname = download\n\n[connected]\nname = KE3 in its boot loader\nid = 5\n"
                         "card = 653\nmcu = 6\nbootloader-release = 23\nrate = 115200\nsoftware-valid = no\n"
                         "start = bootloader\n");
  fwtest::ChildProcess sim = fwtest::StartUnitsim(
      {"--scenario", scenario, "--com", std::to_string(kComPort), "--dir", comDir.path, "--state", state, "--quiet"});
  ASSERT_TRUE(sim.started());
  std::string said;
  ASSERT_TRUE(fwtest::WaitUntilReady(sim, &said)) << said;

  fw::Options options;
  options.debugOn = true;
  options.yesToPrompts = true;
  fwtest::FakeConsole console;
  fw::SystemClock clock;
  fwtest::FakeEnvironment env;
  env.vars["CORVANTACOMDIR"] = comDir.path;
  fw::Frame frame(options, console, clock, env);
  fw::TermiosPortOpener opener(clock, env);
  fw::SerialLink link(frame, opener);
  link.PortNumber = kComPort;
  link.ConnectionBaudRate = 115200;
  ASSERT_TRUE(link.OpenPort());
  link.SetReplyTimeout(link.NormalReplyTimeout());
  fw::Rpc rpc(frame, link);
  fwtest::FakeSettings settings;
  fw::Connection c(rpc, settings);
  fw::UnitInfo unit;
  unit.Mode = fw::modeCorvantaBootLoader;
  unit.McuType = 6;
  unit.BootLoaderVersion = 4;
  unit.BootLoaderRelease = 23;
  unit.BufferSize = 128;
  options.verifyOn = true;

  const auto image = fwtest::CarriedStream("ke3_lpc4337_c4");
  bool ok = false;
  try {
    ok = fw::DownloadProgrammer(c, unit, fw::ImageRef{image.data(), uint32_t(image.size())}, "KE3 programmer");
  } catch (const fw::ProgramExit& e) {
    ADD_FAILURE() << "the run ended with " << e.code << ": " << console.out;
  }
  EXPECT_TRUE(ok) << console.out;
  EXPECT_EQ(unit.Mode, fw::modeFlashProgrammer);
  EXPECT_NE(console.out.find("Verifying programmer..."), std::string::npos);
  link.ClosePort();

  sim.Stop(SIGTERM);
  sim.CloseOutput();
  const std::string held = fwtest::ReadFile(state);
  EXPECT_NE(held.find("state = programmer\n"), std::string::npos) << held;
  EXPECT_NE(held.find("programmer = ke3_lpc4337_c4\n"), std::string::npos) << held;
}

}  // namespace
