/*
 * Holds the MCU target rows and the lookups over their flash layout. Each row's banks point at a
 * table of sector runs. SectorAt and SectorByIndex walk the banks in order and expand each run
 * into its sectors, numbering them straight across banks, so the index one returns is the index
 * the other accepts. SectorAt first passes the address through the row's alias. Rows are found by
 * a linear scan.
 */
#include "program/mcu_targets.h"

namespace fw {

namespace {

// Sets bit g of the generations mask, so Gen(2) | Gen(3) is 0x0C, which ChooseProgrammer tests
// with 1u << generation; g must stay below 8 to fit the uint8_t.
constexpr uint8_t Gen(int g) { return static_cast<uint8_t>(1u << g); }

// Sector layouts.
constexpr SectorRun kH8sSectors[] = {{0x1000, 8}, {0x8000, 1}, {0x10000, 3}};           // 256 KiB
constexpr SectorRun kLpc17Sectors[] = {{0x1000, 16}, {0x8000, 14}};                      // 512 KiB
// Runs are in address order and a size may come back after a larger one: 8 x 4 KiB + 14 x 32 KiB +
// 6 x 4 KiB = 32 + 448 + 24 = 504 KiB.
constexpr SectorRun kLpc2478Sectors[] = {{0x1000, 8}, {0x8000, 14}, {0x1000, 6}};        // 504 KiB
constexpr SectorRun kLpc43Sectors[] = {{0x2000, 8}, {0x10000, 7}};                       // 512 KiB per bank
constexpr SectorRun kStm32Sectors[] = {{0x20000, 8}};                                    // 1 MiB per bank

constexpr FlashBank kH8sFlash[] = {{0x00000000, kH8sSectors}};
constexpr FlashBank kLpc17Flash[] = {{0x00000000, kLpc17Sectors}};
constexpr FlashBank kLpc2478Flash[] = {{0x00000000, kLpc2478Sectors}};
// Both banks share one run table but each starts at its own base; the numbering goes on from bank
// A into bank B, so bank B's first sector is index 15.
constexpr FlashBank kLpc43Flash[] = {{0x1A000000, kLpc43Sectors}, {0x1B000000, kLpc43Sectors}};
// The second base is the first plus 8 x 0x20000 = 0x100000, so the two banks are contiguous and
// hold sectors 0..7 and 8..15.
constexpr FlashBank kStm32Flash[] = {{0x08000000, kStm32Sectors}, {0x08100000, kStm32Sectors}};

// The LPC43xx boot ROM shows bank A at address 0.
constexpr FlashAlias kLpc43Alias{0x00000000, 0x00080000, 0x1A000000};

constexpr uint16_t kFlashWrite = 0x1040, kFlashWriteSeq = 0x1041;
constexpr uint16_t kH8sFlashWrite = 0x1030, kH8sFlashWriteSeq = 0x1031;

// FindMcuTarget takes the first row with a matching mcuType, so a repeated type would be shadowed
// by the earlier row.
const McuTarget kTargets[] = {
    {2, "H8S2145", Gen(2) | Gen(3), false, false, false, nullptr, {0, 0, 0, 0},
     0x00FFB000, 0x00FFF000, 0x00FFB000,
     false, 0, 0x00000200, 0x0000027F,
     kH8sFlash, {}, EraseRule::ProgrammerErasesSectors, kH8sFlashWrite, kH8sFlashWriteSeq, 2},
    {3, "LPC2478", Gen(3) | Gen(4), true, true, false, nullptr, {0, 0, 0, 0},
     0x40000200, 0x40010000, 0x40000200,
     true, 0, 0x00000300, 0x000003FF,
     kLpc2478Flash, {}, EraseRule::EraseAheadAboveBootBlock, kFlashWrite, kFlashWriteSeq, 8},
    {4, "LPC4078", Gen(3) | Gen(4), true, true, false, nullptr, {0, 0, 0, 0},
     0x10000200, 0x10010000, 0x10000201,
     true, 0, 0x00000300, 0x000003FF,
     kLpc17Flash, {}, EraseRule::EraseAheadAboveBootBlock, kFlashWrite, kFlashWriteSeq, 8},
    {5, "LPC1768", Gen(3) | Gen(4), true, true, true, "Unsupported unit L", {1111, 1124, 1170, 1183},
     0x10000200, 0x10008000, 0x10000201,
     true, 1666, 0x00000300, 0x000003FF,
     kLpc17Flash, {}, EraseRule::EraseAheadAboveBootBlock, kFlashWrite, kFlashWriteSeq, 8},
    {6, "LPC4337", Gen(3) | Gen(4), true, true, false, "Unknown unit type (MCU LPC4337)", {0, 0, 0, 0},
     0x20000000, 0x20010000, 0x20000001,
     true, 1678, 0x1A000400, 0x1A0005FF,
     kLpc43Flash, kLpc43Alias, EraseRule::EraseAheadAboveBootBlock, kFlashWrite, kFlashWriteSeq, 8},
    {7, "LPC4357", Gen(3) | Gen(4), true, true, false, "Unknown unit type (MCU LPC4357)", {0, 0, 0, 0},
     0x20000000, 0x20010000, 0x20000001,
     true, 1689, 0x1A000400, 0x1A0005FF,
     kLpc43Flash, kLpc43Alias, EraseRule::EraseAheadAboveBootBlock, kFlashWrite, kFlashWriteSeq, 8},
    {8, "STM32H743BGA", Gen(4), true, true, false, nullptr, {0, 0, 0, 0},
     0x24000000, 0x24080000, 0x24000001,
     false, 0, 0, 0,
     kStm32Flash, {}, EraseRule::EraseAheadAboveBootBlock, kFlashWrite, kFlashWriteSeq, 8},
};

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const McuTarget> McuTargets() { return kTargets; }

const McuTarget* FindMcuTarget(int mcuType) {
  for (const McuTarget& t : kTargets) {
    if (t.mcuType == mcuType) return &t;
  }
  return nullptr;
}

// Subtracting only after address >= base keeps the window test from wrapping; on LPC43xx rows
// 0x1234 maps to 0x1A001234, while 0x80000 and above pass through unchanged. Rows with an empty
// alias have size 0 and always pass through.
uint32_t ResolveFlashAlias(const McuTarget& t, uint32_t address) {
  if (t.alias.size != 0 && address >= t.alias.base && address - t.alias.base < t.alias.size)
    return t.alias.target + (address - t.alias.base);
  return address;
}

// Example on LPC1768: 0x11000 is past the sixteen 4 KiB sectors (0..0xFFFF, indices 0..15) and
// lands in the first 32 KiB sector, giving {0x10000, 0x8000, 16}. Addresses in a gap between banks
// or past the last sector give nullopt.
std::optional<FlashSector> SectorAt(const McuTarget& t, uint32_t address) {
  const uint32_t at = ResolveFlashAlias(t, address);
  int index = 0;
  for (const FlashBank& bank : t.banks) {
    uint32_t start = bank.base;
    for (const SectorRun& run : bank.sectors) {
      for (uint32_t i = 0; i < run.count; ++i, ++index, start += run.size) {
        if (at >= start && at - start < run.size) return FlashSector{start, run.size, index};
      }
    }
  }
  return std::nullopt;
}

// Only the sector's start is tested, from the first bank's base; on LPC43xx rows that is the two 8
// KiB sectors of bank A, and no sector of bank B. A start below the base gives false.
bool InBootBlock(const McuTarget& t, const FlashSector& s) {
  const uint32_t base = t.banks.empty() ? 0 : t.banks[0].base;
  return s.start >= base && s.start - base < kBootBlockEnd;
}

// For example 12 for the H8S2145 row, 30 for LPC17 and LPC43xx, 16 for the STM32 row.
int SectorCount(const McuTarget& t) {
  int n = 0;
  for (const FlashBank& bank : t.banks) {
    for (const SectorRun& run : bank.sectors) n += static_cast<int>(run.count);
  }
  return n;
}

// Same walk as SectorAt, so the numbering matches; a negative index or one at or past SectorCount
// gives nullopt.
std::optional<FlashSector> SectorByIndex(const McuTarget& t, int index) {
  int i = 0;
  for (const FlashBank& bank : t.banks) {
    uint32_t start = bank.base;
    for (const SectorRun& run : bank.sectors) {
      for (uint32_t k = 0; k < run.count; ++k, ++i, start += run.size) {
        if (i == index) return FlashSector{start, run.size, i};
      }
    }
  }
  return std::nullopt;
}

}  // namespace fw
