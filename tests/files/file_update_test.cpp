// File updates and update files against the stand-in unit: the comparison
// by size, checksums and CRC, the rewrite with its CRC property and verify,
// update files with their trailers, and the unit address by mode.
#include <gtest/gtest.h>

#include "files/file_checksums.h"
#include "files/file_update.h"
#include "files/files_fixture.h"

namespace {

using fwtest::FileRun;
using fwtest::FileUnit;
using fwtest::RandomBytes;

constexpr uint8_t kDrive = 1;
constexpr uint16_t kFile = 0x0411;

fw::UnitInfo Software(uint8_t id) {
  fw::UnitInfo u;
  u.Mode = fw::modeCorvanta;
  u.UnitId = id;
  u.SoftwareVersion = 611;
  return u;
}

TEST(FileUpdate, IsFileDifferentComparesSizeChecksumsThenCrc) {
  const auto data = RandomBytes(700, 21);
  const uint16_t crc = fw::FileCrc(data.data(), data.size());
  auto changed = data;
  changed[650] ^= 0x40;
  struct Case {
    const char* name;
    bool stored;
    std::vector<uint8_t> unitData;
    std::string properties;
    bool checkCrc;
    bool writeAlways;
    bool different;
    const char* says;
  };
  const Case cases[] = {
      {"missing file", false, {}, "", true, false, true, "RPC: GetFileAttributes"},
      {"same file and CRC", true, data, fw::CrcProperties(crc), true, false, false, "is up to date"},
      {"one byte changed", true, changed, fw::CrcProperties(crc), true, false, true, "checksums are different"},
      {"shorter", true, std::vector<uint8_t>(data.begin(), data.end() - 1), "", false, false, true,
       "checksums are different"},
      {"no CRC property", true, data, "", true, false, true, "Current file CRC=0000"},
      {"no CRC property, CRC not asked", true, data, "", false, false, false, "is up to date"},
      {"write always", true, data, fw::CrcProperties(crc), true, true, true, "Size=700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileRun run(FileUnit());
    run.options.writeAlways = c.writeAlways;
    if (c.stored) run.Drives().files[{kDrive, kFile}] = {c.unitData, {c.properties.begin(), c.properties.end()}};
    EXPECT_EQ(fw::IsFileDifferent(run.files, Software(5), kDrive, kFile, data.data(), 700, c.checkCrc), c.different);
    EXPECT_TRUE(run.Shows(c.says)) << run.console.out;
    // Write-always asks the unit nothing.
    EXPECT_EQ(run.Requests(fw::kGetFileAttributes), c.writeAlways ? 0u : 1u);
  }
}

TEST(FileUpdate, UpdateFileWritesTheBytesAndRecordsTheCrc) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    FileRun run(FileUnit());
    run.options.verifyOn = verify;
    const auto data = RandomBytes(1000, 22);
    ASSERT_TRUE(fw::UpdateFile(run.files, Software(5), kDrive, kFile, data.data(), 1000, true)) << run.console.out;
    const sim::StoredFile* f = run.Stored(kDrive, kFile);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->data, data);
    const std::string props(f->properties.begin(), f->properties.end());
    EXPECT_EQ(fw::PropertyValue(props, fw::kPropertyCrcKey), fw::FileCrc(data.data(), data.size()));
    EXPECT_TRUE(run.Shows("Updating Corvanta file 01:0411 1000 bytes\r\n"));
    EXPECT_EQ(run.Shows("Verifying new file\r\n"), verify);
    // The file now compares equal, CRC included.
    EXPECT_FALSE(fw::IsFileDifferent(run.files, Software(5), kDrive, kFile, data.data(), 1000, true));
    EXPECT_FALSE(run.files.OpenForReading() || run.files.OpenForWriting());
  }
}

