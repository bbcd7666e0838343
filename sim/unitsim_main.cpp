// unitsim: a simulated installation of units behind a pseudo-terminal.
//
//   unitsim --scenario FILE --com N [--dir DIR] [--pace] [--state FILE]
//           [--log FILE | --quiet] [--seed N] [--power-cycle-ms N]
//           [--pause-after-bytes N]
//
// The terminal is published as DIR/comN (DIR defaults to $CORVANTACOMDIR).
// SIGTERM or SIGINT ends it: the link is removed and the state file written.
// SIGUSR1 turns the connected unit off and on again. With
// --pause-after-bytes the installation freezes once N bytes have come from
// the program ("unitsim: paused after N bytes"); SIGUSR2 lets it go on.

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/stop.h"
#include "sim/pty_driver.h"
#include "sim/scenario.h"

namespace {

// Set by the signal handlers and polled by the driver's callbacks, which clear them, so several
// signals that arrive before a poll count as one request.
volatile sig_atomic_t powerCycleRequested = 0;
volatile sig_atomic_t resumeRequested = 0;

void OnStop(int sig) { fw::RequestStop(sig); }
void OnPowerCycle(int) { powerCycleRequested = 1; }
void OnResume(int) { resumeRequested = 1; }

void Usage(std::ostream& out) {
  out << "usage: unitsim --scenario FILE --com N [--dir DIR] [--pace] [--state FILE]\n"
         "               [--log FILE | --quiet] [--seed N] [--power-cycle-ms N]\n"
         "               [--pause-after-bytes N]\n"
         "  --scenario FILE     the installation to simulate\n"
         "  --com N             publish the line as comN\n"
         "  --dir DIR           folder for the link (default: $CORVANTACOMDIR)\n"
         "  --pace              send and take bytes at the line rate\n"
         "  --state FILE        write the installation's final state here on exit\n"
         "  --log FILE          log every frame to FILE (default: standard error)\n"
         "  --quiet             log nothing\n"
         "  --seed N            seed for the scenario's faults\n"
         "  --power-cycle-ms N  off time of a power cycle asked for with SIGUSR1 (default 1000)\n"
         "  --pause-after-bytes N  freeze once N bytes have come in, until SIGUSR2\n";
}

// Accepts only a complete decimal number inside [min, max]. Empty text, trailing characters,
// overflow (which sets errno) or an out-of-range value leave *out unchanged and return false.
bool Number(const char* text, long long min, long long max, long long* out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno || *end || end == text || v < min || v > max) return false;
  *out = v;
  return true;
}

