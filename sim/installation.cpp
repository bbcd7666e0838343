/*
 * Simulates an installation behind one serial port: each incoming byte may be lost, corrupted or
 * followed by an inserted byte, is garbled when sent at a rate the connected unit does not hear,
 * and collects in rx_ until a frame is found by its length or by its CRC. Each frame is counted by
 * kind and checked against silences, timed power losses and dropped requests. It is then answered
 * by the installation's own calls, by the connected unit, or by a remote unit reached directly or
 * through the proxy. Replies are scheduled after processing and bus delays, may be dropped,
 * damaged, delayed or swapped, and leave back to back on the line. The action that follows a reply
 * runs once its last byte is out, and every scheduled step first checks the unit's epoch, so a
 * restart or power loss in between cancels it.
 */
#include "sim/installation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "link/wire.h"

namespace sim {

namespace {

// Nanoseconds in a millisecond; all times here are nanoseconds from port_.NowNs().
constexpr uint64_t kMs = 1'000'000;
// A partial frame older than this is forgotten when the next byte comes.
constexpr uint64_t kFrameGapNs = 20 * kMs;
// Longest frame taken (the program's request buffer holds 20000 body bytes).
constexpr size_t kMaxFrame = 20000 + 9;
// Bytes kept while no frame of unknown length has been found.
constexpr size_t kMaxUnknown = 600;

// NeedMore: too few bytes to tell yet; Known: *len is the whole frame including its two CRC bytes;
// Unknown: the caller has to find the end by the CRC.
enum class Length { NeedMore, Known, Unknown };

// The length of the frame at the start of b, as far as its first bytes tell.
// Requests whose length depends on who answers (0x1030 and 0x1031 mean one
// thing to the unit's software and another to an H8S flash programmer) and
// unknown ones are found by their CRC.
Length FrameLength(const uint8_t* b, size_t size, size_t* len) {
  if (size == 0) return Length::NeedMore;
  // After a length header, b[1] counts every byte that follows the first two, so the frame is 2 +
  // b[1] long. A proxy request carries its body length in b[6]; with b[6] = 4 the frame is 2 + 5 +
  // 4 + 2 = 13 bytes.
  if (b[0] == fw::wire::kLengthHeader) {
    if (size < 5) return Length::NeedMore;
    if (b[3] == fw::wire::kProxyTag && b[4] == fw::wire::kProxyRequestMark) {
      if (size < 7) return Length::NeedMore;
      *len = 2 + 5 + b[6] + 2;
      return Length::Known;
    }
    *len = 2 + size_t(b[1]);
    return Length::Known;
  }
  if (size < 2) return Length::NeedMore;
  // A ping is an address, 'A' and the two CRC bytes.
  if (b[1] == 'A') {
    *len = 4;
    return Length::Known;
  }
  // Only 'E' calls carry a code in bytes 2-3 that fixes their length; any other command is left to
  // the CRC search.
  if (b[1] != 0x45) return Length::Unknown;
  if (size < 4) return Length::NeedMore;
  // body is the request without its CRC. Variable calls read a length byte at a fixed offset and
  // wait until that byte has arrived; for example, 0x102B with b[7] = 16 gives a body of 24 and a
  // frame of 26.
  size_t body = 0;
  switch (uint16_t((b[2] << 8) | b[3])) {
    case 0x1010: case 0x1011: case 0x1012: case 0x1014: case 0x1015: case 0x1016: case 0x1017:
    case 0x1018: case 0x101B: case 0x101C: case 0x101F: case 0x1091: case 0x1032: case 0x1033:
    case 0x1034: case 0x103C: case 0x103E: case 0x103F:
      body = 4;
      break;
    case 0x1013: case 0x1023: case 0x1090: case 0x103B:
      body = 5;
      break;
    case 0x1022: case 0x1036:
      body = 8;
      break;
    case 0x1021: case 0x103D:
      body = 9;
      break;
    case 0x1035:
      body = 12;
      break;
    // File calls (drive, file number, ...).
    case 0x1026: case 0x1028: case 0x1029: case 0x102C: case 0x102D:
      body = 7;
      break;
    case 0x1027:
      body = 12;
      break;
    case 0x102E: case 0x102F:
      body = 11;
      break;
    case 0x102A:
      if (size < 12) return Length::NeedMore;
      body = 12 + size_t(b[11]);
      break;
    case 0x102B:
      if (size < 8) return Length::NeedMore;
      body = 8 + size_t(b[7]);
      break;
    // Flash programmer transfers.
    case 0x1038:
      if (size < 7) return Length::NeedMore;
      body = 7 + size_t(b[6]);
      break;
    case 0x1039: case 0x103A:
      body = 10;
      break;
    case 0x1040:
      if (size < 9) return Length::NeedMore;
      body = 9 + size_t(b[8]);
      break;
    case 0x1041:
      if (size < 11) return Length::NeedMore;
      body = 11 + size_t(b[10]);
      break;
    case 0x1042:
      if (size < 10) return Length::NeedMore;
      // Here the length is a big-endian u16 in bytes 8-9, so a body can exceed 255 bytes.
      body = 10 + size_t((b[8] << 8) | b[9]);
      break;
    case 0x1050:
      body = 137;
      break;
    case 0x1051:
      body = 9;
      break;
    case 0x1020:
      if (size < 9) return Length::NeedMore;
      body = 9 + size_t(b[8]);
      break;
    case 0x1024:
      if (size < 10) return Length::NeedMore;
      body = 10 + size_t((b[8] << 8) | b[9]);
      break;
    default:
      return Length::Unknown;
  }
  *len = body + 2;
  return Length::Known;
}

// Seven bytes of header and proxy prefix plus two CRC bytes is the least a proxy frame can hold;
// Dispatch takes its body from offset 7 to two bytes before the end.
bool IsProxyFrame(const Bytes& f) {
  return f.size() >= 9 && f[0] == fw::wire::kLengthHeader && f[3] == fw::wire::kProxyTag &&
         f[4] == fw::wire::kProxyRequestMark;
}

// 'G' frames with '0' in byte 2 count as reads, other 'G' and all 'H' frames as writes. Any other
// body of four or more bytes is counted by the u16 in bytes 2-3, and a shorter one as kind 0.
uint32_t KindOf(const Bytes& body) {
  if (body.size() >= 2 && body[1] == 'A') return kKindPing;
  if (body.size() >= 3 && body[1] == 'G') return body[2] == '0' ? kKindFileRead : kKindFileWrite;
  if (body.size() >= 3 && body[1] == 'H') return kKindFileWrite;
  if (body.size() >= 4) return GetU16(body, 2);
  return 0;
}

// Elapsed milliseconds with three decimals, right-aligned in ten characters, used as the prefix of
// every log line.
std::string Stamp(uint64_t ns) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%10.3f ms ", double(ns) / 1e6);
  return buf;
}

}  // namespace

