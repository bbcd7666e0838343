// A simulated installation: the unit connected to the PC's line and the
// remote units on its bus, with the line behaviour (what the connected unit
// hears, how long it takes to answer) and seeded faults.
//
// A driver owns the time and the wire: it hands every byte that reaches the
// connected unit to Receive(), and carries what the installation sends
// (Port::Transmit). The in-process driver runs on the program's virtual
// clock; the unitsim program drives it from a pseudo-terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/random.h"
#include "sim/unit.h"
#include "sim/wire.h"

namespace sim {

// Kinds of requests, for faults that count them: a request code, or one of these.
constexpr uint32_t kKindPing = 0x10000;
constexpr uint32_t kKindRomLoader = 0x10001;
constexpr uint32_t kKindFileRead = 0x10002;   // 'G' read requests and their data frames
constexpr uint32_t kKindFileWrite = 0x10003;  // 'G'/'H' write frames and their acknowledgements
std::string KindName(uint32_t kind);
bool ParseKind(const std::string& text, uint32_t* kind);

struct FaultConfig {
  uint64_t seed = 1;
  double lossRate = 0.0;       // per byte, both directions
  double corruptRate = 0.0;    // per byte: one bit flipped
  double insertRate = 0.0;     // per byte: a stray byte follows it
  uint32_t replyDelayMs = 0;   // added to every reply
  struct DropReply {
    uint32_t kind = 0;
    uint32_t nth = 1;          // 1 = the first reply of that kind
  };
  std::vector<DropReply> dropReplies;
  // The nth request of a kind is lost on its way in: the unit never sees it.
  std::vector<DropReply> dropRequests;
  // The nth reply of a kind damaged (one bit of its middle byte, so its CRC
  // fails), held back for lateMs, or sent after the reply that follows it.
  struct ReplyFault {
    enum What { Corrupt, Late, Swap } what = Corrupt;
    uint32_t kind = 0;
    uint32_t nth = 1;
    uint32_t lateMs = 0;
  };
  std::vector<ReplyFault> replyFaults;
  struct PowerLoss {
    uint32_t kind = 0;         // at the nth request of this kind ...
    uint32_t nth = 0;          // ... or, when nth is 0, at atMs after the start
    uint32_t atMs = 0;
    uint32_t offMs = 0;        // power comes back after this long; 0 = stays off
    uint8_t unit = 0;          // 0: the connected unit; else the remote unit with this id
  };
  std::vector<PowerLoss> powerLosses;
  struct Silence {
    uint32_t fromMs = 0;       // after the start
    uint32_t forMs = 0;        // 0 = for good
  };
  std::vector<Silence> silences;
};

struct InstallationConfig {
  std::string name;
  UnitConfig connected;
  std::vector<UnitConfig> remotes;
  std::map<uint8_t, uint32_t> portRates;  // connected unit's ports towards remote units
  bool proxy = true;                      // the connected unit can act as a proxy
  bool cts = true;                        // raises CTS while powered
  uint32_t busDelayMs = 2;                // a request forwarded on the bus and back
  FaultConfig faults;
};

// The driver's side: time, a scheduler and the wire towards the PC.
class Port {
 public:
  virtual ~Port() = default;
  virtual uint64_t NowNs() = 0;
  virtual void After(uint64_t delayNs, std::function<void()> fn) = 0;
  // Sends bytes at the given settings; they leave one after another,
  // following whatever is still going out.
  virtual void Transmit(const Bytes& bytes, const LineRate& rate) = 0;
  virtual void SetCts(bool on) { (void)on; }
};

struct Counters {
  uint64_t bytesIn = 0;          // bytes that reached the connected unit
  uint64_t bytesOut = 0;         // bytes it sent
  uint64_t bytesGarbled = 0;     // heard at a rate it does not listen at
  uint64_t bytesDiscarded = 0;   // dropped while looking for a frame
  uint64_t requests = 0;         // frames taken
  uint64_t replies = 0;          // replies sent
  uint64_t repliesDropped = 0;   // replies dropped by a fault
  uint64_t faultsInjected = 0;   // bytes lost, corrupted or inserted
  std::map<uint32_t, uint64_t> requestsByKind;
  std::map<uint32_t, uint64_t> repliesByKind;
};

class Installation {
 public:
  using Logger = std::function<void(const std::string&)>;

  Installation(InstallationConfig config, Port& port);
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // Puts every unit into its start state and arms the timed faults.
  void Start();
  // A byte sent with the given settings has reached the connected unit.
  void Receive(uint8_t byte, const LineRate& sent);
  // The user turns the connected unit off and on again.
  void PowerCycle(uint32_t offMs);
  // Ends every fault from now on (a clean line); timed faults already due still happen.
  void ClearFaults() { config_.faults = FaultConfig{}; }

  void SetLogger(Logger logger) { logger_ = std::move(logger); }

  const InstallationConfig& Config() const { return config_; }
  Unit& Connected() { return *connected_; }
  const Unit& Connected() const { return *connected_; }
  size_t RemoteCount() const { return remotes_.size(); }
  Unit& Remote(size_t i) { return *remotes_.at(i); }
  const Unit& Remote(size_t i) const { return *remotes_.at(i); }
  bool ProxyOpen() const { return proxyOpen_; }
  uint32_t PortRate(uint8_t port) const;
  const std::map<uint8_t, uint32_t>& PortRates() const { return portRates_; }
  const Counters& Stats() const { return stats_; }

 private:
  void Log(const std::string& text);
  void ReceiveHeard(uint8_t b, const LineRate& heard);
  void ParseFrames();
  size_t CompleteFrameAt(size_t at) const;
  void TakeFrame(size_t length);
  void Dispatch(const Bytes& frame);
  void Answer(Unit& unit, const Bytes& request, const LineRate& heard, uint64_t extraNs);
  std::optional<Reply> InstallationCall(const Bytes& rq);
  void ForwardProxy(const Bytes& frame);
  void SendLater(uint64_t delayNs, Bytes frame, LineRate rate, Unit* unit, AfterReply after, uint32_t kind);
  void SendNow(const Bytes& frame, const LineRate& rate, Unit* unit, const AfterReply& after);
  void Apply(Unit* unit, const AfterReply& after);
  bool Silenced() const;
  bool PowerLossAt(uint32_t kind);
  void LosePower(uint32_t offMs);
  void LosePower(uint32_t offMs, uint8_t unit);  // a remote unit (0: the connected one)
  uint64_t ProcessingNs(const Unit& unit) const;
  Bytes FaultBytes(const Bytes& in);
  uint8_t Garble(uint8_t b, const LineRate& sent, const LineRate& listen);

  InstallationConfig config_;
  Port& port_;
  Logger logger_;
  Random random_;
  std::unique_ptr<Unit> connected_;
  std::vector<std::unique_ptr<Unit>> remotes_;
  std::map<uint8_t, uint32_t> portRates_;
  bool proxyOpen_ = false;
  uint64_t startNs_ = 0;
  uint64_t txFreeNs_ = 0;       // when the last byte sent has left
  uint64_t lastByteNs_ = 0;
  bool haveLastByte_ = false;
  Bytes rx_;                    // bytes heard, not yet taken as a frame
  LineRate rxRate_;             // settings the latest byte was heard with
  Counters stats_;
  struct Held {
    Bytes frame;
    LineRate rate;
    Unit* unit;
    AfterReply after;
  };
  std::optional<Held> held_;    // a reply that goes out after the next one (fault)
};

}  // namespace sim
