// The overlapped port on a real driver: Wine's serial device on a
// pseudo-terminal whose far end sends every byte back (tests/win32/echo_pty.py,
// started by scripts/test-windows.sh, which names the port in
// FW_WIN32_ECHO_PORT).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/win32_platform.h"
#include "platform/win32/win32_port.h"

namespace {

constexpr uint32_t kDeadlineMs = 20000;  // a safety limit only: the line is a pseudo-terminal

class EchoPort : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("FW_WIN32_ECHO_PORT");
    if (!port || !*port) GTEST_SKIP() << "FW_WIN32_ECHO_PORT names no echoing port (scripts/test-windows.sh sets it)";
    number_ = std::atoi(port);
    fw::PortError error;
    port_ = opener_.Open(number_, settings_, 0, [this](std::string_view line) { traces_.emplace_back(line); }, error);
    ASSERT_TRUE(port_) << "COM" << number_ << ": " << error.code << " " << error.message;
    traces_.clear();
  }

  // Writes data in the given chunk sizes, reading the echo as it goes, and
  // returns everything read back.
  std::string RoundTrip(const std::string& data, const std::vector<size_t>& chunks) {
    std::string back;
    size_t sent = 0, next = 0;
    uint32_t start = clock_.Ticks();
    while ((sent < data.size() || back.size() < data.size()) && clock_.Ticks() - start < kDeadlineMs) {
      if (sent < data.size()) {
        size_t n = std::min(chunks[next++ % chunks.size()], data.size() - sent);
        int32_t accepted = port_->Write(reinterpret_cast<const uint8_t*>(data.data() + sent), n);
        EXPECT_EQ(accepted, int32_t(n));
        if (accepted < 0) break;
        sent += size_t(accepted);
      } else {
        port_->WaitReadable(10);
      }
      uint8_t buffer[8192];
      int32_t got = port_->Read(buffer, sizeof buffer);
      EXPECT_GE(got, 0);
      if (got > 0) back.append(reinterpret_cast<char*>(buffer), size_t(got));
    }
    return back;
  }

  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xFF);
    return s;
  }

  fw::Win32Clock clock_;
  fw::Win32PortOpener opener_{clock_};
  fw::PortSettings settings_;
  int number_ = 0;
  std::unique_ptr<fw::SerialPort> port_;
  std::vector<std::string> traces_;
};

TEST_F(EchoPort, EveryByteComesBackInOrderAcrossTheRingEnd) {
  // 150000 bytes in uneven chunks, read back as they come: the ring's end is
  // crossed twice, and a chunk that would run past it goes as two requests.
  const std::string data = Pattern(150000);
  std::string back = RoundTrip(data, {1, 4000, 17, 18, 3999, 333, 2048});
  EXPECT_TRUE(port_->Flush());
  ASSERT_EQ(back.size(), data.size());
  size_t first = 0;
  while (first < data.size() && back[first] == data[first]) ++first;
  EXPECT_EQ(first, data.size()) << "first difference at byte " << first << ": sent " << int(uint8_t(data[first]))
                                << ", back " << int(uint8_t(back[first]));
  size_t written = 0, read = 0;
  for (const std::string& line : traces_) {
    if (line.rfind(fw::kWriteTracePrefix, 0) == 0) ++written;
    else if (line.rfind(fw::kReadTracePrefix, 0) == 0) ++read;
    else ADD_FAILURE() << line;
  }
  EXPECT_GE(written, 7u);
  EXPECT_GE(read, 1u);
}

TEST_F(EchoPort, ShortTransfersAreTracedByteForByte) {
  const std::string data = "\x01\x42\x01";
  EXPECT_EQ(RoundTrip(data, {3}), data);
  ASSERT_GE(traces_.size(), 2u);
  EXPECT_EQ(traces_[0], "<WriteCommPortOverlapped(3) 01 42 01>");
  std::string reads;
  for (size_t i = 1; i < traces_.size(); ++i) reads += traces_[i] + "|";
  EXPECT_NE(reads.find("[ReadCommPortOverlapped"), std::string::npos) << reads;
}

TEST_F(EchoPort, NothingWrittenNothingQueuedAndNothingToRead) {
  uint8_t byte = 0;
  EXPECT_EQ(port_->Write(&byte, 0), 0);
  EXPECT_EQ(port_->Read(&byte, 1), 0);
  EXPECT_FALSE(port_->WaitReadable(20));
  EXPECT_TRUE(port_->Flush());
  EXPECT_TRUE(traces_.empty());
  EXPECT_TRUE(port_->LastErrorText().empty());
}

TEST_F(EchoPort, NewLineSettingsInPlaceKeepTheLineWorking) {
  fw::PortSettings fast;
  fast.baudRate = 115200;
  fast.stopBits = 1;
  fast.parityOn = true;
  fast.evenParity = true;
  ASSERT_TRUE(port_->Configure(fast));
  const std::string data = Pattern(5000);
  EXPECT_EQ(RoundTrip(data, {1000}), data);
}

TEST_F(EchoPort, ClosingSendsWhatWasAcceptedThenTheHandleIsFree) {
  // Little enough for the pseudo-terminal to hold while nobody reads the echo.
  const std::string data = Pattern(3000);
  ASSERT_EQ(port_->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()), int32_t(data.size()));
  port_->Close();
  EXPECT_FALSE(port_->IsOpen());
  uint8_t byte = 0;
  EXPECT_EQ(port_->Read(&byte, 1), -1);
  EXPECT_EQ(port_->Write(&byte, 1), -1);
  // The port opens again at once: nothing of the old handle is left.
  fw::PortError error;
  auto again = opener_.Open(number_, settings_, 0, nullptr, error);
  EXPECT_TRUE(again) << error.message;
}

TEST_F(EchoPort, CtsOfALineWithoutModemLinesReadsOff) {
  // On a pseudo-terminal the modem status is refused: off, not a crash.
  EXPECT_FALSE(port_->Cts());
}

}  // namespace
