/*
 * Table-driven tests of the unit_info helpers: MCU and card names, the card table's order, the
 * card-and-circuit rules for kind and MCU, version and summary texts, CopyUnitInfo and the two
 * flag predicates. Each case builds its own values or a fresh UnitInfo, so no state is shared
 * between tests.
 */
#include "unit/unit_info.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace {

using fw::UnitInfo;

// Only codes 1 to 9 have names. Code 0, codes past the table such as 10 and 15, and negative codes
// give an empty string.
TEST(McuName, NamesEveryCodeOfTheTableAndNothingElse) {
  const struct { int code; const char* name; } cases[] = {
      {0, ""},         {1, "H8S2148"},      {2, "H8S2145"},      {3, "LPC2478"}, {4, "LPC4078"},
      {5, "LPC1768"},  {6, "LPC4337"},      {7, "LPC4357"},      {8, "STM32H743BGA"},
      {9, "STM32H743QFP"}, {10, ""},        {15, ""},            {-1, ""},       {127, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::McuName(c.code), c.name) << c.code;
}

// A card missing from the table gets "Card" plus four uppercase hex digits, for example 700 =
// 0x02BC giving "Card02BC", and the long name "Unsupported Card Number". Card 610 lies just below
// the first entry.
TEST(CardNames, ShortAndLongNamesOfTheTableAndOfUnknownCards) {
  const struct { uint16_t card; const char* shortName; const char* longName; } cases[] = {
      {611, "KV80", "KV80 Display"},
      {620, "KX1357", "KX1357 Transmitter"},
      {647, "KE2", "KE2/KF2 Display"},
      {648, "KX2", "KX2 Transmitter"},
      {649, "KN2", "KN2 Remote I/O Unit"},
      {652, "KG2", "KG2 Test Jig"},
      {653, "KE3", "KE3/KF3 Display"},
      {659, "KX4", "KX4 Transmitter"},
      {676, "QMOD", "Q-MODULE"},
      {677, "K700", "K700 Display"},
      {678, "K500", "K500 Display"},
      {679, "G5", "G5"},
      {680, "J5", "J5"},
      {681, "Y5", "Y5"},
      {682, "KX6", "KX6 Transmitter"},
      {683, "KX6_LOWER", "KX6_LOWER"},
      {684, "KX6_UPPER", "KX6_UPPER"},
      {685, "KN6", "KN6 Remote I/O Unit"},
      {686, "KN6_LOWER", "KN6_LOWER"},
      {687, "KN6_UPPER", "KN6_UPPER"},
      {688, "KL6", "KL6 Comms Unit"},
      {689, "KL6_CC", "KL6 CompactCom"},
      {690, "K700_CC", "K700 CompactCom"},
      {700, "Card02BC", "Unsupported Card Number"},
      {0, "Card0000", "Unsupported Card Number"},
      {0xFFFF, "CardFFFF", "Unsupported Card Number"},
      {610, "Card0262", "Unsupported Card Number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw::CardShortName(c.card), c.shortName) << c.card;
    EXPECT_EQ(fw::CardLongName(c.card), c.longName) << c.card;
  }
}

// Walks the table through its begin and end pointers. Each card must be strictly greater than the
// one before, which also excludes card 0. The 23 entries match the 23 known cards in the names
// test.
TEST(CardTable, IsSortedWithoutDuplicates) {
  std::set<uint16_t> seen;
  uint16_t last = 0;
  for (auto* e = fw::CardTableBegin(); e != fw::CardTableEnd(); ++e) {
    EXPECT_GT(e->card, last);
    last = e->card;
    EXPECT_TRUE(seen.insert(e->card).second);
  }
  EXPECT_EQ(seen.size(), 23u);
}

TEST(AssignUnitKindAndMcu, FollowsTheCardAndCircuitRules) {
  // A sentinel MCU type: a case expecting it shows the call left the record's MCU type alone.
  const int8_t keep = 42;  // marks "the record keeps the MCU type it holds"
  const struct { uint16_t card; uint16_t circuit; bool accepted; uint8_t kind; int8_t mcu; } cases[] = {
      {611, 0, true, 1, 2},   {620, 9, true, 2, 2},
      {647, 0, true, 1, 3},   {647, 4, true, 1, 3},    {647, 5, true, 1, keep}, {647, 6, true, 1, 7},
      {647, 99, true, 1, 7},  {648, 0, true, 2, 5},    {648, 5, true, 2, 5},    {648, 6, true, 2, 4},
      {649, 1, true, 3, 5},   {652, 1, true, 4, 7},    {653, 1, true, 1, 6},    {659, 1, true, 2, 6},
      {677, 1, true, 1, 8},   {678, 1, true, 1, 8},    {682, 1, true, 2, 9},    {685, 1, true, 3, 15},
      {676, 1, false, 0, keep}, {679, 1, false, 0, keep}, {680, 1, false, 0, keep}, {681, 1, false, 0, keep},
      {683, 1, false, 0, keep}, {684, 1, false, 0, keep}, {686, 1, false, 0, keep}, {687, 1, false, 0, keep},
      {688, 1, false, 0, keep}, {689, 1, false, 0, keep}, {690, 1, false, 0, keep}, {700, 1, false, 0, keep},
  };
  // Card 647 maps circuits up to 4 to MCU 3, keeps the MCU at circuit 5 and uses 7 from 6 upward.
  // Card 648 gives 5 up to circuit 5 and 4 at 6. Rejected cards return false with kind 0 and the
  // MCU untouched.
  for (const auto& c : cases) {
    UnitInfo unit;
    unit.CardNumber = c.card;
    unit.CircuitCode = c.circuit;
    unit.McuType = keep;
    EXPECT_EQ(fw::AssignUnitKindAndMcu(unit), c.accepted) << c.card << "r" << c.circuit;
    EXPECT_EQ(unit.UnitKind, c.kind) << c.card << "r" << c.circuit;
    EXPECT_EQ(unit.McuType, c.mcu) << c.card << "r" << c.circuit;
  }
}

TEST(VersionTexts, FormatVersionReleaseAndVariant) {
  const struct { int version, release, variant; const char* text; } cases[] = {
      {611, 4, 0, "6.11r04"},  {605, 12, 98, "6.05r12b"}, {600, 0, 0, "6.00r00"},
      {600, 0, 32, "6.00r00"}, {600, 0, 127, "6.00r00"},  {600, 0, 33, "6.00r00!"},
      {600, 0, 126, "6.00r00~"}, {1234, 100, 'A', "12.34r100A"}, {5, 3, 0, "0.05r03"},
      {-611, 4, 0, "-6.11r04"}, {606, -1, 255, "6.06r-1"},
  };
  // The version prints as hundreds "." two digits and the release as at least two digits. A
  // variant is appended only when it lies in 33 to 126. For example, 605, 12, 98 gives "6.05r12b",
  // while 0, 32, 127 and 255 add nothing.
  for (const auto& c : cases) EXPECT_EQ(fw::SoftwareVersionText(c.version, c.release, c.variant), c.text);

  EXPECT_EQ(fw::ShortVersionText(230), "2.30");
  EXPECT_EQ(fw::ShortVersionText(605), "6.05");
  EXPECT_EQ(fw::ShortVersionText(5), "0.05");

  // Pads to two characters without truncating; a negative value gets no padding.
  EXPECT_EQ(fw::TwoDigits(0), "00");
  EXPECT_EQ(fw::TwoDigits(9), "09");
  EXPECT_EQ(fw::TwoDigits(10), "10");
  EXPECT_EQ(fw::TwoDigits(127), "127");
  EXPECT_EQ(fw::TwoDigits(-3), "-3");
}

// The summary is the address in at least two digits, "KV" with the product number, the short card
// name and the signed serial. Address 247 therefore takes three characters.
TEST(UnitSummaryLine, ListsAddressProductCardAndSerial) {
  UnitInfo unit;
  unit.ModbusAddress = 5;
  unit.ProductNumber = 61;
  unit.CardNumber = 648;
  unit.SerialNumber = 104233;
  EXPECT_EQ(fw::UnitSummaryLine(unit), "05 KV61 KX2 104233");
  unit.ModbusAddress = 0;
  unit.CardNumber = 700;
  unit.SerialNumber = -2;
  EXPECT_EQ(fw::UnitSummaryLine(unit), "00 KV61 Card02BC -2");
  unit.ModbusAddress = 247;
  EXPECT_EQ(fw::UnitSummaryLine(unit).substr(0, 4), "247 ");
}

TEST(CopyUnitInfo, TakesOverTheIdentityButKeepsBootByteBufferAndImages) {
  UnitInfo source;
  source.Mode = 1;
  source.UnitId = 7;
  source.ModbusAddress = 3;
  source.CardNumber = 648;
  source.CircuitCode = 6;
  source.IssueLetter = 2;
  source.IssueNumber = 4;
  source.ProductNumber = 61;
  source.SoftwareVersion = 611;
  source.SoftwareRelease = 4;
  source.BuildIncrement = 9;
  source.SoftwareVariant = 'b';
  source.SerialNumber = 104233;
  source.SoftwareFlags = 0x41;
  source.BuildTime = {23, 4, 17, 9, 5, 0};
  source.InformationText = "Line 3";
  source.BootVersionByte = 0x54;
  source.BootLoaderVersion = 4;
  source.BootLoaderRelease = 25;
  source.BootFlags = 2;
  source.SoftwareChecksum = 0x12345678;
  source.SoftwareCrc = 0xBEEF;
  source.McuType = 4;
  source.UnitKind = 2;
  source.BufferSize = 1024;
  source.BackupAreaSize = 512;
  source.HasBackupFields = 1;
  source.MaskFt = 1;

  static const uint8_t image[4] = {1, 2, 3, 4};
  UnitInfo dest;
  dest.BootVersionByte = 0x31;
  dest.BufferSize = 128;
  dest.BackupAreaSize = 256;
  dest.MaskRt = 0x5555;
  dest.ProgrammerImage = {image, 4};
  dest.SoftwareImage = {image + 1, 3};

  // The identity fields come from the source. The boot version byte, buffer size, backup area
  // size, rt mask and images stay as dest had them. HasBackupFields and MaskFt end as 0, not the
  // source's 1.
  fw::CopyUnitInfo(source, dest);

  UnitInfo expected = source;
  expected.BootVersionByte = 0x31;
  expected.BufferSize = 128;
  expected.BackupAreaSize = 256;
  expected.HasBackupFields = 0;
  expected.MaskFt = 0;
  expected.MaskRt = 0x5555;
  expected.ProgrammerImage = {image, 4};
  expected.SoftwareImage = {image + 1, 3};
  auto fields = [](const UnitInfo& u) {
    return std::make_tuple(u.Mode, u.UnitId, u.ModbusAddress, u.CardNumber, u.CircuitCode, u.IssueLetter,
                           u.IssueNumber, u.ProductNumber, u.SoftwareVersion, u.SoftwareRelease, u.BuildIncrement,
                           u.SoftwareVariant, u.SerialNumber, u.SoftwareFlags, u.BuildTime, u.InformationText,
                           u.BootVersionByte, u.BootLoaderVersion, u.BootLoaderRelease, u.BootFlags,
                           u.SoftwareChecksum, u.SoftwareCrc, u.McuType, u.UnitKind, u.BufferSize,
                           u.BackupAreaSize, u.HasBackupFields, u.MaskFt, u.MaskRt, u.MaskNew,
                           u.ProgrammerImage.data, u.ProgrammerImage.size, u.BootLoaderImage.data,
                           u.SoftwareImage.data, u.SoftwareImage.size);
  };
  // Comparing one tuple reports every differing field in a single failure.
  EXPECT_EQ(fields(dest), fields(expected));
}

TEST(UnitFlags, PreProductionAndUpdateFiles) {
  const struct { uint8_t boot, software; bool pre, updates; } cases[] = {
      {0x00, 0x00, false, false}, {0x80, 0x00, true, false}, {0x00, 0x80, true, false},
      {0x7F, 0x7E, false, false}, {0x02, 0x01, false, true}, {0x82, 0x81, true, true},
  };
  // 0x80 in either flag byte marks a pre-production board, and 0x7F/0x7E shows the lower bits do
  // not. Update files are accepted with boot 0x02 and software 0x01 together, but not with boot
  // 0x7F and software 0x7E.
  for (const auto& c : cases) {
    UnitInfo unit;
    unit.BootFlags = c.boot;
    unit.SoftwareFlags = c.software;
    EXPECT_EQ(fw::IsPreProductionBoard(unit), c.pre);
    EXPECT_EQ(fw::AcceptsUpdateFiles(unit), c.updates);
  }
}

}  // namespace
