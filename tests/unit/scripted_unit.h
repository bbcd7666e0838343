// A small scripted unit on the far end of a simulated line, and the bench
// that connects a SerialLink and an Rpc to it on virtual time.
//
// The unit takes request frames apart with the shared wire helpers, records
// every request it heard (with the rate it heard it at), and answers with
// what the test's handler returns for that request code. It knows the
// request lengths per code by itself, so it does not lean on the program's
// own request building.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "link/serial_link.h"
#include "link/wire.h"
#include "testdev/simulated_line.h"
#include "support/fake_console.h"
#include "support/fake_environment.h"
#include "unit/rpc.h"

namespace unittest {

struct Heard {
  uint8_t address = 0;
  bool ping = false;  // [address 'A'] instead of [address 'E' code args]
  uint16_t code = 0;
  std::vector<uint8_t> args;
  uint32_t rate = 0;   // far-end rate when it arrived
  bool parity = false;
  uint64_t atNs = 0;

  uint32_t ArgU32(size_t at) const {
    return uint32_t(args.at(at)) << 24 | uint32_t(args.at(at + 1)) << 16 | uint32_t(args.at(at + 2)) << 8 |
           args.at(at + 3);
  }
};

// Reply body: the echoed header followed by the given fields.
inline std::vector<uint8_t> Echo(const Heard& h, std::vector<uint8_t> fields = {}) {
  std::vector<uint8_t> body;
  body.reserve(4 + fields.size());
  for (uint8_t b : {h.address, uint8_t(0x45), uint8_t(h.code >> 8), uint8_t(h.code)}) body.push_back(b);
  for (uint8_t b : fields) body.push_back(b);
  return body;
}

inline void PutU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
inline void PutU32(std::vector<uint8_t>& v, uint32_t x) {
  PutU16(v, uint16_t(x >> 16));
  PutU16(v, uint16_t(x));
}

class ScriptedUnit {
 public:
  // The full reply body for a request, or nothing to stay silent.
  using Handler = std::function<std::optional<std::vector<uint8_t>>(const Heard&)>;

  ScriptedUnit(fw::SimulatedLine& line, fw::VirtualClock& clock) : line_(line), clock_(clock) {
    line_.SetReceiver([this](uint8_t b) { Receive(b); });
    line_.SetFarTransmitDone([this] {
      if (pendingRate_) {
        SetRate(*pendingRate_);
        pendingRate_.reset();
      }
    });
    line_.SetHostStateListener([this](bool open) {
      if (open && followHost_) {
        const auto& s = line_.HostSettings();
        line_.SetRate(s.baudRate, s.parityOn, s.evenParity, s.stopBits);
      }
    });
  }

  void SetRate(uint32_t rate, bool evenParity = false) { line_.SetRate(rate, evenParity, evenParity, 2); }
  uint32_t Rate() const { return line_.FarSettings().baudRate; }
  // The far end takes every setting the host end opens with: it hears all.
  void FollowHost(bool on = true) { followHost_ = on; }
  // After the reply now being sent has left, the unit moves to `rate`.
  void MoveAfterReply(uint32_t rate) { pendingRate_ = rate; }

  void On(uint16_t code, Handler handler) { handlers_[code] = std::move(handler); }
  // Request length for a code the unit does not know by itself.
  void SetArgBytes(uint16_t code, size_t n) { argBytes_[code] = n; }
  // Pings of this address are answered with [address 'B'] while the rule holds.
  void AnswerPings(uint8_t address, std::function<bool(const Heard&)> rule = {}) {
    pingAddress_ = address;
    pingRule_ = std::move(rule);
  }

  std::vector<Heard> heard;
  uint32_t replyDelayUs = 300;

  std::vector<Heard> HeardCode(uint16_t code) const {
    std::vector<Heard> out;
    for (const Heard& h : heard)
      if (!h.ping && h.code == code) out.push_back(h);
    return out;
  }
  size_t Pings() const {
    size_t n = 0;
    for (const Heard& h : heard) n += h.ping;
    return n;
  }

 private:
  // Argument bytes after the header, by request code.
  size_t ArgBytes(uint16_t code) const {
    if (auto it = argBytes_.find(code); it != argBytes_.end()) return it->second;
    switch (code) {
      case 0x1013: return 1;
      case 0x1021: return 5;
      case 0x1022: return 4;
      case 0x1023: case 0x1090: return 1;
      case 0x1030: return 4;
      case 0x1035: return 8;
      case 0x1036: return 4;
      case 0x103B: return 1;
      case 0x103D: return 5;
      default: return 0;
    }
  }

