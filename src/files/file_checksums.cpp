/*
 * Computes the sums that describe a unit file: four interleaved 32-bit sums over zero-padded
 * little-endian words, the file CRC from the link's CRC register, a Fletcher-32 trailer over
 * 16-bit words, and the properties record that carries the CRC, with a reader for its entries.
 */
#include "files/file_checksums.h"

#include "link/crc.h"

namespace fw {

namespace {

uint32_t RotateRight(uint32_t x) { return (x >> 1) | (x << 31); }

constexpr size_t kWordsPerRound = 64;
constexpr uint32_t kFletcherFoldWords = 359;

uint32_t Fold(uint32_t x) { return (x & 0xFFFF) + (x >> 16); }

}  // namespace

FileSums FileChecksums(const uint8_t* bytes, size_t length) {
  FileSums s;
  size_t words = (length + 3) / 4;
  // Padding changes the result, because zero words still rotate Checksum2 and Checksum3. A 5-byte
  // file gives 2 words, padded to 64, so 62 zero words follow.
  size_t padded = (words + kWordsPerRound - 1) / kWordsPerRound * kWordsPerRound;
  for (size_t i = 0; i < padded; ++i) {
    uint32_t w = 0;
    for (size_t b = 0; b < 4; ++b) {
      size_t at = i * 4 + b;
      if (at < length) w |= uint32_t(bytes[at]) << (8 * b);
    }
    // Each sum takes two of every four words: words 0 and 2 go to Checksum1, 0 and 3 to Checksum2,
    // 1 and 2 to Checksum3, and 1 and 3 to Checksum4.
    switch (i % 4) {
      case 0:
        s.Checksum1 += w;
        s.Checksum2 = RotateRight(s.Checksum2) ^ w;
        break;
      case 1:
        s.Checksum3 = RotateRight(s.Checksum3) ^ w;
        s.Checksum4 += w;
        break;
      case 2:
        s.Checksum1 += w;
        s.Checksum3 = RotateRight(s.Checksum3) ^ w;
        break;
      default:
        s.Checksum2 = RotateRight(s.Checksum2) ^ w;
        s.Checksum4 += w;
        break;
    }
  }
  return s;
}

uint16_t FileCrc(const uint8_t* bytes, size_t length) {
  CrcRegister crc;
  // The value of this first Take is discarded; only the value taken after feeding is returned.
  crc.Take();
  crc.Feed(bytes, length);
  return crc.Take();
}

uint32_t TrailerChecksum(const uint8_t* bytes, size_t length) {
  uint32_t sum1 = 0xFFFF;
  uint32_t sum2 = 0xFFFF;
  uint32_t inRound = 0;
  for (size_t i = 0; i < length; i += 2) {
    uint32_t word = uint32_t(bytes[i]) << 8;
    if (i + 1 < length) word |= bytes[i + 1];
    sum1 += word;
    sum2 += sum1;
    // Folding every 359 words, the usual Fletcher-32 bound, keeps both sums within 32 bits.
    // Example: bytes 01 02 03 leave sum1 0x10401 and sum2 0x30501, which fold to 0x0402 and
    // 0x0504, giving 0x05040402.
    if (++inRound == kFletcherFoldWords) {
      sum1 = Fold(sum1);
      sum2 = Fold(sum2);
      inRound = 0;
    }
  }
  sum1 = Fold(Fold(sum1));
  sum2 = Fold(Fold(sum2));
  return (sum2 << 16) | sum1;
}

std::string CrcProperties(uint16_t crc) {
  std::string record;
  if (crc == 0) return record;
  record += char(kPropertyCrcKey);
  // CRC 0x00AB gives the bytes 01 31 AB; CRC 0x1234 gives 01 42 12 34.
  if (crc <= 0xFF) {
    record += char(0x31);
    record += char(crc);
  } else {
    record += char(0x42);
    record += char(crc >> 8);
    record += char(crc & 0xFF);
  }
  return record;
}

uint32_t PropertyValue(const std::string& properties, uint8_t key) {
  size_t at = 0;
  while (at + 2 <= properties.size()) {
    uint8_t k = uint8_t(properties[at]);
    // The low nibble is the value length. An entry whose value runs past the end gives 0, the
    // first entry with the key wins, and only its first four value bytes count.
    size_t n = uint8_t(properties[at + 1]) & 0x0F;
    if (at + 2 + n > properties.size()) return 0;
    if (k == key) {
      uint32_t v = 0;
      for (size_t i = 0; i < n && i < 4; ++i) v = (v << 8) | uint8_t(properties[at + 2 + i]);
      return v;
    }
    at += 2 + n;
  }
  return 0;
}

}  // namespace fw
