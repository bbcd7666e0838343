// Output levels, message pieces, the console line-end logic and the log
// writer filter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "frame/options.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace fw {

enum class Level { Always, Info, Debug, Detail, Console };

// Message pieces.
std::string Dec(int64_t value);
// Right-aligned to at least `width`, filled with `fill` ('0' or ' ').
std::string PadDec(int64_t value, int width, char fill = '0');
// value shown with `decimals` digits after the point: Fixed(611, 2) = "6.11".
std::string Fixed(int64_t value, int decimals);
std::string Hex2(uint32_t value);
std::string Hex4(uint32_t value);
std::string Hex8(uint32_t value);

// Destination of the log text after the log writer's filter.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Put(std::string_view bytes) = 0;
};

class Output {
 public:
  Output(const Options& options, Console& console, Clock& clock)
      : options_(options), console_(console), clock_(clock) {}

  // Writes text at a level; line ends are CR LF inside the text.
  void Write(Level level, std::string_view text);
  // Console only, no level filter (banner, usage).
  void ConsoleWrite(std::string_view text) { WriteConsole(text); }

  // The log: while a sink is attached, every level but Console is logged.
  void AttachLog(LogSink* sink);  // remembers the tick count (time zero)
  void DetachLog();
  bool LogOpen() const { return log_ != nullptr; }
  // Writes directly to the log file, bypassing the filter (log header).
  void LogRaw(std::string_view bytes);
  // Writes through the log writer's filter without showing it on the console.
  void LogFiltered(std::string_view text) { WriteLog(text); }

  // Runtime trace hook: error and trace texts of the low-level port and file
  // routines. Shown on the console with debugOn while portTraceDepth >= 1;
  // logged while portTraceDepth >= 1.
  void Trace(std::string_view text);
  int portTraceDepth = 0;

  // Console line-end handling around key reads.
  void BeforeKeyRead();  // prints a pending line end
  void AfterKeyRead();   // the next line end is printed at once
  // Prints a line end still pending (the end of the run).
  void FlushLineEnd() { BeforeKeyRead(); }

  Console& console() { return console_; }
  const Options& options() const { return options_; }

 private:
  void WriteConsole(std::string_view text);
  void WriteLog(std::string_view text);

  const Options& options_;
  Console& console_;
  Clock& clock_;
  LogSink* log_ = nullptr;
  uint32_t logStartTicks_ = 0;
  bool lineEndPending_ = false;
  bool keyJustRead_ = false;
  bool lastWasCr_ = false;  // console: CR seen, an LF right after is the same line end
};

}  // namespace fw
