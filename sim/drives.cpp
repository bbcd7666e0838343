/*
 * Simulates a unit's file drives. Handle takes one request body and either returns the reply bytes
 * or std::nullopt, which means the request is not a drive request or is malformed. Two request
 * families are handled against a shared DriveSet: the 'E' file calls with codes 0x1026 to 0x102F,
 * and the windowed 'G'/'H' stream frames. DriveSession keeps the per-line state that ties these
 * calls together: the open file, whether it was created for writing, the next position the write
 * window expects, and the last file closed. Faults come from the DriveSet and are applied on each
 * read or write: failing positions, inverted bytes, drive capacities, NACKed write frames and
 * truncation on close. ReadDriveKey and WriteDriveKeys convert the DriveSet to and from scenario
 * lines.
 */
#include "sim/drives.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/random.h"

namespace sim {

namespace {

// The ASCII function bytes 'E', 'G' and 'H', found at rq[1] of a request and written at r[1] of a
// stream reply.
constexpr uint8_t kE = 0x45;
constexpr uint8_t kG = 0x47;
constexpr uint8_t kH = 0x48;
// The most bytes one read returns, and the most data one stream write frame may carry.
constexpr size_t kBlock = 128;
// Sent in place of the count byte when a read fails, so a failed read reply carries no data bytes.
constexpr uint8_t kFailedRead = 255;

// Rotates right by one bit, so bit 0 moves to bit 31: 0x00000001 becomes 0x80000000.
uint32_t Ror(uint32_t v) { return (v >> 1) | ((v & 1u) << 31); }

// Copies the address, function and 16-bit code bytes into the reply; HandleCall only calls this
// after checking that the request has at least 7 bytes.
Bytes Header(const Bytes& rq) { return Bytes(rq.begin(), rq.begin() + 4); }

void PutKey(Bytes& r, const FileKey& k) {
  r.push_back(k.drive);
  PutU16(r, k.file);
}

// The bytes a read returns: what is stored, with weak cells read inverted.
Bytes ReadBack(const DriveSet& drives, const FileKey& key, const Bytes& d, size_t position, size_t n) {
  // The caller must keep position + n within d; both read paths clamp n to the file's length
  // first. Only the returned copy is inverted, so a flip-byte fault changes every read of that
  // byte but never the stored data.
  Bytes out(d.begin() + std::ptrdiff_t(position), d.begin() + std::ptrdiff_t(position + n));
  for (const FilePosition& f : drives.flipBytes)
    if (f.key == key && f.position >= position && f.position < position + n) out[f.position - position] ^= 0xFF;
  return out;
}

// Adds up the stored bytes of every file on one drive; Write compares this total with the drive's
// capacity.
uint64_t DriveUse(const DriveSet& drives, uint8_t drive) {
  uint64_t used = 0;
  for (const auto& [key, f] : drives.files)
    if (key.drive == drive) used += f.data.size();
  return used;
}

}  // namespace

// Reads the data as little-endian 32-bit words in 256-byte rounds. c1 and c4 are running sums,
// while c2 and c3 mix in words by rotate and XOR. For 300 bytes there are (300+255)/256 = 2
// rounds, and bytes 300 to 511 count as zero. Empty data gives no rounds and a size of 0.
UnitFileSums ComputeFileSums(const Bytes& data) {
  UnitFileSums s;
  s.size = int32_t(data.size());
  // 256-byte rounds; the last one filled with zero bytes.
  const size_t rounds = (data.size() + 255) / 256;
  uint32_t& c1 = s.sum[0];
  uint32_t& c2 = s.sum[1];
  uint32_t& c3 = s.sum[2];
  uint32_t& c4 = s.sum[3];
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t q = 0; q < 16; ++q) {  // 16 groups of four words
      uint32_t w[4];
      for (size_t j = 0; j < 4; ++j) {
        const size_t at = r * 256 + q * 16 + j * 4;
        uint8_t b[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < 4; ++k)
          if (at + k < data.size()) b[k] = data[at + k];
        // Little-endian: the bytes 01 02 03 04 give the word 0x04030201.
        w[j] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
      }
      c1 += w[0] + w[2];
      c2 = Ror(Ror(c2) ^ w[0]) ^ w[3];
      c3 = Ror(Ror(c3) ^ w[1]) ^ w[2];
      c4 += w[1] + w[3];
    }
  }
  return s;
}

