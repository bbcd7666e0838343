// The boot loader's side of update files: what a unit does at a start with
// the update files its software was sent.
//
// It looks on its drive for the boot loader (drive 1, file 0x102) and the
// software (0x103), each a record stream with a Fletcher-32 trailer, the
// resource pack (0x104: per file its number, length, bytes and CRC, then two
// zero bytes) and the flash programmer that applies them (drive 0xC1, file 0,
// CRC trailer). It checks each file first: a wrong trailer, an image that is
// not a record stream or does not fit the MCU's flash, or a pack whose
// entries do not check out is refused and taken off the drive. Then it
// programs, in this order: the boot loader and the software into MCU flash
// (the sectors the image touches erased first, the backup area kept, then
// the records written a chunk at a time), and the pack into the resource area
// (drive 0xB1, file 0, inverted, as the flash programmer writes it directly).
//
// Every piece of work takes time, so power can fail in the middle. A file is
// taken off the drive only once it has been applied completely: a start after
// a power loss finds it again and applies it again from the beginning. The
// programmer file goes last, once everything else is done.
//
// The drives log what happened ("software applied", "software refused", ...
// in `DriveSet::updates`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/drives.h"
#include "sim/mcu_flash.h"
#include "sim/wire.h"

namespace sim {

// How long the boot loader takes: reading and checking a file, erasing a
// flash sector, writing flash or a drive file.
struct ApplyTiming {
  uint64_t checkNsPerKiB = 50'000;
  uint64_t eraseNsPerSector = 20'000'000;
  uint64_t writeNsPerKiB = 2'000'000;
  uint32_t chunkBytes = 4096;  // written in one go
};

// One piece of the work: done at once, `delayNs` after the previous one.
struct ApplyStep {
  uint64_t delayNs = 0;
  std::function<void()> run;
};

// What the applying reports back to the unit.
struct ApplyHooks {
  // A software image was applied completely (its bytes, trailer removed).
  std::function<void(const Bytes&)> softwareApplied;
};

// The work for the update files on `drives` now: nothing when there are
// none. The steps refer to `drives` and `flash`, which must outlive them.
// A unit whose MCU has no flash in the target table only checks the images
// and reports them applied.
std::vector<ApplyStep> PlanUpdateFiles(DriveSet& drives, McuFlash& flash, ApplyHooks hooks,
                                       const ApplyTiming& timing = {});

// True when a resource pack's entries and end mark check out.
bool ResourcePackValid(const Bytes& pack);

// Runs steps one after another on a scheduler that drops what it was given
// once the unit has restarted or lost power; `done` follows the last step.
using StepScheduler = std::function<void(uint64_t delayNs, std::function<void()>)>;
void RunApplySteps(StepScheduler later, std::shared_ptr<std::vector<ApplyStep>> steps, std::function<void()> done,
                   size_t from = 0);

}  // namespace sim
