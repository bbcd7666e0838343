/*
 * Formats numbers for messages and sends each message text, by its level, to the console and to
 * the log. Write uses the run options to decide per level whether the console shows the text.
 * While a sink is attached, every level but Console also goes through the log filter. On the
 * console a line end is held back until the next visible character, key read or FlushLineEnd, so
 * at most one line end is ever pending. In the log each CR starts a new line stamped with the
 * ticks since AttachLog. BeforeKeyRead and AfterKeyRead must bracket each key read to keep the
 * held line end right.
 */
#include "frame/output.h"

#include <cstdio>

namespace fw {

std::string Dec(int64_t value) { return std::to_string(value); }

namespace {

// The digits of |value|; the magnitude is taken unsigned, so that the most
// negative value has one too.
std::string Magnitude(int64_t value) {
  // Negation is done in unsigned arithmetic: for the most negative int64_t, 0 - 2^63 wraps to
  // 2^63, which signed negation could not hold.
  uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  return std::to_string(magnitude);
}

}  // namespace

std::string PadDec(int64_t value, int width, char fill) {
  std::string digits = Magnitude(value);
  std::string sign = value < 0 ? "-" : "";
  // Example: PadDec(-5, 4, '0') has digits "5" and sign "-", so padding is 2 and the result is
  // "-005". With fill ' ' the blanks go before the sign: "  -5". A width at or below the length
  // gives the number unpadded.
  int padding = width - int(digits.size() + sign.size());
  if (padding <= 0) return sign + digits;
  if (fill == '0') return sign + std::string(size_t(padding), '0') + digits;
  return std::string(size_t(padding), fill) + sign + digits;
}

std::string Fixed(int64_t value, int decimals) {
  if (decimals <= 0) return Dec(value);
  bool negative = value < 0;
  std::string digits = Magnitude(value);
  // Too few digits get leading zeros so that one digit stands before the point: Fixed(5, 2) pads
  // "5" to "005" and gives "0.05"; Fixed(-5, 2) then gives "-0.05".
  if (digits.size() <= size_t(decimals)) digits.insert(0, size_t(decimals) + 1 - digits.size(), '0');
  digits.insert(digits.size() - size_t(decimals), 1, '.');
  return negative ? "-" + digits : digits;
}

static std::string HexN(uint32_t value, int n) {
  char buf[9];
  // "%0*X" prints at least n digits but a wider value in full; substr keeps the last n. buf holds
  // eight digits and the terminator, which is enough for any 32-bit value.
  std::snprintf(buf, sizeof buf, "%0*X", n, unsigned(value));
  std::string s(buf);
  return s.substr(s.size() - size_t(n));
}
std::string Hex2(uint32_t value) { return HexN(value & 0xFFu, 2); }
std::string Hex4(uint32_t value) { return HexN(value & 0xFFFFu, 4); }
std::string Hex8(uint32_t value) { return HexN(value, 8); }

// Info is hidden by -s, Debug shows only with -d, and Detail only with -dd. Always and Console
// always reach the console.
void Output::Write(Level level, std::string_view text) {
  bool toConsole = false;
  switch (level) {
    case Level::Always: toConsole = true; break;
    case Level::Info: toConsole = !options_.silent; break;
    case Level::Debug: toConsole = options_.debugOn; break;
    case Level::Detail: toConsole = options_.detailedDebugOn; break;
    case Level::Console: toConsole = true; break;
  }
  if (toConsole) WriteConsole(text);
  if (level != Level::Console) WriteLog(text);
}

void Output::WriteConsole(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A CR LF pair counts as one line end: the LF right after a CR is dropped and clears the flag,
    // so a second LF counts as a line end of its own.
    if (c == '\n' && lastWasCr_) {
      lastWasCr_ = false;
      continue;  // the LF of a CR LF pair
    }
    lastWasCr_ = (c == '\r');
    if (c == '\r' || c == '\n') {
      // Right after a key read, the line end goes out at once instead of being held.
      if (keyJustRead_) {
        out += "\r\n";
        keyJustRead_ = false;
        lineEndPending_ = false;
      } else if (lineEndPending_) {
        out += "\r\n";
      } else {
        lineEndPending_ = true;
      }
      continue;
    }
    // A visible character first prints the held line end. A text that ends in CR LF therefore
    // leaves its line end pending.
    if (lineEndPending_) {
      out += "\r\n";
      lineEndPending_ = false;
    }
    keyJustRead_ = false;
    out += c;
  }
  if (!out.empty()) console_.Write(out);
}

void Output::BeforeKeyRead() {
  if (lineEndPending_) {
    console_.Write("\r\n");
    lineEndPending_ = false;
  }
  // Cleared so that an LF written after the key is not taken as the second half of a CR written
  // before it.
  lastWasCr_ = false;
}

void Output::AfterKeyRead() { keyJustRead_ = true; }

void Output::AttachLog(LogSink* sink) {
  log_ = sink;
  // Stamps count from this call; attaching again restarts time zero.
  logStartTicks_ = clock_.Ticks();
}

void Output::DetachLog() { log_ = nullptr; }

void Output::LogRaw(std::string_view bytes) {
  if (log_) log_->Put(bytes);
}

void Output::WriteLog(std::string_view text) {
  if (!log_) return;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') continue;
    out += c;
    if (c == '\r') {
      out += '\n';
      // Each CR becomes CR LF followed by a stamp of at least six digits and ": ", so the stamp
      // opens the next line. Example: 1234 ticks after attach, "A\r\n" becomes "A\r\n001234: ".
      // The unsigned difference stays right across a wrapped tick counter.
      out += PadDec(int64_t(uint32_t(clock_.Ticks() - logStartTicks_)), 6, '0');
      out += ": ";
    }
  }
  log_->Put(out);
}

void Output::Trace(std::string_view text) {
  // Trace text is dropped entirely while portTraceDepth is below 1. The console shows it only with
  // -d, while the log always takes it.
  if (portTraceDepth < 1) return;
  if (options_.debugOn) {
    WriteConsole(text);
    WriteConsole("\r\n");
  }
  WriteLog(text);
  WriteLog("\r\n");
}

}  // namespace fw
