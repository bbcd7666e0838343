// The installation on the far end of a simulated line, on virtual time:
// conversations, line behaviour, restarts and seeded faults.

#include <gtest/gtest.h>

#include "bench.h"
#include "sim/scenario.h"

namespace simtest {
namespace {

// Reads the shared scenario file into a fresh config. If loading fails, the test records a failure
// but still returns whatever was filled in, so the test goes on and its later expectations fail on
// their own.
sim::InstallationConfig ThreeRemotes() {
  sim::InstallationConfig c;
  std::string error;
  bool ok = sim::LoadScenario(std::string(FW_SOURCE_DIR) + "/sim/scenarios/installation.scn", &c, &error);
  EXPECT_TRUE(ok) << error;
  return c;
}

// A single connected unit with no remotes. A restartMs of 300 is why the tests wait 400 ms after a
// reset. bootWindowMs sets how long the boot loader listens once power returns: after
// PowerCycle(1000) the window runs from 1000 to 1500 ms.
sim::InstallationConfig OneUnit(uint32_t rate = 19200) {
  sim::InstallationConfig c;
  c.connected.unitId = 5;
  c.connected.modbusAddress = 5;
  c.connected.rate = rate;
  c.connected.restartMs = 300;
  c.connected.bootWindowMs = 500;
  return c;
}

// Big-endian rate argument; for example, 57600 gives 00 00 E1 00.
Bytes Rate4(uint32_t r) { return Bytes{uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)}; }

// One session run in order: the proxy, baud-change and reset steps each depend on the state the
// earlier steps left behind.
TEST(InstallationConversation, PingInformationRemoteListProxyBaudChangeAndReset) {
  LineBench b(ThreeRemotes(), 19200);
  sim::Installation& inst = b.installation();

  EXPECT_EQ(b.Call(Ping(5)), (Bytes{5, 'B'}));
  auto info = b.Call(Rq(5, 0x1010));
  ASSERT_TRUE(info);
  // The word at offset 4 comes just after the address, the 0x45 and the two code bytes.
  EXPECT_EQ(sim::GetU16(*info, 4), 653);
  auto advanced = b.Call(Rq(5, 0x1014));
  ASSERT_TRUE(advanced);
  // Four header bytes plus the 37 bytes that the advanced information's own length byte counts.
  EXPECT_EQ(advanced->size(), 41u);
  auto extended = b.Call(Rq(5, 0x1015));
  ASSERT_TRUE(extended);
  ASSERT_EQ(extended->size(), 30u);
  auto text = b.Call(Rq(5, 0x1016));
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->begin() + 4, text->end()), "KE3 weighbridge office");
  // The last byte of the extended information is the length of the information text, which here is
  // the text reply minus its four header bytes.
  EXPECT_EQ((*extended)[29], text->size() - 4);
  EXPECT_EQ(b.Call(Rq(5, 0x101B)), (Bytes{5, 0x45, 0x10, 0x1B, 5}));

  // The units of the installation, and one of them through the connected unit.
  EXPECT_EQ(b.Call(Rq(5, 0x1017)), (Bytes{5, 0x45, 0x10, 0x17, 2, 3, 9}));
  // Address 9 is not the connected unit. The reply still comes back with 9 as its first byte,
  // answered by that remote through the connected unit.
  auto remote = b.Call(Rq(9, 0x1010));
  ASSERT_TRUE(remote);
  EXPECT_EQ((*remote)[0], 9);
  EXPECT_EQ(sim::GetU16(*remote, 4), 659);
  EXPECT_EQ((*remote)[11], 'b');

  // Proxy: find the unit in its boot loader, open, move the port to a rate
  // that unit hears, talk to it, close.
  EXPECT_EQ(b.Call(Rq(5, 0x103C)), (Bytes{5, 0x45, 0x10, 0x3C, 0, 2, 0x00, 0x00, 0x96, 0x00, 1, 1}));
  // ProxyCall's last two arguments are the proxy address 5 and its port 2.
  EXPECT_FALSE(b.ProxyCall(Rq(1, 0x1012), 5, 2)) << "no proxy before it is opened";
  EXPECT_EQ(b.Call(Rq(5, 0x103E)), (Bytes{5, 0x45, 0x10, 0x3E, 0}));
  // Checked on the installation directly, so the open is shown to take effect rather than only
  // being acknowledged.
  EXPECT_TRUE(inst.ProxyOpen());
  EXPECT_FALSE(b.ProxyCall(Rq(1, 0x1012), 5, 2)) << "the boot loader does not hear 38400";
  // Moves port 2 to 0x01C200, which is 115200. The reply echoes the five argument bytes and ends
  // in status 0.
  EXPECT_EQ(b.Call(Rq(5, 0x103D, Bytes{2, 0x00, 0x01, 0xC2, 0x00})),
            (Bytes{5, 0x45, 0x10, 0x3D, 2, 0x00, 0x01, 0xC2, 0x00, 0}));
  EXPECT_EQ(b.ProxyCall(Rq(1, 0x1012), 5, 2), (Bytes{1, 0x45, 0x10, 0x12, 0x54}));
  EXPECT_EQ(b.ProxyCall(Rq(1, 0x1013, {1}), 5, 2)->size(), 13u);
  // Same proxy address, but port 1.
  EXPECT_FALSE(b.ProxyCall(Rq(1, 0x1012), 5, 1)) << "nobody in a boot loader on port 1";
  EXPECT_EQ(b.Call(Rq(5, 0x103F)), (Bytes{5, 0x45, 0x10, 0x3F, 0}));
  // Once the proxy is closed, proxied calls go unanswered again.
  EXPECT_FALSE(b.ProxyCall(Rq(1, 0x1012), 5, 2));

  // Baud change: the reply still comes at the old rate, then the unit moves.
  EXPECT_EQ(b.Call(Rq(5, 0x1030, Rate4(57600))), (Bytes{5, 0x45, 0x10, 0x30}));
  EXPECT_FALSE(b.Call(Ping(5)));
  b.Open(57600);
  EXPECT_EQ(b.Call(Ping(5)), (Bytes{5, 'B'}));

  // Reset: briefly silent, then the software again at its own rate.
  EXPECT_EQ(b.Call(Rq(5, 0x1032)), (Bytes{5, 0x45, 0x10, 0x32}));
  // Right after the reset reply the unit is still restarting, so the ping that follows gets
  // nothing.
  EXPECT_EQ(inst.Connected().State(), sim::UnitState::Starting);
  EXPECT_FALSE(b.Call(Ping(5)));
  b.Wait(400);
  EXPECT_EQ(inst.Connected().State(), sim::UnitState::Software);
  // After the restart the unit is back at its configured rate, so the host has to reopen at 19200.
  EXPECT_FALSE(b.Call(Ping(5))) << "57600 was not kept over the restart";
  b.Open(19200);
  EXPECT_EQ(b.Call(Ping(5)), (Bytes{5, 'B'}));
  // The whole session runs on the virtual clock and must finish within 10 s of it.
  EXPECT_LT(b.clock.NowNs(), 10'000 * kMs);
}

