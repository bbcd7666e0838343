// One simulated unit: what it is (its identity) and what runs in it (its
// state). A unit answers requests addressed to whatever currently runs in
// it: its own software, its boot loader, the flash programmer in RAM, or the
// ROM loader of a blank LPC chip.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/mcu_flash.h"
#include "sim/drives.h"
#include "sim/programmer.h"
#include "sim/rom_loader.h"
#include "sim/wire.h"

namespace sim {

// What runs in a unit.
enum class UnitState {
  Off,         // no power
  Starting,    // restarting: deaf and silent for a moment
  BootWindow,  // after power-on: the boot loader listens before it starts the software
  BootLoader,  // the boot loader runs (answers at address 1)
  Software,    // the unit's own software runs (answers at its id)
  Programmer,  // the flash programmer runs in RAM (answers at address 1)
  RomLoader,   // a blank LPC chip's ROM serial loader
};

const char* StateName(UnitState s);
std::optional<UnitState> StateFromName(const std::string& name);

// Everything a scenario says about one unit.
struct UnitConfig {
  std::string name;
  uint8_t unitId = 5;
  bool answersF0 = true;          // the software also answers at 240
  uint8_t modbusAddress = 5;
  uint16_t card = 648;
  uint16_t circuit = 6;
  uint8_t issueLetter = 1;
  uint8_t issueNumber = 2;
  uint16_t product = 61;
  uint8_t mcuType = 4;
  // Boot loader.
  uint8_t bootLoaderVersion = 4;
  uint8_t bootLoaderRelease = 23;
  uint8_t bootFlags = 0x02;       // bit 0 is added while no valid software is present
  bool bootLoaderKnowsRelease = true;  // answers 0x1013
  std::vector<uint32_t> bootLoaderRates = {9600, 115200};
  uint16_t bootLoaderBufferSize = 128;
  uint16_t programmerBufferSize = 1024;
  uint16_t programmerVersion = 0x0102;
  // Software.
  bool softwareValid = true;
  int16_t softwareVersion = 611;
  int8_t softwareRelease = 4;
  uint8_t softwareVariant = 0;    // ASCII code, 0 = none (sent as 255)
  int8_t buildIncrement = 3;
  uint8_t softwareFlags = 0x01;
  int32_t serialNumber = 104233;
  std::array<int8_t, 6> buildTime = {23, 4, 17, 9, 5, 0};
  std::string informationText = "Simulated unit";
  uint16_t maskFt = 0, maskRt = 0, maskNew = 0;
  uint32_t softwareChecksum = 0x12345678;
  uint16_t softwareCrc = 0xABCD;
  // A carried software image the unit holds (sim/software_image.h); when set,
  // the unit reports that image's checksum and CRC instead of the two above.
  std::string softwareImage;
  bool virtualCom = false;
  std::vector<uint16_t> debugLogs;
  int advancedExtra = 4;          // optional bytes after the 37-byte advanced info (0..4)
  int extendedExtra = 0;          // bytes after the 30-byte extended info
  uint32_t rate = 115200;         // the software's line rate
  bool evenParity = false;
  // Chip.
  bool blank = false;             // only the LPC ROM loader answers
  int romEraseFails = -1;         // a flash sector the ROM loader cannot erase (-1: none)
  // Where a remote unit sits: the connected unit's port number.
  uint8_t port = 1;
  // Timing (milliseconds unless stated).
  uint32_t processingUs = 500;    // from a request's last byte to the reply's first
  uint32_t restartMs = 300;       // silence of a restart
  uint32_t bootWindowMs = 500;    // boot loader's listening window after power-on
  uint32_t readyMs = 1500;        // from software start until it reports ready (0x1033)
  UnitState startState = UnitState::Software;
  // MCU flash (sim/mcu_flash.h): the programmer's write time per block, and faults.
  uint32_t flashBlockUs = 0;
  bool writeProtected = false;
  std::vector<uint32_t> eraseFails;  // sector start addresses that do not erase
  uint8_t backupError = 0;           // error byte of every WriteBackup
  std::vector<uint32_t> weakCells;   // addresses that stay erased when written (reported written)
  // Flash drives: files, capacities and file faults (sim/drives.h).
  DriveSet drives;
};

// Baud-rate tables by index (1-based).
uint32_t UnitRateByIndex(int index);          // also the programmer's table
uint32_t OldProgrammerRateByIndex(int index);  // boot loaders before release 15

// What to do once a reply has left the unit.
struct AfterReply {
  enum Kind { None, ChangeRate, RestartSoftware, RestartBootLoader, StartProgrammer, ResetProgrammer,
              ResetInstallation } kind = None;
  uint32_t rate = 0;
  uint32_t address = 0;
};

struct Reply {
  Bytes body;          // without CRC
  AfterReply after;
  uint64_t workNs = 0;  // time the unit is busy (writing flash) before it answers
};

class Unit {
 public:
  using Scheduler = std::function<void(uint64_t delayNs, std::function<void()>)>;
  using Clock = std::function<uint64_t()>;

