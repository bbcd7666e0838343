// The scenario keys that seed a simulated unit's drives, and the state file
// that shows what the drives hold.
#include <gtest/gtest.h>

#include "sim/scenario.h"

namespace {

// One key of each drive kind under [connected]; values are given as hex:, text: or random: data
// with drive numbers and file ids in decimal or 0x hex.
const char* kScenario = R"([connected]
id = 5
file = 1 0x0300 hex:00 01 FE FF
file-properties = 1 0x0300 014249 57
configuration-log = text:line\r\nzero\0end
crash-log = random:300:4
debug-log = 0x0201 text:debug
drive-size = 1 4096
read-fail = 1 0x0300 128
write-fail = 1 0x0301 256 7
flip-byte = 1 0x0300 2
nack-write = 5
)";

TEST(DriveScenario, KeysSeedTheDrivesAndWriteBackTheSame) {
  sim::InstallationConfig config;
  std::string error;
  ASSERT_TRUE(sim::ParseScenario(kScenario, &config, &error)) << error;
  const sim::DriveSet& d = config.connected.drives;
  EXPECT_EQ(d.files.at({1, 0x300}).data, (sim::Bytes{0x00, 0x01, 0xFE, 0xFF}));
  // The hex digits of file-properties are read as byte pairs whatever the spacing: "014249 57"
  // gives 01 42 49 57.
  EXPECT_EQ(d.files.at({1, 0x300}).properties, (sim::Bytes{0x01, 0x42, 0x49, 0x57}));
  // The text: escapes \r, \n and \0 become single bytes, and the text goes on after the zero;
  // configuration-log lands at file (1, 0x131).
  EXPECT_EQ(d.files.at({1, 0x131}).data, (sim::Bytes{'l', 'i', 'n', 'e', '\r', '\n', 'z', 'e', 'r', 'o', 0, 'e', 'n', 'd'}));
  // random:300:4 yields 300 bytes at file (1, 0x10F).
  EXPECT_EQ(d.files.at({1, 0x10F}).data.size(), 300u);
  EXPECT_EQ(d.files.at({1, 0x201}).data, (sim::Bytes{'d', 'e', 'b', 'u', 'g'}));
  EXPECT_EQ(d.capacity.at(1), 4096u);
  EXPECT_EQ(d.readFails.size(), 1u);
  EXPECT_EQ(d.writeFails.begin()->result, 7);
  EXPECT_EQ(d.flipBytes.begin()->position, 2u);
  EXPECT_EQ(d.nackWrites.count(5), 1u);

  sim::InstallationConfig again;
  // Round trip: WriteScenario's output must parse back to equal drives, with data and properties
  // of each file compared separately.
  ASSERT_TRUE(sim::ParseScenario(sim::WriteScenario(config), &again, &error)) << error;
  const sim::DriveSet& e = again.connected.drives;
  EXPECT_EQ(e.files.size(), d.files.size());
  for (const auto& [key, file] : d.files) {
    EXPECT_EQ(e.files.at(key).data, file.data);
    EXPECT_EQ(e.files.at(key).properties, file.properties);
  }
  EXPECT_EQ(e.capacity, d.capacity);
  EXPECT_EQ(e.readFails, d.readFails);
  EXPECT_EQ(e.writeFails, d.writeFails);
  EXPECT_EQ(e.flipBytes, d.flipBytes);
  EXPECT_EQ(e.nackWrites, d.nackWrites);
}

TEST(DriveScenario, BadValuesNameTheirLine) {
  for (const char* line : {"file = 1 0x300 hex:0", "file = 300 1 text:x", "file = 1 2 base64:AA",
                           "debug-log = 0x10000 text:x", "write-fail = 1 2 3 0", "nack-write = 0",
                           "drive-size = 1", "file = 1 random:5"}) {
    SCOPED_TRACE(line);
    sim::InstallationConfig config;
    std::string error;
    EXPECT_FALSE(sim::ParseScenario(std::string("[connected]\nid = 5\n") + line + "\n", &config, &error));
    EXPECT_NE(error.find("line 3"), std::string::npos) << error;
  }
}

}  // namespace