std::string KindName(uint32_t kind) {
  if (kind == kKindPing) return "ping";
  if (kind == kKindRomLoader) return "lpc";
  if (kind == kKindFileRead) return "file-read";
  if (kind == kKindFileWrite) return "file-write";
  char buf[16];
  // Kinds without a name print as four hex digits of their low 16 bits, the form ParseKind reads
  // back.
  std::snprintf(buf, sizeof buf, "0x%04X", unsigned(kind & 0xFFFF));
  return buf;
}

bool ParseKind(const std::string& text, uint32_t* kind) {
  if (text == "ping") {
    *kind = kKindPing;
    return true;
  }
  if (text == "lpc") {
    *kind = kKindRomLoader;
    return true;
  }
  if (text == "file-read" || text == "file-write") {
    *kind = text == "file-read" ? kKindFileRead : kKindFileWrite;
    return true;
  }
  // Accepts only "0x" or "0X" and at least one more character; end must reach the terminator and
  // the value fit 16 bits, so "0x1026" gives 0x1026 while "0x1026z" and "0x10000" fail.
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str() + 2, &end, 16);
  if (*end != '\0' || v > 0xFFFF) return false;
  *kind = uint32_t(v);
  return true;
}

Installation::Installation(InstallationConfig config, Port& port)
    : config_(std::move(config)), port_(port), random_(config_.faults.seed) {
  startNs_ = port_.NowNs();
  auto schedule = [this](uint64_t delayNs, std::function<void()> fn) { port_.After(delayNs, std::move(fn)); };
  auto now = [this] { return port_.NowNs(); };
  connected_ = std::make_unique<Unit>(config_.connected, schedule, now);
  for (const UnitConfig& r : config_.remotes) remotes_.push_back(std::make_unique<Unit>(r, schedule, now));
  portRates_ = config_.portRates;
  // emplace leaves a configured rate in place; a remote's port that is not listed starts at
  // 115200.
  for (const UnitConfig& r : config_.remotes) portRates_.emplace(r.port, 115200u);
}

