// The per-user settings store: one named string value ("CommPort"), the
// place where the last port a unit was found on is remembered.
#pragma once

#include <string>

namespace fw {

class Settings {
 public:
  virtual ~Settings() = default;
  // The value (at most 256 characters); empty when missing.
  virtual std::string Read(const std::string& name) = 0;
  // Stores the value; an empty value deletes it. False when it could not
  // be stored.
  virtual bool Write(const std::string& name, const std::string& value) = 0;
};

}  // namespace fw
