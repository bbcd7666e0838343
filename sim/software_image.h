// The unit software a simulated unit holds in its MCU flash: one of the
// images the program carries, named as its file in the firmware folder
// without folder and extension (software/transmitter_lpc1768.bin is
// "transmitter_lpc1768").
//
// A unit that holds an image reports SoftwareChecksum and SoftwareCrc worked
// out over that image's flash bytes by the definition of
// program/images/image_checksum.h, the same one the build uses for the
// expected values. Only the embedded bytes are read; which image a unit
// should get is none of the stand-in's business.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "program/images/image_checksum.h"

namespace sim {

// The version and release every carried software image reports once it runs.
inline constexpr int16_t kCarriedSoftwareVersion = 611;
inline constexpr int8_t kCarriedSoftwareRelease = 4;

// The names of the carried software images, in catalogue order.
std::vector<std::string> SoftwareImageNames();

// The named image's record stream; empty for a name the catalogue does not carry.
std::span<const uint8_t> SoftwareImageBytes(const std::string& name);

// The sums a unit reports once its flash holds the named image; nothing for
// a name the catalogue does not carry or an image that is not a valid
// record stream.
std::optional<fw::images::SoftwareSums> SoftwareImageSums(const std::string& name);

}  // namespace sim
