#include "app/dispatch.h"

namespace fw {

RunModeKind ChooseRunMode(const Options& options) {
  if (options.manufacturingMode) return RunModeKind::NothingToDo;
  if (options.interrogateOnly) return RunModeKind::Interrogate;
  if (options.extractLogs) return RunModeKind::ExtractLogs;
  return RunModeKind::FieldUpdate;
}

void RunMode(RunModeKind mode, Frame& frame, UnitServices& units) {
  switch (mode) {
    case RunModeKind::NothingToDo:
      units.PrintUnitReport();
      frame.out.Write(Level::Always, "-- nothing to do\r\n");
      return;
    case RunModeKind::Interrogate:
      frame.out.Write(Level::Always, "-- interrogating unit\r\n");
      units.Interrogate();
      return;
    case RunModeKind::ExtractLogs:
      units.ExtractLogs();
      return;
    case RunModeKind::FieldUpdate:
      units.FieldUpdateUnit(frame.options.firstUnitOnly);
      return;
  }
}

}  // namespace fw
