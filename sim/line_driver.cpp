#include "sim/line_driver.h"

namespace sim {

namespace {

LineRate FromHost(const fw::LineSettings& s) {
  LineRate r;
  r.baud = s.baudRate;
  r.parity = s.parityOn;
  r.even = s.evenParity;
  r.stopBits = uint8_t(s.stopBits);
  return r;
}

bool SameFraming(const fw::LineSettings& a, const fw::LineSettings& b) {
  return a.baudRate == b.baudRate && a.parityOn == b.parityOn && (!a.parityOn || a.evenParity == b.evenParity);
}

}  // namespace

// The line garbles what the far end receives at settings other than its
// own. The far end therefore follows the host's settings while it listens,
// and the installation decides for itself what its units can hear; when it
// answers, the far end takes the unit's settings, so the host hears garbage
// when the two differ.
LineDriver::LineDriver(fw::SimulatedLine& line, InstallationConfig config)
    : line_(line), alive_(std::make_shared<bool>(true)) {
  installation_ = std::make_unique<Installation>(std::move(config), *this);
  line_.SetReceiver([this](uint8_t b) { OnByte(b); });
  line_.SetHostStateListener([this](bool open) {
    if (open) FollowHost();
  });
  line_.SetFarTransmitDone([this] { FollowHost(); });
  FollowHost();
}

LineDriver::~LineDriver() {
  *alive_ = false;
  line_.SetReceiver(nullptr);
  line_.SetHostStateListener(nullptr);
  line_.SetFarTransmitDone(nullptr);
}

void LineDriver::FollowHost() {
  if (!line_.FarTransmitIdle()) return;
  const fw::LineSettings& h = line_.HostSettings();
  line_.SetRate(h.baudRate, h.parityOn, h.evenParity, h.stopBits);
}

void LineDriver::OnByte(uint8_t b) {
  const fw::LineSettings host = line_.HostSettings();
  if (!SameFraming(line_.FarSettings(), host)) {
    // The host changed its settings in place since the far end last
    // followed: this byte is lost, the next ones arrive.
    FollowHost();
    if (installation_->Connected().Hears(FromHost(host))) {
      ++lostToRateChanges_;
      return;
    }
  }
  installation_->Receive(b, FromHost(host));
}

uint64_t LineDriver::NowNs() { return line_.clock().NowNs(); }

void LineDriver::After(uint64_t delayNs, std::function<void()> fn) {
  std::shared_ptr<bool> alive = alive_;
  line_.clock().ScheduleIn(delayNs, [alive, fn = std::move(fn)] {
    if (*alive) fn();
  });
}

void LineDriver::Transmit(const Bytes& bytes, const LineRate& rate) {
  line_.SetRate(rate.baud, rate.parity, rate.even, rate.stopBits);
  line_.Send(bytes);
}

void LineDriver::SetCts(bool on) { line_.SetCts(on); }

}  // namespace sim
