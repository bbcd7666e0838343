/*
 * Prints transfer progress as console dots in proportion to done over total, and formats the
 * statistics line.
 */
#include "files/progress.h"

#include "files/file_policy.h"
#include "link/packet.h"

namespace fw {

void Progress::Update(uint64_t done, uint64_t total) {
  if (total == 0) return;
  if (done > total) done = total;
  // With 60 dots, done 50 of total 100 gives 30 due. Only missing dots print, so a smaller done
  // prints nothing.
  int due = int(done * uint64_t(kProgressDots) / total);
  while (dots_ < due) {
    out_.Write(Level::Console, ".");
    ++dots_;
  }
}

void Progress::End() {
  if (dots_ > 0) out_.Write(Level::Console, "\r\n");
  dots_ = 0;
}

std::string StatisticsLine(const char* what, uint32_t bytes, uint32_t milliseconds) {
  return std::string(what) + Dec(bytes) + " : Time = " + Dec(milliseconds) + " mS : Data rate = " +
         Dec(EffectiveBaudRate(bytes, milliseconds)) + " baud\r\n";
}

}  // namespace fw
