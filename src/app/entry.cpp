#include "app/entry.h"

#include <exception>

#include "app/dispatch.h"
#include "frame/command_line.h"
#include "frame/frame.h"
#include "frame/log_file.h"
#include "frame/parameter_file.h"
#include "frame/runtime_fault.h"
#include "platform/stop.h"

namespace fw {
namespace {

// Runs the start-up order to its normal end.
int Run(Frame& frame, const std::vector<std::string>& args, LinkArguments& link, LogFile& log,
         const UnitServicesFactory& makeUnits, std::unique_ptr<UnitServices>& units, bool& stopHandler) {
  Options& options = frame.options;
  frame.out.Write(Level::Console, BannerLine());
  // The runtime trace hook is Output::Trace; the lower layers call it.
  ParseCommandLine(frame, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()), link);
  if (!options.parameterFile.empty())
    options.manufacturingMode = ReadBoolParameter(frame, options.parameterFile, "Forgewright");
  ++options.packetTraceDepth;
  log.Open(args);
  stopHandler = true;

  units = makeUnits(frame, link);
  CheckStop();
  units->FindUnit();
  if (units->SoftwareMode() == modeBlankChip) {
    if (!options.manufacturingMode) {
      units->ResetUnit();
      frame.FatalError("Cannot update this unit (blank mcu)");
    }
    frame.out.Write(Level::Debug, "-- programming blank chip with Primewright\r\n");
    units->ProgramBlankChip();
    units->IdentifyUnit();
  }
  CheckStop();
  if (!units->ConnectUnit()) frame.FatalError("Unable to connect to Corvanta unit");
  units->ReadExtendedInfo();
  units->ReadAdvancedInfo();
  CheckStop();

  const int code = RunMode(ChooseRunMode(options), frame, *units);

  // Shutdown.
  --options.packetTraceDepth;
  stopHandler = false;
  units->ClosePort();
  log.Close();
  frame.PauseForKey();
  return code;
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, Platform& platform, const UnitServicesFactory& makeUnits) {
  ClearStop();
  // Signals are routed from the start, so that even a break during the
  // usage pause ends the run through the key read, which puts the terminal
  // back; the stop handler's text belongs to the span after the log opened.
  platform.signals.Install();
  Options options;
  LinkArguments link;
  Frame frame(options, platform.console, platform.clock, platform.env, platform.fs);
  LogFile log(frame, platform.calendar);
  std::unique_ptr<UnitServices> units;
  frame.closeLog = [&log] { log.Close(); };
  frame.closePort = [&units] {
    if (units) units->ClosePort();
  };
  bool stopHandler = false;
  int code = 0;
  try {
    try {
      code = Run(frame, args, link, log, makeUnits, units, stopHandler);
    } catch (const std::exception& e) {
      // A fault of the runtime itself (out of memory, a broken invariant of
      // the library): reported like the runtime's own faults.
      RuntimeFault(frame, Fault::Message, __FILE__, __LINE__, e.what());
    }
  } catch (const ProgramExit& e) {
    code = e.code;
  } catch (const StopSignal&) {
    code = 1;
  }
  if (stopHandler) {
    // The stop handler: the run ended before its normal shutdown.
    ClearStop();
    try {
      frame.out.Write(Level::Always, "\r\n-- stopped\r\n");
      frame.closePort();
      log.Close();
    } catch (...) {
    }
  }
  log.Close();
  frame.out.FlushLineEnd();
  platform.signals.Remove();
  ClearStop();
  return code;
}

int RunProgram(int argc, char** argv, Platform& platform, const UnitServicesFactory& makeUnits) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return RunProgram(args, platform, makeUnits);
}

}  // namespace fw
