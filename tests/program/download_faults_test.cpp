// Seeded faults on the line and in the unit's replies, for each way of
// writing RAM: a download either reports success with the programmer in the
// unit's RAM byte for byte, or reports failure (or ends the run) - never
// success with a difference.
#include <gtest/gtest.h>

#include "download_fixture.h"

namespace {

using fwtest::DownloadRun;
using fwtest::Mode;

struct FaultCase {
  const char* name;
  double loss, corrupt, insert;
  bool replyFaults;  // dropped, damaged, late and swapped acknowledgements too
};

const FaultCase kFaults[] = {
    {"LostBytes", 0.0005, 0, 0, false},
    {"CorruptedBytes", 0, 0.0005, 0, false},
    {"InsertedBytes", 0, 0, 0.0005, false},
    {"Mixed", 0.0003, 0.0003, 0.0003, true},
    {"RepliesOnly", 0, 0, 0, true},
};

struct Outcomes {
  int succeeded = 0, failed = 0, ended = 0;
};

class DownloadFaults : public ::testing::TestWithParam<std::tuple<Mode, FaultCase>> {};

TEST_P(DownloadFaults, NeverSuccessWithADifference) {
  const Mode mode = std::get<0>(GetParam());
  const FaultCase& f = std::get<1>(GetParam());
  // Plain and buffered writes take large records; overlapped ones at most 128 bytes.
  const char* programmer = mode == Mode::kOverlapped ? "kx2_lpc4078_c4" : "kx2_lpc4078_large_c4";
  const auto& expected = fwtest::Carried(programmer);
  const auto stream = mode == Mode::kOverlapped ? fwtest::CarriedStream(programmer) : fwtest::Recut(programmer, {512});
  Outcomes o;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    sim::InstallationConfig config = fwtest::BootLoaderUnit();
    config.faults.seed = seed;
    config.faults.lossRate = f.loss;
    config.faults.corruptRate = f.corrupt;
    config.faults.insertRate = f.insert;
    if (f.replyFaults) {
      const uint32_t code = mode == Mode::kBuffered ? fw::kBufferChunk
                            : mode == Mode::kOverlapped ? fw::kWriteRam
                                                        : fw::kWriteRamLarge;
      using RF = sim::FaultConfig::ReplyFault;
      config.faults.dropReplies.push_back({code, uint32_t(2 + seed % 5)});
      config.faults.replyFaults.push_back({RF::Corrupt, code, uint32_t(9 + seed % 3)});
      config.faults.replyFaults.push_back({RF::Late, code, uint32_t(14 + seed % 4), 150});
      config.faults.replyFaults.push_back({RF::Swap, code, uint32_t(20 + seed % 6)});
      if (mode == Mode::kBuffered) config.faults.dropReplies.push_back({fw::kBufferToRam, uint32_t(1 + seed % 4)});
    }
    DownloadRun run(config, mode);
    auto outcome = run.Download(stream);
    if (outcome.exitCode) {
      ++o.ended;
      continue;
    }
    if (!*outcome.result) {
      ++o.failed;
      continue;
    }
    ++o.succeeded;
    EXPECT_EQ(run.Stand().RunningProgrammer(), programmer);
    for (const auto& [address, byte] : expected.bytes) {
      auto it = run.Stand().Ram().find(address);
      ASSERT_TRUE(it != run.Stand().Ram().end() && it->second == byte) << "RAM differs at " << address;
    }
  }
  // The faults are light enough that resending repairs most of them.
  EXPECT_GT(o.succeeded, 6) << "failed " << o.failed << ", ended " << o.ended;
}

INSTANTIATE_TEST_SUITE_P(Seeds, DownloadFaults,
                         ::testing::Combine(::testing::Values(Mode::kPlain, Mode::kOverlapped, Mode::kBuffered),
                                            ::testing::ValuesIn(kFaults)),
                         [](const auto& p) {
                           return std::string(fwtest::ModeName(std::get<0>(p.param))) + "_" +
                                  std::get<1>(p.param).name;
                         });

// Power lost in the middle: the unit forgets its RAM and stops answering, so
// the download fails - it never reports a programmer that is not there.
TEST(DownloadFaults, PowerLossMidDownload) {
  for (Mode mode : {Mode::kPlain, Mode::kOverlapped, Mode::kBuffered}) {
    SCOPED_TRACE(fwtest::ModeName(mode));
    sim::InstallationConfig config = fwtest::BootLoaderUnit();
    const uint32_t code = mode == Mode::kBuffered ? fw::kBufferChunk : fw::kWriteRam;
    config.faults.powerLosses.push_back({code, 40, 0, 0});
    DownloadRun run(config, mode);
    auto outcome = run.Download(fwtest::CarriedStream("kx2_lpc4078_c4"));
    EXPECT_NE(outcome.result, std::optional<bool>(true));
    EXPECT_TRUE(run.Stand().RunningProgrammer().empty());
    EXPECT_NE(run.Text().find("FAILED\r\n"), std::string::npos);
  }
}

}  // namespace
