/*
 * Emulates an MCU's serial ROM boot loader as a line protocol: a "?" probe, the echoed sync line,
 * a crystal frequency, then one-letter commands answered with decimal return codes. Input takes
 * one byte at a time and returns the reply bytes, moving stage_ from the handshake into commands,
 * and from there into write-data or read-data stages that exchange uuencoded groups of up to 20
 * lines, each group closed by a byte-sum line. Flash is stored per sector, created erased on first
 * touch, and changed only by erase and copy after a prepare; RAM is a sparse map written only by W
 * groups. Reset returns to the handshake and clears RAM, preparation, unlock and echo, but keeps
 * flash.
 */
#include "sim/rom_loader.h"

#include <charconv>

#include "program/images/catalogue.h"
#include "program/images/record_stream.h"

namespace sim {
namespace {

// The only number U accepts.
constexpr uint32_t kUnlockCode = 23130;
// 45 bytes encode to 61 characters; a full read group carries 900 bytes.
constexpr int kLinesPerGroup = 20;
constexpr uint32_t kBytesPerLine = 45;
// Characters past this many on one line are dropped, so an overlong line is handled truncated.
constexpr size_t kMaxLine = 256;

// Return codes of the loader.
enum : int {
  kSuccess = 0,
  kInvalidCommand = 1,
  kSrcAddrError = 2,
  kDstAddrError = 3,
  kSrcAddrNotMapped = 4,
  kDstAddrNotMapped = 5,
  kCountError = 6,
  kInvalidSector = 7,
  kSectorNotBlank = 8,
  kSectorNotPrepared = 9,
  kCompareError = 10,
  kParamError = 12,
  kAddrError = 13,
  kAddrNotMapped = 14,
  kCmdLocked = 15,
  kInvalidCode = 16,
};

// E.g. 8 gives "8\r\n".
std::string Code(int code) { return std::to_string(code) + "\r\n"; }

// The whole string must be decimal digits fitting 32 bits; "12a", "-1" and "" fail.
bool Number(const std::string& s, uint32_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits on spaces only; runs of spaces give no empty words.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A zero digit is written as a backquote rather than a space.
char Uu(uint32_t v) { return v == 0 ? '`' : char(' ' + v); }

// A count character, then four 6-bit digits per three bytes (zero-padded), e.g. 4 bytes give 1 +
// 2*4 = 9 characters.
std::string Encode(const uint8_t* p, size_t n) {
  std::string s(1, Uu(uint32_t(n)));
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(i + 1 < n ? p[i + 1] : 0) << 8 | uint32_t(i + 2 < n ? p[i + 2] : 0);
    s += Uu(v >> 18 & 63);
    s += Uu(v >> 12 & 63);
    s += Uu(v >> 6 & 63);
    s += Uu(v & 63);
  }
  return s;
}

bool Decode(const std::string& line, Bytes& out) {
  if (line.empty()) return false;
  // Taking the count modulo 64 reads a backquote as 0; the line length must then match that count
  // exactly.
  size_t n = size_t((line[0] - ' ') & 63);
  if (line.size() != 1 + (n + 2) / 3 * 4) return false;
  Bytes bytes;
  for (size_t i = 1; i < line.size(); i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = line[i + k];
      if (c < ' ' || c > '`') return false;
      v = v << 6 | (uint32_t(c - ' ') & 63);
    }
    bytes.push_back(uint8_t(v >> 16));
    bytes.push_back(uint8_t(v >> 8));
    bytes.push_back(uint8_t(v));
  }
  // The resize cuts the padding of the last triple; out grows only for a good line.
  bytes.resize(n);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return true;
}

}  // namespace

