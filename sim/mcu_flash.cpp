/*
 * Simulates a microcontroller's flash memory, built from the catalogue description of the target
 * chosen by mcuType, and answers the programmer's flash requests against it. Every byte resolves
 * through Cell, which maps alias addresses onto the bank that holds them, so reads, writes and
 * erases all see the same storage. Write keeps the flash rules: a byte can only be programmed over
 * 0xFF or over the value it already holds, and some sectors are erased on their first write.
 * Seeded faults (write protection, sectors that refuse to erase, weak cells, a backup error) are
 * read from faults_, and changed_ is set on every erase or write. Handle turns a request frame
 * into a reply, or into no reply at all, and counts the blocks it writes.
 */
#include "sim/mcu_flash.h"

#include <algorithm>

#include "program/images/catalogue.h"
#include "program/images/image_checksum.h"
#include "program/images/record_stream.h"
#include "sim/software_image.h"

namespace sim {

namespace {

constexpr uint16_t kFlashWriteLarge = 0x1042;
constexpr uint16_t kBufferChunk = 0x1038;
constexpr uint16_t kBufferToFlash = 0x103A;
constexpr uint16_t kEraseRange = 0x1035;
constexpr uint16_t kReadBackup = 0x1051;
constexpr uint16_t kWriteBackup = 0x1050;
constexpr uint32_t kBackupStep = 128;
constexpr std::size_t kStagingSize = 16385;

// Every reply starts with the request's first four bytes, the code among them at offset 2; callers
// check that the request has at least four bytes.
Bytes Echo(const Bytes& rq) { return Bytes(rq.begin(), rq.begin() + 4); }

}  // namespace

// An unknown mcuType leaves target_ null and no banks; every method then reads 0xFF, writes
// nothing and answers no requests.
McuFlash::McuFlash(int mcuType) : target_(fw::FindMcuTarget(mcuType)) {
  if (target_ == nullptr) return;
  for (const fw::FlashBank& bank : target_->banks) {
    uint32_t size = 0;
    // A bank's size is the sum over its sector runs; a run of 8 sectors of 0x2000 bytes adds
    // 0x10000.
    for (const fw::SectorRun& run : bank.sectors) size += run.size * run.count;
    banks_.push_back(Storage{bank.base, std::vector<uint8_t>(size, 0xFF)});
  }
}

uint8_t* McuFlash::Cell(uint32_t address) {
  return const_cast<uint8_t*>(static_cast<const McuFlash*>(this)->Cell(address));
}

// Alias addresses are resolved first, so two addresses that name the same byte return the same
// cell; nullptr means the address lies outside every bank.
const uint8_t* McuFlash::Cell(uint32_t address) const {
  if (target_ == nullptr) return nullptr;
  const uint32_t at = fw::ResolveFlashAlias(*target_, address);
  for (const Storage& s : banks_) {
    if (at >= s.base && at - s.base < s.bytes.size()) return &s.bytes[at - s.base];
  }
  return nullptr;
}

// Bytes outside flash read as erased (0xFF) rather than failing.
uint8_t McuFlash::At(uint32_t address) const {
  const uint8_t* c = Cell(address);
  return c != nullptr ? *c : 0xFF;
}

std::vector<uint8_t> McuFlash::Read(uint32_t address, uint32_t length) const {
  std::vector<uint8_t> out(length);
  for (uint32_t i = 0; i < length; ++i) out[i] = At(address + i);
  return out;
}

// Bytes that fall outside flash are skipped and the rest are still stored.
void McuFlash::Put(uint32_t address, std::span<const uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (uint8_t* c = Cell(address + static_cast<uint32_t>(i))) *c = bytes[i];
  }
}

// Records are stored in the order they come; a bad header or a record error returns false,
// possibly after earlier records have already been written.
bool McuFlash::Load(std::span<const uint8_t> image) {
  fw::images::RecordStream stream(image);
  if (!stream.ReadHeader()) return false;
  fw::images::StreamRecord r;
  for (;;) {
    const auto step = stream.Next(r);
    if (step == fw::images::RecordStream::Step::End) return true;
    if (step == fw::images::RecordStream::Step::Error) return false;
    Put(r.loadAddress, r.payload);
  }
}

