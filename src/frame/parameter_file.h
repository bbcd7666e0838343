// The parameter file: key=value lines through which a calling program passes
// settings and learns why a run failed.
#pragma once

#include <string>

namespace fw {

class Frame;

// The value of the first line whose key matches; empty when the file is
// missing, the key absent or the value empty. An empty path reads as missing.
std::string ReadParameter(Frame& frame, const std::string& path, const std::string& key);
// True for "1" or, in any case, "TRUE".
bool ReadBoolParameter(Frame& frame, const std::string& path, const std::string& key);
// Replaces every line of the key (or appends one); creates the file when missing.
void WriteParameter(Frame& frame, const std::string& path, const std::string& key,
                    const std::string& value);

}  // namespace fw
