// Placeholder until the parameter file lands.
#include "frame/parameter_file.h"

#include "frame/frame.h"

namespace fw {

std::string ReadParameter(Frame&, const std::string&, const std::string&) { return {}; }
bool ReadBoolParameter(Frame&, const std::string&, const std::string&) { return false; }
void WriteParameter(Frame&, const std::string&, const std::string&, const std::string&) {}

}  // namespace fw
