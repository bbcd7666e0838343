// The remote call catalogue: addresses and capabilities, baud rates, the RAM
// programmer, resets, erases, remote-unit and debug-log lists, waiting for a
// restarted unit, and the proxy calls. Each call returns a success flag; the
// caller decides whether a false is fatal.
#pragma once

#include <cstdint>
#include <vector>

#include "unit/rpc.h"
#include "unit/unit_info.h"

namespace fw {

// Request codes (unit software on UnitId unless noted).
constexpr uint16_t kListRemoteUnits = 0x1017;  // on currentUnitAddress
constexpr uint16_t kResetSystem = 0x1018;
constexpr uint16_t kGetModbusAddress = 0x101B;
constexpr uint16_t kIsVComPort = 0x101C;
constexpr uint16_t kUnitBaudRate = 0x1030;
constexpr uint16_t kReset = 0x1032;  // unit software, boot loader and programmer
constexpr uint16_t kWaitForUnit = 0x1033;
constexpr uint16_t kGetDebugLogs = 0x1034;
// Boot loader and flash programmer (on bootLoaderAddress).
constexpr uint16_t kGetBufferSize = 0x101F;
constexpr uint16_t kGetBufferSizeOld = 0x1091;  // boot-loader release below 11
constexpr uint16_t kExamine = 0x1021;
constexpr uint16_t kTransferToRamProgram = 0x1022;
constexpr uint16_t kProgrammerBaudRate = 0x1023;
constexpr uint16_t kProgrammerBaudRateOld = 0x1090;  // boot-loader release below 11
constexpr uint16_t kGetProgrammerVersion = 0x1031;
constexpr uint16_t kEraseRange = 0x1035;
constexpr uint16_t kEraseFMS = 0x1036;
constexpr uint16_t kConfigureProgrammer = 0x103B;
// Proxy unit (on the proxy's address).
constexpr uint16_t kSearchFlashwrightProxy = 0x103C;
constexpr uint16_t kSetProxyBaudRate = 0x103D;
constexpr uint16_t kOpenFlashwrightProxy = 0x103E;
constexpr uint16_t kCloseFlashwrightProxy = 0x103F;

// List capacities.
constexpr size_t kMaxRemoteUnits = 100;
constexpr size_t kMaxDebugLogIds = 32;
constexpr int32_t kExamineBlock = 128;

// One attempt, no trace: the address and 'A', answered by the address and 'B'.
bool Ping(Rpc& rpc, uint8_t address);

// Up to 4 attempts: the Modbus address the unit reports, into `address`.
bool GetModbusAddress(Rpc& rpc, const UnitInfo& unit, uint8_t& address);

// Software 6.06 and later in mode 1, up to 8 attempts: true when the unit's
// serial link is a USB virtual COM port.
bool IsVComPort(Rpc& rpc, const UnitInfo& unit);

// BufferSize: 128, or what the boot loader or programmer reports.
bool GetBufferSize(Rpc& rpc, UnitInfo& unit, bool overlappedActive);

// Compares `length` bytes of unit RAM from `start` with `expected`, in
// blocks of at most 128 bytes with up to 8 Examine attempts each.
bool VerifyRamBlock(Rpc& rpc, uint32_t start, const uint8_t* expected, int32_t length);

// Starts the downloaded programmer at `start`, trying the entry rate,
// 115200 and 9600 in turn (12 attempts).
bool TransferToRamProgram(Rpc& rpc, uint32_t start);

// Moves the flash programmer and the link to `rate` (0 = default 115200).
// oldProgrammer selects the old programmer's rate table (boot-loader
// release below 15).
bool SetProgrammerBaudRate(Rpc& rpc, const UnitInfo& unit, int32_t rate, bool oldProgrammer);

// Moves the unit's software and the link to `rate` (0 = default 115200);
// falls back to 115200 when the unit cannot be reached at the new rate.
bool SetUnitBaudRate(Rpc& rpc, const UnitInfo& unit, int32_t rate);

// Up to 8 attempts; nothing to ask of an H8S2145 programmer.
bool GetProgrammerVersion(Rpc& rpc, const UnitInfo& unit);
bool ConfigureProgrammer(Rpc& rpc, const UnitInfo& unit, uint8_t setting);

// Restarts whatever runs in the unit; Mode becomes 0 where the unit left it.
bool Reset(Rpc& rpc, UnitInfo& unit);
// Restarts the whole installation through the unit's software (mode 1 only,
// otherwise the run ends); Mode becomes 0.
bool ResetSystem(Rpc& rpc, UnitInfo& unit);

// Erases flash from start to end (LPC and STM32 programmers only).
bool EraseRange(Rpc& rpc, const UnitInfo& unit, uint32_t start, uint32_t end);
// Erases a flash file-system area (LPC and STM32 only, otherwise the run ends).
bool EraseFMS(Rpc& rpc, const UnitInfo& unit, uint8_t area);

// The addresses of the units behind the connected unit (at most 100).
bool ListRemoteUnits(Rpc& rpc, std::vector<uint8_t>& units);
// The file ids of the unit's debug logs (at most 32; mode 1 only).
bool GetDebugLogs(Rpc& rpc, const UnitInfo& unit, std::vector<uint16_t>& ids);

// Waits up to 10 s until a restarted unit's software (6.00 and later) says
// it is ready, one dot per unanswered poll.
void WaitForUnit(Rpc& rpc, const UnitInfo& unit);

// What a proxy unit reports about the unit behind it.
struct ProxySearch {
  int8_t portNumber = 0;
  uint32_t baudRate = 0;
  uint8_t unitId = 0;
  bool bootLoader = false;
};
// Up to 8 attempts; true and `found` set when the proxy's result is 0.
bool SearchFlashwrightProxy(Rpc& rpc, uint8_t proxyAddress, ProxySearch& found);
// 2 attempts; true when the proxy's result is 0.
bool OpenFlashwrightProxy(Rpc& rpc, uint8_t proxyAddress);
// 8 attempts; true when the proxy's result is 0.
bool CloseFlashwrightProxy(Rpc& rpc, uint8_t proxyAddress);

// Capability tests on the record.
bool SupportsExtendedFileFrames(const UnitInfo& unit);
bool BootLoaderIsOld(const UnitInfo& unit);

}  // namespace fw
