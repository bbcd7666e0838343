// The reply parsers of the unit calls: every call of unit/calls.h and
// unit/info_calls.h, and the link's proxy rate call, against replies from
// the input. A call that fails must leave the record as the call promises.
//
// Input: the call (first byte), the record's state (second byte, see
// Record(): mode in bits 0-1, software version and boot-loader release in bits 2-4, MCU in
// bits 5-7), then the line run's flags and the replies (fuzz_support.h).
#include "fuzz_support.h"
#include "unit/calls.h"
#include "unit/info_calls.h"

namespace {

fw::UnitInfo Record(uint8_t state) {
  static constexpr int16_t kVersions[] = {0, 219, 220, 599, 600, 605, 606, 611};
  static constexpr int8_t kMcus[] = {0, fw::mcuH8S2148, fw::mcuH8S2145, fw::mcuLPC2478,
                                     fw::mcuLPC4357, fw::mcuSTM32H743QFP, fw::mcuKN6, -1};
  static constexpr int8_t kReleases[] = {5, 11, 15, 20};
  fw::UnitInfo unit;
  unit.Mode = uint8_t(state & 3) + 1;  // software, boot loader, programmer, blank chip
  unit.UnitId = 3;
  unit.SoftwareVersion = kVersions[(state >> 2) & 7];
  unit.McuType = kMcus[(state >> 5) & 7];
  unit.BootLoaderRelease = kReleases[(state >> 2) & 3];
  unit.SoftwareRelease = 35;
  return unit;
}

void Broken(const char* what) {
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

// The identity fields the information calls fill.
bool SameIdentity(const fw::UnitInfo& a, const fw::UnitInfo& b) {
  return a.CardNumber == b.CardNumber && a.CircuitCode == b.CircuitCode && a.SoftwareVersion == b.SoftwareVersion &&
         a.SerialNumber == b.SerialNumber && a.McuType == b.McuType && a.BootLoaderRelease == b.BootLoaderRelease &&
         a.MaskFt == b.MaskFt && a.BootFlags == b.BootFlags && a.ModbusAddress == b.ModbusAddress;
}

void Call(uint8_t which, fwfuzz::LineRun& run, fw::UnitInfo& unit) {
  fw::Rpc& rpc = run.rpc;
  const fw::UnitInfo before = unit;
  static const uint8_t kExpected[300] = {};
  switch (which % 29) {
    case 0: fw::Ping(rpc, 3); break;
    case 1: {
      uint8_t address = 0;
      fw::GetModbusAddress(rpc, unit, address);
      break;
    }
    case 2: fw::IsVComPort(rpc, unit); break;
    case 3:
      if (!fw::GetBufferSize(rpc, unit, false)) {
        if (unit.BufferSize != 128) Broken("GetBufferSize failed with a size other than 128");
      } else if (unit.BufferSize <= 0) {
        Broken("GetBufferSize accepted a size that cannot be used");
      }
      break;
    case 4: fw::VerifyRamBlock(rpc, 0x40000000, kExpected, 1 + which % 200); break;
    case 5: fw::TransferToRamProgram(rpc, 0x40000200); break;
    case 6: fw::SetProgrammerBaudRate(rpc, unit, 460800, false); break;
    case 7: fw::SetProgrammerBaudRate(rpc, unit, 128000, true); break;
    case 8: fw::SetUnitBaudRate(rpc, unit, 921600); break;
    case 9: fw::GetProgrammerVersion(rpc, unit); break;
    case 10: fw::ConfigureProgrammer(rpc, unit, 1); break;
    case 11: fw::Reset(rpc, unit); break;
    case 12: fw::ResetSystem(rpc, unit); break;
    case 13: fw::EraseRange(rpc, unit, 0x8000, 0x7FFFF); break;
    case 14: fw::EraseFMS(rpc, unit, 2); break;
    case 15: {
      std::vector<uint8_t> units;
      if (fw::ListRemoteUnits(rpc, units) && units.size() > fw::kMaxRemoteUnits) Broken("remote unit list too long");
      break;
    }
    case 16: {
      std::vector<uint16_t> ids;
      if (fw::GetDebugLogs(rpc, unit, ids) && ids.size() > fw::kMaxDebugLogIds) Broken("debug log list too long");
      break;
    }
    case 17: fw::WaitForUnit(rpc, unit); break;
    case 18: {
      fw::ProxySearch found;
      fw::SearchFlashwrightProxy(rpc, 7, found);
      break;
    }
    case 19: fw::OpenFlashwrightProxy(rpc, 7); break;
    case 20: fw::CloseFlashwrightProxy(rpc, 7); break;
    case 21: run.link.SetProxyBaudRate(7, 2, 115200); break;
    case 22:
      if (!fw::ReadBootLoaderVersion(rpc, unit) && unit.BootVersionByte != before.BootVersionByte)
        Broken("ReadBootLoaderVersion changed the record without a reply");
      break;
    case 23: fw::ReadBootLoaderRelease(rpc, unit); break;
    case 24:
      if (!fw::ReadUnitInfo(rpc, unit) && !SameIdentity(unit, before))
        Broken("ReadUnitInfo changed the record without a reply");
      break;
    case 25:
      if (!fw::ReadUnitInfoOnce(rpc, unit) && !SameIdentity(unit, before))
        Broken("ReadUnitInfoOnce changed the record without a reply");
      break;
    case 26: fw::ReadExtendedInfo(rpc, unit); break;  // commits its fields before the text is asked for
    case 27: fw::ReadInformationText(rpc, unit, uint8_t(which)); break;
    default:
      if (!fw::ReadAdvancedInfo(rpc, unit) && !SameIdentity(unit, before))
        Broken("ReadAdvancedInfo changed the record without a reply");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fwfuzz::InputCursor input(data, size);
  const uint8_t which = input.U8();
  fw::UnitInfo unit = Record(input.U8());
  fwfuzz::LineRun run(input);
  run.link.currentUnitAddress = unit.UnitId;
  fwfuzz::Guarded([&] { Call(which, run, unit); });
  return 0;
}
