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
#include "platform/file_system.h"

namespace fw {

// Thrown to end the run with an exit code; the entry catches it and runs the
// shutdown that is still due (stop handler).
struct ProgramExit {
  int code;
};

class Frame {
 public:
  Frame(Options& runOptions, Console& theConsole, Clock& theClock, Environment& environment)
      : Frame(runOptions, theConsole, theClock, environment, SystemFileSystem()) {}
  Frame(Options& runOptions, Console& theConsole, Clock& theClock, Environment& environment,
        FileSystem& fileSystem)
      : options(runOptions),
        console(theConsole),
        clock(theClock),
        env(environment),
        fs(fileSystem),
        out(runOptions, theConsole, theClock) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Options& options;
  Console& console;
  Clock& clock;
  Environment& env;
  FileSystem& fs;  // the parameter file and the log go through it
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

  // The runtime's end for a file it cannot open or create: prefix + path on
  // the console, "Fatal error: " + the system's error text on the error
  // stream, exit code 1 (no "Message" write-back).
  [[noreturn]] void FileError(std::string_view prefix, std::string_view path, std::string_view error);
};

}  // namespace fw
