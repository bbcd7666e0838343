// termios2 (asm/termbits.h) gives arbitrary rates through BOTHER; it cannot
// be mixed with <termios.h>, so every tty call here is a plain ioctl.
#include "platform/posix/termios_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/stop.h"

namespace fw {

int SerialErrorCode(int err) {
  switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case EIO:     // a ttyS without a UART behind it
    case EPIPE:   // would read as "sharing violation" (32) otherwise
      return kErrorNotPresent;
    case EBUSY:
    case EWOULDBLOCK:
      return kErrorAccessDenied;
    case EINVAL:
      return kErrorInvalidParameter;
    default:
      return err;
  }
}

namespace {

constexpr uint32_t kRingSize = 65536;
constexpr uint32_t kRingMask = kRingSize - 1;
constexpr uint32_t kRequestSlots = 256;  // at most 255 in flight
constexpr int kWaitSliceMs = 10;

PortError SystemError(int err) { return PortError{SerialErrorCode(err), std::strerror(err)}; }

// Applies the line settings; 0 or the errno of the failed step.
int ApplySettings(int fd, const PortSettings& s) {
  if (s.baudRate == 0) return EINVAL;
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) < 0) return errno;
  t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                         IMAXBEL | IGNPAR | INPCK);
  if (s.parityOn) t.c_iflag |= INPCK;
  t.c_oflag &= ~tcflag_t(OPOST);
  t.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  if (s.stopBits != 1) t.c_cflag |= CSTOPB;
  if (s.parityOn) t.c_cflag |= PARENB | (s.evenParity ? 0 : PARODD);
  if (s.ctsHandshake) t.c_cflag |= CRTSCTS;
  t.c_ispeed = s.baudRate;
  t.c_ospeed = s.baudRate;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &t) < 0) return errno;
  // The driver may round or refuse the rate silently: read it back.
  struct termios2 back {};
  if (ioctl(fd, TCGETS2, &back) < 0) return errno;
  uint64_t want = s.baudRate, got = back.c_ospeed;
  uint64_t diff = want > got ? want - got : got - want;
  if (diff * 50 > want) return EINVAL;  // more than 2 % off
  if ((back.c_cflag & CSIZE) != CS8) return EINVAL;
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);  // pseudo-terminals have no modem lines
  return 0;
}

class TermiosPort : public SerialPort {
 public:
  TermiosPort(int fd, Clock& clock, PortTrace trace, int16_t timeoutMs, std::shared_ptr<SerialInfoAccess> serialInfo)
      : fd_(fd), clock_(clock), trace_(std::move(trace)), timeoutMs_(timeoutMs), ring_(kRingSize) {
    haveCounts_ = ioctl(fd_, TIOCGICOUNT, &counts_) == 0;
    // Last, so that every way out from here closes through CloseFd, which
    // puts the previous flags back.
    if (lowLatency_.Enable(std::move(serialInfo), fd_) == LowLatencyMode::Outcome::Refused)
      Trace("Low latency mode not set: " + std::string(std::strerror(lowLatency_.error())));
  }
  // Also the way out of a close that a stop request interrupted.
  ~TermiosPort() override { CloseFd(false); }

  bool IsOpen() const override { return fd_ >= 0; }

  bool Configure(const PortSettings& s) override {
    if (fd_ < 0) return false;
    Flush();
    Purge(TCIFLUSH);
    int err = ApplySettings(fd_, s);
    if (err) {
      Trace("Error: " + std::string(std::strerror(err)));
      return false;
    }
    return true;
  }

  int32_t Read(uint8_t* dest, size_t n) override {
    lastError_.clear();
    if (fd_ < 0) return -1;
    if (RetireComplete() < 0) return -1;
    size_t total = 0;
    while (total < n) {
      ssize_t r = ::read(fd_, dest + total, n - total);
      if (r > 0) {
        Trace(PortTransferTrace(kReadTracePrefix, dest + total, size_t(r), ']'));
        total += size_t(r);
        continue;
      }
      if (r == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ReportSystemError(errno);
      ReportLineError();
      return -1;
    }
    return int32_t(total);
  }

  int32_t Write(const uint8_t* src, size_t n) override {
    lastError_.clear();
    if (fd_ < 0) return -1;
    uint32_t start = clock_.Ticks();
    size_t done = 0;
    while (done < n && (timeoutMs_ <= 0 || clock_.Ticks() - start < uint32_t(timeoutMs_))) {
      if (QueueFull()) {
        if (PollOldest(kWaitSliceMs) < 0) return -1;
        continue;
      }
      uint32_t free = kRingMask - Used();
      if (free == 0) {
        if (PollOldest(kWaitSliceMs) < 0) return -1;
        continue;
      }
      uint32_t chunk = uint32_t(std::min<size_t>({n - done, size_t(free), size_t(kRingSize - head_)}));
      if (RetireComplete() < 0) return -1;
      Request& r = requests_[next_];
      r.start = head_;
      std::memcpy(ring_.data() + head_, src + done, chunk);
      head_ = (head_ + chunk) & kRingMask;
      r.end = head_;
      r.tick = clock_.Ticks();
      next_ = (next_ + 1) % kRequestSlots;
      Trace(PortTransferTrace(kWriteTracePrefix, src + done, chunk, '>'));
      done += chunk;
      if (!Pump()) {
        ReportSystemError(errno);
        ReportLineError();
        return -1;
      }
    }
    return int32_t(done);
  }

  bool Flush() override {
    if (fd_ < 0) return false;
    bool ok = true;
    while (oldest_ != next_) {
      int r = PollOldest(kWaitSliceMs);
      if (r < 0) ok = false;
    }
    // The kernel's queue: wait until it is empty (bounded, CTS may stay off),
    // then let the driver finish the last bytes in the UART.
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) {
      uint32_t start = clock_.Ticks();
      uint32_t limit = uint32_t(queued) + 1000u;
      while (ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) {
        if (clock_.Ticks() - start > limit) {
          Trace(kWriteErrorTimeout);
          return false;
        }
        CheckStop();
        ::poll(nullptr, 0, 1);
      }
    }
    ioctl(fd_, TCSBRK, 1);  // tcdrain
    return ok;
  }