std::optional<uint32_t> McuFlash::SectorStartOf(uint32_t address) const {
  if (target_ == nullptr) return std::nullopt;
  auto s = fw::SectorAt(*target_, address);
  if (!s) return std::nullopt;
  return s->start;
}

void McuFlash::EraseSector(uint32_t start, uint32_t size) {
  // A sector seeded to fail erasing keeps its contents and does not set changed_.
  if (faults_.sectorsFailingErase.count(start) != 0) return;
  for (uint32_t i = 0; i < size; ++i) {
    if (uint8_t* c = Cell(start + i)) *c = 0xFF;
  }
  changed_ = true;
}

void McuFlash::EraseRange(uint32_t start, uint32_t end) {
  if (target_ == nullptr || faults_.writeProtected || end < start) return;
  // Every sector that holds a byte of the range, walking sector by sector.
  uint32_t at = start;
  while (true) {
    auto s = fw::SectorAt(*target_, at);
    if (s) {
      EraseSector(s->start, s->size);
      const uint32_t resolvedAt = fw::ResolveFlashAlias(*target_, at);
      // The step is taken from the resolved address so that it lands on the next sector even when
      // at is an alias. Example: a sector at 0x1000 of size 0x1000 with at 0x1800 gives step
      // 0x800; an end of 0x1FFF stops here, while an end of 0x2000 goes on to erase the sector at
      // 0x2000.
      const uint32_t step = s->start + s->size - resolvedAt;
      if (end - at < step) return;
      at += step;
    } else {
      // Not flash: on to the next sector start, if any lies in the range.
      std::optional<uint32_t> next;
      // Takes the first sector in index order that starts after at and no later than end.
      for (int i = 0; i < fw::SectorCount(*target_); ++i) {
        auto sec = fw::SectorByIndex(*target_, i);
        if (sec && sec->start > at && sec->start <= end) {
          next = sec->start;
          break;
        }
      }
      if (!next) return;
      at = *next;
    }
  }
}

uint8_t McuFlash::Write(uint32_t address, std::span<const uint8_t> bytes) {
  // Result codes are checked in this order: outside, protected, not erased, ok. An out-of-range
  // byte fails the whole block before any sector is marked as touched.
  if (target_ == nullptr) return kFlashOutside;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (Cell(address + static_cast<uint32_t>(i)) == nullptr) return kFlashOutside;
  }
  if (faults_.writeProtected) return kFlashProtected;
  // Sectors the programmer erases itself on its first write into them.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto s = fw::SectorAt(*target_, address + static_cast<uint32_t>(i));
    // touched_ remembers sectors already written, so a later block in the same sector does not
    // erase the earlier ones.
    if (!s || touched_.count(s->start) != 0) continue;
    touched_.insert(s->start);
    if (target_->erase == fw::EraseRule::ProgrammerErasesSectors || fw::InBootBlock(*target_, *s))
      EraseSector(s->start, s->size);
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Example: a cell holding 0x12 accepts 0x12 or is left alone on 0xFF, but writing 0x34 over it
    // returns kFlashNotErased and nothing in the block is written.
    const uint8_t now = *Cell(address + static_cast<uint32_t>(i));
    if (now != 0xFF && now != bytes[i]) return kFlashNotErased;
  }
  Put(address, bytes);
  // Weak cells inside the block fall back to 0xFF after programming, although the write still
  // reports success.
  for (auto it = faults_.weakCells.lower_bound(address); it != faults_.weakCells.end() && *it - address < bytes.size();
       ++it)
    *Cell(*it) = 0xFF;
  changed_ = true;
  return kFlashOk;
}

std::optional<std::vector<uint8_t>> McuFlash::ReadBackup(uint32_t address, uint32_t count) const {
  if (target_ == nullptr || target_->backupEnd == 0) return std::nullopt;
  // backupEnd is inclusive: a read of 128 bytes starting at backupEnd minus 127 is accepted.
  if (address < target_->backupStart || address + count - 1 > target_->backupEnd) return std::nullopt;
  return Read(address, count);
}

std::optional<uint8_t> McuFlash::WriteBackup(uint32_t address, std::span<const uint8_t> bytes) {
  if (target_ == nullptr || target_->backupEnd == 0 || bytes.empty()) return std::nullopt;
  if (address < target_->backupStart || address + bytes.size() - 1 > target_->backupEnd) return std::nullopt;
  if (faults_.writeProtected) return kFlashProtected;
  if (faults_.backupWriteError != 0) return faults_.backupWriteError;
  // The programmer rewrites the backup area in place, whatever the sector holds.
  Put(address, bytes);
  changed_ = true;
  return kFlashOk;
}

