/*
 * Reports an internal fault on the console and ends the run with exit code 1 once the user has
 * pressed a key.
 */
#include "frame/runtime_fault.h"

#include <string>

#include "frame/frame.h"

namespace fw {

std::string_view SourceName(std::string_view file) {
  size_t src = file.rfind("/src/");
  if (src == std::string_view::npos) src = file.rfind("\\src\\");
  // Example: ".../proj/src/frame/entry.cpp" gives "frame/entry.cpp": the 5 skipped characters are
  // the separator, "src" and the separator. The last src folder in the path wins, and a path with
  // none gives its bare file name.
  if (src != std::string_view::npos) return file.substr(src + 5);
  size_t slash = file.find_last_of("/\\");
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

void RuntimeFault(Frame& frame, Fault fault, std::string_view source, int line, std::string_view message) {
  std::string heading;
  switch (fault) {
    case Fault::Assert: heading = "Assert Failed:"; break;
    case Fault::Stop: heading = "Stop:"; break;
    case Fault::IndexOutOfBounds: heading = "Array index out of bounds:"; break;
    case Fault::BadPointer: heading = "Bad pointer:"; break;
    case Fault::Message: heading = std::string(message) + ":"; break;
  }
  // Lines after a line end begin with a time stamp: the tick count.
  std::string text = "\r\n" + PadDec(int64_t(frame.clock.Ticks()), 6) + ": " + heading + " " +
                     std::string(SourceName(source)) + ":" + Dec(line) + "\r\n";
  // At Console level the report reaches the screen but not the log filter. The ProgramExit thrown
  // after the key carries exit code 1.
  frame.out.Write(Level::Console, text);
  frame.ReadKey();
  throw ProgramExit{1};
}

}  // namespace fw
