// The sums that describe a unit file: the four file checksums the unit
// reports for a stored file, the file CRC kept in its properties, the
// Fletcher-32 trailer of update files, and the properties record itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fw {

struct FileSums {
  uint32_t Checksum1 = 0;
  uint32_t Checksum2 = 0;
  uint32_t Checksum3 = 0;
  uint32_t Checksum4 = 0;
  bool operator==(const FileSums&) const = default;
};

// Little-endian 32-bit words, a partial last word completed with zeros and
// the stream padded with zero words to a multiple of 64 words; the words
// are spread over the four sums by their index mod 4.
FileSums FileChecksums(const uint8_t* bytes, size_t length);

// CRC-16/MODBUS of the bytes with its two bytes exchanged, so that written
// big-endian it puts the CRC's low byte first.
uint16_t FileCrc(const uint8_t* bytes, size_t length);

// Fletcher-32 over big-endian 16-bit words (an odd last byte is a high
// byte), sums starting at 0xFFFF: sum2 * 65536 + sum1.
uint32_t TrailerChecksum(const uint8_t* bytes, size_t length);

// Properties record: entries of key, (type << 4 | length), value big-endian.
// The file CRC lives under key 1: type 3 with one byte up to 255, else type
// 4 with two bytes; a CRC of 0 stores no entry.
constexpr uint8_t kPropertyCrcKey = 1;
std::string CrcProperties(uint16_t crc);
// The unsigned value under `key` (0 when absent or the record is cut short).
uint32_t PropertyValue(const std::string& properties, uint8_t key);

}  // namespace fw
