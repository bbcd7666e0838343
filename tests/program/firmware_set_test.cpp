// The embedded firmware set: every catalogue file is there, in place, the
// catalogue's size; every programmer, boot loader and software image is a
// well-formed record stream laid out for its MCU; the expected checksum table
// is what the carried software images sum up to.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "program/images/catalogue.h"
#include "program/images/embedded.h"
#include "program/images/image_checksum.h"
#include "program/images/record_stream.h"

namespace {

using namespace fw::images;

// Backup area by MCU type, inclusive (the flash programming's table).
struct BackupArea {
  uint32_t start;
  uint32_t end;
};
BackupArea BackupAreaOf(int mcu) {
  if (mcu == 6 || mcu == 7) return {0x1A000400, 0x1A0005FF};
  return {0x00000300, 0x000003FF};
}
uint16_t BackupAreaSizeOf(int mcu) { return (mcu == 6 || mcu == 7) ? 512 : 256; }

// LPC43xx: addresses below 0x1A000000 reach flash bank A through the alias at 0.
uint32_t FlashAddress(int mcu, uint32_t address) {
  return ((mcu == 6 || mcu == 7) && address < 0x1A000000) ? address + 0x1A000000 : address;
}

struct Record {
  uint32_t address;
  std::size_t length;
};
std::vector<Record> RecordsOf(Bytes image) {
  std::vector<Record> out;
  RecordStream stream(image);
  if (!stream.ReadHeader()) return out;
  StreamRecord r;
  while (stream.Next(r) == RecordStream::Step::Record) out.push_back({r.loadAddress, r.payload.size()});
  return out;
}

TEST(FirmwareSet, EveryCatalogueFileIsEmbeddedInPlace) {
  const auto files = EmbeddedFiles();
  ASSERT_EQ(files.size(), kFileCount);
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const CatalogueFile file = FileAt(i);
    EXPECT_EQ(static_cast<std::size_t>(files[i].end - files[i].begin), files[i].size) << file.path;
    if (EmbeddedSetIsDevelopmentSet()) {
      EXPECT_EQ(files[i].size, file.size) << file.path;
    }
    // FileBytes hands out the embedded bytes themselves, never a copy.
    EXPECT_EQ(FileBytes(i).data(), files[i].begin) << file.path;
  }
  EXPECT_TRUE(FileBytes(kFileCount).empty());
}

TEST(FirmwareSet, NoTwoFilesAreAlike) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const Bytes b = FileBytes(i);
    EXPECT_TRUE(seen.emplace(b.begin(), b.end()).second) << FileAt(i).path;
  }
}

TEST(FirmwareSet, RecordStreamsAreWellFormed) {
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const CatalogueFile file = FileAt(i);
    if (!IsRecordStream(file.kind)) continue;
    const Bytes image = FileBytes(i);
    const StreamSummary s = SummariseStream(image);
    ASSERT_EQ(s.error, StreamError::None) << file.path << ": " << Describe(s.error);
    EXPECT_GT(s.records, 0u) << file.path;
    if (!EmbeddedSetIsDevelopmentSet()) continue;
    EXPECT_EQ(s.endOffset, image.size()) << file.path << ": bytes after the end marker";
    EXPECT_EQ(s.payloadBytes, s.totalLength) << file.path;
    // Every transfer mode takes records of up to 128 bytes.
    for (const Record& r : RecordsOf(image)) ASSERT_LE(r.length, 128u) << file.path;
  }
}

TEST(FirmwareSet, DevelopmentPayloadsDoNotCompress) {
  if (!EmbeddedSetIsDevelopmentSet()) GTEST_SKIP() << "a vendor's firmware folder is embedded";
  // An even spread of byte values in what is sent as stored (a stream's
  // payload, a drive file's bytes): no value takes much more than its share.
  for (std::size_t i = 0; i < kFileCount; ++i) {
    std::array<std::size_t, 256> counts{};
    std::size_t total = 0;
    auto count = [&](Bytes bytes) {
      for (uint8_t v : bytes) ++counts[v];
      total += bytes.size();
    };
    if (IsRecordStream(FileAt(i).kind)) {
      RecordStream stream(FileBytes(i));
      ASSERT_TRUE(stream.ReadHeader());
      StreamRecord r;
      while (stream.Next(r) == RecordStream::Step::Record) count(r.payload);
    } else {
      count(FileBytes(i));
    }
    const std::size_t most = *std::max_element(counts.begin(), counts.end());
    EXPECT_LT(most, 3 * total / 2 / 256 + 32) << FileAt(i).path;
  }
}

