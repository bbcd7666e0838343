// MCU flash programming against the stand-in unit on the simulated line:
// every case is proven by reading the stand-in's flash back, not by the
// program's own account of what it sent.
#include "program/mcu_flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flash_fixture.h"
#include "program/images/catalogue.h"
#include "sim/mcu_flash.h"
#include "sim/scenario.h"
#include "unit/info_calls.h"

namespace {

using fwtest::FlashRun;
using fwtest::FlashUnit;
using fwtest::Mode;
using fwtest::Pattern;
using fwtest::StreamOf;
using fwtest::TestRecord;

constexpr uint32_t kEraseRangeKind = 0x1035;
constexpr uint32_t kWriteBackupKind = 0x1050;
constexpr uint32_t kReadBackupKind = 0x1051;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Small records above the boot block of an LPC1768.
std::vector<TestRecord> Blocks(uint32_t from, int count, size_t length = 128) {
  std::vector<TestRecord> r;
  for (int i = 0; i < count; ++i) r.push_back({from + uint32_t(i * length), Pattern(length, uint8_t(i + 1))});
  return r;
}

// --- erase ahead ------------------------------------------------------------

struct EraseCase {
  const char* name;
  int mcu;
  std::vector<TestRecord> records;
  bool erased;  // one EraseRange for the whole image
  uint32_t start;
  bool ok;      // the unit takes every block
};

TEST(ProgramMcuFlash, ErasesAheadOnlyImagesEndingAboveTheBootBlock) {
  const EraseCase cases[] = {
      // Nothing erases 0x4000 here, so the unit refuses the block that reaches it.
      {"last byte at 0x4000: not erased", 5, {{0x3F81, Pattern(128, 1)}}, false, 0, false},
      {"last byte at 0x4001: erased from the first record", 5, {{0x3F82, Pattern(128, 2)}}, true, 0x3F82, true},
      {"a record at 0 does not start the range", 5, {{0, Pattern(64, 3)}, {0x5000, Pattern(128, 4)}}, true, 0x5000,
       true},
      {"low 24 bits decide on the LPC43xx", 6, {{0x1A003F80, Pattern(128, 5)}}, false, 0, true},
      {"LPC43xx software across both banks", 6, {{0x1A004000, Pattern(128, 6)}, {0x1B003FF8, Pattern(16, 7)}}, true,
       0x1A004000, true},
      // Only the low 24 bits count: an image ending early in bank B is taken
      // for one ending in the boot block, is not erased, and is refused.
      {"LPC43xx software ending at 0x1B000010", 6, {{0x1A004000, Pattern(128, 6)}, {0x1B000000, Pattern(16, 7)}},
       false, 0, false},
      {"the H8S programmer erases as it goes", 2, {{0x8000, Pattern(128, 8)}}, false, 0, true},
  };
  for (const EraseCase& c : cases) {
    FlashRun r(FlashUnit(c.mcu));
    std::string seen;
    r.installation().SetLogger([&](const std::string& line) { seen += line + "\n"; });
    // Flash already holds something wherever the image goes.
    for (const auto& rec : c.records) r.unitFlash().Put(rec.address, std::vector<uint8_t>(rec.bytes.size(), 0x00));
    const bool ok = r.Program(StreamOf(c.records), false);
    EXPECT_EQ(r.Requests(kEraseRangeKind), c.erased ? 1u : 0u) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name << r.Logged();
    if (c.ok) {
      EXPECT_EQ(r.Differences(c.records), "") << c.name;
    }
    if (c.erased) {
      // From the first record not at 0 to the image's last byte.
      const uint32_t end = c.records.back().address + uint32_t(c.records.back().bytes.size()) - 1;
      sim::Bytes request = {0x01, 0x45, 0x10, 0x35};
      sim::PutU32(request, c.start);
      sim::PutU32(request, end);
      EXPECT_NE(seen.find(sim::Hex(request)), std::string::npos) << c.name << seen;
    }
  }
}

TEST(ProgramMcuFlash, ErasesWholeSectorsOfTheRangeAndNothingElse) {
  FlashRun r(FlashUnit(5));
  r.unitFlash().Put(0x4FFF, std::vector<uint8_t>{0x11});   // sector before the range
  r.unitFlash().Put(0x5800, std::vector<uint8_t>{0x22});   // inside, not rewritten by the image
  r.unitFlash().Put(0x6000, std::vector<uint8_t>{0x33});   // sector after the range
  const std::vector<TestRecord> records = {{0x5000, Pattern(128, 9)}, {0x5F80, Pattern(128, 10)}};
  ASSERT_TRUE(r.Program(StreamOf(records), false)) << r.Logged();
  EXPECT_EQ(r.Differences(records), "");
  EXPECT_EQ(r.unitFlash().At(0x4FFF), 0x11);
  EXPECT_EQ(r.unitFlash().At(0x5800), 0xFF);
  EXPECT_EQ(r.unitFlash().At(0x6000), 0x33);
}

// --- the three ways, and the window ------------------------------------------

TEST(ProgramMcuFlash, UsesTheRequestCodesAndWindowOfTheMcu) {
  // A unit that hears but never answers: the window's blocks go out, then
  // every one of 20 tries resends all of them (the last resend is still on
  // the line when the program gives up).
  struct Case {
    int mcu;
    uint32_t seqKind;
    int window;
  } cases[] = {{2, 0x1031, 2}, {5, 0x1041, 8}, {7, 0x1041, 8}};
  for (const Case& c : cases) {
    sim::FaultConfig silent;
    silent.silences.push_back({0, 0});
    FlashRun r(FlashUnit(c.mcu, silent), Mode::Overlapped);
    const fw::McuTarget& t = *fw::FindMcuTarget(c.mcu);
    const uint32_t base = t.banks[0].base + 0x100;
    EXPECT_FALSE(r.Program(StreamOf(Blocks(base, 12, 64)), false));
    EXPECT_EQ(r.Requests(c.seqKind), uint64_t(20 * c.window)) << c.mcu;
    EXPECT_NE(r.Logged().find("-- window size = " + std::to_string(c.window) + "\r\n"), std::string::npos);
    EXPECT_EQ(Count(r.Logged(), "ACK MISSING FOR 0000 - GOT 0 FC00 $0000 0000 $00000000 0\r\n"), 20);
    EXPECT_NE(r.Logged().find("FAILED\r\n"), std::string::npos);
  }
}

TEST(ProgramMcuFlash, PlainModeUsesTheMcusCodesAndLargePacketsAboveABlock) {
  struct Case {
    int mcu;
    uint32_t writeKind;
  } cases[] = {{2, 0x1030}, {4, 0x1040}};
  for (const Case& c : cases) {
    FlashRun r(FlashUnit(c.mcu), Mode::Plain, 1024);
    const std::vector<TestRecord> records = {{0x4000, Pattern(128, 1)}, {0x4080, Pattern(600, 2)}};
    ASSERT_TRUE(r.Program(StreamOf(records), false)) << r.Logged();
    EXPECT_EQ(r.Requests(c.writeKind), 1u);
    EXPECT_EQ(r.Requests(0x1042), 1u);
    EXPECT_EQ(r.Differences(records), "");
  }
}

TEST(AwaitFlashAck, OneReplyReleasesEveryBlockUpToItsSequence) {
  // The replies of blocks 3 and 4 are lost; the reply of 5 acknowledges
  // 3, 4 and 5 together, so nothing is sent twice.
  sim::FaultConfig faults;
  faults.dropReplies.push_back({0x1041, 4});
  faults.dropReplies.push_back({0x1041, 5});
  FlashRun r(FlashUnit(5, faults), Mode::Overlapped);
  const auto records = Blocks(0x4000, 12);
  ASSERT_TRUE(r.Program(StreamOf(records), false)) << r.Logged();
  EXPECT_EQ(r.Requests(0x1041), 12u);
  EXPECT_EQ(r.Logged().find("ACK MISSING"), std::string::npos);
  EXPECT_EQ(r.Differences(records), "");
}

TEST(AwaitFlashAck, SequencesCompareByTheirLow15Bits) {
  // Records 0..2, then one split into two pieces (sequences 3 | 0x8000 and
  // 4). The reply for the flagged first piece is lost: the reply for 4 must
  // still release it.
  sim::FaultConfig faults;
  faults.dropReplies.push_back({0x1041, 4});
  FlashRun r(FlashUnit(5, faults), Mode::Overlapped);
  std::vector<TestRecord> records = Blocks(0x4000, 3);
  records.push_back({0x4180, Pattern(256, 7)});
  records.push_back({0x4280, Pattern(128, 8)});
  ASSERT_TRUE(r.Program(StreamOf(records), false)) << r.Logged();
  EXPECT_EQ(r.Requests(0x1041), 6u);
  EXPECT_EQ(r.Logged().find("ACK MISSING"), std::string::npos);
  EXPECT_NE(r.Logged().find("Programming $00004180(128)\r\nProgramming $00004200(128)\r\n"), std::string::npos);
  EXPECT_EQ(r.Differences(records), "");
}

TEST(AwaitFlashAck, ALostReplySendsEveryOutstandingBlockAgain) {
  sim::FaultConfig faults;
  faults.dropReplies.push_back({0x1041, 12});  // the last block's reply
  FlashRun r(FlashUnit(5, faults), Mode::Overlapped);
  const auto records = Blocks(0x4000, 12);
  ASSERT_TRUE(r.Program(StreamOf(records), false)) << r.Logged();
  // Only block 11 was outstanding when its reply went missing.
  EXPECT_EQ(r.Requests(0x1041), 13u);
  EXPECT_EQ(Count(r.Logged(), "ACK MISSING FOR 000B"), 1);
  EXPECT_EQ(r.Differences(records), "");
}

// Buffered chunks are acknowledged one by one: a lost chunk reply sends only
// that chunk again. The replies of the two later chunks come first and only
// mark them (a try each); then nothing comes and the head chunk goes again.
TEST(ProgramMcuFlash, ALostChunkReplyResendsOnlyThatChunk) {
  constexpr uint32_t kBufferChunkKind = 0x1038;
  sim::FaultConfig faults;
  faults.dropReplies.push_back({kBufferChunkKind, 2});  // the chunk at 0x80
  FlashRun r(FlashUnit(5, faults), Mode::Buffered, 512);
  const std::vector<TestRecord> records = {{0x4000, Pattern(512, 3)}};
  ASSERT_TRUE(r.Program(StreamOf(records), false)) << r.Logged();
  EXPECT_EQ(r.Requests(kBufferChunkKind), 5u);
  EXPECT_EQ(Count(r.Logged(), "ACK MISSING"), 3) << r.Logged();
  EXPECT_EQ(Count(r.Logged(), "ACK MISSING FOR 0080 - "), 3) << r.Logged();
  EXPECT_EQ(Count(r.Logged(), "ACK MISSING FOR 0080 - GOT 0 FC00 $0000 $0000 0\r\n"), 1) << r.Logged();
  EXPECT_EQ(r.Differences(records), "");
}

// --- result bytes ------------------------------------------------------------

TEST(ProgramMcuFlash, ANonzeroResultStopsWithTheHardwareFailureMessage) {
  const Mode modes[] = {Mode::Plain, Mode::Overlapped, Mode::Buffered};
  for (Mode mode : modes) {
    sim::InstallationConfig config = FlashUnit(5);
    config.connected.eraseFails = {0x5000};
    FlashRun r(config, mode);
    r.unitFlash().Put(0x5000, std::vector<uint8_t>(4096, 0x77));  // a sector that will not erase
    const auto records = Blocks(0x4F00, 6);
    EXPECT_FALSE(r.Program(StreamOf(records), false)) << ModeName(mode);
    // Blocks before the sector were written; the failing one changed nothing.
    EXPECT_EQ(r.Differences({records[0], records[1]}), "") << ModeName(mode);
    EXPECT_EQ(r.unitFlash().At(0x5000), 0x77) << ModeName(mode);
    const std::string message =
        "\r\nUnit reported hardware failure, cannot write to MCU flash memory. Address=$00005000, Result=02\r\n";
    if (mode == Mode::Buffered) {
      EXPECT_EQ(r.Logged().find("hardware failure"), std::string::npos);
    } else {
      EXPECT_NE(r.Logged().find(message), std::string::npos) << ModeName(mode) << r.Logged();
    }
  }
}

TEST(ProgramMcuFlash, AWriteProtectedUnitFailsAtTheFirstBlock) {
  sim::InstallationConfig config = FlashUnit(4);
  config.connected.writeProtected = true;
  FlashRun r(config, Mode::Overlapped);
  EXPECT_FALSE(r.Program(StreamOf(Blocks(0x8000, 4)), false));
  EXPECT_NE(r.Logged().find("Address=$00008000, Result=03\r\n"), std::string::npos) << r.Logged();
  EXPECT_EQ(r.unitFlash().At(0x8000), 0xFF);
}

// --- overlapped mode switched off by a large record -------------------------

TEST(ProgramMcuFlash, ALargeRecordWaitsForTheWindowBeforeOverlappedModeGoesOff) {
  sim::FaultConfig faults;
  faults.dropReplies.push_back({0x1041, 3});  // the last small block's reply
  FlashRun r(FlashUnit(5, faults), Mode::Overlapped, 1024);
  r.modes.verify = true;
  std::vector<TestRecord> records = Blocks(0x4000, 3);
  records.push_back({0x4180, Pattern(200, 5)});
  records.push_back({0x4248, Pattern(64, 6)});
  ASSERT_TRUE(r.Program(StreamOf(records), false)) << r.Logged();
  EXPECT_FALSE(r.modes.overlapped);
  EXPECT_FALSE(r.modes.verify);
  EXPECT_EQ(r.Logged().find("BAD REPLY"), std::string::npos) << r.Logged();
  EXPECT_EQ(r.Requests(0x1042), 1u);
  EXPECT_EQ(r.Requests(0x1040), 1u);
  EXPECT_EQ(r.Differences(records), "");
}

TEST(ProgramMcuFlash, ARecordLongerThanTheBufferGoesOverlappedIn128BytePieces) {
  // A buffer size left over from before overlapped mode must not make a
  // piece longer than an overlapped block can carry.
  FlashRun r(FlashUnit(5), Mode::Overlapped, 1024);
  const std::vector<TestRecord> records = {{0x4000, Pattern(1100, 3)}};
  ASSERT_TRUE(r.Program(StreamOf(records), false)) << r.Logged();
  EXPECT_EQ(r.Requests(0x1041), 9u);  // 8 x 128 + 76
  EXPECT_TRUE(r.modes.overlapped);
  EXPECT_EQ(r.Differences(records), "");
}

TEST(ProgramMcuFlash, ARecordLongerThanTheBufferIsFatalOutsideOverlappedMode) {
  FlashRun r(FlashUnit(5), Mode::Plain, 128);
  const auto exit = r.Run([&] { r.Program(StreamOf({{0x4000, Pattern(200, 1)}}), false); });
  EXPECT_EQ(exit, 1);
  EXPECT_NE(r.run.console.out.find("Fatal Error: Unable to program unit: internal error (buffer size is too small)"),
            std::string::npos);
  EXPECT_EQ(r.Requests(0x1040) + r.Requests(0x1042), 0u);
}

// --- backup fields and the restore rule ---------------------------------------

struct RestoreCase {
  const char* name;
  std::vector<TestRecord> records;
  int restores;            // WriteBackupFields runs (each 2 requests on an LPC1768)
  const char* before;      // the restore comes before this trace line ("" = after the last block)
};

TEST(ProgramMcuFlash, WritesTheBackupFieldsBackOnceTheBootSectorIsRewritten) {
  const RestoreCase cases[] = {
      {"record at 0, then one above the area", {{0, Pattern(128, 1)}, {0x400, Pattern(128, 2)}}, 1,
       "Programming $00000400(128)"},
      {"several records below, restore still once",
       {{0, Pattern(128, 1)}, {0x80, Pattern(128, 2)}, {0x400, Pattern(128, 3)}, {0x480, Pattern(128, 4)}}, 1,
       "Programming $00000400(128)"},
      {"no record above the area: restored at the end", {{0, Pattern(128, 1)}, {0x80, Pattern(128, 2)}}, 1, ""},
      {"the boot sector is not rewritten: nothing restored", {{0x4000, Pattern(128, 1)}}, 0, nullptr},
  };
  const Mode modes[] = {Mode::Plain, Mode::Overlapped};
  for (Mode mode : modes) {
    for (const RestoreCase& c : cases) {
      FlashRun r(FlashUnit(5), mode);
      const auto before = r.unitFlash().BackupArea();
      ASSERT_TRUE(r.flash.ReadBackupFields(r.unit));
      EXPECT_EQ(r.flash.BackupBuffer(), before);
      r.unitFlash().StartSession();
      ASSERT_TRUE(r.Program(StreamOf(c.records), true)) << c.name << r.Logged();
      EXPECT_EQ(r.Requests(kWriteBackupKind), uint64_t(2 * c.restores)) << c.name << " " << ModeName(mode);
      EXPECT_EQ(Count(r.Logged(), "Writing backup fields\r\n"), c.restores) << c.name;
      EXPECT_EQ(r.unitFlash().BackupArea(), before) << c.name << " " << ModeName(mode);
      EXPECT_EQ(r.Differences(c.records), "") << c.name;
      if (c.before != nullptr && c.restores == 1) {
        const size_t restored = r.Logged().find("Writing backup fields");
        if (*c.before != 0) {
          EXPECT_LT(restored, r.Logged().find(c.before)) << c.name;
        } else {
          EXPECT_GT(restored, r.Logged().rfind("Programming $")) << c.name;
        }
      }
    }
  }
}

TEST(ProgramMcuFlash, WithoutARestoreStepTheBootSectorLosesItsBackupArea) {
  FlashRun r(FlashUnit(5));
  ASSERT_TRUE(r.Program(StreamOf({{0, Pattern(128, 1)}, {0x400, Pattern(128, 2)}}), false));
  EXPECT_EQ(r.Requests(kWriteBackupKind), 0u);
  const auto area = r.unitFlash().BackupArea();
  EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST(BackupFields, AUnitWithoutThemSucceedsWithNoTraffic) {
  FlashRun r(FlashUnit(5));
  r.unit.HasBackupFields = 0;
  EXPECT_TRUE(r.flash.ReadBackupFields(r.unit));
  EXPECT_TRUE(r.flash.WriteBackupFields(r.unit));
  EXPECT_EQ(r.installation().Stats().requests, 0u);
  EXPECT_EQ(r.Logged(), "");
}

TEST(BackupFields, ReadAndWrittenIn128ByteStepsOverTheWholeArea) {
  struct Case {
    int mcu;
    const char* reads;
  } cases[] = {
      {2, "Reading $00000200 (128)\r\n"},
      {5, "Reading $00000300 (128)\r\nReading $00000380 (128)\r\n"},
      {7, "Reading $1A000400 (128)\r\nReading $1A000480 (128)\r\nReading $1A000500 (128)\r\nReading $1A000580 (128)\r\n"},
  };
  for (const Case& c : cases) {
    FlashRun r(FlashUnit(c.mcu));
    const auto before = r.unitFlash().BackupArea();
    ASSERT_TRUE(r.flash.ReadBackupFields(r.unit));
    EXPECT_EQ(r.Logged(), "Reading backup fields\r\n" + std::string(c.reads) + "COMPLETE\r\n");
    EXPECT_EQ(r.flash.BackupBuffer(), before);
    // Rewritten elsewhere, the area gets its bytes back.
    r.unitFlash().Put(r.unitFlash().Target()->backupStart, std::vector<uint8_t>(before.size(), 0x5A));
    ASSERT_TRUE(r.flash.WriteBackupFields(r.unit));
    EXPECT_EQ(r.unitFlash().BackupArea(), before);
  }
}

TEST(BackupFields, AWriteBackupErrorIsReportedAndTheRestoreGoesOn) {
  sim::InstallationConfig config = FlashUnit(6);
  config.connected.backupError = 0x21;
  FlashRun r(config);
  ASSERT_TRUE(r.flash.ReadBackupFields(r.unit));
  EXPECT_TRUE(r.flash.WriteBackupFields(r.unit));
  EXPECT_EQ(Count(r.Logged(), "Error:21\r\n"), 4);
  EXPECT_EQ(r.Requests(kWriteBackupKind), 4u);
}

TEST(BackupFields, AnMcuWithoutABackupAreaEndsTheRun) {
  const std::string fatal =
      "Fatal Error: Flashwright cannot update this unit: the software is not compatible with this CPU type L48";
  for (int which = 0; which < 3; ++which) {
    FlashRun r(FlashUnit(8));
    r.unit.HasBackupFields = 1;
    const auto exit = r.Run([&] {
      if (which == 0) r.flash.BackupAreaEnd(r.unit);
      if (which == 1) r.flash.ReadBackupFields(r.unit);
      if (which == 2) r.flash.WriteBackupFields(r.unit);
    });
    EXPECT_EQ(exit, 1) << which;
    EXPECT_NE(r.run.console.out.find(fatal), std::string::npos) << which;
    EXPECT_EQ(r.Requests(kReadBackupKind) + r.Requests(kWriteBackupKind), 0u);
  }
}

// --- carried images, every mode ----------------------------------------------

struct CarriedImage {
  std::string path;
  int mcu;
  bool software;
  fw::images::Bytes bytes;
};

std::vector<CarriedImage> CarriedImages() {
  std::vector<CarriedImage> out;
  for (const auto& row : fw::images::kBootLoaders)
    out.push_back({row.path, row.mcuType, false, fw::images::ImageOf(row)});
  for (const auto& row : fw::images::kSoftware) out.push_back({row.path, row.mcuType, true, fw::images::ImageOf(row)});
  return out;
}

class CarriedImageProgramming : public ::testing::TestWithParam<std::tuple<int, Mode>> {};

TEST_P(CarriedImageProgramming, FlashHoldsTheImageAndTheUnitReportsIt) {
  const CarriedImage image = CarriedImages().at(size_t(std::get<0>(GetParam())));
  const Mode mode = std::get<1>(GetParam());
  FlashRun r(FlashUnit(image.mcu), mode);
  const auto backupBefore = r.unitFlash().BackupArea();
  ASSERT_TRUE(r.flash.ReadBackupFields(r.unit));
  const std::vector<uint8_t> bytes(image.bytes.begin(), image.bytes.end());
  ASSERT_TRUE(r.Program(bytes, true)) << image.path << " " << ModeName(mode);
  EXPECT_EQ(r.Differences(fwtest::RecordsOf(image.bytes)), "") << image.path;
  EXPECT_EQ(r.unitFlash().BackupArea(), backupBefore) << image.path;
  if (image.software) {
    // The unit restarts and tells from its flash what it holds.
    r.standIn().Restart(false);
    const auto verdict = r.unitFlash().Assess();
    ASSERT_EQ(verdict.kind, sim::FlashVerdict::Software) << image.path;
    const auto& row = fw::images::kSoftware[size_t(std::get<0>(GetParam())) - fw::images::kBootLoaderCount];
    const auto expected = fw::images::ExpectedSoftwareSums(row.unitKind, row.mcuType);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(r.standIn().Config().softwareChecksum, expected->checksum) << image.path;
    EXPECT_EQ(r.standIn().Config().softwareCrc, expected->crc) << image.path;
    EXPECT_TRUE(r.standIn().Config().softwareValid);
    EXPECT_EQ(r.standIn().BootFlags() & 0x05, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryImageEveryMode, CarriedImageProgramming,
                         ::testing::Combine(::testing::Range(0, int(fw::images::kBootLoaderCount +
                                                                    fw::images::kSoftwareCount)),
                                            ::testing::Values(Mode::Plain, Mode::Overlapped, Mode::Buffered)),
                         [](const auto& param) {
                           std::string name = CarriedImages().at(size_t(std::get<0>(param.param))).path;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name + "_" + ModeName(std::get<1>(param.param));
                         });

// --- seeded faults and power loss ------------------------------------------

TEST(ProgramMcuFlash, LineFaultsNeverEndInSuccessWithADifference) {
  const auto records = Blocks(0x4000, 96);
  const auto image = StreamOf(records);
  int succeeded = 0;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    for (Mode mode : {Mode::Plain, Mode::Overlapped, Mode::Buffered}) {
      sim::FaultConfig faults;
      faults.seed = seed;
      faults.lossRate = 0.0004;
      faults.corruptRate = 0.0004;
      FlashRun r(FlashUnit(5, faults), mode);
      if (r.Program(image, false)) {
        ++succeeded;
        EXPECT_EQ(r.Differences(records), "") << "seed " << seed << " " << ModeName(mode);
      }
    }
  }
  EXPECT_GT(succeeded, 0);  // the faults are survivable, so the check above had work to do
}

TEST(ProgramMcuFlash, PowerLossMidImageLeavesAUnitThatSaysItsSoftwareIsBroken) {
  struct Case {
    uint32_t kind;
    uint32_t nth;
    uint8_t flag;  // boot flag the boot loader then reports
  } cases[] = {
      {0x1041, 1, 0x01},   // right after the erase: no software at all
      {0x1041, 40, 0x04},  // half written: the flash check fails
  };
  for (const Case& c : cases) {
    sim::FaultConfig faults;
    faults.powerLosses.push_back({c.kind, c.nth, 0, 200});
    sim::InstallationConfig config = FlashUnit(5, faults);
    config.connected.softwareImage = "iounit_lpc1768";
    FlashRun r(config, Mode::Overlapped);
    const auto& row = fw::images::kSoftware[6];
    const auto image = fw::images::ImageOf(row);
    EXPECT_FALSE(r.Program(std::vector<uint8_t>(image.begin(), image.end()), false)) << c.nth;
    // Back on power, the unit stays in its boot loader and says why.
    r.run.clock.Sleep(2000);
    EXPECT_EQ(r.standIn().State(), sim::UnitState::BootLoader) << c.nth;
    fw::UnitInfo seen;
    ASSERT_TRUE(fw::ReadBootLoaderRelease(r.run.rpc, seen)) << r.Logged();
    EXPECT_EQ(seen.BootFlags & 0x05, c.flag) << c.nth;
  }
}

}  // namespace

// --- the stand-in's scenario keys and state file -------------------------------

namespace {

TEST(StandInFlash, ScenarioKeysSetTheFlashFaultsAndRoundTrip) {
  const std::string text =
      "[connected]\nmcu = 5\nstart = programmer\nflash-block-us = 250\nwrite-protect = yes\n"
      "erase-fails = 0x5000 0x00006000\nbackup-error = 0x21\n";
  sim::InstallationConfig config;
  std::string error;
  ASSERT_TRUE(sim::ParseScenario(text, &config, &error)) << error;
  EXPECT_EQ(config.connected.flashBlockUs, 250u);
  EXPECT_TRUE(config.connected.writeProtected);
  EXPECT_EQ(config.connected.eraseFails, (std::vector<uint32_t>{0x5000, 0x6000}));
  EXPECT_EQ(config.connected.backupError, 0x21);
  sim::InstallationConfig again;
  ASSERT_TRUE(sim::ParseScenario(sim::WriteScenario(config), &again, &error)) << error;
  EXPECT_EQ(again.connected.eraseFails, config.connected.eraseFails);
  EXPECT_EQ(again.connected.backupError, config.connected.backupError);
  EXPECT_EQ(again.connected.writeProtected, config.connected.writeProtected);
  EXPECT_EQ(again.connected.flashBlockUs, config.connected.flashBlockUs);
  EXPECT_FALSE(sim::ParseScenario("[connected]\nerase-fails = 0x5000 x\n", &again, &error));
}

TEST(StandInFlash, TheStateFileTellsWhatFlashHolds) {
  FlashRun r(FlashUnit(5));
  auto line = [&](const std::string& key) {
    const std::string state = sim::WriteState(r.installation());
    const size_t at = state.find("\n" + key + " = ");
    if (at == std::string::npos) return std::string("(none)");
    const size_t from = at + key.size() + 4;
    return state.substr(from, state.find('\n', from) - from);
  };
  EXPECT_EQ(line("flash-holds"), "none");
  std::string factory;
  for (uint8_t b : r.unitFlash().BackupArea()) factory += fw::Hex2(b);
  EXPECT_EQ(line("backup-area"), factory);
  EXPECT_EQ(factory.size(), 512u);

  r.unitFlash().Put(0x4000, Pattern(128, 1));
  EXPECT_EQ(line("flash-holds"), "check-failed");

  const auto image = fw::images::ImageOf(fw::images::kSoftware[6]);
  ASSERT_TRUE(r.unitFlash().Load(image));
  EXPECT_EQ(line("flash-holds"), "iounit_lpc1768");
  EXPECT_EQ(line("flash-crc"), "0x" + fw::Hex4(fw::images::SoftwareSumsOfImage(image)->crc));
}

}  // namespace
