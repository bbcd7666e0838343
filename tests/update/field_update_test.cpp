// The default run mode on the recording steps: the installation list and its
// order, both questions, the update of every unit through update files, the
// restart now or later, the single-unit update and the immediate update of an
// old LPC2478 display.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "update/field_update.h"
#include "update/update_harness.h"

namespace {

using updatetest::CurrentUnit;
using updatetest::ExpectLinesInOrder;
using updatetest::Harness;
using updatetest::Transmitter;

// A remote unit with older software that takes update files.
fw::UnitInfo Remote(uint8_t id, int16_t version = 605) {
  fw::UnitInfo u = Transmitter(id);
  u.SoftwareVersion = version;
  return u;
}

// An installation: the connected unit (also readable at its own address) and
// remote units in the order the connected unit lists them.
struct Installation {
  explicit Installation(Harness& harness, fw::UnitInfo connectedUnit = Transmitter(5)) : h(harness) {
    connected = connectedUnit;
    h.actions.remoteUnits[connected.ModbusAddress] = connected;
  }
  void Add(const fw::UnitInfo& unit) {
    h.actions.remoteUnits[unit.UnitId] = unit;
    h.actions.remoteList.push_back(unit.UnitId);
  }
  // Runs the mode; the run's exit code, or -1 with `allUpdated` set.
  int Run(bool firstUnitOnly = false) {
    return h.Ends([&] { allUpdated = fw::FieldUpdateUnit(h.context, connected, true, firstUnitOnly, false); });
  }
  // The addresses updated, in order ("Corvanta Unit: N updated" or not).
  std::vector<std::string> Outcomes() const {
    std::vector<std::string> found;
    for (const std::string& line : updatetest::Lines(h.console.out))
      if (line.rfind("Corvanta Unit: ", 0) == 0 || line.rfind("Unable to update Corvanta Unit: ", 0) == 0)
        found.push_back(line);
    return found;
  }

