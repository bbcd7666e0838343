// Payload rate of stop-and-wait exchanges over the simulated line, as a
// fraction of the line's limit (baud / 11 bytes per second for 8N2).
// Virtual time: the figures are exact wire time, not host speed.
//
// Two receive strategies are compared: waiting for readability with the
// 10 ms bound (what the link does) and a blind 10 ms sleep between looks.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "frame/frame.h"
#include "link/serial_link.h"
#include "link/wire.h"
#include "testdev/simulated_line.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Run drives numbered requests through a SerialLink over one simulated line on a virtual clock. A
// receiver callback stands in for the unit: once a whole request has arrived it builds a reply and
// schedules it after the turnaround. Each exchange sends one packet, waits for the reply and reads
// it out, and only exchanges whose reply checks out carry payload into the rate. With blind set,
// the link opens ports through BlindOpener, whose BlindPort forwards everything except the
// readability wait. main prints every combination of rate, direction and wait.
class QuietConsole : public fw::Console {
 public:
  void Write(std::string_view) override {}
  void WriteError(std::string_view) override {}
  int ReadKey() override { return -1; }
  bool KeyWaiting() override { return false; }
};

class NoEnvironment : public fw::Environment {
 public:
  std::string Get(const std::string&) override { return {}; }
};

// A port that sleeps the whole bound before every look.
class BlindPort : public fw::SerialPort {
 public:
  BlindPort(std::unique_ptr<fw::SerialPort> inner, fw::Clock& clock) : inner_(std::move(inner)), clock_(clock) {}
  bool IsOpen() const override { return inner_->IsOpen(); }
  bool Configure(const fw::PortSettings& s) override { return inner_->Configure(s); }
  int32_t Read(uint8_t* d, size_t n) override { return inner_->Read(d, n); }
  int32_t Write(const uint8_t* s, size_t n) override { return inner_->Write(s, n); }
  bool Flush() override { return inner_->Flush(); }
  bool Cts() override { return inner_->Cts(); }
  void Close() override { inner_->Close(); }
  // Sleeps the whole bound and then reports readable whether or not a byte came, so every look
  // costs the full 10 ms even when the reply landed early.
  bool WaitReadable(uint32_t ms) override {
    clock_.Sleep(ms);
    return true;
  }
  std::string LastErrorText() const override { return inner_->LastErrorText(); }

 private:
  std::unique_ptr<fw::SerialPort> inner_;
  fw::Clock& clock_;
};

// Wraps each port the inner opener gives; a failed open passes nullptr and the inner opener's
// error through.
class BlindOpener : public fw::PortOpener {
 public:
  BlindOpener(fw::PortOpener& inner, fw::Clock& clock) : inner_(inner), clock_(clock) {}
  std::unique_ptr<fw::SerialPort> Open(int n, const fw::PortSettings& s, int16_t t, const fw::PortTrace& tr,
                                       fw::PortError& e) override {
    auto port = inner_.Open(n, s, t, tr, e);
    return port ? std::make_unique<BlindPort>(std::move(port), clock_) : nullptr;
  }

 private:
  fw::PortOpener& inner_;
  fw::Clock& clock_;
};

struct Result {
  double fraction;
  double payloadPerSecond;
  double msPerExchange;
};

