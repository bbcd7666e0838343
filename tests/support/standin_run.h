// One run of the program's link on a simulated line, with the stand-in unit's
// installation on the far end, all on virtual time.
#pragma once

#include <memory>
#include <stdexcept>

#include "frame/frame.h"
#include "link/serial_link.h"
#include "testdev/simulated_line.h"
#include "sim/line_driver.h"
#include "support/fake_console.h"
#include "support/fake_environment.h"
#include "unit/rpc.h"

namespace fwtest {

struct StandInRun {
  // Starts the installation and opens COM1 at the connected unit's rate,
  // addressed to the connected unit.
  explicit StandInRun(const sim::InstallationConfig& config) {
    driver = std::make_unique<sim::LineDriver>(line, config);
    driver->Start();
    link.PortNumber = 1;
    link.ConnectionBaudRate = int32_t(config.connected.rate);
    if (!link.OpenPort()) throw std::runtime_error("simulated port did not open");
    link.SetReplyTimeout(100);
    link.currentUnitAddress = config.connected.unitId;
  }

  fw::Options options;
  FakeConsole console;
  fw::VirtualClock clock;
  FakeEnvironment env;
  fw::Frame frame{options, console, clock, env};
  fw::SimulatedPorts ports{clock};
  fw::SimulatedLine& line = ports.Add(1);
  std::unique_ptr<sim::LineDriver> driver;
  fw::SerialLink link{frame, ports};
  fw::Rpc rpc{frame, link};
};

}  // namespace fwtest