// Sums big-endian 16-bit words, and an odd last byte is padded with a zero low byte. The sums are
// folded after at most 359 words so they stay within 32 bits. Example {0x12}: a = 0xFFFF+0x1200 =
// 0x111FF and b = 0xFFFF+0x111FF = 0x211FE. These fold to 0x1200 each, giving 0x12001200. Empty
// data gives 0xFFFFFFFF.
uint32_t Fletcher32(const Bytes& data) {
  uint32_t a = 0xFFFF, b = 0xFFFF;
  size_t words = (data.size() + 1) / 2;
  size_t i = 0;
  while (words) {
    size_t run = std::min<size_t>(words, 359);
    words -= run;
    for (; run; --run, i += 2) {
      a += uint32_t(data[i]) << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
      b += a;
    }
    a = (a & 0xFFFF) + (a >> 16);
    b = (b & 0xFFFF) + (b >> 16);
  }
  // The first fold can itself carry into bit 16, for example 0x1FFFF becomes 0x10000, so a second
  // fold brings the value back to 16 bits.
  a = (a & 0xFFFF) + (a >> 16);
  b = (b & 0xFFFF) + (b >> 16);
  return b << 16 | a;
}

// Each update file that is present is removed from the drive whether it is valid or not. Its
// result is then logged as "applied" or "refused" in drives.updates, and a missing file logs
// nothing. The boot-loader and software images end in a 4-byte Fletcher32 read with GetU32, and
// the programmer image ends in a CRC16 stored low byte first. A file shorter than its trailer is
// refused.
AcceptedUpdates TakeUpdateFiles(DriveSet& drives) {
  AcceptedUpdates accepted;
  auto take = [&](FileKey key, const char* what, bool crcTrailer, std::optional<Bytes>& into) {
    auto it = drives.files.find(key);
    if (it == drives.files.end()) return;
    // The file is copied before it is erased, because erase invalidates it.
    const Bytes file = it->second.data;
    drives.files.erase(it);
    const size_t trailer = crcTrailer ? 2 : 4;
    bool valid = file.size() >= trailer;
    if (valid) {
      const Bytes image(file.begin(), file.end() - std::ptrdiff_t(trailer));
      if (crcTrailer) {
        const uint16_t crc = Crc16(image);
        valid = file[image.size()] == uint8_t(crc) && file[image.size() + 1] == uint8_t(crc >> 8);
      } else {
        valid = GetU32(file, image.size()) == Fletcher32(image);
      }
      if (valid) into = image;
    }
    drives.updates.push_back(std::string(what) + (valid ? " applied" : " refused"));
  };
  take({kUpdateDrive, kBootLoaderUpdateFile}, "boot-loader", false, accepted.bootLoader);
  take({kUpdateDrive, kSoftwareUpdateFile}, "software", false, accepted.software);
  take({kProgrammerDrive, kProgrammerUpdateFile}, "programmer", true, accepted.programmer);
  return accepted;
}

// Clears the open file and the write window. lastClosed_ and writeFrames_ are kept, which lets a
// repeated close and the nack-write numbering continue across sessions.
void DriveSession::Reset() {
  open_.reset();
  writing_ = false;
  nextWrite_ = 0;
  lastWritten_ = 0;
  anyWritten_ = false;
}

// Stream frames of any length go to HandleStream, which checks their layout itself; file calls
// also need their 16-bit code at bytes 2 and 3.
std::optional<Bytes> DriveSession::Handle(DriveSet& drives, const Bytes& rq) {
  if (rq.size() < 2) return std::nullopt;
  if (rq[1] == kG || rq[1] == kH) return HandleStream(drives, rq);
  if (rq[1] == kE && rq.size() >= 4) {
    const uint16_t code = GetU16(rq, 2);
    if (code >= 0x1026 && code <= 0x102F) return HandleCall(drives, rq);
  }
  return std::nullopt;
}