// The proxy is opened first so the test can show that a system reset closes it.
TEST(InstallationConversation, ResetSystemRestartsEveryUnit) {
  LineBench b(ThreeRemotes(), 19200);
  EXPECT_EQ(b.Call(Rq(5, 0x103E)), (Bytes{5, 0x45, 0x10, 0x3E, 0}));
  EXPECT_EQ(b.Call(Rq(5, 0x1018)), (Bytes{5, 0x45, 0x10, 0x18}));
  EXPECT_FALSE(b.installation().ProxyOpen());
  // Every remote is restarting right after the reply, not only the connected unit.
  for (size_t i = 0; i < b.installation().RemoteCount(); ++i)
    EXPECT_EQ(b.installation().Remote(i).State(), sim::UnitState::Starting);
  // After 1000 ms the remote list matches the one before the reset; the unit that comes back in
  // its boot loader was never on it.
  b.Wait(1000);
  EXPECT_EQ(b.Call(Rq(5, 0x1017)), (Bytes{5, 0x45, 0x10, 0x17, 2, 3, 9}));
  EXPECT_EQ(b.installation().Remote(2).State(), sim::UnitState::BootLoader) << "no software: its boot loader";
}

// Goto boot loader: nothing answers while the unit restarts. The boot loader then answers at
// address 1 at both 9600 and 115200.
TEST(UnitStates, GotoBootLoaderThenBootLoaderAtBothRatesThenResetIntoSoftware) {
  LineBench b(OneUnit(), 19200);
  EXPECT_EQ(b.Call(Rq(5, 0x1011)), (Bytes{5, 0x45, 0x10, 0x11}));
  EXPECT_FALSE(b.Call(Rq(1, 0x1012))) << "silent while it restarts";
  b.Wait(400);
  b.Open(9600);
  EXPECT_EQ(b.Call(Rq(1, 0x1012)), (Bytes{1, 0x45, 0x10, 0x12, 0x44}));
  b.Open(115200);
  EXPECT_EQ(b.Call(Rq(1, 0x1012)), (Bytes{1, 0x45, 0x10, 0x12, 0x44}));
  EXPECT_EQ(b.Call(Rq(1, 0x1010))->size(), 12u) << "the boot loader answers unit information";
  b.Open(19200);
  // 19200 is the software's rate. The boot loader does not hear it, and the software's address 5
  // is silent too.
  EXPECT_FALSE(b.Call(Rq(1, 0x1012))) << "19200 is not a boot-loader rate";
  EXPECT_FALSE(b.Call(Ping(5)));
  b.Open(115200);
  // Reset sent from the boot loader at 115200. After 400 ms the software answers again at 19200.
  EXPECT_TRUE(b.Call(Rq(1, 0x1032)));
  b.Wait(400);
  b.Open(19200);
  EXPECT_EQ(b.Call(Ping(5)), (Bytes{5, 'B'}));
}

