// The low-latency mode of the termios port. A pseudo-terminal stands in for
// the device (COM5 through a com5 link in a CORVANTACOMDIR folder), and a
// stand-in driver answers the serial-settings calls, as a USB serial driver
// would; the last tests use the real calls, which a pseudo-terminal refuses.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/posix/low_latency.h"
#include "platform/posix/termios_port.h"
#include "platform/stop.h"
#include "support/child_process.h"
#include "support/fake_environment.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;

constexpr int kLow = ASYNC_LOW_LATENCY;
constexpr int kOther = ASYNC_SKIP_TEST | ASYNC_SPD_HI;  // flags of the driver's own that must survive

bool SameButFlags(const serial_struct& a, const serial_struct& b) {
  return a.type == b.type && a.line == b.line && a.port == b.port && a.irq == b.irq &&
         a.xmit_fifo_size == b.xmit_fifo_size && a.custom_divisor == b.custom_divisor && a.baud_base == b.baud_base &&
         a.close_delay == b.close_delay && a.io_type == b.io_type && a.hub6 == b.hub6 &&
         a.closing_wait == b.closing_wait && a.closing_wait2 == b.closing_wait2 && a.iomem_base == b.iomem_base &&
         a.iomem_reg_shift == b.iomem_reg_shift && a.port_high == b.port_high && a.iomap_base == b.iomap_base;
}

// A driver with serial settings. Like a real one for a user without admin
// rights, it refuses a change of anything but the user's flags (EPERM), so a
// caller that writes back anything but what it read is caught.
class FakeDriver : public fw::SerialInfoAccess {
 public:
  FakeDriver() {
    held.type = PORT_16550A;
    held.line = 3;
    held.baud_base = 3000000;
    held.close_delay = 50;
    held.closing_wait = 3000;
    held.xmit_fifo_size = 64;
  }
  int Get(int, serial_struct& info) override {
    ++gets;
    if (getError) return getError;
    info = held;
    return 0;
  }
  int Set(int, const serial_struct& info) override {
    size_t n = setCalls++;
    if (n < setErrors.size() && setErrors[n] != 0) return setErrors[n];
    if (!SameButFlags(info, held)) return EPERM;
    if ((info.flags ^ held.flags) & ~ASYNC_USR_MASK) return EPERM;
    held.flags = info.flags;
    return 0;
  }

  serial_struct held{};
  int getError = 0;            // every Get fails with it
  std::vector<int> setErrors;  // the n-th Set fails with setErrors[n] (0: works)
  int gets = 0;
  size_t setCalls = 0;
};