  Unit(UnitConfig config, Scheduler schedule, Clock now);

  const UnitConfig& Config() const { return config_; }
  UnitConfig& MutableConfig() { return config_; }
  UnitState State() const { return state_; }

  // Power and restarts.
  void PowerOn();              // through the boot loader's listening window
  void PowerOff();
  void PowerCycle(uint32_t offMs);
  void Restart(bool toBootLoader);   // briefly silent, then software (or boot loader)
  void StartIn(UnitState s);         // scenario start without delay

  // True when a byte sent with these settings reaches this unit intact.
  bool Hears(const LineRate& sent) const;
  // The rate the unit listens at first (for garbling what it cannot hear).
  LineRate ListenRate() const;
  // The rate the unit answers at, given the rate a request came at.
  LineRate AnswerRate(const LineRate& heard) const;

  // True when this unit takes requests to this address in its current state.
  bool Addressed(uint8_t address) const;

  // Answers one request body (CRC removed). No reply: nullopt.
  std::optional<Reply> Handle(const Bytes& request, const LineRate& heard);

  // LPC ROM loader: feeds raw bytes, returns what the chip sends back.
  Bytes RomLoaderInput(uint8_t b, const LineRate& heard);
  // The ROM loader and the chip's flash (sim/rom_loader.h).
  const RomLoader& Rom() const { return rom_; }

  // Applies what a reply asked for, once it has gone out.
  void Apply(const AfterReply& a);

  // Current software line rate (changed by the unit baud-rate call).
  LineRate SoftwareRate() const;
  uint32_t CurrentRate() const;
  uint32_t ProgrammerEntry() const { return programmerEntry_; }
  bool SoftwareReady() const;
  uint64_t Epoch() const { return epoch_; }
  const std::map<uint32_t, uint8_t>& Ram() const { return ram_.Ram(); }
  const RamProgram& RamContents() const { return ram_; }
  RamProgram& RamContents() { return ram_; }
  // The carried programmer that runs in RAM ("" when none was started).
  const std::string& RunningProgrammer() const { return runningProgrammer_; }
  uint8_t BootFlags() const;
  // The unit's MCU flash.
  McuFlash& Flash() { return flash_; }
  const McuFlash& Flash() const { return flash_; }

 private:
  std::optional<Reply> HandleSoftware(const Bytes& rq);
  std::optional<Reply> HandleBootLoader(const Bytes& rq, const LineRate& heard);
  std::optional<Reply> HandleProgrammer(const Bytes& rq);
  std::optional<Reply> Common(uint16_t code, const Bytes& rq);  // shared by boot loader and programmer
  void Enter(UnitState s);
  void InstallUpdateFiles();  // at a restart: update files replace what the flash holds
  void Later(uint64_t delayNs, std::function<void()> fn);

  UnitConfig config_;
  Scheduler schedule_;
  Clock now_;
  UnitState state_ = UnitState::Off;
  uint64_t epoch_ = 0;           // bumped on every state change; stale events check it
  uint32_t softwareRate_ = 0;
  uint32_t bootLoaderFixedRate_ = 0;  // set by the programmer baud-rate call
  uint32_t lastHeardBaud_ = 0;        // rate of the boot loader's last request
  uint32_t programmerRate_ = 0;
  uint32_t programmerEntry_ = 0;
  uint64_t softwareStartNs_ = 0;
  bool windowCaught_ = false;
  // LPC ROM loader.
  bool BlankChipRuns();          // the chip still runs its loader (no boot loader written)
  RomLoader rom_;
  uint32_t romRate_ = 0;
  RamProgram ram_;
  std::string runningProgrammer_;
  McuFlash flash_;
  bool flashCheckFailed_ = false;
  uint64_t flashBusyUntilNs_ = 0;
  void TakeFlashVerdict();  // after a restart: what the flash now holds
  DriveSession driveSession_;  // the open file of the file calls
};

}  // namespace sim