TEST(UnitStates, ResetWithoutValidSoftwareComesBackInTheBootLoader) {
  sim::InstallationConfig c = OneUnit();
  // With softwareValid false the unit starts in its boot loader, and a reset brings it back there.
  c.connected.softwareValid = false;
  LineBench b(c, 9600);
  EXPECT_EQ(b.installation().Connected().State(), sim::UnitState::BootLoader);
  EXPECT_TRUE(b.Call(Rq(1, 0x1032)));
  b.Wait(400);
  EXPECT_EQ(b.installation().Connected().State(), sim::UnitState::BootLoader);
  // The release reply's last byte is 0x03 here, against 0x02 from a unit with software.
  EXPECT_EQ(b.Call(Rq(1, 0x1013, {1}))->back(), 0x03) << "no software present";
}

TEST(UnitStates, PowerCycleIsCaughtInTheBootLoadersListeningWindow) {
  LineBench b(OneUnit(), 9600);
  // Power goes off for 1000 ms, and CTS drops with it.
  b.installation().PowerCycle(1000);
  EXPECT_FALSE(b.port->Cts());
  // Poll the boot loader the way a connection attempt does, every 50 ms.
  int attempts = 0;
  std::optional<Bytes> reply;
  // A failed attempt waits its full 50 ms of virtual time, so 100 attempts bound the loop at about
  // 5 s. More than 10 failed attempts shows that nothing answered while the power was off.
  while (!reply && attempts < 100) {
    reply = b.Call(Rq(1, 0x1012), 50);
    ++attempts;
  }
  ASSERT_TRUE(reply);
  EXPECT_GT(attempts, 10) << "nothing answers while the power is off";
  EXPECT_TRUE(b.port->Cts());
  // Asking the boot loader during its window keeps the unit there; 2 s later it still has not
  // moved on to its software.
  b.Wait(2000);
  EXPECT_EQ(b.installation().Connected().State(), sim::UnitState::BootLoader) << "caught: it stays there";
}

