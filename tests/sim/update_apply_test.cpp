// The boot loader applying update files at a start (sim/update_apply.h):
// checked first, programmed into MCU flash and the resource area, taken off
// the drive once applied, and applied again after a power loss in the middle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench.h"
#include "sim/software_image.h"
#include "sim/update_apply.h"

namespace {

using simtest::DirectBench;
using simtest::kMs;

constexpr const char* kImage = "iounit_lpc1768";

sim::UnitConfig OldUnit(uint8_t id) {
  sim::UnitConfig u;
  u.name = "unit " + std::to_string(id);
  u.unitId = id;
  u.modbusAddress = id;
  u.card = 649;
  u.mcuType = 5;
  u.softwareVersion = 605;
  u.serialNumber = 300000 + id;
  u.rate = 19200;
  u.port = 1;
  return u;  // its software runs; its flash holds none of the carried images
}

sim::Bytes WithChecksum(sim::Bytes image) {
  const uint32_t sum = sim::Fletcher32(image);
  sim::PutU32(image, sum);
  return image;
}

sim::Bytes WithCrc(sim::Bytes image) {
  const uint16_t crc = sim::Crc16(image);
  image.push_back(uint8_t(crc));
  image.push_back(uint8_t(crc >> 8));
  return image;
}

sim::Bytes Software() {
  const auto span = sim::SoftwareImageBytes(kImage);
  return sim::Bytes(span.begin(), span.end());
}

// Two files in a pack: number, length, bytes, CRC (low byte first), then two zero bytes.
sim::Bytes Pack() {
  sim::Bytes pack;
  for (uint16_t number : {uint16_t(0x100), uint16_t(0x1C0)}) {
    sim::Bytes data(300 + number % 7, uint8_t(number));
    sim::PutU16(pack, number);
    sim::PutU32(pack, uint32_t(data.size()));
    pack.insert(pack.end(), data.begin(), data.end());
    const uint16_t crc = sim::Crc16(data);
    pack.push_back(uint8_t(crc));
    pack.push_back(uint8_t(crc >> 8));
  }
  pack.push_back(0);
  pack.push_back(0);
  return pack;
}

void Put(sim::UnitConfig& u, uint8_t drive, uint16_t file, sim::Bytes data) {
  u.drives.files[{drive, file}].data = std::move(data);
}

sim::UnitConfig UnitWithUpdate() {
  sim::UnitConfig u = OldUnit(5);
  Put(u, 1, 0x103, WithChecksum(Software()));
  Put(u, 1, 0x104, Pack());
  Put(u, 0xC1, 0, WithCrc({1, 2, 3, 4, 5, 6}));
  return u;
}

sim::Bytes Inverted(sim::Bytes b) {
  for (uint8_t& x : b) x = uint8_t(~x);
  return b;
}

// Every file applied: the flash holds the image (backup area kept), the
// resource area the inverted pack, the drive none of the update files; the
// unit starts the new software.
TEST(UpdateApply, ARestartAppliesEveryUpdateFile) {
  sim::InstallationConfig config;
  config.connected = UnitWithUpdate();
  DirectBench b(config);
  sim::Unit& unit = b.installation->Connected();
  const std::vector<uint8_t> backup = unit.Flash().BackupArea();
  ASSERT_EQ(unit.Flash().Assess().kind, sim::FlashVerdict::NoSoftware);
  unit.Restart(false);
  b.clock.AdvanceNs(400 * kMs);
  EXPECT_EQ(unit.State(), sim::UnitState::Starting);  // busy applying: deaf
  b.clock.AdvanceNs(5000 * kMs);
  EXPECT_EQ(unit.State(), sim::UnitState::Software);
  const sim::FlashVerdict v = unit.Flash().Assess();
  EXPECT_EQ(v.kind, sim::FlashVerdict::Software);
  EXPECT_EQ(v.image, kImage);
  EXPECT_EQ(unit.Flash().BackupArea(), backup);
  EXPECT_EQ(unit.Config().softwareChecksum, sim::SoftwareImageSums(kImage)->checksum);
  const auto& files = unit.Config().drives.files;
  EXPECT_EQ(files.count({1, 0x103}) + files.count({1, 0x104}) + files.count({0xC1, 0}), 0u);
  ASSERT_EQ(files.count({0xB1, 0}), 1u);
  EXPECT_EQ(files.at({0xB1, 0}).data, Inverted(Pack()));
  EXPECT_EQ(unit.Config().drives.updates,
            (std::vector<std::string>{"software applied", "resource-pack applied", "programmer applied"}));
}

// A file that does not check out is refused and taken off the drive; the
// flash and the resource area stay as they were.
TEST(UpdateApply, AFileThatDoesNotCheckOutIsRefused) {
  sim::Bytes badPack = Pack();
  badPack[10] ^= 0x40;
  sim::Bytes cutPack = Pack();
  cutPack.resize(cutPack.size() - 2);  // no end mark
  sim::Bytes badTrailer = WithChecksum(Software());
  badTrailer.back() ^= 1;
  sim::Bytes cutImage = Software();
  cutImage.resize(cutImage.size() / 2);
  sim::Bytes outside = {0, 0, 0, 0, 0, 0, 0, 4, 0x7F, 0, 0, 0, 0, 4, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    uint16_t file;
    sim::Bytes data;
    const char* outcome;
  };
  const Case cases[] = {
      {"software with a wrong trailer", 0x103, badTrailer, "software refused"},
      {"software cut short", 0x103, WithChecksum(cutImage), "software refused"},
      {"software outside flash", 0x103, WithChecksum(outside), "software refused"},
      {"boot loader with a wrong trailer", 0x102, badTrailer, "boot-loader refused"},
      {"pack with a wrong CRC", 0x104, badPack, "resource-pack refused"},
      {"pack without its end mark", 0x104, cutPack, "resource-pack refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::InstallationConfig config;
    config.connected = OldUnit(5);
    Put(config.connected, 1, c.file, c.data);
    DirectBench b(config);
    sim::Unit& unit = b.installation->Connected();
    const uint32_t checksum = unit.Config().softwareChecksum;
    unit.Restart(false);
    b.clock.AdvanceNs(5000 * kMs);
    EXPECT_EQ(unit.Config().drives.updates, std::vector<std::string>{c.outcome});
    EXPECT_EQ(unit.Config().drives.files.count({1, c.file}), 0u);
    EXPECT_EQ(unit.Config().drives.files.count({0xB1, 0}), 0u);
    EXPECT_FALSE(unit.Flash().Changed());
    EXPECT_EQ(unit.Config().softwareChecksum, checksum);
    EXPECT_EQ(unit.State(), sim::UnitState::Software);  // the old software runs on
  }
}

// Power fails while the boot loader writes: the flash holds no valid
// software and the files stay on the drive; at the next power-on the boot
// loader applies them again from the beginning and the unit is whole.
TEST(UpdateApply, APowerLossInTheMiddleIsAppliedAgainAtTheNextStart) {
  // Moments of the loss after the restart began: while erasing, while
  // writing the software, while writing the pack.
  sim::InstallationConfig probe;
  probe.connected = UnitWithUpdate();
  const sim::ApplyTiming timing;
  sim::McuFlash flash(5);
  const auto steps = sim::PlanUpdateFiles(probe.connected.drives, flash, {}, timing);
  uint64_t total = 0;
  for (const auto& s : steps) total += s.delayNs;
  ASSERT_GT(total, 200 * kMs);
  const uint32_t restartMs = probe.connected.restartMs;
  for (uint64_t lossAtNs : {restartMs * kMs + total / 20, restartMs * kMs + total / 2, restartMs * kMs + total - total / 50}) {
    SCOPED_TRACE(lossAtNs);
    sim::InstallationConfig config;
    config.connected = UnitWithUpdate();
    DirectBench b(config);
    sim::Unit& unit = b.installation->Connected();
    const std::vector<uint8_t> backup = unit.Flash().BackupArea();
    unit.Restart(false);
    b.clock.AdvanceNs(lossAtNs);
    unit.PowerOff();
    EXPECT_NE(unit.Flash().Assess().kind, sim::FlashVerdict::Software);
    EXPECT_EQ(unit.Config().drives.files.count({0xC1, 0}), 1u);  // the programmer goes last
    b.clock.AdvanceNs(5000 * kMs);
    EXPECT_EQ(unit.State(), sim::UnitState::Off);  // nothing runs on without power
    unit.PowerOn();
    b.clock.AdvanceNs(8000 * kMs);
    EXPECT_EQ(unit.State(), sim::UnitState::Software);
    EXPECT_EQ(unit.Flash().Assess().image, kImage);
    EXPECT_EQ(unit.Flash().BackupArea(), backup);
    EXPECT_EQ(unit.Config().drives.files.at({0xB1, 0}).data, Inverted(Pack()));
    EXPECT_EQ(unit.Config().drives.files.count({1, 0x103}), 0u);
    EXPECT_EQ(unit.Config().drives.files.count({1, 0x104}), 0u);
    EXPECT_EQ(unit.Config().drives.updates.back(), "programmer applied");
  }
}

// The installation restart applies the remote units' update files too, and
// a power loss can strike one remote unit alone.
TEST(UpdateApply, RemoteUnitsApplyTheirFilesAndLosePowerAlone) {
  sim::InstallationConfig config;
  config.connected = OldUnit(5);
  config.remotes = {UnitWithUpdate(), UnitWithUpdate()};
  config.remotes[0].unitId = config.remotes[0].modbusAddress = 3;
  config.remotes[1].unitId = config.remotes[1].modbusAddress = 9;
  sim::FaultConfig::PowerLoss loss;
  loss.atMs = 500;  // while both apply
  loss.offMs = 1000;
  loss.unit = 9;
  config.faults.powerLosses.push_back(loss);
  DirectBench b(config);
  ASSERT_TRUE(b.Call({5, 0x45, 0x10, 0x18}, 19200));  // ResetSystem
  b.clock.AdvanceNs(600 * kMs);
  EXPECT_EQ(b.installation->Remote(1).State(), sim::UnitState::Off);
  EXPECT_EQ(b.installation->Remote(0).State(), sim::UnitState::Starting);
  EXPECT_NE(b.installation->Connected().State(), sim::UnitState::Off);
  b.clock.AdvanceNs(10000 * kMs);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const sim::Unit& r = b.installation->Remote(i);
    EXPECT_EQ(r.State(), sim::UnitState::Software);
    EXPECT_EQ(r.Flash().Assess().image, kImage);
    EXPECT_EQ(r.Config().drives.files.count({1, 0x103}), 0u);
  }
}

}  // namespace
