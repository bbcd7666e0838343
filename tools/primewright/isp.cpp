/*
 * Speaks the host side of the LPC ROM loader over a serial port. Synchronise runs the handshake,
 * and Command sends one text command and reads its return code and any trailing lines. WriteRam
 * and ReadMemory follow a W or R command with uuencoded data, checked group by group. All reading
 * goes through pending_: ReadLine takes one line at a time from it, ReadFor empties it whole, and
 * Drain discards it, so bytes that arrive after one answer wait there for the next read.
 */
#include "isp.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "policy.h"

namespace primewright {
namespace {

// Maps a 6-bit value to its uuencode character. Zero becomes a backtick instead of a space, and
// UuDecodeLine still reads that as zero because (96 - 32) & 0x3F is 0.
char UuChar(uint32_t v) { return v == 0 ? '`' : char(32 + v); }

// True only when the whole line is a decimal integer, so an empty line or a code followed by other
// text is rejected.
bool ParseCode(const std::string& line, int& code) {
  if (line.empty()) return false;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), code);
  return ec == std::errc() && p == line.data() + line.size();
}

std::string Printable(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c == '\r') s += "\\r";
    else if (c == '\n') s += "\\n";
    else s += c;
  }
  return s;
}

}  // namespace

const char* IspCodeName(int code) {
  static const char* const names[] = {"CMD_SUCCESS", "INVALID_COMMAND", "SRC_ADDR_ERROR", "DST_ADDR_ERROR",
                                      "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED", "COUNT_ERROR",
                                      "INVALID_SECTOR", "SECTOR_NOT_BLANK",
                                      "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION", "COMPARE_ERROR", "BUSY",
                                      "PARAM_ERROR", "ADDR_ERROR", "ADDR_NOT_MAPPED", "CMD_LOCKED",
                                      "INVALID_CODE", "INVALID_BAUD_RATE", "INVALID_STOP_BIT",
                                      "CODE_READ_PROTECTION_ENABLED"};
  return code >= 0 && code < int(std::size(names)) ? names[code] : "unknown code";
}

// Writes the length character, then four characters for each three bytes, padding the last group
// with zero bits. 45 bytes give 'M' plus 15 groups, 61 characters; 2 bytes give one padded group,
// 5 characters.
std::string UuEncodeLine(std::span<const uint8_t> bytes) {
  std::string line(1, UuChar(uint32_t(bytes.size())));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) line += UuChar((v >> shift) & 0x3F);
  }
  return line;
}

// Reads the byte count from the first character and requires exactly four characters per started
// group of three, so trailing spaces fail. It trims the padding bytes off at the end. On a bad
// character it returns false after earlier groups were already appended, so callers must cut out
// back themselves.
bool UuDecodeLine(std::string_view line, std::vector<uint8_t>& out) {
  if (line.empty()) return false;
  size_t n = size_t((line[0] - 32) & 0x3F);
  size_t groups = (n + 2) / 3;
  if (line.size() != 1 + groups * 4) return false;
  size_t start = out.size();
  for (size_t g = 0; g < groups; ++g) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = line[1 + g * 4 + k];
      if (c < 32 || c > 96) return false;
      v = (v << 6) | (uint32_t(c - 32) & 0x3F);
    }
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  out.resize(start + n);
  return true;
}

void IspClient::Send(std::string_view text) {
  if (trace_) trace_("> " + Printable(text));
  port_.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  port_.Flush();
}

// A complete line already in pending_ is returned before the port is touched, so lines that
// arrived together are handed out one per call. The unsigned tick difference stays correct across
// a counter wraparound.
bool IspClient::ReadLine(std::string& line, uint32_t ms) {
  uint32_t start = clock_.Ticks();
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (trace_) trace_("< " + line);
      return true;
    }
    uint32_t spent = clock_.Ticks() - start;
    if (spent >= ms) return false;
    if (port_.WaitReadable(ms - spent)) {
      uint8_t buffer[256];
      int32_t n = port_.Read(buffer, sizeof buffer);
      if (n < 0) return false;
      pending_.append(reinterpret_cast<char*>(buffer), size_t(n));
    }
  }
}

// Returns everything buffered, including text after `until`, and leaves pending_ empty. It also
// returns what came so far when time runs out or a read fails.
std::string IspClient::ReadFor(uint32_t ms, std::string_view until) {
  uint32_t start = clock_.Ticks();
  for (;;) {
    if (pending_.find(until) != std::string::npos) break;
    uint32_t spent = clock_.Ticks() - start;
    if (spent >= ms) break;
    if (port_.WaitReadable(ms - spent)) {
      uint8_t buffer[256];
      int32_t n = port_.Read(buffer, sizeof buffer);
      if (n < 0) break;
      pending_.append(reinterpret_cast<char*>(buffer), size_t(n));
    }
  }
  std::string text;
  text.swap(pending_);
  if (trace_ && !text.empty()) trace_("< " + Printable(text));
  return text;
}

// Discards buffered and incoming bytes until the port stays quiet for kDrainQuietMs or a read
// fails, so stale echoes are not taken for the next reply.
void IspClient::Drain() {
  for (;;) {
    pending_.clear();
    if (!port_.WaitReadable(kDrainQuietMs)) return;
    uint8_t buffer[256];
    if (port_.Read(buffer, sizeof buffer) < 0) return;
  }
}

bool IspClient::NextLine(std::string& line) { return ReadLine(line, kLineReplyMs); }