  bool Cts() override {
    int lines = 0;
    if (fd_ < 0 || ioctl(fd_, TIOCMGET, &lines) < 0) return false;
    return (lines & TIOCM_CTS) != 0;
  }

  void Close() override {
    if (fd_ < 0) return;
    Flush();
    // Input only: output has drained, and flushing it on a pseudo-terminal
    // would drop bytes the far side has not read yet.
    Purge(TCIFLUSH);
    CloseFd(true);
  }

  bool WaitReadable(uint32_t ms) override {
    if (fd_ < 0) return false;
    CheckStop();
    uint32_t start = clock_.Ticks();
    for (;;) {
      uint32_t elapsed = clock_.Ticks() - start;
      int left = elapsed >= ms ? 0 : int(ms - elapsed);
      pollfd p{fd_, short(POLLIN | (sent_ != head_ ? POLLOUT : 0)), 0};
      int r = ::poll(&p, 1, left);
      if (r < 0) {
        if (errno == EINTR) {
          CheckStop();
          continue;
        }
        return false;
      }
      if (r == 0) return false;
      if (p.revents & POLLIN) return true;
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // The far side is gone: no busy loop, let the read report it.
        if (left > 0) ::poll(nullptr, 0, left);
        return true;
      }
      if (p.revents & POLLOUT) Pump();
      if (left == 0) return false;
    }
  }

  std::string LastErrorText() const override { return lastError_; }

 private:
  struct Request {
    uint32_t start = 0, end = 0, tick = 0;
  };

  uint32_t Used() const { return (head_ - tail_) & kRingMask; }
  bool QueueFull() const { return (next_ + 1) % kRequestSlots == oldest_; }
  uint32_t Length(const Request& r) const {
    uint32_t len = (r.end - r.start) & kRingMask;
    return len;
  }
  bool Done(const Request& r) const { return ((sent_ - tail_) & kRingMask) >= ((r.end - tail_) & kRingMask); }

  // Hands the kernel what it takes of the ring without waiting.
  bool Pump() {
    while (sent_ != head_) {
      uint32_t contiguous = head_ > sent_ ? head_ - sent_ : kRingSize - sent_;
      ssize_t w = ::write(fd_, ring_.data() + sent_, contiguous);
      if (w > 0) {
        sent_ = (sent_ + uint32_t(w)) & kRingMask;
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    return true;
  }

  void Retire() {
    tail_ = requests_[oldest_].end;
    oldest_ = (oldest_ + 1) % kRequestSlots;
  }

  // The oldest request's byte count once the kernel has all of it; 0 while
  // pending; -1 on error or when its write time-out ran out.
  int PollOldest(int waitMs) {
    if (oldest_ == next_) return 0;
    Request& r = requests_[oldest_];
    int len = int(Length(r));
    for (int pass = 0; pass < 2; ++pass) {
      if (!Pump()) {
        ReportSystemError(errno);
        ReportLineError();
        if (!Done(r)) sent_ = r.end;
        Retire();
        return -1;
      }
      if (Done(r)) {
        Retire();
        return len;
      }
      if (pass == 0 && waitMs > 0) {
        CheckStop();
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, waitMs);
      } else {
        break;
      }
    }
    if (clock_.Ticks() - r.tick > uint32_t(len) + 1000u) {
      Trace(kWriteErrorTimeout);
      sent_ = r.end;  // the rest of this request is not sent
      Retire();
      return -1;
    }
    return 0;
  }

  int RetireComplete() {
    while (oldest_ != next_) {
      int r = PollOldest(0);
      if (r < 0) return -1;
      if (r == 0) break;
    }
    return 0;
  }

  void Purge(int what) {
    if (ioctl(fd_, TCFLSH, what) < 0) {
      ReportSystemError(errno);
      return;
    }
    ReportLineError();
  }

  void ReportSystemError(int err) {
    lastError_ = std::strerror(err);
    Trace("Error: " + lastError_);
  }

  void ReportLineError() {
    if (!haveCounts_) return;
    serial_icounter_struct now {};
    if (ioctl(fd_, TIOCGICOUNT, &now) < 0) return;
    const char* text = nullptr;
    if (now.frame != counts_.frame)
      text = kLineErrorFraming.data();
    else if (now.overrun != counts_.overrun || now.buf_overrun != counts_.buf_overrun)
      text = kLineErrorOverrun.data();
    else if (now.parity != counts_.parity)
      text = kLineErrorParity.data();
    else if (now.brk != counts_.brk)
      text = kLineErrorBreak.data();
    counts_ = now;
    if (text) Trace(text);
  }

  void Trace(std::string_view text) {
    if (trace_) trace_(text);
  }

  // Puts the low-latency flags back and releases the device; a failed
  // restore is reported (when asked: not from the destructor) and the port
  // is closed all the same.
  void CloseFd(bool report) {
    if (fd_ < 0) return;
    if (int err = lowLatency_.Restore(fd_); err != 0 && report)
      Trace("Low latency mode not restored: " + std::string(std::strerror(err)));
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  std::string lastError_;  // the system text of the latest failed Read or Write
  Clock& clock_;
  PortTrace trace_;
  int16_t timeoutMs_;
  std::vector<uint8_t> ring_;
  uint32_t head_ = 0, tail_ = 0, sent_ = 0;
  Request requests_[kRequestSlots];
  uint32_t oldest_ = 0, next_ = 0;
  serial_icounter_struct counts_{};
  bool haveCounts_ = false;
  LowLatencyMode lowLatency_;
};

}  // namespace

