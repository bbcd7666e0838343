// The unitsim program's driver: the installation behind a pseudo-terminal.
// The program under test opens the terminal's slave side (published as
// comN in a folder); this driver holds the master side, reads the slave's
// line settings to know the rate the program sends at, and can pace bytes
// at the line rate so that wall-clock timing is realistic.
#pragma once

#ifndef _WIN32

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "sim/installation.h"

namespace sim {

class PtyDriver : public Port {
 public:
  explicit PtyDriver(bool pace) : pace_(pace) {}
  ~PtyDriver() override;
  PtyDriver(const PtyDriver&) = delete;
  PtyDriver& operator=(const PtyDriver&) = delete;

  // Creates the pseudo-terminal with the given initial rate and publishes
  // it as a symbolic link at linkPath. A stale link (its terminal gone) is
  // replaced; a live one is an error.
  bool Open(const std::string& linkPath, uint32_t initialBaud, std::string* error);
  // Removes the link and closes the terminal.
  void Close();
  const std::string& SlaveName() const { return slaveName_; }

  // Serves the installation until stop() is true. powerCycle() is asked
  // every turn; a non-zero answer power-cycles the connected unit for that
  // many milliseconds.
  void Run(Installation& installation, const std::function<bool()>& stop,
           const std::function<uint32_t()>& powerCycle, const std::function<bool()>& resume = {});

  // Freezes the unit once `count` bytes have come from the program: it takes
  // no more bytes (they wait in the terminal) and sends nothing until
  // resume(), asked every turn of Run() while frozen, says true. onPause is
  // called once when it freezes. A test stops the program at that point.
  void PauseAfter(uint64_t count, std::function<void()> onPause);

  // Port.
  uint64_t NowNs() override;
  void After(uint64_t delayNs, std::function<void()> fn) override;
  void Transmit(const Bytes& bytes, const LineRate& rate) override;

  // The program's line settings as the slave side has them now.
  LineRate SlaveRate() const;

 private:
  void RunDue();
  void WriteOut(const uint8_t* data, size_t n, const LineRate& rate);
  uint64_t NextDueNs() const;
  void Take(Installation& installation, uint8_t b, const LineRate& rate, uint64_t at);

  bool pace_;
  int master_ = -1;
  int slave_ = -1;  // open only while the terminal is set up
  std::string slaveName_;
  std::string link_;
  uint64_t seq_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> events_;
  uint64_t outFreeNs_ = 0;   // paced output: when the last queued byte has left
  uint64_t inFreeNs_ = 0;    // paced input: when the last byte read has arrived
  uint64_t dropped_ = 0;
  uint64_t received_ = 0;                 // bytes read from the program
  uint64_t pauseAt_ = UINT64_MAX;
  std::function<void()> onPause_;
  bool paused_ = false;
  std::deque<std::pair<uint8_t, LineRate>> held_;  // read past the pause point, taken on resume
};

}  // namespace sim

#endif
