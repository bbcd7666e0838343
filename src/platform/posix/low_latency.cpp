#include "platform/posix/low_latency.h"

#include <sys/ioctl.h>

#include <cerrno>

namespace fw {

namespace {

class SystemSerialInfoAccess : public SerialInfoAccess {
 public:
  int Get(int fd, serial_struct& info) override { return ::ioctl(fd, TIOCGSERIAL, &info) < 0 ? errno : 0; }
  int Set(int fd, const serial_struct& info) override {
    serial_struct copy = info;  // the ioctl's argument is not const
    return ::ioctl(fd, TIOCSSERIAL, &copy) < 0 ? errno : 0;
  }
};

// A driver without serial settings answers ENOTTY (pseudo-terminals, most
// USB CDC drivers of old kernels) or EINVAL.
bool Unsupported(int err) { return err == ENOTTY || err == EINVAL || err == EOPNOTSUPP; }

}  // namespace

std::shared_ptr<SerialInfoAccess> SystemSerialInfo() { return std::make_shared<SystemSerialInfoAccess>(); }

LowLatencyMode::Outcome LowLatencyMode::Enable(std::shared_ptr<SerialInfoAccess> access, int fd) {
  access_.reset();
  error_ = 0;
  if (!access) return Outcome::Unsupported;
  serial_struct info{};
  if (int err = access->Get(fd, info)) {
    if (Unsupported(err)) return Outcome::Unsupported;
    error_ = err;
    return Outcome::Refused;
  }
  if (info.flags & ASYNC_LOW_LATENCY) return Outcome::AlreadyOn;
  serial_struct wanted = info;
  wanted.flags |= ASYNC_LOW_LATENCY;
  if (int err = access->Set(fd, wanted)) {
    if (Unsupported(err)) return Outcome::Unsupported;
    error_ = err;
    return Outcome::Refused;
  }
  previous_ = info;
  access_ = std::move(access);
  return Outcome::TurnedOn;
}

int LowLatencyMode::Restore(int fd) {
  std::shared_ptr<SerialInfoAccess> access = std::move(access_);
  access_.reset();
  if (!access) return 0;
  // The settings as they are now, with the flags as they were: whatever else
  // changed meanwhile stays. Unreadable now: the settings found at open.
  serial_struct info{};
  if (access->Get(fd, info) != 0) info = previous_;
  info.flags = previous_.flags;
  return access->Set(fd, info);
}

}  // namespace fw
