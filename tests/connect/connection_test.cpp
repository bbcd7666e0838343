// Identification, connection, the power-cycle wait, reconnection and the
// reboot into the boot loader, against the stand-in unit on the simulated
// line in virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <map>
#include <optional>
#include <string>

#include "connect/connection.h"
#include "connect/port_search.h"
#include "sim/line_driver.h"
#include "support/test_platform.h"
#include "link/crc.h"
#include "unit/calls.h"

namespace {

using fwtest::FakeConsole;

constexpr uint64_t kMs = 1'000'000;
constexpr int kEscape = 27;

sim::InstallationConfig Installation(uint32_t rate = 19200, int16_t softwareVersion = 611) {
  sim::InstallationConfig config;
  config.name = "connection tests";
  config.connected.name = "connected";
  config.connected.unitId = 5;
  config.connected.modbusAddress = 5;
  config.connected.rate = rate;
  config.connected.softwareVersion = softwareVersion;
  return config;
}

// One run's connection context on port 1 of the simulated ports, with the
// stand-in installation on its line (or nothing at all).
struct Bench {
  explicit Bench(std::optional<sim::InstallationConfig> config = Installation()) {
    options.debugOn = true;
    options.yesToPrompts = true;
    if (config) {
      driver = std::make_unique<sim::LineDriver>(line, *config);
      driver->Start();
    }
  }

  // Opens port 1 at the connection rate and saves it, as the port search does.
  void Open(int32_t rate = 19200) {
    link.PortNumber = 1;
    link.ConnectionBaudRate = rate;
    ASSERT_TRUE(link.OpenPort());
    link.SaveConnectionBaudRate();
  }
  sim::Installation& installation() { return driver->installation(); }
  uint64_t Requests(uint32_t kind) {
    const auto& m = installation().Stats().requestsByKind;
    auto it = m.find(kind);
    return it == m.end() ? 0 : it->second;
  }
  // Runs f; true when it ended the run through the fatal error.
  template <typename F>
  bool EndsRun(F f) {
    try {
      f();
    } catch (const fw::ProgramExit&) {
      return true;
    }
    return false;
  }
  // The console so far (a line end the output holds back included).
  const std::string& Out() {
    frame.out.FlushLineEnd();
    return console.out;
  }
  bool Shows(const std::string& text) { return Out().find(text) != std::string::npos; }

