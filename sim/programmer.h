// The unit's RAM and what the boot loader loads into it: RAM writes (single
// requests of up to 255 or 65535 bytes, or chunks gathered in the block
// buffer and committed in one go), reads for the verify, and the check that
// decides whether a start address runs a flash programmer.
//
// A real MCU runs whatever the RAM holds. The stand-in only runs a programmer
// when the RAM holds exactly one of the programmers the program carries, in
// full and byte for byte, and the start address is that programmer's entry
// in written RAM; anything else hangs the unit silently, so a download that
// lost or damaged a block cannot pass a test.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/wire.h"

namespace sim {

// A carried programmer, decoded from its record stream.
struct ProgrammerImage {
  std::string name;
  uint32_t entry = 0;
  std::map<uint32_t, uint8_t> bytes;  // load address -> byte
};
// Every programmer the program carries (decoded once).
const std::vector<ProgrammerImage>& CarriedProgrammers();

class RamProgram {
 public:
  // The block buffer of the chunked writes.
  static constexpr size_t kChunkBufferSize = 16385;

  // Answers the RAM requests (write, large write, chunk, commit, examine):
  // the reply body, or nothing when the request is not one of them or is
  // malformed (a real loader ignores it).
  std::optional<Bytes> Handle(uint16_t code, const Bytes& rq);
  static bool Handles(uint16_t code);

  // The carried programmer a start at `entry` runs, or nothing (the unit hangs).
  std::optional<std::string> ProgramAt(uint32_t entry) const;
  // Names of the carried programmers the RAM holds in full.
  std::vector<std::string> ProgrammersHeld() const;

  const std::map<uint32_t, uint8_t>& Ram() const { return ram_; }
  void Clear();

 private:
  std::map<uint32_t, uint8_t> ram_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kChunkBufferSize, 0);
};

}  // namespace sim
