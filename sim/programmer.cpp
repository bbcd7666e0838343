/*
 * Models the unit's RAM as a sparse byte map filled by the boot loader's RAM requests, and decides
 * which carried programmer a start would run. CarriedProgrammers decodes each programmer's record
 * stream once into address-to-byte maps. Handle writes ram_ directly or through the block buffer
 * and answers examines with zero for unwritten bytes. ProgrammersHeld and ProgramAt compare ram_
 * against those maps, so they see only what earlier Handle calls wrote and what Clear has not
 * erased.
 */
#include "sim/programmer.h"

#include <span>

#include "program/images/catalogue.h"
#include "program/images/record_stream.h"

namespace sim {

namespace {

constexpr uint16_t kWriteRam = 0x1020;
constexpr uint16_t kExamine = 0x1021;
constexpr uint16_t kWriteRamLarge = 0x1024;
constexpr uint16_t kBufferChunk = 0x1038;
constexpr uint16_t kBufferToRam = 0x1039;

// Strips the directory and the last extension, e.g. "dir/prog.bin" gives "prog"; a name with
// neither is kept whole.
std::string NameOf(const char* path) {
  std::string p(path);
  const size_t slash = p.find_last_of('/');
  if (slash != std::string::npos) p.erase(0, slash + 1);
  const size_t dot = p.find_last_of('.');
  if (dot != std::string::npos) p.erase(dot);
  return p;
}

// Extra RAM bytes around the image do not matter; an image with no bytes is never held.
bool Holds(const std::map<uint32_t, uint8_t>& ram, const ProgrammerImage& image) {
  if (image.bytes.empty()) return false;
  for (const auto& [address, byte] : image.bytes) {
    auto it = ram.find(address);
    if (it == ram.end() || it->second != byte) return false;
  }
  return true;
}

}  // namespace

const std::vector<ProgrammerImage>& CarriedProgrammers() {
  // The lambda runs once, on the first call. A stream whose header does not read is skipped, and
  // an image is kept only when its records end on a clean End step, so a truncated stream gives no
  // entry.
  static const std::vector<ProgrammerImage> images = [] {
    std::vector<ProgrammerImage> list;
    for (size_t i = 0; i < fw::images::kProgrammerCount; ++i) {
      const auto bytes = fw::images::FileBytes(i);
      fw::images::RecordStream stream(bytes);
      if (!stream.ReadHeader()) continue;
      ProgrammerImage image;
      image.name = NameOf(fw::images::kProgrammers[i].path);
      image.entry = stream.entryAddress();
      fw::images::StreamRecord record;
      fw::images::RecordStream::Step step;
      // A later record at the same address overwrites the earlier byte.
      while ((step = stream.Next(record)) == fw::images::RecordStream::Step::Record)
        for (size_t k = 0; k < record.payload.size(); ++k) image.bytes[record.loadAddress + uint32_t(k)] = record.payload[k];
      if (step == fw::images::RecordStream::Step::End) list.push_back(std::move(image));
    }
    return list;
  }();
  return images;
}

bool RamProgram::Handles(uint16_t code) {
  return code == kWriteRam || code == kWriteRamLarge || code == kExamine || code == kBufferChunk ||
         code == kBufferToRam;
}

std::optional<Bytes> RamProgram::Handle(uint16_t code, const Bytes& rq) {
  const size_t n = rq.size();
  // Every reply is the request's four header bytes followed by its parameter bytes, without the
  // data.
  Bytes r(rq.begin(), rq.begin() + 4);
  switch (code) {
    case kWriteRam: {
      // Byte 8 is the data length, so a length of 3 needs exactly 12 request bytes.
      if (n < 9 || n != size_t(9 + rq[8])) return std::nullopt;
      const uint32_t at = GetU32(rq, 4);
      for (size_t i = 9; i < n; ++i) ram_[at + uint32_t(i - 9)] = rq[i];
      r.insert(r.end(), rq.begin() + 4, rq.begin() + 9);
      return r;
    }
    case kWriteRamLarge: {
      // As the small write, but with a 16-bit length at offset 8 and data from offset 10.
      if (n < 10 || n != size_t(10 + GetU16(rq, 8))) return std::nullopt;
      const uint32_t at = GetU32(rq, 4);
      for (size_t i = 10; i < n; ++i) ram_[at + uint32_t(i - 10)] = rq[i];
      r.insert(r.end(), rq.begin() + 4, rq.begin() + 10);
      return r;
    }
    case kBufferChunk: {
      // Byte 6 is the chunk length and offset 4 its buffer offset; a chunk past the buffer's end
      // is refused, and a chunk reaches the buffer only, not RAM.
      if (n < 7 || n != size_t(7 + rq[6])) return std::nullopt;
      const size_t offset = GetU16(rq, 4);
      if (offset + rq[6] > buffer_.size()) return std::nullopt;
      std::copy(rq.begin() + 7, rq.end(), buffer_.begin() + std::ptrdiff_t(offset));
      r.insert(r.end(), rq.begin() + 4, rq.begin() + 7);
      return r;
    }
    case kBufferToRam: {
      if (n != 10) return std::nullopt;
      const uint32_t at = GetU32(rq, 4);
      // The buffer is not cleared after a commit, so bytes that no chunk covered are copied as
      // they stand.
      const size_t total = GetU16(rq, 8);
      if (total > buffer_.size()) return std::nullopt;
      for (size_t i = 0; i < total; ++i) ram_[at + uint32_t(i)] = buffer_[i];
      r.insert(r.end(), rq.begin() + 4, rq.begin() + 10);
      return r;
    }
    case kExamine: {
      if (n != 9) return std::nullopt;
      const uint32_t at = GetU32(rq, 4);
      // The count is one byte, so at most 255 bytes come back.
      const uint8_t count = rq[8];
      r.insert(r.end(), rq.begin() + 4, rq.begin() + 9);
      for (uint32_t i = 0; i < count; ++i) {
        auto it = ram_.find(at + i);
        r.push_back(it == ram_.end() ? 0 : it->second);
      }
      return r;
    }
    default:
      return std::nullopt;
  }
}

std::vector<std::string> RamProgram::ProgrammersHeld() const {
  std::vector<std::string> names;
  for (const ProgrammerImage& image : CarriedProgrammers())
    if (Holds(ram_, image)) names.push_back(image.name);
  return names;
}

std::optional<std::string> RamProgram::ProgramAt(uint32_t entry) const {
  // The entry byte itself must be written RAM before any image is checked.
  if (ram_.find(entry) == ram_.end()) return std::nullopt;
  const ProgrammerImage* found = nullptr;
  for (const ProgrammerImage& image : CarriedProgrammers()) {
    if (!Holds(ram_, image)) continue;
    if (found) return std::nullopt;  // two programmers over each other: which one runs is anyone's guess
    found = &image;
  }
  if (!found || found->entry != entry) return std::nullopt;
  return found->name;
}

void RamProgram::Clear() {
  ram_.clear();
  // Zeroing the buffer as well keeps chunks staged before a Clear out of a later commit.
  std::fill(buffer_.begin(), buffer_.end(), 0);
}

}  // namespace sim
