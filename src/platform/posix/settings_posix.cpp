#include <vector>

#include "platform/posix/posix_platform.h"

namespace fw {
namespace {

// name=value lines; a value holds no line end.
std::vector<std::pair<std::string, std::string>> Parse(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos) entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    start = end + 1;
  }
  return entries;
}

}  // namespace

std::string PosixSettings::Path() {
  std::string base = env_.Get("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = env_.Get("HOME");
    if (home.empty()) return {};
    base = JoinPath(home, ".config");
  }
  return JoinPath(JoinPath(base, "flashwright"), "settings");
}

std::string PosixSettings::Read(const std::string& name) {
  std::string path = Path();
  std::string text;
  if (path.empty() || !fs_.ReadAll(path, text, nullptr)) return {};
  for (auto& [key, value] : Parse(text)) {
    if (key == name) return value.size() > 256 ? value.substr(0, 256) : value;
  }
  return {};
}

bool PosixSettings::Write(const std::string& name, const std::string& value) {
  std::string path = Path();
  if (path.empty() || name.empty() || name.find_first_of("=\r\n") != std::string::npos ||
      value.find_first_of("\r\n") != std::string::npos)
    return false;
  std::string text;
  bool existed = fs_.ReadAll(path, text, nullptr);
  auto entries = Parse(text);
  std::erase_if(entries, [&](const auto& e) { return e.first == name; });
  if (!value.empty()) entries.emplace_back(name, value);
  if (!existed && value.empty()) return true;
  if (!fs_.CreateFolders(ParentFolder(path))) return false;
  std::string out;
  for (auto& [key, v] : entries) out += key + "=" + v + "\n";
  // A new version is written beside the old one under a name of this run's
  // own and renamed over it: a crash leaves either version, and runs that
  // write at the same moment never write into each other's file, so the
  // settings are always one run's whole version. A missing file is made
  // empty first (as good as missing) so that there is one to replace.
  if (!existed) {
    if (auto created = fs_.Create(path, true, nullptr)) created->Close();
  }
  auto file = fs_.BeginReplace(path, nullptr);
  if (!file) return false;
  bool ok = file->Write(out);
  ok = file->Close() && ok;
  return ok && file->Commit();
}

}  // namespace fw
