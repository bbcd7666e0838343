#ifndef _WIN32

// The program sets any rate through termios2 (BOTHER), so the settings are
// read and written with termios2 ioctls here; <termios.h> cannot be mixed in.
#include "sim/pty_driver.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace sim {

namespace {

uint8_t Scramble(uint8_t b, uint32_t a, uint32_t c) {
  uint32_t x = uint32_t(b) * 0x9Du + (a >> 5) + (c >> 3);
  return uint8_t((x ^ (x >> 8)) ^ 0xA5);
}

}  // namespace

PtyDriver::~PtyDriver() { Close(); }

bool PtyDriver::Open(const std::string& linkPath, uint32_t initialBaud, std::string* error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    Close();
    return false;
  }
  char name[PATH_MAX];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    *error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    Close();
    return false;
  }
  slaveName_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave_ < 0) {
    *error = "cannot open " + slaveName_ + ": " + std::strerror(errno);
    Close();
    return false;
  }
  struct termios2 t {};
  if (ioctl(slave_, TCGETS2, &t) == 0) {
    // Raw, 8 data bits, 2 stop bits, no parity, at the unit's rate.
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL | CSTOPB | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = initialBaud;
    t.c_ospeed = initialBaud;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ioctl(slave_, TCSETS2, &t);
  }
  // Not held open: the program's port takes the terminal for itself
  // (TIOCEXCL), which would outlive its close while another descriptor is
  // open. The master reads the slave's settings itself.
  ::close(slave_);
  slave_ = -1;
  struct stat st{};
  if (lstat(linkPath.c_str(), &st) == 0) {
    struct stat target{};
    if (!S_ISLNK(st.st_mode)) {
      *error = linkPath + " exists and is not a link";
      Close();
      return false;
    }
    if (stat(linkPath.c_str(), &target) == 0) {
      *error = linkPath + " is already published by another unit";
      Close();
      return false;
    }
    ::unlink(linkPath.c_str());  // stale: its terminal is gone
  }
  if (symlink(slaveName_.c_str(), linkPath.c_str()) != 0) {
    *error = "cannot create " + linkPath + ": " + std::strerror(errno);
    Close();
    return false;
  }
  link_ = linkPath;
  return true;
}

void PtyDriver::Close() {
  if (!link_.empty()) {
    ::unlink(link_.c_str());
    link_.clear();
  }
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  slave_ = master_ = -1;
}

uint64_t PtyDriver::NowNs() {
  using namespace std::chrono;
  return uint64_t(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

void PtyDriver::After(uint64_t delayNs, std::function<void()> fn) {
  events_.emplace(std::make_pair(NowNs() + delayNs, seq_++), std::move(fn));
}

uint64_t PtyDriver::NextDueNs() const { return events_.empty() ? UINT64_MAX : events_.begin()->first.first; }

void PtyDriver::RunDue() {
  for (;;) {
    if (events_.empty() || events_.begin()->first.first > NowNs()) return;
    auto it = events_.begin();
    std::function<void()> fn = std::move(it->second);
    events_.erase(it);
    fn();
  }
}

LineRate PtyDriver::SlaveRate() const {
  LineRate r;
  struct termios2 t {};
  int fd = slave_ >= 0 ? slave_ : master_;
  if (fd < 0 || ioctl(fd, TCGETS2, &t) != 0) return r;
  r.baud = t.c_ospeed;
  r.parity = (t.c_cflag & PARENB) != 0;
  r.even = r.parity && (t.c_cflag & PARODD) == 0;
  r.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  return r;
}

void PtyDriver::WriteOut(const uint8_t* data, size_t n, const LineRate& rate) {
  if (master_ < 0) return;
  // The program's side hears garbage when it is set to other settings.
  const LineRate slave = SlaveRate();
  Bytes out(data, data + n);
  if (!slave.Understands(rate))
    for (uint8_t& b : out) b = Scramble(b, rate.baud, slave.baud);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t w = ::write(master_, out.data() + done, out.size() - done);
    if (w > 0) {
      done += size_t(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      dropped_ += out.size() - done;  // nobody reads the terminal: the bytes are lost
      return;
    }
  }
}

void PtyDriver::Transmit(const Bytes& bytes, const LineRate& rate) {
  if (!pace_) {
    WriteOut(bytes.data(), bytes.size(), rate);
    return;
  }
  const uint64_t now = NowNs();
  const uint64_t byteNs = ByteTimeNs(rate);
  uint64_t at = std::max(now, outFreeNs_);
  for (uint8_t b : bytes) {
    at += byteNs;
    After(at - now, [this, b, rate] { WriteOut(&b, 1, rate); });
  }
  outFreeNs_ = at;
}

void PtyDriver::PauseAfter(uint64_t count, std::function<void()> onPause) {
  pauseAt_ = count;
  onPause_ = std::move(onPause);
}

// One byte from the program reaches the installation (at the line rate when
// paced), or waits while the unit is frozen.
void PtyDriver::Take(Installation& installation, uint8_t b, const LineRate& rate, uint64_t at) {
  if (paused_) {
    held_.emplace_back(b, rate);
    return;
  }
  if (!pace_) {
    installation.Receive(b, rate);
  } else {
    inFreeNs_ = std::max(at, inFreeNs_) + ByteTimeNs(rate);
    Installation* inst = &installation;
    After(inFreeNs_ - at, [inst, b, rate] { inst->Receive(b, rate); });
  }
  if (++received_ == pauseAt_) {
    paused_ = true;
    if (onPause_) onPause_();
  }
}

void PtyDriver::Run(Installation& installation, const std::function<bool()>& stop,
                    const std::function<uint32_t()>& powerCycle, const std::function<bool()>& resume) {
  uint8_t buf[4096];
  while (!stop()) {
    if (paused_) {
      if (!resume || !resume()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      paused_ = false;
      std::deque<std::pair<uint8_t, LineRate>> held;
      held.swap(held_);
      const uint64_t at = NowNs();
      for (const auto& [b, rate] : held) Take(installation, b, rate, at);
      continue;
    }
    if (uint32_t ms = powerCycle()) installation.PowerCycle(ms);
    RunDue();
    const uint64_t now = NowNs();
    const uint64_t next = NextDueNs();
    int timeoutMs = 5;  // the slave's settings are looked at this often at least
    if (next != UINT64_MAX) timeoutMs = next <= now ? 0 : int(std::min<uint64_t>((next - now) / 1000000u, 5));
    pollfd p{master_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (r == 0) continue;
    if (p.revents & POLLIN) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        // No program has the terminal open (EIO): look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const LineRate rate = SlaveRate();
      const uint64_t at = NowNs();
      for (ssize_t i = 0; i < n; ++i) Take(installation, buf[i], rate, at);
    } else if (p.revents & (POLLHUP | POLLERR)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace sim

#endif
