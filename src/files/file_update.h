// File updates and update files: whether a unit's file differs from a new
// one (size and the four checksums, then the CRC kept in its properties),
// rewriting a file with its CRC recorded, and sending an update file that
// the unit's software installs itself, with a CRC or checksum trailer.
//
// The calls go to the unit's own address while its software runs, and to the
// boot-loader address while the flash programmer runs; in any other mode the
// run ends with "Cannot perform this operation, the unit is not in the
// correct mode".
#pragma once

#include <cstdint>

#include "files/remote_file.h"
#include "unit/unit_info.h"

namespace fw {

enum class Trailer : uint8_t { None = 0, Crc = 1, Checksum = 2 };

// The unit address for file calls on this unit (ends the run in a wrong mode).
uint8_t FileCallAddress(Rpc& rpc, const UnitInfo& unit);

// True when the file must be written: write-always (-w) is set, the unit
// cannot describe its file, or size, checksums (or, with checkCrc, the CRC
// property) differ.
bool IsFileDifferent(RemoteFiles& files, const UnitInfo& unit, uint8_t drive, uint16_t file, const uint8_t* bytes,
                     uint32_t length, bool checkCrc);

// Writes the file in windowed blocks, records its CRC (addCrc), closes it,
// and with verify (-v) reads it back: the first difference ends the run with
// "Verify file failed at " + position.
bool UpdateFile(RemoteFiles& files, const UnitInfo& unit, uint8_t drive, uint16_t file, const uint8_t* bytes,
                uint32_t length, bool addCrc);

// Sends an update file with its trailer after the data: the file CRC as a
// big-endian u16 (Trailer::Crc) or the trailer checksum as a big-endian u32
// (Trailer::Checksum). The verify (-v) reports differences without failing.
bool SendFileToDrive(RemoteFiles& files, const UnitInfo& unit, uint8_t drive, uint16_t file, const uint8_t* bytes,
                     uint32_t length, Trailer trailer);

}  // namespace fw
