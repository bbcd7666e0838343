// Programmer download throughput per way of writing RAM, on the simulated
// line and virtual time (exact wire time, not host speed), for the largest
// carried programmer at two line rates.
//
// Each figure is the payload rate of the write phase (from the download's
// own statistics: first block to last acknowledgement) as a fraction of the
// line's byte rate baud / 11 (8 data bits, 2 stop bits), beside the bound
// the protocol itself sets:
//   plain       one block per exchange: request + reply + the unit's turnaround
//   overlapped  the window keeps the line busy: request bytes only
//   buffered    chunks as overlapped, plus one commit exchange per record
// The stand-in unit answers each request after a fixed turnaround (stated in
// the output); the program side costs no time on the virtual clock.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connect/connection.h"
#include "frame/frame.h"
#include "link/serial_link.h"
#include "program/download.h"
#include "platform/settings.h"
#include "program/images/catalogue.h"
#include "sim/line_driver.h"
#include "sim/programmer.h"
#include "testdev/simulated_line.h"

namespace {

constexpr uint32_t kTurnaroundUs = 500;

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
class NoSettings : public fw::Settings {
 public:
  std::string Read(const std::string&) override { return {}; }
  bool Write(const std::string&, const std::string&) override { return true; }
};
class Capture : public fw::LogSink {
 public:
  void Put(std::string_view b) override { text += b; }
  std::string text;
};

enum class Way { kPlain, kPlainLarge, kOverlapped, kBuffered };

void Put32(std::vector<uint8_t>& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(uint8_t(v >> shift));
}

// The programmer's bytes in records of `size` bytes.
std::vector<uint8_t> Recut(const sim::ProgrammerImage& image, int size) {
  std::vector<uint8_t> s;
  Put32(s, image.entry);
  Put32(s, uint32_t(image.bytes.size()));
  auto it = image.bytes.begin();
  while (it != image.bytes.end()) {
    const uint32_t start = it->first;
    std::vector<uint8_t> payload;
    while (it != image.bytes.end() && int(payload.size()) < size && it->first == start + payload.size()) {
      payload.push_back(it->second);
      ++it;
    }
    Put32(s, start);
    s.push_back(uint8_t(payload.size() >> 8));
    s.push_back(uint8_t(payload.size()));
    s.insert(s.end(), payload.begin(), payload.end());
  }
  Put32(s, 0xFFFFFFFFu);
  return s;
}

struct Figures {
  bool ok = false;
  uint32_t bytesSent = 0;
  uint32_t ms = 0;
};

Figures Run(const sim::ProgrammerImage& image, Way way, int32_t baud, int recordSize) {
  sim::InstallationConfig config;
  config.connected.unitId = 5;
  config.connected.mcuType = 6;
  config.connected.bootLoaderRelease = 23;
  config.connected.bootLoaderBufferSize = 1024;
  config.connected.startState = sim::UnitState::BootLoader;
  config.connected.rate = 115200;
  config.connected.processingUs = kTurnaroundUs;

  fw::Options options;
  options.debugOn = true;
  options.yesToPrompts = true;
  QuietConsole console;
  fw::VirtualClock clock;
  NoEnvironment env;
  fw::Frame frame(options, console, clock, env);
  Capture log;
  frame.out.AttachLog(&log);
  fw::SimulatedPorts ports(clock);
  fw::SimulatedLine& line = ports.Add(1);
  sim::LineDriver driver(line, config);
  driver.Start();
  fw::SerialLink link(frame, ports);
  link.PortNumber = 1;
  link.ConnectionBaudRate = 115200;
  link.ProgrammerBaudRate = baud;
  if (!link.OpenPort()) return {};
  link.SetReplyTimeout(100);
  fw::Rpc rpc(frame, link);
  NoSettings settings;
  fw::Connection c(rpc, settings);
  c.overlappedActive = way == Way::kOverlapped;
  c.bufferedProtocol = way == Way::kBuffered;
  fw::UnitInfo unit;
  unit.Mode = fw::modeCorvantaBootLoader;
  unit.McuType = 6;
  unit.BootLoaderVersion = 4;
  unit.BootLoaderRelease = 23;
  unit.BufferSize = 1024;

  const auto stream = Recut(image, recordSize);
  Figures f;
  try {
    f.ok = fw::DownloadProgrammer(c, unit, fw::ImageRef{stream.data(), uint32_t(stream.size())}, image.name) &&
           driver.installation().Connected().RunningProgrammer() == image.name;
  } catch (const fw::ProgramExit&) {
    f.ok = false;
  }
  const size_t at = log.text.find("Bytes sent = ");
  if (at != std::string::npos) {
    f.bytesSent = uint32_t(std::stoul(log.text.substr(at + 13)));
    const size_t t = log.text.find(" : Time = ", at);
    f.ms = uint32_t(std::stoul(log.text.substr(t + 10)));
  }
  frame.out.DetachLog();
  return f;
}

// Payload bytes per second the protocol allows at most.
double Bound(Way way, double baud, int recordSize, size_t payload) {
  const double byteS = 11.0 / baud;
  const double turn = kTurnaroundUs * 1e-6;
  const double crc = 2;
  switch (way) {
    case Way::kPlain:
      return recordSize / ((9 + recordSize + crc + 9 + crc) * byteS + turn);
    case Way::kPlainLarge:
      return recordSize / ((10 + recordSize + crc + 10 + crc) * byteS + turn);
    case Way::kOverlapped:
      return recordSize / ((9 + recordSize + crc) * byteS);
    case Way::kBuffered: {
      const double records = double(payload) / recordSize;
      const double chunks = double(payload) / 128.0;
      const double seconds = chunks * (7 + 128 + crc) * byteS + records * ((10 + crc) * 2 * byteS + turn) +
                             turn + 9 * byteS;  // the last chunk's acknowledgement before the commit
      return double(payload) / seconds;
    }
  }
  return 0;
}

}  // namespace

int main() {
  const sim::ProgrammerImage* largest = nullptr;
  for (const auto& p : sim::CarriedProgrammers())
    if (!largest || p.bytes.size() > largest->bytes.size()) largest = &p;
  if (!largest) return 1;
  const size_t payload = largest->bytes.size();
  std::printf("Programmer download: %s, %zu payload bytes; unit turnaround %u us per request\n",
              largest->name.c_str(), payload, kTurnaroundUs);
  std::printf("%-22s %8s %6s %8s %10s %10s %9s\n", "way", "baud", "ok", "ms", "payload/s", "of baud/11", "of bound");
  struct Row {
    const char* name;
    Way way;
    int recordSize;
  };
  const Row rows[] = {
      {"plain 128", Way::kPlain, 128},
      {"plain large 1024", Way::kPlainLarge, 1024},
      {"overlapped window 8", Way::kOverlapped, 128},
      {"buffered 1024", Way::kBuffered, 1024},
  };
  for (int32_t baud : {115200, 921600}) {
    for (const Row& r : rows) {
      Figures f = Run(*largest, r.way, baud, r.recordSize);
      const double rate = f.ms ? double(payload) * 1000.0 / f.ms : 0;
      const double line = baud / 11.0;
      const double bound = Bound(r.way, baud, r.recordSize, payload);
      std::printf("%-22s %8d %6s %8u %10.0f %9.1f%% %8.1f%%   (bound %.1f%% of baud/11)\n", r.name, baud,
                  f.ok ? "yes" : "NO", f.ms, rate, 100.0 * rate / line, 100.0 * rate / bound, 100.0 * bound / line);
    }
  }
  return 0;
}
