#include "platform/win32/win32_port.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/stop.h"
#include "platform/win32/win32_platform.h"

namespace fw {
namespace {

constexpr uint32_t kRingSize = 65536;
constexpr uint32_t kRingMask = kRingSize - 1;
constexpr uint32_t kRequestSlots = 256;  // at most 255 in flight
constexpr DWORD kQueueBytes = 20000;      // driver queues, each way
constexpr DWORD kWaitSliceMs = 10;        // a full ring or queue waits this long per look
constexpr DWORD kReadablePollMs = 1;      // WaitReadable looks at the input queue this often
constexpr DWORD kMinReadTimeoutMs = 25;
constexpr DWORD kMinWriteTimeoutMs = 1000;
constexpr char kXonChar = 0x11;   // unused (no XON/XOFF), but must differ from XoffChar
constexpr char kXoffChar = 0x13;

// Line settings on the port's current DCB; every other field stays as the
// driver reported it.
bool ApplySettings(HANDLE handle, const PortSettings& s) {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) {
    // A driver that cannot report a state it did not set (Wine on a terminal
    // left at a rate it has no code for): every field is set here instead,
    // the rest at the system's defaults.
    if (GetLastError() != ERROR_INVALID_PARAMETER) return false;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.XonChar = kXonChar;
    dcb.XoffChar = kXoffChar;
  }
  dcb.BaudRate = s.baudRate;
  dcb.ByteSize = 8;
  dcb.fBinary = TRUE;
  dcb.fParity = s.parityOn ? TRUE : FALSE;
  dcb.Parity = s.parityOn ? (s.evenParity ? EVENPARITY : ODDPARITY) : NOPARITY;
  dcb.StopBits = s.stopBits == 1 ? ONESTOPBIT : TWOSTOPBITS;
  dcb.fOutxCtsFlow = s.ctsHandshake ? TRUE : FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = FALSE;
  return SetCommState(handle, &dcb) != 0;
}

bool ApplyTimeouts(HANDLE handle, int16_t timeoutMs) {
  COMMTIMEOUTS t;
  if (!GetCommTimeouts(handle, &t)) return false;
  DWORD given = timeoutMs > 0 ? DWORD(timeoutMs) : 0;
  if (given == 0) {
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
  } else {
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = std::max(given, kMinReadTimeoutMs);
  }
  t.WriteTotalTimeoutMultiplier = 1;
  t.WriteTotalTimeoutConstant = std::max(given, kMinWriteTimeoutMs);
  return SetCommTimeouts(handle, &t) != 0;
}

struct WriteRequest {
  bool started = false;  // its WriteFile has been issued
  DWORD tick = 0;
  uint32_t start = 0, end = 0;
  OVERLAPPED overlapped{};
  HANDLE event = nullptr;
};

class Win32Port : public SerialPort {
 public:
  Win32Port(HANDLE handle, Clock& clock, PortTrace trace, int16_t timeoutMs)
      : handle_(handle), clock_(clock), trace_(std::move(trace)), timeoutMs_(timeoutMs), ring_(kRingSize),
        requests_(kRequestSlots) {}
  ~Win32Port() override { Close(); }

  bool IsOpen() const override { return handle_ != nullptr; }

  bool Configure(const PortSettings& s) override {
    if (!handle_) return false;
    Flush();
    Purge();
    if (!ApplySettings(handle_, s)) {
      ReportSystemError(GetLastError());
      return false;
    }
    return true;
  }

  int32_t Read(uint8_t* dest, size_t n) override {
    lastError_.clear();
    if (!handle_) return -1;
    DWORD start = clock_.Ticks();
    size_t total = 0;
    while (total < n && (timeoutMs_ <= 0 || clock_.Ticks() - start < DWORD(timeoutMs_))) {
      if (oldest_ != next_ && PollOldest(0) < 0) return -1;
      // Only what the driver holds is asked for: a read then completes at
      // once on every driver, also where one with "return at once" time-outs
      // would wait for the first byte (Wine's).
      DWORD want = DWORD(std::min<size_t>(n - total, MAXDWORD));
      DWORD errors = 0;
      COMSTAT stat{};
      if (ClearCommError(handle_, &errors, &stat)) {
        ReportLine(errors);
        if (stat.cbInQue == 0) break;
        want = std::min(want, stat.cbInQue);
      }
      OVERLAPPED ov{};
      ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      if (!ov.hEvent) return -1;
      DWORD got = 0;
      int32_t result;
      if (ReadFile(handle_, dest + total, want, &got, &ov)) {
        result = int32_t(got);
      } else {
        DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) {
          result = 0;
        } else if (err == ERROR_IO_PENDING) {
          if (GetOverlappedResult(handle_, &ov, &got, TRUE)) {
            result = int32_t(got);
          } else {
            err = GetLastError();
            if (err == ERROR_HANDLE_EOF) {
              result = 0;
            } else {
              ReportSystemError(err);
              result = -1;
            }
          }
        } else {
          ReportSystemError(err);
          ReportLineError();
          result = -1;
        }
      }
      CloseHandle(ov.hEvent);
      if (result < 0) return -1;
      if (result == 0) break;
      Trace(PortTransferTrace(kReadTracePrefix, dest + total, size_t(result), ']'));
      total += size_t(result);
    }
    return int32_t(total);
  }

