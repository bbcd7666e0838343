// The MCU target table against the carried firmware: every image lands where
// the table says the chip has room for it, boot loaders stay in the boot
// block and clear of the backup area, programmers run in the chip's RAM.
#include "program/mcu_targets.h"

#include <gtest/gtest.h>

#include <string>

#include "program/images/catalogue.h"
#include "program/images/record_stream.h"

namespace {

namespace images = fw::images;

// An ASSERT in this void helper leaves only the helper; it reads every record and then requires
// the stream to have stopped at its end marker, not on an error.
template <class Fn>
void ForEachRecord(images::Bytes image, Fn&& fn) {
  images::RecordStream stream(image);
  ASSERT_TRUE(stream.ReadHeader());
  images::StreamRecord r;
  while (stream.Next(r) == images::RecordStream::Step::Record) fn(r);
  ASSERT_EQ(stream.error(), images::StreamError::None);
}

TEST(McuTargets, EveryFlashImageLiesInItsChipsFlash) {
  for (const auto& row : images::kBootLoaders) {
    // Every boot loader's MCU must be in the target table and marked bootLoaderUpdatable.
    const fw::McuTarget* t = fw::FindMcuTarget(row.mcuType);
    ASSERT_NE(t, nullptr) << row.path;
    EXPECT_TRUE(t->bootLoaderUpdatable) << row.path;
    ForEachRecord(images::ImageOf(row), [&](const images::StreamRecord& r) {
      // The address of the last byte: a 16-byte record at 0x4000 ends at 0x400F.
      const uint32_t last = r.loadAddress + uint32_t(r.payload.size()) - 1;
      auto first = fw::SectorAt(*t, r.loadAddress);
      auto end = fw::SectorAt(*t, last);
      ASSERT_TRUE(first && end) << row.path << " record at " << r.loadAddress;
      // Both the first and the last byte must fall in the boot block.
      EXPECT_TRUE(fw::InBootBlock(*t, *first) && fw::InBootBlock(*t, *end)) << row.path << " record at " << r.loadAddress;
      // Clear of the backup area (through the alias too).
      const uint32_t a = fw::ResolveFlashAlias(*t, r.loadAddress), b = fw::ResolveFlashAlias(*t, last);
      // backupStart and backupEnd are taken as inclusive: a record passes only if it ends before
      // the area or begins after it, compared after alias resolution so an aliased address cannot
      // hide an overlap.
      EXPECT_TRUE(b < t->backupStart || a > t->backupEnd) << row.path << " record at " << r.loadAddress;
    });
  }
  for (const auto& row : images::kSoftware) {
    const fw::McuTarget* t = fw::FindMcuTarget(row.mcuType);
    ASSERT_NE(t, nullptr) << row.path;
    ForEachRecord(images::ImageOf(row), [&](const images::StreamRecord& r) {
      auto first = fw::SectorAt(*t, r.loadAddress);
      auto end = fw::SectorAt(*t, r.loadAddress + uint32_t(r.payload.size()) - 1);
      ASSERT_TRUE(first && end) << row.path << " record at " << r.loadAddress;
      // Software must start outside the boot block; only the sector of its first byte is tested.
      EXPECT_FALSE(fw::InBootBlock(*t, *first)) << row.path << " record at " << r.loadAddress;
    });
  }
}

TEST(McuTargets, ProgrammersRunInTheChipsRamFromItsEntry) {
  for (const auto& row : images::kProgrammers) {
    const fw::McuTarget* t = fw::FindMcuTarget(row.mcuType);
    ASSERT_NE(t, nullptr) << row.path;
    const images::Bytes image = images::ImageOf(row);
    images::RecordStream stream(image);
    ASSERT_TRUE(stream.ReadHeader());
    // The entry address in the programmer's header must equal the target's programmerEntry.
    EXPECT_EQ(stream.entryAddress(), t->programmerEntry) << row.path;
    ForEachRecord(image, [&](const images::StreamRecord& r) {
      EXPECT_GE(r.loadAddress, t->ramBase) << row.path;
      // ramEnd is treated as exclusive: a record may end exactly at it.
      EXPECT_LE(r.loadAddress + r.payload.size(), t->ramEnd) << row.path;
    });
  }
}

TEST(McuTargets, BackupAreasSitInTheBootSectorInWhole128ByteSteps) {
  for (const fw::McuTarget& t : fw::McuTargets()) {
    // backupEnd 0 marks a target with no backup area, and such a target must not allow boot loader
    // updates.
    if (t.backupEnd == 0) {
      EXPECT_FALSE(t.bootLoaderUpdatable) << t.name;
      continue;
    }
    const uint32_t length = fw::BackupAreaLength(t);
    EXPECT_EQ(length % 128, 0u) << t.name;
    auto sector = fw::SectorAt(t, t.backupStart);
    ASSERT_TRUE(sector) << t.name;
    // Both ends of the backup area lie in sector 0.
    EXPECT_EQ(sector->index, 0) << t.name;
    EXPECT_EQ(fw::SectorAt(t, t.backupEnd)->index, 0) << t.name;
  }
}

// Sector lookups on a layout with two runs, two banks and an alias.
TEST(McuTargets, SectorsAreFoundThroughBanksRunsAndTheAlias) {
  // MCU 6 per the cases below: bank A at 0x1A000000 has eight 8 KiB sectors (0 to 7), then 64 KiB
  // sectors from 0x1A010000; 0x1A070000 is six of those further on, so its index is 8 + 6 = 14;
  // after a gap, bank B repeats the layout from index 15, so it ends at 29, making 30 sectors.
  const fw::McuTarget& lpc43 = *fw::FindMcuTarget(6);
  struct Case {
    uint32_t address;
    bool found;
    uint32_t start, size;
    int index;
  } cases[] = {
      {0x00000000, true, 0x1A000000, 0x2000, 0},   // alias of bank A
      {0x000003FF, true, 0x1A000000, 0x2000, 0},
      {0x1A001FFF, true, 0x1A000000, 0x2000, 0},
      {0x1A002000, true, 0x1A002000, 0x2000, 1},
      {0x1A010000, true, 0x1A010000, 0x10000, 8},  // first 64 KiB sector
      {0x1A07FFFF, true, 0x1A070000, 0x10000, 14},
      {0x1A080000, false, 0, 0, 0},                // between the banks
      {0x1B000000, true, 0x1B000000, 0x2000, 15},  // bank B
      {0x1B07FFFF, true, 0x1B070000, 0x10000, 29},
      {0x1B080000, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto s = fw::SectorAt(lpc43, c.address);
    ASSERT_EQ(s.has_value(), c.found) << std::hex << c.address;
    if (!s) continue;
    EXPECT_EQ(s->start, c.start) << std::hex << c.address;
    EXPECT_EQ(s->size, c.size) << std::hex << c.address;
    EXPECT_EQ(s->index, c.index) << std::hex << c.address;
  }
  EXPECT_EQ(fw::SectorCount(lpc43), 30);
  EXPECT_EQ(fw::SectorByIndex(lpc43, 15)->start, 0x1B000000u);
  // Index 30 is one past the last sector.
  EXPECT_FALSE(fw::SectorByIndex(lpc43, 30).has_value());
}

TEST(McuTargets, OnlyTheH8sLeavesErasingToItsProgrammerAndUsesTheOldCodes) {
  for (const fw::McuTarget& t : fw::McuTargets()) {
    // Only MCU type 2 uses ProgrammerErasesSectors, the write codes 0x1030 and 0x1031 and a window
    // of 2; every other target uses 0x1040 and 0x1041 and a window of 8.
    const bool h8s = t.mcuType == 2;
    EXPECT_EQ(t.erase == fw::EraseRule::ProgrammerErasesSectors, h8s) << t.name;
    EXPECT_EQ(t.flashWriteCode, h8s ? 0x1030 : 0x1040) << t.name;
    EXPECT_EQ(t.flashWriteSeqCode, h8s ? 0x1031 : 0x1041) << t.name;
    EXPECT_EQ(t.flashWindow, h8s ? 2 : 8) << t.name;
  }
  // MCU types 1, 9 and 15 have no target entry.
  EXPECT_EQ(fw::FindMcuTarget(1), nullptr);
  EXPECT_EQ(fw::FindMcuTarget(9), nullptr);
  EXPECT_EQ(fw::FindMcuTarget(15), nullptr);
}

}  // namespace
