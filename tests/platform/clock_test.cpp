#include "platform/clock.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/stop.h"

namespace {

TEST(VirtualClock, RunsEventsInTimeOrderThenInScheduleOrder) {
  fw::VirtualClock clock;
  std::vector<int> seen;
  clock.ScheduleAt(3'000'000, [&] { seen.push_back(3); });
  clock.ScheduleAt(1'000'000, [&] { seen.push_back(1); });
  clock.ScheduleAt(1'000'000, [&] { seen.push_back(2); });
  clock.Sleep(2);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.Ticks(), 2u);
  clock.Sleep(1);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(VirtualClock, EventsScheduledByEventsRunWhenDue) {
  fw::VirtualClock clock;
  std::vector<uint64_t> at;
  clock.ScheduleIn(500'000, [&] {
    at.push_back(clock.NowNs());
    clock.ScheduleIn(500'000, [&] { at.push_back(clock.NowNs()); });
  });
  clock.Sleep(1);
  EXPECT_EQ(at, (std::vector<uint64_t>{500'000, 1'000'000}));
}

TEST(VirtualClock, TicksWrapAt32Bits) {
  fw::VirtualClock clock(0xFFFFFFF0u);
  clock.Sleep(0x20);
  EXPECT_EQ(clock.Ticks(), 0x10u);
}

TEST(VirtualClock, RunUntilStopsAtTheEventThatSatisfiesIt) {
  fw::VirtualClock clock;
  bool done = false;
  clock.ScheduleAt(7'000'000, [&] { done = true; });
  EXPECT_TRUE(clock.RunUntil([&] { return done; }, 100'000'000));
  EXPECT_EQ(clock.Ticks(), 7u);
  EXPECT_FALSE(clock.RunUntil([] { return false; }, 50'000'000));
  EXPECT_EQ(clock.Ticks(), 50u);
}

TEST(VirtualClock, CancelledEventNeverRuns) {
  fw::VirtualClock clock;
  bool ran = false;
  auto id = clock.ScheduleIn(1000, [&] { ran = true; });
  clock.Cancel(id);
  clock.Sleep(1);
  EXPECT_FALSE(ran);
}

TEST(Stop, ARequestedStopEndsTheNextWait) {
  fw::SystemClock clock;
  fw::RequestStop(15);
  EXPECT_THROW(clock.Sleep(10'000), fw::StopSignal);
  fw::ClearStop();
  EXPECT_NO_THROW(clock.Sleep(1));
}

}  // namespace
