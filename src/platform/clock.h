// Time for the whole program: every wait and time-out reads a Clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace fw {

class Clock {
 public:
  virtual ~Clock() = default;
  // Millisecond tick counter; wraps at 2^32 like the system tick count.
  virtual uint32_t Ticks() = 0;
  // Waits the given number of milliseconds (0 just yields).
  virtual void Sleep(uint32_t ms) = 0;
};

// The machine's monotonic clock. Sleeps are cut short by a stop request
// (see platform/stop.h), which then throws StopSignal.
class SystemClock : public Clock {
 public:
  uint32_t Ticks() override;
  void Sleep(uint32_t ms) override;
};

// Virtual time for tests and the simulated line. Time moves only when
// someone sleeps or advances it; events scheduled on it run in time order
// (ties in the order they were scheduled) as time passes them.
class VirtualClock : public Clock {
 public:
  using Event = std::function<void()>;
  using EventId = uint64_t;

  explicit VirtualClock(uint32_t startTicks = 0)
      : nowNs_(uint64_t(startTicks) * 1000000u) {}

  uint32_t Ticks() override { return uint32_t(nowNs_ / 1000000u); }
  void Sleep(uint32_t ms) override { AdvanceTo(nowNs_ + uint64_t(ms) * 1000000u); }

  uint64_t NowNs() const { return nowNs_; }
  // Runs fn when time reaches atNs (at once on the next advance when atNs is past).
  EventId ScheduleAt(uint64_t atNs, Event fn);
  EventId ScheduleIn(uint64_t delayNs, Event fn) { return ScheduleAt(nowNs_ + delayNs, std::move(fn)); }
  void Cancel(EventId id);
  // Moves time forward to atNs, running every event due on the way.
  void AdvanceTo(uint64_t atNs);
  void AdvanceNs(uint64_t ns) { AdvanceTo(nowNs_ + ns); }
  // Runs events until stop() is true or time reaches limitNs, whichever first;
  // returns stop(). Time ends at the event that made stop() true, or at limitNs.
  bool RunUntil(const std::function<bool()>& stop, uint64_t limitNs);
  // Time of the next pending event, or UINT64_MAX when none.
  uint64_t NextEventNs() const;
  size_t PendingEvents() const { return events_.size(); }

 private:
  uint64_t nowNs_;
  uint64_t nextId_ = 1;
  std::map<std::pair<uint64_t, uint64_t>, Event> events_;  // (time, id) -> event
};

}  // namespace fw