TEST(UnitStates, PowerCycleWithNobodyAskingEndsInTheSoftware) {
  LineBench b(OneUnit(), 19200);
  b.installation().PowerCycle(1000);
  // Power is off until 1000 ms, so at 1200 ms the boot window is open. The window closes 500 ms
  // after power returns, so by 1700 ms, with nobody having asked, the software is running.
  b.Wait(1200);
  EXPECT_EQ(b.installation().Connected().State(), sim::UnitState::BootWindow);
  b.Wait(500);
  EXPECT_EQ(b.installation().Connected().State(), sim::UnitState::Software);
  EXPECT_EQ(b.Call(Ping(5)), (Bytes{5, 'B'}));
}

// Puts a carried programmer into the unit's RAM (the stand-in starts only
// a programmer that RAM holds) and returns its entry address as the four
// argument bytes of the start request.
Bytes LoadProgrammer(sim::Unit& unit, size_t index) {
  // at() throws if the index is out of range.
  const sim::ProgrammerImage& p = sim::CarriedProgrammers().at(index);
  // Each byte is written by its own one-byte write-RAM request, handed straight to the unit's RAM
  // rather than sent over the line.
  for (const auto& [address, byte] : p.bytes)
    unit.RamContents().Handle(0x1020, Bytes{1, 0x45, 0x10, 0x20, uint8_t(address >> 24), uint8_t(address >> 16),
                                            uint8_t(address >> 8), uint8_t(address), 1, byte});
  return Bytes{uint8_t(p.entry >> 24), uint8_t(p.entry >> 16), uint8_t(p.entry >> 8), uint8_t(p.entry)};
}

TEST(UnitStates, ProgrammerRateThenTransferToRamThenProgrammer) {
  sim::InstallationConfig c = OneUnit();
  c.connected.startState = sim::UnitState::BootLoader;
  LineBench b(c, 9600);
  // Writes two bytes at 0x2000 before the rate change so they can be read back after it.
  EXPECT_EQ(b.Call(Rq(1, 0x1020, {0x00, 0x00, 0x20, 0x00, 2, 0x5A, 0xA5})),
            (Bytes{1, 0x45, 0x10, 0x20, 0x00, 0x00, 0x20, 0x00, 2}));
  // The reply leaves at 9600. From then on the boot loader is heard only at the new rate, which is
  // 230400 here, as the reopen below shows.
  EXPECT_EQ(b.Call(Rq(1, 0x1023, {6})), (Bytes{1, 0x45, 0x10, 0x23})) << "reply at the old rate";
  EXPECT_FALSE(b.Call(Rq(1, 0x1012)));
  b.Open(230400);
  // The two bytes written before the change come back, so RAM contents survive the programmer rate
  // change.
  EXPECT_EQ(b.Call(Rq(1, 0x1021, {0x00, 0x00, 0x20, 0x00, 2})),
            (Bytes{1, 0x45, 0x10, 0x21, 0x00, 0x00, 0x20, 0x00, 2, 0x5A, 0xA5}));
  const Bytes entry = LoadProgrammer(b.installation().Connected(), 2);
  EXPECT_TRUE(b.Call(Rq(1, 0x1022, entry)));
  EXPECT_EQ(b.installation().Connected().State(), sim::UnitState::Programmer);
  EXPECT_EQ(b.installation().Connected().ProgrammerEntry(), sim::CarriedProgrammers().at(2).entry);
  // The programmer does not answer at 230400 but does at 115200, so it runs at its own rate rather
  // than the programmer rate set earlier.
  EXPECT_FALSE(b.Call(Rq(1, 0x1031)));
  b.Open(115200);
  EXPECT_EQ(b.Call(Rq(1, 0x1031)), (Bytes{1, 0x45, 0x10, 0x31, 0x01, 0x02}));
}