// Writes to a sibling ".tmp" file and renames it over the target, so a failed write leaves any
// earlier file whole. The stream closes at the end of the block, before the rename.
bool WriteFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenarioPath, dir, statePath, logPath;
  // com 0 and seed -1 mean "not given", because the parser accepts only 1 to 255 and 0 and up for
  // them. pauseAfter 0 means no pause.
  long long com = 0, seed = -1, powerCycleMs = 1000, pauseAfter = 0;
  bool pace = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as this option's value. A missing value ends the process with exit
    // code 2.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "unitsim: " << name << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--scenario") scenarioPath = value("--scenario");
    else if (a == "--com") {
      if (!Number(value("--com"), 1, 255, &com)) {
        std::cerr << "unitsim: --com wants a port number from 1 to 255\n";
        return 2;
      }
    } else if (a == "--dir") dir = value("--dir");
    else if (a == "--state") statePath = value("--state");
    else if (a == "--log") logPath = value("--log");
    else if (a == "--pace") pace = true;
    else if (a == "--quiet") quiet = true;
    else if (a == "--seed") {
      if (!Number(value("--seed"), 0, LLONG_MAX, &seed)) {
        std::cerr << "unitsim: bad --seed\n";
        return 2;
      }
    } else if (a == "--power-cycle-ms") {
      if (!Number(value("--power-cycle-ms"), 1, 600000, &powerCycleMs)) {
        std::cerr << "unitsim: bad --power-cycle-ms\n";
        return 2;
      }
    } else if (a == "--pause-after-bytes") {
      if (!Number(value("--pause-after-bytes"), 1, LLONG_MAX, &pauseAfter)) {
        std::cerr << "unitsim: bad --pause-after-bytes\n";
        return 2;
      }
    } else if (a == "--help" || a == "-h") {
      Usage(std::cout);
      return 0;
    } else {
      std::cerr << "unitsim: unknown argument " << a << "\n";
      Usage(std::cerr);
      return 2;
    }
  }
  // The scenario and the port number are required. The directory can come from the environment
  // instead.
  if (scenarioPath.empty() || com == 0) {
    Usage(std::cerr);
    return 2;
  }
  if (dir.empty()) {
    const char* env = std::getenv("CORVANTACOMDIR");
    if (!env || !*env) {
      std::cerr << "unitsim: give --dir or set CORVANTACOMDIR\n";
      return 2;
    }
    dir = env;
  }

  sim::InstallationConfig config;
  std::string error;
  if (!sim::LoadScenario(scenarioPath, &config, &error)) {
    std::cerr << "unitsim: " << error << "\n";
    return 2;
  }
  // A seed given on the command line replaces the one the scenario sets.
  if (seed >= 0) config.faults.seed = uint64_t(seed);

  std::ofstream logFile;
  if (!logPath.empty()) {
    // Opens in append mode, so repeated runs add to the same log.
    logFile.open(logPath, std::ios::app);
    if (!logFile) {
      std::cerr << "unitsim: cannot write " << logPath << "\n";
      return 2;
    }
  }

  // Stop requests go through the stop flag that the driver's loop polls. SIGHUP ends the run in
  // the same way as SIGTERM and SIGINT.
  struct sigaction stopAction{};
  stopAction.sa_handler = OnStop;
  sigemptyset(&stopAction.sa_mask);
  sigaction(SIGTERM, &stopAction, nullptr);
  sigaction(SIGINT, &stopAction, nullptr);
  sigaction(SIGHUP, &stopAction, nullptr);
  struct sigaction cycleAction{};
  cycleAction.sa_handler = OnPowerCycle;
  sigemptyset(&cycleAction.sa_mask);
  sigaction(SIGUSR1, &cycleAction, nullptr);
  struct sigaction resumeAction{};
  resumeAction.sa_handler = OnResume;
  sigemptyset(&resumeAction.sa_mask);
  sigaction(SIGUSR2, &resumeAction, nullptr);
  // With SIGPIPE ignored, a write to a closed peer returns an error instead of killing the process
  // before the state is written.
  signal(SIGPIPE, SIG_IGN);

  sim::PtyDriver driver(pace);
  if (pauseAfter > 0) {
    driver.PauseAfter(uint64_t(pauseAfter), [com, pauseAfter] {
      resumeRequested = 0;  // only a request made after the pause lets it go on
      std::cout << "unitsim: COM" << com << " paused after " << pauseAfter << " bytes" << std::endl;
    });
  }
  sim::Installation installation(config, driver);
  if (!quiet) {
    // The callback flushes each line, so the log is readable while the simulation runs.
    installation.SetLogger([&](const std::string& line) {
      if (logFile.is_open()) logFile << line << "\n" << std::flush;
      else std::cerr << line << "\n";
    });
  }
  installation.Start();

  const std::string link = dir + "/com" + std::to_string(com);
  // The installation is started first, and the link is opened at the baud rate the connected unit
  // listens at.
  if (!driver.Open(link, installation.Connected().ListenRate().baud, &error)) {
    std::cerr << "unitsim: " << error << "\n";
    return 2;
  }
  // std::endl flushes the line, so a program reading standard output sees the announcement at
  // once.
  std::cout << "unitsim: COM" << com << " ready at " << link << " -> " << driver.SlaveName()
            << (config.name.empty() ? "" : " (" + config.name + ")") << std::endl;

  driver.Run(
      installation, [] { return fw::StopRequested() != 0; },
      [&]() -> uint32_t {
        // Returns the off time in milliseconds when a power cycle was asked for, and 0 otherwise.
        // Clearing the flag makes each request one cycle.
        if (!powerCycleRequested) return 0;
        powerCycleRequested = 0;
        return uint32_t(powerCycleMs);
      },
      [com]() {
        // Lets the run go on once per request after a pause, and says so on standard output.
        if (!resumeRequested) return false;
        resumeRequested = 0;
        std::cout << "unitsim: COM" << com << " resumed" << std::endl;
        return true;
      });

  // The driver is closed before the state is written, so the link is gone even when writing the
  // state fails.
  driver.Close();
  int rc = 0;
  // A failed state write still prints the closing line, but changes the exit code to 2.
  if (!statePath.empty() && !WriteFile(statePath, sim::WriteState(installation))) {
    std::cerr << "unitsim: cannot write " << statePath << "\n";
    rc = 2;
  }
  std::cout << "unitsim: COM" << com << " closed" << std::endl;
  return rc;
}