TEST(FirmwareSet, BootLoadersStayInTheBootBlockAroundTheBackupArea) {
  for (std::size_t i = 0; i < kBootLoaderCount; ++i) {
    const auto& row = kBootLoaders[i];
    const auto records = RecordsOf(ImageOf(row));
    ASSERT_FALSE(records.empty()) << row.path;
    const BackupArea area = BackupAreaOf(row.mcuType);
    for (const Record& r : records) {
      // Ends at or below 0x4000 in the low 24 bits: the programming sequence erases nothing ahead.
      EXPECT_LE(((r.address + r.length - 1) & 0xFFFFFF), 0x4000u) << row.path;
      const uint32_t flash = FlashAddress(row.mcuType, r.address);
      EXPECT_TRUE(flash + r.length <= area.start || flash > area.end) << row.path << " overwrites the backup area";
    }
  }
}

// The write-back rule of MCU flash programming: the backup fields are restored
// after a record at the bottom of flash (address below the backup-area size)
// and before the first later record starting above the backup area's end.
TEST(FirmwareSet, BootLoaderWritingTriggersTheBackupWriteBackOnce) {
  for (const auto& row : kBootLoaders) {
    const uint16_t size = BackupAreaSizeOf(row.mcuType);
    const uint32_t end = BackupAreaOf(row.mcuType).end;
    int writeBacks = 0;
    bool due = false;
    bool dropped = false;
    for (const Record& r : RecordsOf(ImageOf(row))) {
      if (due && end < r.address) {
        ++writeBacks;
        due = false;
        dropped = true;
      }
      if (!dropped && (r.address & ~uint32_t(size - 1)) == 0) due = true;
    }
    EXPECT_EQ(writeBacks, 1) << row.path;
  }
}

TEST(FirmwareSet, SoftwareLiesAboveTheBootBlock) {
  for (const auto& row : kSoftware) {
    const auto records = RecordsOf(ImageOf(row));
    ASSERT_FALSE(records.empty()) << row.path;
    // Above the 16 KiB boot block at the start of flash (LPC43xx: bank A).
    const uint32_t bootBlockEnd = (row.mcuType == 6 || row.mcuType == 7) ? 0x1A004000 : 0x4000;
    EXPECT_EQ(records.front().address, bootBlockEnd) << row.path;
    uint64_t next = 0;
    for (const Record& r : records) {
      EXPECT_GE(r.address, bootBlockEnd) << row.path;
      EXPECT_GE(r.address, next) << row.path << ": records out of address order";
      next = uint64_t{r.address} + r.length;
    }
    // The programming sequence erases ahead of a software image.
    EXPECT_GT((records.back().address + records.back().length - 1) & 0xFFFFFF, 0x4000u) << row.path;
  }
}

// Flash address ranges by MCU type; a programmer runs from RAM, never from these.
struct Range {
  uint64_t start;
  uint64_t end;
};
std::vector<Range> FlashRanges(int mcu) {
  switch (mcu) {
    case 2: return {{0x0, 0x20000}};
    case 6:
    case 7: return {{0x0, 0x80000}, {0x1A000000, 0x1B080000}};
    case 8: return {{0x0, 0x80000}, {0x08000000, 0x08200000}};
    default: return {{0x0, 0x80000}};
  }
}

TEST(FirmwareSet, ProgrammersLoadIntoRamAndStartInside) {
  for (const auto& row : kProgrammers) {
    for (const Record& r : RecordsOf(ImageOf(row))) {
      for (const Range& flash : FlashRanges(row.mcuType)) {
        EXPECT_TRUE(r.address + r.length <= flash.start || r.address >= flash.end) << row.path;
      }
    }
    const Bytes image = ImageOf(row);
    const StreamSummary s = SummariseStream(image);
    ASSERT_EQ(s.error, StreamError::None) << row.path;
    const uint32_t entry = s.entryAddress & ~1u;  // the Thumb bit
    EXPECT_GE(entry, s.lowestAddress) << row.path;
    EXPECT_LT(entry, s.highestEnd) << row.path;
  }
}

TEST(SoftwareSums, DefinitionOnKnownBytes) {
  const uint8_t five[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  EXPECT_EQ(SoftwareSumsOf(five).checksum, 0x04030201u + 0x05u);
  const std::string check = "123456789";
  const auto sums = SoftwareSumsOf({reinterpret_cast<const uint8_t*>(check.data()), check.size()});
  EXPECT_EQ(sums.crc, 0x4B37);  // CRC-16/MODBUS check value
  EXPECT_EQ(SoftwareSumsOf({}), (SoftwareSums{0, 0xFFFF}));
  // Words carry across piece boundaries: pieces sum as the whole.
  const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x80, 0x7F};
  for (std::size_t split = 0; split <= sizeof bytes; ++split) {
    SoftwareSumBuilder b;
    b.Add({bytes, split});
    b.Add({bytes + split, sizeof bytes - split});
    EXPECT_EQ(b.Result(), SoftwareSumsOf(bytes)) << split;
  }
}

