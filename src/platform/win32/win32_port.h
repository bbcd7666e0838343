// Serial ports on Windows: COM port N is the device "\\.\comN", opened for
// overlapped I/O. Writes go through a 64 KiB transmit ring with up to 255
// overlapped write requests in flight; reads take what the driver holds and
// never block.
#pragma once

#include "platform/clock.h"
#include "platform/serial_port.h"

namespace fw {

class Win32PortOpener : public PortOpener {
 public:
  explicit Win32PortOpener(Clock& clock) : clock_(clock) {}

  // The device name of COM port n ("\\.\com3").
  static std::string DeviceName(int portNumber);

  std::unique_ptr<SerialPort> Open(int portNumber, const PortSettings& settings, int16_t timeoutMs,
                                   const PortTrace& trace, PortError& error) override;

 private:
  Clock& clock_;
};

// The first line error among the ClearCommError bits, in the program's
// words; empty when no bit is set.
std::string_view LineErrorText(unsigned long errors);

}  // namespace fw
