/*
 * Builds and takes apart frames made of an optional F1 N length header, an optional five-byte
 * proxy header, a body and a CRC-16/MODBUS sent low byte first. Build lays out requests and
 * replies the same way; they differ only in the mark byte. AppendCrc then covers everything after
 * the length header. ParseFrame reverses this and checks the CRC before it reads any proxy field.
 */
#include "link/wire.h"

#include "link/crc.h"

namespace fw::wire {

void AppendCrc(std::vector<uint8_t>& frame, size_t from) {
  // An empty range gets 0xFFFF, the CRC-16/MODBUS start value, so from == size appends the CRC of
  // no bytes.
  uint16_t crc = from < frame.size() ? Crc16Modbus(frame.data() + from, frame.size() - from) : 0xFFFF;
  frame.push_back(uint8_t(crc & 0xFF));
  frame.push_back(uint8_t(crc >> 8));
}

// A good frame's CRC, sent low byte first, makes the CRC over the whole frame come out as 0.
bool CrcGood(const uint8_t* data, size_t n) { return n >= kCrcSize && Crc16Modbus(data, n) == 0; }

uint8_t LengthByte(size_t bodyLength, bool proxied) {
  // For example, a 3-byte body gives 3 + 2 = 5, or 10 with a proxy; an unproxied 300-byte body
  // gives 302 & 0xFF = 46.
  return uint8_t((bodyLength + kCrcSize + (proxied ? kProxyHeaderSize : 0)) & 0xFF);
}

static std::vector<uint8_t> Build(const uint8_t* body, size_t n, bool lengthHeader,
                                  const std::optional<ProxyHeader>& proxy, uint8_t mark) {
  std::vector<uint8_t> frame;
  frame.reserve(n + 9);
  if (lengthHeader || proxy) {
    frame.push_back(kLengthHeader);
    frame.push_back(LengthByte(n, proxy.has_value()));
  }
  // The CRC starts after F1 N, so the length header is never covered by it.
  size_t crcFrom = frame.size();
  if (proxy) {
    frame.push_back(proxy->address);
    frame.push_back(kProxyTag);
    frame.push_back(mark);
    frame.push_back(proxy->port);
    // This byte is the body length alone, mod 256, with neither the CRC nor the header counted.
    frame.push_back(uint8_t(n & 0xFF));
  }
  frame.insert(frame.end(), body, body + n);
  AppendCrc(frame, crcFrom);
  return frame;
}

std::vector<uint8_t> BuildRequest(const uint8_t* body, size_t n, bool lengthHeader,
                                  const std::optional<ProxyHeader>& proxy) {
  return Build(body, n, lengthHeader, proxy, kProxyRequestMark);
}

std::vector<uint8_t> BuildReply(const uint8_t* body, size_t n, bool lengthHeader,
                                const std::optional<ProxyHeader>& proxy) {
  return Build(body, n, lengthHeader, proxy, kProxyReplyMark);
}

std::optional<ParsedFrame> ParseFrame(const uint8_t* data, size_t n, bool expectProxy, uint8_t proxyMark) {
  ParsedFrame f;
  size_t pos = 0;
  if (n >= kLengthHeaderSize && data[0] == kLengthHeader) {
    f.lengthHeader = true;
    f.lengthByte = data[1];
    pos = kLengthHeaderSize;
  }
  size_t rest = n - pos;
  // The CRC is checked over everything past the length header, proxy header included, before any
  // field is read.
  if (!CrcGood(data + pos, rest)) return std::nullopt;
  size_t bodyFrom = pos;
  if (expectProxy) {
    // CrcGood guarantees only 2 bytes; 7 are needed before the proxy header can be indexed.
    if (rest < kProxyHeaderSize + kCrcSize) return std::nullopt;
    if (data[pos + 1] != kProxyTag || data[pos + 2] != proxyMark) return std::nullopt;
    f.proxy = ProxyHeader{data[pos], data[pos + 3]};
    f.proxyLength = data[pos + 4];
    bodyFrom += kProxyHeaderSize;
  }
  // The CRC bytes are dropped; lengthByte is kept as read and is not compared with n.
  f.body.assign(data + bodyFrom, data + n - kCrcSize);
  return f;
}

size_t LengthFramedSize(const uint8_t* data, size_t n) {
  if (n < kLengthHeaderSize || data[0] != kLengthHeader) return 0;
  // For example, F1 0A gives 12; n is not compared with it, so the caller must wait until that
  // many bytes are there.
  return kLengthHeaderSize + data[1];
}

}  // namespace fw::wire