// With mcuType 2 the programmer answers at the 9600 it was loaded at, and not at 115200. Its
// old-code buffer-size reply 04 00 is 1024.
TEST(UnitStates, AnH8SProgrammerStartsAtTheRateItWasLoadedAt) {
  sim::InstallationConfig c = OneUnit();
  c.connected.mcuType = 2;
  c.connected.bootLoaderRelease = 6;
  c.connected.startState = sim::UnitState::BootLoader;
  LineBench b(c, 9600);
  EXPECT_TRUE(b.Call(Rq(1, 0x1022, LoadProgrammer(b.installation().Connected(), 0))));
  EXPECT_EQ(b.Call(Rq(1, 0x1091)), (Bytes{1, 0x45, 0x10, 0x91, 0x04, 0x00}));
  b.Open(115200);
  EXPECT_FALSE(b.Call(Rq(1, 0x1091)));
}

// The unit runs at 38400 with even parity. A host without parity, or one with parity at the wrong
// rate, gets no reply, and the garbled bytes show up in the stats.
TEST(LineBehaviour, HearsOnlyItsOwnRateAndParity) {
  sim::InstallationConfig c = OneUnit(38400);
  c.connected.evenParity = true;
  LineBench b(c, 38400);
  EXPECT_FALSE(b.Call(Ping(5))) << "no parity";
  b.Open(38400, true);
  EXPECT_EQ(b.Call(Ping(5)), (Bytes{5, 'B'}));
  b.Open(19200, true);
  EXPECT_FALSE(b.Call(Ping(5)));
  EXPECT_GT(b.installation().Stats().bytesGarbled, 0u);
}