// readBlocks: the reply carries the payload; else the request does.
Result Run(uint32_t baud, bool blind, bool readBlocks, int exchanges, size_t payload, uint32_t turnaroundUs) {
  fw::VirtualClock clock;
  fw::SimulatedPorts ports(clock);
  fw::SimulatedLine& line = ports.Add(1);
  line.SetRate(baud, false, false, 2);
  QuietConsole console;
  NoEnvironment env;
  fw::Options options;
  fw::Frame frame(options, console, clock, env);
  BlindOpener blindOpener(ports, clock);
  // The cast gives both branches of the conditional one type, the opener base class.
  fw::SerialLink link(frame, blind ? static_cast<fw::PortOpener&>(blindOpener) : ports);
  link.PortNumber = 1;
  link.ConnectionBaudRate = int32_t(baud);
  link.SetReplyTimeout(100);

  // With 128 payload bytes: reading, the request is 8 bytes and the reply 132; writing, the
  // request is 136 bytes and the reply 5.
  const size_t requestBody = readBlocks ? 8 : 8 + payload;
  const size_t replyBody = readBlocks ? 4 + payload : 5;
  Bytes pending;
  line.SetReceiver([&](uint8_t b) {
    pending.push_back(b);
    // A request is taken as whole once its body and two more bytes (the CRC) have arrived.
    if (pending.size() < requestBody + 2) return;
    // The reply repeats the first four request bytes, which carry the exchange counter, and pads
    // the rest of its body with 0x5A.
    Bytes body(pending.begin(), pending.begin() + 4);
    pending.clear();
    body.resize(replyBody, 0x5A);
    Bytes reply = fw::wire::BuildReply(body, false);
    // The reply is captured by value because it is sent after this call returns; the turnaround is
    // turned from microseconds into nanoseconds.
    clock.ScheduleIn(uint64_t(turnaroundUs) * 1000u, [&line, reply] { line.Send(reply); });
  });
  if (!link.OpenPort()) return {0, 0, 0};

  uint64_t start = clock.NowNs();
  int good = 0;
  for (int i = 0; i < exchanges; ++i) {
    link.StartPacket();
    link.PutPacketByte(0x01);
    link.PutPacketByte(0x45);
    link.PutPacketByte(uint8_t(i >> 8));
    link.PutPacketByte(uint8_t(i));
    for (size_t k = 4; k < requestBody; ++k) link.PutPacketByte(uint8_t(k + size_t(i)));
    link.SendPacket(int32_t(requestBody));
    // A failed exchange still spends its time but adds no payload, which lowers the rate.
    if (!link.RecvPacket(int32_t(replyBody))) continue;
    for (size_t k = 0; k < replyBody; ++k) link.GetPacketByte();
    if (link.FinishRecvPacket()) ++good;
  }
  double seconds = double(clock.NowNs() - start) / 1e9;
  double rate = double(good) * double(payload) / seconds;
  // Milliseconds per exchange average over all exchanges, failed ones included.
  return {rate / (double(baud) / 11.0), rate, seconds * 1000.0 / exchanges};
}

}  // namespace

int main() {
  const int kExchanges = 2000;
  const size_t kPayload = 128;
  const uint32_t kTurnaroundUs = 200;
  std::printf("Stop-and-wait exchanges over the simulated line, %d exchanges, %zu payload bytes each,\n"
              "unit turnaround %u us. Fraction = payload bytes per second / (baud / 11).\n\n",
              kExchanges, kPayload, unsigned(kTurnaroundUs));
  std::printf("%-8s %-12s %-26s %12s %12s %10s\n", "baud", "direction", "receive wait", "payload B/s", "ms/exchange",
              "fraction");
  for (uint32_t baud : {115200u, 921600u}) {
    for (bool readBlocks : {true, false}) {
      for (bool blind : {false, true}) {
        Result r = Run(baud, blind, readBlocks, kExchanges, kPayload, kTurnaroundUs);
        std::printf("%-8u %-12s %-26s %12.0f %12.3f %10.3f\n", unsigned(baud), readBlocks ? "reply data" : "request data",
                    blind ? "blind 10 ms sleep" : "readable, <= 10 ms bound", r.payloadPerSecond, r.msPerExchange,
                    r.fraction);
      }
    }
  }
  // 128 / (128 + 8 + 2 + 4 + 2) = 128 / 144 = 0.889: the read direction's request and reply with
  // their CRCs.
  double ceiling = double(kPayload) / double(kPayload + 8 + 2 + 4 + 2);
  std::printf("\nFraming ceiling (payload / all bytes of one exchange, no turnaround): %.3f\n", ceiling);
  return 0;
}
