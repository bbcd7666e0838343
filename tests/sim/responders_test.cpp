// Request bytes in, reply bytes out: every responder of the stand-in unit
// against the reply layouts, written out byte by byte.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "bench.h"

namespace simtest {
namespace {

// Splits on whitespace and reads each word as hex. An empty string gives no bytes, and std::stoul
// throws on a word that is not hex.
Bytes FromHex(const std::string& text) {
  Bytes b;
  std::istringstream in(text);
  std::string w;
  while (in >> w) b.push_back(uint8_t(std::stoul(w, nullptr, 16)));
  return b;
}

// A KX2 transmitter with every identity field set to a value of its own.
sim::UnitConfig Kx2() {
  // Worked: card 648 is 02 88, circuit 6 is 00 06, software 611 is 02 63, build increment 3 is 03
  // and variant 'b' is 62. Together they make the unit-information reply 02 88 00 06 02 63 03 62.
  // Serial number 104233 is 0x019729, which appears as 00 01 97 29.
  sim::UnitConfig u;
  u.unitId = 5;
  u.modbusAddress = 5;
  u.card = 648;
  u.circuit = 6;
  u.issueLetter = 1;
  u.issueNumber = 2;
  u.product = 61;
  u.mcuType = 4;
  u.bootLoaderVersion = 4;
  u.bootLoaderRelease = 23;
  u.bootFlags = 0x02;
  u.bootLoaderBufferSize = 512;
  u.programmerBufferSize = 1024;
  u.programmerVersion = 0x0102;
  u.softwareVersion = 611;
  u.softwareRelease = 4;
  u.softwareVariant = 'b';
  u.buildIncrement = 3;
  u.softwareFlags = 0x01;
  u.serialNumber = 104233;
  u.buildTime = {23, 4, 17, 9, 5, 0};
  u.informationText = "KX2 Line 3";
  u.maskFt = 0x1111;
  u.maskRt = 0x2222;
  u.maskNew = 0x3333;
  u.softwareChecksum = 0x12345678;
  u.softwareCrc = 0xABCD;
  u.virtualCom = true;
  u.debugLogs = {0x0101, 0x0102};
  u.rate = 115200;
  // With readyMs 0 the ready call answers 01 at once; the row that sets 1500 gets 00.
  u.readyMs = 0;
  return u;
}

sim::InstallationConfig Installation() {
  sim::InstallationConfig c;
  c.connected = Kx2();
  // Fields not set here keep their UnitConfig defaults. r9 and r12 are copies of r7 with new ids,
  // and r12, on port 2, starts in its boot loader, which keeps it off the remote list 02 07 09.
  sim::UnitConfig r7;
  r7.unitId = 7;
  r7.card = 649;
  r7.circuit = 2;
  r7.softwareVersion = 605;
  r7.buildIncrement = 1;
  r7.softwareVariant = 0;
  r7.port = 1;
  sim::UnitConfig r9 = r7;
  r9.unitId = 9;
  sim::UnitConfig r12 = r7;
  r12.unitId = 12;
  r12.port = 2;
  r12.startState = sim::UnitState::BootLoader;
  c.remotes = {r7, r9, r12};
  // Port 2's 38400 is the 00 00 96 00 the proxy search reports. With r12 removed, the search finds
  // r7 on port 1 and reports 00 01 C2 00, which is 115200.
  c.portRates = {{1, 115200}, {2, 38400}};
  return c;
}

struct Row {
  const char* name;
  std::function<void(sim::InstallationConfig&)> setup;
  Bytes request;
  const char* reply;  // hex; empty: no reply at all
  // Defaults to 115200, the rate Kx2 uses; the boot-loader rows override it.
  uint32_t baud = 115200;
};

// Each row builds its own installation and bench, so no row can affect another. Replies are
// compared as hex text so a mismatch prints readably.
void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::InstallationConfig config = Installation();
    // Setup runs before the bench is built, so the change is in place from the unit's start.
    if (row.setup) row.setup(config);
    DirectBench bench(config);
    auto reply = bench.Call(row.request, row.baud);
    if (std::string(row.reply).empty()) {
      // The streamed message is built only when the expectation fails, that is, only when a reply
      // is present.
      EXPECT_FALSE(reply) << "unexpected reply " << sim::Hex(*reply);
    } else {
      ASSERT_TRUE(reply);
      EXPECT_EQ(sim::Hex(*reply), sim::Hex(FromHex(row.reply)));
    }
  }
}

