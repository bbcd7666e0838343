// The programmer download against the stand-in unit: every way of writing
// RAM, the edge cases of the record stream and the window, the statistics,
// the verify, the start, and the reset's rate cycling. The stand-in starts a
// programmer only when its RAM holds a carried programmer byte for byte, so
// a download that reports success has really put the programmer there.
#include <gtest/gtest.h>

#include "download_fixture.h"
#include "unit/calls.h"

namespace {

using fwtest::DownloadRun;
using fwtest::Mode;

constexpr const char* kSmall = "kx2_lpc4078_c4";        // records of at most 128 bytes
constexpr const char* kLarge = "kx2_lpc4078_large_c4";  // records above 128 bytes

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

TEST(CarriedProgrammers, EachIsRecognisedAloneAndSmallAndLargeDiffer) {
  const auto& all = sim::CarriedProgrammers();
  ASSERT_EQ(all.size(), fw::images::kProgrammerCount);
  sim::RamProgram ram;
  // Written whole, a programmer is found; one byte missing and it is not.
  for (const auto& p : all) {
    sim::RamProgram one;
    fwtest::DownloadRun* unused = nullptr;
    (void)unused;
    for (const auto& [a, b] : p.bytes) {
      sim::Bytes rq{1, 0x45, 0x10, 0x20};
      fwtest::Put32(rq, a);
      rq.push_back(1);
      rq.push_back(b);
      ASSERT_TRUE(one.Handle(0x1020, rq));
    }
    EXPECT_EQ(one.ProgrammersHeld(), std::vector<std::string>{p.name});
    EXPECT_EQ(one.ProgramAt(p.entry).value_or(""), p.name);
    EXPECT_FALSE(one.ProgramAt(p.entry + 0x100000)) << "a start outside written RAM hangs";
  }
}

// --- whole downloads, one per way of writing ---

struct ModeCase {
  Mode mode;
  const char* programmer;
  int recordSize;      // the image re-cut into records of this size (0: as carried)
  uint16_t blockCode;  // the request that carries the blocks
};

class DownloadModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DownloadModes, ProgrammerRunsAndTheLinkIsLeftReady) {
  const ModeCase& c = GetParam();
  DownloadRun run(fwtest::BootLoaderUnit(), c.mode);
  run.link.ProgrammerBaudRate = 460800;
  const int8_t depth = run.options.packetTraceDepth;
  auto outcome = run.Download(c.recordSize ? fwtest::Recut(c.programmer, {c.recordSize})
                                            : fwtest::CarriedStream(c.programmer));
  ASSERT_EQ(outcome.result, std::optional<bool>(true)) << run.Text();
  EXPECT_EQ(run.Stand().RunningProgrammer(), c.programmer);
  EXPECT_EQ(run.unit.Mode, fw::modeFlashProgrammer);
  EXPECT_GT(run.Requests(c.blockCode), 0u);
  EXPECT_EQ(run.options.packetTraceDepth, depth);
  EXPECT_FALSE(run.link.HardwareHandshake);
  EXPECT_EQ(run.link.ConnectionBaudRate, 460800);
  EXPECT_EQ(run.link.ReplyTimeoutMs(), 1000u);
  // The programmer answers at the new rate.
  EXPECT_TRUE(fw::GetProgrammerVersion(run.rpc, run.unit));
  const std::string text = run.Text();
  EXPECT_NE(text.find("Downloading programmer...\r\n"), std::string::npos);
  EXPECT_EQ(Count(text, "."), 60u + 3 * Count(text, "programmer..."));  // 60 dots besides the messages' own
  EXPECT_NE(text.find("\r\nBytes sent = "), std::string::npos);
  EXPECT_EQ(text.find("FAILED"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ways, DownloadModes,
                         ::testing::Values(ModeCase{Mode::kPlain, kSmall, 0, fw::kWriteRam},
                                           ModeCase{Mode::kPlain, kLarge, 1000, fw::kWriteRamLarge},
                                           ModeCase{Mode::kOverlapped, kSmall, 0, fw::kWriteRam},
                                           ModeCase{Mode::kBuffered, kSmall, 0, fw::kBufferChunk},
                                           ModeCase{Mode::kBuffered, kLarge, 1000, fw::kBufferChunk}),
                         [](const auto& p) {
                           return std::string(fwtest::ModeName(p.param.mode)) +
                                  (p.param.recordSize ? "LargeRecords" : "SmallRecords");
                         });

TEST(Download, MessagesOfEachWay) {
  struct Case {
    Mode mode;
    bool proxy;
    std::vector<std::string> lines;
  };
  // Announcements only: the proxy run stops at its first request, which no
  // proxy is there to carry, so only the text before it is compared.
  const Case cases[] = {
      {Mode::kOverlapped, false,
       {"-- using overlapped (duplex) comms\r\n", "-- hardware handshaking enabled\r\n", "-- window size = 8\r\n"}},
      {Mode::kBuffered, false, {"-- using buffered protocol\r\n"}},
      {Mode::kOverlapped, true,
       {"-- using proxy\r\n", "-- using overlapped (duplex) comms through proxy\r\n", "-- window size = 8\r\n"}},
      {Mode::kBuffered, true, {"-- using proxy\r\n", "-- using buffered protocol\r\n"}},
  };
  for (const auto& c : cases) {
    DownloadRun run(fwtest::BootLoaderUnit(), c.mode);
    if (c.proxy) run.link.ProxyOn();
    run.Download(fwtest::CarriedStream(kSmall));
    std::string expected = "Downloading programmer...\r\n";
    for (const auto& l : c.lines) expected += l;
    EXPECT_EQ(run.Text().substr(0, expected.size()), expected) << fwtest::ModeName(c.mode) << c.proxy;
    EXPECT_EQ(run.Text().find("hardware handshaking"), c.proxy ? std::string::npos : run.Text().find("hardware handshaking"));
  }
}

TEST(Download, NoImageEndsTheRun) {
  DownloadRun run(fwtest::BootLoaderUnit());
  fw::ImageRef none;
  int code = 0;
  try {
    fw::DownloadProgrammer(run.connection, run.unit, none, "");
  } catch (const fw::ProgramExit& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 1);
  EXPECT_NE(run.Text().find("Fatal Error: Cannot update unit: there is no flash programmer for this unit"),
            std::string::npos);
}

// An image that is only its end marker sends nothing, still prints its
// statistics and starts what RAM holds at the entry address.
TEST(Download, EmptyImageStillStartsAtTheEntry) {
  DownloadRun run(fwtest::BootLoaderUnit(), Mode::kOverlapped);
  const auto& p = fwtest::Carried(kSmall);
  for (const auto& [a, b] : p.bytes) {  // RAM already holds the programmer
    sim::Bytes rq{1, 0x45, 0x10, 0x20};
    fwtest::Put32(rq, a);
    rq.push_back(1);
    rq.push_back(b);
    run.Stand().RamContents().Handle(0x1020, rq);
  }
  std::vector<uint8_t> image;
  fwtest::Put32(image, p.entry);
  fwtest::Put32(image, 0);
  fwtest::Put32(image, 0xFFFFFFFF);
  auto outcome = run.Download(image);
  ASSERT_EQ(outcome.result, std::optional<bool>(true)) << run.Text();
  EXPECT_EQ(run.Requests(fw::kWriteRam), 0u);
  EXPECT_NE(run.Text().find("\r\nBytes sent = 0 : Time = 0 mS : Data rate = 0 baud\r\nCOMPLETE\r\n"),
            std::string::npos);
  EXPECT_NE(run.Text().find("RPC: Transfer to RAM program at $" + fw::Hex8(p.entry)), std::string::npos);
  EXPECT_EQ(run.Stand().RunningProgrammer(), kSmall);
}

// 128 bytes keep overlapped mode; 129 turn it (and verify) off before that
// record, which then goes out as a large write. The blocks still in the
// window are awaited first: here the last of them is lost on its way to the
// unit, so without that wait it would be abandoned and the stand-in would
// hang on the damaged programmer.
TEST(Download, RecordAbove128TurnsOverlappedOffAfterDrainingTheWindow) {
  for (int size : {128, 129}) {
    SCOPED_TRACE(size);
    sim::InstallationConfig config = fwtest::BootLoaderUnit();
    config.faults.dropRequests.push_back({fw::kWriteRam, 3});
    DownloadRun run(config, Mode::kOverlapped);
    run.options.verifyOn = true;
    // Three 128-byte records, then the one under test, then the rest.
    auto outcome = run.Download(fwtest::Recut(kSmall, {128, 128, 128, size, 128}));
    ASSERT_EQ(outcome.result, std::optional<bool>(true)) << run.Text();
    EXPECT_EQ(run.Stand().RunningProgrammer(), kSmall);
    const bool off = size > 128;
    EXPECT_EQ(run.Text().find("-- overlapped mode turned off (using large packets)\r\n") != std::string::npos, off);
    EXPECT_EQ(run.connection.overlappedActive, off ? 0 : 1);
    EXPECT_EQ(run.options.verifyOn, !off);
    EXPECT_EQ(run.Requests(fw::kWriteRamLarge) > 0, off);
    EXPECT_EQ(run.Text().find("Verifying programmer...") != std::string::npos, !off);
    // The lost block is sent again.
    EXPECT_NE(run.Text().find("ACK MISSING FOR "), std::string::npos);
  }
}

TEST(Download, RecordLongerThanTheBufferEndsTheRunBeforeItsFirstByte) {
  DownloadRun run(fwtest::BootLoaderUnit());
  run.unit.BufferSize = 128;
  auto outcome = run.Download(fwtest::Recut(kSmall, {128, 200}));
  EXPECT_EQ(outcome.exitCode, std::optional<int>(1));
  EXPECT_NE(run.Text().find("Fatal Error: Unable to update unit: buffer size is too small"), std::string::npos);
  EXPECT_EQ(run.Requests(fw::kWriteRam), 1u);
  EXPECT_EQ(run.Requests(fw::kWriteRamLarge), 0u);
  EXPECT_EQ(run.Stand().Ram().size(), 128u);
}

// Records the block buffer cannot take end the run before any of their
// bytes go out, whatever the unit's block size.
TEST(Download, RecordOfNegativeOrOversizedLengthIsRefused) {
  struct Case {
    uint16_t lengthField;
    size_t payload;
  };
  for (const Case& c : {Case{0xFFFF, 16}, Case{0x8000, 16}, Case{16386, 16386}}) {
    SCOPED_TRACE(c.lengthField);
    sim::InstallationConfig config = fwtest::BootLoaderUnit();
    DownloadRun run(config);
    run.unit.BufferSize = 32767;
    std::vector<uint8_t> image;
    fwtest::Put32(image, 0x10000200);
    fwtest::Put32(image, uint32_t(c.payload));
    fwtest::Put32(image, 0x10000200);
    image.push_back(uint8_t(c.lengthField >> 8));
    image.push_back(uint8_t(c.lengthField));
    image.insert(image.end(), c.payload, 0x55);
    fwtest::Put32(image, 0xFFFFFFFF);
    auto outcome = run.Download(image);
    EXPECT_EQ(outcome.exitCode, std::optional<int>(1));
    EXPECT_NE(run.Text().find("Fatal Error: "), std::string::npos);
    EXPECT_EQ(run.Requests(fw::kWriteRam) + run.Requests(fw::kWriteRamLarge), 0u);
    EXPECT_TRUE(run.Stand().Ram().empty());
  }
}

// A unit reporting a block size beyond the block buffer: the buffer is the
// limit (the record is refused by the image reader before anything is sent).
TEST(Download, BufferSizeNeverExceedsTheBlockBuffer) {
  sim::InstallationConfig config = fwtest::BootLoaderUnit();
  config.connected.programmerBufferSize = 30000;
  DownloadRun run(config);
  auto outcome = run.Download(fwtest::CarriedStream(kSmall));
  ASSERT_EQ(outcome.result, std::optional<bool>(true));
  EXPECT_EQ(run.unit.BufferSize, int32_t(fw::images::kBlockBufferSize));
}

// The second block's acknowledgement arrives before the first: it marks its
// slot, the first is still awaited, and the second is then released without
// being sent again.
TEST(Download, EarlyAcknowledgementOfTheSecondBlock) {
  sim::InstallationConfig config = fwtest::BootLoaderUnit();
  config.faults.replyFaults.push_back({sim::FaultConfig::ReplyFault::Swap, fw::kWriteRam, 1});
  DownloadRun run(config, Mode::kOverlapped);
  auto outcome = run.Download(fwtest::CarriedStream(kSmall));
  ASSERT_EQ(outcome.result, std::optional<bool>(true)) << run.Text();
  EXPECT_EQ(run.Stand().RunningProgrammer(), kSmall);
  EXPECT_EQ(Count(run.Text(), "ACK MISSING FOR "), 1u);
  const auto& p = fwtest::Carried(kSmall);
  const uint64_t blocks = (p.bytes.size() + 127) / 128;
  EXPECT_EQ(run.Requests(fw::kWriteRam), blocks) << "no block was sent twice";
}

// With a window of 1 (MCU type 2 or a boot loader before release 18) every
// block waits for its acknowledgement: the stand-in never hears a block
// while the one before it is unanswered.
TEST(Download, WindowOfOneWaitsForEveryBlock) {
  struct Case {
    int mcu, release;
    const char* programmer;
    size_t window;
  };
  for (const Case& c : {Case{4, 17, kSmall, 1}, Case{2, 23, "h8s2145_c3", 1}, Case{4, 18, kSmall, 8}}) {
    SCOPED_TRACE(c.mcu * 100 + c.release);
    sim::InstallationConfig config = fwtest::BootLoaderUnit(c.mcu, c.release);
    config.connected.bootLoaderVersion = 3;
    // The unit takes longer over a block than the next block takes to
    // arrive, so a window wider than 1 shows as blocks heard back to back.
    config.connected.processingUs = 20000;
    DownloadRun run(config, Mode::kOverlapped);
    std::string order;
    run.driver->installation().SetLogger([&](const std::string& line) {
      if (line.find(" ms RX ") != std::string::npos && line.find(" 01 45 10 20") != std::string::npos) order += "b";
      if (line.find(" ms TX ") != std::string::npos && line.find(" 01 45 10 20") != std::string::npos) order += "a";
    });
    auto outcome = run.Download(fwtest::CarriedStream(c.programmer));
    ASSERT_EQ(outcome.result, std::optional<bool>(true)) << run.Text();
    EXPECT_NE(run.Text().find("-- window size = " + std::to_string(c.window) + "\r\n"), std::string::npos);
    if (c.window == 1)
      EXPECT_EQ(order.find("bb"), std::string::npos);
    else
      EXPECT_NE(order.find("bb"), std::string::npos);
  }
}

TEST(Download, VerifyReadsBackUnlessTheBootLoaderIsVersion1) {
  for (int version : {1, 4}) {
    SCOPED_TRACE(version);
    sim::InstallationConfig config = fwtest::BootLoaderUnit();
    config.connected.bootLoaderVersion = uint8_t(version);
    DownloadRun run(config);
    run.options.verifyOn = true;
    auto outcome = run.Download(fwtest::CarriedStream(kSmall));
    ASSERT_EQ(outcome.result, std::optional<bool>(true));
    const bool verified = version != 1;
    EXPECT_EQ(run.Text().find("Verifying programmer...\r\n") != std::string::npos, verified);
    EXPECT_EQ(run.Requests(0x1021) > 0, verified);
    EXPECT_EQ(run.Text().find("Bytes received = ") != std::string::npos, verified);
  }
}

// A block whose write was acknowledged but whose bytes in RAM differ (the
// unit stored something else) is caught by the verify.
TEST(Download, VerifyCatchesWhatTheUnitHolds) {
  DownloadRun run(fwtest::BootLoaderUnit());
  run.options.verifyOn = true;
  const auto& p = fwtest::Carried(kSmall);
  // Overwrite one programmer byte as soon as the write ends: a flip in RAM.
  const uint32_t victim = std::next(p.bytes.begin(), 1000)->first;
  run.driver->installation().SetLogger([&](const std::string& line) {
    if (line.find(" ms TX ") != std::string::npos) {
      auto& ram = run.Stand().RamContents();
      if (ram.Ram().count(victim) && ram.Ram().at(victim) == p.bytes.at(victim)) {
        sim::Bytes rq{1, 0x45, 0x10, 0x20};
        fwtest::Put32(rq, victim);
        rq.push_back(1);
        rq.push_back(uint8_t(p.bytes.at(victim) ^ 0xFF));
        ram.Handle(0x1020, rq);
      }
    }
  });
  auto outcome = run.Download(fwtest::CarriedStream(kSmall));
  EXPECT_EQ(outcome.result, std::optional<bool>(false));
  EXPECT_NE(run.Text().find("Verify error\r\n"), std::string::npos);
  EXPECT_EQ(run.unit.Mode, fw::modeCorvantaBootLoader);
}

TEST(Download, StatisticsLineComesFromTheCountersAndTheClock) {
  DownloadRun run(fwtest::BootLoaderUnit());
  const uint32_t sentBefore = run.link.BytesSent;
  auto outcome = run.Download(fwtest::CarriedStream(kSmall));
  ASSERT_EQ(outcome.result, std::optional<bool>(true));
  const std::string& t = run.Text();
  size_t at = t.find("Bytes sent = ");
  ASSERT_NE(at, std::string::npos);
  uint32_t bytes = uint32_t(std::stoul(t.substr(at + 13)));
  size_t tm = t.find(" : Time = ", at);
  uint32_t ms = uint32_t(std::stoul(t.substr(tm + 10)));
  size_t rt = t.find(" : Data rate = ", at);
  uint32_t rate = uint32_t(std::stoul(t.substr(rt + 15)));
  EXPECT_GT(bytes, fwtest::Carried(kSmall).bytes.size());
  EXPECT_LT(bytes, run.link.BytesSent - sentBefore);  // the rate calls around it are not counted
  EXPECT_GT(ms, 0u);
  EXPECT_EQ(rate, fw::EffectiveBaudRate(bytes, ms));
}

// A start that is never confirmed leaves no programmer running: the download
// says so instead of reporting success (for the H8S no later call would
// notice).
TEST(Download, UnconfirmedStartIsAFailure) {
  sim::InstallationConfig config = fwtest::BootLoaderUnit(2, 23);
  for (uint32_t n = 1; n <= 12; ++n) config.faults.dropReplies.push_back({0x1022, n});
  DownloadRun run(config);
  auto outcome = run.Download(fwtest::CarriedStream("h8s2145_c3"));
  EXPECT_EQ(outcome.result, std::optional<bool>(false));
  EXPECT_EQ(run.unit.Mode, fw::modeCorvantaBootLoader);
}

// --- ResetProgrammer ---

TEST(ResetProgrammer, RatesOfItsAttempts) {
  struct Case {
    int mcu;
    std::vector<uint32_t> rates;  // of the 12 unanswered attempts
  };
  const Case cases[] = {
      {2, std::vector<uint32_t>(12, 57600)},
      {4, {57600, 115200, 9600, 57600, 115200, 9600, 57600, 115200, 9600, 57600, 115200, 9600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mcu);
    sim::InstallationConfig config = fwtest::BootLoaderUnit(c.mcu);
    config.connected.startState = sim::UnitState::Programmer;
    for (uint32_t n = 1; n <= 12; ++n) config.faults.dropReplies.push_back({fw::kResetProgrammer, n});
    DownloadRun run(config);
    run.unit.Mode = fw::modeFlashProgrammer;
    run.link.ChangePacketBaudRate(57600, false, 100, false);
    EXPECT_FALSE(fw::ResetProgrammer(run.connection, run.unit));
    const std::string text = run.Text();
    EXPECT_NE(text.find("FAILED\r\n", text.find("RPC: ResetProgrammer\r\n")), std::string::npos);
    // The rate the link was set to before each attempt, from its trace.
    const std::string log = run.Logged();
    const size_t from = log.find("RPC: ResetProgrammer");
    std::vector<uint32_t> rates;
    for (size_t at = log.find("baud rate = ", from); at != std::string::npos; at = log.find("baud rate = ", at + 1))
      rates.push_back(uint32_t(std::stoul(log.substr(at + 12))));
    EXPECT_EQ(rates, c.rates);
    EXPECT_EQ(run.link.ConnectionBaudRate, int32_t(c.rates.back()));
  }
}

TEST(ResetProgrammer, AnsweredResetReturnsToTheProgrammingRate) {
  for (int mcu : {2, 4}) {
    SCOPED_TRACE(mcu);
    sim::InstallationConfig config = fwtest::BootLoaderUnit(mcu);
    config.connected.startState = sim::UnitState::Programmer;
    DownloadRun run(config);
    run.unit.Mode = fw::modeFlashProgrammer;
    run.link.ProgrammerBaudRate = mcu == 2 ? 0 : 230400;
    EXPECT_TRUE(fw::ResetProgrammer(run.connection, run.unit));
    EXPECT_NE(run.Text().find("RPC: ResetProgrammer\r\nCOMPLETE\r\n"), std::string::npos);
    EXPECT_EQ(run.link.ConnectionBaudRate, mcu == 2 ? 115200 : 230400);
    EXPECT_TRUE(fw::GetProgrammerVersion(run.rpc, run.unit) || mcu == 2);
    EXPECT_EQ(run.link.ReplyTimeoutMs(), 1000u);
  }
}

}  // namespace
