// Writing a boot-loader image (an image record stream) into the flash of an
// LPC chip through its ROM serial loader, and checking it by reading it back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "isp.h"
#include "lpc_parts.h"

namespace primewright {

// Exit codes of the program (also the outcome of each step).
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,          // bad command line
  kExitPort = 2,           // the port could not be opened
  kExitNoChip = 3,         // nothing answered like an LPC ROM loader
  kExitUnknownPart = 4,    // a part (or unit) no carried image fits
  kExitEraseFailed = 5,    // a sector could not be prepared, erased or found blank
  kExitWriteFailed = 6,    // RAM load or flash copy refused
  kExitVerifyFailed = 7,   // the flash read back differs from the image
  kExitLineLost = 8,       // the chip stopped answering during programming
  kExitFile = 9,           // the programmer file could not be written
};

// Flash blocks of kBlockBytes, keyed by their flash address, filled with
// 0xFF where the image has nothing. Records addressed through the part's
// alias at 0 land in flash at flashBase. False when a record lies outside
// the part's flash (message in *error).
bool FlashBlocks(const LpcPart& part, std::span<const uint8_t> image, std::map<uint32_t, std::vector<uint8_t>>& blocks,
                 std::string* error);

struct Progress {
  std::function<void(const std::string&)> say;  // one line per step
};

// Unlocks, prepares and erases the sectors the image touches (checking them
// blank), loads and copies each block, reads each back, and starts the chip
// at its reset address. kExitOk or the failure's exit code; *error says why.
int WriteBootLoader(IspClient& isp, const LpcPart& part, std::span<const uint8_t> image, const Progress& progress,
                    std::string* error);

}  // namespace primewright
