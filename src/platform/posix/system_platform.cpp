/*
 * Builds the process-wide platform objects once, on first call, as function-local statics shared
 * by every later caller.
 */
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/termios_port.h"

namespace fw {

Platform& SystemPlatform() {
  static PosixConsole console;
  static SystemClock clock;
  static PosixEnvironment env;
  static PosixSettings settings(env, SystemFileSystem());
  static PosixProcesses processes;
  static PosixCalendar calendar;
  static PosixSignals signals;
  static Platform platform{console, clock, env, SystemFileSystem(), settings, processes, calendar, signals};
  return platform;
}

PortOpener& SystemPortOpener() {
  // The first call also creates the platform, whose clock and environment the opener keeps.
  static TermiosPortOpener ports(SystemPlatform().clock, SystemPlatform().env);
  return ports;
}

}  // namespace fw
