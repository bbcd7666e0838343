/*
 * Reads environment variables. Windows names with no POSIX variable are filled in from the host
 * name, from USER or LOGNAME, and from TMPDIR or /tmp.
 */
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "platform/posix/posix_platform.h"

namespace fw {
namespace {

std::string Var(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string PosixEnvironment::Get(const std::string& name) {
  std::string value = Var(name.c_str());
  if (!value.empty()) return value;
  // Windows names without a POSIX twin.
  if (name == "COMPUTERNAME") {
    char host[256] = {};
    // Passing one byte less than the buffer leaves its zeroed last byte to end the name, even when
    // the name is cut off.
    if (::gethostname(host, sizeof host - 1) == 0) return host;
  } else if (name == "USERNAME") {
    value = Var("USER");
    if (value.empty()) value = Var("LOGNAME");
  } else if (name == "TEMP") {
    value = Var("TMPDIR");
    if (value.empty()) value = "/tmp";
  }
  return value;
}

}  // namespace fw