// A write-fail at this exact position returns its result, with 1 when the result is 0. The
// capacity check counts only the growth past the current end. Example: capacity 1000, 950 used, a
// 100-byte file, and 60 bytes written at 80 gives an end of 140. The growth is 40, the total 990
// fits, and the write is stored.
uint8_t DriveSession::Write(DriveSet& drives, const FileKey& key, uint32_t position, const uint8_t* data,
                            uint8_t count) {
  for (const FilePosition& f : drives.writeFails)
    if (f.key == key && f.position == position) return f.result ? f.result : 1;
  StoredFile& file = drives.files[key];
  const size_t end = size_t(position) + count;
  auto cap = drives.capacity.find(key.drive);
  if (cap != drives.capacity.end() && end > file.data.size() &&
      DriveUse(drives, key.drive) + (end - file.data.size()) > cap->second)
    return kDriveFull;
  // Writing past the end fills the gap with zeros.
  if (file.data.size() < end) file.data.resize(end, 0);
  std::copy(data, data + count, file.data.begin() + std::ptrdiff_t(position));
  // store-flipped inverts the stored byte itself, so every later read, checksum and update check
  // sees the changed value.
  for (const FilePosition& f : drives.storeFlipped)
    if (f.key == key && f.position >= position && f.position < end) file.data[f.position] = uint8_t(~file.data[f.position]);
  return 0;
}

// Every call's request is the 4-byte header, a drive byte and a 16-bit file number, followed by
// call-specific bytes. Every reply echoes the header and key and then a result. Each code insists
// on its exact request length.
std::optional<Bytes> DriveSession::HandleCall(DriveSet& drives, const Bytes& rq) {
  const uint16_t code = GetU16(rq, 2);
  const size_t n = rq.size();
  if (n < 7) return std::nullopt;
  const FileKey key{rq[4], GetU16(rq, 5)};
  Bytes r = Header(rq);
  PutKey(r, key);
  auto found = drives.files.find(key);
  const bool exists = found != drives.files.end();
  switch (code) {
    case 0x1026:  // open
      if (n != 7) return std::nullopt;
      // Opening starts a fresh session. A file that does not exist is reported and leaves nothing
      // open.
      Reset();
      lastClosed_.reset();
      if (exists) open_ = key;
      r.push_back(exists ? 0 : kFileNotFound);
      return r;
    case 0x1029:  // create
      if (n != 7) return std::nullopt;
      Reset();
      lastClosed_.reset();
      // Creating replaces any existing data and properties with an empty file, then opens it as
      // the only file that block and stream writes may change.
      drives.files[key] = StoredFile{};
      open_ = key;
      writing_ = true;
      r.push_back(0);
      return r;
    case 0x102C: {  // close
      if (n != 7) return std::nullopt;
      // A close sent again (its reply was lost) finds the file closed already.
      const bool wasOpen = (open_ && *open_ == key) || (lastClosed_ && *lastClosed_ == key);
      // The truncate-after-close fault applies only when this session was writing this very file,
      // and only when the file is longer than the configured length.
      auto cut = drives.truncateAfterClose.find(key);
      if (writing_ && open_ && *open_ == key && exists && cut != drives.truncateAfterClose.end() &&
          found->second.data.size() > cut->second)
        found->second.data.resize(cut->second);
      Reset();
      // Remembering the closed key makes a repeated close answer 0 until the next open or create.
      lastClosed_ = key;
      r.push_back(wasOpen ? 0 : kNotOpen);
      return r;
    }
    case 0x102D:  // delete
      if (n != 7) return std::nullopt;
      // Deleting the open file closes the session first; a file need not be open to be deleted.
      if (open_ && *open_ == key) Reset();
      r.push_back(exists ? 0 : kFileNotFound);
      if (exists) drives.files.erase(found);
      return r;
    case 0x1027: {  // read one block
      // The request is the 7-byte key part, then a 4-byte position and one count byte.
      if (n != 12) return std::nullopt;
      const uint32_t position = GetU32(rq, 7);
      const uint8_t wanted = rq[11];
      PutU32(r, position);
      bool failed = !exists;
      for (const FilePosition& f : drives.readFails)
        if (f.key == key && f.position == position) failed = true;
      if (failed) {
        r.push_back(kFailedRead);
        return r;
      }
      const Bytes& d = found->second.data;
      // Example: for a 300-byte file, position 250 with 200 wanted gives 50 bytes, and position
      // 400 gives 0.
      size_t count = position < d.size() ? std::min<size_t>(wanted, d.size() - position) : 0;
      count = std::min(count, kBlock);
      r.push_back(uint8_t(count));
      const Bytes got = ReadBack(drives, key, d, position, count);
      r.insert(r.end(), got.begin(), got.end());
      return r;
    }
    case 0x102A: {  // write one block
      // n < 12 is tested first so that rq[11] exists. The count byte must match exactly the data
      // bytes that follow.
      if (n < 12 || n != 12 + size_t(rq[11])) return std::nullopt;
      const uint32_t position = GetU32(rq, 7);
      const uint8_t count = rq[11];
      PutU32(r, position);
      r.push_back(count);
      // The write is only done if this file was created in the current session; any other file
      // answers kNotOpen.
      r.push_back(open_ && writing_ && *open_ == key ? Write(drives, key, position, rq.data() + 12, count)
                                                     : kNotOpen);
      return r;
    }
    case 0x1028:  // get properties
      if (n != 7) return std::nullopt;
      if (!exists) {
        r.push_back(0);
        return r;
      }
      r.push_back(uint8_t(found->second.properties.size()));
      r.insert(r.end(), found->second.properties.begin(), found->second.properties.end());
      return r;
    case 0x102B: {  // set properties
      // A length byte at offset 7 is followed by exactly that many property bytes.
      if (n < 8 || n != 8 + size_t(rq[7])) return std::nullopt;
      if (!exists) {
        r.push_back(kFileNotFound);
        return r;
      }
      found->second.properties.assign(rq.begin() + 8, rq.end());
      r.push_back(0);
      return r;
    }
    case 0x102E:
    case 0x102F: {  // checksums, attributes
      // Four bytes after the key are required but not read. A missing file answers kFileNotFound
      // with the default sums.
      if (n != 11) return std::nullopt;
      UnitFileSums sums;
      if (exists) sums = ComputeFileSums(found->second.data);
      r.push_back(exists ? 0 : kFileNotFound);
      PutU32(r, uint32_t(sums.size));
      for (uint32_t s : sums.sum) PutU32(r, s);
      if (code == 0x102F) {
        const Bytes props = exists ? found->second.properties : Bytes{};
        r.push_back(uint8_t(props.size()));
        r.insert(r.end(), props.begin(), props.end());
      }
      return r;
    }
    default:
      return std::nullopt;
  }
}

