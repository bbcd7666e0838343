// The catalogue as the program uses it: the embedded bytes of each row, and
// the lookups that selection and the update sequence build on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "program/images/catalogue_rows.h"
#include "program/images/image_checksum.h"

namespace fw::images {

using Bytes = std::span<const uint8_t>;

// The embedded bytes of file `index` of the catalogue order.
Bytes FileBytes(std::size_t index);

// The programmer for an MCU type, unit kind, generation and variant; nullptr
// when the catalogue has none. Rows for "any" unit kind match every kind.
const ProgrammerRow* FindProgrammer(int mcuType, int unitKind, int generation, bool large);
const BootLoaderRow* FindBootLoader(int mcuType, int unitKind);
const SoftwareRow* FindSoftware(int unitKind, int mcuType);

Bytes ImageOf(const ProgrammerRow& row);
Bytes ImageOf(const BootLoaderRow& row);
Bytes ImageOf(const SoftwareRow& row);

// What a unit running the carried software of this kind and MCU reports as
// SoftwareChecksum and SoftwareCrc; nothing when no software is carried for it.
std::optional<SoftwareSums> ExpectedSoftwareSums(int unitKind, int mcuType);

// A file for a unit's flash drive.
struct DriveFile {
  FileKind kind;
  uint8_t drive;
  uint16_t fileNumber;
  Bytes bytes;
};

// The files of a set, in catalogue order.
std::vector<DriveFile> DriveFiles(ResourceSet set);
// The language set of a card (card 647 by MCU type); nothing for other cards.
std::optional<ResourceSet> LanguageSetFor(int cardNumber, int mcuType);

}  // namespace fw::images
