// The firmware catalogue: every file the program carries, which unit it
// serves, where it lives in the firmware folder and how large the
// development set makes it.
//
// Header-only and free of program dependencies: the build tools under tools/
// (the development-set generator and the embedding step) include it too, so
// the folder layout, the file order and the sizes are written down once.
//
// File order: programmers, boot loaders, unit software, then the drive files.
// The embedding step emits the files in exactly this order; FileAt(i) and the
// embedded file i are the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace fw::images {

// Unit kind "any" in a catalogue row.
inline constexpr uint8_t kAnyUnitKind = 0;

enum class FileKind : uint8_t {
  Programmer,  // record stream, loaded into the unit's RAM
  BootLoader,  // record stream, written into MCU flash
  Software,    // record stream, written into MCU flash
  Language,    // drive file
  ImageFile,   // drive file
  Font,        // drive file
  Fieldbus,    // drive file (EDS, GSDML, GSD)
};

constexpr bool IsRecordStream(FileKind kind) {
  return kind == FileKind::Programmer || kind == FileKind::BootLoader || kind == FileKind::Software;
}

// Flash programmers. One row per generation: where two generations share a
// model, each has its own image.
struct ProgrammerRow {
  int8_t mcuType;
  uint8_t unitKind;  // kAnyUnitKind or 1..3
  int8_t generation;  // BootLoaderVersion: 2, 3 or 4
  bool large;         // the large-packet variant (BufferSize above 128)
  uint32_t size;      // size of the development-set file
  const char* traceName;
  const char* path;  // relative to the firmware folder
};

inline constexpr ProgrammerRow kProgrammers[] = {
    {2, kAnyUnitKind, 2, false, 6144, "H8S2145 C2", "programmers/h8s2145_c2.bin"},
    {2, kAnyUnitKind, 3, false, 6144, "H8S2145 C3", "programmers/h8s2145_c3.bin"},
    {5, 2, 3, false, 30610, "KX2 LPC1768 C3", "programmers/kx2_lpc1768_c3.bin"},
    {5, 2, 4, false, 30610, "KX2 LPC1768 C4", "programmers/kx2_lpc1768_c4.bin"},
    {5, 2, 3, true, 29260, "KX2 LPC1768 LARGE C3", "programmers/kx2_lpc1768_large_c3.bin"},
    {5, 2, 4, true, 29260, "KX2 LPC1768 LARGE C4", "programmers/kx2_lpc1768_large_c4.bin"},
    {5, 3, 3, false, 29980, "KN2 LPC1768 C3", "programmers/kn2_lpc1768_c3.bin"},
    {5, 3, 4, false, 29980, "KN2 LPC1768 C4", "programmers/kn2_lpc1768_c4.bin"},
    {5, 3, 3, true, 28660, "KN2 LPC1768 LARGE C3", "programmers/kn2_lpc1768_large_c3.bin"},
    {5, 3, 4, true, 28660, "KN2 LPC1768 LARGE C4", "programmers/kn2_lpc1768_large_c4.bin"},
    {3, kAnyUnitKind, 3, false, 34432, "KE2 LPC2478 C3", "programmers/ke2_lpc2478_c3.bin"},
    {3, kAnyUnitKind, 4, false, 34432, "KE2 LPC2478 C4", "programmers/ke2_lpc2478_c4.bin"},
    {3, kAnyUnitKind, 3, true, 32920, "KE2 LPC2478 LARGE C3", "programmers/ke2_lpc2478_large_c3.bin"},
    {3, kAnyUnitKind, 4, true, 32920, "KE2 LPC2478 LARGE C4", "programmers/ke2_lpc2478_large_c4.bin"},
    {4, kAnyUnitKind, 3, false, 30988, "KX2 LPC4078 C3", "programmers/kx2_lpc4078_c3.bin"},
    {4, kAnyUnitKind, 4, false, 30988, "KX2 LPC4078 C4", "programmers/kx2_lpc4078_c4.bin"},
    {4, kAnyUnitKind, 3, true, 29620, "KX2 LPC4078 LARGE C3", "programmers/kx2_lpc4078_large_c3.bin"},
    {4, kAnyUnitKind, 4, true, 29620, "KX2 LPC4078 LARGE C4", "programmers/kx2_lpc4078_large_c4.bin"},
    {7, 1, 3, false, 33374, "KE2 LPC4357 C3", "programmers/ke2_lpc4357_c3.bin"},
    {7, 1, 4, false, 33374, "KE2 LPC4357 C4", "programmers/ke2_lpc4357_c4.bin"},
    {7, 1, 3, true, 31904, "KE2 LPC4357 LARGE C3", "programmers/ke2_lpc4357_large_c3.bin"},
    {7, 1, 4, true, 31904, "KE2 LPC4357 LARGE C4", "programmers/ke2_lpc4357_large_c4.bin"},
    {6, 1, 3, false, 42032, "KE3 LPC4337 C3", "programmers/ke3_lpc4337_c3.bin"},
    {6, 1, 4, false, 42032, "KE3 LPC4337 C4", "programmers/ke3_lpc4337_c4.bin"},
    {6, 1, 3, true, 40178, "KE3 LPC4337 LARGE C3", "programmers/ke3_lpc4337_large_c3.bin"},
    {6, 1, 4, true, 40178, "KE3 LPC4337 LARGE C4", "programmers/ke3_lpc4337_large_c4.bin"},
    {6, 2, 3, false, 31470, "KX4 LPC4337 C3", "programmers/kx4_lpc4337_c3.bin"},
    {6, 2, 4, false, 31470, "KX4 LPC4337 C4", "programmers/kx4_lpc4337_c4.bin"},
    {6, 2, 3, true, 30084, "KX4 LPC4337 LARGE C3", "programmers/kx4_lpc4337_large_c3.bin"},
    {6, 2, 4, true, 30084, "KX4 LPC4337 LARGE C4", "programmers/kx4_lpc4337_large_c4.bin"},
    {8, kAnyUnitKind, 4, false, 40842, "Kx00 STM32H743XIH C4", "programmers/kx00_stm32h743xih_c4.bin"},
    {8, kAnyUnitKind, 4, true, 39048, "Kx00 STM32H743XIH LARGE C4",
     "programmers/kx00_stm32h743xih_large_c4.bin"},
};

