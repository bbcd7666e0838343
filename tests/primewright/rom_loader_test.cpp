// primewright's loader conversation against the stand-in chip's ROM loader,
// in-process on a simulated line and virtual time: every carried LPC part is
// programmed and then runs its boot loader; the loader's answers and faults.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "boot_writer.h"
#include "isp.h"
#include "policy.h"
#include "lpc_parts.h"
#include "program/images/catalogue.h"
#include "sim/line_driver.h"
#include "sim/rom_loader.h"
#include "testdev/simulated_line.h"

namespace {

struct Chip {
  explicit Chip(uint8_t mcu, int badSector = -1) {
    sim::InstallationConfig config;
    config.connected.mcuType = mcu;
    config.connected.blank = true;
    config.connected.romEraseFails = badSector;
    config.connected.startState = sim::UnitState::RomLoader;
    driver = std::make_unique<sim::LineDriver>(line, config);
    driver->Start();
    fw::PortSettings settings;
    settings.baudRate = primewright::kIspBaudRate;
    settings.stopBits = 1;
    fw::PortError error;
    port = ports.Open(1, settings, 0, {}, error);
    if (!port) throw std::runtime_error("simulated port did not open");
    isp = std::make_unique<primewright::IspClient>(*port, clock, [this](std::string_view l) { said += std::string(l) + "\n"; });
  }
  sim::Unit& unit() { return driver->installation().Connected(); }

  fw::VirtualClock clock;
  fw::SimulatedPorts ports{clock};
  fw::SimulatedLine& line = ports.Add(1);
  std::unique_ptr<sim::LineDriver> driver;
  std::unique_ptr<fw::SerialPort> port;
  std::unique_ptr<primewright::IspClient> isp;
  std::string said;
};

const fw::images::BootLoaderRow& FirstBootLoaderOf(int mcu) {
  for (const auto& row : fw::images::kBootLoaders)
    if (row.mcuType == mcu) return row;
  throw std::runtime_error("no boot loader");
}

TEST(RomLoader, EveryCarriedPartIsProgrammedAndStartsItsBootLoader) {
  for (const auto& part : primewright::LpcParts()) {
    SCOPED_TRACE(part.name);
    Chip chip(uint8_t(part.mcuType));
    ASSERT_EQ(chip.isp->Synchronise(), primewright::IspClient::Result::Ok) << chip.said;
    int code = -1;
    std::vector<std::string> id;
    ASSERT_EQ(chip.isp->Command("J", code, &id, 1), primewright::IspClient::Result::Ok);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(std::stoul(id.at(0)), part.partId);
    if (part.partId2) {
      std::string second;
      ASSERT_TRUE(chip.isp->NextLine(second));
      EXPECT_EQ(std::stoul(second), *part.partId2);
    }
    std::string error;
    EXPECT_EQ(primewright::WriteBootLoader(*chip.isp, part, fw::images::ImageOf(FirstBootLoaderOf(part.mcuType)), {},
                                           &error),
              primewright::kExitOk)
        << error << "\n" << chip.said.substr(chip.said.size() > 2000 ? chip.said.size() - 2000 : 0);
    EXPECT_TRUE(chip.unit().Rom().HoldsBootLoader());
    // The go command: after a restart the written boot loader answers.
    chip.clock.Sleep(1000);
    EXPECT_EQ(chip.unit().State(), sim::UnitState::BootLoader);
  }
}

// Data moves as uuencoded lines; the stand-in chip decodes what primewright
// encodes and the other way round, 0 bytes written as "`".
TEST(RomLoader, UuencodedLines) {
  const std::vector<uint8_t> bytes = {0, 1, 2, 0xFF, 0x80, 0x7F, 0, 0, 0, 'C', 'a', 't'};
  std::string line = primewright::UuEncodeLine(bytes);
  EXPECT_EQ(line.size(), 1u + 16u);
  EXPECT_EQ(line[0], char(32 + 12));
  EXPECT_EQ(line.find(' '), std::string::npos);
  std::vector<uint8_t> back;
  ASSERT_TRUE(primewright::UuDecodeLine(line, back));
  EXPECT_EQ(back, bytes);
  back.clear();
  EXPECT_FALSE(primewright::UuDecodeLine(line.substr(0, line.size() - 1), back));
}

// The loader's refusals, as the chip's return codes.
TEST(RomLoader, CommandsAndTheirReturnCodes) {
  struct Step {
    std::string command;
    int code;
  };
  // LPC1768: sectors 0-15 of 4 KiB; RAM for loads from 0x10000200.
  const Step steps[] = {
      {"E 0 0", 15},              // locked before the unlock
      {"U 1234", 16},             // wrong unlock code
      {"U 23130", 0},
      {"E 0 0", 9},               // not prepared
      {"P 0 40", 7},              // no such sector
      {"P 2 1", 7},               // backwards
      {"P 0 0", 0},
      {"E 0 0", 0},
      {"I 0 0", 0},               // blank after the erase
      {"W 268435968 6", 6},       // not a multiple of 4
      {"W 268435969 4", 13},      // not word aligned
      {"W 0 4", 14},              // not RAM
      {"C 0 268435968 1000", 6},  // not a copy size
      {"C 100 268435968 256", 3}, // not on a 256-byte boundary
      {"C 0 4 256", 4},           // source not RAM
      {"C 0 268435968 256", 9},   // the erase used up the prepare
      {"M 0 268435968 4", 10},    // erased flash (0xFF) against RAM never written (0): differs at 0
      {"G 0 X", 12},
      {"Z", 1},
  };
  Chip chip(5);
  ASSERT_EQ(chip.isp->Synchronise(), primewright::IspClient::Result::Ok);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    int code = -1;
    std::vector<std::string> extra;
    ASSERT_EQ(chip.isp->Command(s.command, code, &extra), primewright::IspClient::Result::Ok);
    EXPECT_EQ(code, s.code);
    if (code == primewright::kCompareError) {
      EXPECT_EQ(extra, std::vector<std::string>{"0"});
    }
  }
}

