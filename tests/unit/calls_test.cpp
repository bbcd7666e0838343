/*
 * Drives each call of the fw catalogue through a Bench. The Bench holds a scripted unit that
 * records every request it hears, with its address, code, arguments, baud rate, parity and time.
 * The unit answers through handlers registered per call code. Handlers build replies with Echo,
 * which puts the request's four header bytes (the code in bytes 2 and 3) before the given fields.
 * Tests can then corrupt a single header or field byte and check that a call rejects the reply and
 * spends its whole attempt budget. After each call the tests compare the requests heard, the
 * fields the call changed, the link's final rate, parity and reply time-out, and the text Take
 * returns, with most table cases getting a fresh Bench so nothing carries over.
 */
#include "unit/calls.h"

#include <gtest/gtest.h>

#include "scripted_unit.h"

namespace {

using unittest::Bench;
using unittest::Echo;
using unittest::Heard;
using unittest::PutU16;
using unittest::PutU32;
using Answer = std::optional<std::vector<uint8_t>>;

// Builds a unit running its own software with the given id, software version and release; MCU type
// defaults to 5, and cases named H8S2145 pass 2 instead; fields not set keep UnitInfo's defaults.
fw::UnitInfo Running(uint8_t id, int16_t version, int8_t release = 0, int8_t mcu = 5) {
  fw::UnitInfo u;
  u.Mode = fw::modeCorvanta;
  u.UnitId = id;
  u.SoftwareVersion = version;
  u.SoftwareRelease = release;
  u.McuType = mcu;
  return u;
}

// Builds a unit in a boot mode, the boot loader unless another mode is given, always with unit id
// 1; only BootLoaderRelease is set, so SoftwareVersion keeps its default.
fw::UnitInfo InBootLoader(int8_t release, uint8_t mode = fw::modeCorvantaBootLoader, int8_t mcu = 5) {
  fw::UnitInfo u;
  u.Mode = mode;
  u.UnitId = 1;
  u.BootLoaderRelease = release;
  u.McuType = mcu;
  return u;
}

// The log's text after its filter, time stamps included.
struct LogText : fw::LogSink {
  // Appends every chunk in order while the sink is attached, so the tail of text shows the last
  // line ends written.
  void Put(std::string_view bytes) override { text += bytes; }
  std::string text;
};

// Counts non-overlapping occurrences, because each search restarts just past the previous match:
// Count("aaaa", "aa") is 2, not 3.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// --- The request every call builds ---

TEST(Request, HeaderAndBigEndianArguments) {
  // Checks three things: the wire form of a request, big-endian packing of every argument type,
  // and that a reply is accepted only when the reader consumes exactly its fields and returns
  // true.
  Bench b;
  const uint8_t data[] = {0xAA, 0xBB};
  // Argument bytes: U8 1 + U16 2 + U32 4 + Bytes 2 + Text 3 (no terminator, as the args check
  // below shows) = 12, after a 4-byte header.
  fw::Request request = fw::Request(0x21, 0x1234).U8(1).U16(0x0203).U32(0x04050607).Bytes(data, 2).Text("FMS");
  EXPECT_EQ(request.Length(), 4 + 12);
  b.unit.SetArgBytes(0x1234, 12);
  // The 8 reply fields: 0x80,0x01 read as a signed big-endian 16-bit value give 0x8001 = -32767,
  // the next four give 0xFFFEFDFC, and 9 and 8 are left for Read.
  b.unit.On(0x1234, [](const Heard& h) { return Echo(h, {0x80, 0x01, 0xFF, 0xFE, 0xFD, 0xFC, 9, 8}); });
  int16_t i16 = 0;
  uint32_t u32 = 0;
  uint8_t tail[2] = {};
  EXPECT_TRUE(b.rpc.Exchange(request, 12, [&](fw::Reply& r) {
    i16 = r.I16();
    u32 = r.U32();
    r.Read(tail, 2);
    return true;
  }));
  // One request heard, so the well-formed exchange succeeded on its first attempt.
  ASSERT_EQ(b.unit.heard.size(), 1u);
  EXPECT_EQ(b.unit.heard[0].address, 0x21);
  EXPECT_EQ(b.unit.heard[0].args, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 0xAA, 0xBB, 'F', 'M', 'S'}));
  EXPECT_EQ(i16, -32767);
  EXPECT_EQ(u32, 0xFFFEFDFCu);
  EXPECT_EQ(tail[0], 9);
  EXPECT_EQ(tail[1], 8);
  // Reading one byte too few or too many fails the reply.
  for (int skip : {7, 9}) {
    // Skipping 7 of the 8 field bytes leaves one unread, and skipping 9 reads past the end; either
    // way Exchange returns false.
    EXPECT_FALSE(b.rpc.Exchange(request, 12, [&](fw::Reply& r) {
      r.Skip(skip);
      return true;
    })) << skip;
  }
  // The reader can refuse an intact reply.
  EXPECT_FALSE(b.rpc.Exchange(request, 12, [&](fw::Reply& r) {
    // All 8 bytes are consumed here, so only the reader's false fails the exchange.
    r.Skip(8);
    return false;
  }));
}

// --- Ping, GetModbusAddress, IsVComPort ---

TEST(Ping, AnswersOnlyWithTheSameAddressAndB) {
  // Ping makes one attempt per call: the unit answers only at address 7, and the two calls are
  // heard twice in all.
  Bench b;
  b.unit.AnswerPings(7);
  EXPECT_TRUE(fw::Ping(b.rpc, 7));
  EXPECT_FALSE(fw::Ping(b.rpc, 8));
  EXPECT_EQ(b.unit.Pings(), 2u);
  EXPECT_EQ(b.Take(), "");  // no trace of its own
}

TEST(GetModbusAddress, WritesTheAddressOnlyOnSuccess) {
  // GetModbusAddress sends to the unit's own id (240) and logs the address in decimal and then
  // hex, as in 17 = 0x11.
  Bench b;
  b.unit.On(0x101B, [](const Heard& h) { return Echo(h, {17}); });
  fw::UnitInfo u = Running(240, 611);
  uint8_t address = 0;
  EXPECT_TRUE(fw::GetModbusAddress(b.rpc, u, address));
  EXPECT_EQ(address, 17);
  EXPECT_EQ(b.unit.heard.at(0).address, 240);
  EXPECT_EQ(b.Take(), "RPC: GetModbusAddress\r\nCOMPLETE: ModbusAddress=17 (11)");

  // With a silent unit the output keeps its old value 3, and 1 + 4 requests heard means the
  // failing call made 4 attempts.
  b.unit.On(0x101B, [](const Heard&) -> Answer { return std::nullopt; });
  address = 3;
  EXPECT_FALSE(fw::GetModbusAddress(b.rpc, u, address));
  EXPECT_EQ(address, 3);
  EXPECT_EQ(b.unit.HeardCode(0x101B).size(), 1u + 4u);
  EXPECT_EQ(b.Take(), "RPC: GetModbusAddress\r\nFAILED");
}

TEST(IsVComPort, AsksOnlySoftwareFrom606) {
  // Columns are the mode, the software version, the flag byte the unit returns, the expected
  // result and the requests heard. Only mode 1 from version 606 is asked, and then flag 1 gives
  // true and flag 0 false.
  const struct { uint8_t mode; int16_t version; uint8_t flag; bool result; size_t asked; } cases[] = {
      {1, 606, 1, true, 1}, {1, 611, 0, false, 1}, {1, 605, 1, false, 0}, {2, 611, 1, false, 0},
  };
  for (const auto& c : cases) {
    Bench b;
    uint8_t flag = c.flag;
    b.unit.On(0x101C, [flag](const Heard& h) { return Echo(h, {flag}); });
    fw::UnitInfo u = Running(2, c.version);
    u.Mode = c.mode;
    EXPECT_EQ(fw::IsVComPort(b.rpc, u), c.result);
    EXPECT_EQ(b.unit.heard.size(), c.asked);
    if (c.asked) {
      // The trace appears only when a request is sent, with the flag printed as 0 or 1.
      EXPECT_EQ(b.Take(), std::string("RPC: IsVComPort\r\nCOMPLETE: Result=") + (c.flag ? "1" : "0"));
    }
  }
  // No handler is registered, so every attempt goes unanswered and IsVComPort spends its full 8.
  Bench b;  // silent: 8 attempts
  fw::UnitInfo u = Running(2, 611);
  EXPECT_FALSE(fw::IsVComPort(b.rpc, u));
  EXPECT_EQ(b.unit.heard.size(), 8u);
}

