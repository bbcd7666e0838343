/*
 * Simulates one unit as a state machine over what runs in it. Handle checks the address, then
 * sends a request to the handler for the current state; handlers return a Reply whose AfterReply
 * the caller passes to Apply once the reply has gone out, so rate changes and restarts never
 * affect the reply itself. Timed changes (boot window end, restart end, power-on after a cycle) go
 * through Later, and every Enter bumps epoch_ so pending ones lapse. Flash written by the
 * programmer is judged by TakeFlashVerdict at the next power-on or restart. A blank chip's ROM
 * loader is fed byte by byte through RomLoaderInput instead of Handle.
 */
#include "sim/unit.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "sim/software_image.h"

namespace sim {

namespace {

// Second byte of every coded request; a request with another byte there gets no reply unless it is
// the two-byte 'A' query.
constexpr uint8_t kE = 0x45;
// The boot loader and the programmer answer here whatever the unit id is.
constexpr uint8_t kBootLoaderAddress = 1;

// Indexed from 1 by the two functions below. The old table has one more rate, so from index 6 on
// the tables differ: index 6 is 230400 in the first but 128000 in the old one.
const uint32_t kUnitRates[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
const uint32_t kOldProgrammerRates[] = {9600, 19200, 38400, 57600, 115200, 128000, 230400, 460800, 921600};

// The header every reply starts with: the address asked, "E" and the code.
Bytes Echo(const Bytes& rq) { return Bytes(rq.begin(), rq.begin() + 4); }

// The reply has no busy time (workNs stays 0) unless the caller sets it.
Reply Answer(Bytes body, AfterReply after = {}) { return Reply{std::move(body), after}; }

}  // namespace

// These names are the ones scenario and state files use; "?" is reached only for a value outside
// the enum.
const char* StateName(UnitState s) {
  switch (s) {
    case UnitState::Off: return "off";
    case UnitState::Starting: return "starting";
    case UnitState::BootWindow: return "boot-window";
    case UnitState::BootLoader: return "bootloader";
    case UnitState::Software: return "software";
    case UnitState::Programmer: return "programmer";
    case UnitState::RomLoader: return "romloader";
  }
  return "?";
}

// Tries every state's name in turn, so it stays the exact inverse of StateName; comparison is
// case-sensitive and an unknown name gives nullopt.
std::optional<UnitState> StateFromName(const std::string& name) {
  for (UnitState s : {UnitState::Off, UnitState::Starting, UnitState::BootWindow, UnitState::BootLoader,
                      UnitState::Software, UnitState::Programmer, UnitState::RomLoader}) {
    if (name == StateName(s)) return s;
  }
  return std::nullopt;
}

uint32_t UnitRateByIndex(int index) {
  // Index 0 or one past the end gives 0, which the callers treat as a refused request.
  return index >= 1 && index <= 8 ? kUnitRates[index - 1] : 0;
}

uint32_t OldProgrammerRateByIndex(int index) {
  return index >= 1 && index <= 9 ? kOldProgrammerRates[index - 1] : 0;
}

// The unit starts Off and nothing runs until StartIn or PowerOn. A named image replaces the
// configured checksum and CRC even when the software is marked invalid, but only valid software is
// loaded into flash. The factory backup is written after the image and the fault settings are
// applied last.
Unit::Unit(UnitConfig config, Scheduler schedule, Clock now)
    : config_(std::move(config)),
      schedule_(std::move(schedule)),
      now_(std::move(now)),
      rom_(config_.mcuType),
      flash_(config_.mcuType) {
  // -1 means no ROM erase failure.
  if (config_.romEraseFails >= 0) rom_.FailErase(config_.romEraseFails);
  softwareRate_ = config_.rate;
  if (!config_.softwareImage.empty()) {
    if (auto sums = SoftwareImageSums(config_.softwareImage)) {
      config_.softwareChecksum = sums->checksum;
      config_.softwareCrc = sums->crc;
    }
    if (config_.softwareValid) flash_.Load(SoftwareImageBytes(config_.softwareImage));
  }
  // Only targets with a backup area (backupEnd not zero) get the factory backup holding the serial
  // number.
  if (const fw::McuTarget* t = flash_.Target(); t != nullptr && t->backupEnd != 0)
    flash_.Put(t->backupStart, McuFlash::FactoryBackup(fw::BackupAreaLength(*t), config_.serialNumber));
  flash_.Faults().writeProtected = config_.writeProtected;
  flash_.Faults().sectorsFailingErase.insert(config_.eraseFails.begin(), config_.eraseFails.end());
  flash_.Faults().backupWriteError = config_.backupError;
  flash_.Faults().weakCells.insert(config_.weakCells.begin(), config_.weakCells.end());
}

void Unit::TakeFlashVerdict() {
  // With flash unchanged the scenario's own software settings stand.
  if (!flash_.Changed()) return;  // nothing written: the unit is as its scenario says
  // After a write, validity comes only from the verdict: a CheckFailed or any other non-software
  // verdict clears softwareValid but leaves version, image and sums as they were.
  const FlashVerdict v = flash_.Assess();
  config_.softwareValid = v.kind == FlashVerdict::Software;
  flashCheckFailed_ = v.kind == FlashVerdict::CheckFailed;
  if (v.kind == FlashVerdict::Software) {
    config_.softwareVersion = kCarriedSoftwareVersion;
    config_.softwareRelease = kCarriedSoftwareRelease;
    config_.softwareImage = v.image;
    config_.softwareChecksum = v.checksum;
    config_.softwareCrc = v.crc;
  }
}

void Unit::Later(uint64_t delayNs, std::function<void()> fn) {
  // A callback runs only if no Enter happened since it was scheduled. PowerOn's window timer, for
  // example, is dropped when a request moves the window to the boot loader first.
  uint64_t epoch = epoch_;
  schedule_(delayNs, [this, epoch, fn = std::move(fn)] {
    if (epoch_ == epoch) fn();
  });
}

void Unit::Enter(UnitState s) {
  // Every state change closes the open file of the file calls.
  ++epoch_;
  UnitState was = state_;
  state_ = s;
  driveSession_.Reset();
  switch (s) {
    case UnitState::Software:
      // A rate set by 0x1030 lasts only until the software is entered again; the start time feeds
      // SoftwareReady.
      softwareRate_ = config_.rate;
      softwareStartNs_ = now_();
      break;
    case UnitState::BootLoader:
      // Only entering straight from the window keeps a fixed boot loader rate; any other way in
      // clears it.
      if (was != UnitState::BootWindow) bootLoaderFixedRate_ = 0;
      break;
    case UnitState::BootWindow:
      bootLoaderFixedRate_ = 0;
      break;
    case UnitState::RomLoader:
      // The ROM loader needs its '?' handshake again and listens at 115200 until then.
      rom_.Reset();
      romRate_ = 0;
      break;
    default:
      break;
  }
}

// A blank chip whose flash now holds a boot loader starts it like any unit
// (with no valid software, the boot loader stays); otherwise its ROM loader runs.
bool Unit::BlankChipRuns() {
  // Has a side effect: once the ROM loader holds a boot loader, the chip stops being blank for
  // good and its software counts as invalid, so the next start stays in the boot loader.
  if (!config_.blank) return false;
  if (!rom_.HoldsBootLoader()) return true;
  config_.blank = false;
  config_.softwareValid = false;
  return false;
}

void Unit::StartIn(UnitState s) {
  // Blank chips are checked first, then software without valid flash falls back to the boot
  // loader.
  if (BlankChipRuns()) s = UnitState::RomLoader;
  if (s == UnitState::Software && !config_.softwareValid) s = UnitState::BootLoader;
  // Both timed states go through PowerOn, so Starting here opens the boot window rather than a
  // restart.
  if (s == UnitState::BootWindow || s == UnitState::Starting) {
    PowerOn();
    return;
  }
  Enter(s);
  // A programmer started from a scenario has no RAM program and listens at 115200.
  if (s == UnitState::Programmer) programmerRate_ = 115200;
}

void Unit::PowerOn() {
  if (BlankChipRuns()) {
    Enter(UnitState::RomLoader);
    return;
  }
  // The verdict comes before the window so its end chooses from what the flash holds now.
  TakeFlashVerdict();
  Enter(UnitState::BootWindow);
  // With bootWindowMs 500 the boot loader waits 500,000,000 ns before the software starts.
  Later(uint64_t(config_.bootWindowMs) * 1'000'000u, [this] {
    Enter(config_.softwareValid ? UnitState::Software : UnitState::BootLoader);
  });
}

void Unit::PowerOff() {
  Enter(UnitState::Off);
  // RAM is lost, so a loaded programmer must be loaded again; flash and configuration stay.
  ram_.Clear();
}

void Unit::PowerCycle(uint32_t offMs) {
  PowerOff();
  // Scheduled after PowerOff's Enter, so any state change during the off time cancels the
  // power-on.
  Later(uint64_t(offMs) * 1'000'000u, [this] { PowerOn(); });
}

void Unit::Restart(bool toBootLoader) {
  if (BlankChipRuns()) {
    Enter(UnitState::RomLoader);
    return;
  }
  // The flash verdict comes first, then update files installed at the end of the silence can
  // override it.
  TakeFlashVerdict();
  Enter(UnitState::Starting);
  Later(uint64_t(config_.restartMs) * 1'000'000u, [this, toBootLoader] {
    InstallUpdateFiles();
    // Software valid after update files means the software runs unless the boot loader was asked
    // for.
    Enter(toBootLoader || !config_.softwareValid ? UnitState::BootLoader : UnitState::Software);
  });
}

void Unit::InstallUpdateFiles() {
  // An accepted software file is not a catalogue image, so its name is cleared and its sums come
  // from its own bytes.
  AcceptedUpdates accepted = TakeUpdateFiles(config_.drives);
  if (accepted.software) {
    if (auto sums = fw::images::SoftwareSumsOfImage(*accepted.software)) {
      config_.softwareChecksum = sums->checksum;
      config_.softwareCrc = sums->crc;
      config_.softwareValid = true;
      config_.softwareImage.clear();
    } else {
      // A file that is not a record stream leaves validity unchanged and its log entry is
      // rewritten to "software refused".
      for (std::string& u : config_.drives.updates)  // not a record stream
        if (u == "software applied") u = "software refused";
    }
  }
}

uint8_t Unit::BootFlags() const {
  // A failed check adds 0x04 and suppresses the no-software bit: bootFlags 0x02 gives 0x06 then,
  // and 0x03 with no valid software and no failed check.
  if (flashCheckFailed_) return uint8_t(config_.bootFlags | 0x04);
  return uint8_t(config_.bootFlags | (config_.softwareValid ? 0 : 0x01));
}

bool Unit::SoftwareReady() const {
  // Always false outside the software; with readyMs 1500 it turns true 1.5 s after the software
  // was entered.
  return state_ == UnitState::Software && now_() - softwareStartNs_ >= uint64_t(config_.readyMs) * 1'000'000u;
}

LineRate Unit::SoftwareRate() const {
  LineRate r;
  r.baud = softwareRate_;
  // Parity is either even or none, both set from evenParity.
  r.parity = config_.evenParity;
  r.even = config_.evenParity;
  return r;
}

uint32_t Unit::CurrentRate() const { return ListenRate().baud; }

bool Unit::Hears(const LineRate& sent) const {
  switch (state_) {
    case UnitState::Off:
    case UnitState::Starting:
      return false;
    case UnitState::BootWindow:
    case UnitState::BootLoader:
      // The boot loader never hears parity. Until a rate is fixed it hears any listed rate (e.g.
      // 9600 or 115200 by default); after, only the fixed one.
      if (sent.parity) return false;
      if (bootLoaderFixedRate_ != 0) return sent.baud == bootLoaderFixedRate_;
      for (uint32_t r : config_.bootLoaderRates)
        if (r == sent.baud) return true;
      return false;
    case UnitState::Software:
      return SoftwareRate().Understands(sent);
    case UnitState::Programmer:
      return !sent.parity && sent.baud == programmerRate_;
    case UnitState::RomLoader:
      // While waiting for '?' the ROM loader hears every rate, since the handshake sets its rate.
      return rom_.WaitsForQuestion() || (!sent.parity && sent.baud == romRate_);
  }
  return false;
}

LineRate Unit::ListenRate() const {
  LineRate r;
  switch (state_) {
    case UnitState::BootWindow:
    case UnitState::BootLoader:
      // An empty rate list falls back to 9600.
      r.baud = bootLoaderFixedRate_ ? bootLoaderFixedRate_
                                    : (config_.bootLoaderRates.empty() ? 9600 : config_.bootLoaderRates.front());
      break;
    case UnitState::Software:
      return SoftwareRate();
    case UnitState::Programmer:
      r.baud = programmerRate_;
      break;
    case UnitState::RomLoader:
      r.baud = romRate_ ? romRate_ : 115200;
      break;
    default:
      // Off and Starting report the software's configured rate.
      r.baud = config_.rate;
      break;
  }
  return r;
}

LineRate Unit::AnswerRate(const LineRate& heard) const {
  // Without a fixed rate the boot loader answers at whatever rate it was asked at, without parity:
  // asked at 115200 it answers at 115200 though it listens first at 9600.
  if ((state_ == UnitState::BootLoader || state_ == UnitState::BootWindow) && bootLoaderFixedRate_ == 0) {
    LineRate r;
    r.baud = heard.baud;
    return r;
  }
  return ListenRate();
}

bool Unit::Addressed(uint8_t address) const {
  switch (state_) {
    case UnitState::Software:
      // The software also answers at 240 when answersF0 is set. The ROM loader is never addressed
      // here; it takes raw bytes through RomLoaderInput.
      return address == config_.unitId || (config_.answersF0 && address == 240);
    case UnitState::BootWindow:
    case UnitState::BootLoader:
    case UnitState::Programmer:
      return address == kBootLoaderAddress;
    default:
      return false;
  }
}

std::optional<Reply> Unit::Handle(const Bytes& rq, const LineRate& heard) {
  // Requests too short or for another address leave the boot window running.
  if (rq.size() < 2 || !Addressed(rq[0])) return std::nullopt;
  if (state_ == UnitState::BootWindow) {
    // A request inside the listening window keeps the boot loader running.
    Enter(UnitState::BootLoader);
  }
  // File calls are tried before every other code in the software and the programmer.
  if (state_ == UnitState::Software || state_ == UnitState::Programmer)
    if (auto r = driveSession_.Handle(config_.drives, rq)) return Answer(*r);
  if (rq[1] == 'A') {
    // The 'A' query must be exactly two bytes and is not answered by the programmer.
    if (rq.size() != 2 || state_ == UnitState::Programmer) return std::nullopt;
    return Answer(Bytes{rq[0], 'B'});
  }
  if (rq.size() < 4 || rq[1] != kE) return std::nullopt;
  switch (state_) {
    case UnitState::Software: return HandleSoftware(rq);
    case UnitState::BootLoader: return HandleBootLoader(rq, heard);
    case UnitState::Programmer: return HandleProgrammer(rq);
    default: return std::nullopt;
  }
}

// Each code needs an exact request length and some need a minimum software version; anything else
// gets no reply.
std::optional<Reply> Unit::HandleSoftware(const Bytes& rq) {
  const UnitConfig& c = config_;
  const uint16_t code = GetU16(rq, 2);
  const size_t n = rq.size();
  Bytes r = Echo(rq);
  switch (code) {
    case 0x1010: {  // unit information
      if (n != 4) return std::nullopt;
      PutU16(r, c.card);
      PutU16(r, c.circuit);
      PutU16(r, uint16_t(c.softwareVersion));
      // From version 600 the last word packs the build increment high and the variant low, 0
      // becoming 0xFF: increment 3 with no variant gives 0x03FF. Older versions send the product.
      if (c.softwareVersion >= 600)
        PutU16(r, uint16_t((uint8_t(c.buildIncrement) << 8) | (c.softwareVariant ? c.softwareVariant : 0xFF)));
      else
        PutU16(r, c.product);
      return Answer(r);
    }
    case 0x1011:  // to the boot loader
      if (n != 4) return std::nullopt;
      return Answer(r, {AfterReply::RestartBootLoader});
    case 0x1014: {  // advanced information
      if (n != 4 || c.softwareVersion < 600) return std::nullopt;
      // Clamped to 0..4; the length byte is 33 plus that, 37 with all four optional bytes, which
      // are sent in order modbus address, flags, zero, variant.
      int extra = c.advancedExtra < 0 ? 0 : (c.advancedExtra > 4 ? 4 : c.advancedExtra);
      r.push_back(uint8_t(33 + extra));
      r.push_back(0);  // not interpreted
      r.push_back(c.mcuType);
      r.push_back(c.bootLoaderVersion);
      r.push_back(c.bootLoaderRelease);
      PutU16(r, c.card);
      PutU16(r, c.circuit);
      r.push_back(c.issueLetter);
      r.push_back(c.issueNumber);
      PutU16(r, uint16_t(c.softwareVersion));
      r.push_back(uint8_t(c.softwareRelease));
      r.push_back(uint8_t(c.buildIncrement));
      for (int8_t t : c.buildTime) r.push_back(uint8_t(t));
      PutU32(r, c.softwareChecksum);
      PutU16(r, c.softwareCrc);
      PutU32(r, uint32_t(c.serialNumber));
      PutU16(r, c.product);
      const uint8_t optional[4] = {c.modbusAddress, c.softwareFlags, 0,
                                   uint8_t(c.softwareVariant ? c.softwareVariant : 0xFF)};
      for (int i = 0; i < extra; ++i) r.push_back(optional[i]);
      return Answer(r);
    }
    case 0x1015: {  // extended information
      if (n != 4 || c.softwareVersion < 220) return std::nullopt;
      // Only negative values are clamped; filler bytes count up from 0xE0.
      int extra = c.extendedExtra < 0 ? 0 : c.extendedExtra;
      r.push_back(uint8_t(24 + extra));
      r.push_back(c.informationText.empty() ? 0 : 1);
      PutU16(r, c.maskFt);
      PutU16(r, c.maskRt);
      PutU16(r, c.maskNew);
      PutU32(r, uint32_t(c.serialNumber));
      for (int i = 0; i < 7; ++i) r.push_back(0);
      for (int8_t t : c.buildTime) r.push_back(uint8_t(t));
      r.push_back(uint8_t(c.informationText.size()));
      for (int i = 0; i < extra; ++i) r.push_back(uint8_t(0xE0 + i));
      return Answer(r);
    }
    case 0x1016:  // information text
      if (n != 4 || c.softwareVersion < 220) return std::nullopt;
      r.insert(r.end(), c.informationText.begin(), c.informationText.end());
      return Answer(r);
    case 0x1017:  // remote units: a unit with no bus of its own lists none
      if (n != 4 || c.softwareVersion < 600) return std::nullopt;
      r.push_back(0);
      return Answer(r);
    case 0x1018:  // restart the system
      if (n != 4) return std::nullopt;
      return Answer(r, {AfterReply::ResetInstallation});
    case 0x101B:
      if (n != 4) return std::nullopt;
      r.push_back(c.modbusAddress);
      return Answer(r);
    case 0x101C:
      if (n != 4 || c.softwareVersion < 606) return std::nullopt;
      r.push_back(c.virtualCom ? 1 : 0);
      return Answer(r);
    case 0x1030: {  // unit baud rate
      if (n != 8) return std::nullopt;
      uint32_t rate = GetU32(rq, 4);
      bool known = false;
      // The rate must be exactly one of the table's rates, not an index.
      for (int i = 1; i <= 8; ++i) known = known || UnitRateByIndex(i) == rate;
      uint32_t max = 921600;
      // MCU type 2 caps at 115200; software before 606 release 35 caps at 230400, so 606.34 asking
      // 460800 gets no reply. The new rate takes effect in Apply, after the reply leaves at the
      // old rate.
      if (c.mcuType == 2) max = 115200;
      else if (c.softwareVersion < 606 || (c.softwareVersion == 606 && c.softwareRelease < 35)) max = 230400;
      if (!known || rate > max) return std::nullopt;
      return Answer(r, {AfterReply::ChangeRate, rate});
    }
    case 0x1032:
      if (n != 4) return std::nullopt;
      return Answer(r, {AfterReply::RestartSoftware});
    case 0x1033:
      if (n != 4 || c.softwareVersion < 600) return std::nullopt;
      // In the software 0x1033 reports readiness; the programmer uses the same code to reset
      // itself.
      r.push_back(SoftwareReady() ? 1 : 0);
      return Answer(r);
    case 0x1034:
      if (n != 4) return std::nullopt;
      r.push_back(uint8_t(c.debugLogs.size()));
      for (uint16_t id : c.debugLogs) PutU16(r, id);
      return Answer(r);
    default:
      return std::nullopt;
  }
}

std::optional<Reply> Unit::Common(uint16_t code, const Bytes& rq) {
  const size_t n = rq.size();
  // Codes of the RAM program are answered by ram_ first, shared by boot loader and programmer.
  if (RamProgram::Handles(code)) {
    auto reply = ram_.Handle(code, rq);
    if (!reply) return std::nullopt;
    return Answer(*reply);
  }
  Bytes r = Echo(rq);
  switch (code) {
    case 0x1032:  // reset: the software if there is one, else the boot loader again
      if (n != 4) return std::nullopt;
      // Goes through Restart(false), which lands in the boot loader again when no software is
      // valid.
      return Answer(r, {AfterReply::RestartSoftware});
    default:
      return std::nullopt;
  }
}

std::optional<Reply> Unit::HandleBootLoader(const Bytes& rq, const LineRate& heard) {
  const UnitConfig& c = config_;
  // Kept for StartProgrammer, which uses it when no rate was fixed.
  lastHeardBaud_ = heard.baud;
  const uint16_t code = GetU16(rq, 2);
  const size_t n = rq.size();
  // Each pair of codes below is answered only by one side of release 11: 0x101F and 0x1023 from it
  // on, 0x1091 and 0x1090 before it.
  const bool newCodes = c.bootLoaderRelease >= 11;
  Bytes r = Echo(rq);
  switch (code) {
    case 0x1010: {  // the boot loader tells what board it sits on and what software it holds
      if (n != 4) return std::nullopt;
      // Without valid software the boot loader reports version 0 and therefore the product word.
      int16_t version = c.softwareValid ? c.softwareVersion : 0;
      PutU16(r, c.card);
      PutU16(r, c.circuit);
      PutU16(r, uint16_t(version));
      if (version >= 600)
        PutU16(r, uint16_t((uint8_t(c.buildIncrement) << 8) | (c.softwareVariant ? c.softwareVariant : 0xFF)));
      else
        PutU16(r, c.product);
      return Answer(r);
    }
    case 0x1012:
      if (n != 4) return std::nullopt;
      // MCU type in the high nibble, boot loader version in the low: 4 and 4 give 0x44.
      r.push_back(uint8_t((c.mcuType << 4) | (c.bootLoaderVersion & 0x0F)));
      return Answer(r);
    case 0x1013:
      if (n != 5 || !c.bootLoaderKnowsRelease) return std::nullopt;
      r.push_back(rq[4]);
      r.push_back(c.mcuType);
      r.push_back(c.bootLoaderVersion);
      r.push_back(c.bootLoaderRelease);
      // All ones stand in the checksum field while no software is valid.
      PutU32(r, c.softwareValid ? c.softwareChecksum : 0xFFFFFFFFu);
      r.push_back(BootFlags());
      return Answer(r);
    case 0x101F:
    case 0x1091:
      if (n != 4 || (code == 0x101F) != newCodes) return std::nullopt;
      PutU16(r, c.bootLoaderBufferSize);
      return Answer(r);
    case 0x1022:  // start the program loaded into RAM
      if (n != 8) return std::nullopt;
      // Only the entry address (bytes 4..7) is taken; what runs is decided in Apply.
      return Answer(r, {AfterReply::StartProgrammer, 0, GetU32(rq, 4)});
    case 0x1023:
    case 0x1090: {
      if (n != 5 || (code == 0x1023) != newCodes) return std::nullopt;
      // Releases before 15 use the old table: index 6 gives 128000 at release 14 but 230400 at
      // release 23.
      uint32_t rate = c.bootLoaderRelease < 15 ? OldProgrammerRateByIndex(rq[4]) : UnitRateByIndex(rq[4]);
      if (rate == 0) return std::nullopt;
      return Answer(r, {AfterReply::ChangeRate, rate});
    }
    default:
      return Common(code, rq);
  }
}

std::optional<Reply> Unit::HandleProgrammer(const Bytes& rq) {
  const UnitConfig& c = config_;
  const uint16_t code = GetU16(rq, 2);
  const size_t n = rq.size();
  int blocks = 0;
  // Every request is offered to the flash as a chunk before it is dispatched.
  flash_.TakeChunk(rq);
  if (auto flashReply = flash_.Handle(rq, blocks)) {
    // One block at a time: a block waits for the one before it to be written.
    Reply reply = Answer(std::move(*flashReply));
    // Blocks are written one after another: with flashBlockUs 2000, three blocks, now at 10 ms and
    // the flash busy until 12 ms, writing starts at 12 ms, ends at 18 ms and the reply waits 8 ms.
    if (blocks > 0) {
      const uint64_t now = now_();
      const uint64_t start = std::max(now, flashBusyUntilNs_);
      flashBusyUntilNs_ = start + uint64_t(blocks) * config_.flashBlockUs * 1000u;
      reply.workNs = flashBusyUntilNs_ - now;
    }
    return reply;
  }
  Bytes r = Echo(rq);
  switch (code) {
    case 0x101F:
    case 0x1091:
      if (n != 4) return std::nullopt;
      PutU16(r, c.programmerBufferSize);
      return Answer(r);
    case 0x1023:
    case 0x1090: {
      if (n != 5) return std::nullopt;
      uint32_t rate = UnitRateByIndex(rq[4]);
      if (rate == 0) return std::nullopt;
      return Answer(r, {AfterReply::ChangeRate, rate});
    }
    case 0x1031:
      if (n != 4) return std::nullopt;
      PutU16(r, c.programmerVersion);
      return Answer(r);
    case 0x103B:
      if (n != 5) return std::nullopt;
      return Answer(r);
    case 0x1033:
      if (n != 4) return std::nullopt;
      return Answer(r, {AfterReply::ResetProgrammer});
    case 0x1035:
      if (n != 12) return std::nullopt;
      return Answer(r);
    case 0x1036: {
      if (n != 8) return std::nullopt;
      // Answers 0 when bytes 5..7 read "FMS", else 1, followed by byte 4.
      bool signed_ = rq[5] == 'F' && rq[6] == 'M' && rq[7] == 'S';
      r.push_back(signed_ ? 0 : 1);
      r.push_back(rq[4]);
      return Answer(r);
    }
    default:
      return Common(code, rq);
  }
}

void Unit::Apply(const AfterReply& a) {
  switch (a.kind) {
    case AfterReply::None:
    case AfterReply::ResetInstallation:
      break;
    case AfterReply::ChangeRate:
      // A rate change in any other state is ignored.
      if (state_ == UnitState::Software) softwareRate_ = a.rate;
      else if (state_ == UnitState::BootLoader) bootLoaderFixedRate_ = a.rate;
      else if (state_ == UnitState::Programmer) programmerRate_ = a.rate;
      break;
    case AfterReply::RestartSoftware:
      Restart(false);
      break;
    case AfterReply::RestartBootLoader:
      Restart(true);
      break;
    case AfterReply::StartProgrammer: {
      // Read before the state changes, from the fixed rate or the rate the load request came at.
      uint32_t rate = bootLoaderFixedRate_ ? bootLoaderFixedRate_ : lastHeardBaud_;
      programmerEntry_ = a.address;
      runningProgrammer_ = ram_.ProgramAt(a.address).value_or("");
      if (runningProgrammer_.empty()) {
        // RAM is not cleared here; only a power cycle leaves this state.
        Enter(UnitState::Off);  // the MCU runs whatever is there: it hangs until the power is cycled
        break;
      }
      Enter(UnitState::Programmer);
      flash_.StartSession();
      // The programmer starts at 115200, or on the H8S at the rate it was loaded at.
      programmerRate_ = config_.mcuType == 2 && rate != 0 ? rate : 115200;
      break;
    }
    case AfterReply::ResetProgrammer:
      // The H8S (type 2) keeps its current rate on a reset.
      if (config_.mcuType != 2) programmerRate_ = 115200;
      break;
  }
}

Bytes Unit::RomLoaderInput(uint8_t b, const LineRate& heard) {
  if (state_ != UnitState::RomLoader) return {};
  // The '?' of the handshake fixes the ROM loader's rate at the rate it came at.
  if (rom_.WaitsForQuestion() && b == '?') romRate_ = heard.baud;
  Bytes out = rom_.Input(b);
  if (rom_.TakeGo()) {
    // The go command: once its answer has left, the chip runs what its flash
    // holds. A boot loader written there starts; anything else leaves the
    // chip in its loader, waiting for the handshake again.
    uint64_t answerNs = uint64_t(config_.processingUs) * 1000u + uint64_t(out.size() + 1) * ByteTimeNs(heard);
    Later(answerNs, [this] {
      // If a boot loader was written, Restart(true) finds the chip no longer blank and starts the
      // boot loader; otherwise re-entering the ROM loader resets it to wait for '?'.
      if (BlankChipRuns()) Enter(UnitState::RomLoader);
      else Restart(true);
    });
  }
  return out;
}

}  // namespace sim