TEST(FileUpdate, AZeroCrcStoresNoProperty) {
  // A file whose CRC is 0: find two bytes that give it.
  std::vector<uint8_t> data = {0x00, 0x00};
  for (uint32_t v = 0; v < 0x10000; ++v) {
    data = {uint8_t(v >> 8), uint8_t(v)};
    if (fw::FileCrc(data.data(), 2) == 0) break;
  }
  ASSERT_EQ(fw::FileCrc(data.data(), 2), 0);
  FileRun run(FileUnit());
  ASSERT_TRUE(fw::UpdateFile(run.files, Software(5), kDrive, kFile, data.data(), 2, true));
  EXPECT_TRUE(run.Stored(kDrive, kFile)->properties.empty());
  EXPECT_FALSE(fw::IsFileDifferent(run.files, Software(5), kDrive, kFile, data.data(), 2, true));
}

TEST(FileUpdate, UpdateFileVerifyEndsTheRunAtTheFirstDifference) {
  sim::InstallationConfig config = FileUnit();
  config.connected.drives.flipBytes.insert({{kDrive, kFile}, 300, 0});  // a flash cell that reads back wrong
  FileRun run(config);
  run.options.verifyOn = true;
  const auto data = RandomBytes(500, 23);
  EXPECT_THROW(fw::UpdateFile(run.files, Software(5), kDrive, kFile, data.data(), 500, false), fw::ProgramExit);
  EXPECT_TRUE(run.Shows("Fatal Error: Verify file failed at 000001002C\r\n")) << run.console.out;
}

TEST(FileUpdate, UpdateFilesCarryTheirTrailer) {
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  struct Case {
    fw::Trailer trailer;
    std::vector<uint8_t> stored;
  };
  const Case cases[] = {
      {fw::Trailer::None, {'a', 'b', 'c'}},
      {fw::Trailer::Crc, {'a', 'b', 'c', 0x49, 0x57}},
      {fw::Trailer::Checksum, {'a', 'b', 'c', 0x25, 0xC5, 0xC4, 0x62}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.trailer));
    FileRun run(FileUnit());
    run.options.verifyOn = true;
    ASSERT_TRUE(fw::SendFileToDrive(run.files, Software(5), kDrive, 259, abc.data(), 3, c.trailer)) << run.console.out;
    EXPECT_EQ(run.Stored(kDrive, 259)->data, c.stored);
    EXPECT_TRUE(run.Shows("Sending file 259 in drive 1 to unit 5\r\n"));
    EXPECT_TRUE(run.Shows("Verifying file...\r\n"));
    EXPECT_FALSE(run.Shows("File difference"));
  }
}

// An update file that reads back different is not delivered: every
// difference is shown, the read-back goes on to the end, and the send fails
// (the caller ends the run) rather than reporting a file the unit holds
// wrong as sent.
TEST(FileUpdate, SendFileToDriveVerifyReportsEveryDifferenceAndFails) {
  sim::InstallationConfig config = FileUnit();
  config.connected.drives.flipBytes.insert({{kDrive, 258}, 130, 0});
  config.connected.drives.flipBytes.insert({{kDrive, 258}, 290, 0});
  FileRun run(config);
  run.options.verifyOn = true;
  auto data = RandomBytes(300, 24);
  data[130] = 0x5A;
  data[290] = 0x0F;
  EXPECT_FALSE(fw::SendFileToDrive(run.files, Software(5), kDrive, 258, data.data(), 300, fw::Trailer::Checksum));
  EXPECT_TRUE(run.Shows("File difference at 130 expected:5A got:A5\r\n")) << run.console.out;
  EXPECT_TRUE(run.Shows("File difference at 290 expected:0F got:F0\r\n")) << run.console.out;
  EXPECT_EQ(run.Stored(kDrive, 258)->data.size(), 304u);
}

