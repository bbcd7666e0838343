#include "platform/file_system.h"

namespace fw {

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != kPathSeparator && path.back() != '/') path += kPathSeparator;
  path += name;
  return path;
}

std::string ParentFolder(std::string_view path) {
  size_t cut = path.find_last_of(kPathSeparator == '/' ? std::string_view("/") : std::string_view("\\/"));
  if (cut == std::string_view::npos) return {};
  if (cut == 0) return std::string(path.substr(0, 1));  // the root
  return std::string(path.substr(0, cut));
}

bool MatchPattern(std::string_view pattern, std::string_view name) {
  // Iterative match with backtracking to the last '*'.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace fw