std::vector<uint8_t> McuFlash::BackupArea() const {
  if (target_ == nullptr || target_->backupEnd == 0) return {};
  return Read(target_->backupStart, fw::BackupAreaLength(*target_));
}

std::vector<uint8_t> McuFlash::FactoryBackup(uint32_t length, int32_t serialNumber) {
  std::vector<uint8_t> b(length, 0xFF);
  const uint32_t serial = static_cast<uint32_t>(serialNumber);
  for (uint32_t i = 0; i < length; ++i) {
    // The first four bytes hold the serial number, most significant byte first; the remaining
    // bytes come from the serial and their index, so the same serial always gives the same area.
    if (i < 4) b[i] = uint8_t(serial >> (24 - 8 * i));            // serial number
    else b[i] = uint8_t((serial * 2654435761u + i * 40503u) >> 13);  // calibration
  }
  return b;
}

uint32_t McuFlash::SoftwareStart() const { return target_->banks[0].base + fw::kBootBlockEnd; }

FlashVerdict McuFlash::Assess() const {
  FlashVerdict v;
  if (target_ == nullptr) return v;
  namespace images = fw::images;
  // Only catalogue images for this MCU type are tried; the first image whose every record matches
  // the flash wins, and bytes outside its records are not compared.
  for (std::size_t i = 0; i < images::kSoftwareCount; ++i) {
    if (images::kSoftware[i].mcuType != target_->mcuType) continue;
    const auto image = images::FileBytes(images::kFirstSoftware + i);
    images::RecordStream stream(image);
    if (!stream.ReadHeader()) continue;
    images::StreamRecord r;
    bool same = true;
    for (;;) {
      const auto step = stream.Next(r);
      if (step != images::RecordStream::Step::Record) {
        // An image counts only if its stream ended cleanly; a stream error rejects it even when
        // every record so far matched.
        same = same && step == images::RecordStream::Step::End;
        break;
      }
      for (std::size_t k = 0; same && k < r.payload.size(); ++k) {
        const uint8_t* c = Cell(r.loadAddress + static_cast<uint32_t>(k));
        same = c != nullptr && *c == r.payload[k];
      }
      if (!same) break;
    }
    if (!same) continue;
    const auto sums = images::SoftwareSumsOfImage(image);
    if (!sums) continue;
    v.kind = FlashVerdict::Software;
    v.image = SoftwareImageNames().at(i);
    v.checksum = sums->checksum;
    v.crc = sums->crc;
    return v;
  }
  // When no image matches, the first 128 bytes at the software start decide the verdict: all 0xFF
  // means no software, anything else means a failed check.
  const auto head = Read(SoftwareStart(), 128);
  const bool erased = std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0xFF; });
  v.kind = erased ? FlashVerdict::NoSoftware : FlashVerdict::CheckFailed;
  return v;
}

// Chunk layout: code at 2, a 16-bit offset at 4, a length byte at 6, then exactly that many data
// bytes. Malformed chunks, or chunks that would run past kStagingSize, are dropped silently.
// Staging grows and is zero-filled up to the chunk's end.
void McuFlash::TakeChunk(const Bytes& rq) {
  const size_t n = rq.size();
  if (n < 7 || GetU16(rq, 2) != kBufferChunk || n != size_t(7 + rq[6])) return;
  const uint16_t offset = GetU16(rq, 4);
  if (offset + (n - 7) > kStagingSize) return;
  if (staging_.size() < offset + (n - 7)) staging_.resize(offset + (n - 7), 0);
  std::copy(rq.begin() + 7, rq.end(), staging_.begin() + offset);
}

