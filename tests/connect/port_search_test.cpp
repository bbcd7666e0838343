// The port search on simulated ports in virtual time: the environment's
// list, the remembered port and the scan, the typed port, CTS.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "connect/port_search.h"
#include "sim/line_driver.h"
#include "support/test_platform.h"

namespace {

// Builds one connected unit whose unitId and modbusAddress are both 5, at the given rate (19200
// unless passed); Unit(38400) makes a unit that only answers at 38400, as in the environment-rate
// test.
sim::InstallationConfig Unit(uint32_t rate = 19200) {
  sim::InstallationConfig config;
  config.name = "port search";
  config.connected.unitId = 5;
  config.connected.modbusAddress = 5;
  config.connected.rate = rate;
  return config;
}

// Simulated ports; `Unit` puts a stand-in unit on a port, `Empty` a line
// with nothing on it.
struct Search {
  // Every Search answers prompts with yes and turns the debug trace on; the scan test switches
  // debugOn off to check which lines still show without it.
  Search() {
    options.yesToPrompts = true;
    options.debugOn = true;
  }
  // Adds the port to the simulated ports and attaches a LineDriver that answers as `config`; the
  // driver is kept in `drivers` so it lives as long as the Search, and Start is called right after
  // construction.
  void PutUnit(int port, sim::InstallationConfig config = Unit()) {
    drivers[port] = std::make_unique<sim::LineDriver>(ports.Add(port), config);
    drivers[port]->Start();
  }
  // The port exists and opens but nothing answers on it; a port never added at all is reported as
  // "not present on this computer".
  void Empty(int port) { ports.Add(port); }
  // Flushes the frame's pending line end first, so the last line written is in console.out with
  // its "\r\n"; the expected texts in these tests end in "\r\n" and rely on this.
  std::string Out() {
    frame.out.FlushLineEnd();
    return console.out;
  }
  bool Shows(const std::string& text) { return Out().find(text) != std::string::npos; }
  // Ports opened, in order (each counted once however often it was re-opened).
  std::vector<int> Tried(int upTo = 100) {
    std::vector<int> tried;
    for (int p = 1; p <= upTo; ++p)
      if (ports.OpenAttempts(p) > 0) tried.push_back(p);
    return tried;
  }
  // Returns true only when f throws fw::ProgramExit, meaning the code under test ended the run;
  // any other exception passes through to the test.
  template <typename F>
  bool EndsRun(F f) {
    try {
      f();
    } catch (const fw::ProgramExit&) {
      return true;
    }
    return false;
  }

  fw::Options options;
  fwtest::FakeConsole console;
  fw::VirtualClock clock;
  fwtest::FakeEnvironment env;
  fwtest::FakeSettings settings;
  // Members are built in declaration order, so each of frame, ports, link, rpc and connection
  // takes references to members declared above it; moving a line up would hand over an unbuilt
  // object.
  fw::Frame frame{options, console, clock, env};
  fw::SimulatedPorts ports{clock};
  // Declared after ports and before link, so on destruction the link goes first, then the drivers,
  // then the ports they were added to.
  std::map<int, std::unique_ptr<sim::LineDriver>> drivers;
  fw::SerialLink link{frame, ports};
  fw::Rpc rpc{frame, link};
  fw::Connection connection{rpc, settings};
  fw::UnitInfo unit;
};

TEST(SearchEnvironmentPorts, ListsAreReadAsTheUserWritesThem) {
  struct Case {
    const char* list;
    const char* single;  // CORVANTAPORT
    std::vector<int> tried;
  } cases[] = {
      {"com4,COM5", "", {4, 5}},
      {"3;7", "", {3, 7}},
      {"6 8", "", {6, 8}},
      {"COM", "", {}},          // three letters only: port 0, the list ends
      {"", "com9", {9}},        // CORVANTAPORT when the list is empty
      {"4", "9", {4}},          // the list wins
      {"2,x,5", "", {2}},       // a part without a number ends the list
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.list);
    Search s;
    // Ports 1 to 9 all exist but are empty, so every listed port opens, the search fails, and
    // Tried shows exactly which entries of the list were read.
    for (int p = 1; p <= 9; ++p) s.Empty(p);
    s.env.vars["CORVANTAPORTLIST"] = k.list;
    s.env.vars["CORVANTAPORT"] = k.single;
    EXPECT_FALSE(fw::SearchEnvironmentPorts(s.connection, s.unit));
    EXPECT_EQ(s.Tried(), k.tried);
    // A failed search leaves no port open.
    EXPECT_FALSE(s.link.CommPortIsOpen());
  }
}