  fw::Options options;
  FakeConsole console;
  fw::VirtualClock clock;
  fwtest::FakeEnvironment env;
  fwtest::FakeSettings settings;
  fw::Frame frame{options, console, clock, env};
  fw::SimulatedPorts ports{clock};
  fw::SimulatedLine& line = ports.Add(1);
  std::unique_ptr<sim::LineDriver> driver;
  fw::SerialLink link{frame, ports};
  fw::Rpc rpc{frame, link};
  fw::Connection connection{rpc, settings};
  fw::UnitInfo unit;
};

// --- IdentifyUnit ---------------------------------------------------------

struct IdentifyCase {
  const char* name;
  void (*setup)(sim::InstallationConfig&);
  int32_t givenRate;   // 0: no -b
  int unitId;          // -u, or -1
  bool found;
  uint8_t mode;
  uint8_t id;
  int32_t savedRate;
  bool lpcProbe;       // the "?" went out
  bool rateSearch;     // the search by rate ran
};

const IdentifyCase kIdentifyCases[] = {
    {"software at 19200 found by the rate search, address learned", [](sim::InstallationConfig&) {}, 0, -1, true,
     fw::modeCorvanta, 5, 19200, true, true},
    {"software answering only at 38400 found in the 5th step of the search",
     [](sim::InstallationConfig& c) { c.connected.rate = 38400; }, 0, -1, true, fw::modeCorvanta, 5, 38400, true,
     true},
    {"boot loader found at 9600 before any search",
     [](sim::InstallationConfig& c) {
       c.connected.softwareValid = false;
       c.connected.startState = sim::UnitState::BootLoader;
     },
     0, -1, true, fw::modeCorvantaBootLoader, 1, 9600, true, false},
    {"blank LPC chip synchronised at 115200",
     [](sim::InstallationConfig& c) {
       c.connected.blank = true;
       c.connected.startState = sim::UnitState::RomLoader;
     },
     0, -1, true, fw::modeBlankChip, 0, 115200, true, false},
    {"given rate: ping at 240 at that rate, no search",
     [](sim::InstallationConfig& c) { c.connected.rate = 57600; }, 57600, -1, true, fw::modeCorvanta, 5, 57600, true,
     false},
    {"-u5 found in attempt 0 at the connection rate without the LPC probe", [](sim::InstallationConfig&) {}, 0, 5,
     true, fw::modeCorvanta, 5, 19200, false, false},
    {"nothing answers", [](sim::InstallationConfig& c) { c.connected.startState = sim::UnitState::Off; }, 0, -1,
     false, fw::modeUnknown, 240, 19200, true, true},
};

TEST(IdentifyUnit, FindsWhatAnswersAtItsRate) {
  for (const IdentifyCase& k : kIdentifyCases) {
    SCOPED_TRACE(k.name);
    sim::InstallationConfig config = Installation();
    k.setup(config);
    Bench b(config);
    if (k.givenRate) b.link.BaudRateGiven = 1;
    if (k.unitId >= 0) {
      b.options.unitIdGiven = true;
      b.link.currentUnitAddress = uint8_t(k.unitId);
    }
    b.Open(k.givenRate ? k.givenRate : 19200);
    EXPECT_EQ(fw::IdentifyUnit(b.connection, b.unit), k.found);
    EXPECT_EQ(b.unit.Mode, k.mode);
    if (k.mode != fw::modeBlankChip) {
      EXPECT_EQ(b.unit.UnitId, k.id);
    }
    EXPECT_EQ(b.link.SavedBaudRate(), k.savedRate);
    EXPECT_EQ(b.Shows("<WriteCommPortOverlapped(1) 3F>"), k.lpcProbe);
    EXPECT_EQ(b.Shows("Searching for unit ID..."), k.rateSearch);
    EXPECT_EQ(b.frame.out.portTraceDepth, 0);
    if (k.found && k.mode == fw::modeCorvanta) {
      EXPECT_EQ(b.link.currentUnitAddress, k.id);
    }
    // -u: the unit's software answered the first ping, in attempt 0.
    if (k.unitId >= 0) {
      EXPECT_EQ(b.Requests(sim::kKindPing), 1u);
    }
  }
}

TEST(IdentifyUnit, BlankChipProbeTracesTheRawBytesBothWays) {
  sim::InstallationConfig config = Installation();
  config.connected.blank = true;
  config.connected.startState = sim::UnitState::RomLoader;
  Bench b(config);
  b.Open();
  ASSERT_TRUE(fw::IdentifyUnit(b.connection, b.unit));
  EXPECT_TRUE(b.Shows("-- LPC chip firmware found\r\n"));
  EXPECT_TRUE(b.Shows("-- synchronization succeeded\r\n"));
  // The echoed line goes out raw, and the chip's answers are traced raw.
  EXPECT_TRUE(b.Shows("<WriteCommPortOverlapped(14) 53 79 6E 63 68 72 6F 6E 69 7A 65 64 0D 0A>"));
  EXPECT_TRUE(b.Shows("[ReadCommPortOverlapped("));
  EXPECT_FALSE(b.Shows("RPC: ReadBootLoaderVersion"));
}

// A far end that answers raw text: `first` to a "?" at 115200, `second` to
// the echoed "Synchronized" line.
struct RomLoaderScript {
  RomLoaderScript(fw::SimulatedLine& l, std::string onQuestion, std::string onEcho)
      : line(l), first(std::move(onQuestion)), second(std::move(onEcho)) {
    line.SetHostStateListener([this](bool open) {
      const fw::LineSettings& h = line.HostSettings();
      if (open) line.SetRate(h.baudRate, h.parityOn, h.evenParity, h.stopBits);
    });
    line.SetReceiver([this](uint8_t b) {
      if (line.HostSettings().baudRate != 115200) return;
      heard += char(b);
      if (b == '?' && heard.size() == 1) Send(first);
      if (heard == "?Synchronized\r\n") Send(second);
    });
  }
  void Send(const std::string& text) { line.Send(std::vector<uint8_t>(text.begin(), text.end())); }
  fw::SimulatedLine& line;
  std::string first, second, heard;
};

TEST(IdentifyUnit, LpcProbeThatDoesNotSynchroniseGoesOn) {
  struct Case {
    const char* onQuestion;
    const char* onEcho;
    bool echoed;
    bool failedSaid;
  } cases[] = {
      {"Hello\r\n", "", false, false},                      // no "Synchronized": no echo
      {"Synchronized\r\n", "ERR\r\n", true, true},          // echoed, but no "OK"
      {"Synchronized\r\n", "Synchronized\r\nOK", true, true},  // "OK" without its line end
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.onQuestion + std::string(" / ") + k.onEcho);
    Bench b(std::nullopt);
    RomLoaderScript rom(b.line, k.onQuestion, k.onEcho);
    b.Open();
    EXPECT_FALSE(fw::IdentifyUnit(b.connection, b.unit));
    EXPECT_EQ(rom.heard.find("Synchronized") != std::string::npos, k.echoed);
    EXPECT_EQ(b.Shows("-- synchronization failed\r\n"), k.failedSaid);
    EXPECT_TRUE(b.Shows("-- unable to find unit"));  // the later steps ran
    EXPECT_EQ(b.unit.Mode, fw::modeUnknown);
    EXPECT_EQ(b.frame.out.portTraceDepth, 0);
  }
}

