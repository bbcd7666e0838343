// Generates the development firmware set: one file per catalogue row, each
// exactly the catalogue's size, deterministic from the file's path.
//
//   fw_generate OUTPUT_DIR
//
// Programmer, boot-loader and software files are record streams whose load
// addresses follow the memory map of their MCU (see AddressPlan); their
// payload and the drive files are pseudo-random bytes, so nothing along the
// way can get away with compressing or guessing them. A file is rewritten only
// when its contents change. OUTPUT_DIR/manifest.txt lists every file and its
// size and is written last.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "program/images/catalogue_rows.h"
#include "program/images/record_stream.h"

namespace {

using fw::images::CatalogueFile;
using fw::images::FileKind;

// SplitMix64: small, fast, the same sequence on every platform.
class Prng {
 public:
  explicit Prng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  void Fill(std::vector<uint8_t>& out, std::size_t count) {
    while (count > 0) {
      uint64_t v = Next();
      for (int i = 0; i < 8 && count > 0; ++i, --count) {
        out.push_back(static_cast<uint8_t>(v));
        v >>= 8;
      }
    }
  }

 private:
  uint64_t state_;
};

uint64_t SeedFor(const char* path) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (const char* p = path; *p; ++p) {
    h ^= static_cast<uint8_t>(*p);
    h *= 0x100000001B3ull;
  }
  return h;
}

struct Segment {
  uint32_t start;
  uint32_t end;  // one past the last byte
};

struct Plan {
  uint32_t entry;
  std::vector<Segment> segments;
};