  int32_t Write(const uint8_t* src, size_t n) override {
    lastError_.clear();
    if (!handle_) return -1;
    DWORD start = clock_.Ticks();
    size_t done = 0;
    while (done < n && (timeoutMs_ <= 0 || clock_.Ticks() - start < DWORD(timeoutMs_))) {
      if (QueueFull()) {
        if (PollOldest(WaitMs()) < 0) return -1;
        continue;
      }
      uint32_t free = kRingMask - Used();
      if (free == 0) {
        if (PollOldest(WaitMs()) < 0) return -1;
        continue;
      }
      uint32_t chunk = uint32_t(std::min<size_t>({n - done, size_t(free), size_t(kRingSize - head_)}));
      while (oldest_ != next_) {
        int r = PollOldest(0);
        if (r < 0) return -1;
        if (r == 0) break;
      }
      WriteRequest& r = requests_[next_];
      r.start = head_;
      std::memcpy(ring_.data() + head_, src + done, chunk);
      head_ = (head_ + chunk) & kRingMask;
      r.end = head_;
      next_ = (next_ + 1) % kRequestSlots;
      Trace(PortTransferTrace(kWriteTracePrefix, src + done, chunk, '>'));
      done += chunk;
      r.started = false;
      r.event = nullptr;
      // Issued at once when nothing is in flight before it; otherwise when
      // the request before it has completed (see StartOldest).
      if (&r == &requests_[oldest_] && StartOldest() < 0) return -1;
    }
    return int32_t(done);
  }

  bool Flush() override {
    if (!handle_) return false;
    bool ok = true;
    while (oldest_ != next_) {
      if (!CompleteOldest()) ok = false;
    }
    return ok;
  }

  bool Cts() override {
    DWORD status = 0;
    if (!handle_ || !GetCommModemStatus(handle_, &status)) return false;
    return (status & MS_CTS_ON) != 0;
  }

  void Close() override {
    if (!handle_) return;
    Flush();
    Purge();
    CloseHandle(handle_);
    handle_ = nullptr;
    head_ = tail_ = 0;
    oldest_ = next_ = 0;
  }

  std::string LastErrorText() const override { return lastError_; }

  bool WaitReadable(uint32_t ms) override {
    if (!handle_) return false;
    DWORD start = clock_.Ticks();
    for (;;) {
      CheckStop();
      DWORD errors = 0;
      COMSTAT stat{};
      if (ClearCommError(handle_, &errors, &stat)) {
        ReportLine(errors);
        if (stat.cbInQue > 0) return true;
      } else {
        // No queue count from this driver: let the caller's read find out.
        if (ms > 0) clock_.Sleep(std::min<uint32_t>(ms, kWaitSliceMs));
        return true;
      }
      DWORD elapsed = clock_.Ticks() - start;
      if (elapsed >= ms) return false;
      if (oldest_ != next_ && PollOldest(0) < 0) return true;  // the read reports the state
      SleepEx(std::min<DWORD>(ms - elapsed, kReadablePollMs), TRUE);
    }
  }

 private:
  uint32_t Used() const { return (head_ - tail_) & kRingMask; }
  bool QueueFull() const { return (next_ + 1) % kRequestSlots == oldest_; }
  uint32_t Length(const WriteRequest& r) const { return (r.end - r.start) & kRingMask; }
  // A full ring or queue waits for the oldest request in slices, so that a
  // stop request is seen; a port time-out shortens the slice.
  DWORD WaitMs() const {
    return timeoutMs_ > 0 ? std::min<DWORD>(DWORD(timeoutMs_), kWaitSliceMs) : kWaitSliceMs;
  }

  void Retire() {
    WriteRequest& r = requests_[oldest_];
    if (r.event) CloseHandle(r.event);
    r.event = nullptr;
    tail_ = r.end;
    oldest_ = (oldest_ + 1) % kRequestSlots;
  }

  // The oldest request's byte count once complete; 0 while pending; -1 on
  // error. Unless pending, the request is retired.
  int PollOldest(DWORD waitMs) {
    if (oldest_ == next_) return 0;
    if (!requests_[oldest_].started && StartOldest() < 0) return -1;
    WriteRequest& r = requests_[oldest_];
    int len = int(Length(r));
    if (!r.event) {
      Retire();
      return len;
    }
    if (waitMs > 0) CheckStop();
    DWORD w = WaitForSingleObject(r.event, waitMs);
    if (w == WAIT_TIMEOUT) return 0;
    int result;
    if (w != WAIT_OBJECT_0) {
      Trace(kWriteErrorInvalidEvent);
      result = -1;
    } else {
      DWORD count = 0;
      if (!GetOverlappedResult(handle_, &r.overlapped, &count, FALSE)) {
        ReportSystemError(GetLastError());
        result = -1;
      } else if (count != DWORD(len)) {
        Trace(kWriteErrorTimeout);
        result = -1;
      } else {
        result = len;
      }
    }
    Retire();
    return result;
  }