  void Receive(uint8_t b) {
    // A pause between bytes starts a new frame.
    if (!buffer_.empty() && clock_.NowNs() - lastByteNs_ > 5'000'000) buffer_.clear();
    lastByteNs_ = clock_.NowNs();
    buffer_.push_back(b);
    for (;;) {
      if (buffer_.size() < 2) return;
      size_t need = 0;
      if (buffer_[1] == 'A') {
        need = 4;
      } else if (buffer_[1] == 0x45) {
        if (buffer_.size() < 4) return;
        need = 6 + ArgBytes(uint16_t(buffer_[2] << 8 | buffer_[3]));
      } else {
        buffer_.erase(buffer_.begin());
        continue;
      }
      if (buffer_.size() < need) return;
      if (!fw::wire::CrcGood(buffer_.data(), need)) {
        buffer_.erase(buffer_.begin());
        continue;
      }
      std::vector<uint8_t> frame(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(need));
      buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(need));
      Handle(frame);
    }
  }

  void Handle(const std::vector<uint8_t>& frame) {
    auto parsed = fw::wire::ParseFrame(frame.data(), frame.size());
    if (!parsed) return;
    const std::vector<uint8_t>& body = parsed->body;
    Heard h;
    h.address = body[0];
    h.rate = line_.FarSettings().baudRate;
    h.parity = line_.FarSettings().parityOn;
    h.atNs = clock_.NowNs();
    std::optional<std::vector<uint8_t>> reply;
    if (body[1] == 'A') {
      h.ping = true;
      heard.push_back(h);
      if (pingAddress_ && *pingAddress_ == h.address && (!pingRule_ || pingRule_(h)))
        reply = std::vector<uint8_t>{h.address, 'B'};
    } else {
      h.code = uint16_t(body[2] << 8 | body[3]);
      h.args.assign(body.begin() + 4, body.end());
      heard.push_back(h);
      auto it = handlers_.find(h.code);
      if (it != handlers_.end()) reply = it->second(h);
    }
    if (!reply) return;
    std::vector<uint8_t> bytes = fw::wire::BuildReply(*reply, false);
    clock_.ScheduleIn(uint64_t(replyDelayUs) * 1000u, [this, bytes] { line_.Send(bytes); });
  }

  fw::SimulatedLine& line_;
  fw::VirtualClock& clock_;
  std::map<uint16_t, Handler> handlers_;
  std::map<uint16_t, size_t> argBytes_;
  std::optional<uint8_t> pingAddress_;
  std::function<bool(const Heard&)> pingRule_;
  std::vector<uint8_t> buffer_;
  uint64_t lastByteNs_ = 0;
  bool followHost_ = false;
  std::optional<uint32_t> pendingRate_;
};

// Program side and unit side on one virtual clock. Debug text goes to the
// console (-d), so traces can be read from console.out.
struct Bench {
  explicit Bench(int32_t rate = 115200) {
    options.debugOn = true;
    link.PortNumber = 1;
    link.ConnectionBaudRate = rate;
    unit.SetRate(uint32_t(rate));
    if (!link.OpenPort()) throw std::runtime_error("simulated port did not open");
    link.SetReplyTimeout(100);
  }

  // Runs f and returns the exit code of a fatal error, or -1 when none.
  template <class F>
  int ExitCode(F f) {
    try {
      f();
    } catch (const fw::ProgramExit& e) {
      return e.code;
    }
    return -1;
  }
  // What was written on the console since the last call, without the
  // packet layer's own trace lines ("[NO DATA]", "<SUPPRESS ...>" ...) and
  // without line ends at its start and end.
  std::string Take() {
    std::string text = console.out.substr(taken_);
    taken_ = console.out.size();
    std::string kept;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t end = text.find("\r\n", pos);
      std::string one = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      bool packetTrace = !one.empty() && (one[0] == '[' || one[0] == '<');
      if (!packetTrace) kept += one + (end == std::string::npos ? "" : "\r\n");
      if (end == std::string::npos) break;
      pos = end + 2;
    }
    // Whether a line end shows at either end depends on what came before
    // and after: the console holds a line end back until more text comes.
    while (kept.compare(0, 2, "\r\n") == 0) kept.erase(0, 2);
    while (kept.size() >= 2 && kept.compare(kept.size() - 2, 2, "\r\n") == 0) kept.resize(kept.size() - 2);
    return kept;
  }

  fw::Options options;
  fwtest::FakeConsole console;
  fw::VirtualClock clock;
  fwtest::FakeEnvironment env;
  fw::Frame frame{options, console, clock, env};
  fw::SimulatedPorts ports{clock};
  fw::SimulatedLine& line = ports.Add(1);
  ScriptedUnit unit{line, clock};
  fw::SerialLink link{frame, ports};
  fw::Rpc rpc{frame, link};

 private:
  size_t taken_ = 0;
};

}  // namespace unittest
