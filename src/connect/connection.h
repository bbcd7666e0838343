// Finding, identifying and connecting the unit: what answers on the open
// port and at which rate, the connection step of the run, catching the boot
// loader while the user power-cycles the unit, finding the unit again after
// a restart, and the reboot into the boot loader before an update.
//
// Every operation records what it found in the unit record (Mode, UnitId,
// and through the information calls the rest) and leaves the link at the
// rate the unit answers on.
#pragma once

#include <cstdint>

#include "unit/info_calls.h"
#include "unit/rpc.h"
#include "unit/unit_info.h"

namespace fw {

class Settings;

// The connection context of a run: the remote-call context (frame, link,
// boot-loader address), the settings store that remembers the port, and the
// values this layer decides for the layers above it.
struct Connection {
  Connection(Rpc& remoteCalls, Settings& store)
      : rpc(remoteCalls), frame(remoteCalls.frame), link(remoteCalls.link), settings(store) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Rpc& rpc;
  Frame& frame;
  SerialLink& link;
  Settings& settings;

  // 1 when windowed (overlapped) transfers may be used: -o given and the
  // unit raised CTS. The programming and file layers read it and may clear it.
  uint8_t overlappedActive = 0;
  // 1 when blocks go through the unit's buffer in chunks (transfers through a
  // proxy to a remote unit); set by the run mode that opens the proxy.
  uint8_t bufferedProtocol = 0;
  // 1 when the connected unit's software is 6.04 or later (set by ConnectUnit).
  bool software604OrLater = false;
  // Rounds of "read the unit information, else catch the boot loader" that
  // ConnectUnit makes before it gives up.
  int connectRounds = 3;
};

// What answers on the open port: the boot loader, the unit's software (at
// the -u address, at 240, or found by the rate search) or a blank LPC chip's
// ROM loader. True when something answered; Mode, UnitId, currentUnitAddress
// and the saved connection rate then describe it. Escape during the rate
// search ends the run ("Aborted").
bool IdentifyUnit(Connection& c, UnitInfo& unit);

// The LPC ROM loader probe alone (raw bytes past the packet layer, with raw
// port traces): 1 synchronised (Mode 4), 0 no ROM loader, -1 a port error.
int ProbeLpcRomLoader(Connection& c, UnitInfo& unit);

// The connection step after the port search: reads the unit information,
// catching the boot loader when the unit does not answer. False when the
// unit cannot be reached even through its boot loader (or no port is open).
bool ConnectUnit(Connection& c, UnitInfo& unit);

// Asks the user to power-cycle the unit and catches its boot loader: about
// 60 s at 9600, then about 30 s at 115200. True when the boot loader answered.
bool ConnectBootLoader(Connection& c, UnitInfo& unit);

// Finds the same unit again after a restart, directly connected or behind
// the connected unit (UnitId differs from currentUnitAddress), within 60 s.
// Two remote units matching its type end the run.
bool ReconnectUnit(Connection& c, UnitInfo& unit);

// Reboots the unit into its boot loader before its flash is programmed
// (rates 9600 and 115200, changed in place and by re-opening the port),
// catching it by a power cycle when it does not come. True when the boot
// loader runs and answered; Mode is then 2 and BufferSize read.
bool InitialiseForUpdate(Connection& c, UnitInfo& unit);

// One 0x1011 exchange: the unit's software restarts into its boot loader.
// True when the reply echoed currentUnitAddress, 'E' and the code.
bool GotoBootLoader(Connection& c);
constexpr uint16_t kGotoBootLoader = 0x1011;

}  // namespace fw