  Harness& h;
  fw::UnitInfo connected;
  bool allUpdated = false;
};

const char* const kFirstQuestion = "Do you wish to update the software in these Corvanta units? (y/n)";
const char* const kSecondQuestion = "and apply the software update immediately? (y/n)";

// The connected unit is placed among the remote units by its Modbus address.
TEST(FieldUpdate, InstallationListInAddressOrder) {
  struct Case {
    std::vector<uint8_t> remote;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {{3, 9}, {"      3  unit 3", "      5  unit 5", "      9  unit 9"}},
      {{1, 2}, {"      1  unit 1", "      2  unit 2", "      5  unit 5"}},
      {{7, 120}, {"      5  unit 5", "      7  unit 7", "    120  unit 120"}},
      {{}, {"      5  unit 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows.front());
    Harness h;
    h.options.yesToPrompts = true;
    Installation inst(h, Remote(5));
    for (uint8_t id : c.remote) inst.Add(Remote(id));
    EXPECT_EQ(inst.Run(), -1) << h.console.out;
    EXPECT_TRUE(inst.allUpdated);
    std::vector<std::string> expected = {"Corvanta Unit(s) found:", "Address  Information"};
    expected.insert(expected.end(), c.rows.begin(), c.rows.end());
    expected.push_back("Downloading software updates...");
    for (const std::string& row : c.rows) expected.push_back("Corvanta Unit: " + std::to_string(std::stoi(row)) + " updated");
    expected.push_back("Success: all operations are complete");
    ExpectLinesInOrder(h.console.out, expected);
    // Every unit, the connected one included, gets update files (software and
    // programmer) through the connected unit; nothing is programmed directly.
    for (const std::string& row : c.rows) {
      const std::string id = std::to_string(std::stoi(row));
      EXPECT_EQ(h.actions.CallsWith(id + " SendFileToDrive").size(), 2u) << id;
    }
    EXPECT_TRUE(h.actions.CallsWith("InitialiseForUpdate").empty());
    EXPECT_TRUE(h.actions.CallsWith("ProgramMcuFlash").empty());
    // The link runs at the programming rate, and the installation is restarted.
    EXPECT_EQ(h.actions.calls.front(), "ListRemoteUnits");
    EXPECT_EQ(h.actions.calls[1], "5 SetUnitBaudRate 115200");
    EXPECT_EQ(h.actions.calls.back(), "5 ResetSystem");
    EXPECT_FALSE(h.Shows("(y/n)")) << "-y shows no question";
  }
}

// Both questions with their keys: no to the first puts the link back and
// ends the run; no to the second leaves the restart to the user.
TEST(FieldUpdate, Questions) {
  struct Case {
    std::string keys;
    int code;
    std::vector<std::string> lastCalls;
    bool restartLater;
  };
  const Case cases[] = {
      {"n", 1, {"3 ReadExtendedInfo", "5 SetUnitBaudRate 19200"}, false},
      {"yy", -1, {"5 ResetSystem"}, false},
      {"yn", -1, {"5 SetUnitBaudRate 19200"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Harness h;
    h.Keys(c.keys);
    Installation inst(h);
    inst.Add(Remote(3));
    EXPECT_EQ(inst.Run(), c.code) << h.console.out;
    EXPECT_TRUE(h.Shows(std::string(kFirstQuestion) + c.keys[0] + "\r\n")) << h.console.out;
    EXPECT_EQ(h.Shows(kSecondQuestion), c.keys.size() > 1);
    EXPECT_EQ(h.Shows("Software update will be applied the next time Corvanta is restarted\r\n"), c.restartLater);
    ASSERT_GE(h.actions.calls.size(), c.lastCalls.size());
    EXPECT_EQ(std::vector<std::string>(h.actions.calls.end() - long(c.lastCalls.size()), h.actions.calls.end()),
              c.lastCalls);
    EXPECT_FALSE(h.Shows("Fatal Error"));
    if (c.code == 1) {
      EXPECT_TRUE(h.actions.CallsWith("SendFileToDrive").empty());
      EXPECT_FALSE(h.Shows("Success"));
    }
  }
  // The texts between the questions.
  Harness h;
  h.Keys("yn");
  Installation inst(h);
  inst.Run();
  ExpectLinesInOrder(h.console.out,
                     {"", std::string(kFirstQuestion) + "y",
                      "1. The software update will be downloaded to the above units.",
                      "2. After the download is complete the software update will be applied ",
                      "   the next time the units are restarted.",
                      "3. You can either restart the units immediately after the download is ",
                      "   complete, or wait until a convenient time and restart them yourself.", "",
                      "Do you wish to restart the units when the download is finished ", std::string(kSecondQuestion) + "n",
                      "Downloading software updates...", "Corvanta Unit: 5 updated", "",
                      "Software update will be applied the next time Corvanta is restarted",
                      "Success: all operations are complete"});
}

// Units that are not updated: test jigs (never listed), units that do not
// answer (skipped), units that cannot be updated remotely (the message, then
// the others are still updated, and the run says so).
TEST(FieldUpdate, UnitsLeftOut) {
  Harness h;
  h.options.yesToPrompts = true;
  Installation inst(h);
  fw::UnitInfo jig = Transmitter(2);
  jig.CardNumber = fw::kCardTestJig;
  inst.Add(jig);
  inst.Add(Remote(3));
  h.actions.remoteList.push_back(4);  // listed, but does not answer
  inst.Add(Remote(7, 530));
  inst.Add(Remote(8));
  inst.Add(Remote(9));
  EXPECT_EQ(inst.Run(), -1) << h.console.out;
  EXPECT_FALSE(inst.allUpdated);
  ExpectLinesInOrder(h.console.out,
                     {"-- KG2 at address 2 ignored", "      3  unit 3", "-- skipped address 4", "      5  unit 5",
                      "      7  unit 7", "      8  unit 8", "      9  unit 9",
                      "Corvanta Unit 7 must be running version 6.00 or later of the Corvanta software for remote update.",
                      "",
                      "IMPORTANT: Please connect the serial port to the COM1 RS232 port on the unit and run Flashwright "
                      "again to update unit 7",
                      "", "Unable to update Corvanta Unit: 7", "Complete: some units could not be updated"});
  EXPECT_EQ(inst.Outcomes(),
            (std::vector<std::string>{"Corvanta Unit: 3 updated", "Corvanta Unit: 5 updated",
                                      "Unable to update Corvanta Unit: 7", "Corvanta Unit: 8 updated",
                                      "Corvanta Unit: 9 updated"}));
  EXPECT_FALSE(h.Shows("      2  "));
  EXPECT_FALSE(h.Shows("Success"));
  EXPECT_TRUE(h.actions.CallsWith("2 SendFileToDrive").empty());
  EXPECT_EQ(h.actions.calls.back(), "5 ResetSystem");
}

// A unit whose software refuses update files is told to be connected directly.
TEST(FieldUpdate, RemoteUnitWithoutUpdateFiles) {
  Harness h;
  h.options.yesToPrompts = true;
  h.actions.updateFileSupport = false;
  Installation inst(h);
  inst.Add(Remote(3));
  EXPECT_EQ(inst.Run(), -1);
  EXPECT_FALSE(inst.allUpdated);
  ExpectLinesInOrder(h.console.out,
                     {"Corvanta Unit 3 must have boot loader release 14 or later for remote update.", "",
                      "IMPORTANT: Please connect the serial port to the COM1 RS232 port on the unit and run Flashwright "
                      "again to update unit 3",
                      "", "Unable to update Corvanta Unit: 3", "", "Unable to update Corvanta Unit: 5",
                      "Complete: some units could not be updated"});
  EXPECT_TRUE(h.actions.CallsWith("SendFileToDrive").empty());
}

// A connected test jig is never updated; the units behind it are.
TEST(FieldUpdate, ConnectedTestJig) {
  Harness h;
  h.options.yesToPrompts = true;
  fw::UnitInfo jig = Transmitter(5);
  jig.CardNumber = fw::kCardTestJig;
  Installation inst(h, jig);
  inst.Add(Remote(3));
  inst.Add(Remote(9));
  EXPECT_EQ(inst.Run(), -1);
  EXPECT_TRUE(inst.allUpdated);
  ExpectLinesInOrder(h.console.out, {"-- KG2 at address 5 ignored", "      3  unit 3", "      9  unit 9",
                                     "Corvanta Unit: 3 updated", "Corvanta Unit: 9 updated",
                                     "Success: all operations are complete"});
  EXPECT_FALSE(h.Shows("      5  "));
  EXPECT_TRUE(h.actions.CallsWith("5 SendFileToDrive").empty());
  EXPECT_TRUE(h.actions.CallsWith("5 ReadUnitInfo").empty());
}

// The single-unit update: -f, software before 6.00, or a unit that cannot
// list its installation. The unit is updated directly and restarted.
TEST(FieldUpdate, SingleUnit) {
  struct Case {
    const char* name;
    bool firstUnitOnly;
    int16_t version;
    bool lists;
  };
  for (const Case& c : {Case{"-f", true, 605, true}, Case{"5.20", false, 520, true},
                        Case{"no list", false, 605, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.options.yesToPrompts = true;
    h.actions.listRemoteUnits = c.lists;
    fw::UnitInfo unit = Transmitter(5);
    unit.SoftwareVersion = c.version;
    Installation inst(h, unit);
    inst.Add(Remote(3));
    EXPECT_EQ(inst.Run(c.firstUnitOnly), -1) << h.console.out;
    EXPECT_TRUE(inst.allUpdated);
    ExpectLinesInOrder(h.console.out, {"-- corvanta software will be updated to 6.11r04", "restarting unit...",
                                       "Pausing to bypass boot loader and unit startup",
                                       "Success: all operations are complete"});
    const std::vector<std::string> tail = {"5 Reset", "Sleep 1000", "5 ReconnectUnit"};
    EXPECT_EQ(std::vector<std::string>(h.actions.calls.end() - 3, h.actions.calls.end()), tail);
    EXPECT_EQ(h.actions.CallsWith("5 PrintUnitReport").size(), 1u);
    EXPECT_EQ(h.actions.CallsWith("5 ProgramMcuFlash software").size(), 1u);
    EXPECT_TRUE(h.actions.CallsWith("3 ").empty());
    EXPECT_FALSE(h.Shows("Corvanta Unit(s) found"));
    EXPECT_EQ(h.actions.CallsWith("ListRemoteUnits").size(), c.firstUnitOnly || c.version < 600 ? 0u : 1u);
  }
}

// A unit whose flash was written is only a success when it comes back
// running the carried software. Every block may have been acknowledged and
// the flash still not hold the image (a frame that passed its CRC by chance,
// a cell that did not take its value): the unit's boot loader then finds the
// software failing its check, stays, and answers the search in its place.
TEST(FieldUpdate, SingleUnitMustComeBackRunningTheNewSoftware) {
  struct Case {
    const char* name;
    std::function<void(fw::UnitInfo&)> afterReconnect;  // on top of the carried software
    std::function<void(fw::UnitInfo&)> advancedInfo;    // what a second read brings
    bool success;
    size_t advancedReads;  // ReadAdvancedInfo calls after the reconnection
  };
  const auto carried = [](fw::UnitInfo& u) { updatetest::RecordingActions::RunsCarried(u); };
  const Case cases[] = {
      {"runs the carried software", nullptr, nullptr, true, 0},
      {"its boot loader answers instead",
       [](fw::UnitInfo& u) {
         u.SoftwareVersion = 0;
         u.SoftwareRelease = 0;
         u.SoftwareChecksum = 0;
         u.SoftwareCrc = 0;
       },
       nullptr, false, 0},
      {"still the old software", [](fw::UnitInfo& u) { u.SoftwareVersion = 605; }, nullptr, false, 0},
      {"carried version, other checksum", [](fw::UnitInfo& u) { u.SoftwareChecksum ^= 1; }, nullptr, false, 1},
      {"checksum lost on the line, read again", [](fw::UnitInfo& u) { u.SoftwareChecksum = u.SoftwareCrc = 0; },
       carried, true, 1},
      {"checksum lost, read again: still other",
       [](fw::UnitInfo& u) { u.SoftwareChecksum = u.SoftwareCrc = 0; },
       [](fw::UnitInfo& u) { u.SoftwareCrc = 0x1234; }, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.options.yesToPrompts = true;
    fw::UnitInfo unit = Transmitter(5);
    unit.SoftwareVersion = 605;
    Installation inst(h, unit);
    h.actions.afterReconnect = c.afterReconnect;
    h.actions.advancedInfo = c.advancedInfo;
    const int code = inst.Run(true);
    if (c.success) {
      EXPECT_EQ(code, -1) << h.console.out;
      ExpectLinesInOrder(h.console.out, {"restarting unit...", "Success: all operations are complete"});
    } else {
      EXPECT_EQ(code, 1) << h.console.out;
      ExpectLinesInOrder(h.console.out, {"restarting unit...", "-- the unit does not run the new software after its restart",
                                         "Fatal Error: Unable to write new software"});
      EXPECT_FALSE(h.Shows("Success"));
    }
    const auto reconnect = std::find(h.actions.calls.begin(), h.actions.calls.end(), "5 ReconnectUnit");
    ASSERT_NE(reconnect, h.actions.calls.end());
    EXPECT_EQ(size_t(std::count(reconnect, h.actions.calls.end(), "5 ReadAdvancedInfo")), c.advancedReads);
  }
}

// Nothing written, nothing to prove: a current unit is restarted and found
// again without the software check, whatever its record says afterwards.
TEST(FieldUpdate, SingleUnitNotWrittenIsNotChecked) {
  Harness h;
  h.options.yesToPrompts = true;
  fw::UnitInfo unit = Transmitter(5);
  updatetest::RecordingActions::RunsCarried(unit);
  Installation inst(h, unit);
  h.actions.afterReconnect = [](fw::UnitInfo& u) { u.SoftwareVersion = 0; };
  EXPECT_EQ(inst.Run(true), -1) << h.console.out;
  ExpectLinesInOrder(h.console.out, {"-- corvanta software is already the correct version", "restarting unit...",
                                     "Success: all operations are complete"});
  EXPECT_TRUE(h.actions.CallsWith("5 ProgramMcuFlash").empty());
}

// A refused downgrade: the unit, left in its boot loader, is restarted; the
// run still ends normally.
TEST(FieldUpdate, SingleUnitRefusingTheDowngrade) {
  Harness h;
  h.options.yesToPrompts = true;
  fw::UnitInfo unit = Transmitter(5);
  unit.SoftwareVersion = 605;
  unit.BuildIncrement = 2;
  Installation inst(h, unit);
  EXPECT_EQ(inst.Run(true), -1);
  ExpectLinesInOrder(h.console.out, {"The software cannot be downgraded to 6.11r04", "Success: all operations are complete"});
  EXPECT_EQ(h.actions.calls.back(), "5 Reset");
  EXPECT_FALSE(h.Shows("restarting unit..."));
}

// An LPC2478 display with software before 6.00 or a boot loader before
// release 18 is updated at once, boot loader included, and restarted.
TEST(FieldUpdate, OldLpc2478DisplayIsUpdatedAtOnce) {
  const std::vector<std::string> notice = {
      "", "This KE2 display unit needs to be updated immediately. It will be restarted",
      "after the update is complete. You may need to rerun Flashwright again after", "the update.", "",
      "IMPORTANT: do not turn off the power during the update.", ""};
  {
    // 5.90 under -f: the immediate update, the restart, the wait, the end.
    Harness h;
    h.options.yesToPrompts = true;
    fw::UnitInfo display = CurrentUnit(5, 647, fw::unitKindDisplay, fw::mcuLPC2478);
    display.SoftwareVersion = 590;
    Installation inst(h, display);
    EXPECT_EQ(inst.Run(true), -1) << h.console.out;
    ExpectLinesInOrder(h.console.out, notice);
    ExpectLinesInOrder(h.console.out,
                       {"-- updating boot loader (UpdateBootLoader parameter is true)",
                        "-- corvanta boot loader will be updated", "-- corvanta software will be updated to 6.11r04",
                        "Erasing files from old software version...", "restarting unit...",
                        "Success: all operations are complete"});
    const std::vector<std::string> tail = {"5 Reset", "Sleep 1000", "5 ReconnectUnit", "5 WaitForUnit"};
    EXPECT_EQ(std::vector<std::string>(h.actions.calls.end() - 4, h.actions.calls.end()), tail);
    EXPECT_EQ(h.actions.CallsWith("ProgramMcuFlash").size(), 2u);
    EXPECT_FALSE(h.Shows("Corvanta Unit(s) found"));
  }
  {
    // 6.10 with boot-loader release 17: the immediate update, then, with
    // what the unit reports after its restart, the installation update.
    Harness h;
    h.options.yesToPrompts = true;
    fw::UnitInfo display = CurrentUnit(5, 647, fw::unitKindDisplay, fw::mcuLPC2478);
    display.SoftwareVersion = 610;
    display.BootLoaderRelease = 17;
    Installation inst(h, display);
    inst.Add(Remote(3));
    h.actions.afterReconnect = [](fw::UnitInfo& u) {
      u.SoftwareVersion = fw::kNewSoftwareVersion;
      u.BootLoaderRelease = fw::kNewBootLoaderRelease;
    };
    h.actions.remoteUnits[5].BootLoaderRelease = fw::kNewBootLoaderRelease;
    h.actions.remoteUnits[5].SoftwareVersion = fw::kNewSoftwareVersion;
    EXPECT_EQ(inst.Run(false), -1) << h.console.out;
    ExpectLinesInOrder(h.console.out, {"This KE2 display unit needs to be updated immediately. It will be restarted",
                                       "restarting unit...", "Corvanta Unit(s) found:", "      3  unit 3",
                                       "      5  unit 5", "Corvanta Unit: 3 updated", "Corvanta Unit: 5 updated",
                                       "Success: all operations are complete"});
    const auto& calls = h.actions.calls;
    const auto wait = std::find(calls.begin(), calls.end(), "5 WaitForUnit");
    const auto list = std::find(calls.begin(), calls.end(), "ListRemoteUnits");
    EXPECT_LT(wait, list);
    EXPECT_EQ(calls.back(), "5 ResetSystem");
  }
}

// The fatal errors of the run mode.
TEST(FieldUpdate, FatalErrors) {
  struct Case {
    const char* step;
    const char* text;
    bool firstUnitOnly;
  };
  for (const Case& c : {Case{"SetUnitBaudRate", "Unable to change baud rate", false},
                        Case{"ResetSystem", "Unable to restart unit", false},
                        Case{"Reset", "Unable to restart unit", true},
                        Case{"ReconnectUnit", "Unable to reconnect to unit", true}}) {
    SCOPED_TRACE(c.step);
    Harness h;
    h.options.yesToPrompts = true;
    h.actions.failing.insert(c.step);
    fw::UnitInfo unit = Transmitter(5);
    unit.SoftwareVersion = 605;
    Installation inst(h, unit);
    inst.Add(Remote(3));
    EXPECT_EQ(inst.Run(c.firstUnitOnly), 1);
    EXPECT_TRUE(h.Shows("Fatal Error: " + std::string(c.text) + "\r\n")) << h.console.out;
    EXPECT_FALSE(h.Shows("Success"));
  }
}

}  // namespace