// --- GetBufferSize ---

TEST(GetBufferSize, AsksOnlyBootLoadersAndProgrammersThatKnowTheCall) {
  // Each case gives the unit and the code expected on the wire. Releases from 11 use 0x101F and
  // lower releases use 0x1091, except that boot loaders below 10 are not asked. Overlapped
  // transfers, MCU type 2 and running software skip the exchange entirely.
  const struct {
    const char* name;
    fw::UnitInfo unit;
    bool overlapped;
    std::optional<uint16_t> code;  // the code sent, nothing when no exchange
  } cases[] = {
      {"programmer release 10", InBootLoader(10, fw::modeFlashProgrammer), false, 0x1091},
      {"programmer release 11", InBootLoader(11, fw::modeFlashProgrammer), false, 0x101F},
      {"programmer release 3", InBootLoader(3, fw::modeFlashProgrammer), false, 0x1091},
      {"boot loader release 9", InBootLoader(9), false, std::nullopt},
      {"boot loader release 10", InBootLoader(10), false, 0x1091},
      {"boot loader release 25", InBootLoader(25), false, 0x101F},
      {"overlapped", InBootLoader(25, fw::modeFlashProgrammer), true, std::nullopt},
      {"H8S2145", InBootLoader(25, fw::modeFlashProgrammer, 2), false, std::nullopt},
      {"unit software", Running(3, 611), false, std::nullopt},
  };
  for (const auto& c : cases) {
    Bench b;
    b.rpc.bootLoaderAddress = 1;
    // 0x101F replies 0x0400 = 1024 and 0x1091 replies 0x0200 = 512, so the resulting size shows
    // which code was answered.
    b.unit.On(0x101F, [](const Heard& h) { return Echo(h, {0x04, 0x00}); });
    b.unit.On(0x1091, [](const Heard& h) { return Echo(h, {0x02, 0x00}); });
    fw::UnitInfo u = c.unit;
    // The size starts at 4096 so each path is seen to overwrite it.
    u.BufferSize = 4096;
    EXPECT_TRUE(fw::GetBufferSize(b.rpc, u, c.overlapped)) << c.name;
    // Cases without an exchange send nothing, still return true and set the size to 128.
    if (!c.code) {
      EXPECT_TRUE(b.unit.heard.empty()) << c.name;
      EXPECT_EQ(u.BufferSize, 128) << c.name;
      continue;
    }
    ASSERT_EQ(b.unit.heard.size(), 1u) << c.name;
    EXPECT_EQ(b.unit.heard[0].code, *c.code) << c.name;
    // The expected size is derived from the code the case expects, matching the two handlers
    // above.
    int32_t size = *c.code == 0x101F ? 1024 : 512;
    EXPECT_EQ(u.BufferSize, size) << c.name;
    EXPECT_EQ(b.Take(), "RPC: GetBufferSize\r\nCOMPLETE: Size=" + std::to_string(size)) << c.name;
  }
}

TEST(GetBufferSize, AFailureOrAnUnusableSizeKeeps128) {
  // Each reply makes GetBufferSize fail after 2 attempts. The four cases are: no answer, size 0,
  // 0x8000 (negative as a signed 16-bit value), and a good size whose echo names the other code.
  const struct { const char* name; std::function<Answer(const Heard&)> reply; } cases[] = {
      {"silent", [](const Heard&) -> Answer { return std::nullopt; }},
      {"size 0", [](const Heard& h) -> Answer { return Echo(h, {0x00, 0x00}); }},
      {"negative size", [](const Heard& h) -> Answer { return Echo(h, {0x80, 0x00}); }},
      {"echoes the other code", [](const Heard& h) -> Answer {
         // Echo bytes 2 and 3 carry the call code big-endian, so overwriting them makes the echo
         // read 0x1091 while 0x101F was asked.
         auto r = Echo(h, {0x04, 0x00});
         r[3] = 0x91;
         r[2] = 0x10;
         return r;
       }},
  };
  for (const auto& c : cases) {
    Bench b;
    b.unit.On(0x101F, c.reply);
    // Programmer release 20 takes the 0x101F path, the only handler registered here.
    fw::UnitInfo u = InBootLoader(20, fw::modeFlashProgrammer);
    u.BufferSize = 4096;
    EXPECT_FALSE(fw::GetBufferSize(b.rpc, u, false)) << c.name;
    EXPECT_EQ(u.BufferSize, 128) << c.name;
    // Two requests heard, and the size falls back to 128 even though the call fails.
    EXPECT_EQ(b.unit.heard.size(), 2u) << c.name;
    EXPECT_EQ(b.Take(), "RPC: GetBufferSize") << c.name;  // no FAILED line
  }
}

// --- VerifyRamBlock ---

struct Ram {
  // Holds the expected memory image, starting at base; Examine requests are served from it at the
  // requested address minus base.
  std::vector<uint8_t> bytes;
  uint32_t base = 0x10000000;
  int corruptFor = 0;  // the first n Examine replies carry one wrong byte at 0x10000085
};

void ServeRam(Bench& b, Ram& ram) {
  // Serves Examine (0x1021). The args hold a big-endian 32-bit address and then a count byte at
  // index 4. The reply repeats those args and then count bytes of memory, so the verifier can
  // check which block came back.
  b.unit.On(0x1021, [&ram](const Heard& h) -> Answer {
    uint32_t address = h.ArgU32(0);
    uint8_t count = h.args.at(4);
    std::vector<uint8_t> f = h.args;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t v = ram.bytes.at(address - ram.base + i);
      // While corruptFor is positive, the byte at 0x10000085 is inverted, so 0x5A arrives as 0xA5.
      if (address + i == 0x10000085 && ram.corruptFor > 0) v ^= 0xFF;
      f.push_back(v);
    }
    // corruptFor drops once per reply whose block covers 0x10000085, not once per byte, so it
    // counts corrupt replies.
    if (address <= 0x10000085 && 0x10000085 < address + count && ram.corruptFor > 0) --ram.corruptFor;
    return Echo(h, f);
  });
}

TEST(VerifyRamBlock, ExaminesInBlocksOf128) {
  // 300 bytes split into 128 + 128 + 44, at 0x10000000, 0x10000080 and 0x10000100, each Examine
  // going to address 1. A clean verify prints nothing, and a length of 0 returns false.
  Bench b;
  Ram ram;
  // Multiplying by 7 makes neighbouring bytes differ, so a shifted block would not compare equal.
  for (int i = 0; i < 300; ++i) ram.bytes.push_back(uint8_t(i * 7));
  ServeRam(b, ram);
  EXPECT_TRUE(fw::VerifyRamBlock(b.rpc, ram.base, ram.bytes.data(), 300));
  auto asked = b.unit.HeardCode(0x1021);
  ASSERT_EQ(asked.size(), 3u);
  const std::pair<uint32_t, uint8_t> blocks[] = {{0x10000000, 128}, {0x10000080, 128}, {0x10000100, 44}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(asked[i].ArgU32(0), blocks[i].first);
    EXPECT_EQ(asked[i].args.at(4), blocks[i].second);
    EXPECT_EQ(asked[i].address, 1);
  }
  EXPECT_EQ(b.Take(), "");
  EXPECT_FALSE(fw::VerifyRamBlock(b.rpc, ram.base, ram.bytes.data(), 0));
}

