// Environment variables.
#pragma once

#include <string>

namespace fw {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; empty when unset. Windows names without a POSIX
  // twin fall back to the POSIX one (COMPUTERNAME, USERNAME, TEMP).
  virtual std::string Get(const std::string& name) = 0;
};

}  // namespace fw
