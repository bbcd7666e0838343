/*
 * Turns the update files found on a unit's drives into a timed list of steps, and plays such a
 * list back on a scheduler. PlanUpdateFiles checks every file up front, using Untrailed and Layout
 * for the images and ResourcePackValid for the pack, and then builds the steps in a fixed order:
 * refusals, images, pack, programmer. Each step carries the delay that comes before it, taken from
 * ApplyTiming. The steps hold references to the DriveSet and McuFlash they were planned on, and a
 * file leaves its drive only in the last step of its own work. RunApplySteps runs the list one
 * step at a time and calls its `done` after the final step.
 */
#include "sim/update_apply.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "program/images/image_checksum.h"
#include "program/images/record_stream.h"

namespace sim {

namespace {

// Drive and file numbers for the resource pack's update file and for the resource area that the
// pack is written into.
constexpr uint16_t kResourcePackUpdateFile = 0x104;
constexpr uint8_t kResourceAreaDrive = 0xB1;
constexpr uint16_t kResourceAreaFile = 0;

// A piece of flash to write: an address and its bytes.
struct Chunk {
  uint32_t address;
  Bytes bytes;
};

// Rounds up to whole KiB, so 1500 bytes costs 2 × nsPerKiB and 0 bytes costs nothing.
uint64_t PerKiB(uint64_t nsPerKiB, size_t bytes) { return nsPerKiB * ((bytes + 1023) / 1024); }

// The image without its trailer when the trailer checks out.
std::optional<Bytes> Untrailed(const Bytes& file, bool crcTrailer) {
  // Images end in a 4-byte Fletcher-32 read big-endian with GetU32, and the programmer ends in a
  // 2-byte CRC. A file shorter than its trailer is refused.
  const size_t trailer = crcTrailer ? 2 : 4;
  if (file.size() < trailer) return std::nullopt;
  Bytes image(file.begin(), file.end() - std::ptrdiff_t(trailer));
  if (crcTrailer) {
    // The CRC is stored low byte first, so a 10-byte file checks its bytes 8 and 9 against the CRC
    // of bytes 0 to 7.
    const uint16_t crc = Crc16(image);
    if (file[image.size()] != uint8_t(crc) || file[image.size() + 1] != uint8_t(crc >> 8)) return std::nullopt;
  } else if (GetU32(file, image.size()) != Fletcher32(image)) {
    return std::nullopt;
  }
  return image;
}

// The image's records cut into chunks, and the sectors they touch; nothing
// when the image is not a record stream or a record lies outside flash.
bool Layout(const Bytes& image, const McuFlash& flash, uint32_t chunkBytes, std::vector<Chunk>& chunks,
            std::set<uint32_t>& sectors) {
  // Stops at the first stream error. Records already added to chunks and sectors stay there, but
  // the caller throws them away when this returns false.
  fw::images::RecordStream stream(image);
  if (!stream.ReadHeader()) return false;
  fw::images::StreamRecord r;
  for (;;) {
    const auto step = stream.Next(r);
    if (step == fw::images::RecordStream::Step::End) return true;
    if (step == fw::images::RecordStream::Step::Error) return false;
    // Without flash in the target table, a record adds no sectors and no chunks, so the image is
    // only checked.
    if (r.payload.empty()) continue;
    if (!flash.Present()) continue;
    const fw::McuTarget& t = *flash.Target();
    // Every sector the record touches (one after another in its bank).
    uint32_t at = fw::ResolveFlashAlias(t, r.loadAddress);
    // The comparison below catches a record that wraps past the end of the 32-bit address space.
    const uint32_t last = at + uint32_t(r.payload.size()) - 1;
    if (last < at) return false;
    // Walks one sector at a time. With a sector at 0x8000 of size 0x4000 and a record covering
    // 0x9000 to 0xCFFF, it adds 0x8000 and then 0xC000. A gap with no sector refuses the image.
    while (true) {
      const auto s = fw::SectorAt(t, at);
      if (!s) return false;
      sectors.insert(s->start);
      if (last - s->start < s->size) break;
      at = s->start + s->size;
    }
    // Cuts the payload at its own load address. With 10000 bytes and chunkBytes 4096, it makes
    // chunks of 4096, 4096 and 1808.
    for (size_t from = 0; from < r.payload.size(); from += chunkBytes) {
      const size_t n = std::min<size_t>(chunkBytes, r.payload.size() - from);
      chunks.push_back({r.loadAddress + uint32_t(from), Bytes(r.payload.begin() + std::ptrdiff_t(from),
                                                              r.payload.begin() + std::ptrdiff_t(from + n))});
    }
  }
}

}  // namespace

// Each entry is a big-endian number and length, the bytes, then a CRC sent low byte first. Number
// 0 ends the pack and must be its last two bytes, so two zero bytes alone form a valid empty pack.
bool ResourcePackValid(const Bytes& pack) {
  size_t at = 0;
  for (;;) {
    // `at` never passes the end of the pack, so these remaining-size tests cannot underflow.
    if (pack.size() - at < 2) return false;
    const uint16_t number = GetU16(pack, at);
    if (number == 0) return at + 2 == pack.size();
    if (pack.size() - at < 2 + 4) return false;
    const uint32_t length = GetU32(pack, at + 2);
    at += 6;
    // The +2 makes room for the entry's CRC before any of its bytes are read.
    if (pack.size() - at < size_t(length) + 2) return false;
    const uint16_t crc = Crc16(pack.data() + at, length);
    at += length;
    if (pack[at] != uint8_t(crc) || pack[at + 1] != uint8_t(crc >> 8)) return false;
    at += 2;
  }
}

std::vector<ApplyStep> PlanUpdateFiles(DriveSet& drives, McuFlash& flash, ApplyHooks hooks,
                                       const ApplyTiming& timing) {
  const FileKey bootLoaderKey{kUpdateDrive, kBootLoaderUpdateFile};
  const FileKey softwareKey{kUpdateDrive, kSoftwareUpdateFile};
  const FileKey packKey{kUpdateDrive, kResourcePackUpdateFile};
  const FileKey programmerKey{kProgrammerDrive, kProgrammerUpdateFile};
  auto find = [&drives](const FileKey& key) -> const Bytes* {
    auto it = drives.files.find(key);
    return it == drives.files.end() ? nullptr : &it->second.data;
  };
  // With none of the four files present, no steps are planned, so a start without update files
  // does nothing.
  if (!find(bootLoaderKey) && !find(softwareKey) && !find(packKey) && !find(programmerKey)) return {};

  std::vector<ApplyStep> steps;
  // First the check of every file: refused ones leave the drive at once.
  std::vector<std::pair<FileKey, std::string>> refused;
  // The total size of every file found, accepted or refused; it sets how long the first step
  // waits.
  size_t checked = 0;
  struct ImageWork {
    FileKey key;
    std::string what;
    Bytes image;
    std::vector<Chunk> chunks;
    std::set<uint32_t> sectors;
  };
  std::vector<ImageWork> images;
  for (const auto& [key, what] : {std::pair{bootLoaderKey, std::string("boot-loader")},
                                  std::pair{softwareKey, std::string("software")}}) {
    const Bytes* file = find(key);
    if (!file) continue;
    checked += file->size();
    ImageWork w{key, what, {}, {}, {}};
    std::optional<Bytes> image = Untrailed(*file, false);
    // A software image also needs its sums to be readable; otherwise it joins the boot loader's
    // path to refusal.
    bool valid = image && Layout(*image, flash, timing.chunkBytes, w.chunks, w.sectors);
    if (valid && key == softwareKey) valid = fw::images::SoftwareSumsOfImage(*image).has_value();
    if (!valid) {
      refused.push_back({key, what});
      continue;
    }
    w.image = std::move(*image);
    images.push_back(std::move(w));
  }
  std::optional<Bytes> pack;
  if (const Bytes* file = find(packKey)) {
    checked += file->size();
    if (ResourcePackValid(*file)) pack = *file;
    else refused.push_back({packKey, "resource-pack"});
  }
  bool programmer = false;
  if (const Bytes* file = find(programmerKey)) {
    checked += file->size();
    programmer = Untrailed(*file, true).has_value();
    if (!programmer) refused.push_back({programmerKey, "programmer"});
  }
  // This first step erases only the refused files. Accepted files stay on the drive until their
  // own final step.
  steps.push_back({PerKiB(timing.checkNsPerKiB, checked), [&drives, refused] {
                     for (const auto& [key, what] : refused) {
                       drives.files.erase(key);
                       drives.updates.push_back(what + " refused");
                     }
                   }});

  // The images into MCU flash.
  for (ImageWork& w : images) {
    // Keeps its own copy of the key, the name and the image, so the callback does not depend on
    // the ImageWork list.
    auto done = [&drives, key = w.key, what = w.what, hooks, image = w.image, software = w.key == softwareKey] {
      drives.files.erase(key);
      drives.updates.push_back(what + " applied");
      if (software && hooks.softwareApplied) hooks.softwareApplied(image);
    };
    // Without flash, the image is reported as applied at once, with no erase or write steps.
    if (!flash.Present()) {
      steps.push_back({0, done});
      continue;
    }
    // Erases every touched sector once, and only these sectors; the backup area is read before the
    // erase and written back after it.
    steps.push_back({timing.eraseNsPerSector * w.sectors.size(), [&flash, sectors = w.sectors] {
                       // The boot loader keeps the unit's backup area over the erase.
                       const std::vector<uint8_t> backup = flash.BackupArea();
                       for (uint32_t s : sectors) flash.EraseRange(s, s);
                       if (!backup.empty()) flash.Put(flash.Target()->backupStart, backup);
                     }});
    // Moves each chunk into its step, which leaves w.chunks empty once this loop has run.
    for (Chunk& c : w.chunks) {
      const uint64_t ns = PerKiB(timing.writeNsPerKiB, c.bytes.size());
      steps.push_back({ns, [&flash, c = std::move(c)] { flash.Put(c.address, c.bytes); }});
    }
    steps.push_back({0, done});
  }

  // The resource pack into the resource area.
  if (pack) {
    const FileKey area{kResourceAreaDrive, kResourceAreaFile};
    // Resets the resource area to an empty file, so a restart after a power loss rebuilds the area
    // from scratch.
    steps.push_back({timing.eraseNsPerSector, [&drives, area] { drives.files[area] = StoredFile{}; }});
    for (size_t from = 0; from < pack->size(); from += timing.chunkBytes) {
      const size_t n = std::min<size_t>(timing.chunkBytes, pack->size() - from);
      Bytes part(pack->begin() + std::ptrdiff_t(from), pack->begin() + std::ptrdiff_t(from + n));
      // Each byte is written inverted, as the flash programmer writes it.
      for (uint8_t& b : part) b = uint8_t(~b);
      steps.push_back({PerKiB(timing.writeNsPerKiB, n), [&drives, area, part = std::move(part)] {
                         Bytes& data = drives.files[area].data;
                         data.insert(data.end(), part.begin(), part.end());
                       }});
    }
    // The pack leaves the drive only after its last chunk has been appended.
    steps.push_back({0, [&drives, packKey] {
                       drives.files.erase(packKey);
                       drives.updates.push_back("resource-pack applied");
                     }});
  }

  // The programmer that did the work goes last.
  if (programmer) {
    steps.push_back({0, [&drives, programmerKey] {
                       drives.files.erase(programmerKey);
                       drives.updates.push_back("programmer applied");
                     }});
  }
  return steps;
}

// The shared_ptr keeps the list alive across the callbacks. If the scheduler drops a callback, no
// later step runs and `done` is never called.
void RunApplySteps(StepScheduler later, std::shared_ptr<std::vector<ApplyStep>> steps, std::function<void()> done,
                   size_t from) {
  if (from >= steps->size()) {
    done();
    return;
  }
  const uint64_t delay = (*steps)[from].delayNs;
  // Each step waits its own delayNs, then runs and schedules the next one.
  later(delay, [later, steps, done, from] {
    (*steps)[from].run();
    RunApplySteps(later, steps, done, from + 1);
  });
}

}  // namespace sim
