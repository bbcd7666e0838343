// The window engine against a scripted line: which blocks go out, in which
// order, what each acknowledgement releases, and when a wait gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "transfer/window.h"

namespace {

using fw::Ack;
using fw::AckRule;
using fw::TransferSlot;
using fw::TransferWindow;
using Kind = fw::Ack::Kind;

// Shorthands for the reply kinds a scripted line hands the engine; None stands for a wait that got
// nothing, and only positive and negative replies carry a key.
Ack Pos(uint32_t key) { return {Kind::kPositive, key}; }
Ack Nack(uint32_t key) { return {Kind::kNegative, key}; }
Ack None() { return {Kind::kNone, 0}; }
Ack Foreign() { return {Kind::kForeign, 0}; }
Ack Refused() { return {Kind::kRefused, 0}; }

// Plays the acknowledgements of a script (nothing once it is used up) and
// writes what the engine did as a transcript: "s<key>" a block sent,
// "m<head key>" a try that did not release the head, "F" a wait given up,
// "r<attempt>" before a go-back-N resend.
class ScriptedLine : public fw::WindowLine {
 public:
  explicit ScriptedLine(std::vector<Ack> acks, int resendTimes = 1)
      : acks_(acks.begin(), acks.end()), resendTimes_(resendTimes) {}
  void Send(const TransferSlot& slot) override {
    log += "s" + std::to_string(slot.key) + " ";
    sent.push_back(slot);
    // Adds the block being sent to those Outstanding() already counts, giving the blocks in flight
    // as it goes out.
    if (watch) mostInFlight = std::max(mostInFlight, watch->Outstanding() + 1);
  }
  Ack Receive() override {
    // Counted even once the script is used up, so a test can bound how often the engine reads.
    ++receives;
    // A used-up script answers every read as a time-out, which drives the failure cases to the
    // engine's try limit.
    if (acks_.empty()) return None();
    Ack a = acks_.front();
    acks_.pop_front();
    return a;
  }
  void Missing(const TransferSlot& head, const Ack&) override { log += "m" + std::to_string(head.key) + " "; }
  void Failed() override { log += "F "; }
  // The engine sends the head this many times per resend attempt: with 2, each attempt shows the
  // head twice in the transcript.
  int BeforeResend(int attempt) override {
    log += "r" + std::to_string(attempt) + " ";
    return resendTimes_;
  }
  size_t Left() const { return acks_.size(); }

  std::string log;
  std::vector<TransferSlot> sent;
  int receives = 0;
  const TransferWindow* watch = nullptr;  // when set: the most blocks in flight at any send
  size_t mostInFlight = 0;

