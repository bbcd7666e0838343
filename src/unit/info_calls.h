// The calls that ask a unit who it is and what state it is in. Each fills
// fields of the record from an accepted reply only and returns true on
// success.
#pragma once

#include "unit/rpc.h"
#include "unit/unit_info.h"

namespace fw {

// Request codes.
constexpr uint16_t kReadUnitInfo = 0x1010;
constexpr uint16_t kReadBootLoaderVersion = 0x1012;
constexpr uint16_t kReadBootLoaderRelease = 0x1013;
constexpr uint16_t kReadAdvancedInfo = 0x1014;
constexpr uint16_t kReadExtendedInfo = 0x1015;
constexpr uint16_t kReadInformationText = 0x1016;

// Boot loader (on bootLoaderAddress), one attempt, no trace of its own:
// sets BootVersionByte.
bool ReadBootLoaderVersion(Rpc& rpc, UnitInfo& unit);

// Boot loader, up to 4 attempts, no "RPC" line of its own: sets McuType,
// BootLoaderVersion, BootLoaderRelease, SoftwareChecksum and BootFlags and
// traces them. When the boot loader does not answer, the fields are taken
// from BootVersionByte (MCU type high nibble, generation low nibble, release
// = generation, flags 0) and the result is false.
bool ReadBootLoaderRelease(Rpc& rpc, UnitInfo& unit);

// The unit's software (on UnitId), up to 4 attempts: card, circuit and
// software version, then unit kind and MCU type from the card table. A card
// the table does not accept ends the run ("Unsupported Card Number: ").
bool ReadUnitInfo(Rpc& rpc, UnitInfo& unit);
// One 0x1010 exchange with the same effect and no traces (reconnection polls).
bool ReadUnitInfoOnce(Rpc& rpc, UnitInfo& unit);

// Software 2.20 and later in mode 1, up to 2 attempts: masks, serial number,
// build time; then the information text when the unit holds one.
bool ReadExtendedInfo(Rpc& rpc, UnitInfo& unit);
// Up to 8 attempts: InformationText (bytes below 32 shown as ':'). Empty
// after a failure.
bool ReadInformationText(Rpc& rpc, UnitInfo& unit, uint8_t length);

// Software 6.00 and later in mode 1, up to 8 attempts: the full identity in
// one reply. BootFlags becomes 2; UnitKind is kept.
bool ReadAdvancedInfo(Rpc& rpc, UnitInfo& unit);

}  // namespace fw
