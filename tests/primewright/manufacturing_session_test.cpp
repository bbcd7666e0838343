// Manufacturing mode in-process: the program's own session on a simulated
// line with a blank chip on the far end, and a boot programmer that runs
// primewright's loader conversation on the same line and virtual time while
// the program waits for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/entry.h"
#include "app/session.h"
#include "boot_writer.h"
#include "isp.h"
#include "lpc_parts.h"
#include "policy.h"
#include "program/images/catalogue.h"
#include "sim/line_driver.h"
#include "support/test_platform.h"

namespace {

// Stands in for the process runner: instead of starting a child, Run talks to the blank chip
// itself on simulated port 4, on the test's clock, while the program waits for the call to return.
class InProcessPrimewright : public fw::Processes {
 public:
  InProcessPrimewright(fw::SimulatedPorts& ports, fw::Clock& clock) : ports_(ports), clock_(clock) {}
  // The call always returns true, so it counts as started; the outcome is in exitCode. That code
  // is kExitPort when port 4 will not open and kExitNoChip when synchronising fails. Otherwise it
  // is WriteBootLoader's result for the first carried LPC part and the first catalogued boot
  // loader image.
  bool Run(const std::string&, const std::vector<std::string>& args, int& exitCode, std::string*) override {
    argv = args;
    fw::PortSettings settings;
    settings.baudRate = primewright::kIspBaudRate;
    settings.stopBits = 1;
    fw::PortError error;
    auto port = ports_.Open(4, settings, 0, {}, error);
    // True only if port 4 could be opened while the program was waiting on this call; the test
    // expects that.
    portFree = port != nullptr;
    if (!port) {
      exitCode = primewright::kExitPort;
      return true;
    }
    primewright::IspClient isp(*port, clock_, {});
    exitCode = primewright::kExitNoChip;
    if (isp.Synchronise() == primewright::IspClient::Result::Ok) {
      const auto& part = primewright::LpcParts()[0];  // LPC2478
      std::string why;
      exitCode = primewright::WriteBootLoader(isp, part, fw::images::ImageOf(fw::images::kBootLoaders[0]), {}, &why);
    }
    // Closed before returning, so that the program can open the line again and identify the unit.
    port->Close();
    return true;
  }
  std::vector<std::string> argv;
  bool portFree = false;

 private:
  fw::SimulatedPorts& ports_;
  fw::Clock& clock_;
};

TEST(ManufacturingSession, ABlankChipIsProgrammedAndTheRunGoesOnInItsBootLoader) {
  fwtest::TestPlatform p;
  fw::SimulatedPorts ports{p.clock};
  sim::InstallationConfig config;
  // A blank chip that starts in its ROM loader, so nothing answers as a boot loader until one is
  // written.
  config.connected.mcuType = 3;
  config.connected.card = 647;
  config.connected.blank = true;
  config.connected.startState = sim::UnitState::RomLoader;
  sim::LineDriver driver(ports.Add(4), config);
  driver.Start();
  InProcessPrimewright processes(ports, p.clock);
  fw::Platform platform{p.console, p.clock, p.env, p.fs, p.settings, processes, p.calendar, p.signals};
  std::filesystem::create_directories(p.dir / "home/bin");
  // An empty file is enough for the program to find primewright under the home folder's bin. The
  // run itself happens in InProcessPrimewright.
  fwtest::WriteFileBytes(p.dir / "home/bin/primewright", "");
  p.env.vars["CORVANTAPATH"] = p.dir / "home";
  std::string parameters = p.dir / "station.ini";
  fwtest::WriteFileBytes(parameters, "Forgewright=1\r\n");

  int code = fw::RunProgram({p.dir / "flashwright", "-d", parameters, "COM4"}, platform,
                            fw::SessionFactory(platform, ports));
  EXPECT_EQ(code, 0) << p.console.out;
  EXPECT_TRUE(processes.portFree);
  EXPECT_EQ(processes.argv, (std::vector<std::string>{p.dir / "home/bin/primewright", "COM4", "-l", "-s", "-d", "-y"}));
  EXPECT_TRUE(driver.installation().Connected().Rom().HoldsBootLoader());
  const std::string& out = p.console.out;
  // The programming line must come before the found-unit line, showing that the unit is identified
  // again after its boot loader is written.
  EXPECT_LT(out.find("-- programming blank chip with Primewright\r\n"),
            out.find("-- found unit (corvanta boot loader)\r\n"))
      << out;
  EXPECT_NE(out.find("-- nothing to do\r\n"), std::string::npos) << out;
  // The parameter file is left unchanged; no Message line is added.
  EXPECT_EQ(fwtest::ReadFile(parameters), "Forgewright=1\r\n");
  EXPECT_FALSE(ports.Line(4)->HostOpen());
}

}  // namespace
