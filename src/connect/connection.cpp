/*
 * Works out what answers on the open serial port and keeps the connection to it across restarts,
 * acting on the unit record and on the link and remote-call context held in a Connection.
 * IdentifyUnit tries, in order, the given unit address, the chip's ROM loader, a ping at the
 * search address at a given rate, the boot loader, and a rate search. ConnectUnit reads the unit
 * information and, when it does not come, falls back to ConnectBootLoader, which asks the user for
 * a power cycle. InitialiseForUpdate sends the software into its boot loader before programming,
 * and ReconnectUnit finds the unit again after a restart, directly or through the connected unit's
 * list of remote units. A found unit's answering rate becomes the link's saved connection rate,
 * which later steps restore before their exchanges.
 */
#include "connect/connection.h"

#include <string>
#include <vector>

#include "platform/stop.h"
#include "unit/calls.h"

namespace fw {
namespace {

constexpr uint8_t kSearchAddress = 240;  // "$F0"
constexpr uint8_t kTestJigDisplayAddress = 60;
// The rate search takes attempt i at kSearchRates[i % 5], so attempt 7 runs at 115200 and attempt
// 5 starts the cycle again at 19200.
constexpr int32_t kSearchRates[] = {19200, 9600, 115200, 57600, 38400};

void Debug(Connection& c, std::string_view text) { c.frame.out.Write(Level::Debug, text); }
void Always(Connection& c, std::string_view text) { c.frame.out.Write(Level::Always, text); }

// Unsigned subtraction keeps the difference right even when the tick counter wraps between start
// and now.
uint32_t Elapsed(Connection& c, uint32_t start) { return c.frame.clock.Ticks() - start; }

// The boot loader answered its version: record it as the unit.
void FoundBootLoader(Connection& c, UnitInfo& unit) {
  // The rate the version query just succeeded at becomes the saved connection rate; UnitId and the
  // link's current address both take the boot-loader address.
  c.link.SaveConnectionBaudRate();
  unit.UnitId = c.link.currentUnitAddress = c.rpc.bootLoaderAddress;
  unit.Mode = modeCorvantaBootLoader;
  Debug(c, "-- found unit (corvanta boot loader)\r\n");
}

// The unit's software answered a ping at 240: learn its own address.
void FoundAtSearchAddress(Connection& c, UnitInfo& unit) {
  unit.UnitId = c.link.currentUnitAddress = kSearchAddress;
  unit.Mode = modeCorvanta;
  // When the address query succeeds, UnitId takes whatever currentUnitAddress then holds;
  // otherwise UnitId stays 240.
  if (GetModbusAddress(c.rpc, unit, c.link.currentUnitAddress)) unit.UnitId = c.link.currentUnitAddress;
}

// "\r\n" ends a line of progress dots on the console.
void EndDots(Connection& c, bool dots) {
  if (dots) c.frame.out.Write(Level::Console, "\r\n");
}

// Only kind and MCU type are compared; callers check the serial number on their own, so a unit of
// the same product with another serial still matches.
bool SameProduct(const UnitInfo& a, const UnitInfo& b) { return a.UnitKind == b.UnitKind && a.McuType == b.McuType; }

// A scratch record of the remote unit at `address`, read through the
// connected unit. False when its basic information did not come.
bool ReadRemote(Connection& c, uint8_t address, UnitInfo& scratch) {
  // Cleared first so nothing read from an earlier address carries over into this one.
  scratch = UnitInfo{};
  scratch.Mode = modeCorvanta;
  scratch.UnitId = address;
  // Only the basic read decides the result; the extended and advanced reads are made but their
  // outcome is not checked.
  if (!ReadUnitInfo(c.rpc, scratch)) return false;
  ReadExtendedInfo(c.rpc, scratch);
  ReadAdvancedInfo(c.rpc, scratch);
  return true;
}

// Ping, then one 0x1010 exchange; on success the software's information.
bool PingAndReadBasicInfo(Connection& c, UnitInfo& unit) {
  if (!Ping(c.rpc, unit.UnitId)) return false;
  if (!ReadUnitInfoOnce(c.rpc, unit)) return false;
  Debug(c, "COMPLETE\r\n");
  // Mode becomes software only after both the ping and the information read answered.
  unit.Mode = modeCorvanta;
  ReadExtendedInfo(c.rpc, unit);
  ReadAdvancedInfo(c.rpc, unit);
  return true;
}

// Two phases share one deadline counted from start: first only the unit's own address is accepted,
// then any listed address of the same product. The second phase prints a dot per fruitless round
// and sets dots so the caller can end the line.
bool ReconnectRemote(Connection& c, UnitInfo& unit, uint32_t start, bool& dots) {
  if (unit.Mode == modeUnknown) {
    Debug(c, "-- software mode of unit is unknown for remote unit, setting to corvanta software mode\r\n");
    unit.Mode = modeCorvanta;
  }
  // Comparisons are made with the unit as it was before it restarted.
  const UnitInfo wanted = unit;
  c.link.RestoreConnectionBaudRate(c.link.NormalReplyTimeout());
  std::vector<uint8_t> list;
  UnitInfo scratch;
  while (Elapsed(c, start) < kRemoteFirstPhaseMs) {
    c.frame.clock.Sleep(kRemoteListPauseMs);
    // A failed list fetch just waits for the next pause.
    if (!ListRemoteUnits(c.rpc, list)) continue;
    for (uint8_t address : list) {
      if (address != wanted.UnitId) continue;
      if (ReadRemote(c, address, scratch) && SameProduct(scratch, wanted)) {
        CopyUnitInfo(scratch, unit);
        return true;
      }
      // Only the wanted address is examined; when its read fails or the product differs the list
      // is dropped and fetched again after the next pause.
      break;
    }
  }

  // The first phase uses the normal reply time-out; this one uses the long time-out.
  c.link.RestoreConnectionBaudRate(c.link.LongReplyTimeout());
  while (Elapsed(c, start) < kReconnectLimitMs) {
    CheckStop();
    bool found = false;
    if (ListRemoteUnits(c.rpc, list)) {
      for (uint8_t address : list) {
        Debug(c, "Checking Corvanta Unit: " + Dec(address) + "\r\n");
        if (!ReadRemote(c, address, scratch) || !SameProduct(scratch, wanted)) continue;
        // A display at the test-jig address whose serial number differs from the wanted one is
        // skipped, so it is neither taken nor counted as a second match.
        if (address == kTestJigDisplayAddress && scratch.UnitKind == unitKindDisplay &&
            scratch.SerialNumber != wanted.SerialNumber) {
          Debug(c, "-- TestJig control display (ignored)\r\n");
          continue;
        }
        // A second match in the same list ends the run; the dot line is closed first so the error
        // starts on a line of its own.
        if (found) {
          EndDots(c, dots);
          c.frame.FatalError("Found more than one unit that matches the product type, unable to complete update");
        }
        Debug(c, "-- found matching unit: " + Dec(address) + "\r\n");
        // A wanted serial number of zero skips the check; a mismatch only warns and the unit is
        // still taken.
        if (wanted.SerialNumber != 0 && wanted.SerialNumber != scratch.SerialNumber)
          Always(c, "\r\nWarning: serial number does not match!\r\n");
        CopyUnitInfo(scratch, unit);
        found = true;
      }
    }
    // The whole list is checked before returning, so a duplicate match further down still ends the
    // run.
    if (found) return true;
    c.frame.out.Write(Level::Console, ".");
    dots = true;
  }
  return false;
}

// The first phase repeats ping-and-read at the saved rate; after it, each round runs the full
// identification, which may change rate, and on an answer tries ping-and-read for about
// kReconnectPingMs.
bool ReconnectDirect(Connection& c, UnitInfo& unit, uint32_t start, bool& dots) {
  c.link.RestoreConnectionBaudRate(c.link.NormalReplyTimeout());
  Debug(c, "RPC: Ping and ReadBasicInfo\r\n");
  while (Elapsed(c, start) < kDirectFirstPhaseMs) {
    CheckStop();
    if (PingAndReadBasicInfo(c, unit)) return true;
  }
  while (Elapsed(c, start) < kReconnectLimitMs) {
    CheckStop();
    if (IdentifyUnit(c, unit)) {
      // Identification ran with short reply time-outs; the follow-up pings run at the saved rate
      // with the normal time-out.
      c.link.RestoreConnectionBaudRate(c.link.NormalReplyTimeout());
      Debug(c, "RPC: Ping and ReadBasicInfo\r\n");
      const int attempts = AttemptsFor(kReconnectPingMs, c.link.NormalReplyTimeout());
      for (int i = 0; i < attempts; ++i)
        if (PingAndReadBasicInfo(c, unit)) return true;
    }
    c.frame.out.Write(Level::Console, ".");
    dots = true;
  }
  return false;
}

}  // namespace

// Addressed to currentUnitAddress, not to the record's UnitId.
bool GotoBootLoader(Connection& c) { return c.rpc.Exchange(Request(c.link.currentUnitAddress, kGotoBootLoader), 4); }

// Returns -1 on a port error, 1 when the ROM loader synchronised, 0 otherwise. Sends '?' at 115200
// and expects "Synchronized\r\n", then echoes that line and expects "OK\r\n".
int ProbeLpcRomLoader(Connection& c, UnitInfo& unit) {
  Debug(c, "Checking for LPC chip firmware (blank chip or started with boot button pressed)\r\n");
  c.rpc.ChangeRate(115200, 0, c.link.NormalReplyTimeout());
  Output& out = c.frame.out;
  ++out.portTraceDepth;
  // The guard's destructor lowers the raw trace depth on every way out, including the early -1
  // returns and an exception from the port calls.
  struct Lower {
    Output& out;
    ~Lower() { --out.portTraceDepth; }
  } lower{out};

  SerialPort* port = c.link.Port();
  // Falls back to "port not open" when there is no port or it reports no error text.
  auto systemError = [&](const char* prefix) {
    std::string text = port ? port->LastErrorText() : std::string();
    if (text.empty()) text = "port not open";
    out.Write(Level::Debug, std::string(prefix) + "Error: " + text + "\r\n");
  };
  // Reads what arrives within the reply time-out (at most 80 bytes).
  auto readText = [&](std::string& text) -> bool {
    uint8_t buffer[81] = {};
    int32_t n = c.link.ReadPortTimed(buffer, 80);
    if (n < 0) {
      systemError("[ERROR]");
      return false;
    }
    // Silence still returns true with empty text, so the caller reports no ROM loader (0) rather
    // than a port error.
    if (n == 0) Debug(c, "[NO DATA]\r\n");
    text.assign(reinterpret_cast<const char*>(buffer), size_t(n));
    return true;
  };

  const uint8_t question = '?';
  // A missing port counts as a failed write and yields -1.
  int32_t sent = port ? port->Write(&question, 1) : -1;
  if (sent <= 0) {
    systemError("<ERROR> ");
    return -1;
  }
  port->Flush();
  std::string text;
  if (!readText(text)) return -1;
  static constexpr std::string_view kSynchronized = "Synchronized\r\n";
  // A substring search, so the reply is accepted even with other bytes around it.
  if (text.find(kSynchronized) == std::string::npos) return 0;

  Always(c, "-- LPC chip firmware found\r\n");
  if (port->Write(reinterpret_cast<const uint8_t*>(kSynchronized.data()), kSynchronized.size()) <= 0) {
    systemError("<ERROR> ");
    return -1;
  }
  port->Flush();
  if (!readText(text)) return -1;
  // A failed synchronisation returns 0, not -1, so IdentifyUnit goes on with its other probes.
  if (text.find("OK\r\n") == std::string::npos) {
    Always(c, "-- synchronization failed\r\n");
    return 0;
  }
  Debug(c, "-- synchronization succeeded\r\n");
  // 115200, set at the start of the probe, becomes the saved connection rate.
  c.link.SaveConnectionBaudRate();
  unit.Mode = modeBlankChip;
  return 1;
}

bool IdentifyUnit(Connection& c, UnitInfo& unit) {
  SerialLink& link = c.link;
  Rpc& rpc = c.rpc;
  // Reset first, so a failed identification leaves Mode unknown and the boot-loader address 1.
  unit.Mode = modeUnknown;
  rpc.bootLoaderAddress = 1;

  if (c.frame.options.unitIdGiven) {
    Debug(c, "Checking Unit ID...\r\n");
    // Even attempts query the boot loader at 9600, odd ones at 115200; each attempt then pings the
    // given address at the saved connection rate.
    for (int attempt = 0; attempt < kUnitIdCheckAttempts; ++attempt) {
      rpc.ChangeRate(attempt % 2 == 0 ? 9600 : 115200, 0, link.NormalReplyTimeout());
      Debug(c, "RPC: ReadBootLoaderVersion\r\n");
      if (ReadBootLoaderVersion(rpc, unit)) {
        Debug(c, "COMPLETE\r\n");
        FoundBootLoader(c, unit);
        return true;
      }
      link.RestoreConnectionBaudRate(link.NormalReplyTimeout());
      Debug(c, "RPC: Ping address $" + Hex2(link.currentUnitAddress) + "\r\n");
      if (Ping(rpc, link.currentUnitAddress)) {
        Debug(c, "COMPLETE\r\n");
        link.SaveConnectionBaudRate();
        unit.UnitId = link.currentUnitAddress;
        unit.Mode = modeCorvanta;
        Debug(c, "-- found unit ID = " + Hex2(unit.UnitId) + "\r\n");
        return true;
      }
    }
  }

  // A port error ends identification as failed; a synchronised ROM loader ends it as found (Mode
  // 4); otherwise the search goes on.
  int rom = ProbeLpcRomLoader(c, unit);
  if (rom < 0) return false;
  if (rom > 0) return true;

  // Only when a rate was given: pings at that saved rate with the normal time-out, without
  // changing rate.
  if (link.BaudRateGiven) {
    link.RestoreConnectionBaudRate(link.NormalReplyTimeout());
    Debug(c, "RPC: Ping address $F0 at specified baud rate\r\n");
    for (int i = 0; i < kGivenRatePingAttempts; ++i) {
      if (!Ping(rpc, kSearchAddress)) continue;
      Debug(c, "COMPLETE\r\n");
      FoundAtSearchAddress(c, unit);
      Debug(c, "-- found unit ($F0)\r\n");
      return true;
    }
  }

  Debug(c, "RPC: ReadBootLoaderVersion\r\n");
  for (int attempt = 0; attempt < kBootLoaderQueryAttempts; ++attempt) {
    // The first attempt runs at 9600 and all later ones at 115200, with the short time-out to keep
    // the loop quick.
    rpc.ChangeRate(attempt == 0 ? 9600 : 115200, 0, link.ShortReplyTimeout());
    if (ReadBootLoaderVersion(rpc, unit)) {
      Debug(c, "COMPLETE\r\n");
      FoundBootLoader(c, unit);
      return true;
    }
  }

  Debug(c, "Searching for unit ID...\r\n");
  // Set before the search, so when nothing answers both stay at 240, which ConnectUnit later
  // tests.
  unit.UnitId = link.currentUnitAddress = kSearchAddress;
  Debug(c, "Unit ID=F0\r\n");
  for (int i = 0; i < kSearchPingAttempts; ++i) {
    // Escape is checked before each attempt; FatalError ends the run.
    if (c.frame.EscapePressed()) c.frame.FatalError("Aborted");
    rpc.ChangeRate(kSearchRates[size_t(i) % std::size(kSearchRates)], 0, link.ShortReplyTimeout());
    if (Ping(rpc, kSearchAddress)) {
      Debug(c, "-- found unit ($F0)\r\n");
      link.SaveConnectionBaudRate();
      FoundAtSearchAddress(c, unit);
      return true;
    }
  }
  Debug(c, "-- unable to find unit\r\n");
  return false;
}

// Two stages, 9600 and then 115200; each saves its rate first, so a boot loader caught there
// leaves it as the connection rate. Stop and Escape are checked before every query.
bool ConnectBootLoader(Connection& c, UnitInfo& unit) {
  SerialLink& link = c.link;
  Rpc& rpc = c.rpc;
  rpc.bootLoaderAddress = 1;
  // Set before the stages, so even when nothing answers the record and the link point at the
  // boot-loader address.
  unit.UnitId = link.currentUnitAddress = rpc.bootLoaderAddress;
  struct Stage {
    int32_t rate;
    uint32_t milliseconds;
    const char* text;
  };
  static constexpr Stage kStages[] = {
      {9600, kPowerCycleWaitMs, "Attempting to connect to boot loader, please turn the unit power off and on now\r\n"},
      {115200, kPowerCycleWaitFastMs,
       "Attempting to connect to boot loader at 115200 baud, please turn the unit power off and on now\r\n"},
  };
  for (const Stage& stage : kStages) {
    Always(c, stage.text);
    rpc.ChangeRate(stage.rate, 0, link.ShortReplyTimeout());
    link.SaveConnectionBaudRate();
    Debug(c, "RPC: ReadBootLoaderVersion\r\n");
    const int attempts = AttemptsFor(stage.milliseconds, link.ShortReplyTimeout());
    for (int i = 0; i < attempts; ++i) {
      CheckStop();
      if (c.frame.EscapePressed()) c.frame.FatalError("Aborted");
      if (ReadBootLoaderVersion(rpc, unit)) {
        Debug(c, "COMPLETE\r\n");
        unit.UnitId = link.currentUnitAddress = rpc.bootLoaderAddress;
        unit.Mode = modeCorvantaBootLoader;
        Always(c, "\r\n-- Found Unit (corvanta boot loader)\r\n");
        return true;
      }
    }
  }
  return false;
}

bool ConnectUnit(Connection& c, UnitInfo& unit) {
  SerialLink& link = c.link;
  Debug(c, "Connecting to Corvanta unit...\r\n");
  // No port was found or could be opened: nothing to connect to.
  if (!link.CommPortIsOpen()) return false;
  // With connectRounds 3: round 1 fails and catches the boot loader, round 2 fails and catches it
  // again, round 3 fails and returns false, so the user is asked for at most two power-cycle
  // sequences.
  for (int round = 1;; ++round) {
    link.RestoreConnectionBaudRate(link.NormalReplyTimeout());
    // The ping's result is not checked; the information read alone decides the round.
    if (unit.Mode == modeCorvanta) Ping(c.rpc, link.currentUnitAddress);
    if (ReadUnitInfo(c.rpc, unit)) break;
    // A unit whose boot loader answers but whose information never comes
    // would keep this loop going for ever.
    if (round >= c.connectRounds) {
      Debug(c, "-- unit information not read after " + Dec(round) + " attempts\r\n");
      return false;
    }
    // A boot loader that is not caught ends the connection as failed at once.
    if (!ConnectBootLoader(c, unit)) return false;
  }
  // The release read's result is not checked.
  if (unit.Mode == modeCorvantaBootLoader) ReadBootLoaderRelease(c.rpc, unit);
  // The unit's software answered at the search address although the search
  // itself lost its answers: it runs its software. Settled here as the search
  // would have, or the run would take a unit with an installation behind it
  // for a unit alone.
  if (unit.Mode == modeUnknown && link.currentUnitAddress == kSearchAddress) {
    // Stops at the first ping that answers, since FoundAtSearchAddress sets Mode to software.
    for (int attempt = 0; attempt < kSearchPingAttempts && unit.Mode == modeUnknown; ++attempt)
      if (Ping(c.rpc, kSearchAddress)) FoundAtSearchAddress(c, unit);
  }
  // The version is compared as an integer, so 604 or more sets the flag and 603 clears it.
  c.software604OrLater = unit.SoftwareVersion >= 604;
  if (unit.Mode == modeUnknown) Debug(c, "-- software mode of unit is unknown\r\n");
  // Leaves the long time-out for the information reads and the run mode that follow.
  link.RestoreConnectionBaudRate(link.LongReplyTimeout());
  return true;
}

// UnitId differing from currentUnitAddress marks a remote unit; start is taken once, so every
// phase shares the same deadline.
bool ReconnectUnit(Connection& c, UnitInfo& unit) {
  const uint32_t start = c.frame.clock.Ticks();
  Always(c, "Reconnecting to unit " + Dec(unit.UnitId) + "\r\n");
  bool dots = false;
  bool found = unit.UnitId != c.link.currentUnitAddress ? ReconnectRemote(c, unit, start, dots)
                                                         : ReconnectDirect(c, unit, start, dots);
  EndDots(c, dots);
  if (!found) return false;
  if (unit.Mode == modeUnknown) Debug(c, "-- software mode of unit is unknown\r\n");
  c.link.RestoreConnectionBaudRate(c.link.LongReplyTimeout());
  return true;
}

bool InitialiseForUpdate(Connection& c, UnitInfo& unit) {
  SerialLink& link = c.link;
  Rpc& rpc = c.rpc;
  Debug(c, "InitialiseForUpdate: Rebooting unit\r\n");
  // Cleared on the link and left cleared for the rest of the run.
  if (link.HardwareHandshake) {
    Debug(c, "-- hardware handshaking disabled\r\n");
    link.HardwareHandshake = false;
  }
  bool reached = false;
  for (int attempt = 0; attempt < kRebootRounds && !reached; ++attempt) {
    // The link rate alternates 9600 and 115200 by attempt parity; software 6.00 or later is first
    // told 9600 in attempts 0 and 1 and 115200 afterwards.
    const int32_t rate = attempt % 2 == 0 ? 9600 : 115200;
    link.SetReplyTimeout(link.NormalReplyTimeout());
    if (unit.Mode == modeCorvanta && unit.SoftwareVersion >= 600) {
      if (!SetUnitBaudRate(rpc, unit, attempt < 2 ? 9600 : 115200)) c.frame.FatalError("Unable to change baud rate");
      link.SetReplyTimeout(link.NormalReplyTimeout());
    }
    Debug(c, "RPC: GotoBootLoader\r\n");
    bool accepted = false;
    const int gotoAttempts = AttemptsFor(kGotoBootLoaderMs, link.NormalReplyTimeout());
    for (int i = 0; i < gotoAttempts && !accepted; ++i) accepted = GotoBootLoader(c);
    // When no GotoBootLoader exchange is accepted, the rounds end and the power-cycle catch below
    // follows.
    if (!accepted) break;
    Debug(c, "COMPLETE\r\n");
    // Attempts 0 and 1 change the rate in place, 2 and 3 by re-opening the port.
    if (!link.ChangePacketBaudRate(rate, 0, link.ShortReplyTimeout(), attempt < 2 ? 1 : 0))
      c.frame.FatalError("Unable to change baudrate");
    Debug(c, "RPC: ReadBootLoaderVersion\r\n");
    const int versionAttempts = AttemptsFor(kBootLoaderAnswerMs, link.ShortReplyTimeout());
    // Stops early once the boot loader answers; stop requests are checked before each query.
    for (int i = 0; i < versionAttempts && !reached; ++i) {
      CheckStop();
      reached = ReadBootLoaderVersion(rpc, unit);
    }
    if (reached) {
      Debug(c, "COMPLETE\r\n");
      break;
    }
    // When the boot loader did not answer, the unit is identified again; failing that, the rounds
    // end.
    if (!IdentifyUnit(c, unit)) break;
    // Found in its boot loader after all: no need to send it there again.
    if (unit.Mode == modeCorvantaBootLoader) reached = true;
  }
  // The power-cycle catch is the last resort; when it fails too, the unit is left as it is.
  if (!reached && !ConnectBootLoader(c, unit)) return false;
  // Set whichever path reached the boot loader.
  unit.Mode = modeCorvantaBootLoader;
  link.SetReplyTimeout(link.NormalReplyTimeout());
  Debug(c, "RPC: ReadBootLoaderRelease\r\n");
  if (ReadBootLoaderRelease(rpc, unit)) Debug(c, "COMPLETE\r\n");
  // The buffer size read is told whether windowed transfers are active.
  GetBufferSize(rpc, unit, c.overlappedActive != 0);
  return true;
}

}  // namespace fw