// Each attempt starts from a drained line, and any unexpected answer moves on to the next attempt.
// Only an 'A 0' answered with success returns Ok.
IspClient::Result IspClient::Synchronise() {
  const std::string crystal = std::to_string(kCrystalKHz);
  for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
    Drain();
    Send("?");
    std::string answer = ReadFor(kSyncReplyMs, "Synchronized\r\n");
    if (answer.find("Synchronized\r\n") != std::string::npos) {
      Send("Synchronized\r\n");
      std::string line;
      bool ok = false;
      while (ReadLine(line, kLineReplyMs)) {
        if (line == "OK") {
          ok = true;
          break;
        }
        if (line != "Synchronized") break;
      }
      if (!ok) continue;
    } else {
      // No handshake: perhaps a loader that is past it already. End the line
      // it took the "?" into; it then echoes, or answers a return code.
      Send("\r\n");
      answer += ReadFor(kSyncReplyMs, "\n");
      if (answer.empty()) continue;
      Drain();
    }
    // The crystal frequency: "OK" during the handshake; a loader past it
    // answers a return code (the number is no command).
    Send(crystal + "\r\n");
    std::string line;
    bool ready = false;
    int code = 0;
    // The first line equal to the crystal text is its echo and is skipped. Then 'OK' or any bare
    // number means ready; other text or silence starts a new attempt.
    while (ReadLine(line, kLineReplyMs)) {
      if (line == crystal) continue;
      ready = line == "OK" || ParseCode(line, code);
      break;
    }
    if (!ready) continue;
    if (Command("A 0", code) != Result::Ok || code != kCmdSuccess) continue;
    return Result::Ok;
  }
  return Result::NoAnswer;
}

// Ok only means a return code was read, so callers must still compare code with kCmdSuccess. Extra
// lines are read even when lines is null.
IspClient::Result IspClient::Command(const std::string& text, int& code, std::vector<std::string>* lines,
                                     int extraLines, uint32_t replyMs) {
  if (replyMs == 0) replyMs = kLineReplyMs;
  Send(text + "\r\n");
  std::string line;
  for (;;) {
    if (!ReadLine(line, replyMs)) return Result::LineLost;
    if (line == text || line.empty()) continue;  // the echo of the command, if echo was on
    if (!ParseCode(line, code)) return Result::BadData;
    break;
  }
  if (code != kCmdSuccess && code != kSectorNotBlank && code != kCompareError) return Result::Ok;
  // Failed checks carry their offset (and contents) as further lines.
  int more = code == kCmdSuccess ? extraLines : (code == kSectorNotBlank ? 2 : 1);
  for (int i = 0; i < more; ++i) {
    if (!ReadLine(line, kLineReplyMs)) return Result::LineLost;
    if (lines) lines->push_back(line);
  }
  return Result::Ok;
}

// Sends groups of up to kLinesPerChecksum lines, each followed by the decimal sum of the group's
// bytes. 1024 bytes make a 900-byte group of 20 lines, then lines of 45, 45 and 34 bytes. A
// 'RESEND' repeats the group; kResendAttempts sends in all end in BadData.
IspClient::Result IspClient::WriteRam(uint32_t address, std::span<const uint8_t> data, int& code) {
  Result r = Command("W " + std::to_string(address) + " " + std::to_string(data.size()), code);
  if (r != Result::Ok || code != kCmdSuccess) return r;
  size_t at = 0;
  while (at < data.size()) {
    size_t groupEnd = std::min(data.size(), at + size_t(kLinesPerChecksum * kBytesPerLine));
    for (int attempt = 0;; ++attempt) {
      uint32_t sum = 0;
      for (size_t i = at; i < groupEnd; i += kBytesPerLine) {
        auto piece = data.subspan(i, std::min(size_t(kBytesPerLine), groupEnd - i));
        for (uint8_t b : piece) sum += b;
        Send(UuEncodeLine(piece) + "\r\n");
      }
      Send(std::to_string(sum) + "\r\n");
      std::string line;
      if (!ReadLine(line, kLineReplyMs)) return Result::LineLost;
      if (line == "OK") break;
      if (line != "RESEND" || attempt + 1 >= kResendAttempts) return Result::BadData;
    }
    at = groupEnd;
  }
  return Result::Ok;
}

// Decodes lines until the group's end and compares the next line with the sum of the group's
// bytes. On a match it answers 'OK'. Otherwise it cuts out back to the group's start, drains and
// asks for 'RESEND'.
IspClient::Result IspClient::ReadMemory(uint32_t address, uint32_t n, std::vector<uint8_t>& out, int& code) {
  out.clear();
  Result r = Command("R " + std::to_string(address) + " " + std::to_string(n), code);
  if (r != Result::Ok || code != kCmdSuccess) return r;
  while (out.size() < n) {
    for (int attempt = 0;; ++attempt) {
      size_t groupStart = out.size();
      size_t groupEnd = std::min(size_t(n), groupStart + size_t(kLinesPerChecksum * kBytesPerLine));
      std::string line;
      bool good = true;
      while (out.size() < groupEnd) {
        if (!ReadLine(line, kLineReplyMs)) return Result::LineLost;
        // A malformed line ends the group early, and the next line is still read as the checksum.
        // The mismatch check then catches a line that decoded more bytes than the group needed.
        if (!UuDecodeLine(line, out)) good = false;
        if (!good) break;
      }
      if (!ReadLine(line, kLineReplyMs)) return Result::LineLost;
      uint32_t sum = 0;
      for (size_t i = groupStart; i < out.size() && good; ++i) sum += out[i];
      int given = 0;
      if (good && ParseCode(line, given) && uint32_t(given) == sum && out.size() == groupEnd) {
        Send("OK\r\n");
        break;
      }
      out.resize(groupStart);
      if (attempt + 1 >= kResendAttempts) return Result::BadData;
      Drain();
      Send("RESEND\r\n");
    }
  }
  return Result::Ok;
}

}  // namespace primewright
