/*
 * Runs both ends of a serial line on a VirtualClock. Each end has a Transmitter whose queue is
 * drained one byte at a time: StartNext schedules the byte's arrival after its wire time, and that
 * callback starts the next byte. Deliver hands bytes from the host to the far end's receiver
 * callback, and bytes from the far end into hostRx_, which HostPort::Read drains. Every HostPort
 * and every scheduled callback holds the shared alive_ flag, so one that outlives its line does
 * nothing. SimulatedPorts maps port numbers to lines and applies open failures before OpenHost is
 * reached.
 */
#include "testdev/simulated_line.h"

#include <algorithm>
#include <cstring>

namespace fw {

namespace {
// Once hostRx_ holds this many bytes, Deliver drops each further byte from the far end without
// counting it in hostDelivered_.
constexpr size_t kHostReceiveQueue = 65536;  // bytes beyond this are lost (overrun)

// A byte arrives intact only when rate and parity switch match; parity kind matters only when
// parity is on, and stop bits are never compared.
bool SameFraming(const LineSettings& a, const LineSettings& b) {
  if (a.baudRate != b.baudRate || a.parityOn != b.parityOn) return false;
  return !a.parityOn || a.evenParity == b.evenParity;
}
}  // namespace

// Start bit, 8 data bits, optional parity and 1 or 2 stop bits (any stopBits other than 1 counts
// as 2), rounded to the nearest ns. At 19200 baud, no parity and 2 stop bits: 11 bits, (11e9 +
// 9600) / 19200 = 572917 ns. A zero rate is taken as 1 baud so the division cannot be by zero.
uint64_t ByteTimeNs(const LineSettings& s) {
  uint64_t bits = 1 + 8 + (s.parityOn ? 1 : 0) + (s.stopBits == 1 ? 1 : 2);
  uint64_t baud = s.baudRate ? s.baudRate : 1;
  return (bits * 1000000000ull + baud / 2) / baud;
}

// The program's end of the line.
class SimulatedLine::HostPort : public SerialPort {
 public:
  // The port keeps its own copy of the line's alive_ pointer, so IsOpen can tell after the
  // SimulatedLine is destroyed that line_ must not be touched.
  HostPort(SimulatedLine& line, PortTrace trace) : line_(line), alive_(line.alive_), trace_(std::move(trace)) {}
  // Closes the host end only if this port is still open and the line still exists; after Close,
  // open_ is already false.
  ~HostPort() override {
    if (open_ && *alive_) line_.HostClose();
  }

  bool IsOpen() const override { return open_ && *alive_; }

  // Drains pending output at the old settings and drops received bytes before the new settings
  // apply; HostConfigure then restarts a transmitter that was held by CTS.
  bool Configure(const PortSettings& s) override {
    if (!IsOpen()) return false;
    Flush();
    line_.hostRx_.clear();
    line_.HostConfigure(s);
    return true;
  }

  // Returns 0 instead of blocking when nothing has arrived; only WaitReadable and Flush advance
  // virtual time.
  int32_t Read(uint8_t* dest, size_t n) override {
    if (!IsOpen()) return -1;
    auto& rx = line_.hostRx_;
    size_t k = std::min(n, rx.size());
    std::copy_n(rx.begin(), k, dest);
    rx.erase(rx.begin(), rx.begin() + std::ptrdiff_t(k));
    if (k > 0) Trace(PortTransferTrace(kReadTracePrefix, dest, k, ']'));
    return int32_t(k);
  }

  // Queues the bytes and returns at once. StartNext puts a byte on the wire only when the
  // transmitter is idle; each later byte starts from the scheduled callback of the one before.
  int32_t Write(const uint8_t* src, size_t n) override {
    if (!IsOpen()) return -1;
    if (n == 0) return 0;
    line_.hostTx_.queue.insert(line_.hostTx_.queue.end(), src, src + n);
    line_.hostSent_ += n;
    Trace(PortTransferTrace(kWriteTracePrefix, src, n, '>'));
    line_.StartNext(true);
    return int32_t(n);
  }

  bool Flush() override {
    if (!IsOpen()) return false;
    VirtualClock& clock = line_.clock_;
    // The write time-out: 1 ms per byte plus 1000 ms.
    uint64_t limit = clock.NowNs() + (uint64_t(line_.hostTx_.queue.size()) + 1000u) * 1000000u;
    // RunUntil advances virtual time, firing scheduled byte callbacks, until the host transmitter
    // is idle or the limit passes. For example, 500 queued bytes give a 1500 ms limit. On time-out
    // the queue is cleared, but a byte already on the wire still completes.
    SimulatedLine& line = line_;
    if (clock.RunUntil([&line] { return line.HostTransmitIdle(); }, limit)) return true;
    Trace(kWriteErrorTimeout);
    line_.hostTx_.queue.clear();
    return false;
  }