namespace {

// A serial device this user may not open: the port, the device and the group
// whose members may (usually "dialout").
std::string PermissionHint(int portNumber, const std::string& path) {
  std::string device = path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) device = resolved;
  std::string groupName = "dialout";
  struct stat st {};
  if (::stat(device.c_str(), &st) == 0) {
    if (const struct group* g = ::getgrgid(st.st_gid)) groupName = g->gr_name;
  }
  return "COM" + std::to_string(portNumber) + " (" + device + "): permission denied; to use it, join the group \"" +
         groupName + "\" of the device (e.g. sudo usermod -aG " + groupName + " $USER) and log in again";
}

}  // namespace

std::string TermiosPortOpener::DevicePath(int n) {
  std::string dir = env_.Get("CORVANTACOMDIR");
  if (!dir.empty()) {
    std::string link = dir + (dir.back() == '/' ? "" : "/") + "com" + std::to_string(n);
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) return link;
  }
  if (n >= 1 && n <= 32) return "/dev/ttyS" + std::to_string(n - 1);
  if (n >= 33 && n <= 64) return "/dev/ttyUSB" + std::to_string(n - 33);
  if (n >= 65 && n <= 96) return "/dev/ttyACM" + std::to_string(n - 65);
  return {};
}

std::unique_ptr<SerialPort> TermiosPortOpener::Open(int portNumber, const PortSettings& settings, int16_t timeoutMs,
                                                    const PortTrace& trace, PortError& error) {
  error = PortError{};
  if (diagnostics) {
    char line[128];
    std::snprintf(line, sizeof line, "%.6u TID=%d COM%d:Speed=%u StopBits=%d Parity=%d",
                  unsigned(clock_.Ticks() % 1000000u), int(::gettid()), portNumber, unsigned(settings.baudRate),
                  int(settings.stopBits), settings.parityOn ? 1 : 0);
    diagnostics(line);
  }
  std::string path = DevicePath(portNumber);
  if (path.empty()) {
    error = SystemError(ENOENT);
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    error = SystemError(err);
    if (err == EACCES) error.hint = PermissionHint(portNumber, path);
    return nullptr;
  }
  // Exclusive like a Windows COM port: the advisory lock keeps out other
  // instances even when they run as root (TIOCEXCL does not).
  if (!::isatty(fd)) {
    error = SystemError(ENOTTY);
    ::close(fd);
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
    int err = errno;
    ::close(fd);
    error = SystemError(err == EWOULDBLOCK ? EBUSY : err);
    return nullptr;
  }
  ioctl(fd, TIOCEXCL);
  if (int err = ApplySettings(fd, settings)) {
    if (trace) trace("Error: " + std::string(std::strerror(err)));
    ioctl(fd, TIOCNXCL);
    ::close(fd);
    error = SystemError(err);
    return nullptr;
  }
  ioctl(fd, TCFLSH, TCIOFLUSH);
  return std::make_unique<TermiosPort>(fd, clock_, trace, timeoutMs, serialInfo);
}

}  // namespace fw
