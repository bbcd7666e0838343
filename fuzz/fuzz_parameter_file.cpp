// The parameter file: any contents read for the program's keys, then the
// fatal error's "Message" written into it. Writing one key keeps every other
// key's value, and the value written reads back.
//
// Input: the value to write up to a NUL, then the file's contents. (Lines
// at the reader's limit, 32001 characters, are left to the unit tests: they
// would slow every run a thousandfold.)
#include "frame/parameter_file.h"
#include "fuzz_support.h"

namespace {

void Broken(const char* what, const std::string& file) {
  std::fprintf(stderr, "broken: %s\n--- file (%zu bytes) ---\n%s\n", what, file.size(),
               file.substr(0, 2000).c_str());
  std::abort();
}

constexpr const char* kPath = "/mem/job.ini";
const char* const kKeys[] = {"Forgewright", "CorvantaHomeDir", "PrimewrightEXE"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fwfuzz::InputCursor input(data, size);
  std::string value;
  for (uint8_t c; input.Left() > 0 && (c = input.U8()) != 0;) value += char(c);
  const std::vector<uint8_t> rest = input.Rest();
  std::string contents(rest.begin(), rest.end());
  fw::VirtualClock clock;
  fw::Options options;
  options.yesToPrompts = true;
  fwfuzz::NullConsole console;
  fwfuzz::NullEnvironment env;
  fwfuzz::MemoryFileSystem fs;
  fs.files[kPath] = contents;
  fw::Frame frame(options, console, clock, env, fs);

  try {
    std::string before[3];
    for (int i = 0; i < 3; ++i) before[i] = fw::ReadParameter(frame, kPath, kKeys[i]);
    fw::ReadBoolParameter(frame, kPath, "Forgewright");
    fw::WriteParameter(frame, kPath, "Message", value);
    const std::string& written = fs.files[kPath];
    if (fs.files.size() != 1) Broken("a temporary file stayed behind", written);
    for (int i = 0; i < 3; ++i)
      if (fw::ReadParameter(frame, kPath, kKeys[i]) != before[i]) Broken("another key's value changed", written);
    // The value reads back as written, its line breaks as blanks (up to the longest line).
    std::string oneLine;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value.compare(i, 2, "\r\n") == 0) ++i;
      oneLine += value[i] == '\r' || value[i] == '\n' ? ' ' : value[i];
    }
    if (oneLine.size() < 32000 - 8 && fw::ReadParameter(frame, kPath, "Message") != oneLine)
      Broken("the value does not read back", written);
    // The last line is ended: a CR, then at least its LF (LFs the caller wrote
    // after it are kept).
    const size_t lastCr = written.find_last_not_of('\n');
    if (lastCr == std::string::npos || written[lastCr] != '\r' || lastCr + 1 == written.size())
      Broken("the last line is not ended with CR LF", written);
  } catch (const fw::ProgramExit&) {
    Broken("a file in memory was refused", contents);
  }
  return 0;
}
