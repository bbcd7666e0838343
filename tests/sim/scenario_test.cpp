// Scenario files: the shipped set, reading and writing, refusals, and the
// state file.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "bench.h"
#include "sim/scenario.h"

namespace simtest {
namespace {

namespace fs = std::filesystem;

// Loads every file ending in .scn from the source tree's sim/scenarios folder and skips all other
// files. A file that fails to load is reported as a non-fatal failure with the loader's error, but
// it is still added with whatever the config holds, so the tests that use this list still run over
// it. The order follows directory_iterator, which is unspecified.
std::vector<std::pair<std::string, sim::InstallationConfig>> Shipped() {
  std::vector<std::pair<std::string, sim::InstallationConfig>> all;
  for (const auto& e : fs::directory_iterator(std::string(FW_SOURCE_DIR) + "/sim/scenarios")) {
    if (e.path().extension() != ".scn") continue;
    sim::InstallationConfig c;
    std::string error;
    EXPECT_TRUE(sim::LoadScenario(e.path().string(), &c, &error)) << error;
    all.emplace_back(e.path().filename().string(), c);
  }
  return all;
}

// Gathers the cards and kinds of unit seen across all shipped installations, then requires each
// listed card and each kind at least once.
TEST(Scenarios, TheShippedSetCoversEveryAcceptedCardAndEveryKindOfUnit) {
  auto all = Shipped();
  std::set<uint16_t> cards;
  bool old = false, bootLoaderOnly = false, blank = false, preProduction = false, vcom = false, several = false;
  for (const auto& [name, c] : all) {
    // Copies the remotes and appends the connected unit, so one loop covers every unit of the
    // installation.
    std::vector<sim::UnitConfig> units = c.remotes;
    units.push_back(c.connected);
    for (const sim::UnitConfig& u : units) {
      // Blank units are left out of the card set, whatever their card field holds.
      if (!u.blank) cards.insert(u.card);
      // Counts as old only for valid, non-blank software below 600; version 599 counts and 600
      // does not.
      old = old || (u.softwareValid && !u.blank && u.softwareVersion < 600);
      bootLoaderOnly = bootLoaderOnly || (!u.softwareValid && !u.blank);
      blank = blank || u.blank;
      // Bit 0x80 of either flags field marks pre-production; boot-flags 0x82 from
      // ValuesAndDefaults would count.
      preProduction = preProduction || (u.bootFlags & 0x80) || (u.softwareFlags & 0x80);
      // A virtual COM unit counts only with software version 606 or later.
      vcom = vcom || (u.virtualCom && u.softwareVersion >= 606);
    }
    // Needs two or more remotes within a single installation; remotes spread over several files do
    // not count.
    several = several || c.remotes.size() >= 2;
  }
  for (int card : {611, 620, 647, 648, 649, 652, 653, 659, 677, 678, 682, 685})
    EXPECT_TRUE(cards.count(uint16_t(card))) << "no scenario with card " << card;
  EXPECT_TRUE(old);
  EXPECT_TRUE(bootLoaderOnly);
  EXPECT_TRUE(blank);
  EXPECT_TRUE(preProduction);
  EXPECT_TRUE(vcom);
  EXPECT_TRUE(several);
}

// Checks that each connected unit answers the way its kind needs. A blank unit answers '?' at
// 115200 with "Synchronized\r\n". A unit with invalid software, or one that starts in the boot
// loader, is asked at address 1 and 9600. Any other unit is pinged at its own id and rate, and its
// card and version are read from a second reply.
TEST(Scenarios, EveryShippedInstallationAnswersAsWhatItIs) {
  for (const auto& [name, c] : Shipped()) {
    SCOPED_TRACE(name);
    DirectBench bench(c);
    const sim::UnitConfig& u = c.connected;
    if (u.blank) {
      Bytes r = bench.Raw(Bytes{'?'}, 115200);
      EXPECT_EQ(std::string(r.begin(), r.end()), "Synchronized\r\n");
    } else if (!u.softwareValid || u.startState == sim::UnitState::BootLoader) {
      auto r = bench.Call(Rq(1, 0x1012), 9600);
      ASSERT_TRUE(r);
      // The last byte packs mcuType into the high nibble and the boot loader version into the low
      // one: mcuType 3 with version 2 gives 0x32. An mcu of 16 is refused at parse time, which
      // keeps the shift within the byte.
      EXPECT_EQ(r->back(), uint8_t((u.mcuType << 4) | u.bootLoaderVersion));
    } else {
      EXPECT_EQ(bench.Call(Ping(u.unitId), u.rate), (Bytes{u.unitId, 'B'}));
      auto r = bench.Call(Rq(u.unitId, 0x1010), u.rate);
      ASSERT_TRUE(r);
      EXPECT_EQ(sim::GetU16(*r, 4), u.card);
      EXPECT_EQ(sim::GetU16(*r, 8), uint16_t(u.softwareVersion));
    }
  }
}

// Write, parse and write again must give identical text. The test compares texts rather than
// configs, so any difference that shows in the written form fails it.
TEST(Scenarios, WrittenScenarioReadsBackTheSame) {
  for (const auto& [name, c] : Shipped()) {
    SCOPED_TRACE(name);
    const std::string text = sim::WriteScenario(c);
    sim::InstallationConfig again;
    std::string error;
    ASSERT_TRUE(sim::ParseScenario(text, &again, &error)) << error << "\n" << text;
    EXPECT_EQ(sim::WriteScenario(again), text);
  }
}

// An information text keeps the blanks at its ends when written and read
// back (the reader trims values, so the writer marks them as "\s").
TEST(Scenarios, InformationTextWithBlanksAtItsEndsReadsBackTheSame) {
  for (const std::string info : {" leading", "trailing ", " both ", " ", "a\\ b", "\\", "a s\\s"}) {
    SCOPED_TRACE("[" + info + "]");
    // Each case starts from whichever shipped scenario the directory lists first and changes only
    // the information text.
    sim::InstallationConfig c = Shipped().begin()->second;
    c.connected.informationText = info;
    const std::string text = sim::WriteScenario(c);
    sim::InstallationConfig again;
    std::string error;
    ASSERT_TRUE(sim::ParseScenario(text, &again, &error)) << error << "\n" << text;
    EXPECT_EQ(again.connected.informationText, info);
    EXPECT_EQ(sim::WriteScenario(again), text);
  }
}

TEST(Scenarios, ValuesAndDefaults) {
  const char* text =
      "# two units\n"
      "[installation]\n"
      "port-rate = 2 38400\n"
      "[faults]\n"
      "seed = 7\n"
      "loss = 0.25\n"
      "drop-reply = ping 3\n"
      "power-loss = 0x1011 1 2000\n"
      "power-loss-at = 1500 0\n"
      "silence = 100 0\n"
      "[connected]\n"
      "id = 12\n"
      "info = a\\tb\\\\c\n"
      "variant = b\n"
      "build-time = 24-12-01 23:59:58\n"
      "bootloader-rates = 9600 115200 57600\n"
      "boot-flags = 0x82\n"
      "debug-logs = 0x0101 258\n"
      "parity = even\n"
      "[remote]\n"
      "id = 3\n"
      "modbus = 33\n";
  sim::InstallationConfig c;
  std::string error;
  ASSERT_TRUE(sim::ParseScenario(text, &c, &error)) << error;
  EXPECT_EQ(c.connected.unitId, 12);
  // [connected] has no modbus key, so the address follows id 12. The remote sets modbus 33
  // explicitly.
  EXPECT_EQ(c.connected.modbusAddress, 12) << "the Modbus address defaults to the id";
  EXPECT_EQ(c.connected.informationText, "a\tb\\c");
  EXPECT_EQ(c.connected.softwareVariant, 'b');
  EXPECT_EQ(c.connected.buildTime, (std::array<int8_t, 6>{24, 12, 1, 23, 59, 58}));
  EXPECT_EQ(c.connected.bootLoaderRates, (std::vector<uint32_t>{9600, 115200, 57600}));
  EXPECT_EQ(c.connected.bootFlags, 0x82);
  // Hex and decimal both work in one list: 258 is 0x0102.
  EXPECT_EQ(c.connected.debugLogs, (std::vector<uint16_t>{0x0101, 0x0102}));
  EXPECT_TRUE(c.connected.evenParity);
  ASSERT_EQ(c.remotes.size(), 1u);
  EXPECT_EQ(c.remotes[0].modbusAddress, 33);
  // "port-rate = 2 38400" maps port 2 to 38400 in portRates.
  EXPECT_EQ(c.portRates.at(2), 38400u);
  EXPECT_EQ(c.faults.seed, 7u);
  EXPECT_DOUBLE_EQ(c.faults.lossRate, 0.25);
  ASSERT_EQ(c.faults.dropReplies.size(), 1u);
  EXPECT_EQ(c.faults.dropReplies[0].kind, sim::kKindPing);
  EXPECT_EQ(c.faults.dropReplies[0].nth, 3u);
  // power-loss and power-loss-at both append to powerLosses in file order. The second entry is
  // stored with nth 0 and atMs 1500.
  ASSERT_EQ(c.faults.powerLosses.size(), 2u);
  EXPECT_EQ(c.faults.powerLosses[0].kind, 0x1011u);
  EXPECT_EQ(c.faults.powerLosses[0].offMs, 2000u);
  EXPECT_EQ(c.faults.powerLosses[1].nth, 0u);
  EXPECT_EQ(c.faults.powerLosses[1].atMs, 1500u);
  ASSERT_EQ(c.faults.silences.size(), 1u);
  EXPECT_EQ(c.faults.silences[0].fromMs, 100u);
}

TEST(Scenarios, RefusalsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (Case k : {
           Case{"[remote]\nid = 3\n", "no [connected] unit"},
           Case{"[connected]\nid = 256\n", "line 2: bad value \"256\" for id"},
           Case{"[connected]\nid = 5\ncard = many\n", "line 3: bad value \"many\" for card"},
           Case{"[connected]\nspeed = 9600\n", "line 2: unknown key \"speed\" in [connected]"},
           Case{"[connected]\n[connected]\n", "line 2: more than one [connected] unit"},
           Case{"[units]\n", "line 1: unknown section [units]"},
           Case{"id = 5\n", "line 1: entry before any section"},
           Case{"[connected]\nid 5\n", "line 2: expected \"key = value\""},
           Case{"[connected\n", "line 1: unclosed section name"},
           Case{"[connected]\n[faults]\nloss = 2\n", "line 3: loss wants a probability from 0 to 1"},
           Case{"[connected]\n[faults]\ndrop-reply = 0x10 1 2\n", "line 3: drop-reply wants KIND N"},
           Case{"[connected]\n[faults]\ndrop-reply = reset 1\n", "line 3: drop-reply wants KIND N"},
           Case{"[connected]\n[faults]\npower-loss = 0x1011 0 100\n", "line 3: power-loss wants KIND N OFF_MS"},
           Case{"[connected]\nvariant = bb\n", "line 2: bad value \"bb\" for variant"},
           Case{"[connected]\nbuild-time = 24-12-01\n", "line 2: bad value"},
           Case{"[connected]\nstart = starting\n", "line 2: bad value \"starting\" for start"},
           Case{"[connected]\nmcu = 16\n", "line 2: bad value \"16\" for mcu"},
           Case{"[connected]\nid = $\n", "line 2: bad value \"$\" for id"},
           Case{"[connected]\n[faults]\nseed = $\n", "line 3: bad seed"},
       }) {
    SCOPED_TRACE(k.text);
    sim::InstallationConfig c;
    std::string error;
    EXPECT_FALSE(sim::ParseScenario(k.text, &c, &error));
    EXPECT_NE(error.find(k.error), std::string::npos) << error;
  }
}

// Loads installation.scn and sends three requests to unit 5 at 19200. The test then moves the
// bench clock on 100 ms, writes the state and reads it back as sections. The state must show
// current rate 57600 against a configured rate of 19200, the third remote in the boot loader,
// three replies, and port 2 at 115200.
TEST(StateFile, HoldsTheStateTheInstallationIsInAndReadsBackAsAScenario) {
  sim::InstallationConfig c;
  std::string error;
  ASSERT_TRUE(sim::LoadScenario(std::string(FW_SOURCE_DIR) + "/sim/scenarios/installation.scn", &c, &error));
  DirectBench bench(c);
  ASSERT_TRUE(bench.Call(Rq(5, 0x103E), 19200));
  ASSERT_TRUE(bench.Call(Rq(5, 0x103D, {2, 0x00, 0x01, 0xC2, 0x00}), 19200));
  ASSERT_TRUE(bench.Call(Rq(5, 0x1030, {0x00, 0x00, 0xE1, 0x00}), 19200));
  bench.clock.AdvanceNs(100 * kMs);
  const std::string text = sim::WriteState(*bench.installation);
  std::vector<sim::Section> sections;
  ASSERT_TRUE(sim::ParseSections(text, &sections, &error)) << error;
  // emplace never replaces, so first keeps the earliest section of each name. remotes keeps every
  // remote section in file order, so remotes[2] is the third remote.
  std::map<std::string, const sim::Section*> first;
  std::vector<const sim::Section*> remotes;
  for (const auto& s : sections) {
    first.emplace(s.name, &s);
    if (s.name == "remote") remotes.push_back(&s);
  }
  EXPECT_EQ(first["installation"]->Get("proxy-open"), "yes");
  EXPECT_EQ(first["connected"]->Get("state"), "software");
  EXPECT_EQ(first["connected"]->Get("current-rate"), "57600");
  EXPECT_EQ(first["connected"]->Get("rate"), "19200");
  ASSERT_EQ(remotes.size(), 3u);
  EXPECT_EQ(remotes[2]->Get("state"), "bootloader");
  EXPECT_EQ(first["state"]->Get("replies"), "3");
  EXPECT_EQ(first["state"]->Get("requests 0x1030"), "1");
  // The port moved to 115200 on request.
  bool moved = false;
  // Every entry is scanned because an installation section can hold more than one port-rate line.
  for (const auto& e : first["installation"]->entries) moved = moved || (e.key == "port-rate" && e.value == "2 115200");
  EXPECT_TRUE(moved);
  sim::InstallationConfig again;
  // The state text must also parse as a scenario and keep all three remotes.
  EXPECT_TRUE(sim::ParseScenario(text, &again, &error)) << error;
  EXPECT_EQ(again.remotes.size(), 3u);
}

}  // namespace
}  // namespace simtest