// Returns nullopt, meaning no reply, for malformed frames and unknown codes. blocksWritten rises
// on every write attempt, whether it succeeds or fails.
std::optional<Bytes> McuFlash::Handle(const Bytes& rq, int& blocksWritten) {
  if (target_ == nullptr || rq.size() < 4) return std::nullopt;
  const uint16_t code = GetU16(rq, 2);
  const size_t n = rq.size();
  Bytes r = Echo(rq);
  auto payload = [&](size_t from) { return std::span<const uint8_t>(rq.data() + from, n - from); };
  if (code == target_->flashWriteCode) {
    // The length byte at offset 8 must match the payload exactly; the reply echoes the address and
    // length, then adds the result.
    if (n < 9 || n != size_t(9 + rq[8])) return std::nullopt;
    const uint32_t at = GetU32(rq, 4);
    const uint8_t result = Write(at, payload(9));
    ++blocksWritten;
    r.insert(r.end(), rq.begin() + 4, rq.begin() + 9);
    r.push_back(result);
    return r;
  }
  if (code == target_->flashWriteSeqCode) {
    if (n < 11 || n != size_t(11 + rq[10])) return std::nullopt;
    // Blocks are written strictly in sequence, so that an acknowledgement
    // speaks for every block before it: sequence 0 starts an image, a block
    // already written is acknowledged again without writing, and a block
    // after a gap (an earlier one never arrived) gets no answer at all.
    const uint16_t sequence = uint16_t(GetU16(rq, 4) & 0x7FFF);
    if (sequence == 0) expectedSequence_ = 0;
    // Example: with 5 expected, sequence 7 gets no answer, sequence 3 is acknowledged as ok
    // without writing, and sequence 5 is written. Sequence 0 always restarts, even in the middle
    // of an image.
    if (sequence > expectedSequence_) return std::nullopt;
    const uint32_t at = GetU32(rq, 6);
    uint8_t result = kFlashOk;
    if (sequence == expectedSequence_) {
      result = Write(at, payload(11));
      ++blocksWritten;
      // A failed write leaves the expected sequence unchanged, so the same block can be sent
      // again.
      if (result == kFlashOk) expectedSequence_ = uint16_t((expectedSequence_ + 1) & 0x7FFF);
    }
    r.insert(r.end(), rq.begin() + 4, rq.begin() + 11);
    r.push_back(result);
    return r;
  }
  switch (code) {
    case kFlashWriteLarge: {
      // Same as the short write, but with a 16-bit length at offset 8 and the payload at offset
      // 10.
      if (n < 10 || n != size_t(10 + GetU16(rq, 8))) return std::nullopt;
      const uint32_t at = GetU32(rq, 4);
      const uint8_t result = Write(at, payload(10));
      ++blocksWritten;
      r.insert(r.end(), rq.begin() + 4, rq.begin() + 10);
      r.push_back(result);
      return r;
    }
    case kBufferToFlash: {
      if (n != 10) return std::nullopt;
      const uint32_t at = GetU32(rq, 4);
      const uint16_t total = GetU16(rq, 8);
      uint8_t result = kFlashOutside;
      // Writes the first total bytes staged by TakeChunk; asking for more than is staged answers
      // kFlashOutside and still counts as a block.
      if (total <= staging_.size()) result = Write(at, std::span<const uint8_t>(staging_.data(), total));
      ++blocksWritten;
      r.insert(r.end(), rq.begin() + 4, rq.begin() + 10);
      r.push_back(result);
      return r;
    }
    case kEraseRange:
      if (n != 12) return std::nullopt;
      // Acknowledged by the echo alone, even when the erase did nothing, for example under write
      // protection.
      EraseRange(GetU32(rq, 4), GetU32(rq, 8));
      return r;
    case kReadBackup: {
      // Only reads of exactly kBackupStep bytes are served; the reply echoes the address and
      // count, then gives the data.
      if (n != 9 || rq[8] != kBackupStep) return std::nullopt;
      auto bytes = ReadBackup(GetU32(rq, 4), rq[8]);
      if (!bytes) return std::nullopt;
      r.insert(r.end(), rq.begin() + 4, rq.begin() + 9);
      r.insert(r.end(), bytes->begin(), bytes->end());
      return r;
    }
    case kWriteBackup: {
      if (n != 9 + kBackupStep || rq[8] != kBackupStep) return std::nullopt;
      auto error = WriteBackup(GetU32(rq, 4), payload(9));
      // nullopt here (the range lies outside the backup area) means no reply; a fault code is
      // still sent back as the result byte.
      if (!error) return std::nullopt;
      r.insert(r.end(), rq.begin() + 4, rq.begin() + 9);
      r.push_back(*error);
      return r;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace sim
