// The search for the port a unit answers on: the ports the environment
// names, then the port remembered in the settings store and every port from
// COM1 to COM99, then a number the user types.
#pragma once

#include <cstdint>
#include <string>

#include "connect/connection.h"

namespace fw {

// The settings-store value that remembers the port of the last unit found
// by the scan.
inline constexpr const char* kCommPortSetting = "CommPort";
constexpr int kLastScannedPort = 99;

// Run once at start: environment settings (lock folder, connection rate),
// then the search unless a port was given; leaves the port open and the
// unit identified when one was found. A given or typed port that is busy or
// refuses the rate ends the run; an absent one only says so.
void FindUnit(Connection& c, UnitInfo& unit);

// CORVANTAPORTLIST (or CORVANTAPORT): true with the port open when a unit
// answered on one of them.
bool SearchEnvironmentPorts(Connection& c, UnitInfo& unit);

// The remembered port, then COM1..COM99 (skipping it); the port where a
// unit answers is written back to the settings store (not when it was the
// remembered one). False with no port open and PortNumber 100.
bool SearchAllPorts(Connection& c, UnitInfo& unit);

// True when the unit raises CTS within LongReplyTimeout.
bool CheckCtsSignal(Connection& c);

// The port number typed at the console: keys echoed, leading blanks
// skipped, ends at the first non-digit (normally Enter) or at the end of
// input. 0 when no digit was typed.
int ReadTypedNumber(Frame& frame);

// Reads a decimal number at the start of text (blanks and tabs skipped);
// `used` receives the characters taken. 0 when no digit follows; a longer
// number stops at `largest`.
int32_t LeadingNumber(const std::string& text, size_t* used, int32_t largest);

}  // namespace fw