RomLoader::RomLoader(uint8_t mcuType) : mcuType_(mcuType) {
  // Sectors are laid back to back from the base, e.g. {8, 0x1000} then {14, 0x8000} from 0 puts
  // sector 8 at 0x8000.
  auto layout = [this](uint32_t base, std::initializer_list<std::pair<int, uint32_t>> runs) {
    uint32_t at = base;
    for (auto [count, size] : runs)
      for (int i = 0; i < count; ++i, at += size) sectors_.push_back({at, size});
  };
  switch (mcuType) {
    case 3:  // LPC2478
      partId_ = 0x1701FF35;
      ramStart_ = 0x40000200, ramEnd_ = 0x40010000;
      layout(0, {{8, 0x1000}, {14, 0x8000}, {6, 0x1000}});
      break;
    case 4:  // LPC4078
      partId_ = 0x47193F47;
      ramStart_ = 0x10000200, ramEnd_ = 0x10010000;
      layout(0, {{16, 0x1000}, {14, 0x8000}});
      break;
    case 6:  // LPC4337
    case 7:  // LPC4357
      partId_ = mcuType == 6 ? 0xA001CA30 : 0xA001C830;
      partId2_ = 0x44;
      twoWordId_ = banked_ = true;
      // Only bank A is modelled; its first 64 KiB also read from address 0.
      aliasSize_ = 0x10000;
      ramStart_ = 0x10000200, ramEnd_ = 0x10008000;
      layout(0x1A000000, {{8, 0x2000}, {7, 0x10000}});  // bank A
      break;
    default:  // LPC1768
      partId_ = 0x26013F37;
      ramStart_ = 0x10000200, ramEnd_ = 0x10008000;
      layout(0, {{16, 0x1000}, {14, 0x8000}});
      break;
  }
  prepared_.assign(sectors_.size(), false);
}

void RomLoader::Reset() {
  stage_ = kWaitQuestion;
  line_.clear();
  echo_ = true;
  unlocked_ = false;
  prepared_.assign(sectors_.size(), false);
  ram_.clear();
  go_ = false;
  expectSum_ = false;
}

void RomLoader::FailErase(int sector) { badSector_ = sector; }

bool RomLoader::TakeGo() {
  bool go = go_;
  go_ = false;
  return go;
}

Bytes RomLoader::Input(uint8_t b) {
  static const std::string kSync = "Synchronized\r\n";
  std::string out;
  // On a mismatch the byte falls through to the "?" check below, so a "?" here restarts the
  // handshake at once.
  if (stage_ == kWaitSync && kSync.compare(0, line_.size() + 1, line_ + char(b)) != 0) {
    // Not the echoed line: back to waiting for "?", so stray bytes before the
    // probe never leave the chip deaf.
    stage_ = kWaitQuestion;
    line_.clear();
  }
  if (stage_ == kWaitQuestion) {
    if (b == '?') {
      stage_ = kWaitSync;
      line_.clear();
      out = kSync;
    }
    return Bytes(out.begin(), out.end());
  }
  if (stage_ == kWaitSync) {
    line_.push_back(char(b));
    if (line_ == kSync) {
      stage_ = kWaitCrystal;
      line_.clear();
      out = kSync + "OK\r\n";
    }
    return Bytes(out.begin(), out.end());
  }
  // The echo (on until A 0) includes the line ending, and a line's reply follows its echo.
  if (echo_) out.push_back(char(b));
  if (b == '\n') {
    std::string line = line_;
    line_.clear();
    // LF-only and CRLF lines act the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += HandleLine(line);
  } else if (line_.size() < kMaxLine) {
    line_.push_back(char(b));
  }
  return Bytes(out.begin(), out.end());
}

std::string RomLoader::HandleLine(const std::string& line) {
  switch (stage_) {
    case kWaitCrystal: {
      uint32_t khz = 0;
      if (!Number(line, khz)) return "";  // not a frequency: still waiting for one
      stage_ = kCommands;
      return "OK\r\n";
    }
    case kCommands: {
      auto words = Words(line);
      // A blank line gets no reply at all.
      return words.empty() ? "" : Command(words);
    }
    case kWriteData:
      return WriteDataLine(line);
    case kReadData:
      return ReadDataLine(line);
    default:
      return "";
  }
}

int RomLoader::SectorOf(uint32_t address) const {
  // The subtraction form cannot wrap at the top of the address space; the alias is not mapped
  // here.
  for (size_t i = 0; i < sectors_.size(); ++i)
    if (address >= sectors_[i].address && address - sectors_[i].address < sectors_[i].size) return int(i);
  return -1;
}

