/*
 * Implements the remote calls the header declares. Each call builds a Request for the unit's id,
 * the boot-loader address, the connected unit or a proxy, runs it through Rpc::Call or through
 * Rpc::Exchange wrapped in Rpc::Attempts, and parses the reply in a lambda whose false rejects
 * that reply. Parsed values go to locals first and reach the caller's outputs only after success.
 * The baud-rate calls search for the far end over several rates, because a lost reply can leave it
 * already switched, and move the link back to the entry rate when they fail. Resets set
 * UnitInfo::Mode to modeUnknown, and GetBufferSize writes BufferSize.
 */
#include "unit/calls.h"

#include <algorithm>
#include <iterator>

namespace fw {

namespace {

// The 1-based index of `rate` in `table`; an unknown rate is reported with
// the list of known ones and the default index is used.
int RateIndex(Rpc& rpc, int32_t rate, const int32_t* table, size_t size) {
  // Linear search for the rate. The index it returns is 1-based because callers read table[index -
  // 1] and send the index itself to the programmer. For example, a rate equal to table[2] gives 3.
  for (size_t i = 0; i < size; ++i)
    if (table[i] == rate) return int(i) + 1;
  // An unknown rate is not an error: the known rates are listed and kDefaultBaudIndex is returned.
  rpc.Always("Unknown baudrate: " + Dec(rate) + "\r\n");
  rpc.Always("Available baudrates are:");
  for (size_t i = 0; i < size; ++i) rpc.Always(" " + Dec(table[i]));
  rpc.Always("\r\nUsing 115200\r\n");
  return kDefaultBaudIndex;
}

// Relies on the order of the McuType values: every type from mcuLPC2478 through mcuSTM32H743QFP,
// inclusive, counts.
bool GenerationThreeMcu(const UnitInfo& unit) { return unit.McuType >= mcuLPC2478 && unit.McuType <= mcuSTM32H743QFP; }

// A call whose reply is one result byte, 0 meaning success.
bool ResultCall(Rpc& rpc, std::string_view name, int attempts, const Request& request) {
  // Stays 0 if the reply is never parsed, but the ok test below still fails in that case.
  uint8_t result = 0;
  bool ok = rpc.Call(
      name, attempts, request, 5,
      [&](Reply& r) {
        result = r.U8();
        return true;
      },
      [&] { return "Result=" + Hex2(result); });
  // Success needs both an accepted exchange and a result byte of 0. Any other byte only reaches
  // the trace line.
  return ok && result == 0;
}

}  // namespace

bool Ping(Rpc& rpc, uint8_t address) { return rpc.PingExchange(address); }

bool GetModbusAddress(Rpc& rpc, const UnitInfo& unit, uint8_t& address) {
  uint8_t got = 0;
  bool ok = rpc.Call(
      "GetModbusAddress", kGetModbusAddressAttempts, Request(unit.UnitId, kGetModbusAddress), 5,
      [&](Reply& r) {
        got = r.U8();
        return true;
      },
      [&] { return "ModbusAddress=" + Dec(got) + " (" + Hex2(got) + ")"; });
  // On failure the caller's address is left untouched.
  if (ok) address = got;
  return ok;
}

bool IsVComPort(Rpc& rpc, const UnitInfo& unit) {
  // Units not running unit software at version 606 or later get false without any exchange, the
  // same answer as a failed call or a flag of 0.
  if (unit.Mode != modeCorvanta || unit.SoftwareVersion < 606) return false;
  uint8_t flag = 0;
  bool ok = rpc.Call(
      "IsVComPort", kCallAttempts, Request(unit.UnitId, kIsVComPort), 5,
      [&](Reply& r) {
        flag = r.U8();
        return true;
      },
      [&] { return std::string("Result=") + (flag ? "1" : "0"); });
  return ok && flag != 0;
}

bool GetBufferSize(Rpc& rpc, UnitInfo& unit, bool overlappedActive) {
  // Set before any early return, so every path that skips the exchange, and the failed one, leaves
  // 128.
  unit.BufferSize = 128;
  if (overlappedActive || unit.McuType == mcuH8S2145 || unit.Mode == modeCorvanta ||
      (unit.Mode == modeCorvantaBootLoader && unit.BootLoaderRelease < 10))
    return true;
  rpc.TraceCall("GetBufferSize");
  // Boot-loader releases below 11 only know the old request code.
  Request request(rpc.bootLoaderAddress, unit.BootLoaderRelease < 11 ? kGetBufferSizeOld : kGetBufferSize);
  int16_t size = 0;
  bool ok = Rpc::Attempts(kGetBufferSizeAttempts, [&] {
    return rpc.Exchange(request, 6, [&](Reply& r) {
      size = r.I16();
      // Rejecting the reply makes Attempts try again, so only a positive size can be stored.
      return size > 0;  // a block size of 0 or less cannot be used
    });
  });
  // On failure BufferSize stays 128 but the caller still gets false.
  if (!ok) return false;
  rpc.TraceComplete("Size=" + Dec(size));
  unit.BufferSize = size;
  return true;
}

bool VerifyRamBlock(Rpc& rpc, uint32_t start, const uint8_t* expected, int32_t length) {
  // Nothing is sent for a non-positive length or a null buffer.
  if (length <= 0 || expected == nullptr) return false;
  // For example, a length of 300 gives blocks at offsets 0, 128 and 256 with counts 128, 128 and
  // 44.
  for (int32_t offset = 0; offset < length; offset += kExamineBlock) {
    const int32_t count = std::min(kExamineBlock, length - offset);
    const uint32_t address = start + uint32_t(offset);
    // The count fits the U8 field because it never exceeds kExamineBlock (128).
    const Request request = Request(rpc.bootLoaderAddress, kExamine).U32(address).U8(uint8_t(count));
    // Allocated once per block and overwritten by each attempt's reply.
    std::vector<uint8_t> data(size_t(count), 0);
    bool blockOk = Rpc::Attempts(kExamineBlockAttempts, [&] {
      uint32_t echoedAddress = 0;
      uint8_t echoedCount = 0;
      bool accepted = rpc.Exchange(request, count + 9, [&](Reply& r) {
        echoedAddress = r.U32();
        echoedCount = r.U8();
        r.Read(data.data(), data.size());
        return true;
      });
      // The echoed address and count prove that the reply belongs to this block and not to an
      // earlier one.
      if (!accepted || echoedAddress != address || echoedCount != uint8_t(count)) return false;
      bool same = true;
      // Does not stop at the first difference, so every differing byte is logged before the
      // attempt fails.
      for (int32_t i = 0; i < count; ++i) {
        if (data[size_t(i)] == expected[offset + i]) continue;
        rpc.Debug("Examine returned different data at " + Hex8(address + uint32_t(i)) + " got " +
                  Hex2(data[size_t(i)]) + " expected " + Hex2(expected[offset + i]) + "\r\n");
        same = false;
      }
      if (!same) rpc.Always("Verify error\r\n");
      // A mismatch fails the attempt, so Attempts examines the block again. Only a block that
      // never matches ends the verification.
      return same;
    });
    if (!blockOk) return false;
  }
  return true;
}

bool TransferToRamProgram(Rpc& rpc, uint32_t start) {
  rpc.Debug("RPC: Transfer to RAM program at $" + Hex8(start) + "\r\n");
  // Remembered so that a failed start can put the link back where it was.
  const int32_t entryRate = rpc.link.ConnectionBaudRate;
  const bool entryParity = rpc.link.EvenParity;
  const Request request = Request(rpc.bootLoaderAddress, kTransferToRamProgram).U32(start);
  for (int attempt = 0; attempt < kTransferToRamProgramAttempts; ++attempt) {
    // The rates cycle entry, 115200, 9600, entry, and so on. Attempt 4, for example, uses 115200.
    // A success leaves the link at the rate that answered.
    switch (attempt % 3) {
      case 0: rpc.ChangeRate(entryRate, entryParity, rpc.link.NormalReplyTimeout()); break;
      case 1: rpc.ChangeRate(115200, 0, rpc.link.NormalReplyTimeout()); break;
      default: rpc.ChangeRate(9600, 0, rpc.link.NormalReplyTimeout()); break;
    }
    if (rpc.Exchange(request, 4)) {
      rpc.TraceComplete();
      // Gives the started program kProgramStartMs before the caller's next exchange.
      rpc.frame.clock.Sleep(kProgramStartMs);
      return true;
    }
  }
  rpc.TraceFailed();
  // Every rate failed: return to the entry rate and parity.
  rpc.ChangeRate(entryRate, entryParity, rpc.link.NormalReplyTimeout());
  return false;
}

bool SetProgrammerBaudRate(Rpc& rpc, const UnitInfo& unit, int32_t rate, bool oldProgrammer) {
  const int32_t* table = oldProgrammer ? kOldProgrammerBaudRates : kBaudRates;
  const size_t size = oldProgrammer ? std::size(kOldProgrammerBaudRates) : std::size(kBaudRates);
  int index = kDefaultBaudIndex;
  // A rate of 0 keeps the default index and skips the capping and the lookup.
  if (rate != 0) {
    // H8S2145 programmers are capped at 115200 before the lookup.
    if (unit.McuType == mcuH8S2145 && rate > 115200) rate = 115200;
    rpc.Debug("Programmer baud rate " + Dec(rate) + " specified\r\n");
    index = RateIndex(rpc, rate, table, size);
  }
  const int32_t newRate = table[index - 1];
  SerialLink& link = rpc.link;
  // Already at the target rate, nothing is sent. Only the reply time-out is lengthened, as after a
  // successful change.
  if (newRate == link.ConnectionBaudRate) {
    rpc.Debug("No change - already at the specified baud rate " + Dec(newRate) + "\r\n");
    link.SetReplyTimeout(link.LongReplyTimeout());
    return true;
  }
  rpc.Debug("Changing programmer baud rate to " + Dec(newRate) + "\r\n");
  const int32_t entryRate = link.ConnectionBaudRate;
  const bool entryParity = link.EvenParity;
  const uint16_t code = unit.BootLoaderRelease < 11 ? kProgrammerBaudRateOld : kProgrammerBaudRate;
  // The programmer is sent the table index, not the rate.
  const Request request = Request(rpc.bootLoaderAddress, code).U8(uint8_t(index));
  for (int attempt = 0; attempt < kProgrammerBaudRateAttempts; ++attempt) {
    // The programmer may have moved already with a lost reply: look for it
    // at the old rate, the new one and the two rates it starts at.
    switch (attempt % 4) {
      // Short reply time-outs keep each miss in the search cheap.
      case 0: rpc.ChangeRate(entryRate, entryParity, link.ShortReplyTimeout()); break;
      case 1: rpc.ChangeRate(newRate, 0, link.ShortReplyTimeout()); break;
      case 2: rpc.ChangeRate(115200, 0, link.ShortReplyTimeout()); break;
      default: rpc.ChangeRate(9600, 0, link.ShortReplyTimeout()); break;
    }
    if (rpc.Exchange(request, 4)) {
      rpc.TraceComplete();
      // After the reply, the link follows at the new rate, with no parity and the long time-out.
      rpc.ChangeRate(newRate, 0, link.LongReplyTimeout());
      return true;
    }
  }
  rpc.TraceFailed();
  // No rate answered: the link goes back to the entry rate and parity.
  rpc.ChangeRate(entryRate, entryParity, link.LongReplyTimeout());
  return false;
}

bool SetUnitBaudRate(Rpc& rpc, const UnitInfo& unit, int32_t rate) {
  // Only unit software (mode 1) can change its rate; other modes get false without traffic.
  if (unit.Mode != modeCorvanta) return false;
  int index = kDefaultBaudIndex;
  if (rate != 0) {
    if (unit.McuType == mcuH8S2145) {
      if (rate > 115200) rate = 115200;
    } else if ((unit.SoftwareVersion < 606 || (unit.SoftwareVersion == 606 && unit.SoftwareRelease < 35)) &&
               rate > 230400) {
      rate = 230400;  // older software cannot run faster
    }
    rpc.Debug("Corvanta baud rate " + Dec(rate) + " specified\r\n");
    index = RateIndex(rpc, rate, kBaudRates, std::size(kBaudRates));
  }
  int32_t newRate = kBaudRates[index - 1];
  SerialLink& link = rpc.link;
  if (newRate == link.ConnectionBaudRate) {
    rpc.Debug("No change - already at the specified baud rate\r\n");
    link.SetReplyTimeout(link.LongReplyTimeout());
    return true;
  }
  rpc.Debug("Changing Corvanta baud rate to " + Dec(newRate) + "\r\n");
  const int32_t entryRate = link.ConnectionBaudRate;
  const bool entryParity = link.EvenParity;
  bool accepted = false;
  // Even attempts use the entry rate and odd attempts the new one, since the unit may have
  // switched with its reply lost. The loop ends at the first acceptance.
  for (int attempt = 0; attempt < kUnitBaudRateAttempts && !accepted; ++attempt) {
    if (attempt % 2 == 0) rpc.ChangeRate(entryRate, entryParity, link.NormalReplyTimeout());
    else rpc.ChangeRate(newRate, 0, link.NormalReplyTimeout());
    // Unlike the programmer call, the unit is sent the rate itself, as a U32.
    accepted = rpc.Exchange(Request(unit.UnitId, kUnitBaudRate).U32(uint32_t(newRate)), 4);
  }
  if (!accepted) {
    rpc.TraceFailed();
    // The unit never took the new rate: talk to it where it was.
    rpc.ChangeRate(entryRate, entryParity, link.LongReplyTimeout());
    return false;
  }
  // The acceptance only proves the request arrived. A ping at the new rate proves the unit can be
  // reached there.
  rpc.ChangeRate(newRate, 0, link.NormalReplyTimeout());
  if (!Rpc::Attempts(kUnitBaudRatePingAttempts, [&] { return Ping(rpc, unit.UnitId); })) {
    rpc.Always("-- could not connect at " + Dec(newRate) + " - falling back to 115200\r\n");
    // The link moves to 115200 and the unit is asked, at that rate, to use 115200 as well.
    rpc.ChangeRate(115200, 0, link.NormalReplyTimeout());
    const Request fallback = Request(unit.UnitId, kUnitBaudRate).U32(115200);
    if (!Rpc::Attempts(kUnitBaudRateFallbackAttempts, [&] { return rpc.Exchange(fallback, 4); })) {
      rpc.TraceFailed();
      return false;
    }
    // The fallback succeeded: the call returns true at 115200, not at the rate asked for.
    newRate = 115200;
  }
  rpc.TraceComplete();
  rpc.ChangeRate(newRate, 0, link.LongReplyTimeout());
  return true;
}

bool GetProgrammerVersion(Rpc& rpc, const UnitInfo& unit) {
  // H8S2145 targets get true without an exchange.
  if (unit.McuType == mcuH8S2145) return true;
  return rpc.Call("GetProgrammerVersion", kCallAttempts, Request(rpc.bootLoaderAddress, kGetProgrammerVersion), 6,
                  [](Reply& r) {
                    // The two version bytes are skipped, not kept.
                    r.Skip(2);
                    return true;
                  });
}

bool ConfigureProgrammer(Rpc& rpc, const UnitInfo& unit, uint8_t setting) {
  if (unit.McuType == mcuH8S2145) return true;
  return rpc.Call("ConfigureProgrammer", kCallAttempts, Request(rpc.bootLoaderAddress, kConfigureProgrammer).U8(setting), 4);
}

bool Reset(Rpc& rpc, UnitInfo& unit) {
  // Traces each attempt as its own call and gives up with a single TraceFailed after `count`
  // attempts.
  auto attempts = [&](int count, uint8_t address) {
    for (int i = 0; i < count; ++i) {
      rpc.TraceCall("Reset");
      if (rpc.Exchange(Request(address, kReset), 4)) {
        rpc.TraceComplete();
        return true;
      }
    }
    rpc.TraceFailed();
    return false;
  };
  switch (unit.Mode) {
    case modeCorvanta: {
      // The mode change below happens whether or not the reset was acknowledged.
      bool ok = attempts(kResetSoftwareAttempts, unit.UnitId);
      // The directly connected unit restarts (or is taken to); a unit behind
      // it stays in mode 1, as the connected unit keeps it reachable.
      if (unit.UnitId == rpc.link.currentUnitAddress) unit.Mode = modeUnknown;
      return ok;
    }
    case modeCorvantaBootLoader:
    case modeFlashProgrammer:
      // For the boot loader and the programmer, Mode changes only when the reset was acknowledged.
      if (!attempts(kResetBootLoaderAttempts, rpc.bootLoaderAddress)) return false;
      unit.Mode = modeUnknown;
      return true;
    default:
      // Any other mode sends nothing and returns false.
      rpc.Debug("Unknown unit mode\r\n");
      return false;
  }
}

bool ResetSystem(Rpc& rpc, UnitInfo& unit) {
  if (unit.Mode != modeCorvanta) rpc.frame.FatalError("Unable to restart system");
  bool ok = rpc.Call("ResetSystem", kCallAttempts, Request(unit.UnitId, kResetSystem), 4);
  // Set even when the call failed, so the caller re-identifies the unit either way.
  unit.Mode = modeUnknown;
  return ok;
}

bool EraseRange(Rpc& rpc, const UnitInfo& unit, uint32_t start, uint32_t end) {
  // MCUs outside the generation-three range get true without anything being erased.
  if (!GenerationThreeMcu(unit)) return true;
  return rpc.Call("EraseRange", kCallAttempts, Request(rpc.bootLoaderAddress, kEraseRange).U32(start).U32(end), 4);
}

bool EraseFMS(Rpc& rpc, const UnitInfo& unit, uint8_t area) {
  if (!GenerationThreeMcu(unit)) rpc.frame.FatalError("Only supported on GEN3 and GEN3 chips");
  uint8_t result = 0;
  return rpc.Call(
      "EraseFMS", kCallAttempts, Request(rpc.bootLoaderAddress, kEraseFMS).U8(area).Text("FMS"), 6,
      [&](Reply& r) {
        result = r.U8();
        // The first byte is kept for the trace line. The reply is accepted only when the second
        // byte echoes `area`.
        return r.U8() == area;
      },
      [&] { return "Result=" + Hex2(result); });
}

bool ListRemoteUnits(Rpc& rpc, std::vector<uint8_t>& units) {
  // Cleared first, so a failed call leaves an empty list.
  units.clear();
  std::vector<uint8_t> got;
  bool ok = rpc.Call(
      "ListRemoteUnits", kCallAttempts, Request(rpc.link.currentUnitAddress, kListRemoteUnits), 5,
      [&](Reply& r) {
        // Cleared per attempt, so units from a rejected reply do not carry over.
        got.clear();
        uint8_t count = r.U8();
        // The count must be backed by that many bytes in the reply before any is read.
        if (!r.More(count)) return false;
        if (count > kMaxRemoteUnits) {
          r.Skip(count);  // more than the list holds: the reply is not used
          return false;
        }
        for (int i = 0; i < count; ++i) got.push_back(r.U8());
        return true;
      },
      [&] { return Dec(int64_t(got.size())) + " unit(s) found"; }, true);
  // Copied only on success.
  if (ok) units = got;
  return ok;
}

bool GetDebugLogs(Rpc& rpc, const UnitInfo& unit, std::vector<uint16_t>& ids) {
  // Cleared first, so every false return leaves no ids.
  ids.clear();
  if (unit.Mode != modeCorvanta) return false;
  rpc.TraceCall("GetDebugLogs");
  std::vector<uint16_t> got;
  bool tooMany = false;
  const Request request(unit.UnitId, kGetDebugLogs);
  bool ok = Rpc::Attempts(kGetDebugLogsAttempts, [&] {
    got.clear();
    // Reset per attempt, so only the accepted reply decides the outcome.
    tooMany = false;
    return rpc.Exchange(
        request, 5,
        [&](Reply& r) {
          uint8_t count = r.U8();
          // Each id takes two bytes.
          if (!r.More(2 * count)) return false;
          // Too many ids: the bytes are consumed and the reply is accepted, so no retry is made.
          // The flag turns it into false below.
          if (count > kMaxDebugLogIds) {
            r.Skip(2 * count);
            tooMany = true;
            return true;
          }
          for (int i = 0; i < count; ++i) got.push_back(r.U16());
          return true;
        },
        true);
  });
  if (ok && tooMany) {
    rpc.Always("Too many file ids");  // no line end of its own: the caller's next line follows
    return false;
  }
  if (!ok) {
    rpc.TraceFailed();
    return false;
  }
  rpc.TraceComplete(Dec(int64_t(got.size())) + " id(s) found");
  ids = got;
  return true;
}

void WaitForUnit(Rpc& rpc, const UnitInfo& unit) {
  // Only unit software of version 600 or later knows this request; older units return at once with
  // no wait.
  if (unit.Mode != modeCorvanta || unit.SoftwareVersion < 600) return;
  Clock& clock = rpc.frame.clock;
  rpc.Always("Waiting for unit...\r\n");
  const uint32_t started = clock.Ticks();
  const Request request(unit.UnitId, kWaitForUnit);
  // Polls until a nonzero ready byte arrives or kWaitForUnitMs have passed since the start.
  while (clock.Ticks() - started < kWaitForUnitMs) {
    uint8_t ready = 0;
    bool accepted = rpc.Exchange(request, 5, [&](Reply& r) {
      ready = r.U8();
      return true;
    });
    // The line end closes the row of dots.
    if (accepted && ready != 0) {
      rpc.Always("\r\n");
      return;
    }
    // A poll that failed or answered 0 sleeps kWaitForUnitPollMs and prints one dot.
    clock.Sleep(kWaitForUnitPollMs);
    rpc.Always(".");
  }
  rpc.Debug("FAILED\r\n");  // on the line of dots
}

bool SearchFlashwrightProxy(Rpc& rpc, uint8_t proxyAddress, ProxySearch& found) {
  rpc.TraceCall("SearchFlashwrightProxy");
  uint8_t result = 0;
  // Parsed into a local, so `found` changes only when the proxy reports 0.
  ProxySearch got;
  bool ok = Rpc::Attempts(kCallAttempts, [&] {
    return rpc.Exchange(Request(proxyAddress, kSearchFlashwrightProxy), 12, [&](Reply& r) {
      result = r.U8();
      got.portNumber = r.I8();
      got.baudRate = r.U32();
      got.unitId = r.U8();
      got.bootLoader = r.U8() != 0;
      return true;
    });
  });
  if (!ok) {
    rpc.TraceFailed();
    return false;
  }
  if (result == 0) found = got;
  rpc.TraceComplete("Result=" + Hex2(result) + " PortNumber=" + Dec(found.portNumber) +
                    " BaudRate=" + Dec(found.baudRate) + " UnitID=" + Dec(found.unitId) +
                    " BootLoader=" + (found.bootLoader ? "1" : "0"));
  // An accepted exchange with a nonzero result still returns false.
  return result == 0;
}

bool OpenFlashwrightProxy(Rpc& rpc, uint8_t proxyAddress) {
  return ResultCall(rpc, "OpenFlashwrightProxy", kOpenProxyAttempts, Request(proxyAddress, kOpenFlashwrightProxy));
}

bool CloseFlashwrightProxy(Rpc& rpc, uint8_t proxyAddress) {
  return ResultCall(rpc, "CloseFlashwrightProxy", kCallAttempts, Request(proxyAddress, kCloseFlashwrightProxy));
}

bool SupportsExtendedFileFrames(const UnitInfo& unit) {
  return unit.Mode == modeCorvanta && unit.SoftwareVersion >= 604;
}

bool BootLoaderIsOld(const UnitInfo& unit) {
  // For example, release 22 on any MCU other than H8S2145 counts as old, as does release 4 on an
  // H8S2145.
  return unit.BootLoaderRelease < (unit.McuType == mcuH8S2145 ? 5 : 23);
}

}  // namespace fw
