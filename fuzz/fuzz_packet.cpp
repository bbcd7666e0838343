// Packet receive and slide: the link receives replies of a requested length
// whole or in pieces, with and without length and proxy headers, bad CRCs
// (the slide looks for a good frame further on), short and long replies.
//
// Input: count, then per exchange a kind and a 16-bit reply length, then the
// line run's flags and the replies (fuzz_support.h).
#include "fuzz_support.h"

namespace {

struct Exchange {
  uint8_t kind;
  int32_t length;
};

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

void Run(fwfuzz::LineRun& run, const Exchange& exchange) {
  fw::SerialLink& link = run.link;
  const int32_t n = exchange.length;
  link.StartPacket();
  for (uint8_t b : {uint8_t(1), uint8_t('E'), uint8_t(0x10), uint8_t(exchange.kind)}) link.PutPacketByte(b);
  if (exchange.kind & 0x10)
    link.SendLengthFramePacket(4);
  else
    link.SendPacket(4);
  bool received;
  switch (exchange.kind & 3) {
    case 0:  // whole
      received = link.RecvPacket(n);
      for (int32_t i = 0; received && i < n; ++i) link.GetPacketByte();
      break;
    case 1:  // in two pieces
      received = link.RecvPartialPacket(n / 2);
      for (int32_t i = 0; received && i < n / 2; ++i) link.GetPacketByte();
      received = received && link.RecvPartialPacket(n - n / 2);
      for (int32_t i = 0; received && i < n - n / 2; ++i) link.GetPacketByte();
      break;
    case 2:  // read one byte too few
      received = link.RecvPacket(n);
      for (int32_t i = 0; received && i + 1 < n; ++i) link.GetPacketByte();
      break;
    default:  // read beyond what was received
      received = link.RecvPacket(n);
      for (int32_t i = 0; received && i < n + 3; ++i) link.GetPacketByte();
      break;
  }
  Check(link.RecvPacketSize() >= 0 && size_t(link.RecvPacketSize()) <= fw::kRecvPacketCapacity, "packet size");
  Check(link.RecvPacketPos() >= 0 && link.RecvPacketPos() <= link.RecvPacketSize(), "read position");
  if (received) link.FinishRecvPacket();
  Check(link.ReceiveCount() <= fw::kReceiveBufferSize, "receive buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fwfuzz::InputCursor input(data, size);
  std::vector<Exchange> exchanges(input.U8() % 8 + 1);
  for (Exchange& e : exchanges) {
    e.kind = input.U8();
    e.length = int32_t(input.U16() % 1100) - 4;  // a few negative lengths too
  }
  fwfuzz::LineRun run(input);
  fwfuzz::Guarded([&] {
    for (const Exchange& e : exchanges) Run(run, e);
  });
  return 0;
}