bool RomLoader::InRam(uint32_t address, uint32_t n) const {
  // Written as n <= ramEnd_ - address so a huge count cannot wrap; a range may end exactly at
  // ramEnd_.
  return address >= ramStart_ && address <= ramEnd_ && n <= ramEnd_ - address;
}

bool RomLoader::InFlash(uint32_t address, uint32_t n) const {
  // The sectors are contiguous, so checking the first and last byte covers the range.
  return n > 0 && SectorOf(address) >= 0 && SectorOf(address + n - 1) >= 0;
}

uint8_t RomLoader::Peek(uint32_t address) const {
  // Alias first, then flash (untouched sector reads 0xFF), then RAM (unwritten or unmapped reads
  // 0).
  if (aliasSize_ && address < aliasSize_) address += sectors_.front().address;
  int s = SectorOf(address);
  if (s >= 0) {
    auto it = flash_.find(s);
    return it == flash_.end() ? 0xFF : it->second[address - sectors_[size_t(s)].address];
  }
  auto it = ram_.find(address);
  return it == ram_.end() ? 0 : it->second;
}

uint8_t& RomLoader::FlashByte(uint32_t address) {
  int s = SectorOf(address);
  // The address must be in flash; the first access creates the whole sector erased.
  auto& sector = flash_[s];
  if (sector.empty()) sector.assign(sectors_[size_t(s)].size, 0xFF);
  return sector[address - sectors_[size_t(s)].address];
}

bool RomLoader::SectorRange(const std::vector<std::string>& words, int& first, int& last) const {
  uint32_t a = 0, b = 0, bank = 0;
  if (words.size() != (banked_ ? 4u : 3u) || !Number(words[1], a) || !Number(words[2], b)) return false;
  if (banked_ && (!Number(words[3], bank) || bank != 0)) return false;  // bank A only
  // E.g. with 30 sectors "E 0 29" passes and "E 0 30" fails.
  if (a > b || b >= sectors_.size()) return false;
  first = int(a);
  last = int(b);
  return true;
}

