// The link's packet layer against the stand-in unit: both sides read the
// frame, the length and proxy headers and the CRC on their own, so this is
// where a misreading on either side shows.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "bench.h"
#include "frame/frame.h"
#include "link/serial_link.h"
#include "sim/scenario.h"
#include "support/fake_console.h"
#include "support/fake_environment.h"

namespace simtest {
namespace {

class LinkAgainstUnit : public ::testing::Test {
 protected:
  LinkAgainstUnit() : ports(clock), frame(options, console, clock, env), line(ports.Add(3)) {
    std::string error;
    EXPECT_TRUE(sim::LoadScenario(std::string(FW_SOURCE_DIR) + "/sim/scenarios/installation.scn", &config, &error))
        << error;
    driver = std::make_unique<sim::LineDriver>(line, config);
    driver->Start();
    link = std::make_unique<fw::SerialLink>(frame, ports);
    link->PortNumber = 3;
    link->ConnectionBaudRate = 19200;
    link->SetReplyTimeout(100);
    EXPECT_TRUE(link->OpenPort());
  }
  ~LinkAgainstUnit() override { link->ClosePort(); }

  void Send(const Bytes& body) {
    link->StartPacket();
    for (uint8_t b : body) link->PutPacketByte(b);
    link->SendPacket(int32_t(body.size()));
  }

  std::optional<Bytes> Exchange(const Bytes& body, int32_t n) {
    Send(body);
    if (!link->RecvPacket(n)) return std::nullopt;
    Bytes reply;
    for (int32_t i = 0; i < n; ++i) reply.push_back(link->GetPacketByte());
    if (!link->FinishRecvPacket()) return std::nullopt;
    return reply;
  }

  fw::VirtualClock clock;
  fw::SimulatedPorts ports;
  fw::Options options;
  fwtest::FakeConsole console;
  fwtest::FakeEnvironment env;
  fw::Frame frame;
  fw::SimulatedLine& line;
  sim::InstallationConfig config;
  std::unique_ptr<sim::LineDriver> driver;
  std::unique_ptr<fw::SerialLink> link;
};

TEST_F(LinkAgainstUnit, InformationCallsReadWhole) {
  EXPECT_EQ(Exchange(Ping(5), 2), (Bytes{5, 'B'}));
  auto info = Exchange(Rq(5, 0x1010), 12);
  ASSERT_TRUE(info);
  EXPECT_EQ(sim::GetU16(*info, 4), 653);

  // The advanced information in two parts, as its caller reads it.
  Send(Rq(5, 0x1014));
  ASSERT_TRUE(link->RecvPartialPacket(37));
  Bytes first;
  for (int i = 0; i < 37; ++i) first.push_back(link->GetPacketByte());
  int8_t rest = int8_t(int8_t(first[4]) - 33);
  ASSERT_TRUE(link->RecvPartialPacket(rest));
  for (int i = 0; i < rest; ++i) link->GetPacketByte();
  EXPECT_TRUE(link->FinishRecvPacket());
  EXPECT_EQ(rest, 4);
}

TEST_F(LinkAgainstUnit, ProxyRateChangeAndProxiedCall) {
  EXPECT_EQ(Exchange(Rq(5, 0x103E), 5), (Bytes{5, 0x45, 0x10, 0x3E, 0}));
  link->ProxyOn();
  link->ConnectionBaudRate = 38400;  // the proxy port's rate as the search reports it
  link->SaveConnectionBaudRate();
  link->ProxyAddress = 5;
  link->ProxyPort = 2;
  link->currentUnitAddress = 1;
  EXPECT_FALSE(Exchange(Rq(1, 0x1012), 5)) << "the boot loader does not hear 38400";
  // The rate change goes to the proxy unit, unframed.
  ASSERT_TRUE(link->ChangePacketBaudRate(115200, 0, link->NormalReplyTimeout(), 0));
  EXPECT_EQ(driver->installation().PortRate(2), 115200u);
  EXPECT_EQ(Exchange(Rq(1, 0x1012), 5), (Bytes{1, 0x45, 0x10, 0x12, 0x54}));
  link->ProxyOff();
  EXPECT_EQ(Exchange(Rq(5, 0x103F), 5), (Bytes{5, 0x45, 0x10, 0x3F, 0}));
}

TEST_F(LinkAgainstUnit, UnitBaudRateThenTheLinkFollows) {
  EXPECT_TRUE(Exchange(Rq(5, 0x1030, {0x00, 0x00, 0xE1, 0x00}), 4));
  ASSERT_TRUE(link->ChangePacketBaudRate(57600, 0, link->NormalReplyTimeout(), 0));
  EXPECT_EQ(Exchange(Ping(5), 2), (Bytes{5, 'B'}));
}

}  // namespace
}  // namespace simtest