// nullptr converts to an empty std::function, which RunRows skips.
const auto kNone = nullptr;

// The byte after the code in the advanced information counts what follows. 0x25 is 37: 33 fixed
// bytes plus the optional 05 01 00 62. The rows with advancedExtra set to 0 and 2 get 0x21 and
// 0x23, and extended information does the same with 0x18 plus 3 giving 0x1B.
TEST(Responders, UnitSoftware) {
  RunRows({
      {"ping at its id", kNone, Ping(5), "05 42"},
      {"ping at 240", kNone, Ping(0xF0), "F0 42"},
      {"unit information", kNone, Rq(5, 0x1010), "05 45 10 10 02 88 00 06 02 63 03 62"},
      {"unit information asked at 240 echoes 240", kNone, Rq(0xF0, 0x1010), "F0 45 10 10 02 88 00 06 02 63 03 62"},
      {"advanced information", kNone, Rq(5, 0x1014),
       "05 45 10 14 25 00 04 04 17 02 88 00 06 01 02 02 63 04 03 17 04 11 09 05 00 12 34 56 78 AB CD"
       " 00 01 97 29 00 3D 05 01 00 62"},
      {"extended information", kNone, Rq(5, 0x1015),
       "05 45 10 15 18 01 11 11 22 22 33 33 00 01 97 29 00 00 00 00 00 00 00 17 04 11 09 05 00 0A"},
      {"information text", kNone, Rq(5, 0x1016), "05 45 10 16 4B 58 32 20 4C 69 6E 65 20 33"},
      {"goto boot loader", kNone, Rq(5, 0x1011), "05 45 10 11"},
      {"remote units running their software", kNone, Rq(5, 0x1017), "05 45 10 17 02 07 09"},
      {"reset system", kNone, Rq(5, 0x1018), "05 45 10 18"},
      {"modbus address", kNone, Rq(5, 0x101B), "05 45 10 1B 05"},
      {"virtual COM port", kNone, Rq(5, 0x101C), "05 45 10 1C 01"},
      {"unit baud rate", kNone, Rq(5, 0x1030, {0x00, 0x00, 0xE1, 0x00}), "05 45 10 30"},
      {"reset", kNone, Rq(5, 0x1032), "05 45 10 32"},
      {"ready", kNone, Rq(5, 0x1033), "05 45 10 33 01"},
      {"debug logs", kNone, Rq(5, 0x1034), "05 45 10 34 02 01 01 01 02"},
      {"proxy search finds the unit in its boot loader", kNone, Rq(5, 0x103C), "05 45 10 3C 00 02 00 00 96 00 01 01"},
      {"proxy rate", kNone, Rq(5, 0x103D, {0x02, 0x00, 0x00, 0x25, 0x80}), "05 45 10 3D 02 00 00 25 80 00"},
      {"proxy rate on a port without units", kNone, Rq(5, 0x103D, {0x03, 0x00, 0x00, 0x25, 0x80}),
       "05 45 10 3D 03 00 00 25 80 01"},
      {"proxy rate outside the table", kNone, Rq(5, 0x103D, {0x02, 0x00, 0x01, 0xF4, 0x00}),
       "05 45 10 3D 02 00 01 F4 00 01"},
      {"proxy open", kNone, Rq(5, 0x103E), "05 45 10 3E 00"},
      {"proxy close", kNone, Rq(5, 0x103F), "05 45 10 3F 00"},
      {"remote unit through the connected unit", kNone, Rq(7, 0x1010), "07 45 10 10 02 89 00 02 02 5D 01 FF"},
      {"remote unit in its boot loader is not on the list nor reachable", kNone, Rq(12, 0x1010), ""},
      {"an address nobody has", kNone, Rq(8, 0x1010), ""},
      {"an unknown request code", kNone, Rq(5, 0x10FF), ""},
      {"boot-loader calls are not the software's", kNone, Rq(1, 0x1012), ""},
      {"request with a wrong length", kNone, Rq(5, 0x1010, {0x00}), ""},
      {"not at 240 when so configured", [](auto& c) { c.connected.answersF0 = false; }, Ping(0xF0), ""},
      {"software before 6.00: product number in the last word", [](auto& c) { c.connected.softwareVersion = 520; },
       Rq(5, 0x1010), "05 45 10 10 02 88 00 06 02 08 00 3D"},
      {"software before 6.00: no advanced information", [](auto& c) { c.connected.softwareVersion = 599; },
       Rq(5, 0x1014), ""},
      {"software before 6.00: no remote list", [](auto& c) { c.connected.softwareVersion = 599; }, Rq(5, 0x1017), ""},
      {"software before 6.06: no virtual-COM call", [](auto& c) { c.connected.softwareVersion = 605; }, Rq(5, 0x101C),
       ""},
      {"no variant goes out as 255", [](auto& c) { c.connected.softwareVariant = 0; }, Rq(5, 0x1010),
       "05 45 10 10 02 88 00 06 02 63 03 FF"},
      {"advanced information without optional bytes", [](auto& c) { c.connected.advancedExtra = 0; }, Rq(5, 0x1014),
       "05 45 10 14 21 00 04 04 17 02 88 00 06 01 02 02 63 04 03 17 04 11 09 05 00 12 34 56 78 AB CD"
       " 00 01 97 29 00 3D"},
      {"advanced information with two optional bytes", [](auto& c) { c.connected.advancedExtra = 2; }, Rq(5, 0x1014),
       "05 45 10 14 23 00 04 04 17 02 88 00 06 01 02 02 63 04 03 17 04 11 09 05 00 12 34 56 78 AB CD"
       " 00 01 97 29 00 3D 05 01"},
      {"extended information with more bytes than the layout", [](auto& c) { c.connected.extendedExtra = 3; },
       Rq(5, 0x1015),
       "05 45 10 15 1B 01 11 11 22 22 33 33 00 01 97 29 00 00 00 00 00 00 00 17 04 11 09 05 00 0A E0 E1 E2"},
      {"no information text", [](auto& c) { c.connected.informationText.clear(); }, Rq(5, 0x1015),
       "05 45 10 15 18 00 11 11 22 22 33 33 00 01 97 29 00 00 00 00 00 00 00 17 04 11 09 05 00 00"},
      {"not ready right after its start", [](auto& c) { c.connected.readyMs = 1500; }, Rq(5, 0x1033),
       "05 45 10 33 00"},
      {"no debug logs", [](auto& c) { c.connected.debugLogs.clear(); }, Rq(5, 0x1034), "05 45 10 34 00"},
      {"proxy search with no remote units", [](auto& c) { c.remotes.clear(); }, Rq(5, 0x103C),
       "05 45 10 3C 01 00 00 00 00 00 00 00"},
      {"proxy search finds a unit running its software", [](auto& c) { c.remotes.pop_back(); }, Rq(5, 0x103C),
       "05 45 10 3C 00 01 00 01 C2 00 07 00"},
      {"proxy open refused with no remote units", [](auto& c) { c.remotes.clear(); }, Rq(5, 0x103E), "05 45 10 3E 01"},
      {"no proxy calls on a unit that is no proxy", [](auto& c) { c.proxy = false; }, Rq(5, 0x103E), ""},
  });
}

