// The MCU target table: per MCU type, everything the program and the stand-in
// unit need to know about the chip: which flash programmers exist for it and
// how the choice among them fails, where programmers run in RAM, whether its
// boot loader can be rewritten, the backup area that survives a rewrite, the
// flash banks and their sectors, and how flash is erased ahead of writing.
//
// One table, read by the programmer selection, the MCU flash programming and
// the stand-in unit's flash, instead of a switch on the MCU type in each.
//
// Header-only data and small functions, standard library only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace fw {

// A run of equal flash sectors.
struct SectorRun {
  uint32_t size;
  uint32_t count;
};

// One flash bank: its base address and its sectors in address order.
struct FlashBank {
  uint32_t base;
  std::span<const SectorRun> sectors;
};

// A window of addresses through which the chip shows another part of flash
// (the LPC43xx boot ROM maps bank A at address 0).
struct FlashAlias {
  uint32_t base = 0;
  uint32_t size = 0;  // 0: no alias
  uint32_t target = 0;
};

// How flash gets erased before it is written.
enum class EraseRule : uint8_t {
  // The flash programmer erases each sector itself the first time a block
  // is written into it; nothing is erased ahead.
  ProgrammerErasesSectors,
  // The program erases an image's range ahead with EraseRange when the image
  // ends above the boot block; the programmer erases only boot-block sectors
  // itself.
  EraseAheadAboveBootBlock,
};

struct McuTarget {
  int mcuType;
  const char* name;  // as the unit report shows it

  // Programmer selection.
  uint8_t generations;      // bit n set: programmers exist for boot-loader generation n
  bool preProductionTest;   // a pre-production board needs the tester's programmer instead
  bool largeVariant;        // a large-packet programmer for a BufferSize above 128
  bool announcesLarge;      // the large pick gets its own trace line
  // A unit kind without a programmer row: nullptr when the type has a
  // programmer for every kind; otherwise the fatal text, followed by a line
  // number when kindErrorLines is not all zero (generation 3 large, 3 normal,
  // 4 large, 4 normal).
  const char* kindError;
  uint16_t kindErrorLines[4];

  // Where flash programmers are loaded and started.
  uint32_t ramBase;
  uint32_t ramEnd;  // exclusive
  uint32_t programmerEntry;

  // Boot loader and backup area (backupEnd inclusive; backupEnd == 0: none).
  bool bootLoaderUpdatable;
  uint16_t bootLoaderKindErrorLine;  // "Unsupported unit L<n>" for a kind without a boot loader; 0: any kind
  uint32_t backupStart;
  uint32_t backupEnd;

  // Flash.
  std::span<const FlashBank> banks;
  FlashAlias alias;
  EraseRule erase;
  uint16_t flashWriteCode;     // FlashWrite
  uint16_t flashWriteSeqCode;  // FlashWriteSeq
  int flashWindow;             // outstanding blocks in overlapped mode
};

// The boot block: the low 24 bits of an address below this lie in the
// sectors that hold the boot loader. Images that end at or below it are not
// erased ahead.
inline constexpr uint32_t kBootBlockEnd = 0x4000;
inline constexpr uint32_t kLow24Bits = 0x00FFFFFF;

// The row of an MCU type; nullptr for a type the table does not hold (the
// program can neither select a programmer for it nor write its flash).
const McuTarget* FindMcuTarget(int mcuType);
// Every row, in MCU type order.
std::span<const McuTarget> McuTargets();

// The backup area's length in bytes (0: none).
constexpr uint32_t BackupAreaLength(const McuTarget& t) {
  return t.backupEnd == 0 ? 0 : t.backupEnd - t.backupStart + 1;
}

// An address through the alias, if any, mapped to the flash it shows.
uint32_t ResolveFlashAlias(const McuTarget& t, uint32_t address);

// The flash sector that holds an address (after the alias).
struct FlashSector {
  uint32_t start;
  uint32_t size;
  int index;  // counted over all banks in address order
};
std::optional<FlashSector> SectorAt(const McuTarget& t, uint32_t address);
// Whether the sector lies in the boot block: the first kBootBlockEnd bytes of
// the first bank, where the boot loader lives.
bool InBootBlock(const McuTarget& t, const FlashSector& s);
// The number of sectors over all banks.
int SectorCount(const McuTarget& t);
// Sector `index` over all banks.
std::optional<FlashSector> SectorByIndex(const McuTarget& t, int index);

}  // namespace fw