TEST(RomLoader, ASectorThatDoesNotEraseFailsTheBlankCheck) {
  const auto& part = primewright::LpcParts()[0];  // LPC2478
  Chip chip(uint8_t(part.mcuType), 1);
  ASSERT_EQ(chip.isp->Synchronise(), primewright::IspClient::Result::Ok);
  std::string error;
  EXPECT_EQ(primewright::WriteBootLoader(*chip.isp, part, fw::images::ImageOf(FirstBootLoaderOf(part.mcuType)), {},
                                         &error),
            primewright::kExitEraseFailed);
  EXPECT_NE(error.find("blank check after the erase at offset 4160 refused: 8 SECTOR_NOT_BLANK"), std::string::npos)
      << error;
  EXPECT_FALSE(chip.unit().Rom().HoldsBootLoader());
  chip.clock.Sleep(1000);
  EXPECT_EQ(chip.unit().State(), sim::UnitState::RomLoader);
}

TEST(RomLoader, AChipThatLosesPowerMidWayStaysBlank) {
  const auto& part = primewright::LpcParts()[2];  // LPC1768
  Chip chip(uint8_t(part.mcuType));
  ASSERT_EQ(chip.isp->Synchronise(), primewright::IspClient::Result::Ok);
  // Power goes once two blocks have reached the flash.
  std::function<void()> watch = [&] {
    if (chip.unit().Rom().ProgrammedBytes() > 2048) chip.unit().PowerOff();
    else chip.clock.ScheduleIn(1000000u, watch);
  };
  chip.clock.ScheduleIn(1000000u, watch);
  auto image = fw::images::ImageOf(FirstBootLoaderOf(part.mcuType));
  primewright::Progress progress;
  std::string error;
  int result = primewright::WriteBootLoader(*chip.isp, part, image, progress, &error);
  EXPECT_EQ(result, primewright::kExitLineLost) << error;
  EXPECT_GT(chip.unit().Rom().ProgrammedBytes(), 0u);
  EXPECT_FALSE(chip.unit().Rom().HoldsBootLoader());
  chip.unit().PowerOn();
  EXPECT_EQ(chip.unit().State(), sim::UnitState::RomLoader);
}

TEST(RomLoader, AnAlreadySynchronisedLoaderIsTakenOverAndRamRoundTrips) {
  Chip chip(5);
  // The program's probe left the chip synchronised, waiting for the crystal.
  for (uint8_t b : std::string("?Synchronized\r\n")) chip.unit().RomLoaderInput(b, {115200});
  ASSERT_EQ(chip.isp->Synchronise(), primewright::IspClient::Result::Ok) << chip.said;
  // And once more from the command stage.
  ASSERT_EQ(chip.isp->Synchronise(), primewright::IspClient::Result::Ok) << chip.said;
  int code = -1;
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  ASSERT_EQ(chip.isp->WriteRam(0x10000200, data, code), primewright::IspClient::Result::Ok);
  EXPECT_EQ(code, 0);
  std::vector<uint8_t> back;
  ASSERT_EQ(chip.isp->ReadMemory(0x10000200, 1024, back, code), primewright::IspClient::Result::Ok);
  EXPECT_EQ(back, data);
}

}  // namespace
