// The parameter file: key=value lines through which a calling program passes
// settings and learns why a run failed.
#pragma once

#include <cstdint>
#include <string>

namespace fw {

class Frame;

// A parameter file holds a few settings; a larger file is refused ("Cannot
// open file") rather than read.
inline constexpr uint64_t kMaxParameterFileBytes = 4u << 20;

// The value of the first line whose key matches; empty when the file is
// missing, the key absent or the value empty. An empty path reads as missing.
std::string ReadParameter(Frame& frame, const std::string& path, const std::string& key);
// True for "1" or, in any case, "TRUE".
bool ReadBoolParameter(Frame& frame, const std::string& path, const std::string& key);
// Only a regular file (or a link to one) is read; anything else in its place
// ends the run with "Cannot open file".
// Replaces every line of the key (or appends one); creates the file when
// missing. The file keeps its mode (and owner and group where permitted); a
// link's target is rewritten, the link stays; a read-only file is "INI File
// is locked" (exit code 1) and stays as it was. The value stays on its one
// line: each line break in it (CR LF, CR or LF) is written as a blank.
void WriteParameter(Frame& frame, const std::string& path, const std::string& key,
                    const std::string& value);

}  // namespace fw
