// The console: text out, one key in.
#pragma once

#include <string_view>

namespace fw {

class Console {
 public:
  virtual ~Console() = default;
  // Writes text as given (no line-end translation here).
  virtual void Write(std::string_view text) = 0;
  // Writes to the error stream (runtime's "Fatal error" texts).
  virtual void WriteError(std::string_view text) = 0;
  // Waits for one key and echoes it. Returns the key, or -1 at end of input
  // (standard input a pipe or /dev/null that has nothing more).
  virtual int ReadKey() = 0;
  // True when a key is waiting to be read; never blocks.
  virtual bool KeyWaiting() = 0;
};

}  // namespace fw
