// unitsim --pause-after-bytes: the unit freezes once it has received that
// many bytes (what follows waits in the terminal) until SIGUSR2, so that a
// test can act on the program at an exact point of its conversation.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/wire.h"
#include "platform/clock.h"
#include "platform/posix/termios_port.h"
#include "sim/scenario.h"
#include "support/child_process.h"
#include "support/fake_environment.h"
#include "support/test_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string StateValue(const std::string& state, const std::string& section, const std::string& key) {
  std::vector<sim::Section> sections;
  std::string error;
  EXPECT_TRUE(sim::ParseSections(state, &sections, &error)) << error;
  for (const sim::Section& s : sections)
    if (s.name == section) return s.Get(key, "(none)");
  return "(no section)";
}

// Reads until `want` bytes came (or a safety limit passed).
Bytes ReadBytes(fw::SerialPort& port, size_t want) {
  Bytes got;
  fw::SystemClock clock;
  const uint32_t start = clock.Ticks();
  while (got.size() < want && clock.Ticks() - start < 20000) {
    port.WaitReadable(20);
    uint8_t buf[64];
    int32_t n = port.Read(buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  return got;
}

TEST(UnitsimPause, FreezesAfterTheCountAndGoesOnWhenAsked) {
  const Bytes ping = fw::wire::BuildRequest(Bytes{5, 'A'}, false);  // 4 bytes
  const Bytes pong = fw::wire::BuildReply(Bytes{5, 'B'}, false);
  struct Case {
    bool resume;
    const char* bytesIn;  // what reached the unit when it was stopped
    const char* replies;
  };
  for (const Case c : {Case{false, "6", "1"}, Case{true, "8", "2"}}) {
    SCOPED_TRACE(c.resume ? "resumed" : "stopped while frozen");
    fwtest::TempDir dir;
    const std::string state = dir / "state.txt";
    fwtest::ChildProcess unitsim = fwtest::StartUnitsim(
        {"--scenario", std::string(FW_SOURCE_DIR) + "/sim/scenarios/default.scn", "--com", "5", "--dir", dir.path,
         "--state", state, "--quiet", "--pause-after-bytes", "6"});
    ASSERT_NE(unitsim.FirstLine().find("COM5 ready"), std::string::npos) << unitsim.output;

    fwtest::FakeEnvironment env;
    env.vars["CORVANTACOMDIR"] = dir.path;
    fw::SystemClock clock;
    fw::TermiosPortOpener opener(clock, env);
    fw::PortSettings settings;
    settings.baudRate = 19200;
    fw::PortError error;
    auto port = opener.Open(5, settings, 0, {}, error);
    ASSERT_TRUE(port) << error.message;
    port->Write(ping.data(), ping.size());
    EXPECT_EQ(ReadBytes(*port, pong.size()), pong);
    // The second ping: two of its bytes reach the unit, then it freezes.
    port->Write(ping.data(), ping.size());
    port->Flush();
    ASSERT_TRUE(unitsim.ReadUntilLineWith("COM5 paused after 6 bytes")) << unitsim.output;
    if (c.resume) {
      unitsim.Signal(SIGUSR2);
      ASSERT_TRUE(unitsim.ReadUntilLineWith("COM5 resumed")) << unitsim.output;
      EXPECT_EQ(ReadBytes(*port, pong.size()), pong);
    }
    EXPECT_EQ(unitsim.Stop(SIGTERM), 0);
    port->Close();
    const std::string text = fwtest::ReadFile(state);
    EXPECT_EQ(StateValue(text, "state", "bytes-in"), c.bytesIn) << text;
    EXPECT_EQ(StateValue(text, "state", "replies"), c.replies) << text;
  }
}

}  // namespace