TEST(IdentifyUnit, EscapeDuringTheRateSearchEndsTheRun) {
  Bench b(std::nullopt);  // nothing on the line
  b.Open();
  // Pressed while the search is going on: after the probe and the
  // boot-loader check, before the search has tried every rate.
  b.clock.ScheduleAt(600 * kMs, [&] { b.console.keys.push_back(kEscape); });
  EXPECT_TRUE(b.EndsRun([&] { fw::IdentifyUnit(b.connection, b.unit); }));
  size_t search = b.Out().find("Searching for unit ID...");
  size_t aborted = b.Out().find("Fatal Error: Aborted\r\n");
  ASSERT_NE(search, std::string::npos);
  ASSERT_NE(aborted, std::string::npos);
  EXPECT_LT(search, aborted);
  EXPECT_LT(b.clock.Ticks(), 1200u);
  EXPECT_FALSE(b.link.CommPortIsOpen());
}

// --- ConnectBootLoader ------------------------------------------------------

// A far end that hears everything and answers nothing but a proxy's
// baud-rate change; it counts the boot-loader version requests per rate.
struct CountingFarEnd {
  explicit CountingFarEnd(fw::SimulatedLine& l) : line(l) {
    line.SetReceiver([this](uint8_t b) { Take(b); });
    line.SetHostStateListener([this](bool open) {
      const fw::LineSettings& h = line.HostSettings();
      if (open) line.SetRate(h.baudRate, h.parityOn, h.evenParity, h.stopBits);
    });
  }
  uint32_t Rate() const { return proxyRate ? proxyRate : line.HostSettings().baudRate; }
  void Take(uint8_t b) {
    window.push_back(b);
    if (window.size() > 16) window.erase(window.begin());
    const size_t n = window.size();
    // A boot-loader version request: 01 45 10 12.
    if (n >= 4 && window[n - 4] == 0x01 && window[n - 3] == 0x45 && window[n - 2] == 0x10 && window[n - 1] == 0x12)
      ++versionRequests[Rate()];
    // A proxy rate change: proxy 45 10 3D port rate(4) CRC(2): echoed with result 0.
    if (n >= 11 && window[n - 10] == 0x45 && window[n - 9] == 0x10 && window[n - 8] == 0x3D) {
      std::vector<uint8_t> body(window.end() - 11, window.end() - 2);
      uint16_t crc = fw::Crc16Modbus(body.data(), body.size());
      if (uint8_t(crc) == window[n - 2] && uint8_t(crc >> 8) == window[n - 1]) {
        proxyRate = uint32_t(body[5]) << 24 | uint32_t(body[6]) << 16 | uint32_t(body[7]) << 8 | body[8];
        body.push_back(0);
        uint16_t replyCrc = fw::Crc16Modbus(body.data(), body.size());
        body.push_back(uint8_t(replyCrc));
        body.push_back(uint8_t(replyCrc >> 8));
        const fw::LineSettings& h = line.HostSettings();
        line.SetRate(h.baudRate, h.parityOn, h.evenParity, h.stopBits);
        line.Send(body);
        window.clear();
      }
    }
  }
  fw::SimulatedLine& line;
  std::vector<uint8_t> window;
  std::map<uint32_t, int> versionRequests;
  uint32_t proxyRate = 0;
};

