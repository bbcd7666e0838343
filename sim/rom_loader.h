// The ROM serial loader of a blank LPC chip, as the chip answers it: the
// autobaud handshake, then text commands (echo, unlock, part identification,
// RAM write, sector prepare, erase and blank check, copy RAM to flash,
// compare, read memory, go) with their return codes, and data in uuencoded
// lines with a checksum after every 20 lines.
//
// Its memory is its own small model: the chip's RAM window for loads and
// its flash, by sectors, erased to 0xFF and programmed by clearing bits.
// Flash survives a power loss; RAM, synchronisation and the unlock do not.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/wire.h"

namespace sim {

class RomLoader {
 public:
  // For the chip of this MCU type code (3 LPC2478 ... 7 LPC4357); another
  // code gets the LPC1768's layout.
  explicit RomLoader(uint8_t mcuType);

  // Power-on or reset: waits for "?" again, echo on, locked, RAM cleared.
  void Reset();
  // One byte from the host; what the chip sends back.
  Bytes Input(uint8_t b);
  // True once after a go command was answered: the chip leaves its loader.
  bool TakeGo();
  // True when the handshake was completed since the last reset.
  bool Synchronised() const { return stage_ >= kCommands; }
  // True while it waits for the "?" of the handshake (it then hears any rate).
  bool WaitsForQuestion() const { return stage_ == kWaitQuestion; }

  // The flash as it is (0xFF where erased or never written).
  std::vector<uint8_t> ReadFlash(uint32_t address, uint32_t n) const;
  // True when the flash holds, byte for byte, a boot loader carried for this
  // MCU type (records addressed through the alias at 0 included).
  bool HoldsBootLoader() const;
  // The flash bytes that are not erased, counted.
  size_t ProgrammedBytes() const;

  // Faults: a sector that no erase clears (it keeps stale bytes).
  void FailErase(int sector);

 private:
  enum Stage { kWaitQuestion, kWaitSync, kWaitCrystal, kCommands, kWriteData, kReadData };
  struct Sector {
    uint32_t address;
    uint32_t size;
  };

  std::string HandleLine(const std::string& line);
  std::string Command(const std::vector<std::string>& words);
  std::string WriteDataLine(const std::string& line);
  std::string ReadDataLine(const std::string& line);
  std::string NextReadGroup();
  bool SectorRange(const std::vector<std::string>& words, int& first, int& last) const;
  int SectorOf(uint32_t address) const;
  bool InRam(uint32_t address, uint32_t n) const;
  bool InFlash(uint32_t address, uint32_t n) const;
  uint8_t Peek(uint32_t address) const;
  uint8_t& FlashByte(uint32_t address);

  // The part.
  uint8_t mcuType_;
  uint32_t partId_ = 0;
  uint32_t partId2_ = 0;
  bool twoWordId_ = false;
  bool banked_ = false;
  uint32_t aliasSize_ = 0;
  uint32_t ramStart_ = 0, ramEnd_ = 0;
  std::vector<Sector> sectors_;
  // Memory.
  std::map<uint32_t, uint8_t> ram_;
  std::map<int, std::vector<uint8_t>> flash_;  // by sector, present once written
  int badSector_ = -1;
  // Conversation.
  Stage stage_ = kWaitQuestion;
  std::string line_;
  bool echo_ = true;
  bool unlocked_ = false;
  std::vector<bool> prepared_;
  bool go_ = false;
  // A data transfer in progress.
  uint32_t dataAddress_ = 0;
  uint32_t dataLeft_ = 0;
  int groupLines_ = 0;
  uint32_t groupSum_ = 0;
  Bytes groupBytes_;
  bool expectSum_ = false;
  uint32_t readGroup_ = 0;  // bytes of the read group in flight
};

}  // namespace sim
