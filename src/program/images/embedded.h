// The firmware folder as the build embedded it: read-only data inside the
// program, referred to in place for the whole run, never copied.
//
// Defined by generated code (firmware_tables.cpp and firmware_blobs.S in the
// build folder, made by tools/fw_pack.cpp); the file order is the catalogue's
// (catalogue_rows.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fw::images {

struct EmbeddedFile {
  const uint8_t* begin;  // first byte
  const uint8_t* end;    // the assembler's end label, one past the last byte
  uint32_t size;         // the size the embedding step read from the file
};

// Expected SoftwareChecksum and SoftwareCrc of a unit that runs the carried
// software of its unit kind and MCU type (image_checksum.h), worked out from
// the embedded software images when the program was built.
struct ExpectedSumsRow {
  uint8_t unitKind;
  int8_t mcuType;
  uint32_t checksum;
  uint16_t crc;
};

// Every embedded file, in catalogue order (kFileCount of them).
std::span<const EmbeddedFile> EmbeddedFiles();
// One row per software image of the catalogue.
std::span<const ExpectedSumsRow> ExpectedSoftwareSumsTable();
// True when the build embedded the generated development set rather than a
// vendor's firmware folder.
bool EmbeddedSetIsDevelopmentSet();

}  // namespace fw::images
