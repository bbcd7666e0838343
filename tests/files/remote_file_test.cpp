// Remote file access against the stand-in unit: single calls, the read-ahead
// window, cumulative acknowledgements, NACK and go-back-N, unit-reported
// failures, and seeded line faults on whole files.
#include <gtest/gtest.h>

#include "files/files_fixture.h"
#include "frame/frame.h"

namespace {

using fwtest::FileRun;
using fwtest::FileUnit;
using fwtest::RandomBytes;

constexpr uint8_t kDrive = 1;
constexpr uint16_t kFile = 0x0205;

TEST(RemoteFiles, WholeFilesGoThereAndBackByteForByte) {
  for (size_t length : {size_t(0), size_t(1), size_t(127), size_t(128), size_t(129), size_t(1000), size_t(1024),
                        size_t(1025), size_t(9 * 128 + 7), size_t(70000)}) {
    SCOPED_TRACE(length);
    FileRun run(FileUnit());
    const auto data = RandomBytes(length, length + 1);
    ASSERT_TRUE(run.WriteWhole(kDrive, kFile, data)) << run.console.out;
    ASSERT_NE(run.Stored(kDrive, kFile), nullptr);
    EXPECT_EQ(run.Stored(kDrive, kFile)->data, data);
    auto back = run.ReadWhole(kDrive, kFile);
    ASSERT_TRUE(back) << run.console.out;
    EXPECT_EQ(*back, data);
    // A reader taking smaller pieces gets the same bytes.
    auto pieces = run.ReadWhole(kDrive, kFile, 50);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(*pieces, data);
    EXPECT_FALSE(run.Shows("MISSING")) << run.console.out;
  }
}

TEST(RemoteFiles, ReadAheadFillsTheWindowBeforeTheFirstWait) {
  FileRun run(FileUnit());
  run.Drives().files[{kDrive, kFile}].data = RandomBytes(4000, 3);
  uint8_t result = 0;
  ASSERT_TRUE(run.files.OpenFile(run.unit, kDrive, kFile, false, result));
  EXPECT_TRUE(run.Shows("-- remote file access window size = 8\r\n"));
  uint8_t block[128];
  uint32_t n = 128;
  ASSERT_TRUE(run.files.ReadFileRemote(run.unit, kDrive, kFile, 0, block, n));
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(run.Requests(sim::kKindFileRead), 8u);  // positions 0 .. 896
  n = 128;
  ASSERT_TRUE(run.files.ReadFileRemote(run.unit, kDrive, kFile, 128, block, n));
  EXPECT_EQ(run.Requests(sim::kKindFileRead), 9u);  // one more as one slot was released
  // Closing early consumes the frames still outstanding: the close call's
  // reply is not mistaken for data and the file closes cleanly.
  ASSERT_TRUE(run.files.CloseFile(run.unit, kDrive, kFile, result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(run.files.Outstanding(), 0);
}

TEST(RemoteFiles, LostDataFramesAreAskedForAgain) {
  sim::InstallationConfig config = FileUnit();
  config.faults.dropReplies = {{sim::kKindFileRead, 1}, {sim::kKindFileRead, 4}};
  FileRun run(config);
  const auto data = RandomBytes(3000, 9);
  run.Drives().files[{kDrive, kFile}].data = data;
  auto back = run.ReadWhole(kDrive, kFile);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  EXPECT_TRUE(run.Shows("READ MISSING FOR 00000000 - 01.0205\r\n")) << run.console.out;
  EXPECT_TRUE(run.Shows("READ MISSING FOR 00000180 - 01.0205\r\n")) << run.console.out;
}

TEST(RemoteFiles, AnAcknowledgementForTheFifthBlockReleasesFive) {
  sim::InstallationConfig config = FileUnit();
  // The unit's acknowledgements for blocks one to four are lost.
  for (uint32_t nth = 1; nth <= 4; ++nth) config.faults.dropReplies.push_back({sim::kKindFileWrite, nth});
  FileRun run(config);
  const auto data = RandomBytes(9 * 128, 5);
  uint8_t result = 0;
  ASSERT_TRUE(run.files.CreateFile(run.unit, kDrive, kFile, false, result));
  for (uint32_t i = 0; i < 9; ++i)
    ASSERT_TRUE(run.files.WriteFileRemote(run.unit, kDrive, kFile, i * 128, 128, data.data() + i * 128, result));
  // The ninth write waited once: the acknowledgement of block five released blocks one to five.
  EXPECT_EQ(run.files.Outstanding(), 4);
  EXPECT_FALSE(run.Shows("ACK MISSING")) << run.console.out;
  ASSERT_TRUE(run.files.FlushFileRemote(run.unit, kDrive, kFile, result));
  ASSERT_TRUE(run.files.CloseFile(run.unit, kDrive, kFile, result));
  EXPECT_EQ(run.Stored(kDrive, kFile)->data, data);
}

TEST(RemoteFiles, NegativeAndMissingAcknowledgementsSendTheWindowAgain) {
  struct Case {
    const char* name;
    std::vector<uint32_t> nacks;                          // write frames answered with "4"
    std::vector<sim::FaultConfig::DropReply> drops;       // acknowledgements lost
    const char* expect;
  };
  const Case cases[] = {
      {"nack of block 5", {5}, {}, "NACK FOR 00000200 - GOT 01.0205 $00000200\r\n"},
      {"nack of the first block", {1}, {}, "NACK FOR 00000000 - GOT 01.0205 $00000000\r\n"},
      {"nack of a resent block", {5, 13}, {}, "NACK FOR"},
      {"lost acknowledgements", {}, {{sim::kKindFileWrite, 1}, {sim::kKindFileWrite, 2}, {sim::kKindFileWrite, 3},
                                      {sim::kKindFileWrite, 4}, {sim::kKindFileWrite, 5}, {sim::kKindFileWrite, 6},
                                      {sim::kKindFileWrite, 7}, {sim::kKindFileWrite, 8}},
       "ACK MISSING FOR 00000000 - GOT 01.0205 $00000000\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::InstallationConfig config = FileUnit();
    for (uint32_t n : c.nacks) config.connected.drives.nackWrites.insert(n);
    config.faults.dropReplies = c.drops;
    FileRun run(config);
    const auto data = RandomBytes(20 * 128 + 33, 11);
    ASSERT_TRUE(run.WriteWhole(kDrive, kFile, data)) << run.console.out;
    EXPECT_TRUE(run.Shows(c.expect)) << run.console.out;
    EXPECT_EQ(run.Stored(kDrive, kFile)->data, data);
  }
}

TEST(RemoteFiles, UnitReportedFailuresEndTheTransfer) {
  sim::InstallationConfig config = FileUnit();
  config.connected.drives.readFails.insert({{kDrive, kFile}, 384, 0});
  config.connected.drives.writeFails.insert({{kDrive, 0x0300}, 256, 7});
  FileRun run(config);
  run.Drives().files[{kDrive, kFile}].data = RandomBytes(1000, 1);

  EXPECT_FALSE(run.ReadWhole(kDrive, kFile));
  EXPECT_TRUE(run.Shows("Unit reported hardware failure, cannot read from flash drive. Address=$00000180"))
      << run.console.out;
  uint8_t count = 128;
  uint8_t block[128];
  EXPECT_FALSE(run.files.ReadFileBlock(run.unit, kDrive, kFile, 384, count, block));
  EXPECT_EQ(count, 0);

  run.console.out.clear();
  EXPECT_FALSE(run.WriteWhole(kDrive, 0x0300, RandomBytes(2000, 2)));
  EXPECT_TRUE(run.Shows("Unit reported hardware failure, cannot write to flash drive. Address=$00000100, Result=07"))
      << run.console.out;
  uint8_t result = 0;
  EXPECT_FALSE(run.files.WriteFileBlock(run.unit, kDrive, 0x0300, 256, 128, block, result));
  EXPECT_EQ(result, 7);
}

TEST(RemoteFiles, AFullDriveRefusesTheBlockThatDoesNotFit) {
  sim::InstallationConfig config = FileUnit();
  config.connected.drives.capacity[kDrive] = 1000;
  FileRun run(config);
  EXPECT_FALSE(run.WriteWhole(kDrive, kFile, RandomBytes(1500, 3)));
  EXPECT_TRUE(run.Shows("cannot write to flash drive. Address=$00000380, Result=02\r\n")) << run.console.out;
}

TEST(RemoteFiles, SingleCallsAndTheirEdges) {
  FileRun run(FileUnit());
  uint8_t result = 9;
  // Close with nothing open: reported, and the close request still goes out.
  ASSERT_TRUE(run.files.CloseFile(run.unit, kDrive, kFile, result));
  EXPECT_TRUE(run.Shows("RPC: CloseFile FileNo=0205 DriveNo=01 in Unit 5\r\nERROR: not open\r\n"))
      << run.console.out;
  EXPECT_EQ(run.Requests(fw::kCloseFile), 1u);

  // Flush of a file opened for reading.
  run.Drives().files[{kDrive, kFile}].data = {1, 2, 3};
  ASSERT_TRUE(run.files.OpenFile(run.unit, kDrive, kFile, false, result));
  EXPECT_FALSE(run.files.FlushFileRemote(run.unit, kDrive, kFile, result));
  EXPECT_TRUE(run.Shows("FlushFileRemote failed")) << run.console.out;  // its line end is still pending
  ASSERT_TRUE(run.files.CloseFile(run.unit, kDrive, kFile, result));

  // Opening a file the unit does not have: the call succeeds with its result.
  ASSERT_TRUE(run.files.OpenFile(run.unit, kDrive, 0x0999, false, result));
  EXPECT_EQ(result, sim::kFileNotFound);

  // Properties: 239 bytes go out and come back; checksums and attributes describe the stored file.
  const std::string props(239, 'p');
  ASSERT_TRUE(run.files.SetFileProperties(run.unit, kDrive, kFile, props));
  std::string got;
  ASSERT_TRUE(run.files.GetFileProperties(run.unit, kDrive, kFile, got));
  EXPECT_EQ(got, props);
  fw::FileAttributes a;
  ASSERT_TRUE(run.files.GetFileAttributes(run.unit, kDrive, kFile, 3, result, a));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(a.FileSize, 3);
  EXPECT_EQ(a.Checksum1, 0x00030201u);
  EXPECT_EQ(a.Properties, props);
  ASSERT_TRUE(run.files.GetFileChecksums(run.unit, kDrive, kFile, 3, result, a));
  EXPECT_TRUE(run.Shows("COMPLETE: Result=00 FileSize=3 Checksum1=00030201 Checksum2=00060402 Checksum3=00000000 "
                        "Checksum4=00000000\r\n"))
      << run.console.out;

  // A single block read of a short file gives what is there; delete removes it.
  uint8_t block[128] = {};
  uint8_t count = 128;
  ASSERT_TRUE(run.files.ReadFileBlock(run.unit, kDrive, kFile, 0, count, block));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(block[2], 3);
  ASSERT_TRUE(run.files.DeleteFile(run.unit, kDrive, kFile, result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(run.Stored(kDrive, kFile), nullptr);

  // 240 bytes of properties are a programming fault.
  EXPECT_THROW(run.files.SetFileProperties(run.unit, kDrive, kFile, std::string(240, 'p')), fw::ProgramExit);
  EXPECT_TRUE(run.Shows("Assert Failed: files/remote_file.cpp:"));
}

TEST(RemoteFiles, SingleCallsSurviveLostReplies) {
  sim::InstallationConfig config = FileUnit();
  config.faults.dropReplies = {{fw::kCreateFile, 1}, {fw::kCloseFile, 1}, {fw::kGetFileAttributes, 2}};
  FileRun run(config);
  const auto data = RandomBytes(300, 4);
  ASSERT_TRUE(run.WriteWhole(kDrive, kFile, data));
  fw::FileAttributes a;
  uint8_t result = 1;
  ASSERT_TRUE(run.files.GetFileAttributes(run.unit, kDrive, kFile, 300, result, a));
  ASSERT_TRUE(run.files.GetFileAttributes(run.unit, kDrive, kFile, 300, result, a));
  EXPECT_EQ(a.FileSize, 300);
  EXPECT_EQ(run.Requests(fw::kGetFileAttributes), 3u);
}

// Seeded byte faults on the line in both directions: every run ends with the
// file equal, or with a failure — never a success with a difference.
TEST(RemoteFiles, SeededLineFaultsNeverGiveADifferentFile) {
  struct Case {
    double loss, corrupt, insert;
    size_t length;
    uint64_t seed;
  };
  const Case cases[] = {
      {0.0005, 0, 0, 5000, 1},      {0, 0.0005, 0, 5000, 2},      {0, 0, 0.0005, 5000, 3},
      {0.0003, 0.0003, 0.0003, 20000, 4}, {0.001, 0.001, 0.001, 3000, 5}, {0.0002, 0.0002, 0, 0, 6},
      {0.0001, 0.0001, 0.0001, 1 << 20, 7}, {0.00002, 0.00002, 0.00002, 1 << 20, 8},
  };
  int succeeded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    sim::InstallationConfig config = FileUnit();
    config.faults.seed = c.seed;
    config.faults.lossRate = c.loss;
    config.faults.corruptRate = c.corrupt;
    config.faults.insertRate = c.insert;
    FileRun run(config);
    run.options.debugOn = false;
    const auto data = RandomBytes(c.length, c.seed * 31);
    if (run.WriteWhole(kDrive, kFile, data)) {
      ++succeeded;
      ASSERT_NE(run.Stored(kDrive, kFile), nullptr);
      EXPECT_EQ(run.Stored(kDrive, kFile)->data, data);
    }
    run.Drives().files[{kDrive, 0x0207}].data = data;
    if (auto back = run.ReadWhole(kDrive, 0x0207)) {
      ++succeeded;
      EXPECT_EQ(*back, data);
    }
  }
  // The faults are light enough that most transfers get through.
  EXPECT_GT(succeeded, 8);
}

}  // namespace

namespace {

// The unit answers later than the program waits: the head is asked for again,
// the late frames still fill their slots, and the copies that come after a
// slot was released are dropped.
TEST(RemoteFiles, LateAndDuplicateDataFramesAreDropped) {
  sim::InstallationConfig config = FileUnit();
  config.faults.replyDelayMs = 150;  // longer than the program's 100 ms wait
  FileRun run(config);
  const auto data = RandomBytes(5000, 12);
  run.Drives().files[{kDrive, kFile}].data = data;
  auto back = run.ReadWhole(kDrive, kFile);
  ASSERT_TRUE(back) << run.console.out;
  EXPECT_EQ(*back, data);
  EXPECT_TRUE(run.Shows("READ MISSING FOR 00000000")) << run.console.out;
  EXPECT_GT(run.Requests(sim::kKindFileRead), uint64_t(5000 / 128 + 1));
}

// Extended write frames ('H' 04) for a file opened with extended framing on
// software 6.04 or later; plain 'G' frames otherwise.
TEST(RemoteFiles, ExtendedWriteFramesFollowTheConnectionFlag) {
  for (bool software604 : {false, true}) {
    SCOPED_TRACE(software604);
    FileRun run(FileUnit());
    run.files.software604OrLater = software604;
    std::string frames;
    run.driver->installation().SetLogger([&](const std::string& line) {
      if (line.find("RX ") != std::string::npos) frames += line + "\n";
    });
    const auto data = RandomBytes(600, 13);
    uint8_t result = 0;
    ASSERT_TRUE(run.files.CreateFile(run.unit, kDrive, kFile, true, result));
    for (uint32_t at = 0; at < 600; at += 128)
      ASSERT_TRUE(run.files.WriteFileRemote(run.unit, kDrive, kFile, at, std::min<uint32_t>(128, 600 - at),
                                            data.data() + at, result));
    ASSERT_TRUE(run.files.CloseFile(run.unit, kDrive, kFile, result));
    EXPECT_EQ(run.Stored(kDrive, kFile)->data, data);
    // Length header F1 N, then unit 05 and 'H' 04 '2' or 'G' '2'.
    EXPECT_EQ(frames.find(" 05 48 04 32 01 02 05") != std::string::npos, software604) << frames;
    EXPECT_EQ(frames.find(" 05 47 32 01 02 05") != std::string::npos, !software604) << frames;
  }
}

}  // namespace