TEST(SearchEnvironmentPorts, StopsAtTheUnitAndReportsEveryFailure) {
  Search s;
  // Port 1 is never added, so it is absent; 2 is empty; 3 and 4 fail to open; 6 and 7 hold units.
  s.Empty(2);
  s.Empty(3);
  s.Empty(4);
  // The invalid-parameter code is reported as an unsupported baud rate, while code 13 is shown
  // with its own message text.
  s.ports.FailOpens(3, 1, fw::PortError{fw::kErrorInvalidParameter, "refused"});
  s.ports.FailOpens(4, 1, fw::PortError{13, "Permission denied"});
  s.PutUnit(6);
  s.PutUnit(7);
  s.env.vars["CORVANTAPORTLIST"] = "1,2,3,4,6,7";
  bool found = false;
  // EndsRun must be false: a failure on a single port is reported and the search goes on to the
  // next one; the output is printed if this check fails.
  EXPECT_FALSE(s.EndsRun([&] { found = fw::SearchEnvironmentPorts(s.connection, s.unit); })) << s.Out();
  ASSERT_TRUE(found);
  EXPECT_EQ(s.link.PortNumber, 6);
  EXPECT_TRUE(s.link.CommPortIsOpen());
  EXPECT_EQ(s.unit.Mode, fw::modeCorvanta);
  EXPECT_TRUE(s.Shows("COM1 is not present on this computer\r\n"));
  EXPECT_TRUE(s.Shows("COM2 opened\r\n"));
  EXPECT_TRUE(s.Shows("COM3 does not support requested baud rate\r\n"));
  EXPECT_TRUE(s.Shows("COM4 ERROR: Error: Permission denied\r\n"));
  EXPECT_TRUE(s.Shows("COM6 opened\r\n"));
  // The unit on port 6 ends the search, so port 7 is never opened.
  EXPECT_EQ(s.ports.OpenAttempts(7), 0);
  EXPECT_TRUE(s.settings.values.empty());  // the environment's ports are not remembered
}

TEST(SearchAllPorts, ScanFindsTheUnitAndRemembersItsPort) {
  Search s;
  s.options.debugOn = false;
  s.Empty(1);
  s.Empty(2);
  // Port 2 is marked as held by another user of the port.
  s.ports.SetHeld(2, true);
  s.PutUnit(12);
  ASSERT_TRUE(fw::SearchAllPorts(s.connection, s.unit));
  EXPECT_EQ(s.link.PortNumber, 12);
  // The port found by the scan is saved under CommPort as the text "12".
  EXPECT_EQ(s.settings.values["CommPort"], "12");
  // Absent ports pass silently; a held port is reported after its wait.
  EXPECT_FALSE(s.Shows("not present"));
  EXPECT_TRUE(s.Shows("COM2 is being used by another application\r\n"));
}

TEST(SearchAllPorts, RememberedPortFirstAndLeftAsItIs) {
  Search s;
  s.PutUnit(12);
  s.PutUnit(40);
  s.settings.values["CommPort"] = "40";
  ASSERT_TRUE(fw::SearchAllPorts(s.connection, s.unit));
  EXPECT_EQ(s.link.PortNumber, 40);
  // Only the remembered port was opened, so the scan never reached the unit on port 12.
  EXPECT_EQ(s.Tried(), std::vector<int>{40});
  EXPECT_EQ(s.settings.values["CommPort"], "40");
  EXPECT_TRUE(s.Shows("COM40 opened\r\n"));
}

TEST(SearchAllPorts, RememberedPortWithoutAUnitIsSkippedInTheScanAndReplaced) {
  Search s;
  s.Empty(3);
  s.Empty(5);
  s.PutUnit(20);
  s.settings.values["CommPort"] = "3";
  ASSERT_TRUE(fw::SearchAllPorts(s.connection, s.unit));
  EXPECT_EQ(s.link.PortNumber, 20);
  // Identified once, first, and not again in the scan: as often opened as
  // another empty port.
  EXPECT_GT(s.ports.OpenAttempts(3), 0);
  // Equal open counts for ports 3 and 5 show the scan does not try the remembered port again.
  EXPECT_EQ(s.ports.OpenAttempts(3), s.ports.OpenAttempts(5));
  EXPECT_LT(s.Out().find("COM3 opened"), s.Out().find("COM5 opened"));
  // The remembered port held no unit, so it is replaced by the port where the unit was found.
  EXPECT_EQ(s.settings.values["CommPort"], "20");
}

TEST(SearchAllPorts, NothingAnywhere) {
  Search s;
  s.Empty(5);
  s.settings.values["CommPort"] = "junk";
  EXPECT_FALSE(fw::SearchAllPorts(s.connection, s.unit));
  // After a failed scan, PortNumber is left at 100 and no port is open; the unreadable setting
  // "junk" is not overwritten.
  EXPECT_EQ(s.link.PortNumber, 100);
  EXPECT_FALSE(s.link.CommPortIsOpen());
  EXPECT_EQ(s.settings.values["CommPort"], "junk");
}

