// The LPC parts primewright programs: what the loader's part identification
// answers, the MCU type code of the program's tables, the flash sectors, the
// RAM the loader lets a host write, and how code is started.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace primewright {

struct SectorRun {
  uint32_t count;
  uint32_t size;
};

struct LpcPart {
  const char* name;
  uint32_t partId;         // first word of the identification
  std::optional<uint32_t> partId2;  // second word (parts that answer two)
  int mcuType;             // the program's MCU type code
  bool banked;             // sector commands name a flash bank (0 = A at flashBase)
  uint32_t flashBase;      // address of sector 0
  std::vector<SectorRun> sectors;  // from sector 0 up
  uint32_t ramBuffer;      // where blocks are loaded before a copy
  bool thumb;              // the go command's mode: T (Thumb) or A (ARM)
  uint32_t aliasSize;      // flash seen at address 0 as well (the boot ROM's shadow), 0: none
};

inline const std::vector<LpcPart>& LpcParts() {
  static const std::vector<LpcPart> parts = {
      {"LPC2478", 0x1701FF35u, std::nullopt, 3, false, 0, {{8, 0x1000}, {14, 0x8000}, {6, 0x1000}}, 0x40000200u,
       false, 0},
      {"LPC4078", 0x47193F47u, std::nullopt, 4, false, 0, {{16, 0x1000}, {14, 0x8000}}, 0x10000200u, true, 0},
      {"LPC1768", 0x26013F37u, std::nullopt, 5, false, 0, {{16, 0x1000}, {14, 0x8000}}, 0x10000200u, true, 0},
      {"LPC4337", 0xA001CA30u, 0x00000044u, 6, true, 0x1A000000u, {{8, 0x2000}, {7, 0x10000}}, 0x10000200u, true,
       0x10000},
      {"LPC4357", 0xA001C830u, 0x00000044u, 7, true, 0x1A000000u, {{8, 0x2000}, {7, 0x10000}}, 0x10000200u, true,
       0x10000},
  };
  return parts;
}

inline const LpcPart* FindPart(uint32_t id) {
  for (const auto& p : LpcParts())
    if (p.partId == id) return &p;
  return nullptr;
}

// The sector holding a flash address, or -1.
inline int SectorOf(const LpcPart& part, uint32_t address) {
  if (address < part.flashBase) return -1;
  uint32_t offset = address - part.flashBase;
  int index = 0;
  for (const auto& run : part.sectors) {
    for (uint32_t i = 0; i < run.count; ++i, ++index) {
      if (offset < run.size) return index;
      offset -= run.size;
    }
  }
  return -1;
}

}  // namespace primewright