TEST(Responders, UnitBaudRateLimits) {
  // Same big-endian packing as Rate4 in the installation tests.
  auto rate = [](uint32_t r) {
    return Bytes{uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)};
  };
  // Returns a setup that sets both fields. 6.06 release 34 takes 230400 but refuses 460800, while
  // release 35 takes 460800.
  auto version = [](int16_t v, int8_t release) {
    return [=](sim::InstallationConfig& c) {
      c.connected.softwareVersion = v;
      c.connected.softwareRelease = release;
    };
  };
  // An mcuType of 2 tops out at 115200 in these rows.
  auto h8s = [](sim::InstallationConfig& c) { c.connected.mcuType = 2; };
  // A refused rate gets no reply at all, not an error reply; 128000 is refused whatever the
  // version.
  RunRows({
      {"460800 refused by 6.06 release 34", version(606, 34), Rq(5, 0x1030, rate(460800)), ""},
      {"230400 taken by 6.06 release 34", version(606, 34), Rq(5, 0x1030, rate(230400)), "05 45 10 30"},
      {"460800 taken by 6.06 release 35", version(606, 35), Rq(5, 0x1030, rate(460800)), "05 45 10 30"},
      {"921600 taken by 6.11", version(611, 0), Rq(5, 0x1030, rate(921600)), "05 45 10 30"},
      {"230400 refused by an H8S unit", h8s, Rq(5, 0x1030, rate(230400)), ""},
      {"115200 taken by an H8S unit", h8s, Rq(5, 0x1030, rate(115200)), "05 45 10 30"},
      {"a rate outside the table", kNone, Rq(5, 0x1030, rate(128000)), ""},
  });
}