TEST(ConnectBootLoader, WaitsAboutNinetySecondsInTwoRates) {
  struct Case {
    bool proxy;
    int at9600, at115200;
  } cases[] = {{false, 1200, 600}, {true, 600, 300}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.proxy ? "through a proxy" : "direct");
    Bench b(std::nullopt);
    CountingFarEnd far(b.line);
    b.Open();
    if (k.proxy) {
      b.link.ProxyAddress = 5;
      b.link.ProxyPort = 2;
      b.link.ProxyOn();
    }
    EXPECT_FALSE(fw::ConnectBootLoader(b.connection, b.unit));
    EXPECT_EQ(far.versionRequests[9600], k.at9600);
    EXPECT_EQ(far.versionRequests[115200], k.at115200);
    EXPECT_TRUE(b.Shows("Attempting to connect to boot loader, please turn the unit power off and on now\r\n"));
    EXPECT_TRUE(b.Shows("Attempting to connect to boot loader at 115200 baud, please turn the unit power off and "
                        "on now\r\n"));
    EXPECT_EQ(b.unit.UnitId, 1);
    EXPECT_EQ(b.link.currentUnitAddress, 1);
  }
}

TEST(ConnectBootLoader, CatchesTheBootLoaderWhenTheUserPowerCycles) {
  // At 20 s the user turns the unit off and on: caught at 9600 in the boot
  // window. At 75 s: caught in the second, 115200 stage.
  struct Case {
    uint32_t atMs;
    int32_t rate;
  } cases[] = {{20000, 9600}, {75000, 115200}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.atMs);
    Bench b;
    b.Open();
    b.clock.ScheduleAt(k.atMs * kMs, [&] { b.installation().PowerCycle(200); });
    ASSERT_TRUE(fw::ConnectBootLoader(b.connection, b.unit));
    EXPECT_EQ(b.unit.Mode, fw::modeCorvantaBootLoader);
    EXPECT_EQ(b.link.SavedBaudRate(), k.rate);
    EXPECT_GE(b.clock.Ticks(), k.atMs);
    EXPECT_LT(b.clock.Ticks(), k.atMs + 1500);
    EXPECT_TRUE(b.Shows("\r\n-- Found Unit (corvanta boot loader)\r\n"));
    EXPECT_EQ(b.installation().Connected().State(), sim::UnitState::BootLoader);
  }
}

TEST(ConnectBootLoader, EscapeEndsTheWait) {
  Bench b(std::nullopt);
  b.Open();
  b.clock.ScheduleAt(5000 * kMs, [&] { b.console.keys.push_back(kEscape); });
  EXPECT_TRUE(b.EndsRun([&] { fw::ConnectBootLoader(b.connection, b.unit); }));
  EXPECT_TRUE(b.Shows("Fatal Error: Aborted\r\n"));
  EXPECT_LT(b.clock.Ticks(), 5200u);
}

// --- ConnectUnit ------------------------------------------------------------

TEST(ConnectUnit, ReadsTheSoftwareOrTheBootLoaderAndSetsTheVersionFlag) {
  {
    Bench b;
    b.Open();
    ASSERT_TRUE(fw::IdentifyUnit(b.connection, b.unit));
    ASSERT_TRUE(fw::ConnectUnit(b.connection, b.unit));
    EXPECT_EQ(b.unit.CardNumber, 648);
    EXPECT_EQ(b.connection.software604OrLater, 1);
    EXPECT_EQ(b.link.ReplyTimeoutMs(), 1000u);
  }
  {
    sim::InstallationConfig config = Installation();
    config.connected.softwareValid = false;
    config.connected.startState = sim::UnitState::BootLoader;
    Bench b(config);
    b.Open();
    ASSERT_TRUE(fw::IdentifyUnit(b.connection, b.unit));
    ASSERT_TRUE(fw::ConnectUnit(b.connection, b.unit));
    EXPECT_EQ(b.unit.Mode, fw::modeCorvantaBootLoader);
    EXPECT_EQ(b.unit.BootLoaderRelease, config.connected.bootLoaderRelease);
    EXPECT_EQ(b.Requests(0x1013), 1u);
  }
}

TEST(ConnectUnit, GivesUpWhenTheBootLoaderNeverGivesItsInformation) {
  // The boot loader answers its version at once, but every unit-information
  // reply is lost: the connection rounds are bounded.
  sim::InstallationConfig config = Installation();
  config.connected.softwareValid = false;
  config.connected.startState = sim::UnitState::BootLoader;
  for (uint32_t n = 1; n <= 200; ++n) config.faults.dropReplies.push_back({0x1010, n});
  Bench b(config);
  b.Open();
  ASSERT_TRUE(fw::IdentifyUnit(b.connection, b.unit));
  EXPECT_FALSE(fw::ConnectUnit(b.connection, b.unit));
  EXPECT_EQ(b.Requests(0x1010), uint64_t(4 * b.connection.connectRounds));
  EXPECT_LT(b.clock.Ticks(), 20000u);
}

