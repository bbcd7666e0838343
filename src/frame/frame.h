// The frame services every layer uses: run options, output, the fatal error,
// the pause and key reads. One Frame per run; tests build as many as they like.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "frame/options.h"
#include "frame/output.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"

namespace fw {

// Thrown to end the run with an exit code; the entry catches it and runs the
// shutdown that is still due (stop handler).
struct ProgramExit {
  int code;
};

class Frame {
 public:
  Frame(Options& options, Console& console, Clock& clock, Environment& env)
      : options(options), console(console), clock(clock), env(env), out(options, console, clock) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Options& options;
  Console& console;
  Clock& clock;
  Environment& env;
  Output out;

  // Set by the owner of the serial link: closes the port and deletes its lock file.
  std::function<void()> closePort;
  // Set by the owner of the log file: closes it (writes the final CR LF).
  std::function<void()> closeLog;

  // "Fatal Error: " + message, port and log closed, "Message" written back to
  // the parameter file, the pause; ends the run with exit code 2 with a
  // parameter file, 1 without.
  [[noreturn]] void FatalError(std::string_view message);
  // "Press Enter key to continue" unless yesToPrompts or manufacturingMode.
  void PauseForKey();
  // True when a key is waiting and it is Escape; the key is read either way.
  bool EscapePressed();
  // One key with echo; -1 at end of input.
  int ReadKey();
  // A y/n question: writes the question (ending " (y/n)"), yes under
  // yesToPrompts, else reads one key; end of input answers no.
  bool AskYesNo(std::string_view question);
};

}  // namespace fw
