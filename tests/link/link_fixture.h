// A serial link on a simulated line in virtual time, with a scripted far
// end that answers requests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "link/serial_link.h"
#include "link/wire.h"
#include "testdev/simulated_line.h"
#include "support/fake_console.h"
#include "support/fake_environment.h"

namespace fwtest {

using Bytes = std::vector<uint8_t>;

// Collects every level (the log sees them all) without time stamps.
class CollectingLog : public fw::LogSink {
 public:
  void Put(std::string_view bytes) override { text += bytes; }
  std::string text;
};

// The far end: collects request bytes; once `requestSize` bytes (or a whole
// length-framed frame) are in, hands them to `answer`, whose result is sent
// back after `turnaroundUs`.
class ScriptedFarEnd {
 public:
  explicit ScriptedFarEnd(fw::SimulatedLine& line) : line_(line) {
    line_.SetReceiver([this](uint8_t b) { OnByte(b); });
  }
  size_t requestSize = 0;  // 0: length-framed requests only
  uint32_t turnaroundUs = 500;
  std::function<Bytes(const Bytes& request)> answer;
  std::vector<Bytes> requests;  // every complete request seen
  Bytes received;               // every byte seen
  Bytes pending;

 private:
  void OnByte(uint8_t b) {
    received.push_back(b);
    pending.push_back(b);
    size_t whole = fw::wire::LengthFramedSize(pending.data(), pending.size());
    if (whole == 0) whole = requestSize;
    if (whole == 0 || pending.size() < whole) return;
    Bytes request(pending.begin(), pending.begin() + std::ptrdiff_t(whole));
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(whole));
    requests.push_back(request);
    if (!answer) return;
    Bytes reply = answer(request);
    if (reply.empty()) return;
    line_.clock().ScheduleIn(uint64_t(turnaroundUs) * 1000u, [this, reply] { line_.Send(reply); });
  }
  fw::SimulatedLine& line_;
};

class LinkFixture : public ::testing::Test {
 protected:
  LinkFixture() : ports(clock), frame(options, console, clock, env), line(ports.Add(3)), far(line) {
    options.packetTraceDepth = 1;
    options.yesToPrompts = true;
    frame.out.AttachLog(&log);
    link = std::make_unique<fw::SerialLink>(frame, ports);
    link->PortNumber = 3;
    link->SetReplyTimeout(100);
    line.SetRate(19200, false, false, 2);
  }

  void Open() { ASSERT_TRUE(link->OpenPort()); }

  // One exchange as callers make it: body out, reply of n bytes read whole.
  std::optional<Bytes> Exchange(const Bytes& body, int32_t n) {
    link->StartPacket();
    for (uint8_t b : body) link->PutPacketByte(b);
    link->SendPacket(int32_t(body.size()));
    if (!link->RecvPacket(n)) return std::nullopt;
    Bytes reply;
    for (int32_t i = 0; i < n; ++i) reply.push_back(link->GetPacketByte());
    if (!link->FinishRecvPacket()) return std::nullopt;
    return reply;
  }

  void Put(const Bytes& body) {
    link->StartPacket();
    for (uint8_t b : body) link->PutPacketByte(b);
  }

  bool Logged(const std::string& text) const { return log.text.find(text) != std::string::npos; }

  fw::VirtualClock clock;
  fw::SimulatedPorts ports;
  fw::Options options;
  FakeConsole console;
  FakeEnvironment env;
  fw::Frame frame;
  CollectingLog log;
  fw::SimulatedLine& line;
  ScriptedFarEnd far;
  std::unique_ptr<fw::SerialLink> link;
};

}  // namespace fwtest
