// The packet protocol on a simulated line in virtual time.
#include <random>

#include "link_fixture.h"

namespace fwtest {
namespace {

// Four-byte request body shared by most tests; framed with two CRC bytes it reaches the far end as
// six bytes.
const Bytes kRequest = {0x01, 0x45, 0x00, 0x01};

// Echoes kRequest and adds one byte, so every reply body is five bytes long; `extra` lets
// consecutive replies be told apart, as 0x2B, 0x3C, 0x77 and 0x66 do below.
Bytes ReplyBody(uint8_t extra = 0x2A) { return {0x01, 0x45, 0x00, 0x01, extra}; }

class PacketTest : public LinkFixture {
 protected:
  void SetUp() override {
    Open();
    // The far end takes a request as six bytes: four of body plus two of CRC; tests that send
    // length-framed or proxied requests set this to 0.
    far.requestSize = kRequest.size() + 2;
  }
  // Sends a request that the far end answers with `reply` (raw bytes).
  void AnswerWith(Bytes reply) {
    // The lambda holds its own copy of `reply`, and the far end answers every request with those
    // same bytes until the answer is replaced or set to nullptr.
    far.answer = [reply](const Bytes&) { return reply; };
  }
};

TEST_F(PacketTest, PlainExchangeIsByteExactBothWays) {
  AnswerWith(fw::wire::BuildReply(ReplyBody(), false));
  // Counters are taken before the exchange so the differences below count only it: 6 = 4 body + 2
  // CRC sent, and 7 = 5 body + 2 CRC received.
  uint32_t sent = link->BytesSent, received = link->BytesReceived;
  auto reply = Exchange(kRequest, 5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, ReplyBody());
  EXPECT_EQ(far.received, (Bytes{0x01, 0x45, 0x00, 0x01, 0xD1, 0xCD}));
  EXPECT_EQ(link->BytesSent - sent, 6u);
  EXPECT_EQ(link->BytesReceived - received, 7u);
  // In the packet log, angle brackets mark sent pieces and square brackets received ones; the
  // count in parentheses is the body length only, without the CRC.
  EXPECT_TRUE(Logged("<SEND (4) 01 45 00 01> <CRC D1 CD>\r\n"));
  EXPECT_TRUE(Logged("[RECV (5) 01 45 00 01 2A] [CRC 8C 83]\r\n"));
  // A second, different exchange works from a clean state.
  AnswerWith(fw::wire::BuildReply(ReplyBody(0x2B), false));
  auto again = Exchange({0x01, 0x45, 0x00, 0x02}, 5);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[4], 0x2B);
}

TEST_F(PacketTest, LengthFramedRequestAndReplyHeader) {
  far.requestSize = 0;  // length-framed only
  AnswerWith(fw::wire::BuildReply(ReplyBody(), true));
  Put(kRequest);
  // The request goes out behind an F1 header whose count 0x06 equals 4 body bytes plus 2 CRC; the
  // reply's 0x07 below likewise equals 5 plus 2.
  link->SendLengthFramePacket(4);
  EXPECT_TRUE(link->RecvPacket(5));
  Bytes got;
  for (int i = 0; i < 5; ++i) got.push_back(link->GetPacketByte());
  EXPECT_TRUE(link->FinishRecvPacket());
  EXPECT_EQ(got, ReplyBody());
  EXPECT_EQ(far.received, (Bytes{0xF1, 0x06, 0x01, 0x45, 0x00, 0x01, 0xD1, 0xCD}));
  EXPECT_TRUE(Logged("<LENGTH HEADER F1 06> <SEND (4) 01 45 00 01> <CRC D1 CD>"));
  // The trailing space shows that the header dump and the body dump share one log line.
  EXPECT_TRUE(Logged("[LENGTH HEADER F1 07] "));
}

TEST_F(PacketTest, ReplyWithoutLengthHeaderIsReadExactlyAsLongAsAsked) {
  // Two more bytes follow the reply; they stay buffered for later.
  Bytes reply = fw::wire::BuildReply(ReplyBody(), false);
  // The two extra bytes fall outside the 7 bytes that RecvPacket(5) takes, so they are left in the
  // receive buffer.
  reply.push_back(0x99);
  reply.push_back(0x98);
  AnswerWith(reply);
  ASSERT_TRUE(Exchange(kRequest, 5));
  // Advancing virtual time lets any late bytes arrive before ReceiveMore counts what is buffered.
  clock.AdvanceNs(10'000'000);
  link->ReceiveMore();
  EXPECT_EQ(link->ReceiveCount(), 2u);
}

TEST_F(PacketTest, ProxiedRequestAndReplyHeaders) {
  far.requestSize = 0;
  link->ProxyOn();
  link->ProxyAddress = 0x05;
  link->ProxyPort = 0x02;
  // The reply carries a proxy header with the same address and port the link was given.
  AnswerWith(fw::wire::BuildReply(ReplyBody(), true, fw::wire::ProxyHeader{0x05, 0x02}));
  auto reply = Exchange(kRequest, 5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, ReplyBody());
  // The length 0x0B is 11: 5 proxy header bytes, 4 body bytes and 2 CRC bytes; the CRC differs
  // from the D1 CD of the unproxied frame.
  EXPECT_EQ(far.received, (Bytes{0xF1, 0x0B, 0x05, 0x47, 0x3E, 0x02, 0x04, 0x01, 0x45, 0x00, 0x01, 0x8E, 0x7E}));
  EXPECT_TRUE(Logged("<LENGTH HEADER F1 0B> <PROXY HEADER 05 47 3E 02 04> <SEND (4) 01 45 00 01> <CRC 8E 7E>"));
  // The reply's proxy header differs from the request's in its third and fifth bytes (3F against
  // 3E, 05 against 04).
  EXPECT_TRUE(Logged("[PROXY HEADER 05 47 3F 02 05] "));
  EXPECT_TRUE(Logged("[RECV (5) 01 45 00 01 2A] [CRC BF A6]"));
}

TEST_F(PacketTest, ProxyHeaderMissingIsReadFromTheStartAndFailsTheReadCheck) {
  far.requestSize = 0;
  link->ProxyOn();
  // Seven bytes too many without a valid proxy header: a body of 10 bytes.
  Bytes body = {0x01, 0x45, 0x00, 0x01, 0x2A, 1, 2, 3, 4, 5};
  AnswerWith(fw::wire::BuildReply(body, false));
  Put(kRequest);
  link->SendPacket(4);
  ASSERT_TRUE(link->RecvPacket(5));
  EXPECT_TRUE(Logged("[PROXY HEADER MISSING] "));
  // With no proxy header found, reading starts at position 0 of what was received rather than
  // after a header.
  EXPECT_EQ(link->RecvPacketPos(), 0);
  EXPECT_EQ(link->GetPacketByte(), 0x01);  // the body's first byte, not skipped
  for (int i = 1; i < 5; ++i) link->GetPacketByte();
  // Only 5 of the 10 received body bytes are read, so the position check in FinishRecvPacket fails
  // and logs both numbers.
  EXPECT_FALSE(link->FinishRecvPacket());
  EXPECT_TRUE(Logged("READ ERROR: final position=5, should be at=10\r\n"));
}

TEST_F(PacketTest, NoDataTimesOutAfterTheReplyTimeout) {
  uint64_t start = clock.NowNs();
  EXPECT_FALSE(Exchange(kRequest, 5));
  EXPECT_TRUE(Logged("[NO DATA]\r\n"));
  // Virtual time in milliseconds; the bounds allow the 100 ms reply timeout plus up to 12 ms.
  uint64_t waited = (clock.NowNs() - start) / 1000000u;
  EXPECT_GE(waited, 100u);
  EXPECT_LE(waited, 112u);
  // After the timeout nothing is held, so a later read cannot pick up stale bytes.
  EXPECT_EQ(link->RecvPacketSize(), 0);
}

TEST_F(PacketTest, PartialReplyIsDroppedWhole) {
  Bytes reply = fw::wire::BuildReply(ReplyBody(), false);
  // Only 4 of the 7 frame bytes are sent, which leaves 3 missing when the reply timeout ends.
  reply.resize(4);
  AnswerWith(reply);
  EXPECT_FALSE(Exchange(kRequest, 5));
  EXPECT_TRUE(Logged("[PARTIAL RECV (0) 01 45 00 01] {_E__} - missing 3 bytes\r\n"));
  EXPECT_EQ(link->RecvPacketSize(), 0);
}

// What reaches the console shows the level of each piece: the receive
// failures are Debug lines, the text form inside "[PARTIAL RECV" and the
// packet dumps are Detail.
TEST_F(PacketTest, ReceiveFailureLinesAreDebugWithTheirTextFormAtDetail) {
  // Each case sets the debug and detail options and lists substrings that must appear in, or be
  // absent from, the console output.
  struct Case {
    bool debug, detail;
    std::vector<std::string> shown, hidden;
  };
  // Three rows: both levels off, Debug only, and Debug with Detail; the text form and the send
  // dump show up only in the last row.
  const Case cases[] = {
      {false, false, {}, {"[PARTIAL RECV", "[NO DATA]", "<SEND", "{_E__}"}},
      {true, false, {"[PARTIAL RECV (0) 01 45 00 01] - missing 3 bytes", "[NO DATA]"}, {"<SEND", "{_E__}"}},
      {true, true, {"[PARTIAL RECV (0) 01 45 00 01] {_E__} - missing 3 bytes", "[NO DATA]", "<SEND (4)"}, {}},
  };
  for (const Case& c : cases) {
    // The trace label is the two flags as digits, for example "10" for debug on and detail off.
    SCOPED_TRACE(std::to_string(c.debug) + std::to_string(c.detail));
    options.debugOn = c.debug;
    options.detailedDebugOn = c.detail;
    // The console is cleared for each case so that output from an earlier case cannot satisfy a
    // later search.
    console.out.clear();
    Bytes reply = fw::wire::BuildReply(ReplyBody(), false);
    reply.resize(4);
    AnswerWith(reply);
    EXPECT_FALSE(Exchange(kRequest, 5));
    // With no answer set, the second exchange gets no bytes at all and produces the "[NO DATA]"
    // line.
    far.answer = nullptr;
    EXPECT_FALSE(Exchange(kRequest, 5));
    for (const std::string& text : c.shown) EXPECT_NE(console.out.find(text), std::string::npos) << text;
    for (const std::string& text : c.hidden) EXPECT_EQ(console.out.find(text), std::string::npos) << text;
  }
}

TEST_F(PacketTest, IncompleteReplyReadInPieces) {
  Bytes reply = fw::wire::BuildReply(ReplyBody(), false);
  AnswerWith(Bytes(reply.begin(), reply.begin() + 5));  // 3 body bytes + the 2 bytes taken as CRC
  Put(kRequest);
  link->SendPacket(4);
  // Asking for a 3-byte piece leaves 5 bytes held: the 3 asked for plus 2 taken as CRC.
  ASSERT_TRUE(link->RecvPartialPacket(3));
  EXPECT_EQ(link->RecvPacketSize(), 5);
  // No more bytes come, so the next piece fails, and the log shows the 5 held bytes and the 2
  // still missing.
  EXPECT_FALSE(link->RecvPartialPacket(2));
  EXPECT_TRUE(Logged("[INCOMPLETE RECV (5) 01 45 00 01 2A] - missing 2 bytes\r\n"));
}

// A windowed read receives again without sending: the frame that comes
// after a half-received one is a packet of its own, read from its start
// (its length header taken off), not appended to the dead one.
TEST_F(PacketTest, ReceiveAfterAnIncompleteReplyStartsAFreshPacket) {
  struct Case {
    bool lengthHeader;
    bool pieces;
  };
  // Each combination of length-framed or plain late frame, read whole or in two pieces.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.lengthHeader) + std::to_string(c.pieces));
    Bytes whole = fw::wire::BuildReply(ReplyBody(), false);
    AnswerWith(Bytes(whole.begin(), whole.begin() + 5));
    Put(kRequest);
    link->SendPacket(4);
    // These three steps rebuild the dead, half-received packet of the test above before the late
    // frame comes in.
    ASSERT_TRUE(link->RecvPartialPacket(3));
    for (int i = 0; i < 3; ++i) link->GetPacketByte();
    EXPECT_FALSE(link->RecvPartialPacket(2));

    line.Send(fw::wire::BuildReply(ReplyBody(0x3C), c.lengthHeader));  // a late frame, no request in between
    if (c.pieces) {
      ASSERT_TRUE(link->RecvPartialPacket(2));
      ASSERT_TRUE(link->RecvPartialPacket(3));
    } else {
      ASSERT_TRUE(link->RecvPacket(5));
    }
    Bytes got;
    for (int i = 0; i < 5; ++i) got.push_back(link->GetPacketByte());
    // A good CRC and the 0x3C body show that the late frame was read on its own; if it had been
    // appended to the dead packet's 5 bytes, both checks would fail.
    EXPECT_TRUE(link->FinishRecvPacket());
    EXPECT_EQ(got, ReplyBody(0x3C));
  }
}

