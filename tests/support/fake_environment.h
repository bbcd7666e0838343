/*
 * Answers environment lookups from the test's own vars map, giving an empty string for any unset
 * name.
 */
#pragma once

#include <map>
#include <string>

#include "platform/environment.h"

namespace fwtest {

class FakeEnvironment : public fw::Environment {
 public:
  std::string Get(const std::string& name) override {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  }
  std::map<std::string, std::string> vars;
};

}  // namespace fwtest