// Where an image's records go, by MCU type.
//
// Programmers run from on-chip RAM. Boot loaders occupy the first 16 KiB of
// flash, leaving out the backup area that the flash programmer reads before
// and writes back after the boot sector is rewritten (0x300-0x3FF on the
// LPC2478/LPC4078/LPC1768, 0x1A000400-0x1A0005FF on the LPC43xx); software
// follows from 0x4000 (LPC43xx: 0x1A004000 in flash bank A, continuing in
// bank B at 0x1B000000).
//
// LPC43xx aliasing: the boot ROM maps the start of flash bank A
// (0x1A000000) at address 0. The boot loader's first kilobyte, the vector
// table and start-up code ahead of the backup area, is addressed through that
// alias (0x00000000-0x000003FF), the rest through bank A itself. Written
// through the alias, the boot sector is recognised as the sector that holds
// the backup area, and the backup fields are put back before the first record
// beyond the area (0x1A000600).
//
// Programmer entry addresses carry the Thumb bit on the Cortex-M parts.
Plan AddressPlan(const CatalogueFile& file) {
  const int mcu = file.mcuType;
  if (file.kind == FileKind::Programmer) {
    switch (mcu) {
      case 2: return {0x00FFB000u, {{0x00FFB000u, 0x00FFF000u}}};   // H8S2145 on-chip RAM
      case 3: return {0x40000200u, {{0x40000200u, 0x40010000u}}};   // LPC2478 SRAM (ARM7)
      case 4: return {0x10000201u, {{0x10000200u, 0x10010000u}}};   // LPC4078 SRAM
      case 5: return {0x10000201u, {{0x10000200u, 0x10008000u}}};   // LPC1768 local SRAM
      case 6:
      case 7: return {0x20000001u, {{0x20000000u, 0x20010000u}}};   // LPC43xx AHB SRAM
      case 8: return {0x24000001u, {{0x24000000u, 0x24080000u}}};   // STM32H743 AXI SRAM
      default: break;
    }
  } else if (file.kind == FileKind::BootLoader) {
    switch (mcu) {
      case 3:
      case 4:
      case 5: return {0x00000000u, {{0x00000000u, 0x00000300u}, {0x00000400u, 0x00004000u}}};
      case 6:
      case 7: return {0x00000000u, {{0x00000000u, 0x00000400u}, {0x1A000600u, 0x1A004000u}}};
      default: break;
    }
  } else if (file.kind == FileKind::Software) {
    switch (mcu) {
      case 3:
      case 4:
      case 5: return {0x00004000u, {{0x00004000u, 0x00080000u}}};
      case 6:
      case 7: return {0x1A004000u, {{0x1A004000u, 0x1A080000u}, {0x1B000000u, 0x1B080000u}}};
      default: break;
    }
  }
  return {0, {}};
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Records of at most 128 bytes (every programmer and every transfer mode
// takes those), filling the plan's segments in order until the stream is
// exactly `size` bytes long.
bool MakeStream(const CatalogueFile& file, std::vector<uint8_t>& out, std::string& why) {
  using fw::images::kRecordHeaderSize;
  constexpr std::size_t kMaxRecord = 128;
  constexpr std::size_t kMinRecord = kRecordHeaderSize + 1;
  const Plan plan = AddressPlan(file);
  if (plan.segments.empty()) {
    why = "no address plan for MCU type " + std::to_string(file.mcuType);
    return false;
  }
  if (file.size < fw::images::kStreamHeaderSize + 4) {
    why = "too small for a record stream";
    return false;
  }
  Prng prng(SeedFor(file.path));
  std::vector<uint8_t> records;
  std::size_t left = file.size - fw::images::kStreamHeaderSize - 4;  // for records
  uint32_t total = 0;
  std::size_t seg = 0;
  uint32_t address = plan.segments[0].start;
  while (left > 0) {
    while (seg < plan.segments.size() && address >= plan.segments[seg].end) {
      if (++seg < plan.segments.size()) address = plan.segments[seg].start;
    }
    if (seg == plan.segments.size() || left < kMinRecord) {
      why = "the payload does not fit the MCU's address plan";
      return false;
    }
    std::size_t n = std::min({kMaxRecord, std::size_t{plan.segments[seg].end - address}, left - kRecordHeaderSize});
    const std::size_t rest = left - kRecordHeaderSize - n;
    if (rest > 0 && rest < kMinRecord) n -= kMinRecord - rest;  // leave room for a last record
    Put32(records, address);
    records.push_back(static_cast<uint8_t>(n >> 8));
    records.push_back(static_cast<uint8_t>(n));
    prng.Fill(records, n);
    address += static_cast<uint32_t>(n);
    total += static_cast<uint32_t>(n);
    left -= kRecordHeaderSize + n;
  }
  Put32(out, plan.entry);
  Put32(out, total);
  out.insert(out.end(), records.begin(), records.end());
  Put32(out, fw::images::kEndMarker);
  return true;
}

bool WriteIfChanged(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::vector<uint8_t> old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == bytes) return true;
    }
  }
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fw_generate OUTPUT_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::string manifest = "# Development firmware set: path and size of every file, in catalogue order.\n";
  for (std::size_t i = 0; i < fw::images::kFileCount; ++i) {
    const CatalogueFile file = fw::images::FileAt(i);
    std::vector<uint8_t> bytes;
    bytes.reserve(file.size);
    if (fw::images::IsRecordStream(file.kind)) {
      std::string why;
      if (!MakeStream(file, bytes, why)) {
        std::fprintf(stderr, "fw_generate: %s: %s\n", file.path, why.c_str());
        return 1;
      }
    } else {
      Prng prng(SeedFor(file.path));
      prng.Fill(bytes, file.size);
    }
    if (bytes.size() != file.size) {
      std::fprintf(stderr, "fw_generate: %s: made %zu bytes instead of %u\n", file.path, bytes.size(),
                   unsigned(file.size));
      return 1;
    }
    if (!WriteIfChanged(dir / file.path, bytes)) {
      std::fprintf(stderr, "fw_generate: cannot write %s\n", (dir / file.path).string().c_str());
      return 1;
    }
    manifest += std::string(file.path) + " " + std::to_string(file.size) + "\n";
  }
  std::vector<uint8_t> text(manifest.begin(), manifest.end());
  if (!WriteIfChanged(dir / "manifest.txt", text)) return 1;
  // The manifest is the build's stamp: touch it even when nothing changed.
  std::filesystem::last_write_time(dir / "manifest.txt", std::filesystem::file_time_type::clock::now());
  return 0;
}
