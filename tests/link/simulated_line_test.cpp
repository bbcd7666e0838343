// The simulated line itself: wire time, framing mismatches, CTS, faults.
#include <gtest/gtest.h>

#include "testdev/simulated_line.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Line settings, and the virtual time in ns at which the tenth of ten back-to-back bytes arrives.
struct WireCase {
  fw::LineSettings settings;
  uint64_t tenBytesNs;
};

class WireTimeTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireTimeTest, BytesTakeTheirWireTimeOneAfterAnother) {
  fw::VirtualClock clock;
  fw::SimulatedPorts ports(clock);
  fw::SimulatedLine& line = ports.Add(1);
  const auto& s = GetParam().settings;
  // Both ends use the same framing here, so the timing is measured on intact bytes.
  line.SetRate(s.baudRate, s.parityOn, s.evenParity, s.stopBits);
  fw::PortError error;
  auto port = ports.Open(1, fw::PortSettings{s.baudRate, uint8_t(s.stopBits), s.parityOn, s.evenParity, false}, 0,
                         nullptr, error);
  ASSERT_TRUE(port);
  std::vector<uint64_t> arrivals;
  // Records the virtual time at which each byte reaches the far end.
  line.SetReceiver([&](uint8_t) { arrivals.push_back(clock.NowNs()); });
  Bytes ten(10, 0x33);
  port->Write(ten.data(), ten.size());
  ASSERT_TRUE(port->Flush());
  ASSERT_EQ(arrivals.size(), 10u);
  EXPECT_EQ(arrivals.back(), GetParam().tenBytesNs);
  // The first byte arrives one byte time after time zero, so ten times its arrival equals the
  // arrival time of the last byte.
  EXPECT_EQ(arrivals[0] * 10, GetParam().tenBytesNs);  // evenly spaced
  // The far end's bytes arrive the same way.
  line.Send(ten);
  uint64_t start = clock.NowNs();
  uint8_t buf[16];
  size_t got = 0;
  while (got < 10 && port->WaitReadable(10)) got += size_t(port->Read(buf + got, sizeof buf - got));
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(clock.NowNs() - start, GetParam().tenBytesNs);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, WireTimeTest,
    ::testing::Values(WireCase{{9600, false, false, 2}, 11458330},    // 11 bits, 1145833 ns a byte
                      WireCase{{19200, true, true, 2}, 6250000},      // 12 bits
                      WireCase{{115200, false, false, 1}, 868060},    // 10 bits
                      WireCase{{921600, false, false, 2}, 119360}));  // 11 bits

TEST(SimulatedLine, MismatchedFramingArrivesAsGarbage) {
  fw::VirtualClock clock;
  fw::SimulatedPorts ports(clock);
  fw::SimulatedLine& line = ports.Add(1);
  // The far end sends with parity while the port expects none, so each of the 64 bytes is counted
  // as garbled.
  line.SetRate(19200, true, true, 2);  // far end even parity
  fw::PortError error;
  auto port = ports.Open(1, fw::PortSettings{19200, 2, false, false, false}, 0, nullptr, error);
  ASSERT_TRUE(port);
  Bytes sent(64);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i);
  line.Send(sent);
  // 100 ms is more than the 40 ms that 64 bytes of 12 bits take at 19200.
  clock.AdvanceNs(100'000'000);
  Bytes got(64);
  ASSERT_EQ(port->Read(got.data(), got.size()), 64);
  EXPECT_NE(got, sent);
  EXPECT_EQ(line.FaultCounts().garbled, 64u);
  // Matching settings: intact.
  line.SetRate(19200, false, false, 2);
  line.Send(sent);
  clock.AdvanceNs(100'000'000);
  ASSERT_EQ(port->Read(got.data(), got.size()), 64);
  EXPECT_EQ(got, sent);
}

TEST(SimulatedLine, FaultsFollowTheSeed) {
  // Each run builds its own clock, ports and line, so only the seed differs between runs.
  auto run = [](uint64_t seed) {
    fw::VirtualClock clock;
    fw::SimulatedPorts ports(clock);
    fw::SimulatedLine& line = ports.Add(1);
    line.SetRate(115200, false, false, 2);
    fw::LineFaults f;
    f.seed = seed;
    // A 2% chance each of losing, corrupting or inserting a byte.
    f.lost = f.corrupted = f.inserted = 0.02;
    line.SetFaults(f);
    fw::PortError error;
    auto port = ports.Open(1, fw::PortSettings{115200, 2, false, false, false}, 0, nullptr, error);
    Bytes sent(2000, 0x55);
    line.Send(sent);
    clock.AdvanceNs(1'000'000'000);
    // Room for twice the bytes sent, because insertions can make the received data longer.
    Bytes got(4000);
    got.resize(size_t(port->Read(got.data(), got.size())));
    return got;
  };
  Bytes a = run(1), b = run(1), c = run(2);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, Bytes(2000, 0x55));
}

TEST(SimulatedLine, PortsAbsentHeldAndInUse) {
  fw::VirtualClock clock;
  fw::SimulatedPorts ports(clock);
  ports.Add(2);
  fw::PortError error;
  // Port 1 was never added, and opening it fails with code 2; a second open of a port that is
  // already open fails with code 5.
  EXPECT_FALSE(ports.Open(1, fw::PortSettings{}, 0, nullptr, error));
  EXPECT_EQ(error.code, 2);
  auto first = ports.Open(2, fw::PortSettings{}, 0, nullptr, error);
  ASSERT_TRUE(first);
  EXPECT_FALSE(ports.Open(2, fw::PortSettings{}, 0, nullptr, error));  // one opener at a time
  EXPECT_EQ(error.code, 5);
  first->Close();
  EXPECT_TRUE(ports.Open(2, fw::PortSettings{}, 0, nullptr, error));
}

}  // namespace
