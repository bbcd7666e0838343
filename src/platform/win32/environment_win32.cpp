#include <windows.h>

#include "platform/win32/win32_platform.h"

namespace fw {

std::string Win32Environment::Get(const std::string& name) {
  if (name.empty()) return {};
  std::string value(256, '\0');
  for (;;) {
    SetLastError(0);
    DWORD n = GetEnvironmentVariableA(name.c_str(), value.data(), DWORD(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n is the size needed, with the terminating zero
  }
}

}  // namespace fw
