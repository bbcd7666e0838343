// The command line: any list of arguments (the input split at NUL bytes)
// read into the run options, as the entry reads it; a bad one ends with the
// usage and the fatal error, which writes "Message" into a parameter file
// named before it (a file system in memory holds it).
//
// Input: the arguments, separated by NUL bytes.
#include "frame/command_line.h"
#include "frame/parameter_file.h"
#include "fuzz_support.h"

namespace {

void Broken(const char* what) {
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += char(data[i]);
  }

  fw::VirtualClock clock;
  fw::Options options;
  fwfuzz::NullConsole console;
  fwfuzz::NullEnvironment env;
  fwfuzz::MemoryFileSystem fs;
  fs.files["/job.ini"] = "Forgewright=0\r\n";
  fs.files["/mem/job.ini"] = "Message=old\r\n";
  fw::Frame frame(options, console, clock, env, fs);

  fw::Options plain;
  fw::LinkArguments link;
  const bool accepted = fw::ParseArguments(args, plain, link, fs);

  options.yesToPrompts = true;  // no key is waited for after the usage
  fw::LinkArguments again;
  bool ended = false;
  try {
    fw::ParseCommandLine(frame, args, again);
  } catch (const fw::ProgramExit& exit) {
    ended = true;
    if (exit.code != (options.parameterFile.empty() ? 1 : 2)) Broken("wrong exit code for bad arguments");
  }
  if (ended == accepted) Broken("the entry's reading and the grammar disagree");
  if (accepted && (again.portNumber != link.portNumber || options.parameterFile != plain.parameterFile))
    Broken("a second reading differs");
  if (ended && !options.parameterFile.empty() &&
      fw::ReadParameter(frame, options.parameterFile, "Message") != "Incorrect arguments")
    Broken("the fatal error's text is not in the parameter file");
  return 0;
}