class LowLatencyTest : public ::testing::Test {
 protected:
  LowLatencyTest()
      : dir(fs::temp_directory_path() / ("fwlowlat-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(reinterpret_cast<uintptr_t>(this)))),
        opener(clock, env),
        driver(std::make_shared<FakeDriver>()) {
    if (pty.ok()) {
      master = pty.master();
      slave = pty.name();
      ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    fs::create_directories(dir);
    env.vars["CORVANTACOMDIR"] = dir.string();
    if (!slave.empty()) fs::create_symlink(slave, dir / "com5");
    opener.serialInfo = driver;
  }
  ~LowLatencyTest() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void SetUp() override {
    if (slave.empty()) GTEST_SKIP() << "no pseudo-terminals here";
  }
  std::unique_ptr<fw::SerialPort> Open(uint32_t baud = 115200) {
    fw::PortSettings s;
    s.baudRate = baud;
    fw::PortError error;
    auto port = opener.Open(5, s, 0, [this](std::string_view line) { traces += std::string(line) + "\n"; }, error);
    EXPECT_TRUE(port) << error.code << " " << error.message;
    return port;
  }

  fs::path dir;
  fw::VirtualClock clock;
  FakeEnvironment env;
  fw::TermiosPortOpener opener;
  std::shared_ptr<FakeDriver> driver;
  PseudoTerminal pty;
  int master = -1;
  std::string slave;
  std::string traces;
};

TEST_F(LowLatencyTest, OpenAndCloseAsTheDriverAllows) {
  struct Case {
    const char* name;
    int flags;                   // the driver's flags before the open
    int getError;                // every read of the settings fails with it
    std::vector<int> setErrors;  // the n-th change fails with it
    int whileOpen;               // the driver's flags while the port is open
    int afterClose;              // and after it closed
    std::string trace;           // what the port trace shows of it
  };
  const Case cases[] = {
      {"supported and off: on while open, put back at close", kOther, 0, {}, kOther | kLow, kOther, ""},
      {"supported and off, no other flags", 0, 0, {}, kLow, 0, ""},
      {"already on: left alone, not cleared at close", kOther | kLow, 0, {}, kOther | kLow, kOther | kLow, ""},
      {"no serial settings (ENOTTY): skipped silently", kOther, ENOTTY, {}, kOther, kOther, ""},
      {"settings refused as invalid (EINVAL): skipped silently", kOther, 0, {EINVAL}, kOther, kOther, ""},
      {"change refused (EPERM): skipped, one trace line", kOther, 0, {EPERM}, kOther, kOther,
       "Low latency mode not set: Operation not permitted\n"},
      {"set, but the restore fails: closed all the same", kOther, 0, {0, EIO}, kOther | kLow, kOther | kLow,
       "Low latency mode not restored: Input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver = std::make_shared<FakeDriver>();
    driver->held.flags = c.flags;
    driver->getError = c.getError;
    driver->setErrors = c.setErrors;
    opener.serialInfo = driver;
    traces.clear();
    auto port = Open();
    ASSERT_TRUE(port);
    EXPECT_EQ(driver->held.flags, c.whileOpen);
    port->Close();
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(driver->held.flags, c.afterClose);
    EXPECT_EQ(traces, c.trace);
    // Released whatever happened: the port opens again.
    opener.serialInfo = nullptr;
    auto again = Open();
    ASSERT_TRUE(again);
    again->Close();
  }
}

TEST_F(LowLatencyTest, EveryOpenSetsAndEveryCloseRestores) {
  driver->held.flags = kOther;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto port = Open();
    ASSERT_TRUE(port);
    EXPECT_EQ(driver->held.flags, kOther | kLow);
    port->Close();
    EXPECT_EQ(driver->held.flags, kOther);
    port.reset();  // a closed port leaves the flags alone when it goes
    EXPECT_EQ(driver->held.flags, kOther);
  }
  EXPECT_EQ(driver->setCalls, 6u);
  EXPECT_EQ(traces, "");
}

TEST_F(LowLatencyTest, RestoreKeepsWhatElseChangedMeanwhile) {
  auto port = Open();
  ASSERT_TRUE(port);
  driver->held.closing_wait = 100;  // changed by someone else while open
  port->Close();
  EXPECT_EQ(driver->held.flags, 0);
  EXPECT_EQ(driver->held.closing_wait, 100);
  EXPECT_EQ(traces, "");
}

TEST_F(LowLatencyTest, RestoreWithUnreadableSettingsPutsBackThoseFoundAtOpen) {
  driver->held.flags = kOther;
  auto port = Open();
  ASSERT_TRUE(port);
  driver->getError = EIO;
  port->Close();
  EXPECT_EQ(driver->held.flags, kOther);
  EXPECT_EQ(traces, "");
}

TEST_F(LowLatencyTest, FailedOpenLeavesTheDriverAlone) {
  driver->held.flags = kOther;
  fw::PortError error;
  EXPECT_FALSE(opener.Open(5, fw::PortSettings{0, 2, false, false, false}, 0, nullptr, error));  // refused rate
  EXPECT_EQ(error.code, fw::kErrorInvalidParameter);
  EXPECT_EQ(driver->setCalls, 0u);
  EXPECT_EQ(driver->held.flags, kOther);
}

TEST_F(LowLatencyTest, PortDestroyedWithoutCloseRestores) {
  driver->held.flags = kOther;
  auto port = Open();
  ASSERT_TRUE(port);
  EXPECT_EQ(driver->held.flags, kOther | kLow);
  port.reset();
  EXPECT_EQ(driver->held.flags, kOther);
  auto again = Open();  // and released
  EXPECT_TRUE(again);
}

TEST_F(LowLatencyTest, StopDuringTheCloseStillRestores) {
  driver->held.flags = kOther;
  auto port = Open(921600);
  ASSERT_TRUE(port);
  // Nobody reads the far side: the close has to wait for these bytes, and a
  // stop request ends that wait with StopSignal, as a break does in a run.
  std::vector<uint8_t> data(65000, 0x55);
  ASSERT_EQ(port->Write(data.data(), data.size()), int32_t(data.size()));
  fw::RequestStop(SIGINT);
  EXPECT_THROW(port->Close(), fw::StopSignal);
  fw::ClearStop();
  EXPECT_EQ(driver->held.flags, kOther | kLow);  // still open: the unwinding closes it
  port.reset();
  EXPECT_EQ(driver->held.flags, kOther);
  auto again = Open();
  EXPECT_TRUE(again);
}

// The real calls: a pseudo-terminal has no serial settings, so the mode is
// skipped without a word and the port works as before.
TEST_F(LowLatencyTest, PseudoTerminalWithTheRealCallsIsSkipped) {
  int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  fw::LowLatencyMode mode;
  EXPECT_EQ(mode.Enable(fw::SystemSerialInfo(), fd), fw::LowLatencyMode::Outcome::Unsupported);
  EXPECT_FALSE(mode.Active());
  EXPECT_EQ(mode.Restore(fd), 0);
  ::close(fd);

  opener.serialInfo = fw::SystemSerialInfo();
  for (int round = 0; round < 2; ++round) {
    auto port = Open();
    ASSERT_TRUE(port);
    const uint8_t out[] = {0x01, 0x42, 0x01};
    EXPECT_EQ(port->Write(out, sizeof out), 3);
    EXPECT_TRUE(port->Flush());
    uint8_t in[8] = {};
    ssize_t n = 0;
    for (int i = 0; i < 200 && n < 3; ++i) {
      ssize_t r = ::read(master, in + n, sizeof in - size_t(n));
      if (r > 0) n += r;
      else ::usleep(5000);
    }
    EXPECT_EQ(n, 3);
    EXPECT_EQ(in[1], 0x42);
    port->Close();
    EXPECT_FALSE(port->IsOpen());
  }
  EXPECT_EQ(traces.find("Low latency"), std::string::npos) << traces;
}

}  // namespace
}  // namespace fwtest