TEST(VerifyRamBlock, DifferingDataIsReportedAndRetried) {
  // 0x10000085 lies in the second block (0x10000080 to 0x100000FF). With corruptFor 2 that block
  // fails twice and passes on its third request, giving 1 + 3 = 4 Examine requests and two logged
  // failures.
  Bench b;
  Ram ram;
  ram.bytes.assign(256, 0x5A);
  ram.corruptFor = 2;
  ServeRam(b, ram);
  EXPECT_TRUE(fw::VerifyRamBlock(b.rpc, ram.base, ram.bytes.data(), 256));
  EXPECT_EQ(b.unit.HeardCode(0x1021).size(), 4u);  // block 2 took three attempts
  EXPECT_EQ(b.Take(),
            "Examine returned different data at 10000085 got A5 expected 5A\r\nVerify error\r\n"
            "Examine returned different data at 10000085 got A5 expected 5A\r\nVerify error");

  // The same image with corruption that never ends: the first block passes once and the second
  // fails all 8 attempts, giving 1 + 8 requests and 8 Verify error lines.
  Bench c;
  ram.corruptFor = 1000;
  ServeRam(c, ram);
  EXPECT_FALSE(fw::VerifyRamBlock(c.rpc, ram.base, ram.bytes.data(), 256));
  EXPECT_EQ(c.unit.HeardCode(0x1021).size(), 1u + 8u);
  EXPECT_EQ(Count(c.console.out, "Verify error"), 8u);
}

TEST(VerifyRamBlock, AReplyForAnotherAddressOrCountIsNotAccepted) {
  // wrong 0 flips the low bit of the address's top byte, so 0x00002000 becomes 0x01002000; wrong 4
  // turns the count 16 into 17. The data stays right, yet every attempt fails and none is logged
  // as a data difference.
  for (int wrong : {0, 4}) {
    Bench b;
    std::vector<uint8_t> bytes(16, 0x11);
    b.unit.On(0x1021, [&](const Heard& h) -> Answer {
      std::vector<uint8_t> f = h.args;
      f[size_t(wrong)] ^= 0x01;
      f.insert(f.end(), 16, 0x11);
      return Echo(h, f);
    });
    EXPECT_FALSE(fw::VerifyRamBlock(b.rpc, 0x2000, bytes.data(), 16));
    EXPECT_EQ(b.unit.heard.size(), 8u);
    EXPECT_EQ(Count(b.console.out, "Verify error"), 0u);
  }
}

// --- TransferToRamProgram ---

TEST(TransferToRamProgram, CyclesEntryRate115200And9600) {
  // Entry rate 57600, with the unit following the host's rate but no handler for 0x1022, so no
  // attempt is answered.
  Bench b(57600);
  b.unit.FollowHost();
  EXPECT_FALSE(fw::TransferToRamProgram(b.rpc, 0x40000200));
  auto asked = b.unit.HeardCode(0x1022);
  // 12 attempts, cycling through the entry rate, 115200 and 9600 four times, each carrying the RAM
  // address as its first argument.
  ASSERT_EQ(asked.size(), 12u);
  const uint32_t cycle[] = {57600, 115200, 9600};
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].rate, cycle[i % 3]) << i;
    EXPECT_EQ(asked[i].ArgU32(0), 0x40000200u);
  }
  // The address is logged as $ and eight hex digits. After failing, the link returns to its entry
  // rate with a 100 ms reply time-out.
  EXPECT_EQ(b.Take(), "RPC: Transfer to RAM program at $40000200\r\nFAILED");
  EXPECT_EQ(b.link.ConnectionBaudRate, 57600);  // back where it started
  EXPECT_EQ(b.link.ReplyTimeoutMs(), 100u);
}

TEST(TransferToRamProgram, StartsWhereTheProgrammerAnswersAndWaits100ms) {
  // The programmer answers only at 9600, the third rate of the cycle, so the third attempt
  // succeeds and the link stays at 9600.
  Bench b(57600);
  b.unit.FollowHost();
  b.unit.On(0x1022, [](const Heard& h) -> Answer {
    if (h.rate != 9600) return std::nullopt;
    return Echo(h);
  });
  EXPECT_TRUE(fw::TransferToRamProgram(b.rpc, 0x1000));
  auto asked = b.unit.HeardCode(0x1022);
  ASSERT_EQ(asked.size(), 3u);
  uint64_t answeredNs = asked.back().atNs;
  // At least 100 ms (100'000'000 ns) of bench time must pass after the answered request before the
  // call returns.
  EXPECT_GE(b.clock.NowNs() - answeredNs, 100'000'000u);
  EXPECT_EQ(b.link.ConnectionBaudRate, 9600);
  EXPECT_EQ(b.Take(), "RPC: Transfer to RAM program at $00001000\r\nCOMPLETE");
}

TEST(TransferToRamProgram, ALinkThatCannotChangeEndsTheRun) {
  Bench b(57600);
  // The switch to 115200, the second rate of the cycle, is refused; the failed rate change ends
  // the run with exit code 1 instead of returning.
  b.ports.RefuseRate(1, 115200);
  EXPECT_EQ(b.ExitCode([&] { fw::TransferToRamProgram(b.rpc, 0x1000); }), 1);
  EXPECT_NE(b.console.out.find("Fatal Error: Unable to change baudrate"), std::string::npos);
}

// --- SetProgrammerBaudRate ---

TEST(SetProgrammerBaudRate, SendsTheIndexOfTheRightTable) {
  // Columns are the programmer release, MCU type, requested rate, expected code, expected table
  // index and final link rate. The old table puts 9600 to 921600 at 1 to 9, with 128000 at 6. The
  // new table lacks 128000, so 230400 is 6 and 921600 is 8. Rate 0 and MCU type 2 both end at
  // index 5, 115200, and release 10 sends 0x1090.
  const struct {
    int8_t release;
    int8_t mcu;
    int32_t rate;
    uint16_t code;
    uint8_t index;
    int32_t finalRate;
  } cases[] = {
      {14, 5, 230400, 0x1023, 7, 230400},  // old programmer table
      {15, 5, 230400, 0x1023, 6, 230400},
      {14, 5, 128000, 0x1023, 6, 128000},
      {15, 5, 921600, 0x1023, 8, 921600},
      {14, 5, 921600, 0x1023, 9, 921600},
      {10, 5, 460800, 0x1090, 8, 460800},  // release below 11: the old code
      {11, 5, 9600, 0x1023, 1, 9600},
      {20, 2, 460800, 0x1023, 5, 115200},  // H8S2145 stays at 115200 at most: no change
      {20, 5, 0, 0x1023, 5, 115200},
  };
  for (const auto& c : cases) {
    Bench b(19200);
    b.unit.FollowHost();
    b.unit.On(c.code, [](const Heard& h) { return Echo(h); });
    fw::UnitInfo u = InBootLoader(c.release, fw::modeFlashProgrammer, c.mcu);
    // The fourth argument picks the old table, true here for releases below 15.
    EXPECT_TRUE(fw::SetProgrammerBaudRate(b.rpc, u, c.rate, c.release < 15)) << int(c.release) << " " << c.rate;
    ASSERT_EQ(b.unit.heard.size(), 1u) << int(c.release) << " " << c.rate;
    EXPECT_EQ(b.unit.heard[0].code, c.code);
    // The request carries the single table index byte.
    EXPECT_EQ(b.unit.heard[0].args, std::vector<uint8_t>{c.index});
    EXPECT_EQ(b.unit.heard[0].rate, 19200u);  // first attempt at the entry rate
    // On success the link takes the final rate with parity off and a 1000 ms reply time-out.
    EXPECT_EQ(b.link.ConnectionBaudRate, c.finalRate);
    EXPECT_EQ(b.link.EvenParity, 0);
    EXPECT_EQ(b.link.ReplyTimeoutMs(), 1000u);
    std::string text = b.Take();
    EXPECT_NE(text.find("Changing programmer baud rate to " + std::to_string(c.finalRate) + "\r\nCOMPLETE"),
              std::string::npos)
        << text;
  }
}