uint32_t Installation::PortRate(uint8_t port) const {
  auto it = portRates_.find(port);
  return it == portRates_.end() ? 0 : it->second;
}

void Installation::Log(const std::string& text) {
  if (logger_) logger_(Stamp(port_.NowNs() - startNs_) + text);
}

void Installation::Start() {
  connected_->StartIn(config_.connected.startState);
  for (size_t i = 0; i < remotes_.size(); ++i) remotes_[i]->StartIn(config_.remotes[i].startState);
  // CTS is raised only when the scenario asks for it and the connected unit is not off at start.
  port_.SetCts(config_.cts && connected_->State() != UnitState::Off);
  for (const FaultConfig::PowerLoss& p : config_.faults.powerLosses) {
    // A power loss with nth 0 fires at a fixed time after start; the others wait for the nth
    // request of their kind in PowerLossAt.
    if (p.nth == 0) {
      uint32_t offMs = p.offMs;
      uint8_t unit = p.unit;
      port_.After(uint64_t(p.atMs) * kMs, [this, offMs, unit] { LosePower(offMs, unit); });
    }
  }
  Log(std::string("start: connected unit ") + std::to_string(connected_->Config().unitId) + " " +
      StateName(connected_->State()));
}

void Installation::PowerCycle(uint32_t offMs) {
  Log("power cycle (" + std::to_string(offMs) + " ms off)");
  // An offMs of 0 means power off for good in LosePower, so a power cycle asks for at least 1 ms
  // instead.
  LosePower(offMs == 0 ? 1 : offMs);
}

void Installation::LosePower(uint32_t offMs, uint8_t unit) {
  // Unit 0 and the connected unit's own id both mean the connected unit; any other id switches off
  // each remote that carries it.
  if (unit == 0 || unit == connected_->Config().unitId) {
    LosePower(offMs);
    return;
  }
  for (auto& r : remotes_) {
    if (r->Config().unitId != unit) continue;
    Log("remote unit " + std::to_string(unit) + " power off" +
        (offMs ? " for " + std::to_string(offMs) + " ms" : std::string(" for good")));
    if (offMs) r->PowerCycle(offMs);
    else r->PowerOff();
  }
}

void Installation::LosePower(uint32_t offMs) {
  Log("power off" + (offMs ? " for " + std::to_string(offMs) + " ms" : std::string(" for good")));
  if (offMs) connected_->PowerCycle(offMs);
  else connected_->PowerOff();
  // A partial frame and an open proxy do not survive the loss of power, and CTS drops at once.
  proxyOpen_ = false;
  rx_.clear();
  port_.SetCts(false);
  if (offMs && config_.cts) {
    uint64_t epoch = connected_->Epoch();
    port_.After(uint64_t(offMs) * kMs, [this, epoch] {
      // CTS comes back only if the unit's epoch has moved past the one captured here, so a later
      // loss or a unit that stayed off leaves it low.
      if (connected_->Epoch() > epoch) port_.SetCts(connected_->State() != UnitState::Off);
    });
  }
}

uint8_t Installation::Garble(uint8_t b, const LineRate& sent, const LineRate& listen) {
  // What a UART makes of a byte sent at another rate: a fixed scramble, so
  // the fault generator's sequence does not depend on it.
  uint32_t x = uint32_t(b) * 0x9Du + (sent.baud >> 5) + (listen.baud >> 3) + (sent.parity ? 0x33u : 0u);
  return uint8_t((x ^ (x >> 8)) ^ 0x5A);
}

void Installation::Receive(uint8_t byte, const LineRate& sent) {
  const FaultConfig& f = config_.faults;
  // Loss, then corruption of one random bit, then the byte itself, then an inserted random byte:
  // the draws from random_ always come in this order, so the faults depend only on the seed and
  // the bytes.
  if (random_.Chance(f.lossRate)) {
    ++stats_.faultsInjected;
    Log("fault: byte " + Hex(&byte, 1) + " lost on the way in");
    return;
  }
  if (random_.Chance(f.corruptRate)) {
    uint8_t flipped = uint8_t(byte ^ (1u << (random_.Next() % 8)));
    ++stats_.faultsInjected;
    Log("fault: byte " + Hex(&byte, 1) + " corrupted to " + Hex(&flipped, 1) + " on the way in");
    byte = flipped;
  }
  ReceiveHeard(byte, sent);
  if (random_.Chance(f.insertRate)) {
    uint8_t extra = random_.Byte();
    ++stats_.faultsInjected;
    Log("fault: byte " + Hex(&extra, 1) + " inserted on the way in");
    ReceiveHeard(extra, sent);
  }
}

