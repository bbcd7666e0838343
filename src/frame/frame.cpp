/*
 * Ends the run and talks to the keyboard. FatalError reports the message, closes the port and log
 * through callbacks their owners set, and leaves by throwing ProgramExit for the entry to catch.
 * Each key read is bracketed by the output's before/after hooks.
 */
#include "frame/frame.h"

#include <cctype>

#include "frame/parameter_file.h"

namespace fw {

void Frame::FatalError(std::string_view message) {
  out.Write(Level::Always, "Fatal Error: ");
  out.Write(Level::Always, message);
  out.Write(Level::Always, "\r\n");
  // The port and log are closed before the parameter file write-back and the pause, so both are
  // shut even if the wait at the prompt never ends.
  if (closePort) closePort();
  if (closeLog) closeLog();
  if (!options.parameterFile.empty()) {
    // With a parameter file, the message is written back into it and the run ends with code 2
    // instead of 1.
    WriteParameter(*this, options.parameterFile, "Message", std::string(message));
    PauseForKey();
    throw ProgramExit{2};
  }
  PauseForKey();
  throw ProgramExit{1};
}

void Frame::PauseForKey() {
  if (options.yesToPrompts || options.manufacturingMode) return;
  out.Write(Level::Console, "Press Enter key to continue");
  ReadKey();
  out.Write(Level::Console, "\r\n");
}

int Frame::ReadKey() {
  out.BeforeKeyRead();
  int key = console.ReadKey();
  out.AfterKeyRead();
  return key;
}

bool Frame::EscapePressed() {
  if (!console.KeyWaiting()) return false;
  // A waiting key is read even when it is not Escape (27), so it is consumed.
  return ReadKey() == 27;
}

bool Frame::AskYesNo(std::string_view question) {
  out.Write(Level::Always, question);
  if (options.yesToPrompts) {
    out.Write(Level::Always, "\r\n");
    return true;
  }
  int key = ReadKey();
  // End of input (-1) answers no; 'y' and 'Y' both answer yes.
  return key >= 0 && std::toupper(key) == 'Y';
}

}  // namespace fw

namespace fw {

void Frame::FileError(std::string_view prefix, std::string_view path, std::string_view error) {
  std::string text(prefix);
  text += path;
  text += "\r\n";
  out.Write(Level::Console, text);
  std::string err = "Fatal error: ";
  err += error;
  err += "\r\n";
  console.WriteError(err);
  throw ProgramExit{1};
}

}  // namespace fw