// Boot loaders, by MCU type and unit kind.
struct BootLoaderRow {
  int8_t mcuType;
  uint8_t unitKind;  // kAnyUnitKind or 1..3
  uint32_t size;
  const char* path;
};

inline constexpr BootLoaderRow kBootLoaders[] = {
    {3, kAnyUnitKind, 13348, "bootloaders/lpc2478.bin"},
    {4, kAnyUnitKind, 12324, "bootloaders/lpc4078.bin"},
    {5, 2, 12068, "bootloaders/lpc1768_transmitter.bin"},
    {5, 3, 12324, "bootloaders/lpc1768_iounit.bin"},
    {6, 1, 14372, "bootloaders/lpc4337_display.bin"},
    {6, 2, 13860, "bootloaders/lpc4337_transmitter.bin"},
    {7, 1, 15396, "bootloaders/lpc4357_display.bin"},
};

// Unit software, by unit kind and MCU type.
struct SoftwareRow {
  uint8_t unitKind;
  int8_t mcuType;
  uint32_t size;
  const char* path;
};

inline constexpr SoftwareRow kSoftware[] = {
    {1, 3, 401714, "software/display_lpc2478.bin"},
    {1, 6, 990952, "software/display_lpc4337.bin"},
    {1, 7, 904870, "software/display_lpc4357.bin"},
    {2, 5, 459100, "software/transmitter_lpc1768.bin"},
    {2, 4, 490612, "software/transmitter_lpc4078.bin"},
    {2, 6, 708630, "software/transmitter_lpc4337.bin"},
    {3, 5, 185750, "software/iounit_lpc1768.bin"},
};

// Drive files come in sets; a set is what one card (and MCU type) gets.
enum class ResourceSet : uint8_t {
  Language648,
  Language659,
  Language653,
  Language647Lpc2478,  // card 647 with McuType 3
  Language647,         // card 647 with any other MCU type
  Images647,
  Images653,
  Fonts647,  // 16 fonts
  Fonts653,  // 17 fonts
  Fieldbus,  // EtherNet/IP EDS, PROFINET GSDML, PROFIBUS GSD, CANopen EDS
};

struct ResourceRow {
  ResourceSet set;
  FileKind kind;
  uint8_t drive;
  uint16_t fileNumber;
  uint32_t size;
  const char* path;
};

