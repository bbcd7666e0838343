/*
 * Turns the unit record's codes into text and fills in unit kind and MCU type from a fixed card
 * table. FindCard scans the table in order by card number, and the name functions and
 * AssignUnitKindAndMcu all go through it. McuForCard adds the MCU type for each card and circuit
 * code. CopyUnitInfo and the flag tests work on the record alone.
 */
#include "unit/unit_info.h"

#include <cstdlib>
#include <iterator>

#include "frame/output.h"

namespace fw {

namespace {

// Indexed by MCU type code: entry n names code n and entry 0 is empty. Code 15 (mcuKN6) falls
// outside the ten entries, so McuName gives the empty string for it.
constexpr const char* kMcuNames[] = {
    "",             "H8S2148",      "H8S2145", "LPC2478", "LPC4078",
    "LPC1768",      "LPC4337",      "LPC4357", "STM32H743BGA",
    "STM32H743QFP",
};

// A row with unitKindUnknown still gives names but is not accepted by AssignUnitKindAndMcu: card
// 676 names "QMOD" yet makes that function return false.
constexpr CardEntry kCards[] = {
    {611, "KV80", "KV80 Display", unitKindDisplay},
    {620, "KX1357", "KX1357 Transmitter", unitKindTransmitter},
    {647, "KE2", "KE2/KF2 Display", unitKindDisplay},
    {648, "KX2", "KX2 Transmitter", unitKindTransmitter},
    {649, "KN2", "KN2 Remote I/O Unit", unitKindIOUnit},
    {652, "KG2", "KG2 Test Jig", unitKindTestJig},
    {653, "KE3", "KE3/KF3 Display", unitKindDisplay},
    {659, "KX4", "KX4 Transmitter", unitKindTransmitter},
    {676, "QMOD", "Q-MODULE", unitKindUnknown},
    {677, "K700", "K700 Display", unitKindDisplay},
    {678, "K500", "K500 Display", unitKindDisplay},
    {679, "G5", "G5", unitKindUnknown},
    {680, "J5", "J5", unitKindUnknown},
    {681, "Y5", "Y5", unitKindUnknown},
    {682, "KX6", "KX6 Transmitter", unitKindTransmitter},
    {683, "KX6_LOWER", "KX6_LOWER", unitKindUnknown},
    {684, "KX6_UPPER", "KX6_UPPER", unitKindUnknown},
    {685, "KN6", "KN6 Remote I/O Unit", unitKindIOUnit},
    {686, "KN6_LOWER", "KN6_LOWER", unitKindUnknown},
    {687, "KN6_UPPER", "KN6_UPPER", unitKindUnknown},
    {688, "KL6", "KL6 Comms Unit", unitKindUnknown},
    {689, "KL6_CC", "KL6 CompactCom", unitKindUnknown},
    {690, "K700_CC", "K700 CompactCom", unitKindUnknown},
};

// The MCU type a card implies; 0 when the record keeps the type it holds
// (card 647 with circuit code 5).
int McuForCard(uint16_t card, uint16_t circuit) {
  switch (card) {
    case 611: return mcuH8S2145;
    case 620: return mcuH8S2145;
    // Card 647: circuit 0..4 gives LPC2478 and 6 and above gives LPC4357. Exactly 5 gives 0, so
    // the record keeps its MCU type.
    case 647: return circuit <= 4 ? mcuLPC2478 : circuit >= 6 ? mcuLPC4357 : 0;
    // Card 648: circuit 5 still gives LPC1768; circuit 6 and above gives LPC4078.
    case 648: return circuit <= 5 ? mcuLPC1768 : mcuLPC4078;
    case 649: return mcuLPC1768;
    case 652: return mcuLPC4357;
    case 653: return mcuLPC4337;
    case 659: return mcuLPC4337;
    case 677: return mcuSTM32H743BGA;
    case 678: return mcuSTM32H743BGA;
    case 682: return mcuSTM32H743QFP;
    case 685: return mcuKN6;
    // Cards without a case leave the MCU type unchanged, whether the table accepts them or not.
    default: return 0;
  }
}

}  // namespace

const CardEntry* CardTableBegin() { return std::begin(kCards); }
const CardEntry* CardTableEnd() { return std::end(kCards); }

const CardEntry* FindCard(uint16_t card) {
  for (const CardEntry& entry : kCards)
    if (entry.card == card) return &entry;
  return nullptr;
}

std::string McuName(int mcuType) {
  // Out-of-range codes are rejected before indexing, so negative or large values give the empty
  // string.
  if (mcuType < 0 || mcuType >= int(std::size(kMcuNames))) return "";
  return kMcuNames[mcuType];
}

std::string CardShortName(uint16_t card) {
  if (const CardEntry* entry = FindCard(card)) return entry->shortName;
  return "Card" + Hex4(card);
}

std::string CardLongName(uint16_t card) {
  if (const CardEntry* entry = FindCard(card)) return entry->longName;
  return "Unsupported Card Number";
}

bool AssignUnitKindAndMcu(UnitInfo& unit) {
  const CardEntry* entry = FindCard(unit.CardNumber);
  // Nothing is written before this check, so a rejected card leaves the record as it was.
  if (entry == nullptr || entry->unitKind == unitKindUnknown) return false;
  unit.UnitKind = entry->unitKind;
  // UnitKind is always set once the card is accepted, but McuType only when McuForCard gives a
  // nonzero type. Card 647 with circuit 5 keeps the old type, while card 685 sets 15.
  if (int mcu = McuForCard(unit.CardNumber, unit.CircuitCode); mcu != 0) unit.McuType = int8_t(mcu);
  return true;
}

std::string SoftwareVersionText(int version, int release, int variant) {
  std::string text = version < 0 ? "-" : "";
  int magnitude = std::abs(version);
  // -1205, 3, 'A' gives "-12.05r03A": the sign is written once, and the magnitude is split into
  // whole units and hundredths.
  text += Dec(magnitude / 100) + "." + PadDec(magnitude % 100, 2) + "r" + PadDec(release, 2);
  // Only printable non-blank ASCII (33..126) is appended, so variant 0 or a space adds nothing.
  if (variant >= 33 && variant <= 126) text += char(variant);
  return text;
}

std::string ShortVersionText(int version) { return Fixed(version, 2); }

std::string TwoDigits(int value) {
  // Only 0..9 gets a leading zero; negative values such as -3 stay "-3".
  if (value >= 0 && value < 10) return "0" + Dec(value);
  return Dec(value);
}

std::string UnitSummaryLine(const UnitInfo& unit) {
  return PadDec(unit.ModbusAddress, 2) + " KV" + Dec(unit.ProductNumber) + " " +
         CardShortName(unit.CardNumber) + " " + Dec(unit.SerialNumber);
}

void CopyUnitInfo(const UnitInfo& source, UnitInfo& dest) {
  uint8_t keptBootVersionByte = dest.BootVersionByte;
  dest.Mode = source.Mode;
  dest.UnitId = source.UnitId;
  dest.ModbusAddress = source.ModbusAddress;
  dest.CardNumber = source.CardNumber;
  dest.CircuitCode = source.CircuitCode;
  dest.IssueLetter = source.IssueLetter;
  dest.IssueNumber = source.IssueNumber;
  dest.ProductNumber = source.ProductNumber;
  dest.SoftwareVersion = source.SoftwareVersion;
  dest.SoftwareRelease = source.SoftwareRelease;
  dest.BuildIncrement = source.BuildIncrement;
  dest.SoftwareVariant = source.SoftwareVariant;
  dest.SerialNumber = source.SerialNumber;
  dest.SoftwareFlags = source.SoftwareFlags;
  dest.BuildTime = source.BuildTime;
  dest.InformationText = source.InformationText;
  dest.BootVersionByte = keptBootVersionByte;
  dest.BootLoaderVersion = source.BootLoaderVersion;
  dest.BootLoaderRelease = source.BootLoaderRelease;
  dest.BootFlags = source.BootFlags;
  dest.SoftwareChecksum = source.SoftwareChecksum;
  dest.SoftwareCrc = source.SoftwareCrc;
  dest.McuType = source.McuType;
  dest.UnitKind = source.UnitKind;
}

bool IsPreProductionBoard(const UnitInfo& unit) {
  return (unit.BootFlags & bootFlagPreProduction) != 0 ||
         (unit.SoftwareFlags & softwareFlagCardTester) != 0;
}

bool AcceptsUpdateFiles(const UnitInfo& unit) {
  return (unit.SoftwareFlags & softwareFlagUpdateFiles) != 0;
}

}  // namespace fw
