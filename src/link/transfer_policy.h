// How long the program waits for a unit and how often it tries again: every
// attempt count, reply time-out and wait of the link, the unit calls and the
// connection, each named after what it bounds. Code reads these names, never
// a bare number, so the whole policy can be read (and changed) in one place.
#pragma once

#include <cstdint>

namespace fw {

// --- Reply time-outs (ms): how long one exchange waits for its reply ---
// SerialLink hands the one that is due out through ShortReplyTimeout() and
// friends; the short one grows while the proxy is on.
inline constexpr int16_t kShortReplyTimeoutMs = 50;
inline constexpr int16_t kShortReplyTimeoutThroughProxyMs = 100;
inline constexpr int16_t kNormalReplyTimeoutMs = 100;
inline constexpr int16_t kLongReplyTimeoutMs = 1000;
// The longest single wait for bytes while a reply is outstanding.
inline constexpr uint32_t kReceivePollMs = 10;
// How long a partly received packet may wait for its rest before it is slid out.
inline constexpr int kSlideLimitMs = 100;

// --- Port ownership ---
// Opening a port that another program holds: attempts and the pause between.
inline constexpr int kPortOpenAttempts = 100;
inline constexpr uint32_t kPortOpenRetryMs = 100;
// Re-opening the port at a new baud rate.
inline constexpr int kPortReopenAttempts = 20;
inline constexpr uint32_t kPortReopenRetryMs = 25;
// Asking the proxy unit to change the rate of its far port.
inline constexpr int kProxyBaudRateAttempts = 8;

// --- Remote calls: exchanges per call before it fails ---
inline constexpr int kCallAttempts = 8;  // a call that names no count of its own
inline constexpr int kGetModbusAddressAttempts = 4;
inline constexpr int kGetBufferSizeAttempts = 2;
inline constexpr int kExamineBlockAttempts = 8;
inline constexpr int kGetDebugLogsAttempts = 4;
inline constexpr int kOpenProxyAttempts = 2;
inline constexpr int kResetSoftwareAttempts = 8;    // Reset of a unit running its software
inline constexpr int kResetBootLoaderAttempts = 4;  // Reset of a boot loader or programmer
inline constexpr int kReadBootLoaderReleaseAttempts = 4;
inline constexpr int kReadUnitInfoAttempts = 4;
inline constexpr int kReadExtendedInfoAttempts = 2;
inline constexpr int kReadInformationTextAttempts = 8;
inline constexpr int kReadAdvancedInfoAttempts = 8;
// Starting the downloaded programmer: attempts (cycling the entry rate,
// 115200 and 9600), then the pause that lets it start.
inline constexpr int kTransferToRamProgramAttempts = 12;
inline constexpr uint32_t kProgramStartMs = 100;
// Moving the programmer to a new rate (cycling the old rate, the new one,
// 115200 and 9600).
inline constexpr int kProgrammerBaudRateAttempts = 16;
// Moving the unit's software to a new rate (alternating old and new rate),
// the pings at the new rate, and the fall-back requests at 115200.
inline constexpr int kUnitBaudRateAttempts = 8;
inline constexpr int kUnitBaudRatePingAttempts = 4;
inline constexpr int kUnitBaudRateFallbackAttempts = 150;
// WaitForUnit: how long the unit may take to be ready, and the poll pause.
inline constexpr uint32_t kWaitForUnitMs = 10000;
inline constexpr uint32_t kWaitForUnitPollMs = 200;

// --- Identification and connection ---
// With -u: rounds of the boot-loader query and the ping, alternating 9600 and 115200.
inline constexpr int kUnitIdCheckAttempts = 4;
// Pings at the rate the command line gave.
inline constexpr int kGivenRatePingAttempts = 2;
// Boot-loader queries, at 9600 then 115200.
inline constexpr int kBootLoaderQueryAttempts = 2;
// Pings of the search address, cycling the search rates.
inline constexpr int kSearchPingAttempts = 10;
// Waiting for the boot loader while the user switches the unit off and on.
inline constexpr uint32_t kPowerCycleWaitMs = 60000;           // at 9600
inline constexpr uint32_t kPowerCycleWaitFastMs = 30000;       // then at 115200
// Rebooting into the boot loader: rounds (rate in place, then by re-opening),
// how long GotoBootLoader is repeated, how long the boot loader is queried.
inline constexpr int kRebootRounds = 4;
inline constexpr uint32_t kGotoBootLoaderMs = 800;
inline constexpr uint32_t kBootLoaderAnswerMs = 1000;
// Reconnection after a restart: the whole limit, the first phase for a remote
// unit (list and read) and for a direct one (ping and read), the pause between
// remote lists, and the ping-and-read span after each identification.
inline constexpr uint32_t kReconnectLimitMs = 60000;
inline constexpr uint32_t kRemoteFirstPhaseMs = 10000;
inline constexpr uint32_t kDirectFirstPhaseMs = 5000;
inline constexpr uint32_t kRemoteListPauseMs = 100;
inline constexpr uint32_t kReconnectPingMs = 2000;
// How long the unit may take to raise CTS before overlapped writes are used.
inline constexpr uint32_t kCtsWaitMs = 1000;

// The external boot programmer's transfer file: names tried (the tick count,
// then the next values) when one is taken already.
inline constexpr int kBootProgrammerFileNameAttempts = 16;

// The number of attempts that fill `milliseconds` at `timeoutMs` each.
inline int AttemptsFor(uint32_t milliseconds, int16_t timeoutMs) {
  return timeoutMs > 0 ? int(milliseconds / uint32_t(timeoutMs)) : 0;
}

// --- MCU flash programming (the block and acknowledgement counts are the
// transfer's, transfer/transfer_policy.h) ---
// Exchanges per 128 bytes of the backup area, read or written.
inline constexpr int kBackupFieldAttempts = 8;

}  // namespace fw
