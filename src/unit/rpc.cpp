/*
 * Carries out the unit's remote calls over the serial packet link. Exchange sends one request and
 * checks one reply, Attempts repeats an exchange, and Call wraps the repeats in Debug traces of
 * the name and the outcome. The reader runs while the packet is still open, so Reply::More can
 * fetch further pieces before FinishRecvPacket closes the packet and the header echo is compared.
 */
#include "unit/rpc.h"

namespace fw {

bool Rpc::Exchange(const Request& request, int32_t replyLength, const ReplyReader& read, bool pieces) {
  link.StartPacket();
  link.PutPacketByte(request.address());
  link.PutPacketByte(kFunctionCode);
  // The request code goes high byte first: code 0x1013 sends 0x10, then 0x13.
  link.PutPacketByte(uint8_t(request.code() >> 8));
  link.PutPacketByte(uint8_t(request.code()));
  for (uint8_t b : request.args()) link.PutPacketByte(b);
  link.SendPacket(request.Length());

  bool received = pieces ? link.RecvPartialPacket(replyLength) : link.RecvPacket(replyLength);
  // When no reply arrives, this returns before any read, so FinishRecvPacket is not called for
  // this attempt.
  if (!received) return false;

  Reply reply(link);
  uint8_t address = reply.U8();
  uint8_t function = reply.U8();
  uint16_t code = reply.U16();
  // Without a reader, only the four header bytes are read.
  bool fieldsAccepted = read ? read(reply) : true;
  // Finish in every case: it checks the CRC over all pieces and the read
  // position, and leaves the link ready for the next exchange (or holds a
  // reply found again after a bad CRC for the retry).
  bool intact = link.FinishRecvPacket();
  return intact && fieldsAccepted && address == request.address() && function == kFunctionCode &&
         code == request.code();
}

bool Rpc::PingExchange(uint8_t address) {
  link.StartPacket();
  link.PutPacketByte(address);
  link.PutPacketByte('A');
  link.SendPacket(2);
  if (!link.RecvPacket(2)) return false;
  uint8_t a = link.GetPacketByte();
  uint8_t b = link.GetPacketByte();
  return link.FinishRecvPacket() && a == address && b == 'B';
}

// Zero or negative attempts call nothing and return false; the first success ends the loop.
bool Rpc::Attempts(int attempts, const std::function<bool()>& attempt) {
  for (int i = 0; i < attempts; ++i)
    if (attempt()) return true;
  return false;
}

bool Rpc::Call(std::string_view name, int attempts, const Request& request, int32_t replyLength,
               const ReplyReader& read, const std::function<std::string()>& detail, bool pieces) {
  TraceCall(name);
  if (Attempts(attempts, [&] { return Exchange(request, replyLength, read, pieces); })) {
    // detail is evaluated only after a successful exchange, never after the last failure.
    TraceComplete(detail ? detail() : std::string());
    return true;
  }
  TraceFailed();
  return false;
}

void Rpc::ChangeRate(int32_t rate, bool evenParity, int16_t timeoutMs) {
  if (!link.ChangePacketBaudRate(rate, evenParity, timeoutMs, 0)) frame.FatalError("Unable to change baudrate");
}

void Rpc::TraceCall(std::string_view name) {
  Debug("RPC: ");
  Debug(name);
  Debug("\r\n");
}

void Rpc::TraceComplete(std::string_view detail) {
  if (detail.empty()) {
    Debug("COMPLETE\r\n");
  } else {
    Debug("COMPLETE: ");
    Debug(detail);
    Debug("\r\n");
  }
}

}  // namespace fw
