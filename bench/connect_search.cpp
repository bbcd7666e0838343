// How long the port search takes on this machine, in wall-clock time:
//
// 1. The scan of COM1..COM99 when none of them exists (every number mapped
//    to a missing device through CORVANTACOMDIR), and with the machine's own
//    devices (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*) where they exist.
// 2. Start to "found" for a stand-in unit on a pseudo-terminal, paced at
//    its line rate, answering at 9600 .. 115200 or in its boot loader,
//    beside the sum of the reply time-outs the identification must wait
//    out before it reaches the step that finds the unit.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "connect/port_search.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/termios_port.h"
#include "sim/installation.h"
#include "sim/pty_driver.h"

namespace {

namespace fs = std::filesystem;

class QuietConsole : public fw::Console {
 public:
  void Write(std::string_view) override {}
  void WriteError(std::string_view) override {}
  int ReadKey() override { return -1; }
  bool KeyWaiting() override { return false; }
};

class NoSettings : public fw::Settings {
 public:
  std::string Read(const std::string&) override { return {}; }
  bool Write(const std::string&, const std::string&) override { return true; }
};

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
  bool found = false;
  double ms = 0;
};

// One port search in a fresh run context, timed.
Run Search(int port) {
  fw::Options options;
  options.yesToPrompts = true;
  QuietConsole console;
  fw::SystemClock clock;
  fw::PosixEnvironment env;
  NoSettings settings;
  fw::Frame frame(options, console, clock, env);
  fw::TermiosPortOpener opener(clock, env);
  fw::SerialLink link(frame, opener);
  fw::Rpc rpc(frame, link);
  fw::Connection connection(rpc, settings);
  fw::UnitInfo unit;
  link.PortNumber = int16_t(port);
  link.SaveConnectionBaudRate();
  auto start = std::chrono::steady_clock::now();
  Run r;
  if (port == 0) {
    r.found = fw::SearchAllPorts(connection, unit);
  } else if (link.OpenPort()) {
    r.found = fw::IdentifyUnit(connection, unit);
  }
  r.ms = Ms(std::chrono::steady_clock::now() - start);
  link.ClosePort();
  return r;
}

void Summary(const char* what, std::vector<double> ms, const char* extra = "") {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("%-34s median %8.2f ms  min %8.2f  max %8.2f  (%zu runs)%s\n", what, ms[ms.size() / 2], ms.front(),
              ms.back(), ms.size(), extra);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/connect-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  ::setenv("CORVANTACOMDIR", dir.c_str(), 1);
  ::unsetenv("CORVANTALOCKDIR");

  // 1. The scan where no port exists.
  for (int p = 1; p <= 99; ++p) fs::create_symlink(dir + "/.absent", dir + "/com" + std::to_string(p));
  {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) ms.push_back(Search(0).ms);
    Summary("scan COM1..COM99, none present", ms);
  }
  for (int p = 1; p <= 99; ++p) fs::remove(dir + "/com" + std::to_string(p));
  {
    std::vector<double> ms;
    for (int i = 0; i < 3; ++i) ms.push_back(Search(0).ms);
    Summary("scan COM1..COM99, this machine", ms, "  (each device that opens costs one identification)");
  }

  // 2. Start to "found" per rate. The identification waits out, before the
  // step that finds the unit: the LPC probe's read (NormalReplyTimeout,
  // 100 ms), the boot-loader check at 9600 and 115200 (2 x 50 ms), then one
  // 50 ms ping per rate tried before the unit's in the order 19200, 9600,
  // 115200, 57600, 38400. A boot loader is found at 9600 right after the probe.
  struct Case {
    const char* name;
    uint32_t rate;
    bool bootLoader;
    int timeoutsMs;
    bool off = false;
  } cases[] = {
      {"software at 19200", 19200, false, 100 + 100 + 0},  {"software at 9600", 9600, false, 100 + 100 + 50},
      {"software at 115200", 115200, false, 100 + 100 + 100}, {"software at 57600", 57600, false, 100 + 100 + 150},
      {"software at 38400", 38400, false, 100 + 100 + 200}, {"boot loader (9600)", 9600, true, 100},
      {"nothing (unit off)", 19200, false, 100 + 100 + 500, true},
  };
  std::printf("\n%-22s %10s %10s %10s %s\n", "unit", "found ms", "time-outs", "overhead", "(median of 5, paced pty)");
  for (const Case& k : cases) {
    sim::InstallationConfig config;
    config.connected.unitId = 5;
    config.connected.rate = k.rate;
    if (k.bootLoader) {
      config.connected.softwareValid = false;
      config.connected.startState = sim::UnitState::BootLoader;
    }
    if (k.off) config.connected.startState = sim::UnitState::Off;
    sim::PtyDriver driver(true);
    sim::Installation installation(config, driver);
    installation.Start();
    std::string error;
    if (!driver.Open(dir + "/com5", installation.Connected().ListenRate().baud, &error)) {
      std::printf("%s: %s\n", k.name, error.c_str());
      continue;
    }
    std::atomic<bool> stop{false};
    std::thread serve([&] { driver.Run(installation, [&] { return stop.load(); }, [] { return 0u; }); });
    std::vector<double> ms;
    bool allFound = true;
    for (int i = 0; i < 5; ++i) {
      Run r = Search(5);
      allFound = allFound && r.found;
      ms.push_back(r.ms);
    }
    stop = true;
    serve.join();
    driver.Close();
    std::sort(ms.begin(), ms.end());
    double median = ms[ms.size() / 2];
    std::printf("%-22s %10.1f %10d %10.1f%s\n", k.name, median, k.timeoutsMs, median - k.timeoutsMs,
                allFound == !k.off ? "" : "  UNEXPECTED RESULT");
  }
  fs::remove_all(dir);
  return 0;
}
