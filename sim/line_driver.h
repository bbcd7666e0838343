// The in-process driver: a simulated installation on the far end of a
// simulated line, on the same virtual clock as the program. A test opens
// the line's host end (through fw::SimulatedPorts) and talks to the units.
#pragma once

#include <memory>

#include "testdev/simulated_line.h"
#include "sim/installation.h"

namespace sim {

class LineDriver : public Port {
 public:
  LineDriver(fw::SimulatedLine& line, InstallationConfig config);
  ~LineDriver() override;
  LineDriver(const LineDriver&) = delete;
  LineDriver& operator=(const LineDriver&) = delete;

  Installation& installation() { return *installation_; }
  // Powers the installation up (call once, at the virtual time it should start).
  void Start() { installation_->Start(); }

  // Port.
  uint64_t NowNs() override;
  void After(uint64_t delayNs, std::function<void()> fn) override;
  void Transmit(const Bytes& bytes, const LineRate& rate) override;
  void SetCts(bool on) override;

  // Bytes the line garbled because the far end had not yet followed a
  // change made in place on the host end.
  uint64_t LostToRateChanges() const { return lostToRateChanges_; }

 private:
  void OnByte(uint8_t b);
  void FollowHost();

  fw::SimulatedLine& line_;
  std::shared_ptr<bool> alive_;
  std::unique_ptr<Installation> installation_;
  uint64_t lostToRateChanges_ = 0;
};

}  // namespace sim
