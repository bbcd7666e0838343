/*
 * Builds the process-wide Platform from function-local statics on the first call, so every caller
 * shares one set of Windows objects. The port opener shares that platform's clock.
 */
#include "platform/platform.h"
#include "platform/win32/win32_platform.h"
#include "platform/win32/win32_port.h"

namespace fw {

Platform& SystemPlatform() {
  static Win32Console console;
  static Win32Clock clock;
  static Win32Environment env;
  static Win32Settings settings;
  static Win32Processes processes;
  static Win32Calendar calendar;
  static Win32Signals signals;
  static Platform platform{console, clock, env, SystemFileSystem(), settings, processes, calendar, signals};
  return platform;
}

PortOpener& SystemPortOpener() {
  static Win32PortOpener ports(SystemPlatform().clock);
  return ports;
}

}  // namespace fw