void InBootLoader(sim::InstallationConfig& c) { c.connected.startState = sim::UnitState::BootLoader; }

TEST(Responders, BootLoader) {
  // An older boot loader: its buffer size 128 comes back as 00 80 only under the old code, and the
  // release call goes unanswered.
  auto old = [](sim::InstallationConfig& c) {
    InBootLoader(c);
    c.connected.bootLoaderRelease = 10;
    c.connected.bootLoaderBufferSize = 128;
    c.connected.bootLoaderKnowsRelease = false;
  };
  // Without valid software the release reply carries FF FF FF FF in place of the checksum 12 34 56
  // 78. Unit information then shows zeros where the software version and build were, and product
  // 61 (3D) where the variant was.
  auto noSoftware = [](sim::InstallationConfig& c) {
    InBootLoader(c);
    c.connected.softwareValid = false;
  };
  // Worked: the boot-loader buffer size of 512 is 02 00.
  std::vector<Row> rows = {
      {"version byte: MCU type high, generation low", InBootLoader, Rq(1, 0x1012), "01 45 10 12 44"},
      {"release", InBootLoader, Rq(1, 0x1013, {0x01}), "01 45 10 13 01 04 04 17 12 34 56 78 02"},
      {"release with no software: flag bit 0, no checksum", noSoftware, Rq(1, 0x1013, {0x01}),
       "01 45 10 13 01 04 04 17 FF FF FF FF 03"},
      {"unit information from the boot loader", InBootLoader, Rq(1, 0x1010), "01 45 10 10 02 88 00 06 02 63 03 62"},
      {"unit information with no software", noSoftware, Rq(1, 0x1010), "01 45 10 10 02 88 00 06 00 00 00 3D"},
      {"buffer size", InBootLoader, Rq(1, 0x101F), "01 45 10 1F 02 00"},
      {"old buffer-size code is not a new boot loader's", InBootLoader, Rq(1, 0x1091), ""},
      {"transfer to RAM program", InBootLoader, Rq(1, 0x1022, {0x00, 0x01, 0x00, 0x00}), "01 45 10 22"},
      {"programmer baud rate", InBootLoader, Rq(1, 0x1023, {0x06}), "01 45 10 23"},
      {"old programmer-rate code is not a new boot loader's", InBootLoader, Rq(1, 0x1090, {0x06}), ""},
      {"programmer rate index outside the table", InBootLoader, Rq(1, 0x1023, {0x09}), ""},
      {"reset", InBootLoader, Rq(1, 0x1032), "01 45 10 32"},
      {"ping at address 1", InBootLoader, Ping(1), "01 42"},
      {"write RAM", InBootLoader, Rq(1, 0x1020, {0x00, 0x00, 0x10, 0x00, 0x03, 0xAA, 0xBB, 0xCC}),
       "01 45 10 20 00 00 10 00 03"},
      {"examine RAM never written", InBootLoader, Rq(1, 0x1021, {0x00, 0x00, 0x10, 0x00, 0x02}),
       "01 45 10 21 00 00 10 00 02 00 00"},
      {"software calls are not the boot loader's", InBootLoader, Rq(1, 0x1014), ""},
      {"its software's address is not answered", InBootLoader, Rq(5, 0x1010), ""},
      {"programmer calls are not the boot loader's", InBootLoader, Rq(1, 0x1031), ""},
      {"old boot loader: old buffer-size code", old, Rq(1, 0x1091), "01 45 10 91 00 80"},
      {"old boot loader: new buffer-size code refused", old, Rq(1, 0x101F), ""},
      {"old boot loader: old programmer-rate code", old, Rq(1, 0x1090, {0x09}), "01 45 10 90"},
      {"old boot loader does not know the release call", old, Rq(1, 0x1013, {0x01}), ""},
  };
  // All boot-loader rows go out at 9600, a rate the boot loader hears.
  for (Row& r : rows) r.baud = 9600;
  RunRows(rows);
}

