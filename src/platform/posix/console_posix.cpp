#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"
#include "platform/stop.h"

namespace fw {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the console is gone; nothing sensible is left to do
    }
    text.remove_prefix(size_t(n));
  }
}

// Puts a terminal into single-key mode for the life of the object. The
// terminal keeps echoing: a key typed ahead, before the program waits for
// it, is then echoed once like every other key.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::isatty(fd) && ::tcgetattr(fd, &saved_) == 0) {
      termios raw = saved_;
      raw.c_lflag &= tcflag_t(~ICANON);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      active_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
    }
  }
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

void PosixConsole::Write(std::string_view text) { WriteAll(out_, text); }
void PosixConsole::WriteError(std::string_view text) { WriteAll(err_, text); }

int PosixConsole::ReadByte(int timeoutMs, unsigned char& byte) {
  if (eof_) return -1;
  // Poll in short slices so that a stop request ends the wait even when the
  // signal arrived just before the wait began.
  for (int waited = 0;;) {
    CheckStop();
    int slice = timeoutMs < 0 ? 100 : std::min(timeoutMs - waited, 100);
    pollfd p{in_, POLLIN, 0};
    int r = ::poll(&p, 1, slice);
    if (r < 0) {
      if (errno == EINTR) continue;
      eof_ = true;
      return -1;
    }
    if (r > 0) {
      ssize_t n = ::read(in_, &byte, 1);
      if (n == 1) return 1;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      eof_ = true;  // end of input, or input that cannot be read
      return -1;
    }
    waited += slice;
    if (timeoutMs >= 0 && waited >= timeoutMs) return 0;
  }
}

int PosixConsole::ReadKey() {
  int key;
  if (pending_ >= 0) {
    key = pending_;
    pending_ = -1;
  } else {
    unsigned char byte = 0;
    int r;
    {
      RawMode raw(in_);
      r = ReadByte(-1, byte);
    }
    if (r <= 0) return -1;
    key = byte;
  }
  // A terminal echoes the key itself; other input is echoed here.
  if (!::isatty(in_)) {
    char echo = char(key);
    WriteAll(out_, std::string_view(&echo, 1));
  }
  return key;
}

bool PosixConsole::KeyWaiting() {
  if (pending_ >= 0) return true;
  unsigned char byte = 0;
  int r;
  {
    RawMode raw(in_);
    r = ReadByte(0, byte);
  }
  if (r <= 0) return false;
  pending_ = byte;
  return true;
}

}  // namespace fw