void Installation::ReceiveHeard(uint8_t b, const LineRate& sent) {
  Unit& c = *connected_;
  ++stats_.bytesIn;
  const uint64_t now = port_.NowNs();
  // The byte counts as received even while the unit is off or starting, and is then thrown away.
  if (c.State() == UnitState::Off || c.State() == UnitState::Starting) return;

  // The ROM loader reads its own line-based input with no framing here, and is answered at the
  // rate it heard.
  if (c.State() == UnitState::RomLoader) {
    LineRate heard = sent;
    if (!c.Hears(sent)) {
      b = Garble(b, sent, c.ListenRate());
      ++stats_.bytesGarbled;
      heard = c.ListenRate();
    }
    Bytes out = c.RomLoaderInput(b, heard);
    if (out.empty()) return;
    ++stats_.requests;
    ++stats_.requestsByKind[kKindRomLoader];
    Log("RX rom loader " + std::to_string(heard.baud) + " line complete");
    if (Silenced() || PowerLossAt(kKindRomLoader)) return;
    LineRate answer;
    answer.baud = heard.baud;
    SendLater(uint64_t(c.Config().processingUs) * 1000u, out, answer, &c, {}, kKindRomLoader);
    return;
  }

  if (!c.Hears(sent)) {
    b = Garble(b, sent, c.ListenRate());
    ++stats_.bytesGarbled;
    // rxRate_ is the rate the current frame is taken to have arrived at; Dispatch logs it and
    // replies derive their rate from it.
    rxRate_ = c.ListenRate();
  } else {
    rxRate_ = sent;
  }
  // More than 20 ms since the previous byte drops the unfinished frame, so the new byte starts a
  // fresh one.
  if (haveLastByte_ && now - lastByteNs_ > kFrameGapNs && !rx_.empty()) {
    stats_.bytesDiscarded += rx_.size();
    Log("RX incomplete, dropped after a pause: " + Hex(rx_));
    rx_.clear();
  }
  lastByteNs_ = now;
  haveLastByte_ = true;
  rx_.push_back(b);
  ParseFrames();
}

// Length of a complete frame with a good CRC that starts at b[at], or 0.
size_t Installation::CompleteFrameAt(size_t at) const {
  const uint8_t* p = rx_.data() + at;
  const size_t size = rx_.size() - at;
  size_t len = 0;
  // The CRC runs over everything after a length header, CRC included, so a good frame leaves a
  // residue of 0.
  if (FrameLength(p, size, &len) != Length::Known || len < 4 || len > size) return 0;
  size_t from = p[0] == fw::wire::kLengthHeader ? 2 : 0;
  return Crc16(p + from, len - from) == 0 ? len : 0;
}

void Installation::ParseFrames() {
  while (!rx_.empty()) {
    size_t len = 0;
    Length k = FrameLength(rx_.data(), rx_.size(), &len);
    // A known length below 4 or above kMaxFrame cannot be a frame, so the first byte is dropped
    // and the search moves on by one.
    if (k == Length::Known && (len < 4 || len > kMaxFrame)) {
      rx_.erase(rx_.begin());
      ++stats_.bytesDiscarded;
      continue;
    }
    if (k == Length::Known && rx_.size() >= len) {
      size_t from = rx_[0] == fw::wire::kLengthHeader ? 2 : 0;
      // A bad CRC drops just the first byte, so a good frame that begins inside the damaged one is
      // still found.
      if (Crc16(rx_.data() + from, len - from) == 0) {
        TakeFrame(len);
      } else {
        rx_.erase(rx_.begin());
        ++stats_.bytesDiscarded;
      }
      continue;
    }
    if (k == Length::Unknown) {
      // Unknown length: the shortest run with a good CRC.
      bool taken = false;
      // The CRC is carried forward one byte at a time, so each prefix is tested without starting
      // over; the first prefix of six or more bytes that leaves 0 is taken as the frame.
      uint16_t crc = 0xFFFF;
      for (size_t n = 1; n <= rx_.size() && !taken; ++n) {
        crc = fw::Crc16Modbus(rx_.data() + n - 1, 1, crc);
        if (n >= 6 && crc == 0) {
          TakeFrame(n);
          taken = true;
        }
      }
      if (taken) continue;
    }
    // Still waiting for more: unless a whole frame already follows, which
    // means the bytes in front of it were stray.
    size_t at = 1;
    for (; at < rx_.size(); ++at)
      if (CompleteFrameAt(at)) break;
    if (at < rx_.size()) {
      stats_.bytesDiscarded += at;
      rx_.erase(rx_.begin(), rx_.begin() + std::ptrdiff_t(at));
      continue;
    }
    // A partial frame of known length waits for its bytes or a pause; unknown data is capped at
    // kMaxUnknown bytes by shifting off the oldest.
    if (rx_.size() > kMaxUnknown && k == Length::Unknown) {
      rx_.erase(rx_.begin());
      ++stats_.bytesDiscarded;
      continue;
    }
    return;
  }
}

