// The progress line of a transfer: 60 dots on the console from start to end,
// and the statistics line of the debug output.
#pragma once

#include <cstdint>
#include <string>

#include "frame/frame.h"

namespace fw {

class Progress {
 public:
  explicit Progress(Output& out) : out_(out) {}
  // done of total bytes (or items); prints the dots due by now.
  void Update(uint64_t done, uint64_t total);
  // Ends the progress line (CR LF once dots were printed).
  void End();
  int Dots() const { return dots_; }

 private:
  Output& out_;
  int dots_ = 0;
};

// "Bytes sent = " (or "Bytes received = ") + bytes + " : Time = " + ms + " mS : Data rate = " + rate + " baud".
std::string StatisticsLine(const char* what, uint32_t bytes, uint32_t milliseconds);

}  // namespace fw