 private:
  std::deque<Ack> acks_;
  int resendTimes_;
};

// Sends blocks with keys `keys` (one payload byte each: the key's low byte)
// through a window, then drains it; returns the transcript with "D1"/"D0"
// for the drain's result, "X" where a send failed.
std::string Play(TransferWindow& window, ScriptedLine& line, const std::vector<uint32_t>& keys) {
  for (uint32_t k : keys) {
    uint8_t b = uint8_t(k);
    // Key and address are both k. A false Send means the wait for room in a full window gave up,
    // so the transcript ends in X without a drain.
    if (!window.Send(line, k, k, &b, 1)) {
      line.log += "X";
      return line.log;
    }
  }
  line.log += window.Drain(line) ? "D1" : "D0";
  return line.log;
}

// One rule case: the rule, the window limit, the keys sent in order, the replies read in order,
// and the full transcript expected.
struct Case {
  const char* name;
  AckRule rule;
  size_t limit;
  std::vector<uint32_t> keys;
  std::vector<Ack> acks;
  std::string transcript;
};

class WindowCases : public ::testing::TestWithParam<Case> {};

TEST_P(WindowCases, SendsReleasesAndResendsAsTheRuleSays) {
  const Case& c = GetParam();
  TransferWindow window(c.rule);
  window.SetLimit(c.limit);
  // Built with the default resend count of 1, so each go-back-N attempt sends the head once.
  ScriptedLine line(c.acks);
  EXPECT_EQ(Play(window, line, c.keys), c.transcript);
  EXPECT_EQ(line.Left(), 0u) << "every scripted acknowledgement is read";
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Per block, a time-out resends the head and then counts a miss, while a foreign reply, an ack for
// no slot or an early ack for a later block counts a miss with no send; twenty misses end in F. By
// sequence, one ack releases every block up to its key, a time-out resends all outstanding, key
// bit 0x8000 is ignored, and order wraps past 0x7FFF, so Pos(1) releases 0x7FFE to 1. By position,
// a NACK or time-out counts a miss, then recovery resends head by head, its attempt reset to 0
// after each release and raised per time-out.
const Case kCases[] = {
    // --- one acknowledgement per block ---
    {"InOrderWindowTwo", AckRule::kPerBlock, 2, {1, 2, 3}, {Pos(1), Pos(2), Pos(3)}, "s1 s2 s3 D1"},
    {"WindowOneWaitsForEachBlock", AckRule::kPerBlock, 1, {1, 2, 3}, {Pos(1), Pos(2), Pos(3)}, "s1 s2 s3 D1"},
    {"LostAckResendsOnlyTheHead", AckRule::kPerBlock, 8, {1, 2, 3}, {None(), Pos(1), Pos(2), Pos(3)},
     "s1 s2 s3 s1 m1 D1"},
    // The second block's acknowledgement comes first: it only marks its
    // slot; the head is resent on the time-out and, once acknowledged, the
    // second block is released without another receive.
    {"EarlyAckMarksItsSlot", AckRule::kPerBlock, 8, {1, 2}, {Pos(2), None(), Pos(1)}, "s1 s2 m1 s1 m1 D1"},
    {"ForeignReplyCostsATryButSendsNothing", AckRule::kPerBlock, 8, {1}, {Foreign(), Pos(1)}, "s1 m1 D1"},
    {"AckForNoSlotChangesNothing", AckRule::kPerBlock, 8, {1}, {Pos(99), Pos(1)}, "s1 m1 D1"},
    {"RefusalEndsTheWaitAtOnce", AckRule::kPerBlock, 8, {1, 2}, {Refused()}, "s1 s2 D0"},
    {"TwentyLostAcksFail", AckRule::kPerBlock, 8, {7}, {}, "s7 " + Repeat("s7 m7 ", 20) + "F D0"},
    {"FullWindowWaitFailureStopsTheSend", AckRule::kPerBlock, 1, {1, 2}, {}, "s1 " + Repeat("s1 m1 ", 20) + "F X"},

    // --- cumulative by sequence ---
    {"OneAckReleasesSeveral", AckRule::kCumulativeSequence, 8, {3, 4, 5}, {Pos(5)}, "s3 s4 s5 D1"},
    {"LostAckResendsAllOutstanding", AckRule::kCumulativeSequence, 8, {3, 4, 5}, {None(), Pos(5)},
     "s3 s4 s5 s3 s4 s5 m3 D1"},
    {"AckBelowHeadIsNoAck", AckRule::kCumulativeSequence, 8, {3, 4}, {Pos(2), Pos(4)}, "s3 s4 m3 D1"},
    {"FlagBitIsIgnored", AckRule::kCumulativeSequence, 8, {0x8003, 4}, {Pos(3), Pos(4)}, "s32771 s4 D1"},
    {"SequenceWrapsAround", AckRule::kCumulativeSequence, 8, {0x7FFE, 0x7FFF, 0, 1}, {Pos(1)},
     "s32766 s32767 s0 s1 D1"},
    {"WindowTwoAwaitsBeforeTheThird", AckRule::kCumulativeSequence, 2, {0, 1, 2}, {Pos(0), Pos(2)},
     "s0 s1 s2 D1"},
    {"SequenceRefusal", AckRule::kCumulativeSequence, 8, {1}, {Refused()}, "s1 D0"},

    // --- cumulative by position, go-back-N ---
    {"PositionAckReleasesUpToIt", AckRule::kCumulativePosition, 8, {0, 128, 256}, {Pos(128), Pos(256)},
     "s0 s128 s256 D1"},
    // A NACK sends the head again and waits for it alone, then the next head.
    {"NackGoesBackToTheHead", AckRule::kCumulativePosition, 8, {0, 128, 256}, {Nack(0), Pos(0), Pos(256)},
     "s0 s128 s256 m0 r0 s0 r0 s128 D1"},
    {"LostAckRecoversHeadByHead", AckRule::kCumulativePosition, 8, {0, 128}, {None(), None(), Pos(0), Pos(128)},
     "s0 s128 m0 r0 s0 r1 s0 r0 s128 D1"},
    {"RecoveryKeepsReadingPastForeignPackets", AckRule::kCumulativePosition, 8, {0}, {None(), Foreign(), Pos(0)},
     "s0 m0 r0 s0 D1"},
    {"RecoveryRefusal", AckRule::kCumulativePosition, 8, {0}, {Nack(0), Refused()}, "s0 m0 r0 s0 D0"},
};

INSTANTIATE_TEST_SUITE_P(Rules, WindowCases, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Fifty blocks are each answered in turn. After a send, the peak Outstanding() must equal the
// limit, or kRingSlots − 1 when the limit is larger, one slot short of the ring. No resends occur,
// so there are exactly 50 sends.
TEST(Window, NeverMoreOutstandingThanTheLimitOrTheRing) {
  for (size_t limit : {1u, 2u, 8u, 16u, 40u}) {
    TransferWindow window(AckRule::kPerBlock);
    window.SetLimit(limit);
    std::vector<Ack> acks;
    for (uint32_t k = 0; k < 50; ++k) acks.push_back(Pos(k));
    ScriptedLine line(acks);
    size_t most = 0;
    for (uint32_t k = 0; k < 50; ++k) {
      uint8_t b = 0;
      ASSERT_TRUE(window.Send(line, k, k, &b, 1));
      most = std::max(most, window.Outstanding());
    }
    EXPECT_EQ(most, std::min<size_t>(limit, fw::kRingSlots - 1)) << "limit " << limit;
    EXPECT_TRUE(window.Drain(line));
    EXPECT_EQ(line.sent.size(), 50u);
  }
}

// With no replies the drain fails, yet both blocks stay queued head first, each with its own
// address and payload.
TEST(Window, FailedWaitKeepsTheOutstandingBlocks) {
  TransferWindow window(AckRule::kPerBlock);
  ScriptedLine line({});
  uint8_t b[2] = {0xAA, 0xBB};
  window.Send(line, 1, 0x100, b, 1);
  window.Send(line, 2, 0x101, b + 1, 1);
  EXPECT_FALSE(window.Drain(line));
  ASSERT_EQ(window.Outstanding(), 2u);
  EXPECT_EQ(window.Head().address, 0x100u);
  EXPECT_EQ(window.At(1).data[0], 0xBB);
}

// The time-out resends the head, so the third send must be block 0x200 with its 128 bytes of 0x11,
// not the second block's 0x22.
TEST(Window, ResentBlockCarriesItsOwnPayload) {
  TransferWindow window(AckRule::kPerBlock);
  ScriptedLine line({None(), Pos(0x200), Pos(0x280)});
  std::vector<uint8_t> a(128, 0x11), b(128, 0x22);
  window.Send(line, 0x200, 0x200, a.data(), 128);
  window.Send(line, 0x280, 0x280, b.data(), 128);
  ASSERT_TRUE(window.Drain(line));
  ASSERT_EQ(line.sent.size(), 3u);
  EXPECT_EQ(line.sent[2].address, 0x200u);
  EXPECT_EQ(line.sent[2].length, 128u);
  EXPECT_EQ(line.sent[2].data[127], 0x11);
}

// Trace: Nack(0) gives m0 and then attempt 0; each time-out moves on one attempt; Pos(0) after
// attempt 2 ends it. There are two sends per attempt, since BeforeResend returns 2.
TEST(Window, GoBackNSendsTheHeadAsOftenAsTheLineAsks) {
  TransferWindow window(AckRule::kCumulativePosition);
  ScriptedLine line({Nack(0), None(), None(), Pos(0)}, 2);
  uint8_t b = 0;
  window.Send(line, 0, 0, &b, 1);
  EXPECT_TRUE(window.Drain(line));
  EXPECT_EQ(line.log, "s0 m0 r0 s0 s0 r1 s0 s0 r2 s0 s0 ");
}

// A NACK followed by 5000 foreign replies would keep recovery reading. It must still end in F,
// after at most the first reply plus kResendAttempts × kAckTries more.
TEST(Window, ChatteringUnitCannotHoldRecoveryForEver) {
  TransferWindow window(AckRule::kCumulativePosition);
  std::vector<Ack> acks{Nack(0)};
  for (int i = 0; i < 5000; ++i) acks.push_back(Foreign());
  ScriptedLine line(acks);
  uint8_t b = 0;
  window.Send(line, 0, 0, &b, 1);
  EXPECT_FALSE(window.Drain(line));
  EXPECT_NE(line.log.find("F "), std::string::npos);
  EXPECT_LE(line.receives, 1 + fw::kResendAttempts * fw::kAckTries);
}

// SendChunks keys each block by its offset and caps it at 128 bytes. So 300 bytes give offsets 0,
// 128 and 256 with lengths 128, 128 and 44, each first byte matching the buffer there, and the
// ring ends empty.
TEST(Chunks, SplitIntoOffsetsOfAtMost128) {
  struct ChunkCase {
    size_t length;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> lengths;
  };
  const ChunkCase cases[] = {
      {1, {0}, {1}},
      {128, {0}, {128}},
      {129, {0, 128}, {128, 1}},
      {300, {0, 128, 256}, {128, 128, 44}},
  };
  for (const auto& c : cases) {
    TransferWindow ring(AckRule::kPerBlock, fw::kRingSlots, fw::kChunkWindow);
    std::vector<Ack> acks;
    for (uint32_t o : c.offsets) acks.push_back(Pos(o));
    ScriptedLine line(acks);
    std::vector<uint8_t> data(c.length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    ASSERT_TRUE(fw::SendChunks(ring, line, data.data(), data.size()));
    ASSERT_EQ(line.sent.size(), c.offsets.size()) << c.length;
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(line.sent[i].key, c.offsets[i]);
      EXPECT_EQ(line.sent[i].length, c.lengths[i]);
      EXPECT_EQ(line.sent[i].data[0], data[c.offsets[i]]);
    }
    EXPECT_TRUE(ring.Empty());
  }
}

// 16385 bytes make 128 full blocks and one of 1 byte at 16384, 129 sends in all. With one ack per
// block in order, at most 8 are in flight at any send.
TEST(Chunks, LargestBlockKeepsEightInFlight) {
  TransferWindow ring(AckRule::kPerBlock, fw::kRingSlots, fw::kChunkWindow);
  std::vector<uint8_t> data(16385);
  std::vector<Ack> acks;
  for (uint32_t o = 0; o < data.size(); o += 128) acks.push_back(Pos(o));
  ScriptedLine line(acks);
  line.watch = &ring;
  ASSERT_TRUE(fw::SendChunks(ring, line, data.data(), data.size()));
  EXPECT_EQ(line.sent.size(), 129u);
  EXPECT_EQ(line.mostInFlight, 8u);
  EXPECT_EQ(line.sent.back().key, 16384u);
  EXPECT_EQ(line.sent.back().length, 1u);
}

// 200 bytes make blocks at 0 and 128. Only the first is acknowledged, so the wait for the second
// fails and leaves it outstanding.
TEST(Chunks, LostChunkAckFailsTheCommitPath) {
  TransferWindow ring(AckRule::kPerBlock, fw::kRingSlots, fw::kChunkWindow);
  ScriptedLine line({Pos(0)});
  std::vector<uint8_t> data(200);
  EXPECT_FALSE(fw::SendChunks(ring, line, data.data(), data.size()));
  EXPECT_EQ(ring.Outstanding(), 1u);
}

}  // namespace

// --- read-ahead: requests sent ahead, data fills the slot of its position ---

namespace {

// A data frame for position `key` carrying `bytes` (kept alive by the table).
Ack Data(uint32_t key, const std::string& bytes) {
  // The payload points into the caller's string, which must outlive the ack; the rows keep theirs
  // as locals.
  Ack a{Kind::kPositive, key};
  a.data = reinterpret_cast<const uint8_t*>(bytes.data());
  a.length = uint32_t(bytes.size());
  return a;
}

// Fills a read-ahead window of 9 slots (8 in flight) with requests at 0, 128,
// ... then, `takes` times, awaits the head (2 tries) and takes up to `most`
// bytes; the transcript adds "<bytes>|" per take, "R" for a refusal, "X" for
// a failed wait.
std::string PlayReads(ScriptedLine& line, int takes, uint32_t most = 128) {
  // Nine slots with a limit of eight: the fill loop stops once CanRequest is false, after requests
  // at 0 through 896.
  TransferWindow window(AckRule::kReadAhead, 9, 8);
  for (uint32_t at = 0; window.CanRequest(); at += 128) window.Request(line, at, at);
  line.log += "| ";
  for (int i = 0; i < takes; ++i) {
    auto got = window.AwaitData(line, 2);
    if (got == TransferWindow::DataWait::kRefused) return line.log + "R";
    if (got == TransferWindow::DataWait::kFailed) return line.log + "X";
    std::string out(most, '\0');
    // Take returns how many bytes it copied, so the string is cut to what the head gave.
    out.resize(window.Take(reinterpret_cast<uint8_t*>(out.data()), most));
    line.log += out + "| ";
  }
  return line.log;
}

// The eight requests that every PlayReads transcript starts with.
const std::string kAll = "s0 s128 s256 s384 s512 s640 s768 s896 | ";

}  // namespace

// Data for a later position waits in its slot until the head's data arrives. Data for a position
// already taken, outside the window, or for a slot already filled is dropped with no miss. One
// time-out asks again for the head (m0 s0); a second gives up. Taking 2 of abc leaves c for the
// next take, before block 128; an empty block takes as zero bytes.
TEST(ReadAhead, DataReleasesSlotsInPositionOrder) {
  const std::string a = "a", b = "b", c = "c", abc = "abc", none;
  struct Row {
    const char* name;
    std::vector<Ack> script;
    int takes;
    uint32_t most;
    std::string want;
  };
  const Row rows[] = {
      {"InOrder", {Data(0, a), Data(128, b)}, 2, 128, kAll + "a| b| "},
      {"LaterDataWaitsForTheHead", {Data(128, b), Data(0, a)}, 2, 128, kAll + "a| b| "},
      {"LateAndDuplicateDataDropped", {Data(0, a), Data(0, c), Data(4096, c), Data(128, b)}, 2, 128,
       kAll + "a| b| "},
      {"DuplicateOfAFilledSlotDropped", {Data(128, b), Data(128, c), Data(0, a)}, 2, 128, kAll + "a| b| "},
      {"ForeignFrameCostsNothing", {Foreign(), Data(0, a)}, 1, 128, kAll + "a| "},
      {"MissingHeadAskedForAgain", {None(), Data(0, a)}, 1, 128, kAll + "m0 s0 a| "},
      {"MissingTwiceGivesUp", {None(), None(), Data(0, a)}, 1, 128, kAll + "m0 s0 F X"},
      {"RefusalStopsAtOnce", {Refused(), Data(0, a)}, 1, 128, kAll + "R"},
      {"PartTakesKeepTheRest", {Data(0, abc), Data(128, b)}, 3, 2, kAll + "ab| c| b| "},
      {"EmptyBlockIsTheEnd", {Data(0, none), Data(128, b)}, 2, 128, kAll + "| b| "},
  };
  for (const Row& row : rows) {
    ScriptedLine line(row.script);
    EXPECT_EQ(PlayReads(line, row.takes, row.most), row.want) << row.name;
  }
}

// Take hands over the head's byte and frees its slot: Outstanding falls from 8 to 7 and one more
// request fits.
TEST(ReadAhead, TakingTheHeadMakesRoomForOneMoreRequest) {
  const std::string a = "a";
  ScriptedLine line({Data(0, a)});
  TransferWindow window(AckRule::kReadAhead, 9, 8);
  for (uint32_t at = 0; window.CanRequest(); at += 128) window.Request(line, at, at);
  ASSERT_EQ(window.Outstanding(), 8u);
  ASSERT_EQ(window.AwaitData(line, 2), TransferWindow::DataWait::kReady);
  EXPECT_FALSE(window.CanRequest());  // data alone does not free the slot
  uint8_t out = 0;
  EXPECT_EQ(window.Take(&out, 128), 1u);
  EXPECT_EQ(out, 'a');
  EXPECT_TRUE(window.CanRequest());
  EXPECT_EQ(window.Outstanding(), 7u);
}

// Drain here only reads: the data for 128 and then 0 releases both slots, leaving 6. No request
// goes out again, and it reports failure once the script is used up.
TEST(ReadAhead, DrainTakesWhatComesWithoutAskingAgain) {
  const std::string a = "a", b = "b";
  ScriptedLine line({Data(128, b), Data(0, a)});
  TransferWindow window(AckRule::kReadAhead, 9, 8);
  for (uint32_t at = 0; window.CanRequest(); at += 128) window.Request(line, at, at);
  EXPECT_FALSE(window.Drain(line));
  EXPECT_EQ(line.log, "s0 s128 s256 s384 s512 s640 s768 s896 ");
  EXPECT_EQ(window.Outstanding(), 6u);
}