TEST(SetProgrammerBaudRate, UnknownRateListsTheTableAndUses115200) {
  for (bool old : {false, true}) {
    // 12345 is in neither table, so the call lists the table in use (the old one includes 128000)
    // and sends index 5, which is 115200 in both tables.
    Bench b(9600);
    b.unit.FollowHost();
    b.unit.On(0x1023, [](const Heard& h) { return Echo(h); });
    fw::UnitInfo u = InBootLoader(old ? 14 : 20, fw::modeFlashProgrammer);
    EXPECT_TRUE(fw::SetProgrammerBaudRate(b.rpc, u, 12345, old));
    std::string list = old ? " 9600 19200 38400 57600 115200 128000 230400 460800 921600"
                           : " 9600 19200 38400 57600 115200 230400 460800 921600";
    EXPECT_NE(b.console.out.find("Unknown baudrate: 12345\r\nAvailable baudrates are:" + list + "\r\nUsing 115200\r\n"),
              std::string::npos);
    EXPECT_EQ(b.unit.heard.at(0).args, std::vector<uint8_t>{5});
    EXPECT_EQ(b.link.ConnectionBaudRate, 115200);
  }
}

TEST(SetProgrammerBaudRate, NoChangeAtTheCurrentRate) {
  // Rate 0 means 115200, which equals the link's rate, so no request is sent; the reply time-out
  // still ends at 1000 ms, up from 50.
  Bench b(115200);
  b.link.SetReplyTimeout(50);
  fw::UnitInfo u = InBootLoader(20, fw::modeFlashProgrammer);
  EXPECT_TRUE(fw::SetProgrammerBaudRate(b.rpc, u, 0, false));
  EXPECT_TRUE(b.unit.heard.empty());
  EXPECT_EQ(b.link.ReplyTimeoutMs(), 1000u);
  EXPECT_EQ(b.Take(), "No change - already at the specified baud rate 115200");
}

TEST(SetProgrammerBaudRate, SixteenAttemptsCycleFourRatesThenGiveUp) {
  // Without a handler all 16 attempts fail, cycling four rounds of the entry rate 19200, the
  // target 460800, 115200 and 9600.
  Bench b(19200);
  b.unit.FollowHost();
  fw::UnitInfo u = InBootLoader(20, fw::modeFlashProgrammer);
  EXPECT_FALSE(fw::SetProgrammerBaudRate(b.rpc, u, 460800, false));
  auto asked = b.unit.HeardCode(0x1023);
  ASSERT_EQ(asked.size(), 16u);
  const uint32_t cycle[] = {19200, 460800, 115200, 9600};
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i].rate, cycle[i % 4]) << i;
  // After giving up, the link is back at the entry rate and the trace ends with FAILED.
  EXPECT_EQ(b.link.ConnectionBaudRate, 19200);
  std::string text = b.Take();
  EXPECT_EQ(text.substr(text.size() - 6), "FAILED");
}

TEST(SetProgrammerBaudRate, FindsAProgrammerThatMovedWithALostReply) {
  // The programmer takes the new rate at the first request but its reply
  // is lost; the second attempt, at the new rate, is accepted.
  Bench b(19200);
  // The unit keeps its own rate instead of following the host. The first request moves it to
  // 460800 and its reply is dropped, and the second attempt, sent at 460800, is answered: 2
  // requests, and the link ends at 460800.
  b.unit.FollowHost(false);
  b.unit.SetRate(19200);
  b.unit.On(0x1023, [&b](const Heard& h) -> Answer {
    if (h.rate == 19200) {
      b.unit.SetRate(460800);
      return std::nullopt;
    }
    return Echo(h);
  });
  fw::UnitInfo u = InBootLoader(20, fw::modeFlashProgrammer);
  EXPECT_TRUE(fw::SetProgrammerBaudRate(b.rpc, u, 460800, false));
  EXPECT_EQ(b.unit.HeardCode(0x1023).size(), 2u);
  EXPECT_EQ(b.link.ConnectionBaudRate, 460800);
}

// --- SetUnitBaudRate ---

TEST(SetUnitBaudRate, RateLimitsBySoftwareAndMcu) {
  // Columns are the software version, release, MCU type, requested rate and rate used. Version 606
  // caps the rate at 230400 below release 35 and at 460800 from it. 605 caps at 230400, 607 allows
  // 921600 and MCU type 2 caps at 115200. A rate under the cap is used as given.
  const struct {
    int16_t version;
    int8_t release;
    int8_t mcu;
    int32_t asked;
    int32_t used;
  } cases[] = {
      {606, 34, 5, 460800, 230400},
      {606, 35, 5, 460800, 460800},
      {605, 99, 5, 921600, 230400},
      {607, 0, 5, 921600, 921600},
      {611, 4, 2, 460800, 115200},  // H8S2145: at most 115200, here no change
      {606, 34, 5, 57600, 57600},
  };
  for (const auto& c : cases) {
    Bench b(115200);
    b.unit.AnswerPings(4);
    // The unit switches to the requested rate only after replying, so everything after the reply
    // must go at the new rate.
    b.unit.On(0x1030, [&b](const Heard& h) {
      b.unit.MoveAfterReply(h.ArgU32(0));
      return Echo(h);
    });
    fw::UnitInfo u = Running(4, c.version, c.release, c.mcu);
    EXPECT_TRUE(fw::SetUnitBaudRate(b.rpc, u, c.asked)) << c.version << "r" << int(c.release);
    EXPECT_EQ(b.link.ConnectionBaudRate, c.used);
    EXPECT_EQ(b.link.ReplyTimeoutMs(), 1000u);
    std::string text = b.Take();
    EXPECT_NE(text.find("Corvanta baud rate " + std::to_string(c.used) + " specified"), std::string::npos) << text;
    // 115200 is the entry rate here, so those cases send nothing and report no change.
    if (c.used == 115200) {
      EXPECT_TRUE(b.unit.heard.empty());
      EXPECT_NE(text.find("No change - already at the specified baud rate"), std::string::npos);
      continue;
    }
    auto asked = b.unit.HeardCode(0x1030);
    ASSERT_EQ(asked.size(), 1u);
    // The request carries the rate as its first 32-bit argument and goes to the unit id 4.
    EXPECT_EQ(asked[0].ArgU32(0), uint32_t(c.used));
    EXPECT_EQ(asked[0].address, 4);
    // One ping is heard: the call checks the unit at the new rate after the switch.
    EXPECT_EQ(b.unit.Pings(), 1u);
    EXPECT_NE(text.find("Changing Corvanta baud rate to " + std::to_string(c.used) + "\r\nCOMPLETE"),
              std::string::npos)
        << text;
    // The unit and the link talk at the new rate.
    EXPECT_EQ(b.unit.Rate(), uint32_t(c.used));
    // The link and the unit now agree, so a fresh ping succeeds.
    EXPECT_TRUE(fw::Ping(b.rpc, 4));
  }
}

