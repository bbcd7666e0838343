// Many exchanges over a noisy simulated line: every exchange either yields
// exactly the bytes the far end sent for it or is rejected.
#include "link_fixture.h"

namespace fwtest {
namespace {

Bytes Payload(uint16_t seq) {
  Bytes p(8);
  uint32_t x = seq * 2654435761u;
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(x >> (i * 3));
  return p;
}

// A unit that frames requests like the real ones do: a fixed request
// length, a new frame after an idle gap, and a slide over bad CRCs.
class EchoUnit {
 public:
  explicit EchoUnit(fw::SimulatedLine& line) : line_(line) {
    line_.SetReceiver([this](uint8_t b) { OnByte(b); });
  }
  uint64_t answered = 0;

 private:
  void OnByte(uint8_t b) {
    uint64_t now = line_.clock().NowNs();
    if (now - lastByteNs_ > 2'000'000) pending_.clear();
    lastByteNs_ = now;
    pending_.push_back(b);
    while (pending_.size() >= 6) {
      if (!fw::wire::CrcGood(pending_.data(), 6)) {
        pending_.erase(pending_.begin());
        continue;
      }
      Bytes body(pending_.begin(), pending_.begin() + 4);
      pending_.erase(pending_.begin(), pending_.begin() + 6);
      uint16_t seq = uint16_t(body[2] << 8 | body[3]);
      Bytes payload = Payload(seq);
      body.insert(body.end(), payload.begin(), payload.end());
      Bytes reply = fw::wire::BuildReply(body, false);
      ++answered;
      line_.clock().ScheduleIn(300'000, [this, reply] { line_.Send(reply); });
    }
  }
  fw::SimulatedLine& line_;
  Bytes pending_;
  uint64_t lastByteNs_ = 0;
};

struct SoakCase {
  const char* name;
  fw::LineFaults faults;
};

class SoakTest : public LinkFixture, public ::testing::WithParamInterface<SoakCase> {};

TEST_P(SoakTest, NoExchangeIsAcceptedWrong) {
  line.SetReceiver(nullptr);
  EchoUnit unit(line);
  link->ConnectionBaudRate = 115200;
  line.SetRate(115200, false, false, 2);
  Open();
  link->SetReplyTimeout(50);
  options.packetTraceDepth = 0;
  line.SetFaults(GetParam().faults);

  const int kExchanges = 10000;
  int accepted = 0, wrong = 0, lost = 0, retries = 0;
  for (int i = 0; i < kExchanges; ++i) {
    uint16_t seq = uint16_t(i);
    bool done = false;
    for (int attempt = 0; attempt < 4 && !done; ++attempt) {
      if (attempt) ++retries;
      auto reply = Exchange({0x01, 0x45, uint8_t(seq >> 8), uint8_t(seq)}, 12);
      // The caller's echo check: address, function code and request code.
      if (!reply || (*reply)[0] != 0x01 || (*reply)[1] != 0x45 || (*reply)[2] != uint8_t(seq >> 8) ||
          (*reply)[3] != uint8_t(seq))
        continue;
      done = true;
      ++accepted;
      if (Bytes(reply->begin() + 4, reply->end()) != Payload(seq)) ++wrong;
    }
    if (!done) ++lost;
    log.text.clear();
  }
  const auto& c = line.FaultCounts();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(accepted + lost, kExchanges);
  EXPECT_GE(accepted, kExchanges * 99 / 100);
  // The faults really happened.
  EXPECT_GT(c.lost + c.corrupted + c.inserted, 100u);
  EXPECT_GT(retries, 50);
  RecordProperty("retries", retries);
  RecordProperty("lost", lost);
}

fw::LineFaults LostOrCorrupted() {
  fw::LineFaults f;
  f.seed = 20261212;
  f.lost = 0.0005;
  f.corrupted = 0.0005;
  return f;
}

fw::LineFaults InsertedAndDelayed() {
  fw::LineFaults f = LostOrCorrupted();
  f.seed = 4242;
  f.inserted = 0.0005;
  f.delayed = 0.001;
  f.maxDelayUs = 60000;  // some replies come after the time-out
  return f;
}

INSTANTIATE_TEST_SUITE_P(Faults, SoakTest,
                         ::testing::Values(SoakCase{"LostOrCorrupted", LostOrCorrupted()},
                                           SoakCase{"InsertedAndDelayed", InsertedAndDelayed()}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace fwtest