TEST(ConnectUnit, WithoutAnOpenPortFailsAtOnce) {
  Bench b;
  EXPECT_FALSE(fw::ConnectUnit(b.connection, b.unit));
  EXPECT_FALSE(b.Shows("Attempting to connect to boot loader"));
  EXPECT_EQ(b.clock.Ticks(), 0u);
}

// --- ReconnectUnit ----------------------------------------------------------

// The connected unit, read and connected.
void Connect(Bench& b) {
  b.Open();
  ASSERT_TRUE(fw::IdentifyUnit(b.connection, b.unit));
  ASSERT_TRUE(fw::ConnectUnit(b.connection, b.unit));
  ASSERT_TRUE(fw::ReadExtendedInfo(b.rpc, b.unit));
  if (b.unit.SoftwareVersion >= 600) {
    ASSERT_TRUE(fw::ReadAdvancedInfo(b.rpc, b.unit));
  }
}

TEST(ReconnectUnit, DirectUnitFoundAgainAfterARestart) {
  Bench b;
  Connect(b);
  b.unit.Mode = fw::modeUnknown;  // as a reset leaves it
  const uint32_t start = b.clock.Ticks();
  b.installation().Connected().Restart(false);
  ASSERT_TRUE(fw::ReconnectUnit(b.connection, b.unit));
  EXPECT_EQ(b.unit.Mode, fw::modeCorvanta);
  EXPECT_EQ(b.unit.SerialNumber, 104233);
  EXPECT_LT(b.clock.Ticks() - start, 5000u);
  EXPECT_TRUE(b.Shows("Reconnecting to unit 5\r\n"));
}

TEST(ReconnectUnit, DirectUnitBackAtAnotherRateFoundByIdentification) {
  Bench b;
  Connect(b);
  b.installation().Connected().MutableConfig().rate = 38400;
  b.installation().Connected().Restart(false);
  ASSERT_TRUE(fw::ReconnectUnit(b.connection, b.unit));
  EXPECT_EQ(b.link.SavedBaudRate(), 38400);
  EXPECT_EQ(b.link.ConnectionBaudRate, 38400);
  EXPECT_EQ(b.unit.Mode, fw::modeCorvanta);
}

TEST(ReconnectUnit, DirectUnitGivesUpAfterSixtySeconds) {
  Bench b;
  Connect(b);
  const uint32_t start = b.clock.Ticks();
  b.installation().Connected().PowerOff();
  EXPECT_FALSE(fw::ReconnectUnit(b.connection, b.unit));
  const uint32_t took = b.clock.Ticks() - start;
  EXPECT_GE(took, 60000u);
  EXPECT_LT(took, 64000u);
  // Progress dots, closed by a line end on the console.
  EXPECT_NE(b.Out().find(".\r\n"), std::string::npos);
}

// An installation of a display with remote displays behind it.
sim::UnitConfig RemoteDisplay(uint8_t id, int32_t serial) {
  sim::UnitConfig u;
  u.name = "display " + std::to_string(id);
  u.unitId = id;
  u.modbusAddress = id;
  u.card = 647;  // KE2 display
  u.mcuType = 3;
  u.serialNumber = serial;
  u.rate = 115200;
  return u;
}

// The remote unit `id`, read through the connected unit.
fw::UnitInfo ReadRemoteUnit(Bench& b, uint8_t id) {
  fw::UnitInfo u;
  u.Mode = fw::modeCorvanta;
  u.UnitId = id;
  EXPECT_TRUE(fw::ReadUnitInfo(b.rpc, u));
  EXPECT_TRUE(fw::ReadExtendedInfo(b.rpc, u));
  EXPECT_TRUE(fw::ReadAdvancedInfo(b.rpc, u));
  return u;
}

TEST(ReconnectUnit, RemoteUnitFoundAgainInTheFirstPhase) {
  sim::InstallationConfig config = Installation();
  config.remotes = {RemoteDisplay(9, 300009)};
  Bench b(config);
  Connect(b);
  fw::UnitInfo remote = ReadRemoteUnit(b, 9);
  remote.Mode = fw::modeUnknown;
  const uint32_t start = b.clock.Ticks();
  b.installation().Remote(0).Restart(false);
  ASSERT_TRUE(fw::ReconnectUnit(b.connection, remote));
  EXPECT_EQ(remote.UnitId, 9);
  EXPECT_EQ(remote.Mode, fw::modeCorvanta);
  EXPECT_TRUE(b.Shows("setting to corvanta software mode"));
  EXPECT_LT(b.clock.Ticks() - start, 10000u);
}