// A copy that ends early differs at its first missing byte: fatal for a
// unit file, a failed send for an update file.
TEST(FileUpdate, VerifyFindsACopyThatEndsEarly) {
  sim::InstallationConfig config = FileUnit();
  config.connected.drives.capacity[kDrive] = 1u << 20;
  const auto data = RandomBytes(256, 25);
  {
    FileRun run(config);
    run.options.verifyOn = true;
    run.Drives().truncateAfterClose[{kDrive, kFile}] = 128;
    EXPECT_THROW(fw::UpdateFile(run.files, Software(5), kDrive, kFile, data.data(), 256, false), fw::ProgramExit);
    EXPECT_TRUE(run.Shows("Verifying $00000080(128)\r\n"));
    EXPECT_TRUE(run.Shows("Fatal Error: Verify file failed at 0000008000\r\n")) << run.console.out;
  }
  {
    FileRun run(config);
    run.options.verifyOn = true;
    run.Drives().truncateAfterClose[{kDrive, 258}] = 200;
    EXPECT_FALSE(fw::SendFileToDrive(run.files, Software(5), kDrive, 258, data.data(), 256, fw::Trailer::None));
    EXPECT_TRUE(run.Shows("File difference at 200: the unit's copy ends there\r\n")) << run.console.out;
  }
}

TEST(FileUpdate, TheUnitAddressFollowsTheMode) {
  FileRun run(FileUnit());
  fw::UnitInfo u = Software(5);
  EXPECT_EQ(fw::FileCallAddress(run.rpc, u), 5);
  u.Mode = fw::modeFlashProgrammer;
  EXPECT_EQ(fw::FileCallAddress(run.rpc, u), run.rpc.bootLoaderAddress);
  for (uint8_t mode : {fw::modeUnknown, fw::modeCorvantaBootLoader, fw::modeBlankChip}) {
    u.Mode = mode;
    run.console.out.clear();
    EXPECT_THROW(fw::UpdateFile(run.files, u, kDrive, kFile, nullptr, 0, true), fw::ProgramExit);
    EXPECT_TRUE(run.Shows("Cannot perform this operation, the unit is not in the correct mode")) << run.console.out;
  }
}

}  // namespace

namespace {

// Update files sent with their trailers are installed by the unit at its next
// restart; a file with a wrong trailer is refused and the old software stays.
TEST(FileUpdate, UpdateFilesAreInstalledAtTheNextRestart) {
  struct Case {
    const char* name;
    bool corruptTrailer;
    const char* outcome;
  };
  const Case cases[] = {{"valid trailer", false, "software applied"}, {"wrong trailer", true, "software refused"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileRun run(FileUnit());
    const uint32_t oldChecksum = run.driver->installation().Connected().Config().softwareChecksum;
    // A small record stream: start 0, length 4, one record of 4 bytes at 0x1000, end.
    const std::vector<uint8_t> image = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0x10, 0, 0, 4, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(fw::SendFileToDrive(run.files, Software(5), 1, 259, image.data(), uint32_t(image.size()),
                                    fw::Trailer::Checksum));
    if (c.corruptTrailer) run.Drives().files[{1, 259}].data.back() ^= 1;
    run.driver->installation().Connected().Restart(false);
    run.clock.Sleep(1000);
    const sim::UnitConfig& now = run.driver->installation().Connected().Config();
    ASSERT_FALSE(now.drives.updates.empty());
    EXPECT_EQ(now.drives.updates.back(), c.outcome);
    EXPECT_EQ(run.Stored(1, 259), nullptr);  // taken off the drive either way
    if (c.corruptTrailer) {
      EXPECT_EQ(now.softwareChecksum, oldChecksum);
    } else {
      EXPECT_EQ(now.softwareChecksum, 0x04030201u);
    }
  }
  // The programmer file carries a CRC trailer.
  FileRun run(FileUnit());
  const std::vector<uint8_t> programmer = {9, 8, 7, 6, 5};
  ASSERT_TRUE(fw::SendFileToDrive(run.files, Software(5), 0xC1, 0, programmer.data(), 5, fw::Trailer::Crc));
  run.driver->installation().Connected().Restart(false);
  run.clock.Sleep(1000);
  EXPECT_EQ(run.driver->installation().Connected().Config().drives.updates.back(), "programmer applied");
}

}  // namespace