  bool Cts() override { return IsOpen() && line_.cts_; }

  // Flushes before clearing open_ so queued bytes still leave; HostClose then drops whatever is
  // left and tells the listener.
  void Close() override {
    if (!IsOpen()) return;
    Flush();
    open_ = false;
    line_.HostClose();
  }

  // Returns at once if bytes are already waiting; otherwise it runs virtual time until a byte is
  // delivered or ms milliseconds pass.
  bool WaitReadable(uint32_t ms) override {
    if (!IsOpen()) return false;
    if (!line_.hostRx_.empty()) return true;
    SimulatedLine& line = line_;
    return line_.clock_.RunUntil([&line] { return !line.hostRx_.empty(); },
                                 line_.clock_.NowNs() + uint64_t(ms) * 1000000u);
  }

  // The simulated line has no system errors: a failure here is a closed port.
  std::string LastErrorText() const override { return {}; }

 private:
  void Trace(std::string_view text) {
    if (trace_) trace_(text);
  }

  SimulatedLine& line_;
  std::shared_ptr<bool> alive_;
  PortTrace trace_;
  bool open_ = true;
};

// alive_ is shared with every HostPort and every scheduled byte callback. The destructor sets it
// false, which turns all of them into no-ops.
SimulatedLine::SimulatedLine(VirtualClock& clock) : clock_(clock), alive_(std::make_shared<bool>(true)) {}

SimulatedLine::~SimulatedLine() { *alive_ = false; }

void SimulatedLine::SetRate(uint32_t baud, bool parityOn, bool even, int stopBits) {
  far_ = LineSettings{baud, parityOn, even, stopBits};
}

void SimulatedLine::Send(const uint8_t* data, size_t n) {
  farTx_.queue.insert(farTx_.queue.end(), data, data + n);
  StartNext(false);
}

void SimulatedLine::SetCts(bool on) {
  cts_ = on;
  if (on) StartNext(true);
}

void SimulatedLine::SetFaults(const LineFaults& faults) {
  faults_ = faults;
  rng_.seed(faults.seed);
}

// Keeps the top 53 bits of a 64-bit draw and scales them by 2^-53, giving a value in [0, 1).
double SimulatedLine::Uniform() { return double(rng_() >> 11) * (1.0 / 9007199254740992.0); }

// Host bytes wait while the port is closed, or while CTS is off if the host uses CTS handshaking;
// SetCts(true) and HostConfigure call this again to release them.
void SimulatedLine::StartNext(bool fromHost) {
  Transmitter& tx = fromHost ? hostTx_ : farTx_;
  if (tx.busy || tx.queue.empty()) return;
  if (fromHost && (!hostOpen_ || (hostCts_ && !cts_))) return;  // held by CTS until it comes on

  uint8_t byte = tx.queue.front();
  tx.queue.pop_front();
  LineSettings with = fromHost ? host_ : far_;
  uint64_t duration = ByteTimeNs(with);
  bool lose = false;
  // Each fault is drawn separately, in this fixed order, so the same seed and traffic reproduce
  // the same faults. A lost byte still takes up its wire time.
  if (fromHost ? faults_.toFar : faults_.toHost) {
    if (faults_.delayed > 0 && Uniform() < faults_.delayed) {
      duration += (rng_() % (uint64_t(faults_.maxDelayUs) + 1)) * 1000u;
      ++counts_.delayed;
    }
    if (faults_.lost > 0 && Uniform() < faults_.lost) {
      lose = true;
      ++counts_.lost;
    }
    if (faults_.corrupted > 0 && Uniform() < faults_.corrupted) {
      // The mask is 1 to 255 and never 0, so a corrupted byte always differs from the one sent.
      byte = uint8_t(byte ^ uint8_t(1 + rng_() % 255));
      ++counts_.corrupted;
    }
    if (faults_.inserted > 0 && Uniform() < faults_.inserted) {
      // The random byte goes to the front of the queue, so it leaves right after this one.
      tx.queue.push_front(uint8_t(rng_()));
      ++counts_.inserted;
    }
  }
  tx.busy = true;
  // The callback captures alive by value; if the line is destroyed before the wire time ends, it
  // returns without touching freed members.
  std::shared_ptr<bool> alive = alive_;
  // On completion the callback clears busy, delivers the byte unless it was lost, starts the next
  // byte, and calls farDone_ once the far end's queue has drained.
  clock_.ScheduleIn(duration, [this, alive, fromHost, byte, with, lose] {
    if (!*alive) return;
    Transmitter& t = fromHost ? hostTx_ : farTx_;
    t.busy = false;
    if (!lose) Deliver(fromHost, byte, with);
    StartNext(fromHost);
    if (!fromHost && FarTransmitIdle() && farDone_) farDone_();
  });
}

void SimulatedLine::Deliver(bool fromHost, uint8_t byte, const LineSettings& sentWith) {
  const LineSettings& receiver = fromHost ? far_ : host_;
  // A framing mismatch replaces the byte with a random one rather than dropping it, and counts it
  // as garbled.
  if (!SameFraming(receiver, sentWith)) {
    byte = uint8_t(rng_());
    ++counts_.garbled;
  }
  if (fromHost) {
    if (receiver_) receiver_(byte);
    return;
  }
  // Bytes from the far end that arrive while the host end is closed are dropped.
  if (!hostOpen_) return;
  if (hostRx_.size() < kHostReceiveQueue) {
    hostRx_.push_back(byte);
    ++hostDelivered_;
  }
}

void SimulatedLine::HostConfigure(const PortSettings& s) {
  // Stop bits are normalised as in ByteTimeNs: any value other than 1 means 2.
  host_ = LineSettings{s.baudRate, s.parityOn, s.evenParity, s.stopBits == 1 ? 1 : 2};
  hostCts_ = s.ctsHandshake;
  StartNext(true);
}

// Called from HostPort::Close or the port's destructor; both host buffers are cleared, so a later
// OpenHost starts empty.
void SimulatedLine::HostClose() {
  hostOpen_ = false;
  hostRx_.clear();
  hostTx_.queue.clear();
  if (hostListener_) hostListener_(false);
}

std::unique_ptr<SerialPort> SimulatedLine::OpenHost(const PortSettings& settings, const PortTrace& trace,
                                                    PortError& error) {
  // Only one opener at a time: a second open while the first port is still live fails as busy.
  if (hostOpen_) {
    error = PortError{kErrorAccessDenied, "Device or resource busy"};
    return nullptr;
  }
  hostOpen_ = true;
  hostRx_.clear();
  hostTx_.queue.clear();
  HostConfigure(settings);
  if (hostListener_) hostListener_(true);
  return std::make_unique<HostPort>(*this, trace);
}

// The line is owned by owned_ and registered under the port number, replacing any earlier line
// mapped to that number.
SimulatedLine& SimulatedPorts::Add(int portNumber) {
  owned_.push_back(std::make_unique<SimulatedLine>(clock_));
  lines_[portNumber] = owned_.back().get();
  return *owned_.back();
}

SimulatedLine* SimulatedPorts::Line(int portNumber) {
  auto it = lines_.find(portNumber);
  return it == lines_.end() ? nullptr : it->second;
}

int SimulatedPorts::OpenAttempts(int portNumber) const {
  auto it = attempts_.find(portNumber);
  return it == attempts_.end() ? 0 : it->second;
}

// The checks run in a fixed order, and each failure returns an error: scripted failures (counted
// down per open), no line, a held port, a zero or refused rate, then the line's own busy check.
// Attempts are counted even for opens that fail, and the timeout argument is ignored.
std::unique_ptr<SerialPort> SimulatedPorts::Open(int portNumber, const PortSettings& settings, int16_t,
                                                 const PortTrace& trace, PortError& error) {
  ++attempts_[portNumber];
  auto failure = failures_.find(portNumber);
  if (failure != failures_.end() && failure->second.first > 0) {
    --failure->second.first;
    error = failure->second.second;
    return nullptr;
  }
  SimulatedLine* line = Line(portNumber);
  if (!line) {
    error = PortError{kErrorNotPresent, "No such file or directory"};
    return nullptr;
  }
  auto held = held_.find(portNumber);
  // SetHeld(true) stores UINT64_MAX, so the port stays busy until released; HoldUntil frees it
  // once virtual time reaches untilNs.
  if (held != held_.end() && clock_.NowNs() < held->second) {
    error = PortError{kErrorAccessDenied, "Device or resource busy"};
    return nullptr;
  }
  auto refused = refused_.find(portNumber);
  if (settings.baudRate == 0 || (refused != refused_.end() && refused->second.count(settings.baudRate))) {
    error = PortError{kErrorInvalidParameter, "Invalid argument"};
    return nullptr;
  }
  return line->OpenHost(settings, trace, error);
}

}  // namespace fw