TEST(SetUnitBaudRate, UnknownRatePrintsTheListAndUses115200) {
  // With debugOn false the console holds only printed lines. At entry rate 115200 the fallback
  // equals the current rate and no request goes out; at 19200 one does.
  for (int32_t entry : {115200, 19200}) {
    Bench b(entry);
    b.unit.AnswerPings(4);
    b.unit.On(0x1030, [&b](const Heard& h) {
      b.unit.MoveAfterReply(h.ArgU32(0));
      return Echo(h);
    });
    b.options.debugOn = false;
    fw::UnitInfo u = Running(4, 611, 4);
    EXPECT_TRUE(fw::SetUnitBaudRate(b.rpc, u, 100000));
    EXPECT_EQ(b.console.out,
              "Unknown baudrate: 100000\r\nAvailable baudrates are: 9600 19200 38400 57600 115200 230400 460800 "
              "921600\r\nUsing 115200");
    EXPECT_EQ(b.link.ConnectionBaudRate, 115200);
    EXPECT_EQ(b.unit.HeardCode(0x1030).size(), entry == 115200 ? 0u : 1u);
  }
}

TEST(SetUnitBaudRate, OnlyForRunningSoftware) {
  // A unit in its boot loader is refused without a request, and the link stays at the bench's
  // 115200.
  Bench b;
  fw::UnitInfo u = InBootLoader(20);
  EXPECT_FALSE(fw::SetUnitBaudRate(b.rpc, u, 230400));
  EXPECT_TRUE(b.unit.heard.empty());
  EXPECT_EQ(b.link.ConnectionBaudRate, 115200);
}

TEST(SetUnitBaudRate, AlternatesEntryAndNewRateThenRestoresTheEntryRate) {
  // Entry 19200 with even parity. The 8 failing attempts alternate between the entry rate (parity
  // on) and 230400 (parity off), and afterwards both the rate and the parity are restored.
  Bench b(19200);
  b.unit.FollowHost();
  b.link.EvenParity = 1;
  ASSERT_TRUE(b.link.OpenPort());  // the line runs with even parity
  fw::UnitInfo u = Running(4, 611, 4);
  EXPECT_FALSE(fw::SetUnitBaudRate(b.rpc, u, 230400));
  auto asked = b.unit.HeardCode(0x1030);
  ASSERT_EQ(asked.size(), 8u);
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].rate, i % 2 ? 230400u : 19200u) << i;
    EXPECT_EQ(asked[i].parity, i % 2 == 0) << i;  // the entry rate keeps its parity, the new rate has none
  }
  // Restored entry settings after the failure.
  EXPECT_EQ(b.link.ConnectionBaudRate, 19200);
  EXPECT_EQ(b.link.EvenParity, 1);
  std::string text = b.Take();
  EXPECT_EQ(text.substr(text.size() - 6), "FAILED");
}

