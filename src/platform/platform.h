// Everything the program takes from the operating system, in one bundle.
#pragma once

#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/serial_port.h"
#include "platform/settings.h"
#include "platform/signals.h"

namespace fw {

struct Platform {
  Console& console;
  Clock& clock;
  Environment& env;
  FileSystem& fs;
  Settings& settings;
  Processes& processes;
  Calendar& calendar;
  Signals& signals;
};

// The machine's own implementations (one set per process).
Platform& SystemPlatform();

// The machine's serial ports (one opener per process, on SystemPlatform()'s
// clock and environment).
PortOpener& SystemPortOpener();

}  // namespace fw