TEST(ReconnectUnit, RemoteUnitAtANewAddressFoundBesideTheTestJigDisplay) {
  // The unit comes back as 8; the test jig's control display at 60 is the
  // same product with another serial number and is passed over.
  sim::InstallationConfig config = Installation();
  config.remotes = {RemoteDisplay(9, 300009), RemoteDisplay(60, 777777)};
  Bench b(config);
  Connect(b);
  fw::UnitInfo remote = ReadRemoteUnit(b, 9);
  b.installation().Remote(0).MutableConfig().unitId = 8;
  b.installation().Remote(0).Restart(false);
  const uint32_t start = b.clock.Ticks();
  ASSERT_TRUE(fw::ReconnectUnit(b.connection, remote));
  EXPECT_EQ(remote.UnitId, 8);
  EXPECT_EQ(remote.SerialNumber, 300009);
  EXPECT_TRUE(b.Shows("-- TestJig control display (ignored)\r\n"));
  EXPECT_TRUE(b.Shows("-- found matching unit: 8\r\n"));
  EXPECT_FALSE(b.Shows("Warning: serial number does not match!"));
  EXPECT_GE(b.clock.Ticks() - start, 10000u);  // the first phase looked for 9 in vain
}

TEST(ReconnectUnit, TestJigAddressWithTheSameSerialIsTheUnit) {
  sim::InstallationConfig config = Installation();
  config.remotes = {RemoteDisplay(9, 300009)};
  Bench b(config);
  Connect(b);
  fw::UnitInfo remote = ReadRemoteUnit(b, 9);
  b.installation().Remote(0).MutableConfig().unitId = 60;
  b.installation().Remote(0).Restart(false);
  ASSERT_TRUE(fw::ReconnectUnit(b.connection, remote));
  EXPECT_EQ(remote.UnitId, 60);
  EXPECT_FALSE(b.Shows("TestJig"));
}

TEST(ReconnectUnit, AnotherUnitOfTheSameProductIsTakenWithAWarning) {
  // The unit at 9 was swapped for one of the same product that comes up as 8
  // with its own serial number: taken, with the warning on the console.
  sim::InstallationConfig config = Installation();
  config.remotes = {RemoteDisplay(9, 300009)};
  Bench b(config);
  b.options.debugOn = false;
  Connect(b);
  fw::UnitInfo remote = ReadRemoteUnit(b, 9);
  b.installation().Remote(0).MutableConfig().unitId = 8;
  b.installation().Remote(0).MutableConfig().serialNumber = 300099;
  b.installation().Remote(0).Restart(false);
  ASSERT_TRUE(fw::ReconnectUnit(b.connection, remote));
  EXPECT_EQ(remote.UnitId, 8);
  EXPECT_EQ(remote.SerialNumber, 300099);
  EXPECT_TRUE(b.Shows("\r\nWarning: serial number does not match!\r\n")) << b.Out();
  EXPECT_FALSE(b.Shows("-- found matching unit"));  // a Debug line
}

TEST(ReconnectUnit, TwoMatchingRemoteUnitsEndTheRun) {
  sim::InstallationConfig config = Installation();
  config.remotes = {RemoteDisplay(9, 300009), RemoteDisplay(12, 300012)};
  Bench b(config);
  Connect(b);
  fw::UnitInfo remote = ReadRemoteUnit(b, 9);
  b.installation().Remote(0).MutableConfig().unitId = 8;
  b.installation().Remote(0).Restart(false);
  EXPECT_TRUE(b.EndsRun([&] { fw::ReconnectUnit(b.connection, remote); }));
  EXPECT_TRUE(b.Shows(
      "Fatal Error: Found more than one unit that matches the product type, unable to complete update\r\n"));
}

TEST(ReconnectUnit, RemoteUnitGivesUpAfterSixtySeconds) {
  sim::InstallationConfig config = Installation();
  config.remotes = {RemoteDisplay(9, 300009)};
  Bench b(config);
  Connect(b);
  fw::UnitInfo remote = ReadRemoteUnit(b, 9);
  b.installation().Remote(0).PowerOff();
  const uint32_t start = b.clock.Ticks();
  EXPECT_FALSE(fw::ReconnectUnit(b.connection, remote));
  const uint32_t took = b.clock.Ticks() - start;
  EXPECT_GE(took, 60000u);
  EXPECT_LT(took, 66000u);
  EXPECT_EQ(remote.UnitId, 9);  // the record is left as it was
}