TEST(SetUnitBaudRate, FallsBackTo115200WhenTheUnitCannotBeReachedAtTheNewRate) {
  Bench b(19200);
  // Pings are answered at every rate except 460800. The unit moves to 460800 after replying and
  // returns to 115200 by itself 1 s later. The call must fall back to 115200, sending exactly one
  // request for it, and end with a working link there.
  b.unit.AnswerPings(4, [](const Heard& h) { return h.rate != 460800; });
  int fallbackAsked = 0;
  b.unit.On(0x1030, [&](const Heard& h) -> Answer {
    uint32_t rate = h.ArgU32(0);
    if (rate == 115200) {
      ++fallbackAsked;
      return Echo(h);
    }
    // The unit moves, but its line cannot carry the rate: after 1 s
    // without a good request it returns to 115200 by itself.
    b.unit.MoveAfterReply(rate);
    // 1'000'000'000 ns is 1 s on the bench clock.
    b.clock.ScheduleIn(1'000'000'000, [&b] { b.unit.SetRate(115200); });
    return Echo(h);
  });
  fw::UnitInfo u = Running(4, 611, 4);
  EXPECT_TRUE(fw::SetUnitBaudRate(b.rpc, u, 460800));
  EXPECT_EQ(b.unit.Pings(), 4u);
  EXPECT_EQ(fallbackAsked, 1);
  EXPECT_EQ(b.link.ConnectionBaudRate, 115200);
  EXPECT_EQ(b.link.ReplyTimeoutMs(), 1000u);
  b.options.debugOn = false;
  EXPECT_NE(b.console.out.find("-- could not connect at 460800 - falling back to 115200\r\n"), std::string::npos);
  EXPECT_TRUE(fw::Ping(b.rpc, 4));
}

TEST(SetUnitBaudRate, TheFallBackGivesUpAfter150Requests) {
  // The unit moves to 38400 and stays there, so every fallback request sent at 115200 goes
  // unheard.
  Bench b(19200);
  b.unit.On(0x1030, [&](const Heard& h) -> Answer {
    b.unit.MoveAfterReply(h.ArgU32(0));  // and never comes back
    return Echo(h);
  });
  fw::UnitInfo u = Running(4, 611, 4);
  EXPECT_FALSE(fw::SetUnitBaudRate(b.rpc, u, 38400));
  EXPECT_EQ(b.unit.HeardCode(0x1030).size(), 1u);  // the fall-back requests are garbage at 38400
  std::string text = b.Take();
  EXPECT_NE(text.find("-- could not connect at 38400 - falling back to 115200"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 6), "FAILED");
  // 150 requests at 115200, each waiting its 100 ms reply time-out.
  EXPECT_GE(b.clock.Ticks(), 15000u);
  // The upper bound of 20000 rules out a second round of 150 requests, which would reach 30000.
  EXPECT_LT(b.clock.Ticks(), 20000u);
}

// --- GetProgrammerVersion, ConfigureProgrammer, EraseRange, EraseFMS ---

TEST(ProgrammerCalls, H8S2145NeedsNoExchangeOthersSendTheirArguments) {
  // MCU types 2 and 1 need no exchange for the calls shown, all returning true with nothing heard;
  // type 7 sends all three requests.
  Bench b;
  b.rpc.bootLoaderAddress = 1;
  b.unit.On(0x1031, [](const Heard& h) { return Echo(h, {6, 1}); });
  b.unit.On(0x103B, [](const Heard& h) { return Echo(h); });
  b.unit.On(0x1035, [](const Heard& h) { return Echo(h); });
  fw::UnitInfo h8 = InBootLoader(20, fw::modeFlashProgrammer, 2);
  EXPECT_TRUE(fw::GetProgrammerVersion(b.rpc, h8));
  EXPECT_TRUE(fw::ConfigureProgrammer(b.rpc, h8, 1));
  EXPECT_TRUE(fw::EraseRange(b.rpc, h8, 0, 100));
  fw::UnitInfo h8s2148 = InBootLoader(20, fw::modeFlashProgrammer, 1);
  EXPECT_TRUE(fw::EraseRange(b.rpc, h8s2148, 0, 100));
  EXPECT_TRUE(b.unit.heard.empty());

  fw::UnitInfo lpc = InBootLoader(20, fw::modeFlashProgrammer, 7);
  EXPECT_TRUE(fw::GetProgrammerVersion(b.rpc, lpc));
  EXPECT_TRUE(fw::ConfigureProgrammer(b.rpc, lpc, 1));
  // EraseRange sends its start and then its end big-endian: 0x00010000 becomes 0,1,0,0 and
  // 0x0007FFFF becomes 0,7,FF,FF.
  EXPECT_TRUE(fw::EraseRange(b.rpc, lpc, 0x00010000, 0x0007FFFF));
  ASSERT_EQ(b.unit.heard.size(), 3u);
  EXPECT_EQ(b.unit.heard[1].args, std::vector<uint8_t>{1});
  EXPECT_EQ(b.unit.heard[2].args, (std::vector<uint8_t>{0, 1, 0, 0, 0, 7, 0xFF, 0xFF}));
  EXPECT_EQ(b.Take(),
            "RPC: GetProgrammerVersion\r\nCOMPLETE\r\nRPC: ConfigureProgrammer\r\nCOMPLETE\r\n"
            "RPC: EraseRange\r\nCOMPLETE");

  // A silent unit gives 1 earlier request + 8 attempts.
  b.unit.On(0x1035, [](const Heard&) -> Answer { return std::nullopt; });
  EXPECT_FALSE(fw::EraseRange(b.rpc, lpc, 0, 1));
  EXPECT_EQ(b.unit.HeardCode(0x1035).size(), 1u + 8u);
}

TEST(EraseFMS, AcceptsOnlyAnEchoedAreaAndReturnsTrueWhateverTheResult) {
  Bench b;
  // The reply is a result byte and then the echoed area. Result 05 is logged, but the call still
  // returns true.
  b.unit.On(0x1036, [](const Heard& h) { return Echo(h, {0x05, h.args.at(0)}); });
  fw::UnitInfo u = InBootLoader(20, fw::modeFlashProgrammer, 3);
  EXPECT_TRUE(fw::EraseFMS(b.rpc, u, 1));
  // The args are the area byte followed by the three letters FMS.
  EXPECT_EQ(b.unit.heard.at(0).args, (std::vector<uint8_t>{1, 'F', 'M', 'S'}));
  EXPECT_EQ(b.Take(), "RPC: EraseFMS\r\nCOMPLETE: Result=05");

  // The area is echoed as 2 instead of 1, so every attempt is rejected: 1 + 8 requests.
  b.unit.On(0x1036, [](const Heard& h) { return Echo(h, {0x00, uint8_t(h.args.at(0) + 1)}); });
  EXPECT_FALSE(fw::EraseFMS(b.rpc, u, 1));
  EXPECT_EQ(b.unit.HeardCode(0x1036).size(), 1u + 8u);
  EXPECT_EQ(b.Take(), "RPC: EraseFMS\r\nFAILED");

  // MCU types 0, 1, 2, 10 and 15 end the run with exit code 1 before any request is sent.
  for (int8_t mcu : std::initializer_list<int8_t>{0, 1, 2, 10, 15}) {
    Bench c;
    fw::UnitInfo v = InBootLoader(20, fw::modeFlashProgrammer, mcu);
    EXPECT_EQ(c.ExitCode([&] { fw::EraseFMS(c.rpc, v, 1); }), 1);
    EXPECT_NE(c.console.out.find("Fatal Error: Only supported on GEN3 and GEN3 chips"), std::string::npos);
    EXPECT_TRUE(c.unit.heard.empty());
  }
}

// --- Reset and ResetSystem ---

TEST(Reset, ByModeAndByWhetherTheUnitIsTheConnectedOne) {
  // Columns are the case name, unit mode, unit id, whether it answers, expected result, mode
  // afterwards, target address and attempts. With the link's current address 5, id 5 is the
  // connected unit and id 9 a remote one. Mode 1 on the connected unit drops to 0 whatever the
  // answer, while a remote unit keeps mode 1. Mode 2 goes to address 1 and ends at 0, and mode 3
  // tries 4 times and keeps its mode.
  const struct {
    const char* name;
    uint8_t mode;
    uint8_t unitId;
    bool answers;
    bool result;
    uint8_t modeAfter;
    uint8_t address;  // where the requests go
    size_t attempts;
  } cases[] = {
      {"connected unit", 1, 5, true, true, 0, 5, 1},
      {"connected unit, no answer", 1, 5, false, false, 0, 5, 8},
      {"remote unit", 1, 9, true, true, 1, 9, 1},
      {"remote unit, no answer", 1, 9, false, false, 1, 9, 8},
      {"boot loader", 2, 5, true, true, 0, 1, 1},
      {"programmer, no answer", 3, 5, false, false, 3, 1, 4},
  };
  for (const auto& c : cases) {
    Bench b;
    b.link.currentUnitAddress = 5;
    bool answers = c.answers;
    b.unit.On(0x1032, [answers](const Heard& h) -> Answer {
      if (!answers) return std::nullopt;
      return Echo(h);
    });
    fw::UnitInfo u = Running(c.unitId, 611);
    u.Mode = c.mode;
    EXPECT_EQ(fw::Reset(b.rpc, u), c.result) << c.name;
    EXPECT_EQ(u.Mode, c.modeAfter) << c.name;
    EXPECT_EQ(b.unit.heard.size(), c.attempts) << c.name;
    // Every attempt of a call goes to the same address.
    for (const Heard& h : b.unit.heard) EXPECT_EQ(h.address, c.address) << c.name;
    std::string text = b.Take();
    // Each attempt repeats the Reset trace, but exactly one COMPLETE or FAILED ends the call.
    EXPECT_EQ(Count(text, "RPC: Reset\r\n"), c.attempts) << c.name;
    EXPECT_EQ(Count(text, c.result ? "COMPLETE" : "FAILED"), 1u) << c.name;
  }
  // Modes 0 and 4 are refused without a request, and the mode is left unchanged.
  for (uint8_t mode : std::initializer_list<uint8_t>{0, 4}) {
    Bench b;
    fw::UnitInfo u = Running(5, 611);
    u.Mode = mode;
    EXPECT_FALSE(fw::Reset(b.rpc, u));
    EXPECT_EQ(u.Mode, mode);
    EXPECT_TRUE(b.unit.heard.empty());
    EXPECT_EQ(b.Take(), "Unknown unit mode");
  }
}

TEST(ResetSystem, EndsTheSoftwareWhateverTheAnswer) {
  // For a running unit Mode becomes 0 whether or not it answers, and an unanswered call spends 8
  // attempts. A boot loader ends the run with exit code 1 before any request.
  for (bool answers : {true, false}) {
    Bench b;
    if (answers) b.unit.On(0x1018, [](const Heard& h) { return Echo(h); });
    fw::UnitInfo u = Running(9, 611);
    EXPECT_EQ(fw::ResetSystem(b.rpc, u), answers);
    EXPECT_EQ(u.Mode, 0);
    EXPECT_EQ(b.unit.HeardCode(0x1018).size(), answers ? 1u : 8u);
  }
  Bench b;
  fw::UnitInfo u = InBootLoader(20);
  EXPECT_EQ(b.ExitCode([&] { fw::ResetSystem(b.rpc, u); }), 1);
  EXPECT_NE(b.console.out.find("Fatal Error: Unable to restart system"), std::string::npos);
  EXPECT_TRUE(b.unit.heard.empty());
}

// --- ListRemoteUnits and GetDebugLogs ---

TEST(ListRemoteUnits, ReadsUpTo100Addresses) {
  // The reply is a count byte followed by one-byte addresses. The output list is replaced, not
  // appended to (it starts as {1, 2}). The request goes to the link's current address 12, and n =
  // 100 is still accepted.
  for (int n : {0, 3, 100}) {
    Bench b;
    b.link.currentUnitAddress = 12;
    b.unit.On(0x1017, [n](const Heard& h) {
      std::vector<uint8_t> f = {uint8_t(n)};
      for (int i = 0; i < n; ++i) f.push_back(uint8_t(i + 20));
      return Echo(h, f);
    });
    std::vector<uint8_t> units = {1, 2};
    EXPECT_TRUE(fw::ListRemoteUnits(b.rpc, units));
    ASSERT_EQ(units.size(), size_t(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(units[size_t(i)], i + 20);
    EXPECT_EQ(b.unit.heard.at(0).address, 12);
    EXPECT_EQ(b.Take(), "RPC: ListRemoteUnits\r\nCOMPLETE: " + std::to_string(n) + " unit(s) found");
  }
}

TEST(ListRemoteUnits, MoreThan100OrAShortListFailsEveryAttempt) {
  // Counts 101 and 255 exceed 100, and count 10 is followed by only 8 addresses. Each of these
  // fails all 8 attempts and leaves the list empty.
  const struct { const char* name; int count; int sent; } cases[] = {
      {"101 units", 101, 101}, {"255 units", 255, 255}, {"count above what follows", 10, 8}};
  for (const auto& c : cases) {
    Bench b;
    b.unit.On(0x1017, [&c](const Heard& h) {
      std::vector<uint8_t> f = {uint8_t(c.count)};
      for (int i = 0; i < c.sent; ++i) f.push_back(uint8_t(i));
      return Echo(h, f);
    });
    std::vector<uint8_t> units = {1, 2};
    EXPECT_FALSE(fw::ListRemoteUnits(b.rpc, units)) << c.name;
    EXPECT_TRUE(units.empty()) << c.name;
    EXPECT_EQ(b.unit.heard.size(), 8u) << c.name;
    EXPECT_EQ(b.Take(), "RPC: ListRemoteUnits\r\nFAILED") << c.name;
  }
}

TEST(GetDebugLogs, ReadsUpTo32FileIds) {
  // The reply is a count byte followed by big-endian 16-bit ids, 0x0100, 0x0103 and so on up to 32
  // of them; the list is replaced.
  for (int n : {0, 2, 32}) {
    Bench b;
    b.unit.On(0x1034, [n](const Heard& h) {
      std::vector<uint8_t> f = {uint8_t(n)};
      for (int i = 0; i < n; ++i) PutU16(f, uint16_t(0x0100 + i * 3));
      return Echo(h, f);
    });
    fw::UnitInfo u = Running(6, 611);
    std::vector<uint16_t> ids = {9};
    EXPECT_TRUE(fw::GetDebugLogs(b.rpc, u, ids));
    ASSERT_EQ(ids.size(), size_t(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(ids[size_t(i)], 0x0100 + i * 3);
    EXPECT_EQ(b.Take(), "RPC: GetDebugLogs\r\nCOMPLETE: " + std::to_string(n) + " id(s) found");
  }
}

TEST(GetDebugLogs, ThirtyThreeIdsAreTooMany) {
  // 33 ids exceed 32, so the call fails on the first reply without retrying, clears the list and
  // writes Too many file ids at the end of the log.
  Bench b;
  b.unit.On(0x1034, [](const Heard& h) {
    std::vector<uint8_t> f = {33};
    for (int i = 0; i < 33; ++i) PutU16(f, uint16_t(i));
    return Echo(h, f);
  });
  fw::UnitInfo u = Running(6, 611);
  std::vector<uint16_t> ids = {9};
  LogText log;  // the log shows the line ends the console holds back
  b.frame.out.AttachLog(&log);
  EXPECT_FALSE(fw::GetDebugLogs(b.rpc, u, ids));
  b.frame.out.DetachLog();
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(b.unit.heard.size(), 1u);  // no retry
  const std::string tail = "Too many file ids";
  ASSERT_GE(log.text.size(), tail.size());
  EXPECT_EQ(log.text.substr(log.text.size() - tail.size()), tail);
  b.options.debugOn = false;
  EXPECT_EQ(b.Take(), "RPC: GetDebugLogs\r\nToo many file ids");
}

TEST(GetDebugLogs, OnlyForRunningSoftwareAndRetriesFourTimes) {
  Bench b;
  // A boot loader unit is refused, and its list is still cleared with no request sent.
  fw::UnitInfo boot = InBootLoader(20);
  std::vector<uint16_t> ids = {9};
  EXPECT_FALSE(fw::GetDebugLogs(b.rpc, boot, ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(b.unit.heard.empty());

  // A count byte that arrives corrupted is only a failed attempt.
  int replies = 0;
  b.unit.On(0x1034, [&replies](const Heard& h) {
    std::vector<uint8_t> f = {2, 0, 1, 0, 2};
    auto body = Echo(h, f);
    // Index 4 is the count byte, just after the 4 echoed header bytes.
    if (++replies < 3) body[4] = 40;  // a count the reply does not hold: the attempt fails
    return body;
  });
  fw::UnitInfo u = Running(6, 611);
  EXPECT_TRUE(fw::GetDebugLogs(b.rpc, u, ids));
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(replies, 3);

  // A silent unit gives 3 earlier replies + 4 attempts.
  b.unit.On(0x1034, [](const Heard&) -> Answer { return std::nullopt; });
  EXPECT_FALSE(fw::GetDebugLogs(b.rpc, u, ids));
  EXPECT_EQ(b.unit.HeardCode(0x1034).size(), 3u + 4u);
}

// --- WaitForUnit ---

TEST(WaitForUnit, ANeverReadyUnitCostsTenSecondsAndOneDotPerPoll) {
  // The unit is either silent or always answers 0 (not ready) while the bench clock runs out 10 s.
  // A silent poll costs the 200 ms pause plus the 100 ms time-out, so about 10000 / 300 ≈ 33
  // polls; an answered poll costs about 200 ms, so about 50.
  for (bool silent : {true, false}) {
    Bench b;
    if (!silent) b.unit.On(0x1033, [](const Heard& h) { return Echo(h, {0}); });
    b.options.debugOn = false;
    fw::UnitInfo u = Running(6, 611);
    LogText log;
    b.frame.out.AttachLog(&log);
    uint32_t start = b.clock.Ticks();
    fw::WaitForUnit(b.rpc, u);
    uint32_t took = b.clock.Ticks() - start;
    b.frame.out.DetachLog();
    // The log holds the Debug line: "FAILED" follows the last dot.
    EXPECT_NE(log.text.find(".FAILED\r\n"), std::string::npos);
    size_t polls = b.unit.HeardCode(0x1033).size();
    EXPECT_GE(took, 10000u);
    // 10 s plus less than 400 ms, which leaves room for the poll still running when the time ran
    // out.
    EXPECT_LT(took, 10000u + 400u);
    // The console shows the waiting line and one dot per poll; FAILED appears only in the log.
    EXPECT_EQ(b.console.out, "Waiting for unit...\r\n" + std::string(polls, '.'));
    // A silent unit costs the reply time-out on top of the 200 ms pause.
    if (silent) EXPECT_NEAR(double(polls), 10000.0 / 300.0, 2.0);
    else EXPECT_NEAR(double(polls), 10000.0 / 200.0, 3.0);
  }
}

TEST(WaitForUnit, ReturnsWhenTheUnitIsReady) {
  Bench b;
  int polls = 0;
  // The third poll answers 1, giving two dots for the two not-ready polls and none for the ready
  // one, well under 1 s.
  b.unit.On(0x1033, [&polls](const Heard& h) { return Echo(h, {uint8_t(++polls >= 3 ? 1 : 0)}); });
  b.options.debugOn = false;
  fw::UnitInfo u = Running(6, 600);
  fw::WaitForUnit(b.rpc, u);
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(b.console.out, "Waiting for unit...\r\n..");
  EXPECT_LT(b.clock.Ticks(), 1000u);
}

TEST(WaitForUnit, OnlyForRunningSoftwareFrom600) {
  // Mode 1 with version 599 and mode 2 both skip the wait, printing nothing and taking no time.
  for (auto [mode, version] : {std::pair<uint8_t, int16_t>{1, 599}, {2, 611}}) {
    Bench b;
    fw::UnitInfo u = Running(6, version);
    u.Mode = mode;
    fw::WaitForUnit(b.rpc, u);
    EXPECT_EQ(b.console.out, "");
    EXPECT_EQ(b.clock.Ticks(), 0u);
  }
}

// --- Proxy calls ---

TEST(SearchFlashwrightProxy, SetsTheOutputsOnlyWhenTheResultIsZero) {
  // The reply is the result, port number -2 as a signed byte, 57600 as a big-endian 32-bit rate,
  // unit id 44 and boot loader byte 7, which reads as true. Result 0 fills the struct and returns
  // true. A nonzero result returns false but still logs COMPLETE with the untouched values, such
  // as baudRate 1.
  for (uint8_t result : std::initializer_list<uint8_t>{0, 3}) {
    Bench b;
    b.unit.On(0x103C, [result](const Heard& h) {
      std::vector<uint8_t> f = {result, uint8_t(-2)};
      PutU32(f, 57600);
      f.push_back(44);
      f.push_back(7);
      return Echo(h, f);
    });
    fw::ProxySearch found;
    found.baudRate = 1;
    // The request goes to the address passed in, 0x21.
    EXPECT_EQ(fw::SearchFlashwrightProxy(b.rpc, 0x21, found), result == 0);
    EXPECT_EQ(b.unit.heard.at(0).address, 0x21);
    if (result == 0) {
      EXPECT_EQ(found.portNumber, -2);
      EXPECT_EQ(found.baudRate, 57600u);
      EXPECT_EQ(found.unitId, 44);
      EXPECT_TRUE(found.bootLoader);
      EXPECT_EQ(b.Take(),
                "RPC: SearchFlashwrightProxy\r\nCOMPLETE: Result=00 PortNumber=-2 BaudRate=57600 UnitID=44 "
                "BootLoader=1");
    } else {
      EXPECT_EQ(found.baudRate, 1u);
      EXPECT_EQ(found.unitId, 0);
      EXPECT_EQ(b.Take(),
                "RPC: SearchFlashwrightProxy\r\nCOMPLETE: Result=03 PortNumber=0 BaudRate=1 UnitID=0 BootLoader=0");
    }
  }
  // A silent unit spends 8 attempts and logs FAILED.
  Bench b;
  fw::ProxySearch found;
  EXPECT_FALSE(fw::SearchFlashwrightProxy(b.rpc, 0x21, found));
  EXPECT_EQ(b.unit.heard.size(), 8u);
  EXPECT_EQ(b.Take(), "RPC: SearchFlashwrightProxy\r\nFAILED");
}

TEST(OpenAndCloseProxy, ResultZeroIsSuccess) {
  // OpenFlashwrightProxy gives up after 2 attempts and CloseFlashwrightProxy after 8. Result 0 is
  // true; a nonzero result is false but still traced as COMPLETE, with the result in two hex
  // digits.
  const struct {
    const char* name;
    bool (*call)(fw::Rpc&, uint8_t);
    uint16_t code;
    size_t attempts;
  } calls[] = {{"OpenFlashwrightProxy", fw::OpenFlashwrightProxy, 0x103E, 2},
               {"CloseFlashwrightProxy", fw::CloseFlashwrightProxy, 0x103F, 8}};
  for (const auto& c : calls) {
    for (uint8_t result : std::initializer_list<uint8_t>{0, 1}) {
      Bench b;
      b.unit.On(c.code, [result](const Heard& h) { return Echo(h, {result}); });
      EXPECT_EQ(c.call(b.rpc, 0x21), result == 0) << c.name;
      EXPECT_EQ(b.Take(), std::string("RPC: ") + c.name + "\r\nCOMPLETE: Result=0" + char('0' + result));
    }
    Bench b;
    EXPECT_FALSE(c.call(b.rpc, 0x21));
    EXPECT_EQ(b.unit.heard.size(), c.attempts) << c.name;
    EXPECT_EQ(b.Take(), std::string("RPC: ") + c.name + "\r\nFAILED");
  }
}

// --- Wrong echoes on every call of the catalogue ---

TEST(Catalogue, RepliesWithAWrongEchoAreNeverAccepted) {
  // Each reply echoes one header byte wrong; every call must use all its attempts.
  struct Case {
    const char* name;
    uint16_t code;
    std::vector<uint8_t> fields;
    std::function<bool(Bench&)> call;
    size_t attempts;
  };
  // A running unit with id 6 and a release 20 programmer with MCU type 5, shared by every case;
  // calls that change a UnitInfo work on a copy.
  fw::UnitInfo running = Running(6, 611);
  fw::UnitInfo programmer = InBootLoader(20, fw::modeFlashProgrammer, 5);
  // Columns are the name, the call code, reply fields that would otherwise be accepted, the call
  // and its attempt budget. Budgets are 4 for GetModbusAddress and GetDebugLogs, 2 for
  // GetBufferSize and OpenFlashwrightProxy, and 8 for the rest.
  std::vector<Case> cases = {
      {"GetModbusAddress", 0x101B, {5}, [&](Bench& b) { uint8_t a; return fw::GetModbusAddress(b.rpc, running, a); }, 4},
      {"IsVComPort", 0x101C, {1}, [&](Bench& b) { return fw::IsVComPort(b.rpc, running); }, 8},
      {"GetBufferSize", 0x101F, {4, 0}, [&](Bench& b) { auto u = programmer; return fw::GetBufferSize(b.rpc, u, false); }, 2},
      {"GetProgrammerVersion", 0x1031, {1, 1}, [&](Bench& b) { return fw::GetProgrammerVersion(b.rpc, programmer); }, 8},
      {"ConfigureProgrammer", 0x103B, {}, [&](Bench& b) { return fw::ConfigureProgrammer(b.rpc, programmer, 1); }, 8},
      {"ResetSystem", 0x1018, {}, [&](Bench& b) { auto u = running; return fw::ResetSystem(b.rpc, u); }, 8},
      {"EraseRange", 0x1035, {}, [&](Bench& b) { return fw::EraseRange(b.rpc, programmer, 0, 1); }, 8},
      {"ListRemoteUnits", 0x1017, {1, 7}, [&](Bench& b) { std::vector<uint8_t> l; return fw::ListRemoteUnits(b.rpc, l); }, 8},
      {"GetDebugLogs", 0x1034, {1, 0, 7}, [&](Bench& b) { std::vector<uint16_t> l; return fw::GetDebugLogs(b.rpc, running, l); }, 4},
      {"OpenFlashwrightProxy", 0x103E, {0}, [&](Bench& b) { return fw::OpenFlashwrightProxy(b.rpc, 6); }, 2},
      {"CloseFlashwrightProxy", 0x103F, {0}, [&](Bench& b) { return fw::CloseFlashwrightProxy(b.rpc, 6); }, 8},
  };
  for (const Case& c : cases) {
    for (size_t wrong = 0; wrong < 4; ++wrong) {
      Bench b;
      // Both addresses are set to 6, the running unit's id.
      b.rpc.bootLoaderAddress = 6;
      b.link.currentUnitAddress = 6;
      std::vector<uint8_t> fields = c.fields;
      b.unit.On(c.code, [fields, wrong](const Heard& h) {
        auto body = Echo(h, fields);
        // Bit 0x04 of one of the four header bytes is flipped in each pass.
        body[wrong] ^= 0x04;
        return body;
      });
      EXPECT_FALSE(c.call(b)) << c.name << " byte " << wrong;
      EXPECT_EQ(b.unit.HeardCode(c.code).size(), c.attempts) << c.name << " byte " << wrong;
    }
  }
}

// --- Capability tests ---

TEST(Capabilities, ExtendedFileFramesAndOldBootLoaders) {
  // Extended file frames need mode 1 from version 604; mode 2 never has them.
  const struct { uint8_t mode; int16_t version; bool extended; } frames[] = {
      {1, 604, true}, {1, 603, false}, {2, 611, false}, {1, 700, true}};
  for (const auto& c : frames) {
    fw::UnitInfo u = Running(1, c.version);
    u.Mode = c.mode;
    EXPECT_EQ(fw::SupportsExtendedFileFrames(u), c.extended);
  }
  // All these units are in mode 2. MCU 2 is old up to release 4 and MCU 5 up to release 22; MCU 8
  // at release 0 and MCU 1 at release 22 count as old too.
  const struct { int8_t mcu; int8_t release; bool old; } boots[] = {
      {2, 4, true}, {2, 5, false}, {5, 22, true}, {5, 23, false}, {8, 0, true}, {1, 22, true}};
  for (const auto& c : boots) {
    fw::UnitInfo u = InBootLoader(c.release, 2, c.mcu);
    EXPECT_EQ(fw::BootLoaderIsOld(u), c.old) << int(c.mcu) << " " << int(c.release);
  }
}

}  // namespace