inline constexpr ResourceRow kResources[] = {
    // Language files: seven per set, always in this file-number order.
    {ResourceSet::Language648, FileKind::Language, 1, 0x1E0, 31842, "language/card648/01e0.bin"},
    {ResourceSet::Language648, FileKind::Language, 1, 0x1E1, 33016, "language/card648/01e1.bin"},
    {ResourceSet::Language648, FileKind::Language, 1, 0x1E2, 32290, "language/card648/01e2.bin"},
    {ResourceSet::Language648, FileKind::Language, 1, 0x1E3, 34418, "language/card648/01e3.bin"},
    {ResourceSet::Language648, FileKind::Language, 1, 0x1E5, 30972, "language/card648/01e5.bin"},
    {ResourceSet::Language648, FileKind::Language, 1, 0x1E6, 35504, "language/card648/01e6.bin"},
    {ResourceSet::Language648, FileKind::Language, 1, 0x1EA, 29380, "language/card648/01ea.bin"},
    {ResourceSet::Language659, FileKind::Language, 1, 0x1E0, 36114, "language/card659/01e0.bin"},
    {ResourceSet::Language659, FileKind::Language, 1, 0x1E1, 37702, "language/card659/01e1.bin"},
    {ResourceSet::Language659, FileKind::Language, 1, 0x1E2, 36958, "language/card659/01e2.bin"},
    {ResourceSet::Language659, FileKind::Language, 1, 0x1E3, 39240, "language/card659/01e3.bin"},
    {ResourceSet::Language659, FileKind::Language, 1, 0x1E5, 35066, "language/card659/01e5.bin"},
    {ResourceSet::Language659, FileKind::Language, 1, 0x1E6, 40388, "language/card659/01e6.bin"},
    {ResourceSet::Language659, FileKind::Language, 1, 0x1EA, 33530, "language/card659/01ea.bin"},
    {ResourceSet::Language653, FileKind::Language, 1, 0x1E0, 52406, "language/card653/01e0.bin"},
    {ResourceSet::Language653, FileKind::Language, 1, 0x1E1, 54870, "language/card653/01e1.bin"},
    {ResourceSet::Language653, FileKind::Language, 1, 0x1E2, 53644, "language/card653/01e2.bin"},
    {ResourceSet::Language653, FileKind::Language, 1, 0x1E3, 57112, "language/card653/01e3.bin"},
    {ResourceSet::Language653, FileKind::Language, 1, 0x1E5, 50918, "language/card653/01e5.bin"},
    {ResourceSet::Language653, FileKind::Language, 1, 0x1E6, 58830, "language/card653/01e6.bin"},
    {ResourceSet::Language653, FileKind::Language, 1, 0x1EA, 48272, "language/card653/01ea.bin"},
    {ResourceSet::Language647Lpc2478, FileKind::Language, 1, 0x1E0, 41020, "language/card647_lpc2478/01e0.bin"},
    {ResourceSet::Language647Lpc2478, FileKind::Language, 1, 0x1E1, 42986, "language/card647_lpc2478/01e1.bin"},
    {ResourceSet::Language647Lpc2478, FileKind::Language, 1, 0x1E2, 42134, "language/card647_lpc2478/01e2.bin"},
    {ResourceSet::Language647Lpc2478, FileKind::Language, 1, 0x1E3, 44760, "language/card647_lpc2478/01e3.bin"},
    {ResourceSet::Language647Lpc2478, FileKind::Language, 1, 0x1E5, 39904, "language/card647_lpc2478/01e5.bin"},
    {ResourceSet::Language647Lpc2478, FileKind::Language, 1, 0x1E6, 46212, "language/card647_lpc2478/01e6.bin"},
    {ResourceSet::Language647Lpc2478, FileKind::Language, 1, 0x1EA, 37818, "language/card647_lpc2478/01ea.bin"},
    {ResourceSet::Language647, FileKind::Language, 1, 0x1E0, 47334, "language/card647/01e0.bin"},
    {ResourceSet::Language647, FileKind::Language, 1, 0x1E1, 49408, "language/card647/01e1.bin"},
    {ResourceSet::Language647, FileKind::Language, 1, 0x1E2, 48576, "language/card647/01e2.bin"},
    {ResourceSet::Language647, FileKind::Language, 1, 0x1E3, 51390, "language/card647/01e3.bin"},
    {ResourceSet::Language647, FileKind::Language, 1, 0x1E5, 46002, "language/card647/01e5.bin"},
    {ResourceSet::Language647, FileKind::Language, 1, 0x1E6, 52948, "language/card647/01e6.bin"},
    {ResourceSet::Language647, FileKind::Language, 1, 0x1EA, 43716, "language/card647/01ea.bin"},
    // The images file; cards 647 and 653 each have their own.
    {ResourceSet::Images647, FileKind::ImageFile, 1, 0x100, 154387, "images/card647/0100.bin"},
    {ResourceSet::Images653, FileKind::ImageFile, 1, 0x100, 154387, "images/card653/0100.bin"},
    // Fonts: 16 for card 647, 17 for card 653.
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1C0, 4096, "fonts/card647/01c0.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1C1, 6150, "fonts/card647/01c1.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1C2, 8742, "fonts/card647/01c2.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1C3, 11286, "fonts/card647/01c3.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1C4, 14430, "fonts/card647/01c4.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1C5, 18874, "fonts/card647/01c5.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1C6, 23526, "fonts/card647/01c6.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1C7, 29018, "fonts/card647/01c7.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1C8, 5234, "fonts/card647/01c8.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1C9, 7418, "fonts/card647/01c9.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1CA, 10166, "fonts/card647/01ca.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1CB, 13810, "fonts/card647/01cb.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1CC, 17062, "fonts/card647/01cc.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1CD, 21950, "fonts/card647/01cd.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1CE, 3320, "fonts/card647/01ce.bin"},
    {ResourceSet::Fonts647, FileKind::Font, 1, 0x1CF, 36658, "fonts/card647/01cf.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1C0, 5120, "fonts/card653/01c0.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1C1, 7686, "fonts/card653/01c1.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1C2, 10930, "fonts/card653/01c2.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1C3, 14106, "fonts/card653/01c3.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1C4, 18038, "fonts/card653/01c4.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1C5, 23594, "fonts/card653/01c5.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1C6, 29406, "fonts/card653/01c6.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1C7, 36274, "fonts/card653/01c7.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1C8, 6544, "fonts/card653/01c8.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1C9, 9272, "fonts/card653/01c9.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1CA, 12708, "fonts/card653/01ca.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1CB, 17264, "fonts/card653/01cb.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1CC, 21328, "fonts/card653/01cc.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1CD, 27438, "fonts/card653/01cd.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1CE, 4150, "fonts/card653/01ce.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1CF, 45822, "fonts/card653/01cf.bin"},
    {ResourceSet::Fonts653, FileKind::Font, 1, 0x1D0, 52980, "fonts/card653/01d0.bin"},
    // Fieldbus description files (cards 647 and 653).
    {ResourceSet::Fieldbus, FileKind::Fieldbus, 1, 0x1B0, 9876, "fieldbus/01b0_ethernetip.eds"},
    {ResourceSet::Fieldbus, FileKind::Fieldbus, 1, 0x1B1, 48213, "fieldbus/01b1_profinet.xml"},
    {ResourceSet::Fieldbus, FileKind::Fieldbus, 1, 0x1B2, 6102, "fieldbus/01b2_profibus.gsd"},
    {ResourceSet::Fieldbus, FileKind::Fieldbus, 1, 0x1B3, 21457, "fieldbus/01b3_canopen.eds"},
};

