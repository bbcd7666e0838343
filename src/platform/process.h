// Starting another program and waiting for its exit code.
#pragma once

#include <string>
#include <vector>

namespace fw {

class Processes {
 public:
  virtual ~Processes() = default;
  // Runs program with the arguments (argument 0 is the program path) and
  // waits for it. True when it ran; exitCode is its exit code (128 + the
  // signal number when a signal ended it). False with the system's error
  // text when it could not be started. A stop request while waiting ends
  // the child and throws StopSignal.
  virtual bool Run(const std::string& program, const std::vector<std::string>& args, int& exitCode,
                   std::string* error) = 0;
};

}  // namespace fw
