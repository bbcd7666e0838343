// The packet frame on the wire, for both ends of the line.
//
// Request:  [F1 N] [addr 'G' '>' port len] body CRClo CRChi
// Reply:    [F1 N] [addr 'G' '?' port len] body CRClo CRChi
//
// The length header (F1 N) is present on length-framed requests and always
// with a proxy header; N = (body + 2 + proxy header length) mod 256. The CRC
// (CRC-16/MODBUS) covers the proxy header and the body. These helpers are
// pure: the program's packet layer and the stand-in unit share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace fw::wire {

constexpr uint8_t kLengthHeader = 0xF1;
constexpr uint8_t kProxyTag = 0x47;         // 'G'
constexpr uint8_t kProxyRequestMark = 0x3E; // '>'
constexpr uint8_t kProxyReplyMark = 0x3F;   // '?'
constexpr size_t kLengthHeaderSize = 2;
constexpr size_t kProxyHeaderSize = 5;
constexpr size_t kCrcSize = 2;

struct ProxyHeader {
  uint8_t address = 0;  // unit address of the proxy (directly connected) unit
  uint8_t port = 0;     // proxy's port towards the remote unit
};

// Appends the CRC of bytes [from, end) of `frame`, low byte first.
void AppendCrc(std::vector<uint8_t>& frame, size_t from = 0);
// True when n >= 2 and the CRC over all n bytes (CRC included) is 0.
bool CrcGood(const uint8_t* data, size_t n);
// N of the length header for a body of `bodyLength` bytes.
uint8_t LengthByte(size_t bodyLength, bool proxied);

// A request as the program sends it. The length header is added when asked
// for and always with a proxy.
std::vector<uint8_t> BuildRequest(const uint8_t* body, size_t n, bool lengthHeader,
                                  const std::optional<ProxyHeader>& proxy = std::nullopt);
inline std::vector<uint8_t> BuildRequest(const std::vector<uint8_t>& body, bool lengthHeader,
                                         const std::optional<ProxyHeader>& proxy = std::nullopt) {
  return BuildRequest(body.data(), body.size(), lengthHeader, proxy);
}
// A reply as a unit sends it; with a proxy the header carries 'G' '?'.
std::vector<uint8_t> BuildReply(const uint8_t* body, size_t n, bool lengthHeader,
                                const std::optional<ProxyHeader>& proxy = std::nullopt);
inline std::vector<uint8_t> BuildReply(const std::vector<uint8_t>& body, bool lengthHeader,
                                       const std::optional<ProxyHeader>& proxy = std::nullopt) {
  return BuildReply(body.data(), body.size(), lengthHeader, proxy);
}

// A complete frame taken apart.
struct ParsedFrame {
  bool lengthHeader = false;
  uint8_t lengthByte = 0;
  std::optional<ProxyHeader> proxy;  // set when a proxy header with the expected mark was found
  uint8_t proxyLength = 0;           // the proxy header's body-length byte
  std::vector<uint8_t> body;
};

// Takes apart one complete frame of n bytes (everything from its first byte
// to its last CRC byte). A leading F1 is taken as the length header. With
// `expectProxy`, the 5 bytes after it must be a proxy header carrying
// `proxyMark` ('>' for requests, '?' for replies). Returns nothing when the
// frame is too short, the CRC is bad or an expected proxy header is missing.
std::optional<ParsedFrame> ParseFrame(const uint8_t* data, size_t n, bool expectProxy = false,
                                      uint8_t proxyMark = kProxyRequestMark);

// For a byte stream that starts with a length header: the whole frame's
// size (2 + N), or 0 when the stream does not start with F1 or fewer than 2
// bytes are there.
size_t LengthFramedSize(const uint8_t* data, size_t n);

}  // namespace fw::wire
