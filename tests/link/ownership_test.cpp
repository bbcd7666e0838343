// Opening, closing and re-opening the port; lock files; baud-rate changes
// and proxy mode. All on simulated ports in virtual time.
#include <unistd.h>

#include <filesystem>
#include <csignal>
#include <fstream>
#include <functional>

#include "link_fixture.h"
#include "platform/stop.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;

// A lock folder that is removed again.
class TempDir {
 public:
  // Builds a folder name from the system temp folder, the process id and this object's address, so
  // runs of the test in parallel processes, and two folders alive at once in one test, do not
  // collide.
  TempDir() {
    path = fs::temp_directory_path() /
           ("fwlink-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code form of remove_all keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Every test here starts from LinkFixture: simulated port 3 exists but is not open, the reply
// timeout is 100 ms and the far side is at 19200 with two stop bits.
class OwnershipTest : public LinkFixture {};

// Only port 3 was added to the simulated ports, so port 7 is absent; absence is reported with code
// 2 after a single attempt, unlike a held port, which is retried.
TEST_F(OwnershipTest, AbsentPortFailsWithCodeTwo) {
  link->PortNumber = 7;
  EXPECT_FALSE(link->OpenPort());
  EXPECT_EQ(link->LastErrorCode(), 2);
  EXPECT_TRUE(Logged("COM7 is not present on this computer\r\n"));
  EXPECT_EQ(ports.OpenAttempts(7), 1);  // no retry
}

// Three seconds of virtual time in nanoseconds; at about one attempt and one dot per 100 ms that
// gives 30 dots, and 29 to 31 leaves room for the first and last attempt.
TEST_F(OwnershipTest, PortHeldForThreeSecondsPrintsDotsThenOpens) {
  ports.HoldUntil(3, 3'000'000'000ull);
  EXPECT_TRUE(link->OpenPort());
  size_t dots = std::count(console.out.begin(), console.out.end(), '.');
  EXPECT_GE(dots, 29u);
  EXPECT_LE(dots, 31u);
  // Any next output starting on a fresh line shows that the open ended the line of dots with CR
  // LF.
  frame.out.Write(fw::Level::Always, "x");  // the line was ended
  EXPECT_EQ(console.out, std::string(dots, '.') + "\r\nx");
  EXPECT_GE(clock.Ticks(), 3000u);
}

// A port held for good fails with code 5 after 100 attempts; 99 waits of 100 ms between them give
// the 9900 to 10000 ticks checked below.
TEST_F(OwnershipTest, PortHeldThroughoutGivesUpAfterOneHundredAttempts) {
  ports.SetHeld(3, true);
  EXPECT_FALSE(link->OpenPort());
  EXPECT_EQ(link->LastErrorCode(), 5);
  EXPECT_EQ(ports.OpenAttempts(3), 100);
  frame.out.Write(fw::Level::Always, "x");
  EXPECT_EQ(console.out, std::string(100, '.') + "\r\nx");
  EXPECT_GE(clock.Ticks(), 9900u);
  EXPECT_LE(clock.Ticks(), 10000u);
}

// One refused open: the code the opener reports and the log line the link must write for it.
struct OpenFailure {
  int code;
  const char* line;
};

class OpenFailureTest : public OwnershipTest, public ::testing::WithParamInterface<OpenFailure> {};

// Only the first open fails, yet the link must not try again: refusals are final and their code is
// kept for the caller.
TEST_P(OpenFailureTest, RefusalsAreNotRetriedAndLeaveTheCode) {
  ports.FailOpens(3, 1, fw::PortError{GetParam().code, "Permission denied"});
  EXPECT_FALSE(link->OpenPort());
  EXPECT_EQ(link->LastErrorCode(), GetParam().code);
  EXPECT_TRUE(Logged(GetParam().line)) << log.text;
  EXPECT_EQ(ports.OpenAttempts(3), 1);
}

// Code 87 is logged as an unsupported rate; any other code, such as 13, as port, code and the
// opener's text.
INSTANTIATE_TEST_SUITE_P(Codes, OpenFailureTest,
                         ::testing::Values(OpenFailure{87, "COM3 does not support requested baud rate\r\n"},
                                           OpenFailure{13, "COM3:13:Error: Permission denied\r\n"}));

// The programmer rate is tried before the connection rate, so refusing 230400 fails the whole open
// with 87.
TEST_F(OwnershipTest, ProgrammerRateIsProbedFirst) {
  link->ProgrammerBaudRate = 230400;
  ports.RefuseRate(3, 230400);
  EXPECT_FALSE(link->OpenPort());
  EXPECT_EQ(link->LastErrorCode(), 87);
  EXPECT_TRUE(Logged("OpenPort using programmer baud rate 230400\r\n"));

  // 460800 is not the probed rate, so refusing it does not stop the open; after the probe at
  // 921600 the port is closed and opened again at the connection rate, as the log lines show.
  ports.RefuseRate(3, 460800);
  link->ProgrammerBaudRate = 921600;
  EXPECT_TRUE(link->OpenPort());
  EXPECT_EQ(line.HostSettings().baudRate, 19200u);  // re-opened at the connection rate
  EXPECT_TRUE(Logged("OpenPort closing comm port: 3\r\n"));
  EXPECT_TRUE(Logged("OpenPort opening comm port: 3 19200\r\n"));
}

// For 115200 and for the connection rate itself there is no probe: each open takes exactly one
// attempt, checked as a difference since attempts add up over the loop.
TEST_F(OwnershipTest, ProgrammerRateOf115200OrEqualIsNotProbed) {
  for (int32_t rate : {115200, 19200}) {
    int before = ports.OpenAttempts(3);
    link->ProgrammerBaudRate = rate;
    EXPECT_TRUE(link->OpenPort());
    EXPECT_EQ(ports.OpenAttempts(3) - before, 1);
    link->ClosePort();
  }
}

// The far side is set to the same settings so the byte below is received as sent.
TEST_F(OwnershipTest, OpenUsesTheLinkSettings) {
  link->ConnectionBaudRate = 57600;
  link->EvenParity = 1;
  link->HardwareHandshake = 1;
  line.SetRate(57600, true, true, 2);
  Open();
  EXPECT_EQ(line.HostSettings(), (fw::LineSettings{57600, true, true, 2}));
  // With handshaking the host sends nothing while CTS is off.
  line.SetCts(false);
  const uint8_t b[1] = {0x42};
  link->TransmitBlock(b, 1);
  link->FlushTransmit();
  clock.AdvanceNs(50'000'000);
  EXPECT_TRUE(far.received.empty());
  line.SetCts(true);
  clock.AdvanceNs(5'000'000);
  EXPECT_EQ(far.received, Bytes{0x42});
}

// The parameter says whether CORVANTALOCKDIR ends with a slash.
class LockFileTest : public OwnershipTest, public ::testing::WithParamInterface<bool> {};

// The lock file lives exactly as long as the port is open: a rate change that re-opens the port
// keeps it, and ClosePort deletes it and clears LockFilePath.
TEST_P(LockFileTest, ExistsExactlyWhileThePortIsOpen) {
  TempDir dir;
  env.vars["CORVANTALOCKDIR"] = dir.path.string() + (GetParam() ? "/" : "");
  fs::path lock = dir.path / "lockCorvantaCommPort3";
  Open();
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(link->LockFilePath(), dir.path.string() + "/lockCorvantaCommPort3");  // one separator either way
  EXPECT_TRUE(link->ChangePacketBaudRate(115200, 0, 100, 0));  // a re-open keeps it
  EXPECT_TRUE(fs::exists(lock));
  link->ClosePort();
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(link->LockFilePath().empty());
  EXPECT_TRUE(Logged("ClosePort deleting lock file: "));
}

INSTANTIATE_TEST_SUITE_P(TrailingSeparator, LockFileTest, ::testing::Bool());

// Port 9 is absent: the lock file made for it is deleted again when the open fails. A fatal error
// later throws ProgramExit, and on its way closes the port and removes the lock file.
TEST_F(OwnershipTest, LockFileGoesWhenTheOpenFailsOrTheRunEndsFatally) {
  TempDir dir;
  env.vars["CORVANTALOCKDIR"] = dir.path.string();
  link->PortNumber = 9;
  EXPECT_FALSE(link->OpenPort());
  EXPECT_TRUE(fs::is_empty(dir.path));
  EXPECT_TRUE(Logged("OpenPort deleting lock file: "));

  link->PortNumber = 3;
  Open();
  EXPECT_FALSE(fs::is_empty(dir.path));
  EXPECT_THROW(frame.FatalError("boom"), fw::ProgramExit);
  EXPECT_TRUE(fs::is_empty(dir.path));
  EXPECT_FALSE(link->CommPortIsOpen());
}

// An existing file at the lock name, with port 3 held, stands for another program: the 100 failed
// attempts leave that file, and an empty LockFilePath shows this run never took it.
TEST_F(OwnershipTest, WaitingForAHeldPortLeavesTheHoldersLockFile) {
  TempDir dir;
  env.vars["CORVANTALOCKDIR"] = dir.path.string();
  fs::path lock = dir.path / "lockCorvantaCommPort3";
  { std::ofstream holder(lock); }  // the program that holds port 3
  ports.SetHeld(3, true);
  EXPECT_FALSE(link->OpenPort());
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_TRUE(link->LockFilePath().empty());
  // Once the port is ours, closing deletes the file as usual.
  ports.SetHeld(3, false);
  Open();
  link->ClosePort();
  EXPECT_FALSE(fs::exists(lock));
}

// At 500 ms of virtual time a stop is requested, so OpenPort throws StopSignal out of its wait;
// ClearStop resets the request so later calls do not throw.
TEST_F(OwnershipTest, StopWhileWaitingLeavesTheHoldersLockFileAndAFreedPortGetsItsOwn) {
  TempDir dir;
  env.vars["CORVANTALOCKDIR"] = dir.path.string();
  fs::path lock = dir.path / "lockCorvantaCommPort3";
  { std::ofstream holder(lock); }
  ports.SetHeld(3, true);
  clock.ScheduleIn(500'000'000, [] { fw::RequestStop(SIGINT); });
  EXPECT_THROW(link->OpenPort(), fw::StopSignal);
  fw::ClearStop();
  link->ClosePort();  // as the stop handler does
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_FALSE(Logged("deleting lock file"));

  // The holder lets go and deletes its file while this run waits: the port
  // is then this run's, and so is a new lock file.
  ports.HoldUntil(3, clock.NowNs() + 1'000'000'000);
  clock.ScheduleIn(500'000'000, [lock] { fs::remove(lock); });
  Open();
  EXPECT_TRUE(fs::exists(lock));
  link->ClosePort();
  EXPECT_FALSE(fs::exists(lock));
}

// Three things other than a lock file are planted at the lock name; in each case the open goes on
// without a lock, reports why, and the close leaves both the planted thing and the file a link
// points to untouched.
TEST_F(OwnershipTest, WhateverElseStandsAtTheLockFileNameIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& victim)> plant;
    const char* said;
  };
  const Case cases[] = {
      {"link", [](const fs::path& l, const fs::path& v) { fs::create_symlink(v, l); }, "a symbolic link"},
      {"file with contents", [](const fs::path& l, const fs::path&) { std::ofstream(l) << "pid 77"; },
       "a file with contents"},
      {"folder", [](const fs::path& l, const fs::path&) { fs::create_directory(l); }, "a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    env.vars["CORVANTALOCKDIR"] = dir.path.string();
    fs::path lock = dir.path / "lockCorvantaCommPort3", victim = dir.path / "victim";
    std::ofstream(victim) << "victim";
    c.plant(lock, victim);
    // symlink_status does not follow a link, so a link is recorded as a link, not as its target's
    // type.
    const auto before = fs::symlink_status(lock).type();
    // Cleared so each case's log lines are checked on their own.
    log.text.clear();
    Open();
    EXPECT_TRUE(link->LockFilePath().empty());
    EXPECT_TRUE(Logged("Cannot create lock file " + lock.string() + "\r\n")) << log.text;
    EXPECT_TRUE(Logged(std::string("Error: ") + c.said)) << log.text;
    link->ClosePort();
    EXPECT_EQ(fs::symlink_status(lock).type(), before);
    std::string text;
    std::getline(std::ifstream(victim), text);
    EXPECT_EQ(text, "victim");
  }
}

// With CORVANTALOCKDIR unset, the link neither creates nor deletes a lock file, nor writes
// anything about one.
TEST_F(OwnershipTest, NoLockFolderNoLockFileTraces) {
  Open();
  link->ClosePort();
  EXPECT_FALSE(Logged("lock file"));
}

// A lock folder that does not exist: the lock cannot be created, the error text is logged, and the
// open still succeeds; with no lock taken, the close tries no delete.
TEST_F(OwnershipTest, UncreatableLockFileIsReportedAndTheOpenGoesOn) {
  env.vars["CORVANTALOCKDIR"] = "/nonexistent-folder-for-link-test";
  Open();
  EXPECT_TRUE(Logged("Cannot create lock file /nonexistent-folder-for-link-test/lockCorvantaCommPort3\r\n"));
  EXPECT_TRUE(Logged(": Error: No such file or directory\r\n"));
  EXPECT_TRUE(link->LockFilePath().empty());
  link->ClosePort();
  EXPECT_FALSE(Logged("Cannot delete lock file"));
}

// The test never advances the clock, so all 500 bytes reaching the far end shows that ClosePort
// itself waits until every byte the link accepted is on the line.
TEST_F(OwnershipTest, ClosingWaitsForEveryAcceptedByte) {
  Open();
  Bytes data(500, 0x5A);
  link->TransmitBlock(data.data(), data.size());
  link->FlushTransmit();
  link->ClosePort();
  EXPECT_EQ(far.received.size(), 500u);
}

// SendPacket with no port open fails; the far end then sees only the second request, so the failed
// request's bytes were dropped, not kept to go out ahead of it.
TEST_F(OwnershipTest, FailedTransmitDoesNotPrefixTheNextRequest) {
  Put({0x01, 0x45, 0x00, 0x07});
  link->SendPacket(4);  // no port open
  EXPECT_TRUE(Logged("<TRANSMIT FAIL>\r\n"));
  Open();
  Put({0x01, 0x45, 0x00, 0x08});
  link->SendPacket(4);
  clock.AdvanceNs(20'000'000);
  EXPECT_EQ(far.received, fw::wire::BuildRequest({0x01, 0x45, 0x00, 0x08}, false));
}

// A port whose writes take only part of what they are given.
class StingyOpener : public fw::PortOpener {
 public:
  // Write accepts at most `budget` bytes per call and records them; the budget is not used up, so
  // each call may take that many again. Reads yield nothing.
  class Port : public fw::SerialPort {
   public:
    explicit Port(StingyOpener& o) : o_(o) {}
    bool IsOpen() const override { return true; }
    bool Configure(const fw::PortSettings&) override { return true; }
    int32_t Read(uint8_t*, size_t) override { return 0; }
    int32_t Write(const uint8_t* src, size_t n) override {
      size_t take = std::min(n, o_.budget);
      o_.written.insert(o_.written.end(), src, src + take);
      return int32_t(take);
    }
    bool Flush() override { return true; }
    bool Cts() override { return true; }
    void Close() override {}
    bool WaitReadable(uint32_t) override { return false; }
    std::string LastErrorText() const override { return {}; }

   private:
    StingyOpener& o_;
  };
  // Every open succeeds, whatever port and settings are asked for, and gives a port tied to this
  // opener's budget and record.
  std::unique_ptr<fw::SerialPort> Open(int, const fw::PortSettings&, int16_t, const fw::PortTrace&,
                                       fw::PortError&) override {
    return std::make_unique<Port>(*this);
  }
  size_t budget = 0;
  Bytes written;
};

// With a budget of 3, only part of the first request gets out; once the budget is raised, the next
// send writes the first request's remaining bytes before the second, so the record holds each
// framed request exactly once and BytesSent counts both.
TEST_F(OwnershipTest, PartlyAcceptedTransmitSendsNothingTwice) {
  StingyOpener stingy;
  fw::SerialLink other(frame, stingy);
  ASSERT_TRUE(other.OpenPort());
  stingy.budget = 3;
  const Bytes first = {0x01, 0x45, 0x00, 0x07}, second = {0x01, 0x45, 0x00, 0x08};
  other.StartPacket();
  for (uint8_t b : first) other.PutPacketByte(b);
  other.SendPacket(4);
  EXPECT_TRUE(Logged("<TRANSMIT FAIL>\r\n"));
  EXPECT_EQ(other.TransmitCount(), 3u);  // the rest waits
  stingy.budget = 100;
  other.StartPacket();
  for (uint8_t b : second) other.PutPacketByte(b);
  other.SendPacket(4);
  Bytes expected = fw::wire::BuildRequest(first, false);
  Bytes next = fw::wire::BuildRequest(second, false);
  expected.insert(expected.end(), next.begin(), next.end());
  EXPECT_EQ(stingy.written, expected);
  EXPECT_EQ(other.BytesSent, uint32_t(expected.size()));
}

// A refused rate on a rate change is not retried: one attempt and false.
TEST_F(OwnershipTest, ChangeBaudRateRefusedRateReturnsFalseWithoutRetry) {
  Open();
  ports.RefuseRate(3, 230400);
  link->ConnectionBaudRate = 230400;
  int before = ports.OpenAttempts(3);
  EXPECT_FALSE(link->ChangeBaudRate());
  EXPECT_EQ(ports.OpenAttempts(3) - before, 1);
  EXPECT_TRUE(Logged("Error re-opening port: COM3 does not support requested baud rate\r\n"));
}

// Open made attempt 1; ChangeBaudRate then fails 20 times, 21 in all, and the twentieth failure is
// fatal, ending the run with code 1.
TEST_F(OwnershipTest, ChangeBaudRateRetriesTwentyTimesThenEndsTheRun) {
  Open();
  ports.FailOpens(3, 20, fw::PortError{1167, "The device is not connected."});
  try {
    link->ChangeBaudRate();
    FAIL() << "no fatal error";
  } catch (const fw::ProgramExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_EQ(ports.OpenAttempts(3), 21);
  EXPECT_TRUE(Logged("Error re-opening port: COM3:1167:Error: The device is not connected.\r\n"));
  EXPECT_TRUE(Logged("Fatal Error: Error: The device is not connected.\r\n"));
}

// Nineteen failures and success on the twentieth attempt; at least 19 × 25 ticks means at least 25
// ms between attempts. Code 5 is logged as the port being in use.
TEST_F(OwnershipTest, ChangeBaudRateRecoversWithinTwentyAttempts) {
  Open();
  ports.FailOpens(3, 19, fw::PortError{5, "busy"});
  EXPECT_TRUE(link->ChangeBaudRate());
  EXPECT_TRUE(Logged("Error re-opening port: COM3 is being used by another application\r\n"));
  EXPECT_GE(clock.Ticks(), 19u * 25u);
}

// The three bytes are there at once, yet the read takes the whole 50 ms timeout and returns what
// came; on a closed port it returns -1.
TEST_F(OwnershipTest, ReadPortTimedReturnsWhatCameWithinTheTimeOut) {
  Open();
  link->SetReplyTimeout(50);
  line.Send({1, 2, 3});
  uint8_t buf[8] = {};
  EXPECT_EQ(link->ReadPortTimed(buf, 8), 3);
  EXPECT_EQ(buf[2], 3);
  EXPECT_GE(clock.Ticks(), 50u);
  link->ClosePort();
  EXPECT_EQ(link->ReadPortTimed(buf, 8), -1);
}

// --- baud-rate changes ---

TEST_F(OwnershipTest, SameRateChangesOnlyFieldsAndNeverTouchesThePort) {
  // At an unchanged rate only the fields change: parity is stored but the port keeps its old
  // settings until it is next re-opened.
  Open();
  int before = ports.OpenAttempts(3);
  EXPECT_TRUE(link->ChangePacketBaudRate(19200, 1, 1000, 0));
  EXPECT_EQ(ports.OpenAttempts(3), before);
  EXPECT_EQ(link->EvenParity, 1);
  EXPECT_EQ(link->ReplyTimeoutMs(), 1000u);
  EXPECT_FALSE(line.HostSettings().parityOn);  // parity waits for the next re-open
  EXPECT_TRUE(Logged("baud rate = 19200 (no change) timeout=1000ms\r\n"));
}

// A new rate re-opens the port, so the stored even parity takes effect at once.
TEST_F(OwnershipTest, RateChangeReopensThePort) {
  Open();
  EXPECT_TRUE(link->ChangePacketBaudRate(115200, 1, 50, 0));
  EXPECT_EQ(line.HostSettings(), (fw::LineSettings{115200, true, true, 2}));
  EXPECT_TRUE(Logged("ChangePacketBaudRate: re-opening comm port to change baud rate\r\n"));
  EXPECT_TRUE(Logged("baud rate = 115200 timeout=50ms (even parity)\r\n"));
}

// The last argument 1 sets the rate on the open port in place, with no open attempt, and without
// parity even though EvenParity is 1.
TEST_F(OwnershipTest, DirectRateChangeConfiguresInPlace) {
  link->EvenParity = 1;
  Open();
  int before = ports.OpenAttempts(3);
  EXPECT_TRUE(link->ChangePacketBaudRate(460800, 1, 100, 1));
  EXPECT_EQ(ports.OpenAttempts(3), before);
  EXPECT_EQ(line.HostSettings(), (fw::LineSettings{460800, false, false, 2}));  // no parity in place
  EXPECT_TRUE(Logged("ChangePacketBaudRate: direct call to comm port\r\n"));
  EXPECT_TRUE(Logged("baud rate = 460800 timeout=100ms (direct baud rate setting)\r\n"));
}

// Saves 19200, moves to 115200, then refuses 19200, so going back to the saved rate fails and ends
// the run.
TEST_F(OwnershipTest, RestoreFailureIsFatal) {
  Open();
  link->SaveConnectionBaudRate();
  EXPECT_TRUE(Logged("-- saved connection baud rate = 19200\r\n"));
  EXPECT_TRUE(link->ChangePacketBaudRate(115200, 0, 100, 0));
  ports.RefuseRate(3, 19200);
  EXPECT_THROW(link->RestoreConnectionBaudRate(100), fw::ProgramExit);
  EXPECT_TRUE(Logged("-- restoring saved connection baud rate = 19200\r\n"));
  EXPECT_TRUE(Logged("Fatal Error: Unable to change baudrate\r\n"));
}

// Setting only the timeout goes through the same unchanged-rate path, as its log line shows.
TEST_F(OwnershipTest, SetReplyTimeoutKeepsTheRate) {
  Open();
  link->SetReplyTimeout(1000);
  EXPECT_EQ(link->ReplyTimeoutMs(), 1000u);
  EXPECT_TRUE(Logged("baud rate = 19200 (no change) timeout=1000ms\r\n"));
}

// --- proxy mode ---

class ProxyTest : public OwnershipTest {
 protected:
  // Proxy mode is turned on while address 0x21 and even parity are current, then the proxy is set
  // to unit 0x21 on its port 2 and requests go to unit 0x33. The far end takes proxy requests as
  // 11 bytes each.
  void SetUp() override {
    Open();
    link->currentUnitAddress = 0x21;
    link->EvenParity = 1;
    link->ProxyOn();
    link->ProxyAddress = 0x21;
    link->ProxyPort = 2;
    link->currentUnitAddress = 0x33;
    far.requestSize = 11;
  }
  // The proxy unit answers SetProxyBaudRate with this result byte.
  void ProxyAnswers(uint8_t result) {
    // The reply echoes the request minus its last two bytes, with the result byte added.
    far.answer = [result](const Bytes& request) {
      Bytes body(request.begin(), request.end() - 2);
      body.push_back(result);
      return fw::wire::BuildReply(body, false);
    };
  }
};

TEST_F(ProxyTest, OnAndOffSaveAndRestoreTheLink) {
  // ProxyOn set the short timeout to 100 and cleared the rate and parity; ProxyOff brings back 50,
  // 19200, parity 1 and address 0x21.
  EXPECT_EQ(link->ShortReplyTimeout(), 100);
  EXPECT_EQ(link->ConnectionBaudRate, 0);
  EXPECT_EQ(link->EvenParity, 0);
  link->ProxyOff();
  EXPECT_EQ(link->ShortReplyTimeout(), 50);
  EXPECT_EQ(link->ConnectionBaudRate, 19200);
  EXPECT_EQ(link->EvenParity, 1);
  EXPECT_EQ(link->currentUnitAddress, 0x21);
  EXPECT_TRUE(Logged("Turning proxy ON\r\n"));
  EXPECT_TRUE(Logged("Turning proxy OFF\r\n"));
}

// The stored rate is 0 after ProxyOn, so even 19200 counts as a change and is sent to the proxy.
TEST_F(ProxyTest, FirstRateChangeIsSentToTheProxyEvenAtTheSameRate) {
  ProxyAnswers(0);
  int before = ports.OpenAttempts(3);
  EXPECT_TRUE(link->ChangePacketBaudRate(19200, 0, 100, 0));
  ASSERT_EQ(far.requests.size(), 1u);
  // Sent to the proxy itself, without proxy framing.
  EXPECT_EQ(far.requests[0], fw::wire::BuildRequest({0x21, 0x45, 0x10, 0x3D, 0x02, 0x00, 0x00, 0x4B, 0x00}, false));
  EXPECT_EQ(link->ProxyActive(), 1);
  EXPECT_EQ(ports.OpenAttempts(3), before);  // the PC's port is not touched
  EXPECT_TRUE(Logged("ChangePacketBaudRate: using proxy to change baud rate\r\n"));
  EXPECT_TRUE(Logged("proxy baud rate = 19200 timeout=100ms\r\n"));
  // Now unchanged: nothing is sent.
  EXPECT_TRUE(link->ChangePacketBaudRate(19200, 0, 100, 0));
  EXPECT_EQ(far.requests.size(), 1u);
  EXPECT_TRUE(Logged("proxy baud rate = 19200 (no change) timeout=100ms\r\n"));
}

// A result of 1 is a refusal and is not retried; with no answer at all, eight more requests go out
// before giving up, nine in all, and proxy mode stays on.
TEST_F(ProxyTest, ProxyRefusalAndSilence) {
  ProxyAnswers(1);
  EXPECT_FALSE(link->ChangePacketBaudRate(57600, 0, 100, 0));
  EXPECT_EQ(far.requests.size(), 1u);  // a refusal is an answer: no retry
  far.answer = nullptr;
  EXPECT_FALSE(link->ChangePacketBaudRate(38400, 0, 100, 0));
  EXPECT_EQ(far.requests.size(), 9u);  // eight attempts
  EXPECT_TRUE(Logged("FAILED\r\n"));
  EXPECT_EQ(link->ProxyActive(), 1);
}

// A reply whose echoed rate bytes differ from the request's counts as no answer, so all eight
// attempts are made.
TEST_F(ProxyTest, ReplyEchoingAnotherRateIsNotAccepted) {
  far.answer = [](const Bytes&) {
    return fw::wire::BuildReply({0x21, 0x45, 0x10, 0x3D, 0x02, 0x00, 0x00, 0x96, 0x00, 0x00}, false);
  };
  EXPECT_FALSE(link->ChangePacketBaudRate(19200, 0, 100, 0));
  EXPECT_EQ(far.requests.size(), 8u);
}

}  // namespace
}  // namespace fwtest