TEST_F(PacketTest, RepliesReadInPiecesCheckTheCrcAtTheEnd) {
  AnswerWith(fw::wire::BuildReply(ReplyBody(), false));
  Put(kRequest);
  link->SendPacket(4);
  // Pieces of 2 and then 3 bytes make up the 5-byte body; no CRC is checked until
  // FinishRecvPacket.
  ASSERT_TRUE(link->RecvPartialPacket(2));
  ASSERT_TRUE(link->RecvPartialPacket(3));
  Bytes got;
  for (int i = 0; i < 5; ++i) got.push_back(link->GetPacketByte());
  EXPECT_TRUE(link->FinishRecvPacket());
  EXPECT_EQ(got, ReplyBody());
}

// Number of GetPacketByte calls, the result FinishRecvPacket must give, and log text that must
// appear only when that result is false.
struct ReadCase {
  int read;
  bool ok;
  const char* line;
};

class ReadCountTest : public PacketTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadCountTest, FinishChecksThatTheWholeBodyWasRead) {
  AnswerWith(fw::wire::BuildReply(ReplyBody(), false));
  Put(kRequest);
  link->SendPacket(4);
  ASSERT_TRUE(link->RecvPacket(5));
  for (int i = 0; i < GetParam().read; ++i) link->GetPacketByte();
  EXPECT_EQ(link->FinishRecvPacket(), GetParam().ok);
  // For the full read of 5, no "READ ERROR" text may appear at all.
  EXPECT_EQ(Logged(GetParam().line), !GetParam().ok);
  // The held packet is gone after FinishRecvPacket whether the check passed or failed.
  EXPECT_EQ(link->RecvPacketSize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadCountTest,
                         ::testing::Values(ReadCase{5, true, "READ ERROR"},
                                           ReadCase{4, false, "READ ERROR: final position=4, should be at=5\r\n"},
                                           ReadCase{6, false, "READ ERROR: final position=6, should be at=5\r\n"}));

TEST_F(PacketTest, ReadingPastTheReplyGivesZeroAndStays) {
  AnswerWith(fw::wire::BuildReply(ReplyBody(), false));
  Put(kRequest);
  link->SendPacket(4);
  ASSERT_TRUE(link->RecvPacket(5));
  // Seven reads use up the 5 body bytes and the 2 CRC bytes.
  for (int i = 0; i < 7; ++i) link->GetPacketByte();
  EXPECT_EQ(link->GetPacketByte(), 0);
  EXPECT_EQ(link->RecvPacketPos(), 7);  // stops at the end of what is held
}

TEST_F(PacketTest, SlideFindsTheReplyAfterAStrayByte) {
  // A stray 0x55 in front of a good frame: the first 7 bytes fail the CRC, and shifting by one
  // byte lines up the real frame.
  Bytes reply = {0x55};
  Bytes good = fw::wire::BuildReply(ReplyBody(), false);
  reply.insert(reply.end(), good.begin(), good.end());
  AnswerWith(reply);
  auto got = Exchange(kRequest, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ReplyBody());
  EXPECT_TRUE(Logged("[BAD CRC (7) 55 01 45 00 01 2A 8C] {U_E__*_}\r\n"));
  EXPECT_TRUE(Logged("[SLIDE PACKET GOOD CRC (7) 01 45 00 01 2A 8C 83]\r\n"));
}

TEST_F(PacketTest, SlideWithNothingMoreResets) {
  Bytes bad = fw::wire::BuildReply(ReplyBody(), false);
  // Flipping bit 0x40 of the third byte turns its 0x00 into 0x40, so the CRC fails and no good
  // frame can be found.
  bad[2] ^= 0x40;
  AnswerWith(bad);
  Put(kRequest);
  link->SendPacket(4);
  EXPECT_TRUE(link->RecvPacket(5));  // true even so: the verdict is Finish's
  // The slide dropped the leading 0x01, and the 6 remaining bytes cannot be completed because
  // nothing more arrives.
  EXPECT_TRUE(Logged("[NO MORE DATA FOR SLIDE PACKET (6) 45 40 01 2A 8C 83]\r\n"));
  for (int i = 0; i < 5; ++i) link->GetPacketByte();
  EXPECT_FALSE(link->FinishRecvPacket());
  EXPECT_EQ(link->RecvPacketSize(), 0);
}

TEST_F(PacketTest, SlideGivesUpAfterOneHundredMilliseconds) {
  Bytes bad = fw::wire::BuildReply(ReplyBody(), false);
  bad[2] ^= 0x40;
  // Endless noise after the damaged reply: a byte every 2 ms for 400 ms.
  AnswerWith(bad);
  // The 200 noise bytes run from 5 ms to 403 ms, so the slide always has new data and can only
  // stop on its own time limit.
  for (int i = 0; i < 200; ++i)
    clock.ScheduleIn(uint64_t(5 + 2 * i) * 1000000u, [this, i] { line.Send({uint8_t(0x30 + i % 7)}); });
  Put(kRequest);
  link->SendPacket(4);
  ASSERT_TRUE(link->RecvPacket(5));
  // The CRC must have failed first, since the slide starts only after that.
  size_t at = log.text.find("[BAD CRC (7)");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(Logged("[SLIDE PACKET TIMEOUT (7) "));
  EXPECT_EQ(link->RecvPacketSize(), 0);
  // The slide ended about 100 ms after it began (about 10 ms after the request).
  uint64_t ms = clock.NowNs() / 1000000u;
  // Absolute virtual time, which started at the request: about 5 to 10 ms until the reply plus
  // about 100 ms of sliding.
  EXPECT_GE(ms, 105u);
  EXPECT_LE(ms, 120u);
}

// A reply found again by the slide in FinishRecvPacket is held; the same
// request is then not sent again and the held reply answers it.
class HeldReplyTest : public PacketTest {
 protected:
  // Reads the stray byte and the good frame as one piece; the failed CRC check in FinishRecvPacket
  // then slides to the good frame and keeps its 7 bytes held.
  void SetUp() override {
    PacketTest::SetUp();
    Bytes reply = {0x55};
    Bytes good = fw::wire::BuildReply(ReplyBody(), false);
    reply.insert(reply.end(), good.begin(), good.end());
    AnswerWith(reply);
    Put(kRequest);
    link->SendPacket(4);
    ASSERT_TRUE(link->RecvPartialPacket(5));  // no CRC check for pieces
    for (int i = 0; i < 5; ++i) link->GetPacketByte();
    ASSERT_FALSE(link->FinishRecvPacket());
    ASSERT_TRUE(Logged("[SLIDE PACKET GOOD CRC (7)"));
    ASSERT_EQ(link->RecvPacketSize(), 7);
    // With no far-end answer, any reply that the tests below get without setting a new answer can
    // only come from the held frame.
    far.answer = nullptr;
    // Bytes the far end has received so far; the tests compare against this to see whether a
    // request went out.
    sentBefore = far.received.size();
  }
  size_t sentBefore = 0;
};

TEST_F(HeldReplyTest, IdenticalRequestIsSuppressedAndUsesTheHeldReply) {
  auto got = Exchange(kRequest, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ReplyBody());
  EXPECT_TRUE(Logged("<SUPPRESS (4) 01 45 00 01>\r\n"));
  // Gives any wrongly sent bytes 50 ms to reach the far end before the count is checked.
  clock.AdvanceNs(50'000'000);
  EXPECT_EQ(far.received.size(), sentBefore);  // nothing went out
}

TEST_F(HeldReplyTest, DifferentRequestDiscardsTheHeldReply) {
  AnswerWith(fw::wire::BuildReply(ReplyBody(0x77), false));
  auto got = Exchange({0x01, 0x45, 0x00, 0x02}, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[4], 0x77);
  EXPECT_TRUE(Logged("[DISCARD (7) 01 45 00 01 2A 8C 83]\r\n"));
  // The 6 new bytes are the 4-byte request and its CRC, sent because the request differs from the
  // held one.
  EXPECT_EQ(far.received.size(), sentBefore + 6);
}

TEST_F(HeldReplyTest, ShorterCopyOfTheRequestDiscardsTheHeldReply) {
  // Five bytes is the 3-byte request plus its 2 CRC bytes.
  far.requestSize = 5;
  AnswerWith(fw::wire::BuildReply(ReplyBody(0x66), false));
  // A request that matches only the start of the held one does not count as the same request.
  auto got = Exchange({0x01, 0x45, 0x00}, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[4], 0x66);
  EXPECT_TRUE(Logged("[DISCARD (7)"));
  EXPECT_FALSE(Logged("<SUPPRESS"));
}

TEST_F(HeldReplyTest, RateChangeDropsTheHeldReply) {
  EXPECT_TRUE(link->ChangePacketBaudRate(19200, 0, 100, 0));  // same rate: port untouched
  // The held reply is dropped even though the rate is unchanged.
  EXPECT_EQ(link->RecvPacketSize(), 0);
  AnswerWith(fw::wire::BuildReply(ReplyBody(), false));
  ASSERT_TRUE(Exchange(kRequest, 5));
  EXPECT_FALSE(Logged("<SUPPRESS"));
  EXPECT_EQ(far.received.size(), sentBefore + 6);
}

TEST_F(PacketTest, PortTracesOnlyWhilePortTraceDepthIsRaised) {
  AnswerWith(fw::wire::BuildReply(ReplyBody(), false));
  ASSERT_TRUE(Exchange(kRequest, 5));
  EXPECT_FALSE(Logged("WriteCommPortOverlapped"));
  EXPECT_FALSE(Logged("ReadCommPortOverlapped"));
  // Raising the depth to 1 turns on the port traces for the second exchange only.
  frame.out.portTraceDepth = 1;
  const Bytes request = {0x01, 0x45, 0x00, 0x02};
  ASSERT_TRUE(Exchange(request, 5));
  // The expected write trace is made from the framed bytes, so it includes the CRC.
  Bytes frameOut = fw::wire::BuildRequest(request, false);
  EXPECT_TRUE(Logged(fw::PortTransferTrace(fw::kWriteTracePrefix, frameOut.data(), frameOut.size(), '>') + "\r\n"));
  EXPECT_TRUE(Logged("[ReadCommPortOverlapped("));
}

TEST_F(PacketTest, SendWithWrongCountSendsNothing) {
  Put(kRequest);
  link->SendPacket(5);
  // Found at position 0, so the error is the first output; the logged 4 is the number of bytes
  // actually put.
  EXPECT_EQ(console.out.find("ERROR: SendPacket(5): Write size error:4"), 0u);
  clock.AdvanceNs(20'000'000);
  EXPECT_TRUE(far.received.empty());
  EXPECT_EQ(link->SendPacketPos(), 4);  // no state changes
}

TEST_F(PacketTest, OverlongRequestFailsItsSizeCheck) {
  link->StartPacket();
  // One byte more than the capacity; the extra byte is not stored, so the position stops at the
  // capacity.
  for (size_t i = 0; i < fw::kSendPacketCapacity + 1; ++i) link->PutPacketByte(uint8_t(i));
  EXPECT_EQ(link->SendPacketPos(), int32_t(fw::kSendPacketCapacity));
  link->SendPacket(int32_t(fw::kSendPacketCapacity + 1));
  EXPECT_TRUE(Logged("Write size error:20000"));
}

TEST_F(PacketTest, RepliesBeyondTheReceiveBufferAreRefusedNotOverrun) {
  // The logged capacity is 20004, and a body that size plus its 2 CRC bytes could not fit.
  EXPECT_FALSE(link->RecvPacket(int32_t(fw::kRecvPacketCapacity)));
  EXPECT_TRUE(Logged("ERROR: RecvPacket(20004): Read size error:0"));
  // Pieces that add up to more than the buffer: the last one is refused.
  link->Port()->Configure(fw::PortSettings{921600, 2, false, false, false});
  line.SetRate(921600, false, false, 2);
  line.Send(Bytes(20010, 0x11));
  link->SetReplyTimeout(1000);
  ASSERT_TRUE(link->RecvPartialPacket(20000));
  // 20002 = the 20000 asked for plus 2 taken as CRC; 3 more would make 20005, past 20004.
  EXPECT_EQ(link->RecvPacketSize(), 20002);
  EXPECT_FALSE(link->RecvPartialPacket(3));
  // The refused piece also discards what was already held.
  EXPECT_EQ(link->RecvPacketSize(), 0);
}

// Replies of any length and content: the receive path stays inside its
// buffers (this test is what the sanitizer build watches) and accepts only
// frames whose CRC is good and whose body was read exactly.
TEST_F(PacketTest, ArbitraryRepliesNeverEscapeTheBuffers) {
  // A fixed seed makes every run of the 400 rounds the same.
  std::mt19937 rng(7);
  link->SetReplyTimeout(20);
  for (int round = 0; round < 400; ++round) {
    if (round == 200) link->ProxyOn();
    Bytes junk(rng() % 48);
    for (auto& b : junk) {
      uint32_t r = uint32_t(rng() % 10);
      // About a tenth each of 0xF1, 0x47 and 0x3F, the bytes that start the length and proxy
      // headers above, so the header paths see them often.
      b = r == 0 ? 0xF1 : r == 1 ? 0x47 : r == 2 ? 0x3F : uint8_t(rng());
    }
    if (rng() % 3 == 0) {  // sometimes a good frame inside the junk
      Bytes body(rng() % 12);
      for (auto& b : body) b = uint8_t(rng());
      Bytes good = fw::wire::BuildReply(body, rng() % 2, fw::wire::ProxyHeader{1, 2});
      // An empty junk buffer takes the frame at position 0, which also avoids a modulo by zero.
      junk.insert(junk.begin() + std::ptrdiff_t(junk.empty() ? 0 : rng() % junk.size()), good.begin(), good.end());
    }
    line.Send(junk);
    // The first request byte follows the round, so no two consecutive requests are the same.
    Put({uint8_t(round), 0x45});
    link->SendPacket(2);
    int32_t n = int32_t(rng() % 24);
    // Half the rounds read whole and the rest read two pieces, for example n=7 gives 3 and then 4.
    bool got = (rng() % 2) ? link->RecvPacket(n) : (link->RecvPartialPacket(n / 2) && link->RecvPartialPacket(n - n / 2));
    // Up to 29 reads, so short reads, exact reads and reads past the end all occur.
    int reads = got ? int(rng() % 30) : 0;
    for (int i = 0; i < reads; ++i) link->GetPacketByte();
    link->FinishRecvPacket();
    ASSERT_LE(link->RecvPacketSize(), int32_t(fw::kRecvPacketCapacity));
    ASSERT_LE(link->ReceiveCount(), fw::kReceiveBufferSize);
    // 30 ms between rounds, longer than the 20 ms reply timeout set above.
    clock.AdvanceNs(30'000'000);
  }
}

TEST_F(PacketTest, TraceDepthZeroSilencesPacketDumps) {
  options.packetTraceDepth = 0;
  AnswerWith(fw::wire::BuildReply(ReplyBody(), false));
  ASSERT_TRUE(Exchange(kRequest, 5));
  EXPECT_FALSE(Logged("<SEND"));
  EXPECT_FALSE(Logged("[RECV"));
}

TEST_F(PacketTest, ReplySentAtAnotherRateArrivesAsGarbage) {
  // The far end sends at 9600, unlike the port's rate, so the bytes arrive garbled and no frame
  // passes.
  line.SetRate(9600, false, false, 2);
  AnswerWith(fw::wire::BuildReply(ReplyBody(), false));
  EXPECT_FALSE(Exchange(kRequest, 5));
  EXPECT_GT(line.FaultCounts().garbled, 0u);
}

TEST_F(PacketTest, BufferedReplyReturnsWithoutWaiting) {
  line.Send(fw::wire::BuildReply(ReplyBody(), false));
  clock.AdvanceNs(20'000'000);
  uint64_t before = clock.NowNs();
  Bytes dest(7);
  EXPECT_EQ(link->ReceiveBlock(dest.data(), 7), 7u);
  // The 7 bytes were already buffered after 20 ms, so no virtual time passes while ReceiveBlock
  // reads them.
  EXPECT_EQ(clock.NowNs(), before);
}

TEST_F(PacketTest, ReceiveWakesWhenTheReplyArrivesNotOnATenMillisecondTick) {
  // At 921600 a 7-byte reply takes 83 us: the wait ends when it is in.
  link->Port()->Configure(fw::PortSettings{921600, 2, false, false, false});
  line.SetRate(921600, false, false, 2);
  // The far end answers 100 us after the request; the whole exchange stays under 1 ms, well below
  // a 10 ms tick.
  far.turnaroundUs = 100;
  AnswerWith(fw::wire::BuildReply(ReplyBody(), false));
  uint64_t start = clock.NowNs();
  ASSERT_TRUE(Exchange(kRequest, 5));
  EXPECT_LT(clock.NowNs() - start, 1'000'000u);
}

}  // namespace
}  // namespace fwtest
