// Message pieces and the console's line-end handling.
#include "frame/output.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "frame/frame.h"
#include "support/fake_console.h"
#include "support/fake_environment.h"

namespace {

TEST(OutputPieces, NumbersAsMessagesShowThem) {
  struct Case {
    std::string got, expected;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {fw::Dec(0), "0"},
      {fw::Dec(-42), "-42"},
      {fw::Dec(kMin), "-9223372036854775808"},
      {fw::PadDec(153, 6), "000153"},
      {fw::PadDec(1000153, 6), "1000153"},  // a longer number is written whole
      {fw::PadDec(7, 3, ' '), "  7"},
      {fw::PadDec(-5, 4), "-005"},
      {fw::PadDec(-5, 4, ' '), "  -5"},
      {fw::PadDec(kMin, 2), "-9223372036854775808"},
      {fw::PadDec(kMax, 2), "9223372036854775807"},
      {fw::Fixed(611, 2), "6.11"},
      {fw::Fixed(5, 2), "0.05"},
      {fw::Fixed(-5, 2), "-0.05"},
      {fw::Fixed(1200, 3), "1.200"},
      {fw::Fixed(100, 0), "100"},
      {fw::Fixed(kMin, 2), "-92233720368547758.08"},
      {fw::Hex2(0x1A5), "A5"},
      {fw::Hex2(0), "00"},
      {fw::Hex4(0xB), "000B"},
      {fw::Hex4(0x12345), "2345"},
      {fw::Hex8(0xDEADBEEF), "DEADBEEF"},
      {fw::Hex8(0x1F), "0000001F"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

class ConsoleLineEnds : public ::testing::Test {
 protected:
  fw::Options options;
  fwtest::FakeConsole console;
  fw::VirtualClock clock;
  fwtest::FakeEnvironment env;
  fw::Frame frame{options, console, clock, env};
};

TEST_F(ConsoleLineEnds, LineEndIsPrintedBeforeTheNextText) {
  // Each case: the pieces written one after the other, and what the console shows.
  struct Case {
    std::vector<std::string> pieces;
    std::string shown;
  };
  const Case cases[] = {
      {{"abc\r\n"}, "abc"},                        // the cursor stays at the end of the text
      {{"abc\r\n", "def"}, "abc\r\ndef"},
      {{"a\rb"}, "a\r\nb"},                        // CR alone
      {{"a\nb"}, "a\r\nb"},                        // LF alone
      {{"a\r", "\nb"}, "a\r\nb"},                  // a pair split over two writes is one line end
      {{"a\r\n\r\nb"}, "a\r\n\r\nb"},              // a second line end prints an empty line
      {{"a\r\n\r\n"}, "a\r\n"},                    // ...and the line end stays pending
      {{"a\r\n\r\n\r\nb"}, "a\r\n\r\n\r\nb"},
      {{"a\n\rb"}, "a\r\n\r\nb"},                  // LF then CR: two line ends
      {{"\r\n-- stopped\r\n"}, "\r\n-- stopped"},  // a first line end with nothing pending
  };
  for (const Case& c : cases) {
    fwtest::FakeConsole out;
    fw::Output o(options, out, clock);
    for (const std::string& piece : c.pieces) o.Write(fw::Level::Always, piece);
    EXPECT_EQ(out.out, c.shown) << ::testing::PrintToString(c.pieces);
  }
}

TEST_F(ConsoleLineEnds, KeyReadsStartAFreshLine) {
  // A pending line end is printed before the key is read.
  frame.out.Write(fw::Level::Always, "Press a key\r\n");
  console.keys = {'k'};
  frame.ReadKey();
  EXPECT_EQ(console.out, "Press a key\r\nk");

  // After a key, the first line end is printed at once, and the next text
  // follows without another.
  console.out.clear();
  frame.out.Write(fw::Level::Always, "Update now? (y/n)");
  console.keys = {'y'};
  frame.ReadKey();
  frame.out.Write(fw::Level::Always, "\r\n");
  EXPECT_EQ(console.out, "Update now? (y/n)y\r\n");
  frame.out.Write(fw::Level::Always, "-- updating\r\n");
  EXPECT_EQ(console.out, "Update now? (y/n)y\r\n-- updating");

  // Only the first: a second line end after the key is pending again.
  console.out.clear();
  console.keys = {'n'};
  frame.ReadKey();  // after the line end still pending from "-- updating"
  frame.out.Write(fw::Level::Always, "\r\n\r\nnext");
  EXPECT_EQ(console.out, "\r\nn\r\n\r\nnext");
}

TEST_F(ConsoleLineEnds, PauseEndsOnAFreshLine) {
  frame.out.Write(fw::Level::Always, "-- nothing to do\r\n");
  console.keys = {'\r'};
  frame.PauseForKey();
  frame.out.FlushLineEnd();
  EXPECT_EQ(console.out, "-- nothing to do\r\nPress Enter key to continue\r\r\n");
}

}  // namespace