// Time from the request's first byte leaving to the reply's first byte.
uint64_t AnswerTimeNs(LineBench& b, const Bytes& body) {
  Bytes frame = fw::wire::BuildRequest(body, false);
  const uint64_t start = b.clock.NowNs();
  b.port->Write(frame.data(), frame.size());
  uint8_t byte;
  while (b.port->Read(&byte, 1) == 0) {
    b.clock.AdvanceNs(10'000);
    if (b.clock.NowNs() - start > 1000 * kMs) return UINT64_MAX;
  }
  uint64_t at = b.clock.NowNs() - start;
  b.Exchange({}, 100);
  return at;
}

TEST(LineBehaviour, ProcessingTimeAndReplyDelayComeBeforeTheReply) {
  struct Case {
    uint32_t processingUs, replyDelayMs;
  };
  // Eleven bit times per byte at 19200 is about 572,917 ns, so four request bytes plus one reply
  // byte come to about 2,864,583 ns.
  const uint64_t wire = 4 * 11 * 1'000'000'000ull / 19200 + 11 * 1'000'000'000ull / 19200;  // request + 1 byte
  for (Case k : {Case{0, 0}, Case{20000, 0}, Case{500, 30}}) {
    sim::InstallationConfig c = OneUnit();
    c.connected.processingUs = k.processingUs;
    c.faults.replyDelayMs = k.replyDelayMs;
    LineBench b(c, 19200);
    uint64_t t = AnswerTimeNs(b, Ping(5));
    // For example, the third case adds 500,000 ns of processing and 30 ms of delay, so the first
    // byte is due no earlier than about 33,364,583 ns.
    uint64_t due = wire + uint64_t(k.processingUs) * 1000u + uint64_t(k.replyDelayMs) * kMs;
    EXPECT_GE(t, due) << k.processingUs << " us, " << k.replyDelayMs << " ms";
    // The reply must also come within half a millisecond of the due time.
    EXPECT_LT(t, due + kMs / 2);
  }
}

TEST(LineBehaviour, FindsRequestsAfterStrayBytesAndAfterAnAbandonedOne) {
  LineBench b(OneUnit(), 19200);
  Bytes frame = fw::wire::BuildRequest(Ping(5), false);
  // The stray bytes carry 0x45 and 0x10 where a request would. The unit must still find the real
  // frame after them and answer it exactly once.
  Bytes stray{0x00, 0x45, 0x10};
  stray.insert(stray.end(), frame.begin(), frame.end());
  EXPECT_EQ(b.Exchange(stray), fw::wire::BuildReply(Bytes{5, 'B'}, false));
  // Half a request, a pause, then a whole one.
  Bytes half = fw::wire::BuildRequest(Rq(5, 0x1010), false);
  // Only the first three bytes of a request. After 50 ms of quiet the unit drops them, and the
  // whole ping that follows gets the normal reply.
  half.resize(3);
  b.port->Write(half.data(), half.size());
  b.Wait(50);
  EXPECT_EQ(b.Exchange(frame), fw::wire::BuildReply(Bytes{5, 'B'}, false));
}

TEST(LineBehaviour, TwoRequestsInOneWriteGetTwoRepliesInOrder) {
  LineBench b(OneUnit(), 19200);
  Bytes two = fw::wire::BuildRequest(Ping(5), false);
  Bytes second = fw::wire::BuildRequest(Rq(5, 0x101B), false);
  // Both frames go out in one write, and the replies must come back in request order, back to
  // back.
  two.insert(two.end(), second.begin(), second.end());
  Bytes expected = fw::wire::BuildReply(Bytes{5, 'B'}, false);
  Bytes r2 = fw::wire::BuildReply(Bytes{5, 0x45, 0x10, 0x1B, 5}, false);
  expected.insert(expected.end(), r2.begin(), r2.end());
  EXPECT_EQ(b.Exchange(two), expected);
}

TEST(LineBehaviour, LengthFramedRequestIsAnswered) {
  LineBench b(OneUnit(), 19200);
  // The request carries the length header, but the reply is expected without one.
  Bytes reply = b.Exchange(fw::wire::BuildRequest(Rq(5, 0x101B), true));
  EXPECT_EQ(reply, fw::wire::BuildReply(Bytes{5, 0x45, 0x10, 0x1B, 5}, false));
}

TEST(LineBehaviour, BlankChipHandshakeOverTheLine) {
  sim::InstallationConfig c = OneUnit();
  c.connected.blank = true;
  LineBench b(c, 115200);
  Bytes r = b.Exchange(Bytes{'?'});
  EXPECT_EQ(std::string(r.begin(), r.end()), "Synchronized\r\n");
  const std::string sync = "Synchronized\r\n";
  r = b.Exchange(Bytes(sync.begin(), sync.end()));
  EXPECT_EQ(std::string(r.begin(), r.end()), "Synchronized\r\nOK\r\n");
}

TEST(Faults, DropTheNthReplyOfAKind) {
  sim::InstallationConfig c = OneUnit();
  // Drops the first ping reply and the second unit-information reply. Trace: ping dropped, ping
  // answered, 0x1010 answered, then dropped, then answered, for two drops in all.
  c.faults.dropReplies = {{0x1010, 2}, {sim::kKindPing, 1}};
  LineBench b(c, 19200);
  EXPECT_FALSE(b.Call(Ping(5)));
  EXPECT_TRUE(b.Call(Ping(5)));
  EXPECT_TRUE(b.Call(Rq(5, 0x1010)));
  EXPECT_FALSE(b.Call(Rq(5, 0x1010)));
  EXPECT_TRUE(b.Call(Rq(5, 0x1010)));
  EXPECT_EQ(b.installation().Stats().repliesDropped, 2u);
}

TEST(Faults, ADroppedReplyStillTakesEffect) {
  sim::InstallationConfig c = OneUnit();
  c.faults.dropReplies = {{0x1011, 1}};
  LineBench b(c, 19200);
  // The reply is lost, but the goto-boot-loader request is still carried out, so after 400 ms the
  // unit is in its boot loader.
  EXPECT_FALSE(b.Call(Rq(5, 0x1011)));
  b.Wait(400);
  EXPECT_EQ(b.installation().Connected().State(), sim::UnitState::BootLoader);
}

TEST(Faults, PowerLossAtARequestAndAtATime) {
  sim::InstallationConfig c = OneUnit();
  // Power goes at the first goto-boot-loader request, before any reply. The test expects Off at
  // once and the boot window 300 ms later.
  c.faults.powerLosses = {{0x1011, 1, 0, 300}};
  LineBench b(c, 19200);
  EXPECT_FALSE(b.Call(Rq(5, 0x1011))) << "power lost before the reply";
  EXPECT_EQ(b.installation().Connected().State(), sim::UnitState::Off);
  b.Wait(300);
  EXPECT_EQ(b.installation().Connected().State(), sim::UnitState::BootWindow);
  b.Wait(1000);
  EXPECT_EQ(b.Call(Ping(5)), (Bytes{5, 'B'}));

  sim::InstallationConfig d = OneUnit();
  // This loss is tied to time instead: the unit answers before 100 ms, is silent after, and is
  // still off a minute later.
  d.faults.powerLosses = {{0, 0, 100, 0}};
  LineBench dead(d, 19200);
  EXPECT_TRUE(dead.Call(Ping(5)));
  dead.Wait(100);
  EXPECT_FALSE(dead.Call(Ping(5)));
  dead.Wait(60'000);
  EXPECT_EQ(dead.installation().Connected().State(), sim::UnitState::Off);
}

TEST(Faults, SilenceForAWhile) {
  sim::InstallationConfig c = OneUnit();
  // Silent for the first 500 ms, answering after that.
  c.faults.silences = {{0, 500}};
  LineBench b(c, 19200);
  EXPECT_FALSE(b.Call(Ping(5)));
  b.Wait(500);
  EXPECT_TRUE(b.Call(Ping(5)));
}

// A fixed conversation on a noisy line: every byte that came back and
// every line of the installation's log.
std::string NoisyRun(uint64_t seed) {
  // All three kinds of line noise at 1% each, driven by the seed.
  sim::InstallationConfig c = ThreeRemotes();
  c.faults.seed = seed;
  c.faults.lossRate = 0.01;
  c.faults.corruptRate = 0.01;
  c.faults.insertRate = 0.01;
  LineBench b(c, 19200);
  std::string transcript;
  const Bytes calls[] = {Ping(5), Rq(5, 0x1010), Rq(5, 0x1014), Rq(5, 0x1015), Rq(5, 0x1017), Rq(3, 0x1010)};
  int good = 0;
  // 120 exchanges, each of the six calls 20 times; the sixth call goes to the remote at address 3.
  for (int i = 0; i < 120; ++i) {
    Bytes reply = b.Exchange(fw::wire::BuildRequest(calls[i % 6], false), 100);
    if (fw::wire::ParseFrame(reply.data(), reply.size())) ++good;
    // Each reply is stamped with the virtual time, so a change in timing alone also changes the
    // transcript.
    transcript += std::to_string(b.clock.NowNs()) + " " + sim::Hex(reply) + "\n";
  }
  for (const std::string& line : b.log) transcript += line + "\n";
  // The run must be noisy enough to inject faults yet still usable: more than 30 good replies, but
  // fewer than all 120.
  EXPECT_GT(b.installation().Stats().faultsInjected, 10u);
  EXPECT_GT(good, 30);
  EXPECT_LT(good, 120);
  return transcript;
}

TEST(Faults, ANoisyRunReproducesBitForBitFromItsSeed) {
  const std::string first = NoisyRun(42);
  EXPECT_EQ(NoisyRun(42), first);
  // A different seed must change the transcript, which shows the seed is what drives the faults.
  EXPECT_NE(NoisyRun(43), first);
}

TEST(InProcessDriver, AnInPlaceRateChangeCostsAtMostTheFirstByte) {
  sim::InstallationConfig c = OneUnit();
  c.connected.startState = sim::UnitState::BootLoader;
  LineBench b(c, 9600);
  EXPECT_TRUE(b.Call(Rq(1, 0x1012)));
  // The host changes its rate in place without reopening the port.
  b.Configure(115200);
  // The first call after the change may lose its first byte, so its result is not checked.
  b.Call(Rq(1, 0x1012));
  EXPECT_TRUE(b.Call(Rq(1, 0x1012)));
  // The driver counts bytes lost to in-place rate changes; there may be at most one.
  EXPECT_LE(b.driver.LostToRateChanges(), 1u);
}

}  // namespace
}  // namespace simtest