// --- InitialiseForUpdate ----------------------------------------------------

TEST(InitialiseForUpdate, NewSoftwareMovesToNineSixHundredThenRebootsInPlace) {
  Bench b;
  Connect(b);
  const int opensBefore = b.ports.OpenAttempts(1);
  ASSERT_TRUE(fw::InitialiseForUpdate(b.connection, b.unit));
  EXPECT_EQ(b.unit.Mode, fw::modeCorvantaBootLoader);
  EXPECT_EQ(b.link.ConnectionBaudRate, 9600);
  EXPECT_GE(b.Requests(0x1030), 1u);  // the unit's rate set first
  EXPECT_EQ(b.Requests(0x1011), 1u);
  EXPECT_EQ(b.installation().Connected().State(), sim::UnitState::BootLoader);
  EXPECT_EQ(b.unit.BufferSize, 128);
  // SetUnitBaudRate re-opens the port; the move to the boot loader's rate
  // after GotoBootLoader is made in place.
  size_t gotoAt = b.Out().find("RPC: GotoBootLoader");
  ASSERT_NE(gotoAt, std::string::npos);
  EXPECT_EQ(b.Out().find("ChangePacketBaudRate: re-opening", gotoAt), std::string::npos);
  (void)opensBefore;
}

TEST(InitialiseForUpdate, OldSoftwareIsSentToItsBootLoaderAtItsOwnRate) {
  Bench b(Installation(19200, 540));
  Connect(b);
  ASSERT_TRUE(fw::InitialiseForUpdate(b.connection, b.unit));
  EXPECT_EQ(b.Requests(0x1030), 0u);
  EXPECT_EQ(b.Requests(0x1011), 1u);  // heard at 19200, the software's rate
  EXPECT_EQ(b.unit.Mode, fw::modeCorvantaBootLoader);
  EXPECT_EQ(b.link.ConnectionBaudRate, 9600);
  EXPECT_FALSE(b.Shows("Changing Corvanta baud rate"));
}

TEST(InitialiseForUpdate, BootLoaderOnlyAtFastRateIsFoundWithoutAPowerCycle) {
  sim::InstallationConfig config = Installation();
  config.connected.bootLoaderRates = {115200};
  Bench b(config);
  Connect(b);
  ASSERT_TRUE(fw::InitialiseForUpdate(b.connection, b.unit));
  EXPECT_EQ(b.unit.Mode, fw::modeCorvantaBootLoader);
  EXPECT_EQ(b.link.ConnectionBaudRate, 115200);
  EXPECT_FALSE(b.Shows("please turn the unit power off and on now"));
}

TEST(InitialiseForUpdate, UnitThatNeverReachesItsBootLoaderFailsAfterThePowerCycleWait) {
  Bench b(Installation(19200, 540));
  Connect(b);
  b.installation().Connected().PowerOff();
  EXPECT_FALSE(fw::InitialiseForUpdate(b.connection, b.unit));
  EXPECT_TRUE(b.Shows("RPC: GotoBootLoader"));
  EXPECT_TRUE(b.Shows("please turn the unit power off and on now"));
  EXPECT_EQ(b.Requests(0x1011), 0u);
  EXPECT_GT(b.clock.Ticks(), 90000u);
}