void Installation::TakeFrame(size_t length) {
  // The frame is copied out and removed before Dispatch, since Dispatch can clear rx_ (on a power
  // loss or restart) and parsing then continues on whatever remains.
  Bytes frame(rx_.begin(), rx_.begin() + std::ptrdiff_t(length));
  rx_.erase(rx_.begin(), rx_.begin() + std::ptrdiff_t(length));
  Dispatch(frame);
}

bool Installation::Silenced() const {
  const uint64_t t = port_.NowNs() - startNs_;
  for (const FaultConfig::Silence& s : config_.faults.silences) {
    const uint64_t from = uint64_t(s.fromMs) * kMs;
    // Windows count from the start of the run; a window with forMs 0 never ends.
    if (t >= from && (s.forMs == 0 || t < from + uint64_t(s.forMs) * kMs)) return true;
  }
  return false;
}

bool Installation::PowerLossAt(uint32_t kind) {
  for (const FaultConfig::PowerLoss& p : config_.faults.powerLosses) {
    // The caller has already counted this request, so nth 1 means the first request of the kind.
    if (p.nth != 0 && p.kind == kind && stats_.requestsByKind[kind] == p.nth) {
      Log("fault: power lost at " + KindName(kind) + " #" + std::to_string(p.nth));
      LosePower(p.offMs, p.unit);
      // Only a loss on the connected unit stops the request; when a remote loses power the request
      // still goes ahead.
      if (p.unit == 0 || p.unit == connected_->Config().unitId) return true;
    }
  }
  return false;
}

void Installation::Dispatch(const Bytes& frame) {
  // Requests are counted before silences and drops are checked, so those count toward each fault's
  // nth as well.
  ++stats_.requests;
  const bool proxied = IsProxyFrame(frame);
  Bytes body;
  // The body drops the seven-byte proxy prefix, the two-byte length header, or nothing, and always
  // the two CRC bytes.
  if (proxied) body.assign(frame.begin() + 7, frame.end() - 2);
  else if (frame[0] == fw::wire::kLengthHeader) body.assign(frame.begin() + 2, frame.end() - 2);
  else body.assign(frame.begin(), frame.end() - 2);
  const uint32_t kind = KindOf(body);
  ++stats_.requestsByKind[kind];
  Log("RX " + std::to_string(rxRate_.baud) + (proxied ? " proxy " : " ") + Hex(frame));
  if (body.size() < 2) return;
  if (Silenced()) {
    Log("silent (fault)");
    return;
  }
  if (PowerLossAt(kind)) return;
  for (const FaultConfig::DropReply& d : config_.faults.dropRequests) {
    if (d.kind == kind && d.nth == stats_.requestsByKind[kind]) {
      Log("fault: request " + KindName(kind) + " #" + std::to_string(d.nth) + " lost");
      return;
    }
  }
  if (proxied) {
    ForwardProxy(frame);
    return;
  }
  Unit& c = *connected_;
  if (c.Addressed(body[0])) {
    if (c.State() == UnitState::Software) {
      // While in software, the installation-level calls take precedence; any code they do not
      // handle goes to the unit itself.
      if (auto r = InstallationCall(body)) {
        SendLater(ProcessingNs(c), fw::wire::BuildReply(r->body, false), c.AnswerRate(rxRate_), &c, r->after,
                  kind);
        return;
      }
    }
    Answer(c, body, rxRate_, 0);
    return;
  }
  // Other addresses go to the remotes only while the connected unit runs its software; address 240
  // is never passed on.
  if (c.State() != UnitState::Software || body[0] == 240) return;
  // Requests for the other units of the installation go out on the bus.
  for (auto& r : remotes_) {
    if (r->State() == UnitState::Software && r->Addressed(body[0])) {
      auto reply = r->Handle(body, r->ListenRate());
      if (!reply) {
        Log("no reply from remote unit " + std::to_string(body[0]));
        return;
      }
      // A remote's request to reset the installation becomes a software restart, so it is not
      // applied as a restart of every unit.
      if (reply->after.kind == AfterReply::ResetInstallation) reply->after.kind = AfterReply::RestartSoftware;
      // The answer costs both units' processing time and the bus delay, and it reaches the host at
      // the rate the connected unit answers on.
      uint64_t delay = ProcessingNs(c) + uint64_t(config_.busDelayMs) * kMs + ProcessingNs(*r);
      SendLater(delay, fw::wire::BuildReply(reply->body, false), c.AnswerRate(rxRate_), r.get(), reply->after,
                kind);
      return;
    }
  }
}