  // Waits for the oldest request to finish and retires it; true when all of
  // it went out.
  bool CompleteOldest() {
    if (!requests_[oldest_].started && StartOldest() < 0) return false;
    if (oldest_ == next_) return true;
    WriteRequest& r = requests_[oldest_];
    bool ok = true;
    if (r.event) {
      DWORD count = 0;
      if (!GetOverlappedResult(handle_, &r.overlapped, &count, TRUE)) {
        ReportSystemError(GetLastError());
        ok = false;
      } else if (count != Length(r)) {
        Trace(kWriteErrorTimeout);
        ok = false;
      }
    }
    Retire();
    return ok;
  }

  // Issues the oldest request's WriteFile. Requests go to the driver one at
  // a time, in order: a write issued while an earlier one is still pending
  // may overtake it on some drivers (Wine's writes the next one at once when
  // the line has room). -1 when the write failed at once; the request is then
  // retired.
  int StartOldest() {
    WriteRequest& r = requests_[oldest_];
    r.started = true;
    std::memset(&r.overlapped, 0, sizeof r.overlapped);
    r.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!r.event) {
      Retire();
      return -1;
    }
    r.overlapped.hEvent = r.event;
    r.tick = clock_.Ticks();
    const DWORD len = Length(r);
    DWORD written = 0;
    if (::WriteFile(handle_, ring_.data() + r.start, len, &written, &r.overlapped)) {
      // Done at once: the request keeps no event and retires as complete.
      CloseHandle(r.event);
      r.event = nullptr;
      if (written != len) {
        Trace(kWriteErrorTimeout);
        Retire();
        return -1;
      }
      return 0;
    }
    DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) return 0;
    CloseHandle(r.event);
    r.event = nullptr;
    ReportSystemError(err);
    ReportLineError();
    Retire();
    return -1;
  }

  void Purge() {
    DWORD errors = 0;
    if (!PurgeComm(handle_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) ||
        !ClearCommError(handle_, &errors, nullptr)) {
      ReportSystemError(GetLastError());
      return;
    }
    ReportLine(errors);
  }

  void ReportSystemError(DWORD err) {
    lastError_ = SystemErrorText(err);
    Trace("Error: " + lastError_);
  }

  void ReportLineError() {
    DWORD errors = 0;
    if (ClearCommError(handle_, &errors, nullptr)) ReportLine(errors);
  }

  void ReportLine(DWORD errors) {
    std::string_view text = LineErrorText(errors);
    if (!text.empty()) Trace(text);
  }

  void Trace(std::string_view text) {
    if (trace_) trace_(text);
  }

  HANDLE handle_;
  Clock& clock_;
  PortTrace trace_;
  int16_t timeoutMs_;
  std::vector<uint8_t> ring_;
  std::vector<WriteRequest> requests_;
  uint32_t head_ = 0, tail_ = 0;
  uint32_t oldest_ = 0, next_ = 0;
  std::string lastError_;  // the system's text for the latest Read or Write failure
};

}  // namespace

std::string_view LineErrorText(unsigned long errors) {
  if (errors == 0) return {};
  if (errors & CE_FRAME) return kLineErrorFraming;
  if (errors & CE_OVERRUN) return kLineErrorOverrun;
  if (errors & CE_RXPARITY) return kLineErrorParity;
  if (errors & CE_BREAK) return kLineErrorBreak;
  return kLineErrorOther;
}

std::string Win32PortOpener::DeviceName(int portNumber) { return "\\\\.\\com" + std::to_string(portNumber); }

std::unique_ptr<SerialPort> Win32PortOpener::Open(int portNumber, const PortSettings& settings, int16_t timeoutMs,
                                                  const PortTrace& trace, PortError& error) {
  error = PortError{};
  char line[128];
  std::snprintf(line, sizeof line, "%.6u TID=%lu COM%d:Speed=%u StopBits=%d Parity=%d\n",
                unsigned(clock_.Ticks() % 1000000u), static_cast<unsigned long>(GetCurrentThreadId()), portNumber,
                unsigned(settings.baudRate), int(settings.stopBits), settings.parityOn ? 1 : 0);
  OutputDebugStringA(line);

  std::string name = DeviceName(portNumber);
  HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    error = PortError{int(err), SystemErrorText(err)};
    return nullptr;
  }
  if (!ApplySettings(handle, settings) || !ApplyTimeouts(handle, timeoutMs) ||
      !SetupComm(handle, kQueueBytes, kQueueBytes)) {
    DWORD err = GetLastError();
    std::string text = SystemErrorText(err);
    if (trace) trace("Error: " + text);
    CloseHandle(handle);
    error = PortError{int(err), text};
    return nullptr;
  }
  DWORD errors = 0;
  PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  ClearCommError(handle, &errors, nullptr);
  return std::make_unique<Win32Port>(handle, clock_, trace, timeoutMs);
}

}  // namespace fw
