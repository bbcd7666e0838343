// MCU flash programming throughput on the simulated line (virtual time): the
// largest carried software image written into a stand-in unit, windowed
// (overlapped) and plain, at 115200 and 921600 baud, with the unit taking a
// stated time to write each block. Prints the payload rate against the
// protocol's bound and the host CPU time the run took.
//
// Bounds, in payload bytes per second:
//   windowed: baud / 11 * 128 / 141 (a 128-byte block travels in 141 bytes)
//   plain:    a 139-byte request (9 + 128 + CRC) and its 12-byte reply
//             (10 + CRC), the unit's turnaround and its write time, one
//             block at a time.
// The host CPU time covers the program and the simulated unit together.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "link/serial_link.h"
#include "program/images/catalogue.h"
#include "program/mcu_flash.h"
#include "sim/line_driver.h"
#include "testdev/simulated_line.h"

namespace {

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

double CpuSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

struct Result {
  bool ok = false;
  uint32_t payload = 0;
  double virtualSeconds = 0;
  double cpuSeconds = 0;
};

Result Program(uint32_t baud, bool overlapped, uint32_t blockUs, const fw::images::SoftwareRow& row) {
  sim::InstallationConfig config;
  config.connected.mcuType = uint8_t(row.mcuType);
  config.connected.startState = sim::UnitState::Programmer;
  config.connected.softwareImage.clear();
  config.connected.rate = 115200;
  config.connected.flashBlockUs = blockUs;

  fw::Options options;
  options.yesToPrompts = true;
  QuietConsole console;
  fw::VirtualClock clock;
  NoEnvironment env;
  fw::Frame frame{options, console, clock, env};
  fw::SimulatedPorts ports{clock};
  fw::SimulatedLine& line = ports.Add(1);
  sim::LineDriver driver(line, config);
  driver.Start();
  fw::SerialLink link{frame, ports};
  link.PortNumber = 1;
  link.ConnectionBaudRate = 115200;
  if (!link.OpenPort()) return {};
  link.SetReplyTimeout(fw::SerialLink::LongReplyTimeout());
  fw::Rpc rpc{frame, link};
  // Both ends move to the bench's rate (the programmer's rate call).
  if (baud != 115200) {
    int index = 0;
    for (int i = 0; i < 8; ++i)
      if (fw::kBaudRates[i] == int32_t(baud)) index = i + 1;
    rpc.Exchange(fw::Request(1, 0x1090).U8(uint8_t(index)), 5);
    clock.Sleep(5);
    link.ChangePacketBaudRate(int32_t(baud), false, fw::SerialLink::LongReplyTimeout(), false);
  }

  fw::TransferModes modes;
  modes.overlapped = overlapped;
  fw::McuFlashProgrammer flash(rpc, modes);
  fw::UnitInfo unit;
  unit.Mode = fw::modeFlashProgrammer;
  unit.McuType = row.mcuType;
  unit.BufferSize = 128;
  const auto image = fw::images::ImageOf(row);
  fw::images::RecordStream stream(image);
  stream.ReadHeader();

  Result r;
  r.payload = stream.totalLength();
  const uint32_t startMs = clock.Ticks();
  const double cpu = CpuSeconds();
  r.ok = flash.ProgramMcuFlash(unit, fw::ImageRef{image.data(), uint32_t(image.size())}, {});
  r.cpuSeconds = CpuSeconds() - cpu;
  r.virtualSeconds = (clock.Ticks() - startMs) / 1000.0;
  return r;
}

}  // namespace

int main() {
  // The largest carried software image.
  const fw::images::SoftwareRow* largest = &fw::images::kSoftware[0];
  for (const auto& row : fw::images::kSoftware)
    if (row.size > largest->size) largest = &row;
  std::printf("image: %s (%u bytes)\n", largest->path, unsigned(largest->size));
  struct Case {
    uint32_t baud;
    bool overlapped;
    uint32_t blockUs;
  } cases[] = {{115200, true, 1000}, {921600, true, 1000}, {115200, false, 1000}, {921600, false, 1000}};
  for (const Case& c : cases) {
    const Result r = Program(c.baud, c.overlapped, c.blockUs, *largest);
    const double rate = r.virtualSeconds > 0 ? r.payload / r.virtualSeconds : 0;
    const double byteTime = 11.0 / c.baud;
    const double windowedBound = c.baud / 11.0 * 128.0 / 141.0;
    // Plain: request (139) and reply (12) on the wire, the unit's 0.5 ms
    // turnaround and its write time, per 128-byte block.
    const double plainBlock = (139 + 12) * byteTime + 0.0005 + c.blockUs / 1e6;
    const double bound = c.overlapped ? windowedBound : 128.0 / plainBlock;
    std::printf("%-10s %7u baud, block write %4u us: %s, %.1f s virtual, %.0f B/s = %.1f%% of its bound "
                "(%.0f B/s), %.1f%% of baud/11; host CPU %.2f s (%.1f%% of the line time)\n",
                c.overlapped ? "windowed" : "plain", unsigned(c.baud), unsigned(c.blockUs), r.ok ? "ok" : "FAILED",
                r.virtualSeconds, rate, 100.0 * rate / bound, bound, 100.0 * rate / (c.baud / 11.0), r.cpuSeconds,
                r.virtualSeconds > 0 ? 100.0 * r.cpuSeconds / r.virtualSeconds : 0.0);
  }
  return 0;
}
