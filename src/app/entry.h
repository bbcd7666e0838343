// The program entry: banner, command line, parameter file, log, stop
// handler, the unit found and connected, one run mode, and the shutdown.
#pragma once

#include <string>
#include <vector>

#include "app/unit_services.h"
#include "platform/platform.h"

namespace fw {

// Runs the program and returns its exit code: 0 normal end; 1 a fatal error
// without a parameter file, a signal, a locked parameter file, a runtime
// fault; 2 a fatal error with a parameter file. args[0] is the program.
int RunProgram(const std::vector<std::string>& args, Platform& platform, const UnitServicesFactory& makeUnits);
int RunProgram(int argc, char** argv, Platform& platform, const UnitServicesFactory& makeUnits);

}  // namespace fw
