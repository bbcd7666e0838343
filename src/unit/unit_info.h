// The unit record and the tables that turn its codes into text.
//
// One UnitInfo describes the unit being worked on: what it is (card,
// circuit, MCU), what it runs (software mode, boot loader, software version)
// and the images chosen for it. The information calls (unit/info_calls.h)
// fill it from the unit's replies; everything above reads it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace fw {

// Software modes (UnitInfo::Mode).
enum : uint8_t {
  modeUnknown = 0,             // no unit found yet, or just reset
  modeCorvanta = 1,            // the unit runs its own software, answers on UnitId
  modeCorvantaBootLoader = 2,  // the boot loader answers on bootLoaderAddress
  modeFlashProgrammer = 3,     // the downloaded flash programmer runs in RAM
  modeBlankChip = 4,           // a blank LPC chip's ROM loader answered
};

// Unit kinds (UnitInfo::UnitKind).
enum : uint8_t {
  unitKindUnknown = 0,
  unitKindDisplay = 1,
  unitKindTransmitter = 2,
  unitKindIOUnit = 3,
  unitKindTestJig = 4,
};

// MCU type codes (UnitInfo::McuType).
enum : int8_t {
  mcuH8S2148 = 1,
  mcuH8S2145 = 2,
  mcuLPC2478 = 3,
  mcuLPC4078 = 4,
  mcuLPC1768 = 5,
  mcuLPC4337 = 6,
  mcuLPC4357 = 7,
  mcuSTM32H743BGA = 8,
  mcuSTM32H743QFP = 9,
  mcuKN6 = 15,  // assigned to card 685; no name, no images
};

// SoftwareFlags bits.
enum : uint8_t {
  softwareFlagUpdateFiles = 0x01,  // the software accepts update files
  softwareFlagJtagActive = 0x40,
  softwareFlagCardTester = 0x80,  // card tester software on a pre-production board
};

// BootFlags bits.
enum : uint8_t {
  bootFlagNoSoftware = 0x01,
  bootFlagChecksumEnabled = 0x02,  // clear: the flash checksum is disabled
  bootFlagChecksumFailed = 0x04,
  bootFlagRamTestFailed = 0x08,
  bootFlagJtagUnlocked = 0x40,
  bootFlagPreProduction = 0x80,
};

// A read-only image the record refers to; never owned by the record.
struct ImageRef {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

struct UnitInfo {
  uint8_t Mode = modeUnknown;
  uint8_t UnitId = 0;
  uint8_t ModbusAddress = 0;
  uint16_t CardNumber = 0;
  uint16_t CircuitCode = 0;
  uint8_t IssueLetter = 0;  // 1 = "A", 2 = "B" ...; 0 = none
  uint8_t IssueNumber = 0;
  uint16_t ProductNumber = 0;
  int16_t SoftwareVersion = 0;  // times 100: 611 = 6.11
  int8_t SoftwareRelease = 0;
  int8_t BuildIncrement = 0;
  uint8_t SoftwareVariant = 0;  // ASCII letter; 0 = none
  int32_t SerialNumber = 0;
  uint8_t SoftwareFlags = 0;
  std::array<int8_t, 6> BuildTime{};  // yy, mm, dd, hh, mi, ss
  std::string InformationText;
  uint8_t BootVersionByte = 0;  // MCU type high nibble, boot-loader version low nibble
  int8_t BootLoaderVersion = 0;
  int8_t BootLoaderRelease = 0;
  uint8_t BootFlags = 0;
  uint32_t SoftwareChecksum = 0;
  uint16_t SoftwareCrc = 0;
  int8_t McuType = 0;
  uint8_t UnitKind = unitKindUnknown;
  int32_t BufferSize = 0;
  uint16_t BackupAreaSize = 0;
  uint8_t HasBackupFields = 0;
  uint16_t MaskFt = 0;
  uint16_t MaskRt = 0;
  uint16_t MaskNew = 0;
  ImageRef ProgrammerImage;
  ImageRef BootLoaderImage;
  ImageRef SoftwareImage;
};

// The card table: short code, unit-type text, and the unit kind and MCU type
// that ReadUnitInfo assigns (unit kind 0 = the card is not accepted).
struct CardEntry {
  uint16_t card;
  const char* shortName;
  const char* longName;
  uint8_t unitKind;
};
// Every card of the table, in card-number order.
const CardEntry* FindCard(uint16_t card);
const CardEntry* CardTableBegin();
const CardEntry* CardTableEnd();

// "H8S2145" etc.; the empty string for codes without a name.
std::string McuName(int mcuType);
// "KX2" etc.; "Card" + four hex digits for a card outside the table.
std::string CardShortName(uint16_t card);
// "KX2 Transmitter" etc.; "Unsupported Card Number" outside the table.
std::string CardLongName(uint16_t card);

// Sets UnitKind and McuType from the card table. Returns false for a card the
// table does not accept (no row, or a row without unit kind); the record is
// then unchanged.
bool AssignUnitKindAndMcu(UnitInfo& unit);

// 611, 4, 0 -> "6.11r04"; 605, 12, 'b' -> "6.05r12b".
std::string SoftwareVersionText(int version, int release, int variant);
// 230 -> "2.30".
std::string ShortVersionText(int version);
// 5 -> "05", 17 -> "17".
std::string TwoDigits(int value);
// "05 KV61 KX2 104233": Modbus address, product, card short code, serial number.
std::string UnitSummaryLine(const UnitInfo& unit);
// Copies Mode .. UnitKind (but not BootVersionByte) from source to dest;
// BufferSize and every later field of dest stay as they are.
void CopyUnitInfo(const UnitInfo& source, UnitInfo& dest);

// A pre-production board: bit 7 of BootFlags or of SoftwareFlags.
bool IsPreProductionBoard(const UnitInfo& unit);
// The software takes update files (bit 0 of SoftwareFlags).
bool AcceptsUpdateFiles(const UnitInfo& unit);

}  // namespace fw