// A scripted unit whose software (at 19200) accepts GotoBootLoader but never
// reaches its boot loader: it stays in its software, which answers the ping
// at 240 and its Modbus address. The events it hears, in order: "open" when
// the port is (re-)opened, "goto@RATE", "ping@RATE", and runs of boot-loader
// version requests as "blv@RATE xN".
struct StubbornUnit {
  explicit StubbornUnit(fw::SimulatedLine& l) : line(l) {
    line.SetReceiver([this](uint8_t b) { Take(b); });
    line.SetHostStateListener([this](bool open) {
      if (!open) return;
      Follow();
      events.push_back("open");
    });
    Tick();
  }
  ~StubbornUnit() { *alive = false; }
  // Follows a rate changed in place on the host end within a millisecond,
  // as the unit's own serial port would have to.
  void Tick() {
    if (line.FarTransmitIdle()) Follow();
    std::shared_ptr<bool> still = alive;
    line.clock().ScheduleIn(1'000'000, [this, still] {
      if (*still) Tick();
    });
  }
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  void Follow() {
    const fw::LineSettings& h = line.HostSettings();
    line.SetRate(h.baudRate, h.parityOn, h.evenParity, h.stopBits);
  }
  bool Frame(size_t n) {
    if (window.size() < n + 2) return false;
    const uint8_t* f = window.data() + window.size() - n - 2;
    uint16_t crc = fw::Crc16Modbus(f, n);
    return f[n] == uint8_t(crc) && f[n + 1] == uint8_t(crc >> 8);
  }
  void Reply(std::vector<uint8_t> body) {
    uint16_t crc = fw::Crc16Modbus(body.data(), body.size());
    body.push_back(uint8_t(crc));
    body.push_back(uint8_t(crc >> 8));
    Follow();
    line.Send(body);
  }
  void Event(const std::string& e) {
    if (e.rfind("blv@", 0) == 0 && !events.empty() && events.back().rfind(e + " x", 0) == 0) {
      int n = std::stoi(events.back().substr(e.size() + 2));
      events.back() = e + " x" + std::to_string(n + 1);
    } else {
      events.push_back(e.rfind("blv@", 0) == 0 ? e + " x1" : e);
    }
  }
  void Take(uint8_t b) {
    window.push_back(b);
    const uint32_t rate = line.HostSettings().baudRate;
    const std::string at = "@" + std::to_string(rate);
    const size_t n = window.size();
    if (Frame(2) && window[n - 4] == 0xF0 && window[n - 3] == 'A') {
      Event("ping" + at);
      if (rate == 19200) Reply({0xF0, 'B'});
    } else if (Frame(4) && window[n - 5] == 0x45 && window[n - 4] == 0x10) {
      const uint8_t address = window[n - 6], code = window[n - 3];
      if (code == 0x12) Event("blv" + at);
      if (code == 0x11 && address == 5) {
        Event("goto" + at);
        Reply({5, 0x45, 0x10, 0x11});
      }
      if (code == 0x1B && address == 0xF0 && rate == 19200) Reply({0xF0, 0x45, 0x10, 0x1B, 5});
    } else {
      return;
    }
    window.clear();
  }
  fw::SimulatedLine& line;
  std::vector<uint8_t> window;
  std::vector<std::string> events;
};

TEST(InitialiseForUpdate, FourAttemptsOfRatesAndWaysThenThePowerCycleWait) {
  Bench b(std::nullopt);
  StubbornUnit unit(b.line);
  b.Open();
  b.unit.Mode = fw::modeCorvanta;
  b.unit.SoftwareVersion = 540;  // before 6.00: no unit baud-rate change
  b.unit.UnitId = 5;
  b.link.currentUnitAddress = 5;
  EXPECT_FALSE(fw::InitialiseForUpdate(b.connection, b.unit));

  // What follows each GotoBootLoader: the boot loader's version asked at 9600
  // and 115200 in place, then at 9600 and 115200 after re-opening the port.
  std::vector<std::string> after;
  int gotos = 0;
  for (size_t i = 0; i < unit.events.size(); ++i) {
    if (unit.events[i] != "goto@19200") continue;
    ++gotos;
    ASSERT_LT(i + 2, unit.events.size());
    after.push_back(unit.events[i + 1] == "open" ? "open, " + unit.events[i + 2] : unit.events[i + 1]);
  }
  EXPECT_EQ(gotos, 4);
  // 1000 / 50 = 20 requests each (the first after a change made in place at
  // 115200 can be lost on the line while the unit's port follows).
  const std::vector<std::string> expected = {"blv@9600 x20", "blv@115200 x20", "open, blv@9600 x20",
                                             "open, blv@115200 x20"};
  ASSERT_EQ(after.size(), expected.size());
  for (size_t i = 0; i < after.size(); ++i) {
    if (expected[i] == "blv@115200 x20" && after[i] == "blv@115200 x19") continue;
    EXPECT_EQ(after[i], expected[i]) << "attempt " << i;
  }
  // Then the power-cycle wait: 1200 attempts at 9600 and 600 at 115200.
  ASSERT_GE(unit.events.size(), 2u);
  EXPECT_EQ(unit.events[unit.events.size() - 1], "blv@115200 x600");
  EXPECT_TRUE(b.Shows("please turn the unit power off and on now"));
}

// --- GotoBootLoader -----------------------------------------------------------

TEST(GotoBootLoader, AcceptedOnlyFromTheUnitAddressed) {
  Bench b;
  Connect(b);
  b.link.currentUnitAddress = 7;  // nobody there
  EXPECT_FALSE(fw::GotoBootLoader(b.connection));
  b.link.currentUnitAddress = 5;
  EXPECT_TRUE(fw::GotoBootLoader(b.connection));
}

}  // namespace
