/*
 * Turns catalogue rows into their embedded bytes and answers the lookups built on them. Each Find
 * function scans its table in order and returns the first matching row or nullptr. ImageOf and
 * DriveFiles rebuild a row's index in the common file order from its position in its own table.
 * FileBytes then takes that index into the embedded files.
 */
#include "program/images/catalogue.h"

#include "program/images/embedded.h"

namespace fw::images {

Bytes FileBytes(std::size_t index) {
  const auto files = EmbeddedFiles();
  // An index past the embedded files yields an empty span rather than failing.
  if (index >= files.size()) return {};
  return {files[index].begin, files[index].size};
}

const ProgrammerRow* FindProgrammer(int mcuType, int unitKind, int generation, bool large) {
  // The first match in table order wins. A kAnyUnitKind row accepts every unitKind.
  for (const auto& row : kProgrammers) {
    if (row.mcuType == mcuType && row.generation == generation && row.large == large &&
        (row.unitKind == kAnyUnitKind || row.unitKind == unitKind)) {
      return &row;
    }
  }
  return nullptr;
}

const BootLoaderRow* FindBootLoader(int mcuType, int unitKind) {
  for (const auto& row : kBootLoaders) {
    if (row.mcuType == mcuType && (row.unitKind == kAnyUnitKind || row.unitKind == unitKind)) return &row;
  }
  return nullptr;
}

const SoftwareRow* FindSoftware(int unitKind, int mcuType) {
  for (const auto& row : kSoftware) {
    if (row.unitKind == unitKind && row.mcuType == mcuType) return &row;
  }
  return nullptr;
}

Bytes ImageOf(const ProgrammerRow& row) { return FileBytes(static_cast<std::size_t>(&row - kProgrammers)); }
Bytes ImageOf(const BootLoaderRow& row) {
  // The row must be an element of kBootLoaders. For example, kBootLoaders[2] maps to file 32 + 2 =
  // 34, since there are 32 programmers.
  return FileBytes(kFirstBootLoader + static_cast<std::size_t>(&row - kBootLoaders));
}
Bytes ImageOf(const SoftwareRow& row) {
  return FileBytes(kFirstSoftware + static_cast<std::size_t>(&row - kSoftware));
}

std::optional<SoftwareSums> ExpectedSoftwareSums(int unitKind, int mcuType) {
  for (const auto& row : ExpectedSoftwareSumsTable()) {
    if (row.unitKind == unitKind && row.mcuType == mcuType) return SoftwareSums{row.checksum, row.crc};
  }
  return std::nullopt;
}

std::vector<DriveFile> DriveFiles(ResourceSet set) {
  std::vector<DriveFile> files;
  for (std::size_t i = 0; i < kResourceCount; ++i) {
    const auto& row = kResources[i];
    // The file index is kFirstResource + i, so the bytes follow the same order as FileAt.
    if (row.set == set) files.push_back({row.kind, row.drive, row.fileNumber, FileBytes(kFirstResource + i)});
  }
  return files;
}

std::optional<ResourceSet> LanguageSetFor(int cardNumber, int mcuType) {
  switch (cardNumber) {
    case 647: return mcuType == 3 ? ResourceSet::Language647Lpc2478 : ResourceSet::Language647;
    case 648: return ResourceSet::Language648;
    case 653: return ResourceSet::Language653;
    case 659: return ResourceSet::Language659;
    default: return std::nullopt;
  }
}

}  // namespace fw::images