void Installation::Answer(Unit& unit, const Bytes& request, const LineRate& heard, uint64_t extraNs) {
  auto reply = unit.Handle(request, heard);
  if (!reply) {
    Log("no reply");
    return;
  }
  // The unit's own work time for this request and any extra delay add to its processing time.
  SendLater(ProcessingNs(unit) + extraNs + reply->workNs, fw::wire::BuildReply(reply->body, false), unit.AnswerRate(heard), &unit,
            reply->after, KindOf(request));
}

std::optional<Reply> Installation::InstallationCall(const Bytes& rq) {
  if (rq.size() < 4 || rq[1] != 0x45) return std::nullopt;
  const uint16_t code = GetU16(rq, 2);
  const UnitConfig& c = connected_->Config();
  // Each reply starts by echoing the address, 'E' and the two code bytes.
  Bytes r(rq.begin(), rq.begin() + 4);
  switch (code) {
    case 0x1017: {
      // Lists the remotes that run their software, count first and then their ids, and only for
      // connected software version 600 or later.
      if (rq.size() != 4 || c.softwareVersion < 600) return std::nullopt;
      Bytes list;
      for (auto& u : remotes_)
        if (u->State() == UnitState::Software) list.push_back(u->Config().unitId);
      r.push_back(uint8_t(list.size()));
      r.insert(r.end(), list.begin(), list.end());
      return Reply{r, {}};
    }
    case 0x1018:
      if (rq.size() != 4) return std::nullopt;
      return Reply{r, {AfterReply::ResetInstallation}};
    case 0x103C: {
      if (rq.size() != 4 || !config_.proxy) return std::nullopt;
      const Unit* found = nullptr;
      for (auto& u : remotes_) {
        UnitState s = u->State();
        // A remote in its boot loader, boot window or programmer is preferred over one running
        // software; within each group the first in list order wins.
        if ((s == UnitState::BootLoader || s == UnitState::BootWindow || s == UnitState::Programmer) && !found)
          found = u.get();
      }
      for (auto& u : remotes_)
        if (u->State() == UnitState::Software && !found) found = u.get();
      if (!found) {
        // Both this reply and the found one are 12 bytes: echo 4, status, port, rate 4, id, flag.
        r.push_back(1);  // nothing found; the other fields stay 0
        r.resize(12, 0);
        return Reply{r, {}};
      }
      const bool inBootLoader = found->State() != UnitState::Software;
      r.push_back(0);
      r.push_back(found->Config().port);
      PutU32(r, PortRate(found->Config().port));
      // A unit found outside its software reports id 1 and flag 1.
      r.push_back(inBootLoader ? 1 : found->Config().unitId);
      r.push_back(inBootLoader ? 1 : 0);
      return Reply{r, {}};
    }
    case 0x103D: {
      if (rq.size() != 9 || !config_.proxy) return std::nullopt;
      const uint8_t port = rq[4];
      const uint32_t rate = GetU32(rq, 5);
      bool known = false;
      // The rate must equal one of the eight rates UnitRateByIndex gives for indexes 1 to 8, and
      // the port must already have an entry; only then is it changed.
      for (int i = 1; i <= 8; ++i) known = known || UnitRateByIndex(i) == rate;
      const bool ok = known && portRates_.count(port) != 0;
      if (ok) portRates_[port] = rate;
      r.insert(r.end(), rq.begin() + 4, rq.begin() + 9);
      r.push_back(ok ? 0 : 1);
      Log("proxy port " + std::to_string(port) + (ok ? " now at " : " refuses ") + std::to_string(rate));
      return Reply{r, {}};
    }
    case 0x103E:
      if (rq.size() != 4 || !config_.proxy) return std::nullopt;
      // The proxy opens only when there are remote units to reach.
      proxyOpen_ = !remotes_.empty();
      r.push_back(proxyOpen_ ? 0 : 1);
      Log(proxyOpen_ ? "proxy open" : "proxy refused: no remote units");
      return Reply{r, {}};
    case 0x103F:
      if (rq.size() != 4 || !config_.proxy) return std::nullopt;
      proxyOpen_ = false;
      r.push_back(0);
      Log("proxy closed");
      return Reply{r, {}};
    default:
      return std::nullopt;
  }
}