TEST(SoftwareSums, TableIsRecomputedFromTheEmbeddedImages) {
  ASSERT_EQ(ExpectedSoftwareSumsTable().size(), kSoftwareCount);
  for (const auto& row : kSoftware) {
    // What a unit holds after the image's records were written: their payloads in order.
    SoftwareSumBuilder flash;
    RecordStream stream(ImageOf(row));
    ASSERT_TRUE(stream.ReadHeader());
    StreamRecord rec;
    while (stream.Next(rec) == RecordStream::Step::Record) flash.Add(rec.payload);
    ASSERT_EQ(stream.error(), StreamError::None);
    const auto expected = ExpectedSoftwareSums(row.unitKind, row.mcuType);
    ASSERT_TRUE(expected.has_value()) << row.path;
    EXPECT_EQ(*expected, flash.Result()) << row.path;
    EXPECT_EQ(SoftwareSumsOfImage(ImageOf(row)), expected) << row.path;
  }
  EXPECT_FALSE(ExpectedSoftwareSums(1, 5).has_value());
  EXPECT_FALSE(ExpectedSoftwareSums(4, 7).has_value());
}

TEST(SoftwareSums, MalformedImageHasNoSums) {
  const uint8_t truncated[] = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0x40, 0, 0, 4, 1, 2};
  EXPECT_FALSE(SoftwareSumsOfImage(truncated).has_value());
}

TEST(DriveFiles, SetsHoldTheirFilesInOrder) {
  struct Case {
    ResourceSet set;
    std::vector<uint16_t> numbers;
  };
  std::vector<uint16_t> fonts16, fonts17;
  for (uint16_t n = 0x1C0; n <= 0x1CF; ++n) fonts16.push_back(n);
  fonts17 = fonts16;
  fonts17.push_back(0x1D0);
  const std::vector<uint16_t> languages = {0x1E0, 0x1E1, 0x1E2, 0x1E3, 0x1E5, 0x1E6, 0x1EA};
  const Case cases[] = {
      {ResourceSet::Language648, languages},        {ResourceSet::Language659, languages},
      {ResourceSet::Language653, languages},        {ResourceSet::Language647Lpc2478, languages},
      {ResourceSet::Language647, languages},        {ResourceSet::Images647, {0x100}},
      {ResourceSet::Images653, {0x100}},            {ResourceSet::Fonts647, fonts16},
      {ResourceSet::Fonts653, fonts17},             {ResourceSet::Fieldbus, {0x1B0, 0x1B1, 0x1B2, 0x1B3}},
  };
  for (const Case& c : cases) {
    const auto files = DriveFiles(c.set);
    std::vector<uint16_t> numbers;
    for (const auto& f : files) {
      numbers.push_back(f.fileNumber);
      EXPECT_EQ(f.drive, 1);
      EXPECT_FALSE(f.bytes.empty());
    }
    EXPECT_EQ(numbers, c.numbers) << int(c.set);
  }
  if (EmbeddedSetIsDevelopmentSet()) {
    EXPECT_EQ(DriveFiles(ResourceSet::Images647)[0].bytes.size(), 154387u);
  }
}

TEST(DriveFiles, LanguageSetByCardAndMcu) {
  EXPECT_EQ(LanguageSetFor(647, 3), ResourceSet::Language647Lpc2478);
  EXPECT_EQ(LanguageSetFor(647, 7), ResourceSet::Language647);
  EXPECT_EQ(LanguageSetFor(648, 5), ResourceSet::Language648);
  EXPECT_EQ(LanguageSetFor(653, 6), ResourceSet::Language653);
  EXPECT_EQ(LanguageSetFor(659, 6), ResourceSet::Language659);
  EXPECT_FALSE(LanguageSetFor(649, 5).has_value());
}

// Card 653's image file and 17 fonts go to the unit as one pack built in a
// 4,194,305-byte buffer: file number, length, data and CRC per entry, two zero
// bytes at the end.
TEST(DriveFiles, Card653ResourcePackFitsItsBuffer) {
  std::size_t packed = 2;
  for (ResourceSet set : {ResourceSet::Images653, ResourceSet::Fonts653}) {
    for (const auto& f : DriveFiles(set)) packed += 2 + 4 + f.bytes.size() + 2;
  }
  EXPECT_LE(packed, 4194305u);
}

}  // namespace
