/*
 * Chooses the run mode from the options and runs it on the unit services, turning the result into
 * the process exit code.
 */
#include "app/dispatch.h"

#include "frame/parameter_file.h"

namespace fw {

// The checks run in order, so the first flag that is set wins, and plain options lead to a field
// update.
RunModeKind ChooseRunMode(const Options& options) {
  if (options.manufacturingMode) return RunModeKind::NothingToDo;
  if (options.interrogateOnly) return RunModeKind::Interrogate;
  if (options.extractLogs) return RunModeKind::ExtractLogs;
  return RunModeKind::FieldUpdate;
}

int RunMode(RunModeKind mode, Frame& frame, UnitServices& units) {
  switch (mode) {
    case RunModeKind::NothingToDo:
      units.PrintUnitReport();
      frame.out.Write(Level::Always, "-- nothing to do\r\n");
      return 0;
    case RunModeKind::Interrogate:
      frame.out.Write(Level::Always, "-- interrogating unit\r\n");
      units.Interrogate();
      return 0;
    case RunModeKind::ExtractLogs:
      units.ExtractLogs();
      return 0;
    // A successful update exits with 0. A failed one exits with 1, or with 2 after writing the
    // "Message" parameter.
    case RunModeKind::FieldUpdate:
      if (units.FieldUpdateUnit(frame.options.firstUnitOnly)) return 0;
      if (frame.options.parameterFile.empty()) return 1;
      WriteParameter(frame, frame.options.parameterFile, "Message", kUnitsNotUpdatedMessage);
      return 2;
  }
  // Reached only for a value that no case above handles.
  return 0;
}

}  // namespace fw