void Installation::ForwardProxy(const Bytes& frame) {
  Unit& c = *connected_;
  // The unit id in byte 2 must be the connected unit's, and the proxy must be open.
  if (c.State() != UnitState::Software || !proxyOpen_ || frame[2] != c.Config().unitId) {
    Log("proxy frame ignored (proxy not open)");
    return;
  }
  const uint8_t port = frame[5];
  Bytes body(frame.begin() + 7, frame.end() - 2);
  LineRate bus;
  bus.baud = PortRate(port);
  for (auto& r : remotes_) {
    // Only the first remote on the port that takes the body's address answers.
    if (r->Config().port != port || !r->Addressed(body[0])) continue;
    if (!r->Hears(bus)) {
      Log("remote unit does not hear " + std::to_string(bus.baud) + " on port " + std::to_string(port));
      return;
    }
    auto reply = r->Handle(body, bus);
    if (!reply) {
      Log("no reply from remote unit through proxy");
      return;
    }
    if (reply->after.kind == AfterReply::ResetInstallation) reply->after.kind = AfterReply::RestartSoftware;
    Bytes out = fw::wire::BuildReply(reply->body, true, fw::wire::ProxyHeader{frame[2], port});
    // Bus time is the request and reply bodies plus four bytes, at the byte time of the port's
    // current rate.
    uint64_t busNs = uint64_t(body.size() + reply->body.size() + 4) * ByteTimeNs(bus);
    SendLater(ProcessingNs(c) + busNs + ProcessingNs(*r), out, c.AnswerRate(rxRate_), r.get(), reply->after,
              KindOf(body));
    return;
  }
  Log("no unit answers on proxy port " + std::to_string(port));
}

uint64_t Installation::ProcessingNs(const Unit& unit) const { return uint64_t(unit.Config().processingUs) * 1000u; }

void Installation::SendLater(uint64_t delayNs, Bytes frame, LineRate rate, Unit* unit, AfterReply after,
                             uint32_t kind) {
  // The fixed reply delay of the fault settings is added to every reply scheduled here.
  delayNs += uint64_t(config_.faults.replyDelayMs) * kMs;
  uint64_t epoch = unit->Epoch();
  port_.After(delayNs, [this, frame = std::move(frame), rate, unit, after, kind, epoch] {
    if (unit->Epoch() != epoch) return;  // restarted or lost power meanwhile
    // Replies are counted by kind when due, so a dropped, late or swapped reply still takes its
    // number.
    uint64_t n = ++stats_.repliesByKind[kind];
    for (const FaultConfig::DropReply& d : config_.faults.dropReplies) {
      if (d.kind == kind && d.nth == n) {
        ++stats_.repliesDropped;
        Log("fault: reply " + KindName(kind) + " #" + std::to_string(n) + " dropped");
        // A dropped reply still has its action applied after the time its bytes would have taken,
        // so the unit changes state as though it had been sent.
        const uint64_t gone = uint64_t(frame.size()) * ByteTimeNs(rate);
        if (after.kind != AfterReply::None)
          port_.After(gone, [this, unit, after, epoch] {
            if (unit->Epoch() == epoch) Apply(unit, after);
          });
        return;
      }
    }
    Bytes out = frame;
    for (const FaultConfig::ReplyFault& f : config_.faults.replyFaults) {
      if (f.kind != kind || f.nth != n) continue;
      Log("fault: reply " + KindName(kind) + " #" + std::to_string(n) + " " +
          (f.what == FaultConfig::ReplyFault::Corrupt ? "damaged" : f.what == FaultConfig::ReplyFault::Late ? "late" : "swapped"));
      // Flips the lowest bit of the middle byte; an 8-byte frame loses bit 0 of byte 4.
      if (f.what == FaultConfig::ReplyFault::Corrupt) out[out.size() / 2] ^= 0x01;
      if (f.what == FaultConfig::ReplyFault::Late) {
        port_.After(uint64_t(f.lateMs) * kMs, [this, out, rate, unit, after, epoch] {
          if (unit->Epoch() == epoch) SendNow(out, rate, unit, after);
        });
        return;
      }
      if (f.what == FaultConfig::ReplyFault::Swap) {
        // A swapped reply is held and sent right after the next reply that goes out from here, so
        // the two arrive in reverse order.
        held_ = Held{out, rate, unit, after};
        return;
      }
    }
    SendNow(out, rate, unit, after);
    if (held_) {
      Held h = std::move(*held_);
      held_.reset();
      SendNow(h.frame, h.rate, h.unit, h.after);
    }
  });
}