void InProgrammer(sim::InstallationConfig& c) { c.connected.startState = sim::UnitState::Programmer; }

// The programmer answers at the default 115200. Its buffer size of 1024 is 04 00 under both codes,
// and version 0x0102 is 01 02.
TEST(Responders, FlashProgrammer) {
  RunRows({
      {"buffer size", InProgrammer, Rq(1, 0x101F), "01 45 10 1F 04 00"},
      {"buffer size, old code", InProgrammer, Rq(1, 0x1091), "01 45 10 91 04 00"},
      {"version", InProgrammer, Rq(1, 0x1031), "01 45 10 31 01 02"},
      {"configure", InProgrammer, Rq(1, 0x103B, {0x01}), "01 45 10 3B"},
      {"erase range", InProgrammer, Rq(1, 0x1035, {0x00, 0x00, 0x40, 0x00, 0x00, 0x07, 0xFF, 0xFF}), "01 45 10 35"},
      {"erase FMS", InProgrammer, Rq(1, 0x1036, {0x01, 'F', 'M', 'S'}), "01 45 10 36 00 01"},
      {"erase FMS without its signature", InProgrammer, Rq(1, 0x1036, {0x01, 'F', 'M', 'X'}), "01 45 10 36 01 01"},
      {"reset programmer", InProgrammer, Rq(1, 0x1033), "01 45 10 33"},
      {"programmer baud rate", InProgrammer, Rq(1, 0x1023, {0x07}), "01 45 10 23"},
      {"examine", InProgrammer, Rq(1, 0x1021, {0x00, 0x00, 0x00, 0x00, 0x01}), "01 45 10 21 00 00 00 00 01 00"},
      {"reset", InProgrammer, Rq(1, 0x1032), "01 45 10 32"},
      {"no ping in the programmer", InProgrammer, Ping(1), ""},
  });
}

