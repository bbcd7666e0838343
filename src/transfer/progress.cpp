/*
 * Draws the dot progress bar and builds the statistics lines for bulk transfers. ProgressDots
 * keeps the current total and the count of dots printed between calls, so Update prints only the
 * dots newly due; End closes the line and resets.
 */
#include "transfer/progress.h"

#include <algorithm>

#include "link/packet.h"
#include "transfer/transfer_policy.h"

namespace fw {

void ProgressDots::Update(uint32_t done, uint32_t total) {
  if (total == 0) return;
  if (total != total_) {
    total_ = total;
    printed_ = 0;
  }
  // Done is clamped to total and the product taken in 64 bits so done x 60 cannot overflow; done
  // 50 of total 200 makes 15 dots due.
  int due = int(uint64_t(std::min(done, total)) * kProgressDots / total);
  for (; printed_ < due; ++printed_) out_.Write(Level::Console, ".");
}

void ProgressDots::End() {
  out_.Write(Level::Console, "\r\n");
  total_ = 0;
  printed_ = 0;
}

std::string StatisticsLine(std::string_view label, uint32_t bytes, uint32_t elapsedMs) {
  std::string s(label);
  s += Dec(bytes);
  s += " : Time = " + Dec(elapsedMs) + " mS";
  s += " : Data rate = " + Dec(EffectiveBaudRate(bytes, elapsedMs)) + " baud\r\n";
  return s;
}

std::string TransferStatistics::Line(std::string_view label) const {
  return StatisticsLine(label, Bytes(), ElapsedMs());
}

}  // namespace fw