inline constexpr std::size_t kProgrammerCount = std::size(kProgrammers);
inline constexpr std::size_t kBootLoaderCount = std::size(kBootLoaders);
inline constexpr std::size_t kSoftwareCount = std::size(kSoftware);
inline constexpr std::size_t kResourceCount = std::size(kResources);

// Index of each part's first file in the common file order.
inline constexpr std::size_t kFirstBootLoader = kProgrammerCount;
inline constexpr std::size_t kFirstSoftware = kFirstBootLoader + kBootLoaderCount;
inline constexpr std::size_t kFirstResource = kFirstSoftware + kSoftwareCount;
inline constexpr std::size_t kFileCount = kFirstResource + kResourceCount;

// One file in the common order, with what the tools need to know of it.
struct CatalogueFile {
  FileKind kind;
  int8_t mcuType;    // record streams only; 0 for drive files
  uint8_t unitKind;  // record streams only
  uint32_t size;     // size of the development-set file
  const char* path;
};

constexpr CatalogueFile FileAt(std::size_t index) {
  if (index < kFirstBootLoader) {
    const auto& r = kProgrammers[index];
    return {FileKind::Programmer, r.mcuType, r.unitKind, r.size, r.path};
  }
  if (index < kFirstSoftware) {
    const auto& r = kBootLoaders[index - kFirstBootLoader];
    return {FileKind::BootLoader, r.mcuType, r.unitKind, r.size, r.path};
  }
  if (index < kFirstResource) {
    const auto& r = kSoftware[index - kFirstSoftware];
    return {FileKind::Software, r.mcuType, r.unitKind, r.size, r.path};
  }
  const auto& r = kResources[index - kFirstResource];
  return {r.kind, 0, 0, r.size, r.path};
}

}  // namespace fw::images