TEST(Responders, LargeRamBlockThenExamineIt) {
  sim::InstallationConfig c = Installation();
  InBootLoader(c);
  DirectBench bench(c);
  // Four address bytes, then a two-byte count of 0x0400 (1024), then the data.
  Bytes args{0x00, 0x00, 0x40, 0x00, 0x04, 0x00};  // address 0x4000, 1024 bytes
  for (int i = 0; i < 1024; ++i) args.push_back(uint8_t(i * 7));
  EXPECT_EQ(bench.Call(Rq(1, 0x1024, args), 9600), (Bytes{1, 0x45, 0x10, 0x24, 0x00, 0x00, 0x40, 0x00, 0x04, 0x00}));
  // 0x43FE is 1022 bytes into the block. The three bytes read are data bytes 1022 and 1023, which
  // are (1022*7) mod 256 = 242 and (1023*7) mod 256 = 249, then the never-written byte at 0x4400,
  // which reads 0.
  auto r = bench.Call(Rq(1, 0x1021, {0x00, 0x00, 0x43, 0xFE, 3}), 9600);
  ASSERT_TRUE(r);
  // The data starts at offset 9: address, 0x45, two code bytes, four address bytes and the count.
  EXPECT_EQ(Bytes(r->begin() + 9, r->end()), (Bytes{uint8_t(1022 * 7), uint8_t(1023 * 7), 0x00}));
}

TEST(Responders, BlankChipRomLoaderHandshake) {
  sim::InstallationConfig c = Installation();
  c.connected.blank = true;
  DirectBench bench(c);
  // Packets mean nothing to the ROM loader.
  EXPECT_TRUE(bench.Raw(fw::wire::BuildRequest(Rq(1, 0x1012), false), 115200).empty());
  const std::string sync = "Synchronized\r\n";
  // A single '?' gets the synchronise line; echoing that line gets it back followed by OK.
  Bytes reply = bench.Raw(Bytes{'?'}, 115200);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), sync);
  reply = bench.Raw(Bytes(sync.begin(), sync.end()), 115200);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "Synchronized\r\nOK\r\n");
}

TEST(Responders, BlankChipAnswersAQuestionMarkAtAnyRateAndStaysThere) {
  sim::InstallationConfig c = Installation();
  c.connected.blank = true;
  DirectBench bench(c);
  Bytes reply = bench.Raw(Bytes{'?'}, 9600);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "Synchronized\r\n");
  // The reply goes out at the rate the '?' arrived at, and the handshake then stays at that rate.
  EXPECT_EQ(bench.outRate.baud, 9600u);
  const std::string sync = "Synchronized\r\n";
  // The echoed line at another rate is garbage to it.
  EXPECT_TRUE(bench.Raw(Bytes(sync.begin(), sync.end()), 115200).empty());
}

TEST(Responders, BlankChipStillSynchronisesAfterStrayBytes) {
  const std::string sync = "Synchronized\r\n";
  struct Case {
    const char* what;
    Bytes stray;
  };
  // Each case uses a fresh bench, feeds in the stray bytes and ignores what comes back, then runs
  // the normal handshake.
  for (const Case& c : {
           Case{"a packet with a \"?\" inside it", Bytes{0x05, 0x45, 0x10, 0x3F, 0x12, 0x34}},
           Case{"a half echoed line", Bytes{'?', 'S', 'y', 'n'}},
           Case{"a wrong line", Bytes{'?', 'H', 'i', '\r', '\n'}},
       }) {
    SCOPED_TRACE(c.what);
    sim::InstallationConfig config = Installation();
    config.connected.blank = true;
    DirectBench bench(config);
    bench.Raw(c.stray, 115200);
    Bytes reply = bench.Raw(Bytes{'?'}, 115200);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), sync);
    reply = bench.Raw(Bytes(sync.begin(), sync.end()), 115200);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "Synchronized\r\nOK\r\n");
  }
}

TEST(Responders, BlankChipWithoutTheEchoedLineDoesNotSynchronise) {
  sim::InstallationConfig c = Installation();
  c.connected.blank = true;
  DirectBench bench(c);
  // After the '?', any line other than the echoed one gets no reply.
  bench.Raw(Bytes{'?'}, 115200);
  const std::string other = "Hello\r\n";
  EXPECT_TRUE(bench.Raw(Bytes(other.begin(), other.end()), 115200).empty());
}

}  // namespace
}  // namespace simtest
