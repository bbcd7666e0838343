/*
 * Supplies the real monotonic millisecond clock, whose sleeps notice stop requests. It also
 * supplies a virtual clock that keeps scheduled events in a map ordered by time and then id, and
 * runs them as time is advanced.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

#include "platform/stop.h"

namespace fw {

uint32_t SystemClock::Ticks() {
  using namespace std::chrono;
  // The value is cut to 32 bits, so the count wraps about every 49.7 days.
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SystemClock::Sleep(uint32_t ms) {
  // Sleep in short slices so that a stop request ends a long wait promptly.
  using namespace std::chrono;
  const auto end = steady_clock::now() + milliseconds(ms);
  // The stop request is checked before the wait as well, so a stop already pending throws even for
  // a zero wait.
  CheckStop();
  for (;;) {
    auto now = steady_clock::now();
    if (now >= end) break;
    auto slice = std::min<steady_clock::duration>(end - now, milliseconds(20));
    std::this_thread::sleep_for(slice);
    CheckStop();
  }
  if (ms == 0) std::this_thread::yield();
}

VirtualClock::EventId VirtualClock::ScheduleAt(uint64_t atNs, Event fn) {
  EventId id = nextId_++;
  // A time in the past is clamped to now; the rising id keeps events due at the same time in the
  // order they were scheduled.
  events_.emplace(std::make_pair(atNs < nowNs_ ? nowNs_ : atNs, id), std::move(fn));
  return id;
}

// This is a linear scan; an unknown or already-run id changes nothing.
void VirtualClock::Cancel(EventId id) {
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->first.second == id) {
      events_.erase(it);
      return;
    }
  }
}

void VirtualClock::AdvanceTo(uint64_t atNs) {
  CheckStop();
  while (!events_.empty() && events_.begin()->first.first <= atNs) {
    auto it = events_.begin();
    nowNs_ = std::max(nowNs_, it->first.first);
    // The event is moved out and erased before the call, so it may schedule or cancel others
    // without disturbing the loop.
    Event fn = std::move(it->second);
    events_.erase(it);
    fn();
  }
  if (atNs > nowNs_) nowNs_ = atNs;
}

bool VirtualClock::RunUntil(const std::function<bool()>& stop, uint64_t limitNs) {
  while (!stop()) {
    if (events_.empty() || events_.begin()->first.first > limitNs) {
      // Time jumps to limitNs only when no due event is left to run.
      if (limitNs > nowNs_) nowNs_ = limitNs;
      return stop();
    }
    auto it = events_.begin();
    nowNs_ = std::max(nowNs_, it->first.first);
    Event fn = std::move(it->second);
    events_.erase(it);
    fn();
  }
  return true;
}

uint64_t VirtualClock::NextEventNs() const {
  return events_.empty() ? UINT64_MAX : events_.begin()->first.first;
}

}  // namespace fw
