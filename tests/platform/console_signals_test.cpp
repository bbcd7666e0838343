#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"
#include "platform/stop.h"

namespace {

std::string Drain(int fd) {
  std::string s;
  char buf[256];
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
  ::fcntl(fd, F_SETFL, flags);
  return s;
}

TEST(PosixConsole, PipedInputGivesItsKeysThenNoKeyAtEnd) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::write(in[1], "ab", 2), 2);
  ::close(in[1]);
  fw::PosixConsole console(in[0], out[1], out[1]);
  EXPECT_TRUE(console.KeyWaiting());
  EXPECT_TRUE(console.KeyWaiting());  // asking twice does not lose the key
  EXPECT_EQ(console.ReadKey(), 'a');
  EXPECT_EQ(console.ReadKey(), 'b');
  EXPECT_FALSE(console.KeyWaiting());
  EXPECT_EQ(console.ReadKey(), -1);
  EXPECT_EQ(console.ReadKey(), -1);
  console.Write("text");
  EXPECT_EQ(Drain(out[0]), "abtext");  // keys are echoed
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
}

TEST(PosixConsole, DevNullIsNoKeyAndNeverBlocks) {
  int null = ::open("/dev/null", O_RDONLY);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  fw::PosixConsole console(null, out[1], out[1]);
  EXPECT_FALSE(console.KeyWaiting());
  EXPECT_EQ(console.ReadKey(), -1);
  EXPECT_EQ(Drain(out[0]), "");
  ::close(null);
  ::close(out[0]);
  ::close(out[1]);
}

class OnPseudoTerminal : public ::testing::Test {
 protected:
  OnPseudoTerminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ::tcgetattr(slave, &before);
  }
  ~OnPseudoTerminal() override {
    fw::ClearStop();
    ::close(slave);
    ::close(master);
  }
  // The terminal passes bytes on from a kernel worker, not at the write:
  // waits (with a safety limit far beyond any load) for n bytes of the
  // terminal's output. The echo of a typed key also shows that the key has
  // reached the terminal's input, so a test never races the kernel.
  std::string AwaitOutput(size_t n) {
    std::string s;
    for (int i = 0; i < 300 && s.size() < n; ++i) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[16];
      ssize_t got = ::read(master, buf, std::min(sizeof buf, n - s.size()));
      if (got > 0) s.append(buf, size_t(got));
    }
    return s;
  }
  bool SameSettings() {
    termios now{};
    ::tcgetattr(slave, &now);
    return now.c_lflag == before.c_lflag && now.c_cc[VMIN] == before.c_cc[VMIN];
  }
  int master = -1, slave = -1;
  termios before{};
};

TEST_F(OnPseudoTerminal, OneKeyWithoutEnterAndTheTerminalPutBack) {
  ASSERT_TRUE(before.c_lflag & ICANON);
  fw::PosixConsole console(slave, slave, slave);
  EXPECT_FALSE(console.KeyWaiting());
  ASSERT_EQ(::write(master, "y", 1), 1);  // no Enter after it
  EXPECT_EQ(console.ReadKey(), 'y');
  EXPECT_TRUE(SameSettings());
  EXPECT_EQ(AwaitOutput(1), "y");
  ASSERT_EQ(::write(master, "\x1b", 1), 1);
  // The terminal's own echo of Escape; a second echo of the "y" would come first.
  ASSERT_EQ(AwaitOutput(2), "^[");
  EXPECT_TRUE(console.KeyWaiting());
  EXPECT_TRUE(SameSettings());
  EXPECT_EQ(console.ReadKey(), 27);
}

TEST_F(OnPseudoTerminal, StopRequestEndsTheKeyWaitAndPutsTheTerminalBack) {
  fw::PosixConsole console(slave, slave, slave);
  fw::RequestStop(SIGINT);
  EXPECT_THROW(console.ReadKey(), fw::StopSignal);
  EXPECT_TRUE(SameSettings());
}

TEST(PosixSignals, RouteTheFourSignalsToAStopRequestWithoutRestart) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGPIPE};
  fw::PosixSignals hooks;
  hooks.Install();
  for (int s : signals) {
    if (s == SIGPIPE) continue;
    struct sigaction now{};
    ::sigaction(s, nullptr, &now);
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0) << s;
    fw::ClearStop();
    ::raise(s);  // the test program lives on
    EXPECT_EQ(fw::StopRequested(), s);
    EXPECT_THROW(fw::CheckStop(), fw::StopSignal);
  }
  fw::ClearStop();
  struct sigaction pipe{};
  ::sigaction(SIGPIPE, nullptr, &pipe);
  EXPECT_EQ(pipe.sa_handler, SIG_IGN);  // a vanished console reader does not kill the run
  hooks.Remove();
  for (int s : signals) {
    struct sigaction now{};
    ::sigaction(s, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << s;
  }
}

}  // namespace
