// The local date and time (log file names and their clean-up).
#pragma once

namespace fw {

struct LocalTime {
  int year = 2000;  // e.g. 2026
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class Calendar {
 public:
  virtual ~Calendar() = default;
  virtual LocalTime Now() = 0;
};

}  // namespace fw
