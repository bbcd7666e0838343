// Remote calls: the one request/reply shape every call on a unit shares.
//
//   request  = address, 'E', 16-bit request code, arguments (big-endian)
//   reply    = the same three header fields echoed, then the call's fields
//
// Rpc::Exchange makes one attempt: it builds and sends the request, receives
// the reply (whole, or a first piece followed by more pieces the reader asks
// for), lets the call's reader take its fields, finishes the packet and
// checks the echo. A reader only ever fills the call's own scratch values;
// the call commits them to the unit record after an accepted reply, so a
// reply that failed its checks never changes the record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"
#include "link/packet.h"

namespace fw {

constexpr uint8_t kFunctionCode = 0x45;  // 'E'

// A request: address, request code and the argument bytes after the header.
class Request {
 public:
  Request(uint8_t address, uint16_t code) : address_(address), code_(code) {}
  Request& U8(uint8_t v) {
    args_.push_back(v);
    return *this;
  }
  Request& U16(uint16_t v) { return U8(uint8_t(v >> 8)).U8(uint8_t(v)); }
  Request& U32(uint32_t v) { return U16(uint16_t(v >> 16)).U16(uint16_t(v)); }
  Request& Text(std::string_view text) {
    for (char c : text) U8(uint8_t(c));
    return *this;
  }
  Request& Bytes(const uint8_t* data, size_t n) {
    args_.insert(args_.end(), data, data + n);
    return *this;
  }

  uint8_t address() const { return address_; }
  uint16_t code() const { return code_; }
  const std::vector<uint8_t>& args() const { return args_; }
  // Bytes handed to SendPacket: header and arguments.
  int32_t Length() const { return int32_t(4 + args_.size()); }

 private:
  uint8_t address_;
  uint16_t code_;
  std::vector<uint8_t> args_;
};

// Reads the fields of the reply being received, big-endian. Reading past
// the bytes received yields zeros (the link's rule); such a reply then fails
// FinishRecvPacket's position check.
class Reply {
 public:
  explicit Reply(SerialLink& link) : link_(link) {}
  uint8_t U8() { return link_.GetPacketByte(); }
  int8_t I8() { return int8_t(U8()); }
  uint16_t U16() {
    uint16_t hi = U8();
    return uint16_t((hi << 8) | U8());
  }
  int16_t I16() { return int16_t(U16()); }
  uint32_t U32() {
    uint32_t hi = U16();
    return (hi << 16) | U16();
  }
  int32_t I32() { return int32_t(U32()); }
  void Skip(int32_t n) {
    for (int32_t i = 0; i < n; ++i) U8();
  }
  // n bytes in order into dest.
  void Read(uint8_t* dest, size_t n) {
    for (size_t i = 0; i < n; ++i) dest[i] = U8();
  }
  // Receives n more bytes of the reply (a further piece); false when they
  // did not arrive. n <= 0 receives nothing and succeeds.
  bool More(int32_t n) { return n <= 0 || link_.RecvPartialPacket(n); }

 private:
  SerialLink& link_;
};

// Reads the call's fields after the header; false rejects the reply (the
// attempt fails) even when it arrived intact.
using ReplyReader = std::function<bool(Reply&)>;

// Standard baud-rate table of the unit and of the current flash programmer,
// and that of the old programmer (boot-loader release below 15); index 1 is
// the first entry, index 5 (115200) the default.
inline constexpr int32_t kBaudRates[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
inline constexpr int32_t kOldProgrammerBaudRates[] = {9600,   19200,  38400,  57600, 115200,
                                                     128000, 230400, 460800, 921600};
constexpr int kDefaultBaudIndex = 5;

// The remote-call context of a run: the frame for output and fatal errors,
// the serial link, and the address the boot loader and the flash programmer
// answer on. The unit's own address is the record's UnitId; the directly
// connected unit's address is the link's currentUnitAddress.
class Rpc {
 public:
  Rpc(Frame& runFrame, SerialLink& serialLink) : frame(runFrame), link(serialLink) {}
  Rpc(const Rpc&) = delete;
  Rpc& operator=(const Rpc&) = delete;

  Frame& frame;
  SerialLink& link;
  uint8_t bootLoaderAddress = 1;

  // One exchange. The reply is replyLength bytes, header included; with
  // `pieces` only that first piece is received up front and the reader asks
  // for the rest with Reply::More. True when the reply arrived intact, was
  // read to its end, echoes address, 'E' and request code, and the reader
  // accepted it.
  bool Exchange(const Request& request, int32_t replyLength, const ReplyReader& read = {}, bool pieces = false);
  // Ping: the request is the address and 'A', the reply the address and 'B'.
  bool PingExchange(uint8_t address);

  // Repeats attempt() up to `attempts` times until it returns true.
  static bool Attempts(int attempts, const std::function<bool()>& attempt);

  // The common call: "RPC: " + name, up to `attempts` exchanges, then
  // "COMPLETE" + detail() or "FAILED" (Debug level).
  bool Call(std::string_view name, int attempts, const Request& request, int32_t replyLength,
            const ReplyReader& read = {}, const std::function<std::string()>& detail = {}, bool pieces = false);

  // Moves the link to a rate; a link that cannot follow ends the run with
  // "Unable to change baudrate".
  void ChangeRate(int32_t rate, bool evenParity, int16_t timeoutMs);

  void Always(std::string_view text) { frame.out.Write(Level::Always, text); }
  void Debug(std::string_view text) { frame.out.Write(Level::Debug, text); }
  void TraceCall(std::string_view name);
  void TraceComplete(std::string_view detail = {});
  void TraceFailed() { Debug("FAILED\r\n"); }
};

}  // namespace fw
