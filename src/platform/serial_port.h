// The serial port as the link sees it: opened by a PortOpener with the line
// settings, then read without blocking and written through a queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace fw {

// Line settings: always 8 data bits.
struct PortSettings {
  uint32_t baudRate = 19200;
  uint8_t stopBits = 2;       // 1, or 2 for any other value
  bool parityOn = false;
  bool evenParity = false;    // with parityOn: even, else odd
  bool ctsHandshake = false;  // stop sending while CTS is off
};

// The port trace sink: transfer traces, line errors, system errors and write
// errors, one line each (without line end).
using PortTrace = std::function<void(std::string_view line)>;

// System error of a failed open, in the codes the link understands:
//   2  the port does not exist
//   5  the port is held by another program (32 means the same)
//   87 the driver refused the settings (unsupported rate)
//   anything else: the system's own code; message is the system's text.
struct PortError {
  int code = 0;
  std::string message;
  // What the user can do about a refusal that is theirs to mend (a device
  // this user may not open), shown once per port; empty otherwise.
  std::string hint = {};
};

constexpr int kErrorNotPresent = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorSharingViolation = 32;
constexpr int kErrorInvalidParameter = 87;

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual bool IsOpen() const = 0;
  // Changes the line settings of the open port in place (after a purge).
  // Failures are reported on the port trace.
  virtual bool Configure(const PortSettings& settings) = 0;
  // Takes up to n received bytes without blocking: count (0 when nothing is
  // there), or -1 on error.
  virtual int32_t Read(uint8_t* dest, size_t n) = 0;
  // Queues n bytes for sending and returns as soon as they are queued:
  // bytes accepted (n unless the write time-out ran out), or -1 on error.
  virtual int32_t Write(const uint8_t* src, size_t n) = 0;
  // Waits until every accepted byte has left; true when all went out.
  virtual bool Flush() = 0;
  // True while the CTS line is on.
  virtual bool Cts() = 0;
  // Flush, purge, close. Closing never discards bytes accepted for writing.
  virtual void Close() = 0;
  // Waits at most ms for received bytes; true when some may be read. Never
  // longer than ms, so callers keep their own time-outs.
  virtual bool WaitReadable(uint32_t ms) = 0;
  // The system's text for the failure of the latest Read or Write; empty when
  // it did not fail, or failed without a system error (the port not open).
  virtual std::string LastErrorText() const = 0;
};

class PortOpener {
 public:
  virtual ~PortOpener() = default;
  // Opens COM port `portNumber`. On failure returns null and fills `error`.
  // timeoutMs 0 makes reads return at once (the link always uses 0).
  virtual std::unique_ptr<SerialPort> Open(int portNumber, const PortSettings& settings, int16_t timeoutMs,
                                           const PortTrace& trace, PortError& error) = 0;
};

// One transfer trace line: prefix, "(" count ")" when count > 0, then the
// first 17 bytes as " XX", "..." when there were more, then the closer.
//   PortTransferTrace("[ReadCommPortOverlapped", p, 3, ']') ==
//   "[ReadCommPortOverlapped(3) 01 42 01]"
inline std::string PortTransferTrace(std::string_view prefix, const uint8_t* data, size_t n, char closer) {
  static const char digits[] = "0123456789ABCDEF";
  std::string line(prefix);
  if (n > 0) line += "(" + std::to_string(n) + ")";
  for (size_t i = 0; i < n && i < 17; ++i) {
    line += ' ';
    line += digits[data[i] >> 4];
    line += digits[data[i] & 15];
  }
  if (n > 17) line += "...";
  line += closer;
  return line;
}

// The fixed texts of the port layer.
inline constexpr std::string_view kReadTracePrefix = "[ReadCommPortOverlapped";
inline constexpr std::string_view kWriteTracePrefix = "<WriteCommPortOverlapped";
inline constexpr std::string_view kWriteErrorTimeout = "Write error: TIMEOUT";
inline constexpr std::string_view kWriteErrorInvalidEvent = "Write error: invalid event";
inline constexpr std::string_view kLineErrorFraming = "Comm port framing error";
inline constexpr std::string_view kLineErrorOverrun = "Comm port overrun";
inline constexpr std::string_view kLineErrorParity = "Comm port parity error";
inline constexpr std::string_view kLineErrorBreak = "Comm port break";
inline constexpr std::string_view kLineErrorOther = "Comm port error";

}  // namespace fw
