// A unit that holds one of the carried software images reports the checksum
// and CRC the program expects of that image (the table the build worked out),
// both from its software and from its boot loader.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bench.h"
#include "program/images/catalogue.h"
#include "program/images/embedded.h"
#include "sim/scenario.h"
#include "sim/software_image.h"

namespace simtest {
namespace {

// Reads a 32-bit value at a byte offset through sim::GetU32.
uint32_t U32At(const Bytes& b, size_t at) { return sim::GetU32(b, at); }

// Builds the scenario text for a single connected unit: id 5, the given mcu, software version 611
// release 4, the named image, and a start in either the boot loader or the software. A parse
// failure is only recorded, and the config is returned as far as it was filled.
sim::InstallationConfig Holding(const std::string& image, int mcuType, bool bootLoader) {
  std::string scenario = "[connected]\nid = 5\nmcu = " + std::to_string(mcuType) +
                         "\nsoftware-version = 611\nsoftware-release = 4\nsoftware-image = " + image +
                         "\nstart = " + (bootLoader ? "bootloader" : "software") + "\n";
  sim::InstallationConfig config;
  std::string error;
  EXPECT_TRUE(sim::ParseScenario(scenario, &config, &error)) << error;
  return config;
}

// names[i] must line up with kSoftware[i], and both have kSoftwareCount entries. Each carried
// image is run once from its software and once from its boot loader, and both runs are checked
// against the sums table.
TEST(SoftwareImage, EveryCarriedImageReportsTheBuildsExpectedSums) {
  const auto names = sim::SoftwareImageNames();
  ASSERT_EQ(names.size(), fw::images::kSoftwareCount);
  ASSERT_EQ(fw::images::ExpectedSoftwareSumsTable().size(), fw::images::kSoftwareCount);
  std::set<std::pair<int, int>> covered;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& row = fw::images::kSoftware[i];
    SCOPED_TRACE(names[i]);
    const auto expected = fw::images::ExpectedSoftwareSums(row.unitKind, row.mcuType);
    ASSERT_TRUE(expected);
    covered.insert({row.unitKind, row.mcuType});

    // Its software: ReadAdvancedInfo bytes 25-28 and 29-30.
    DirectBench software(Holding(names[i], row.mcuType, false));
    auto advanced = software.Call(Rq(5, 0x1014), 115200);
    ASSERT_TRUE(advanced);
    // At least 37 bytes, so offsets 25 to 30 lie inside the reply.
    ASSERT_GE(advanced->size(), 37u);
    EXPECT_EQ(U32At(*advanced, 25), expected->checksum);
    EXPECT_EQ(sim::GetU16(*advanced, 29), expected->crc);

    // Its boot loader: ReadBootLoaderRelease bytes 8-11.
    DirectBench bootLoader(Holding(names[i], row.mcuType, true));
    // The boot loader is addressed at 1 and 9600, not at id 5, as in the boot-loader branch of
    // EveryShippedInstallationAnswersAsWhatItIs.
    auto release = bootLoader.Call(Rq(1, 0x1013, {0x01}), 9600);
    ASSERT_TRUE(release);
    ASSERT_EQ(release->size(), 13u);
    EXPECT_EQ(U32At(*release, 8), expected->checksum);
  }
  // Every row of the expected table belongs to a carried image.
  for (const auto& row : fw::images::ExpectedSoftwareSumsTable())
    EXPECT_TRUE(covered.count({row.unitKind, row.mcuType})) << int(row.unitKind) << "/" << int(row.mcuType);
}

// insert's .second is false when a (checksum, crc) pair was already seen, so two images with the
// same sums fail.
TEST(SoftwareImage, ImagesOfDifferentUnitsReportDifferentSums) {
  std::set<std::pair<uint32_t, uint16_t>> seen;
  for (const auto& name : sim::SoftwareImageNames()) {
    auto sums = sim::SoftwareImageSums(name);
    ASSERT_TRUE(sums) << name;
    EXPECT_TRUE(seen.insert({sums->checksum, sums->crc}).second) << name;
  }
}

// A software-image line wins over a checksum line that follows it, and "none" keeps the configured
// checksum 0x11111111. An unknown name or a path is refused. Each accepted case is checked through
// the reported checksum at offset 25.
TEST(SoftwareImage, ScenarioKey) {
  const std::string name = sim::SoftwareImageNames().front();
  const auto sums = sim::SoftwareImageSums(name);
  ASSERT_TRUE(sums);
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string image;
    uint32_t checksum;
  };
  const Case cases[] = {
      {"the image's sums", "software-image = " + name, true, name, sums->checksum},
      {"a checksum line after the image does not hide it", "software-image = " + name + "\nchecksum = 0x11111111",
       true, name, sums->checksum},
      {"none keeps the configured sums", "software-image = none\nchecksum = 0x11111111", true, "", 0x11111111},
      {"an image the program does not carry", "software-image = transmitter_lpc9999", false, "", 0},
      {"a path is not a name", "software-image = software/" + name + ".bin", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::InstallationConfig config;
    std::string error;
    const bool ok = sim::ParseScenario("[connected]\n" + c.text + "\n", &config, &error);
    ASSERT_EQ(ok, c.ok) << error;
    if (!ok) {
      EXPECT_NE(error.find("line 2"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(config.connected.softwareImage, c.image);
    DirectBench bench(config);
    auto advanced = bench.Call(Rq(5, 0x1014), 115200);
    ASSERT_TRUE(advanced);
    EXPECT_EQ(U32At(*advanced, 25), c.checksum);
  }
}

// Takes the last carried name. After one write and one parse the image is still set, and the
// checksum and CRC match that image's sums.
TEST(SoftwareImage, WrittenScenarioKeepsTheImage) {
  const std::string name = sim::SoftwareImageNames().back();
  sim::InstallationConfig config;
  std::string error;
  ASSERT_TRUE(sim::ParseScenario("[connected]\nsoftware-image = " + name + "\n", &config, &error)) << error;
  sim::InstallationConfig again;
  ASSERT_TRUE(sim::ParseScenario(sim::WriteScenario(config), &again, &error)) << error;
  EXPECT_EQ(again.connected.softwareImage, name);
  EXPECT_EQ(again.connected.softwareChecksum, sim::SoftwareImageSums(name)->checksum);
  EXPECT_EQ(again.connected.softwareCrc, sim::SoftwareImageSums(name)->crc);
}

}  // namespace
}  // namespace simtest
