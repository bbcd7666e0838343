// Payload rate of windowed file writes and reads of a 1 MiB file against the
// stand-in unit on the simulated line, as a fraction of the protocol bound of
// the streaming frames: a 128-byte block costs 2 + 11 + 128 + 2 bytes on the
// wire as a write frame, 11 + 128 + 2 as a read-data frame, at baud / 11
// bytes per second (8N2). Virtual time: the figures are exact wire time.
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "files/remote_file.h"
#include "frame/frame.h"
#include "link/serial_link.h"
#include "sim/line_driver.h"
#include "sim/random.h"
#include "testdev/simulated_line.h"

namespace {

// Run puts unit 5 behind simulated port 1 on a virtual clock. It opens a link with the normal
// reply time-out and writes pseudo-random data to a remote file block by block, then flushes and
// closes it. It reopens the file and reads it back until a read fails or returns no bytes. The
// clock's ticks around each phase give the write and read rates, each divided by its frame bound,
// and the read-back is compared with what was written. main prints one row per baud rate for a 1
// MiB file.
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

struct Figures {
  double writeFraction = 0, readFraction = 0;
  double writeRate = 0, readRate = 0;
  bool equal = false;
};

// Returns all-zero figures, with equal false, when the port does not open.
Figures Run(uint32_t baud, size_t length) {
  sim::InstallationConfig config;
  config.connected.unitId = 5;
  config.connected.rate = baud;
  fw::Options options;
  QuietConsole console;
  fw::VirtualClock clock;
  NoEnvironment env;
  fw::Frame frame(options, console, clock, env);
  fw::SimulatedPorts ports(clock);
  fw::SimulatedLine& line = ports.Add(1);
  sim::LineDriver driver(line, config);
  driver.Start();
  fw::SerialLink link(frame, ports);
  link.PortNumber = 1;
  link.ConnectionBaudRate = int32_t(baud);
  if (!link.OpenPort()) return {};
  link.SetReplyTimeout(fw::kNormalReplyTimeoutMs);
  fw::Rpc rpc(frame, link);
  fw::RemoteFiles files(rpc);

  // A fixed seed gives the same data at every rate.
  sim::Random random(1);
  std::vector<uint8_t> data(length);
  for (auto& b : data) b = random.Byte();

  Figures f;
  uint8_t result = 0;
  files.CreateFile(5, 1, 0x300, false, result);
  // The timed span ends after the flush, so blocks still outstanding are counted, while closing
  // the file is left out.
  const uint32_t w0 = clock.Ticks();
  for (uint32_t at = 0; at < length; at += fw::kFileBlockSize)
    files.WriteFileRemote(5, 1, 0x300, at, std::min<uint32_t>(fw::kFileBlockSize, uint32_t(length - at)),
                          data.data() + at, result);
  files.FlushFileRemote(5, 1, 0x300, result);
  const uint32_t w1 = clock.Ticks();
  files.CloseFile(5, 1, 0x300, result);

  files.OpenFile(5, 1, 0x300, false, result);
  std::vector<uint8_t> back;
  uint8_t block[fw::kFileBlockSize];
  const uint32_t r0 = clock.Ticks();
  for (;;) {
    uint32_t n = fw::kFileBlockSize;
    // The offset is the byte count read so far; a failed read ends the loop early and leaves back
    // short, so equal comes out false.
    if (!files.ReadFileRemote(5, 1, 0x300, uint32_t(back.size()), block, n) || n == 0) break;
    back.insert(back.end(), block, block + n);
  }
  const uint32_t r1 = clock.Ticks();
  files.CloseFile(5, 1, 0x300, result);
  f.equal = back == data;

  // At 115200 baud: 10472.7 B/s on the wire, a write bound of 10472.7 * 128 / 143 = 9374.2 B/s and
  // a read bound of 10472.7 * 128 / 141 = 9507.2 B/s.
  const double bytesPerSecond = baud / 11.0;
  const double writeBound = bytesPerSecond * 128.0 / (2 + 11 + 128 + 2);
  const double readBound = bytesPerSecond * 128.0 / (11 + 128 + 2);
  f.writeRate = double(length) / ((w1 - w0) / 1000.0);
  f.readRate = double(length) / ((r1 - r0) / 1000.0);
  f.writeFraction = f.writeRate / writeBound;
  f.readFraction = f.readRate / readBound;
  return f;
}

}  // namespace

int main() {
  const size_t length = 1u << 20;
  std::printf("windowed file transfer of %zu bytes, window 8, 128-byte blocks\n", length);
  std::printf("%8s %14s %10s %14s %10s %6s\n", "baud", "write B/s", "of bound", "read B/s", "of bound", "equal");
  for (uint32_t baud : {115200u, 921600u}) {
    Figures f = Run(baud, length);
    std::printf("%8u %14.0f %9.1f%% %14.0f %9.1f%% %6s\n", baud, f.writeRate, f.writeFraction * 100, f.readRate,
                f.readFraction * 100, f.equal ? "yes" : "NO");
  }
  return 0;
}
