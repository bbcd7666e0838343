/*
 * Looks up the software images the program carries by short name. Each catalogue row's path is cut
 * to a bare name, and the position of the first row whose name matches, offset by kFirstSoftware,
 * picks its embedded bytes. Lookups are linear and compare names exactly, so a name differing only
 * in case finds nothing.
 */
#include "sim/software_image.h"

#include "program/images/catalogue.h"

namespace sim {

namespace {

// "software/transmitter_lpc1768.bin" -> "transmitter_lpc1768"
std::string NameOf(const char* path) {
  std::string p(path);
  const size_t slash = p.find_last_of('/');
  if (slash != std::string::npos) p.erase(0, slash + 1);
  // The dot is searched only after the folder is removed, so "a.b/x.bin" gives "x", and only the
  // last dot goes: "x.tar.bin" gives "x.tar".
  const size_t dot = p.find_last_of('.');
  if (dot != std::string::npos) p.erase(dot);
  return p;
}

}  // namespace

std::vector<std::string> SoftwareImageNames() {
  std::vector<std::string> names;
  for (const auto& row : fw::images::kSoftware) names.push_back(NameOf(row.path));
  return names;
}

std::span<const uint8_t> SoftwareImageBytes(const std::string& name) {
  for (std::size_t i = 0; i < fw::images::kSoftwareCount; ++i) {
    if (NameOf(fw::images::kSoftware[i].path) == name) return fw::images::FileBytes(fw::images::kFirstSoftware + i);
  }
  return {};
}

std::optional<fw::images::SoftwareSums> SoftwareImageSums(const std::string& name) {
  for (std::size_t i = 0; i < fw::images::kSoftwareCount; ++i) {
    if (NameOf(fw::images::kSoftware[i].path) != name) continue;
    const auto bytes = fw::images::FileBytes(fw::images::kFirstSoftware + i);
    // An empty image yields no sums, the same as an unknown name.
    if (bytes.empty()) return std::nullopt;
    return fw::images::SoftwareSumsOfImage(bytes);
  }
  return std::nullopt;
}

}  // namespace sim
