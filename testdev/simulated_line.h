// A serial line in virtual time, for tests and benchmarks.
//
// Two ends: the host end is a SerialPort that the program opens through
// SimulatedPorts (the PortOpener); the far end is driven by a scripted
// peer or the stand-in unit. Each byte takes its wire time (start bit, 8
// data bits, parity bit when on, stop bits) at the sender's rate; bytes
// leave one after another. A byte sent with settings (rate or parity) that
// the receiving end is not set to arrives as a garbage byte. The far end
// sets CTS; with CTS handshaking the host end sends nothing while it is off.
// Faults (lost, corrupted, inserted bytes; delays) come from a seeded
// generator, so every run is the same.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_port.h"

namespace fw {

struct LineSettings {
  uint32_t baudRate = 19200;
  bool parityOn = false;
  bool evenParity = false;
  int stopBits = 2;
  bool operator==(const LineSettings&) const = default;
};

// Wire time of one byte in nanoseconds.
uint64_t ByteTimeNs(const LineSettings& s);

struct LineFaults {
  uint64_t seed = 1;
  // Probabilities per byte sent.
  double lost = 0;       // the byte takes its wire time but never arrives
  double corrupted = 0;  // arrives with some bits flipped
  double inserted = 0;   // a random extra byte follows it
  double delayed = 0;    // an idle gap before it
  uint32_t maxDelayUs = 0;
  bool toHost = true;  // apply to bytes the far end sends
  bool toFar = true;   // apply to bytes the host end sends
};

struct LineFaultCounts {
  uint64_t lost = 0, corrupted = 0, inserted = 0, delayed = 0, garbled = 0;
};

class SimulatedLine {
 public:
  explicit SimulatedLine(VirtualClock& clock);
  ~SimulatedLine();
  SimulatedLine(const SimulatedLine&) = delete;
  SimulatedLine& operator=(const SimulatedLine&) = delete;

  VirtualClock& clock() { return clock_; }

  // --- far end ---
  void SetRate(uint32_t baud, bool parityOn, bool even, int stopBits);
  const LineSettings& FarSettings() const { return far_; }
  // Queues bytes; they leave one after another at the far end's rate.
  void Send(const uint8_t* data, size_t n);
  void Send(const std::vector<uint8_t>& bytes) { Send(bytes.data(), bytes.size()); }
  // Called at each byte's arrival time at the far end.
  void SetReceiver(std::function<void(uint8_t)> receiver) { receiver_ = std::move(receiver); }
  // The CTS line as the host end sees it (on at start).
  void SetCts(bool on);
  bool CtsOn() const { return cts_; }
  // True when the far end has nothing queued or on the wire.
  bool FarTransmitIdle() const { return farTx_.queue.empty() && !farTx_.busy; }
  // Called once each time the far end's transmit queue drains.
  void SetFarTransmitDone(std::function<void()> done) { farDone_ = std::move(done); }
  // Drops what the far end still has queued (not the byte on the wire).
  void ClearFarTransmit() { farTx_.queue.clear(); }

  // --- faults ---
  void SetFaults(const LineFaults& faults);
  const LineFaultCounts& FaultCounts() const { return counts_; }

  // --- host end ---
  bool HostOpen() const { return hostOpen_; }
  const LineSettings& HostSettings() const { return host_; }
  // Called when the host end opens (true) or closes (false).
  void SetHostStateListener(std::function<void(bool open)> listener) { hostListener_ = std::move(listener); }
  // Opens the host end (used by SimulatedPorts). One opener at a time.
  std::unique_ptr<SerialPort> OpenHost(const PortSettings& settings, const PortTrace& trace, PortError& error);
  // Bytes the host end has sent / received over the line's life.
  uint64_t HostBytesSent() const { return hostSent_; }
  uint64_t HostBytesDelivered() const { return hostDelivered_; }
  bool HostTransmitIdle() const { return hostTx_.queue.empty() && !hostTx_.busy; }

 private:
  class HostPort;
  friend class HostPort;
  struct Transmitter {
    std::deque<uint8_t> queue;
    bool busy = false;
  };

  void StartNext(bool fromHost);
  void Deliver(bool fromHost, uint8_t byte, const LineSettings& sentWith);
  double Uniform();
  void HostConfigure(const PortSettings& s);
  void HostClose();

  VirtualClock& clock_;
  LineSettings far_;
  LineSettings host_;
  bool hostCts_ = false;  // host uses CTS handshaking
  bool cts_ = true;
  bool hostOpen_ = false;
  Transmitter farTx_, hostTx_;
  std::deque<uint8_t> hostRx_;
  std::function<void(uint8_t)> receiver_;
  std::function<void()> farDone_;
  std::function<void(bool)> hostListener_;
  LineFaults faults_;
  LineFaultCounts counts_;
  std::mt19937_64 rng_{1};
  uint64_t hostSent_ = 0, hostDelivered_ = 0;
  std::shared_ptr<bool> alive_;
};

// Port numbers mapped to simulated lines: the PortOpener for tests. A port
// number without a line is absent (error 2); a port can be held by "another
// program" (error 5) or refuse some rates (error 87).
class SimulatedPorts : public PortOpener {
 public:
  explicit SimulatedPorts(VirtualClock& clock) : clock_(clock) {}
  // A new line at this port number, owned here.
  SimulatedLine& Add(int portNumber);
  // A line owned elsewhere.
  void Attach(int portNumber, SimulatedLine& line) { lines_[portNumber] = &line; }
  void Remove(int portNumber) { lines_.erase(portNumber); }
  SimulatedLine* Line(int portNumber);
  // Held by another program until released (or until virtual time untilNs).
  void SetHeld(int portNumber, bool held) { held_[portNumber] = held ? UINT64_MAX : 0; }
  void HoldUntil(int portNumber, uint64_t untilNs) { held_[portNumber] = untilNs; }
  // The driver of this port refuses this rate (error 87).
  void RefuseRate(int portNumber, uint32_t baud) { refused_[portNumber].insert(baud); }
  // The next `count` opens of this port fail with this error.
  void FailOpens(int portNumber, int count, PortError error) { failures_[portNumber] = {count, std::move(error)}; }
  // Number of open attempts seen per port.
  int OpenAttempts(int portNumber) const;

  std::unique_ptr<SerialPort> Open(int portNumber, const PortSettings& settings, int16_t timeoutMs,
                                   const PortTrace& trace, PortError& error) override;

 private:
  VirtualClock& clock_;
  std::map<int, SimulatedLine*> lines_;
  std::vector<std::unique_ptr<SimulatedLine>> owned_;
  std::map<int, uint64_t> held_;
  std::map<int, std::set<uint32_t>> refused_;
  std::map<int, std::pair<int, PortError>> failures_;
  std::map<int, int> attempts_;
};

}  // namespace fw
