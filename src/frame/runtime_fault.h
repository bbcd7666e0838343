// The runtime's fault reports: internal consistency failures end the run
// with exit code 1 after a key, without a fatal error (no "Message").
#pragma once

#include <string_view>

namespace fw {

class Frame;

enum class Fault { Assert, Stop, IndexOutOfBounds, BadPointer, Message };

// CR LF, the heading ("Assert Failed:", "Stop:", "Array index out of
// bounds:", "Bad pointer:", or message + ":"), the source name, ":", the
// line number, CR LF on the console; then one key; then exit code 1.
// The source name shown in a report: the path below the source tree's "src"
// folder ("frame/entry.cpp"), else the file's own name; never the folder the
// program was built in.
std::string_view SourceName(std::string_view file);

[[noreturn]] void RuntimeFault(Frame& frame, Fault fault, std::string_view source, int line,
                               std::string_view message = {});

}  // namespace fw

// Ends the run with the assertion report when cond is false.
#define FW_ASSERT(frame, cond) \
  do { \
    if (!(cond)) ::fw::RuntimeFault((frame), ::fw::Fault::Assert, __FILE__, __LINE__); \
  } while (0)