std::string RomLoader::Command(const std::vector<std::string>& w) {
  const std::string& c = w[0];
  uint32_t a = 0, b = 0, n = 0;
  if (c == "A" && w.size() == 2 && Number(w[1], a)) {
    if (a > 1) return Code(kParamError);
    echo_ = a == 1;
    return Code(kSuccess);
  }
  // The unlock gates E, C and G and lasts until Reset.
  if (c == "U" && w.size() == 2) {
    if (!Number(w[1], a) || a != kUnlockCode) return Code(kInvalidCode);
    unlocked_ = true;
    return Code(kSuccess);
  }
  if (c == "J" && w.size() == 1) {
    std::string s = Code(kSuccess) + std::to_string(partId_) + "\r\n";
    if (twoWordId_) s += std::to_string(partId2_) + "\r\n";
    return s;
  }
  // On success the following lines are data until the count is met.
  if (c == "W" && w.size() == 3 && Number(w[1], a) && Number(w[2], n)) {
    if (a % 4) return Code(kAddrError);
    if (n % 4 || n == 0) return Code(kCountError);
    if (!InRam(a, n)) return Code(kAddrNotMapped);
    stage_ = kWriteData;
    dataAddress_ = a;
    dataLeft_ = n;
    groupLines_ = 0;
    groupSum_ = 0;
    groupBytes_.clear();
    expectSum_ = false;
    return Code(kSuccess);
  }
  if (c == "P" || c == "E" || c == "I") {
    int first = 0, last = 0;
    if (!SectorRange(w, first, last)) return Code(kInvalidSector);
    if (c == "P") {
      for (int s = first; s <= last; ++s) prepared_[size_t(s)] = true;
      return Code(kSuccess);
    }
    if (c == "E") {
      if (!unlocked_) return Code(kCmdLocked);
      // Preparation is checked for the whole range first, so a partly prepared range erases
      // nothing.
      for (int s = first; s <= last; ++s)
        if (!prepared_[size_t(s)]) return Code(kSectorNotPrepared);
      for (int s = first; s <= last; ++s) {
        prepared_[size_t(s)] = false;
        // Dropping the storage makes the sector read erased again.
        flash_.erase(s);
        // A worn sector: the erase leaves some of it programmed.
        if (s == badSector_) FlashByte(sectors_[size_t(s)].address + 0x40) = 0x5A;
      }
      return Code(kSuccess);
    }
    for (int s = first; s <= last; ++s) {
      const Sector& sector = sectors_[size_t(s)];
      for (uint32_t i = 0; i < sector.size; i += 4) {
        uint32_t word = 0;
        for (uint32_t k = 0; k < 4; ++k) word |= uint32_t(Peek(sector.address + i + k)) << (8 * k);
        if (word != 0xFFFFFFFFu)
          return Code(kSectorNotBlank) + std::to_string(sector.address + i - sectors_[size_t(first)].address) +
                 "\r\n" + std::to_string(word) + "\r\n";
      }
    }
    return Code(kSuccess);
  }
  if (c == "C" && w.size() == 4 && Number(w[1], a) && Number(w[2], b) && Number(w[3], n)) {
    // The checks run in this order, so the first rule broken chooses the code; the alias is not
    // mapped here.
    if (!unlocked_) return Code(kCmdLocked);
    if (n != 256 && n != 512 && n != 1024 && n != 4096) return Code(kCountError);
    if (a % 256) return Code(kDstAddrError);
    if (!InFlash(a, n)) return Code(kDstAddrNotMapped);
    if (b % 4) return Code(kSrcAddrError);
    if (!InRam(b, n)) return Code(kSrcAddrNotMapped);
    for (int s = SectorOf(a); s <= SectorOf(a + n - 1); ++s)
      if (!prepared_[size_t(s)]) return Code(kSectorNotPrepared);
    for (uint32_t i = 0; i < n; ++i) FlashByte(a + i) &= Peek(b + i);  // programming only clears bits
    // A copy uses up the preparation of each sector it touched.
    for (int s = SectorOf(a); s <= SectorOf(a + n - 1); ++s) prepared_[size_t(s)] = false;
    return Code(kSuccess);
  }
  if (c == "M" && w.size() == 4 && Number(w[1], a) && Number(w[2], b) && Number(w[3], n)) {
    if (a % 4 || b % 4) return Code(kAddrError);
    if (n % 4) return Code(kCountError);
    for (uint32_t i = 0; i < n; ++i)
      if (Peek(a + i) != Peek(b + i)) return Code(kCompareError) + std::to_string(i & ~3u) + "\r\n";
    return Code(kSuccess);
  }
  if (c == "R" && w.size() == 3 && Number(w[1], a) && Number(w[2], n)) {
    if (a % 4) return Code(kAddrError);
    if (n % 4 || n == 0) return Code(kCountError);
    // The alias is mapped only for the check; Peek maps each byte as it is read.
    uint32_t mapped = aliasSize_ && a < aliasSize_ ? a + sectors_.front().address : a;
    if (!InRam(mapped, n) && !InFlash(mapped, n)) return Code(kAddrNotMapped);
    stage_ = kReadData;
    dataAddress_ = a;
    dataLeft_ = n;
    return Code(kSuccess) + NextReadGroup();
  }
  if (c == "G" && w.size() == 3 && Number(w[1], a)) {
    if (!unlocked_) return Code(kCmdLocked);
    if (w[2] != "T" && w[2] != "A") return Code(kParamError);
    // The flash check maps the alias, the RAM check does not; success only sets go_, which TakeGo
    // hands out once.
    if (a % 2 || (!InFlash(aliasSize_ && a < aliasSize_ ? a + sectors_.front().address : a, 4) && !InRam(a, 4)))
      return Code(kAddrError);
    go_ = true;
    return Code(kSuccess);
  }
  return Code(kInvalidCommand);
}

