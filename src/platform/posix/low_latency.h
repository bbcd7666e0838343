// The low-latency mode of serial ports on Linux.
//
// USB serial adapters of the FTDI kind hold received bytes until their
// latency timer runs out (16 ms by default) before they hand them on, so the
// reply of every stop-and-wait exchange arrives up to 16 ms late. Where the
// driver has it, ASYNC_LOW_LATENCY in the port's serial settings
// (TIOCGSERIAL / TIOCSSERIAL) makes it hand them on at once. A termios port
// turns it on at open when it is off and puts the previous flags back at
// close; where the driver has no serial settings (pseudo-terminals: ENOTTY or
// EINVAL) or refuses the change (EPERM), the port works as it is.
#pragma once

#include <linux/serial.h>

#include <memory>

namespace fw {

// The driver's serial settings: the two ioctls behind one seam, so that tests
// can stand in for a driver. Each returns 0, or the errno of the failure.
class SerialInfoAccess {
 public:
  virtual ~SerialInfoAccess() = default;
  virtual int Get(int fd, serial_struct& info) = 0;        // TIOCGSERIAL
  virtual int Set(int fd, const serial_struct& info) = 0;  // TIOCSSERIAL
};

// The real ioctls.
std::shared_ptr<SerialInfoAccess> SystemSerialInfo();

// The low-latency mode of one open port.
class LowLatencyMode {
 public:
  enum class Outcome {
    TurnedOn,     // it was off; Restore puts the previous flags back
    AlreadyOn,    // left as it is, also at close
    Unsupported,  // the driver has no serial settings or no such mode
    Refused,      // the driver refused to read or change them (error())
  };

  // Turns the mode on when the driver has it and it is off. Never fails the
  // open: every outcome leaves the port usable.
  Outcome Enable(std::shared_ptr<SerialInfoAccess> access, int fd);

  // Puts back the flags found by Enable when Enable turned the mode on;
  // nothing otherwise. 0, or the errno of a failed restore. Either way the
  // mode is no longer this port's to restore.
  int Restore(int fd);

  // True while Restore has flags to put back.
  bool Active() const { return access_ != nullptr; }
  // The errno of a refused Enable.
  int error() const { return error_; }

 private:
  std::shared_ptr<SerialInfoAccess> access_;  // set only while active
  serial_struct previous_{};
  int error_ = 0;
};

}  // namespace fw
