// Frames, CRC and the small helpers of the packet layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/crc.h"
#include "link/packet.h"
#include "link/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Crc16Modbus, KnownVectors) {
  const std::string check = "123456789";
  EXPECT_EQ(fw::Crc16Modbus(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x4B37);
  const Bytes body = {0x01, 0x45, 0x00, 0x01};
  EXPECT_EQ(fw::Crc16Modbus(body.data(), body.size()), 0xCDD1);
  EXPECT_EQ(fw::Crc16Modbus(nullptr, 0), 0xFFFF);
  // Over a frame with its CRC (low byte first) the result is 0.
  Bytes frame = body;
  frame.push_back(0xD1);
  frame.push_back(0xCD);
  EXPECT_EQ(fw::Crc16Modbus(frame.data(), frame.size()), 0);
}

TEST(Crc16Modbus, RegisterTakesSwappedResultAndRestarts) {
  fw::CrcRegister reg;
  const Bytes body = {0x01, 0x45, 0x00, 0x01};
  reg.Feed(body.data(), body.size());
  EXPECT_EQ(reg.Take(), 0xD1CD);  // high byte first = wire order D1 CD
  reg.Feed(body.data(), body.size());
  EXPECT_EQ(reg.Take(), 0xD1CD);  // started again from 0xFFFF
}

TEST(Wire, RequestFramesAreByteExact) {
  const Bytes body = {0x01, 0x45, 0x00, 0x01};
  EXPECT_EQ(fw::wire::BuildRequest(body, false), (Bytes{0x01, 0x45, 0x00, 0x01, 0xD1, 0xCD}));
  Bytes framed = fw::wire::BuildRequest(body, true);
  EXPECT_EQ(framed, (Bytes{0xF1, 0x06, 0x01, 0x45, 0x00, 0x01, 0xD1, 0xCD}));
  // A proxy header forces the length header and is covered by the CRC.
  EXPECT_EQ(fw::wire::BuildRequest(body, false, fw::wire::ProxyHeader{0x05, 0x02}),
            (Bytes{0xF1, 0x0B, 0x05, 0x47, 0x3E, 0x02, 0x04, 0x01, 0x45, 0x00, 0x01, 0x8E, 0x7E}));
}

TEST(Wire, ReplyFramesAreByteExact) {
  const Bytes body = {0x01, 0x45, 0x00, 0x01, 0x2A};
  EXPECT_EQ(fw::wire::BuildReply(body, true), (Bytes{0xF1, 0x07, 0x01, 0x45, 0x00, 0x01, 0x2A, 0x8C, 0x83}));
  EXPECT_EQ(fw::wire::BuildReply(body, true, fw::wire::ProxyHeader{0x05, 0x02}),
            (Bytes{0xF1, 0x0C, 0x05, 0x47, 0x3F, 0x02, 0x05, 0x01, 0x45, 0x00, 0x01, 0x2A, 0xBF, 0xA6}));
  Bytes plain = fw::wire::BuildReply(body, false);
  EXPECT_EQ(plain, (Bytes{0x01, 0x45, 0x00, 0x01, 0x2A, 0x8C, 0x83}));
}

TEST(Wire, ParseFrameTakesFramesApartAndRejectsDamage) {
  const Bytes body = {0x07, 0x45, 0x10, 0x3D, 0x01};
  auto proxied = fw::wire::BuildRequest(body, false, fw::wire::ProxyHeader{0x09, 0x01});
  auto parsed = fw::wire::ParseFrame(proxied.data(), proxied.size(), true, fw::wire::kProxyRequestMark);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->lengthHeader);
  ASSERT_TRUE(parsed->proxy);
  EXPECT_EQ(parsed->proxy->address, 0x09);
  EXPECT_EQ(parsed->proxy->port, 0x01);
  EXPECT_EQ(parsed->body, body);
  EXPECT_EQ(fw::wire::LengthFramedSize(proxied.data(), proxied.size()), proxied.size());

  // Reply mark expected but request mark present; a flipped bit; too short.
  EXPECT_FALSE(fw::wire::ParseFrame(proxied.data(), proxied.size(), true, fw::wire::kProxyReplyMark));
  Bytes damaged = proxied;
  damaged[8] ^= 0x10;
  EXPECT_FALSE(fw::wire::ParseFrame(damaged.data(), damaged.size(), true));
  EXPECT_FALSE(fw::wire::ParseFrame(proxied.data(), 1));
  auto plain = fw::wire::BuildRequest(body, false);
  auto p = fw::wire::ParseFrame(plain.data(), plain.size());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->lengthHeader);
  EXPECT_EQ(p->body, body);
}

TEST(PacketHelpers, EffectiveBaudRate) {
  EXPECT_EQ(fw::EffectiveBaudRate(11520, 10000), 12672u);
  EXPECT_EQ(fw::EffectiveBaudRate(10, 0), 110000u);  // 0 ms counts as 1 ms
  EXPECT_EQ(fw::EffectiveBaudRate(1, 3), 3666u);     // cut, not rounded
  EXPECT_EQ(fw::SerialLink::EffectiveBaudRate(11520, 10000), 12672u);
}

TEST(PacketHelpers, TraceFormsShowSeventeenBytes) {
  Bytes b(18);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(0x41 + i);
  b[1] = 0x0A;
  EXPECT_EQ(fw::TraceHex(b.data(), 17), "41 0A 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51");
  EXPECT_EQ(fw::TraceHex(b.data(), 18), "41 0A 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51...");
  EXPECT_EQ(fw::TraceText(b.data(), 3), "A_C");
  EXPECT_EQ(fw::TraceText(b.data(), 18), "A_CDEFGHIJKLMNOPQ...");
  const uint8_t read[] = {0x01, 0x42, 0x01};
  EXPECT_EQ(fw::PortTransferTrace(fw::kReadTracePrefix, read, 3, ']'), "[ReadCommPortOverlapped(3) 01 42 01]");
  EXPECT_EQ(fw::PortTransferTrace(fw::kWriteTracePrefix, read, 0, '>'), "<WriteCommPortOverlapped>");
  EXPECT_EQ(fw::PortTransferTrace(fw::kWriteTracePrefix, b.data(), 17, '>'),
            "<WriteCommPortOverlapped(17) 41 0A 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51>");
  EXPECT_EQ(fw::PortTransferTrace(fw::kWriteTracePrefix, b.data(), 18, '>'),
            "<WriteCommPortOverlapped(18) 41 0A 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51...>");
}

}  // namespace
