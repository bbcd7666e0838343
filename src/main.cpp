/*
 * Starts the program on the machine's own platform, with termios serial ports on its clock and
 * environment.
 */
#include "connect/program_units.h"
#include "frame/entry.h"
#include "platform/posix/termios_port.h"

int main(int argc, char** argv) {
  fw::Platform& platform = fw::SystemPlatform();
  static fw::TermiosPortOpener ports(platform.clock, platform.env);
  return fw::RunProgram(argc, argv, platform, fw::ProgramUnitsFactory(platform, ports));
}
