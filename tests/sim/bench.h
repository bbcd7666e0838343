// Test benches for the stand-in unit.
//
// DirectBench: the installation with a bare port on a virtual clock; a
// request's bytes are handed over at once and the reply's bytes collected.
// LineBench: the installation on the far end of a simulated line, with a
// client on the host end that builds its requests with the link's helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/wire.h"
#include "platform/clock.h"
#include "testdev/simulated_line.h"
#include "sim/installation.h"
#include "sim/line_driver.h"

namespace simtest {

using sim::Bytes;

constexpr uint64_t kMs = 1'000'000;

inline sim::LineRate Rate(uint32_t baud, bool even = false) {
  sim::LineRate r;
  r.baud = baud;
  r.parity = even;
  r.even = even;
  return r;
}

class DirectBench : public sim::Port {
 public:
  explicit DirectBench(sim::InstallationConfig config) {
    installation = std::make_unique<sim::Installation>(std::move(config), *this);
    installation->SetLogger([this](const std::string& line) { log.push_back(line); });
    installation->Start();
  }

  uint64_t NowNs() override { return clock.NowNs(); }
  void After(uint64_t delayNs, std::function<void()> fn) override { clock.ScheduleIn(delayNs, std::move(fn)); }
  void Transmit(const Bytes& bytes, const sim::LineRate& rate) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    outRate = rate;
  }
  void SetCts(bool on) override { cts = on; }

  // Sends raw bytes at a rate and returns everything sent back within waitMs.
  Bytes Raw(const Bytes& bytes, uint32_t baud, uint32_t waitMs = 50) {
    out.clear();
    for (uint8_t b : bytes) installation->Receive(b, Rate(baud));
    clock.AdvanceNs(uint64_t(waitMs) * kMs);
    return out;
  }

  // One request body (CRC added); the reply body with its CRC checked and
  // removed, or nothing when no intact reply came.
  std::optional<Bytes> Call(const Bytes& body, uint32_t baud, uint32_t waitMs = 50) {
    Bytes reply = Raw(fw::wire::BuildRequest(body, false), baud, waitMs);
    if (reply.empty()) return std::nullopt;
    auto parsed = fw::wire::ParseFrame(reply.data(), reply.size());
    if (!parsed) {
      ADD_FAILURE() << "reply with a bad frame: " << sim::Hex(reply);
      return std::nullopt;
    }
    return parsed->body;
  }

  fw::VirtualClock clock;
  std::unique_ptr<sim::Installation> installation;
  Bytes out;
  sim::LineRate outRate;
  bool cts = false;
  std::vector<std::string> log;
};

// A host-end client on a simulated line.
class LineBench {
 public:
  explicit LineBench(sim::InstallationConfig config, uint32_t hostBaud = 115200)
      : line(clock), driver(line, std::move(config)) {
    driver.installation().SetLogger([this](const std::string& l) { log.push_back(l); });
    driver.Start();
    Open(hostBaud);
  }

  void Open(uint32_t baud, bool even = false) {
    if (port) port->Close();
    fw::PortSettings s;
    s.baudRate = baud;
    s.parityOn = even;
    s.evenParity = even;
    fw::PortError error;
    port = line.OpenHost(s, {}, error);
    ASSERT_TRUE(port) << error.message;
  }

  // Changes the host's rate in place (as the link's direct rate change does).
  void Configure(uint32_t baud) {
    fw::PortSettings s;
    s.baudRate = baud;
    port->Configure(s);
  }

  // Writes a frame and collects what comes back until the line has been
  // quiet for quietMs (or waitMs have passed).
  Bytes Exchange(const Bytes& frame, uint32_t waitMs = 200, uint32_t quietMs = 20) {
    if (!frame.empty()) port->Write(frame.data(), frame.size());
    Bytes got;
    const uint64_t end = clock.NowNs() + uint64_t(waitMs) * kMs;
    uint64_t lastByte = 0;
    while (clock.NowNs() < end) {
      uint8_t buf[256];
      int32_t n = port->Read(buf, sizeof buf);
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
        lastByte = clock.NowNs();
        continue;
      }
      if (!got.empty() && clock.NowNs() - lastByte >= uint64_t(quietMs) * kMs) break;
      clock.AdvanceNs(kMs / 4);
    }
    return got;
  }

  std::optional<Bytes> Call(const Bytes& body, uint32_t waitMs = 200) {
    Bytes reply = Exchange(fw::wire::BuildRequest(body, false), waitMs);
    auto parsed = fw::wire::ParseFrame(reply.data(), reply.size());
    if (!parsed) return std::nullopt;
    return parsed->body;
  }

  std::optional<Bytes> ProxyCall(const Bytes& body, uint8_t proxyAddress, uint8_t proxyPort, uint32_t waitMs = 300) {
    Bytes reply = Exchange(fw::wire::BuildRequest(body, true, fw::wire::ProxyHeader{proxyAddress, proxyPort}), waitMs);
    auto parsed = fw::wire::ParseFrame(reply.data(), reply.size(), true, fw::wire::kProxyReplyMark);
    if (!parsed) return std::nullopt;
    EXPECT_EQ(parsed->proxy->address, proxyAddress);
    EXPECT_EQ(parsed->proxy->port, proxyPort);
    return parsed->body;
  }

  void Wait(uint32_t ms) { clock.AdvanceNs(uint64_t(ms) * kMs); }

  sim::Installation& installation() { return driver.installation(); }

  fw::VirtualClock clock;
  fw::SimulatedLine line;
  sim::LineDriver driver;
  std::unique_ptr<fw::SerialPort> port;
  std::vector<std::string> log;
};

// Request bodies.
inline Bytes Rq(uint8_t address, uint16_t code, Bytes args = {}) {
  Bytes b;
  b.reserve(4 + args.size());
  b.push_back(address);
  b.push_back(0x45);
  b.push_back(uint8_t(code >> 8));
  b.push_back(uint8_t(code));
  for (uint8_t a : args) b.push_back(a);
  return b;
}
inline Bytes Ping(uint8_t address) { return Bytes{address, 'A'}; }

}  // namespace simtest