// 'G' frames carry the sub-function at offset 2. 'H' frames carry a channel byte first, whose low
// nibble must be 4. After the sub-function come the drive, a 16-bit file number, a 4-byte position
// and a count. Replies always use 'G' and echo the address byte.
std::optional<Bytes> DriveSession::HandleStream(DriveSet& drives, const Bytes& rq) {
  // 'G' sub ...   or   'H' channel sub ...
  const size_t at = rq[1] == kH ? 3 : 2;
  if (rq.size() < at + 9) return std::nullopt;
  if (rq[1] == kH && (rq[2] & 0x0F) != 4) return std::nullopt;
  const uint8_t sub = rq[at];
  const FileKey key{rq[at + 1], GetU16(rq, at + 2)};
  const uint32_t position = GetU32(rq, at + 4);
  const uint8_t count = rq[at + 8];
  Bytes r{rq[0], kG};
  // Sub-function '0' reads and answers '1', with the same failure and clamping rules as call
  // 0x1027.
  if (sub == '0') {
    if (rq.size() != at + 9) return std::nullopt;
    r.push_back('1');
    PutKey(r, key);
    PutU32(r, position);
    auto found = drives.files.find(key);
    bool failed = found == drives.files.end();
    for (const FilePosition& f : drives.readFails)
      if (f.key == key && f.position == position) failed = true;
    if (failed) {
      r.push_back(kFailedRead);
      return r;
    }
    const Bytes& d = found->second.data;
    const size_t n = position < d.size() ? std::min<size_t>({size_t(count), kBlock, d.size() - position}) : 0;
    r.push_back(uint8_t(n));
    const Bytes got = ReadBack(drives, key, d, position, n);
    r.insert(r.end(), got.begin(), got.end());
    return r;
  }
  // Any frame that is not a read must be a '2' write carrying exactly count bytes and at most
  // kBlock of them.
  if (sub != '2' || rq.size() != at + 9 + count || count > kBlock) return std::nullopt;
  // Frames are numbered from 1 for the whole life of the session, since Reset does not clear the
  // count; nack-write keys name these numbers.
  ++writeFrames_;
  // The reply carries a status ('3' accepted, '4' resend from pos), the key, a position, the
  // frame's count and a result.
  auto ack = [&](uint8_t status, uint32_t pos, uint8_t result) {
    r.push_back(status);
    PutKey(r, key);
    PutU32(r, pos);
    r.push_back(count);
    r.push_back(result);
    return r;
  };
  if (drives.nackWrites.count(writeFrames_)) return ack('4', nextWrite_, 0);
  if (!open_ || !writing_ || *open_ != key) return ack('3', position, kNotOpen);
  // Example with 128-byte blocks: after block 0, nextWrite_ is 128. If the frame at 256 arrives
  // next, the gap answers '4' with 128, so everything is sent again from 128.
  if (position == nextWrite_) {
    const uint8_t result = Write(drives, key, position, rq.data() + at + 9, count);
    if (result != 0) return ack('3', position, result);
    nextWrite_ += count;
    lastWritten_ = position;
    anyWritten_ = true;
    return ack('3', position, 0);
  }
  // A block sent again: everything up to the last block taken is stored.
  if (position < nextWrite_) return ack('3', anyWritten_ ? lastWritten_ : position, 0);
  // A gap: an earlier block went missing.
  return ack('4', nextWrite_, 0);
}

