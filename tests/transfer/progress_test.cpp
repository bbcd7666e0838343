// Progress dots and statistics lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_console.h"
#include "transfer/progress.h"

namespace {

// One run of ProgressDots against a single total: the Update arguments in order and the number of
// dots the console must show after them.
struct DotsCase {
  const char* name;
  uint32_t total;
  std::vector<uint32_t> done;  // successive Update calls
  size_t dots;
};

class ProgressCases : public ::testing::TestWithParam<DotsCase> {};

TEST_P(ProgressCases, DotsAddUpForOneTotal) {
  const DotsCase& c = GetParam();
  fw::Options options;
  fwtest::FakeConsole console;
  fw::VirtualClock clock;
  fw::Output out(options, console, clock);
  fw::ProgressDots dots(out);
  for (uint32_t d : c.done) dots.Update(d, c.total);
  // End is never called here, so the console must hold dots alone, with no line end.
  std::string shown = console.out;
  EXPECT_EQ(shown, std::string(c.dots, '.'));
}

// A full total shows 60 dots however it is split; 64 of 128 shows 30; done beyond the total counts
// as the total; a zero total shows none; a total of 2^31 still ends at exactly 60.
const DotsCase kDots[] = {
    {"WholeInOneStep", 1000, {1000}, 60},
    {"ManySmallSteps", 7, {1, 2, 3, 4, 5, 6, 7}, 60},
    {"BytesBeyondTheTotalAreCapped", 100, {50, 500, 5000}, 60},
    {"HalfWay", 128, {64}, 30},
    {"TotalOfZeroPrintsNothing", 0, {0, 10}, 0},
    {"TotalLargerThanDots", 1u << 31, {1u << 30, 1u << 31}, 60},
};

// Each case's name becomes its test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Progress, ProgressCases, ::testing::ValuesIn(kDots),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Progress, NewTotalStartsAgainAndEndPrintsLineEnd) {
  fw::Options options;
  fwtest::FakeConsole console;
  fw::VirtualClock clock;
  fw::Output out(options, console, clock);
  fw::ProgressDots dots(out);
  dots.Update(50, 100);  // 30
  dots.Update(10, 20);   // new total: 30 more
  dots.Update(20, 20);   // 30 more
  // Printed() counts only the dots of the current total of 20, which is 60, while the console
  // already holds 90.
  EXPECT_EQ(dots.Printed(), 60);
  dots.End();
  dots.Update(100, 100);  // a fresh transfer with the old total prints its own 60
  dots.End();
  out.FlushLineEnd();  // the console holds a line end back until more follows
  EXPECT_EQ(console.out, std::string(90, '.') + "\r\n" + std::string(60, '.') + "\r\n");
}

// Silent mode and an attached log change nothing for the dots: they still reach the console, and
// the log gets no dot.
TEST(Progress, DotsGoToTheConsoleOnly) {
  fw::Options options;
  options.silent = true;
  fwtest::FakeConsole console;
  fw::VirtualClock clock;
  fw::Output out(options, console, clock);
  struct Sink : fw::LogSink {
    std::string text;
    void Put(std::string_view b) override { text += b; }
  } log;
  out.AttachLog(&log);
  fw::ProgressDots dots(out);
  dots.Update(1, 1);
  dots.End();
  out.FlushLineEnd();
  EXPECT_EQ(console.out, std::string(60, '.') + "\r\n");
  EXPECT_EQ(log.text.find('.'), std::string::npos);
  out.DetachLog();
}

// The rate is bytes times 11000 divided by the milliseconds, truncated: 10 bytes in 3 ms gives
// 110000 / 3 = 36666.
TEST(Statistics, LineAndRate) {
  struct Case {
    uint32_t bytes, ms;
    std::string line;
  };
  const Case cases[] = {
      {1000, 1000, "Bytes sent = 1000 : Time = 1000 mS : Data rate = 11000 baud\r\n"},
      {5, 0, "Bytes sent = 5 : Time = 0 mS : Data rate = 55000 baud\r\n"},  // 0 ms counts as 1 ms
      {0, 0, "Bytes sent = 0 : Time = 0 mS : Data rate = 0 baud\r\n"},
      {10, 3, "Bytes sent = 10 : Time = 3 mS : Data rate = 36666 baud\r\n"},  // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(fw::StatisticsLine("Bytes sent = ", c.bytes, c.ms), c.line);
}

// Statistics note the counter and the clock at construction, so the line shows only the 1100 bytes
// and 100 ms after that: 1100 × 11000 / 100 = 121000.
TEST(Statistics, CountsFromTheNotedStart) {
  fw::VirtualClock clock(5000);
  uint32_t counter = 700;
  fw::TransferStatistics stats(clock, counter);
  counter += 1100;
  clock.Sleep(100);
  EXPECT_EQ(stats.Line("Bytes received = "), "Bytes received = 1100 : Time = 100 mS : Data rate = 121000 baud\r\n");
}

}  // namespace