Bytes Installation::FaultBytes(const Bytes& in) {
  const FaultConfig& f = config_.faults;
  // With all three rates at zero nothing is drawn from random_, and the frame goes out as it is.
  if (f.lossRate <= 0 && f.corruptRate <= 0 && f.insertRate <= 0) return in;
  Bytes out;
  for (uint8_t b : in) {
    if (random_.Chance(f.lossRate)) {
      ++stats_.faultsInjected;
      Log("fault: byte " + Hex(&b, 1) + " lost on the way out");
      continue;
    }
    if (random_.Chance(f.corruptRate)) {
      ++stats_.faultsInjected;
      b = uint8_t(b ^ (1u << (random_.Next() % 8)));
      Log("fault: byte corrupted on the way out");
    }
    out.push_back(b);
    if (random_.Chance(f.insertRate)) {
      ++stats_.faultsInjected;
      out.push_back(random_.Byte());
      Log("fault: byte inserted on the way out");
    }
  }
  return out;
}

void Installation::SendNow(const Bytes& frame, const LineRate& rate, Unit* unit, const AfterReply& after) {
  Bytes bytes = FaultBytes(frame);
  const uint64_t now = port_.NowNs();
  // Transmissions queue on txFreeNs_: one starts no earlier than the end of the one before, so ten
  // bytes at byte time T, sent while the line is busy for another 2T, end 12T from now.
  const uint64_t start = std::max(now, txFreeNs_);
  const uint64_t end = start + uint64_t(bytes.size()) * ByteTimeNs(rate);
  txFreeNs_ = end;
  ++stats_.replies;
  stats_.bytesOut += bytes.size();
  Log("TX " + std::to_string(rate.baud) + " " + Hex(bytes));
  port_.Transmit(bytes, rate);
  if (after.kind != AfterReply::None) {
    uint64_t epoch = unit->Epoch();
    // The action after a reply waits until its last byte has left, and is skipped if the unit
    // restarted meanwhile.
    port_.After(end - now, [this, unit, after, epoch] {
      if (unit->Epoch() == epoch) Apply(unit, after);
    });
  }
}

void Installation::Apply(Unit* unit, const AfterReply& after) {
  if (after.kind == AfterReply::ResetInstallation) {
    Log("restarting the installation");
    // Resetting the installation restarts every unit and forgets the proxy and any partial input,
    // whichever unit asked for it.
    connected_->Restart(false);
    for (auto& r : remotes_) r->Restart(false);
    proxyOpen_ = false;
    rx_.clear();
    return;
  }
  unit->Apply(after);
  if (after.kind == AfterReply::ChangeRate)
    Log("unit " + std::to_string(unit->Config().unitId) + " now at " + std::to_string(after.rate));
  // When the connected unit itself is now starting, its partial input and proxy state are
  // forgotten as on a power loss.
  if (unit == connected_.get() && unit->State() == UnitState::Starting) {
    Log("connected unit restarting");
    proxyOpen_ = false;
    rx_.clear();
  }
}

}  // namespace sim