// ---------------------------------------------------------------------------
// Scenario keys

bool ParseSource(const std::string& source, Bytes& out) {
  // Three forms are accepted. "text:" has the escapes \r, \n, \t and \0, any other escaped
  // character is kept as itself, and a trailing lone backslash is kept. "hex:" takes digit pairs
  // with spaces ignored. "random:" gives n bytes from a seed (1 by default), using the top byte of
  // each Next(). Any other prefix fails.
  out.clear();
  if (source.rfind("text:", 0) == 0) {
    const std::string t = source.substr(5);
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\' && i + 1 < t.size()) {
        const char e = t[++i];
        out.push_back(e == 'r' ? '\r' : e == 'n' ? '\n' : e == 't' ? '\t' : e == '0' ? '\0' : uint8_t(e));
      } else {
        out.push_back(uint8_t(t[i]));
      }
    }
    return true;
  }
  if (source.rfind("hex:", 0) == 0) {
    std::string h;
    for (char c : source.substr(4))
      if (c != ' ') h += c;
    if (h.size() % 2) return false;
    for (size_t i = 0; i < h.size(); i += 2) {
      char* end = nullptr;
      const std::string byte = h.substr(i, 2);
      const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
      if (*end != '\0') return false;
      out.push_back(uint8_t(v));
    }
    return true;
  }
  if (source.rfind("random:", 0) == 0) {
    unsigned long long n = 0, seed = 1;
    const int got = std::sscanf(source.c_str() + 7, "%llu:%llu", &n, &seed);
    // got < 1 means no count was parsed. The size limit is 64 << 20 = 67108864 bytes.
    if (got < 1 || n > (64ull << 20)) return false;
    Random random(seed);
    out.resize(size_t(n));
    for (auto& b : out) b = uint8_t(random.Next() >> 24);
    return true;
  }
  return false;
}

namespace {

// Example: Split("0x01  0x0203 hex:AB CD", 3) gives {"0x01", "0x0203", "hex:AB CD"}. Split("1 2",
// 3) gives {"1", "2", ""}. An empty result means there were too few words.
std::vector<std::string> Split(const std::string& v, size_t parts) {
  // The first parts-1 words, then the rest of the line as the last part.
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < parts) {
    while (at < v.size() && v[at] == ' ') ++at;
    const size_t end = v.find(' ', at);
    if (at >= v.size()) return {};
    out.push_back(v.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? v.size() : end;
  }
  while (at < v.size() && v[at] == ' ') ++at;
  out.push_back(v.substr(at));
  return out;
}

// Base 0 accepts 0x hex, leading-zero octal and decimal. The whole text must be consumed and the
// value must not exceed max.
bool Number(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || v > max) return false;
  out = v;
  return true;
}

bool Key(const std::string& drive, const std::string& file, FileKey& key) {
  uint64_t d = 0, f = 0;
  if (!Number(drive, 255, d) || !Number(file, 65535, f)) return false;
  key = FileKey{uint8_t(d), uint16_t(f)};
  return true;
}

// Writes two uppercase digits per byte with no spaces, which ParseSource's hex: form reads back.
std::string HexOf(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02X", x);
    s += buf;
  }
  return s;
}

}  // namespace

