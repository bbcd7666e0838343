// Serial ports on POSIX: real devices and pseudo-terminals through termios.
//
// COM port N is the device that $CORVANTACOMDIR/comN names when that entry
// exists (a symbolic link, as in Wine's dosdevices folder); otherwise Wine's
// default numbering: COM1-COM32 = /dev/ttyS0-31, COM33-COM64 =
// /dev/ttyUSB0-31, COM65-COM96 = /dev/ttyACM0-31.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/posix/low_latency.h"
#include "platform/serial_port.h"

namespace fw {

class TermiosPortOpener : public PortOpener {
 public:
  TermiosPortOpener(Clock& clock, Environment& env) : clock_(clock), env_(env) {}

  // Receives the one diagnostic line written at every open
  // ("000153 TID=4711 COM3:Speed=115200 StopBits=2 Parity=0"). Unset: silent.
  std::function<void(std::string_view)> diagnostics;

  // The driver's serial settings, through which every open turns on the
  // low-latency mode (and every close puts the previous flags back); tests put
  // a stand-in driver here. Null: the mode is left alone.
  std::shared_ptr<SerialInfoAccess> serialInfo = SystemSerialInfo();

  // The device path COM port n reaches; empty when n has none.
  std::string DevicePath(int portNumber);

  std::unique_ptr<SerialPort> Open(int portNumber, const PortSettings& settings, int16_t timeoutMs,
                                   const PortTrace& trace, PortError& error) override;

 private:
  Clock& clock_;
  Environment& env_;
};

// The link's error code for a system error of an open or configure step:
// missing device (ENOENT, ENXIO, ENODEV, EIO) 2, held (EBUSY, EWOULDBLOCK) 5,
// refused settings (EINVAL) 87; others keep their own number.
int SerialErrorCode(int err);

}  // namespace fw
