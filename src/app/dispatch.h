// The run modes and the one place that chooses and starts one.
//
// A run does exactly one of these once the unit is connected and its
// information read. A new run mode gets a value here, a line in
// ChooseRunMode, a case in RunMode, a method on UnitServices and, in
// update/, one file that does the work.
#pragma once

#include "app/unit_services.h"
#include "frame/frame.h"

namespace fw {

enum class RunModeKind {
  NothingToDo,     // manufacturing mode: the report, nothing changed
  Interrogate,     // -i
  ExtractLogs,     // -x
  FieldUpdate,     // the default: update the unit (and its installation unless -f)
};

// The run mode the options ask for; manufacturing mode wins over -i, -i over -x.
RunModeKind ChooseRunMode(const Options& options);

// Runs the chosen mode on the run's unit services; the run's exit code when
// the mode ends normally. An installation update in which a unit could not be
// updated ends with 1 (2 with a parameter file, its "Message" saying so), so
// that a calling program never takes it for a complete update.
int RunMode(RunModeKind mode, Frame& frame, UnitServices& units);

// The exit code and "Message" of an update that left units not updated.
inline constexpr const char* kUnitsNotUpdatedMessage = "Complete: some units could not be updated";

}  // namespace fw