// Returns 1 when the key is taken, -1 when its value is malformed, and 0 when the key is not a
// drive key. Log keys store files on kLogDrive.
int ReadDriveKey(const std::string& key, const std::string& value, DriveSet& drives) {
  auto logFile = [&](uint16_t file, const std::string& source) {
    Bytes data;
    if (!ParseSource(source, data)) return -1;
    drives.files[FileKey{kLogDrive, file}].data = data;
    return 1;
  };
  if (key == "configuration-log") return logFile(kConfigurationLogFile, value);
  if (key == "crash-log") return logFile(kCrashLogFile, value);
  if (key == "debug-log") {
    auto p = Split(value, 2);
    uint64_t id = 0;
    if (p.size() != 2 || !Number(p[0], 65535, id)) return -1;
    return logFile(uint16_t(id), p[1]);
  }
  if (key == "file" || key == "file-properties") {
    auto p = Split(value, 3);
    FileKey k;
    Bytes data;
    if (p.size() != 3 || !Key(p[0], p[1], k)) return -1;
    // file-properties values are bare hex, so the prefix is added before parsing.
    if (!ParseSource(key == "file" ? p[2] : "hex:" + p[2], data)) return -1;
    if (key == "file") drives.files[k].data = data;
    else drives.files[k].properties = data;
    return 1;
  }
  if (key == "drive-size") {
    auto p = Split(value, 2);
    uint64_t d = 0, size = 0;
    if (p.size() != 2 || !Number(p[0], 255, d) || !Number(p[1], 0xFFFFFFFFull, size)) return -1;
    drives.capacity[uint8_t(d)] = uint32_t(size);
    return 1;
  }
  if (key == "read-fail" || key == "write-fail" || key == "flip-byte" || key == "store-flipped") {
    // write-fail needs a fourth, nonzero result: with only three words, Split leaves an empty
    // fourth part, which Number refuses. For the other keys, any extra words stay attached to the
    // position and fail Number.
    auto p = Split(value, key == "write-fail" ? 4 : 3);
    FilePosition f;
    uint64_t pos = 0, result = 0;
    if (p.size() < 3 || !Key(p[0], p[1], f.key) || !Number(p[2], 0xFFFFFFFFull, pos)) return -1;
    if (p.size() == 4 && (!Number(p[3], 255, result) || result == 0)) return -1;
    f.position = uint32_t(pos);
    f.result = uint8_t(result);
    (key == "read-fail"       ? drives.readFails
     : key == "flip-byte"     ? drives.flipBytes
     : key == "store-flipped" ? drives.storeFlipped
                              : drives.writeFails)
        .insert(f);
    return 1;
  }
  if (key == "update") {
    drives.updates.push_back(value);
    return 1;
  }
  if (key == "nack-write") {
    uint64_t n = 0;
    // Frame numbers start at 1, so 0 is refused.
    if (!Number(value, 0xFFFFFFFFull, n) || n == 0) return -1;
    drives.nackWrites.insert(uint32_t(n));
    return 1;
  }
  return 0;
}

// Writes lines that ReadDriveKey parses back to the same set. Log files come out as plain file
// lines on their drive. The order follows each map's and set's own ordering.
std::string WriteDriveKeys(const DriveSet& drives) {
  std::ostringstream out;
  for (const auto& [d, size] : drives.capacity) out << "drive-size = " << int(d) << " " << size << "\n";
  for (const auto& [k, f] : drives.files) {
    char head[32];
    std::snprintf(head, sizeof head, "0x%02X 0x%04X", k.drive, k.file);
    out << "file = " << head << " hex:" << HexOf(f.data) << "\n";
    if (!f.properties.empty()) out << "file-properties = " << head << " " << HexOf(f.properties) << "\n";
  }
  for (const auto& f : drives.readFails)
    out << "read-fail = " << int(f.key.drive) << " " << f.key.file << " " << f.position << "\n";
  for (const auto& f : drives.writeFails)
    out << "write-fail = " << int(f.key.drive) << " " << f.key.file << " " << f.position << " " << int(f.result)
        << "\n";
  for (const auto& f : drives.flipBytes)
    out << "flip-byte = " << int(f.key.drive) << " " << f.key.file << " " << f.position << "\n";
  for (const auto& f : drives.storeFlipped)
    out << "store-flipped = " << int(f.key.drive) << " " << f.key.file << " " << f.position << "\n";
  for (uint32_t n : drives.nackWrites) out << "nack-write = " << n << "\n";
  for (const std::string& u : drives.updates) out << "update = " << u << "\n";
  return out.str();
}

}  // namespace sim
