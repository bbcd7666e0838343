// The termios serial port on pseudo-terminals. The far side is the
// pseudo-terminal's master; COM port 5 reaches the slave through a com5
// link in a CORVANTACOMDIR folder.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>

#include "link_fixture.h"
#include "platform/posix/termios_port.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;

class PseudoTerminal {
 public:
  PseudoTerminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::ptsname(master);
    // Raw on the master side too, so that bytes pass unchanged.
    struct termios t {};
    ioctl(master, TCGETS, &t);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ioctl(master, TCSETS, &t);
  }
  ~PseudoTerminal() {
    if (master >= 0) ::close(master);
  }
  // Reads exactly n bytes from the master (the test gives up after 20 s so
  // that a fault cannot hang the run).
  Bytes ReadMaster(size_t n) {
    Bytes out;
    Bytes buf(65536);
    int idle = 0;
    while (out.size() < n && idle < 2000) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) {
        ++idle;
        continue;
      }
      ssize_t r = ::read(master, buf.data(), std::min(buf.size(), n - out.size()));
      if (r <= 0) {
        ++idle;
        continue;
      }
      idle = 0;
      out.insert(out.end(), buf.begin(), buf.begin() + r);
    }
    return out;
  }
  int master = -1;
  std::string slave;
};

class TermiosTest : public ::testing::Test {
 protected:
  TermiosTest()
      : dir(fs::temp_directory_path() / ("fwpty-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(reinterpret_cast<uintptr_t>(this)))),
        opener(clock, env) {
    fs::create_directories(dir);
    env.vars["CORVANTACOMDIR"] = dir.string();
    if (!pty.slave.empty()) fs::create_symlink(pty.slave, dir / "com5");
    trace = [this](std::string_view line) { traces += std::string(line) + "\n"; };
  }
  ~TermiosTest() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void SetUp() override {
    if (pty.slave.empty()) GTEST_SKIP() << "no pseudo-terminals here";
  }
  std::unique_ptr<fw::SerialPort> OpenCom5(uint32_t baud = 19200) {
    fw::PortError error;
    fw::PortSettings s;
    s.baudRate = baud;
    auto port = opener.Open(5, s, 0, trace, error);
    EXPECT_TRUE(port) << error.code << " " << error.message;
    return port;
  }

  fs::path dir;
  fw::VirtualClock clock;
  FakeEnvironment env;
  fw::TermiosPortOpener opener;
  PseudoTerminal pty;
  fw::PortTrace trace;
  std::string traces;
};

TEST(TermiosMapping, WineDefaultNumbering) {
  fw::VirtualClock clock;
  FakeEnvironment env;
  fw::TermiosPortOpener opener(clock, env);
  const std::pair<int, const char*> cases[] = {
      {1, "/dev/ttyS0"},    {32, "/dev/ttyS31"},   {33, "/dev/ttyUSB0"}, {64, "/dev/ttyUSB31"},
      {65, "/dev/ttyACM0"}, {96, "/dev/ttyACM31"}, {97, ""},             {0, ""},
  };
  for (const auto& [port, path] : cases) EXPECT_EQ(opener.DevicePath(port), path) << port;
}

TEST(TermiosMapping, ErrorCodes) {
  const std::pair<int, int> cases[] = {{ENOENT, 2}, {ENXIO, 2}, {ENODEV, 2}, {EIO, 2},   {EBUSY, 5},
                                       {EAGAIN, 5}, {EINVAL, 87}, {EACCES, EACCES}, {EPIPE, 2}};
  for (const auto& [err, code] : cases) EXPECT_EQ(fw::SerialErrorCode(err), code) << err;
}

TEST_F(TermiosTest, AbsentPortIsCodeTwo) {
  fw::PortError error;
  EXPECT_FALSE(opener.Open(97, fw::PortSettings{}, 0, trace, error));
  EXPECT_EQ(error.code, 2);
  fs::create_symlink("/dev/pts/999999", dir / "com6");  // a link to nothing
  EXPECT_EQ(opener.DevicePath(6), (dir / "com6").string());
  EXPECT_FALSE(opener.Open(6, fw::PortSettings{}, 0, trace, error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.message, "No such file or directory");
}

TEST_F(TermiosTest, BytesPassBothWaysWithTraces) {
  auto port = OpenCom5();
  ASSERT_TRUE(port);
  uint8_t buf[16];
  EXPECT_EQ(port->Read(buf, sizeof buf), 0);  // nothing there: at once
  const uint8_t out[] = {0x01, 0x42, 0x01, 0x0D, 0x0A};
  EXPECT_EQ(port->Write(out, 0), 0);  // nothing to send: no request, no trace
  EXPECT_EQ(traces.find("<WriteCommPortOverlapped"), std::string::npos) << traces;
  EXPECT_EQ(port->Write(out, sizeof out), 5);
  EXPECT_TRUE(port->Flush());
  EXPECT_EQ(pty.ReadMaster(5), Bytes(out, out + 5));  // raw: CR LF unchanged
  ASSERT_EQ(::write(pty.master, out, 3), 3);
  EXPECT_TRUE(port->WaitReadable(1000));
  size_t got = 0;
  for (int i = 0; i < 100 && got < 3; ++i) {
    got += size_t(port->Read(buf + got, sizeof buf - got));
    if (got < 3) port->WaitReadable(10);
  }
  EXPECT_EQ(got, 3u);
  EXPECT_NE(traces.find("<WriteCommPortOverlapped(5) 01 42 01 0D 0A>\n"), std::string::npos) << traces;
  EXPECT_NE(traces.find("[ReadCommPortOverlapped(3) 01 42 01]\n"), std::string::npos) << traces;
  EXPECT_FALSE(port->Cts());  // pseudo-terminals have no modem lines
  port->Close();
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(port->Read(buf, 1), -1);
}

TEST_F(TermiosTest, FailedCallKeepsTheSystemTextUntilTheNextCall) {
  auto port = OpenCom5();
  ASSERT_TRUE(port);
  uint8_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(port->Read(buf, sizeof buf), 0);
  EXPECT_EQ(port->LastErrorText(), "");
  ::close(pty.master);  // the far end hangs up: the next write fails with a system error
  pty.master = -1;
  EXPECT_EQ(port->Write(buf, sizeof buf), -1);
  EXPECT_EQ(port->LastErrorText(), std::strerror(EIO));
  EXPECT_NE(traces.find(std::string("Error: ") + std::strerror(EIO)), std::string::npos) << traces;
  port->Close();
  EXPECT_EQ(port->Read(buf, sizeof buf), -1);  // closed: a failure with no system text
  EXPECT_EQ(port->LastErrorText(), "");
}

TEST_F(TermiosTest, DiagnosticLineAtEveryOpen) {
  std::vector<std::string> lines;
  opener.diagnostics = [&](std::string_view line) { lines.emplace_back(line); };
  clock.AdvanceNs(1234567ull * 1000000u);
  auto port = OpenCom5(57600);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("234567 TID=[0-9]+ COM5:Speed=57600 StopBits=2 Parity=0"));
}

TEST_F(TermiosTest, NonStandardRateIsSetAndReadBack) {
  for (uint32_t baud : {128000u, 921600u, 9600u}) {
    auto port = OpenCom5(baud);
    ASSERT_TRUE(port);
    struct termios2 t {};
    ASSERT_EQ(ioctl(pty.master, TCGETS2, &t), 0);  // the master reports the slave's settings
    EXPECT_EQ(t.c_ospeed, baud);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    port->Close();
  }
  fw::PortError error;
  EXPECT_FALSE(opener.Open(5, fw::PortSettings{0, 2, false, false, false}, 0, trace, error));
  EXPECT_EQ(error.code, 87);
}

TEST_F(TermiosTest, ConfigureChangesTheRateInPlace) {
  auto port = OpenCom5(19200);
  ASSERT_TRUE(port);
  EXPECT_TRUE(port->Configure(fw::PortSettings{128000, 2, false, false, false}));
  struct termios2 t {};
  ASSERT_EQ(ioctl(pty.master, TCGETS2, &t), 0);
  EXPECT_EQ(t.c_ospeed, 128000u);
}

TEST_F(TermiosTest, SecondOpenerSeesTheHeldPortAndWaitsWithDots) {
  fs::path locks = dir / "locks";
  fs::create_directories(locks);
  env.vars["CORVANTALOCKDIR"] = locks.string();
  fw::Options options;
  options.yesToPrompts = true;
  FakeConsole console1, console2;
  fw::Frame frame1(options, console1, clock, env), frame2(options, console2, clock, env);
  fw::SerialLink first(frame1, opener), second(frame2, opener);
  first.PortNumber = second.PortNumber = 5;
  ASSERT_TRUE(first.OpenPort());
  EXPECT_TRUE(fs::exists(locks / "lockCorvantaCommPort5"));
  EXPECT_FALSE(second.OpenPort());
  EXPECT_EQ(second.LastErrorCode(), 5);
  EXPECT_EQ(console2.out, std::string(100, '.'));
  EXPECT_TRUE(fs::exists(locks / "lockCorvantaCommPort5"));  // still the holder's
  first.ClosePort();
  EXPECT_FALSE(fs::exists(locks / "lockCorvantaCommPort5"));
  EXPECT_TRUE(second.OpenPort());  // free again
  EXPECT_TRUE(fs::exists(locks / "lockCorvantaCommPort5"));
  second.ClosePort();
  EXPECT_FALSE(fs::exists(locks / "lockCorvantaCommPort5"));
}

TEST_F(TermiosTest, WriteCrossingTheEndOfTheRingIsTwoRequests) {
  auto port = OpenCom5(921600);
  ASSERT_TRUE(port);
  Bytes first(65000), second(1000);
  for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i * 7);
  for (size_t i = 0; i < second.size(); ++i) second[i] = uint8_t(i * 13 + 1);
  Bytes got;
  std::thread reader([&] { got = pty.ReadMaster(first.size() + second.size()); });
  EXPECT_EQ(port->Write(first.data(), first.size()), 65000);
  EXPECT_TRUE(port->Flush());
  traces.clear();
  EXPECT_EQ(port->Write(second.data(), second.size()), 1000);
  port->Close();
  reader.join();
  EXPECT_EQ(traces.find("<WriteCommPortOverlapped(536) "), 0u) << traces;
  EXPECT_NE(traces.find("\n<WriteCommPortOverlapped(464) "), std::string::npos) << traces;
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_TRUE(got == all);
}

TEST_F(TermiosTest, WriteReturnsOnceQueuedWhileNobodyReads) {
  auto port = OpenCom5(921600);
  ASSERT_TRUE(port);
  Bytes data(120000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ (i >> 9));
  // Nobody reads the far side yet: the ring takes what the kernel does not.
  EXPECT_EQ(port->Write(data.data(), 60000), 60000);
  Bytes got;
  std::thread reader([&] { got = pty.ReadMaster(data.size()); });
  EXPECT_EQ(port->Write(data.data() + 60000, 60000), 60000);
  port->Close();
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST_F(TermiosTest, MebibyteWriteCompletesAndCloseLosesNothing) {
  auto port = OpenCom5(921600);
  ASSERT_TRUE(port);
  Bytes data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 31) ^ (i >> 8));
  std::atomic<size_t> readSoFar{0};
  Bytes got;
  std::thread reader([&] {
    got = pty.ReadMaster(data.size());
    readSoFar = got.size();
  });
  size_t written = 0;
  while (written < data.size()) {
    int32_t n = port->Write(data.data() + written, std::min<size_t>(100000, data.size() - written));
    ASSERT_GT(n, 0);
    written += size_t(n);
  }
  port->Close();  // returns once the ring has gone to the kernel and drained
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace fwtest
