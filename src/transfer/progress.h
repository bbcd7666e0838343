// The progress display and the statistics lines that every bulk transfer
// (programmer download, MCU flash, file transfers) shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/output.h"
#include "platform/clock.h"

namespace fw {

// Dots on the console only: for one total the dots add up to 60
// (due = min(done, total) * 60 / total, less those already printed). A new
// total starts the count again; End prints the line end and resets. A total
// of 0 prints nothing.
class ProgressDots {
 public:
  explicit ProgressDots(Output& out) : out_(out) {}
  void Update(uint32_t done, uint32_t total);
  void End();
  int Printed() const { return printed_; }

 private:
  Output& out_;
  uint32_t total_ = 0;
  int printed_ = 0;
};

// Notes the start of a transfer (tick count and a byte counter of the link)
// and makes its statistics line.
class TransferStatistics {
 public:
  TransferStatistics(Clock& clock, const uint32_t& counter)
      : clock_(clock), counter_(counter), startTicks_(clock.Ticks()), startCount_(counter) {}
  uint32_t Bytes() const { return counter_ - startCount_; }
  uint32_t ElapsedMs() const { return clock_.Ticks() - startTicks_; }
  // label + bytes + " : Time = " + ms + " mS : Data rate = " + rate + " baud\r\n",
  // the rate from EffectiveBaudRate; label is "Bytes sent = " or "Bytes received = ".
  std::string Line(std::string_view label) const;

 private:
  Clock& clock_;
  const uint32_t& counter_;
  uint32_t startTicks_;
  uint32_t startCount_;
};

// The statistics line for given figures.
std::string StatisticsLine(std::string_view label, uint32_t bytes, uint32_t elapsedMs);

}  // namespace fw
