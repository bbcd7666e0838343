// The file checksums, the file CRC, the trailer checksum and the properties
// record; the program's sums against the stand-in unit's own reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/file_checksums.h"
#include "sim/drives.h"
#include "sim/random.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(FileSums, TheAbcVectors) {
  const auto abc = Bytes("abc");
  const fw::FileSums sums = fw::FileChecksums(abc.data(), abc.size());
  EXPECT_EQ(sums.Checksum1, 0x00636261u);
  EXPECT_EQ(sums.Checksum2, 0x00C6C4C2u);  // rotated by the 63 zero padding words
  EXPECT_EQ(sums.Checksum3, 0u);
  EXPECT_EQ(sums.Checksum4, 0u);
  EXPECT_EQ(fw::FileCrc(abc.data(), abc.size()), 0x4957);
  EXPECT_EQ(fw::TrailerChecksum(abc.data(), abc.size()), 0x25C5C462u);
}

TEST(FileSums, EmptyInputAndPaddingRounds) {
  EXPECT_EQ(fw::FileChecksums(nullptr, 0), fw::FileSums{});
  // A file of exactly 256 bytes has no padding round; one more byte adds a whole round.
  std::vector<uint8_t> data(257, 0x11);
  const fw::FileSums full = fw::FileChecksums(data.data(), 256);
  const fw::FileSums more = fw::FileChecksums(data.data(), 257);
  EXPECT_NE(full, more);
  EXPECT_EQ(more.Checksum1, full.Checksum1 + 0x11u);
}

// Two independent readings of the checksum definition: the program's and the
// stand-in unit's, over lengths around every boundary.
TEST(FileSums, ProgramAndUnitAgree) {
  sim::Random random(7);
  for (size_t length : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(255), size_t(256),
                        size_t(257), size_t(1023), size_t(1024), size_t(4099), size_t(65537)}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = random.Byte();
    const fw::FileSums p = fw::FileChecksums(data.data(), data.size());
    const sim::UnitFileSums u = sim::ComputeFileSums(data);
    EXPECT_EQ(u.size, int32_t(length));
    EXPECT_EQ(p.Checksum1, u.sum[0]);
    EXPECT_EQ(p.Checksum2, u.sum[1]);
    EXPECT_EQ(p.Checksum3, u.sum[2]);
    EXPECT_EQ(p.Checksum4, u.sum[3]);
  }
}

TEST(FileSums, TrailerChecksumFoldsAndOddBytes) {
  // An odd last byte is the high byte of a word: "ab" "c\0".
  const auto abc0 = Bytes(std::string("abc\0", 4));
  const auto abc = Bytes("abc");
  EXPECT_EQ(fw::TrailerChecksum(abc.data(), abc.size()), fw::TrailerChecksum(abc0.data(), abc0.size()));
  // Long runs of 0xFF fold without losing the sums (reference computed with 64-bit sums and a final mod 65535).
  for (size_t length : {size_t(718), size_t(719), size_t(720), size_t(5000)}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> data(length, 0xFF);
    uint64_t s1 = 0xFFFF, s2 = 0xFFFF;
    for (size_t i = 0; i < length; i += 2) {
      uint64_t w = uint64_t(data[i]) << 8 | (i + 1 < length ? data[i + 1] : 0);
      s1 += w;
      s2 += s1;
    }
    const uint32_t sum = fw::TrailerChecksum(data.data(), data.size());
    EXPECT_EQ((sum & 0xFFFF) % 0xFFFF, s1 % 0xFFFF);
    EXPECT_EQ((sum >> 16) % 0xFFFF, s2 % 0xFFFF);
  }
}

TEST(FileSums, CrcPropertyRecord) {
  struct Case {
    uint16_t crc;
    std::string record;
  };
  const Case cases[] = {
      {0, ""},                                    // a CRC of 0 stores nothing
      {0x00FF, std::string("\x01\x31\xFF", 3)},   // one byte, type 3
      {0x0100, std::string("\x01\x42\x01\x00", 4)},  // two bytes, type 4
      {0x4957, std::string("\x01\x42\x49\x57", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crc);
    EXPECT_EQ(fw::CrcProperties(c.crc), c.record);
    EXPECT_EQ(fw::PropertyValue(c.record, fw::kPropertyCrcKey), c.crc);
  }
  // Key 1 found after another entry; absent and cut-short records read 0.
  EXPECT_EQ(fw::PropertyValue(std::string("\x00\x32\xAA\xBB\x01\x31\x7F", 7), 1), 0x7Fu);
  EXPECT_EQ(fw::PropertyValue(std::string("\x02\x31\x05", 3), 1), 0u);
  EXPECT_EQ(fw::PropertyValue(std::string("\x01\x42\x49", 3), 1), 0u);
}

}  // namespace