TEST(FindUnit, EnvironmentRateIsTakenWhenNoneWasGiven) {
  Search s;
  s.PutUnit(2, Unit(38400));
  s.env.vars["CORVANTABAUDRATE"] = "38400";
  s.env.vars["CORVANTAPORTLIST"] = "2";
  s.env.vars["CORVANTALOCKDIR"] = "";
  fw::FindUnit(s.connection, s.unit);
  // The rate from CORVANTABAUDRATE counts as given: BaudRateGiven becomes 1, the saved rate is
  // 38400, and the ping at that rate is used instead of the search for the unit ID.
  EXPECT_EQ(s.link.BaudRateGiven, 1);
  EXPECT_EQ(s.link.ProgrammerBaudRate, 115200);
  EXPECT_EQ(s.link.SavedBaudRate(), 38400);
  EXPECT_TRUE(s.Shows("   CORVANTABAUDRATE: 38400\r\n"));
  EXPECT_TRUE(s.Shows("Ping address $F0 at specified baud rate"));
  EXPECT_FALSE(s.Shows("Searching for unit ID"));

  // A rate on the command line wins.
  Search t;
  t.PutUnit(2);
  // The rate set here stands for one given on the command line, so CORVANTABAUDRATE is neither
  // used nor printed.
  t.link.BaudRateGiven = 1;
  t.link.ConnectionBaudRate = 19200;
  t.env.vars["CORVANTABAUDRATE"] = "38400";
  t.env.vars["CORVANTAPORTLIST"] = "2";
  fw::FindUnit(t.connection, t.unit);
  EXPECT_EQ(t.link.SavedBaudRate(), 19200);
  EXPECT_FALSE(t.Shows("CORVANTABAUDRATE"));
}

TEST(FindUnit, TypedPortAfterAFailedSearch) {
  struct Case {
    std::string typed;
    int port;
  } cases[] = {{"  7\r", 7}, {"7", 7}, {"x", 0}, {"", 0}, {"123456789\r", 32767}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.typed);
    Search s;
    s.PutUnit(7);
    s.settings.values["CommPort"] = "0";
    // Port 7 cannot be opened by the scan, only when typed.
    s.ports.FailOpens(7, 1, fw::PortError{13, "Permission denied"});
    // The keys are queued before FindUnit, so the port prompt reads them after the search fails.
    for (char ch : k.typed) s.console.keys.push_back(ch);
    fw::FindUnit(s.connection, s.unit);
    EXPECT_TRUE(s.Shows("-- cannot find a Corvanta unit\r\n"));
    EXPECT_TRUE(s.Shows("Please enter COM port number (1,2,3...): "));
    EXPECT_EQ(s.link.PortNumber, k.port);
    if (k.port == 7) {
      EXPECT_TRUE(s.link.CommPortIsOpen());
      EXPECT_EQ(s.unit.Mode, fw::modeCorvanta);
    } else {
      // No simulated port exists at 0 or 32767, so the typed port is reported absent and nothing
      // stays open.
      EXPECT_TRUE(s.Shows("COM" + std::to_string(k.port) + " is not present on this computer\r\n"));
      EXPECT_FALSE(s.link.CommPortIsOpen());
    }
  }
}

TEST(FindUnit, GivenPortThatCannotBeOpenedEndsTheRun) {
  struct Case {
    int code;
    const char* message;
  } cases[] = {
      {fw::kErrorAccessDenied, "Fatal Error: COM3 is being used by another application"},
      {fw::kErrorInvalidParameter, "Fatal Error: COM3 does not support requested baud rate"},
      {13, "Fatal Error: COM3 ERROR:Error: Permission denied"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    Search s;
    s.Empty(3);
    // A count of 1000 makes every open of port 3 in the test fail, so no retry can succeed; each
    // error code maps to its own fatal message and ends the run.
    s.ports.FailOpens(3, 1000, fw::PortError{k.code, "Permission denied"});
    s.link.PortNumber = 3;
    EXPECT_TRUE(s.EndsRun([&] { fw::FindUnit(s.connection, s.unit); }));
    EXPECT_TRUE(s.Shows(k.message));
  }
  // An absent one only says so.
  Search s;
  s.link.PortNumber = 3;
  // Port 3 was never added, so FindUnit only reports it absent and returns without throwing
  // ProgramExit.
  fw::FindUnit(s.connection, s.unit);
  EXPECT_TRUE(s.Shows("COM3 is not present on this computer\r\n"));
}

TEST(FindUnit, WindowedTransfersOnlyWithCts) {
  struct Case {
    bool requested, cts;
    uint8_t active;
  } cases[] = {{false, true, 0}, {true, true, 1}, {true, false, 0}};
  for (const Case& k : cases) {
    Search s;
    s.options.overlappedWrites = k.requested;
    sim::InstallationConfig config = Unit();
    // Sets whether the simulated unit raises CTS on its line.
    config.cts = k.cts;
    s.PutUnit(1, config);
    s.link.PortNumber = 1;
    fw::FindUnit(s.connection, s.unit);
    // Overlapped transfers become active (1) only when they were requested and CTS is seen; either
    // CTS message is printed only when they were requested.
    EXPECT_EQ(s.connection.overlappedActive, k.active);
    EXPECT_EQ(s.Shows("-- CTS signal received from unit"), k.requested && k.cts);
    EXPECT_EQ(s.Shows("-- no CTS signal received from unit, overlapped mode disabled"), k.requested && !k.cts);
  }
}

}  // namespace