std::string RomLoader::WriteDataLine(const std::string& line) {
  if (expectSum_) {
    uint32_t sum = 0;
    // A good sum that does not overrun the W count commits the group to RAM; otherwise the group
    // is discarded for RESEND.
    bool good = Number(line, sum) && sum == groupSum_ && groupBytes_.size() <= dataLeft_;
    if (good) {
      for (size_t i = 0; i < groupBytes_.size(); ++i) ram_[dataAddress_ + uint32_t(i)] = groupBytes_[i];
      dataAddress_ += uint32_t(groupBytes_.size());
      dataLeft_ -= uint32_t(groupBytes_.size());
    }
    groupLines_ = 0;
    groupSum_ = 0;
    groupBytes_.clear();
    expectSum_ = false;
    if (!good) return "RESEND\r\n";
    if (dataLeft_ == 0) stage_ = kCommands;
    return "OK\r\n";
  }
  size_t before = groupBytes_.size();
  if (Decode(line, groupBytes_)) {
    for (size_t i = before; i < groupBytes_.size(); ++i) groupSum_ += groupBytes_[i];
  } else {
    groupSum_ += 0x10000;  // a line that is not uuencoded spoils the group
  }
  ++groupLines_;
  // E.g. for 100 bytes, lines of 45, 45 and 10 bytes end the group.
  if (groupLines_ >= kLinesPerGroup || groupBytes_.size() >= dataLeft_) expectSum_ = true;
  return "";
}

// dataAddress_ does not move here; readGroup_ lets OK advance past the group and RESEND rebuild
// it.
std::string RomLoader::NextReadGroup() {
  std::string s;
  uint32_t sum = 0;
  uint32_t at = dataAddress_;
  uint32_t left = dataLeft_;
  for (int lines = 0; lines < kLinesPerGroup && left > 0; ++lines) {
    uint8_t piece[kBytesPerLine];
    uint32_t n = left < kBytesPerLine ? left : kBytesPerLine;
    for (uint32_t i = 0; i < n; ++i) sum += piece[i] = Peek(at + i);
    s += Encode(piece, n) + "\r\n";
    at += n;
    left -= n;
  }
  readGroup_ = dataLeft_ - left;
  return s + std::to_string(sum) + "\r\n";
}

std::string RomLoader::ReadDataLine(const std::string& line) {
  if (line == "OK") {
    dataAddress_ += readGroup_;
    dataLeft_ -= readGroup_;
    if (dataLeft_ == 0) {
      stage_ = kCommands;
      return "";
    }
    return NextReadGroup();
  }
  if (line == "RESEND") return NextReadGroup();
  stage_ = kCommands;  // the host gave up on the transfer
  // An empty line runs as the unknown command "?".
  return Command(Words(line).empty() ? std::vector<std::string>{"?"} : Words(line));
}

std::vector<uint8_t> RomLoader::ReadFlash(uint32_t address, uint32_t n) const {
  std::vector<uint8_t> bytes(n);
  for (uint32_t i = 0; i < n; ++i) bytes[i] = Peek(address + i);
  return bytes;
}

size_t RomLoader::ProgrammedBytes() const {
  size_t count = 0;
  // Only sectors with storage are counted.
  for (const auto& [s, bytes] : flash_)
    for (uint8_t b : bytes) count += b != 0xFF;
  return count;
}

// Peek maps the alias, so an image at 0 on a banked part compares against bank A.
bool RomLoader::HoldsBootLoader() const {
  for (std::size_t i = 0; i < fw::images::kBootLoaderCount; ++i) {
    const auto& row = fw::images::kBootLoaders[i];
    if (row.mcuType != mcuType_) continue;
    fw::images::RecordStream stream(fw::images::ImageOf(row));
    if (!stream.ReadHeader()) continue;
    fw::images::StreamRecord record;
    bool same = true;
    auto step = stream.Next(record);
    for (; same && step == fw::images::RecordStream::Step::Record; step = stream.Next(record))
      for (size_t k = 0; k < record.payload.size() && same; ++k)
        same = Peek(record.loadAddress + uint32_t(k)) == record.payload[k];
    if (same && step == fw::images::RecordStream::Step::End) return true;
  }
  return false;
}

}  // namespace sim
