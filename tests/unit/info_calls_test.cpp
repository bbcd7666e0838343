/*
 * Tests the unit information calls against a scripted unit on a simulated line. Each test builds a
 * fresh Bench and registers per-code handlers that echo the request header followed by reply
 * fields from the local builders. It then calls one fw function and checks three things: the
 * UnitInfo record, the requests the unit heard, and the console trace. Failure cases compare the
 * whole record through Fields before and after the call to show it is unchanged. The expected
 * attempt counts differ per call: one for the boot loader version, four for the release and unit
 * info, two for extended info, and eight for information text and advanced info.
 */
#include "unit/info_calls.h"

#include <gtest/gtest.h>

#include <tuple>

#include "scripted_unit.h"

namespace {

using unittest::Bench;
using unittest::Echo;
using unittest::Heard;
using unittest::PutU16;
using unittest::PutU32;

// Every member compared by the "record unchanged" checks is gathered into one tuple, so a single
// EXPECT_EQ covers them all; a member left out of this list goes unchecked by those tests.
auto Fields(const fw::UnitInfo& u) {
  return std::make_tuple(u.Mode, u.UnitId, u.ModbusAddress, u.CardNumber, u.CircuitCode, u.IssueLetter,
                         u.IssueNumber, u.ProductNumber, u.SoftwareVersion, u.SoftwareRelease, u.BuildIncrement,
                         u.SoftwareVariant, u.SerialNumber, u.SoftwareFlags, u.BuildTime, u.InformationText,
                         u.BootVersionByte, u.BootLoaderVersion, u.BootLoaderRelease, u.BootFlags,
                         u.SoftwareChecksum, u.SoftwareCrc, u.McuType, u.UnitKind, u.BufferSize, u.MaskFt,
                         u.MaskRt, u.MaskNew);
}

// The extended and advanced calls are gated on Mode and SoftwareVersion, and UnitId is the address
// ReadUnitInfo sends to (checked as 9 below), so most tests start from this record.
fw::UnitInfo Running(uint8_t id, int16_t version) {
  fw::UnitInfo u;
  u.Mode = fw::modeCorvanta;
  u.UnitId = id;
  u.SoftwareVersion = version;
  return u;
}

// --- ReadBootLoaderVersion / ReadBootLoaderRelease ---

TEST(ReadBootLoaderVersion, AsksTheBootLoaderAddressOnce) {
  Bench b;
  // The version request goes to the boot loader address, not to UnitId; the unit records address
  // 3.
  b.rpc.bootLoaderAddress = 3;
  b.unit.On(0x1012, [](const Heard& h) { return Echo(h, {0x54}); });
  fw::UnitInfo u;
  EXPECT_TRUE(fw::ReadBootLoaderVersion(b.rpc, u));
  EXPECT_EQ(u.BootVersionByte, 0x54);
  ASSERT_EQ(b.unit.heard.size(), 1u);
  EXPECT_EQ(b.unit.heard[0].address, 3);

  b.unit.heard.clear();
  // A handler that returns nullopt keeps the unit silent, so the call times out.
  b.unit.On(0x1012, [](const Heard&) { return std::nullopt; });
  u.BootVersionByte = 0x11;
  EXPECT_FALSE(fw::ReadBootLoaderVersion(b.rpc, u));
  // The seeded byte survives the failed call, and no retry is made.
  EXPECT_EQ(u.BootVersionByte, 0x11);
  EXPECT_EQ(b.unit.heard.size(), 1u);  // one attempt only
}

// Reply layout: a leading byte no check reads, then MCU type, version and release as single bytes,
// a big-endian 32-bit checksum, and the flags byte, nine bytes in all.
std::vector<uint8_t> ReleaseReply(int8_t mcu, int8_t version, int8_t release, uint32_t checksum, uint8_t flags) {
  std::vector<uint8_t> f = {0xEE, uint8_t(mcu), uint8_t(version), uint8_t(release)};
  PutU32(f, checksum);
  f.push_back(flags);
  return f;
}

TEST(ReadBootLoaderRelease, FillsTheBootLoaderFieldsAndTracesTheFlags) {
  // Each flags byte is mapped to the trace lines expected after "BootFlags=XX". For example, 0x82
  // gives only the pre-production line, while 0x02 and 0x30 both end with the production line.
  const struct { uint8_t flags; const char* trace; } cases[] = {
      {0x00, "BootFlags=00\r\n"},
      {0x02, "BootFlags=02\r\n- production boot loader\r\n"},
      {0x82, "BootFlags=82\r\n- pre-production boot loader\r\n"},
      {0x01, "BootFlags=01\r\n- No corvanta software present\r\n- Flash checksum is disabled\r\n"
             "- production boot loader\r\n"},
      {0xFF, "BootFlags=FF\r\n- No corvanta software present\r\n- Flash checksum has failed\r\n"
             "- RAM test has failed\r\n- JTAG interface is unlocked\r\n- pre-production boot loader\r\n"},
      {0x30, "BootFlags=30\r\n- Flash checksum is disabled\r\n- production boot loader\r\n"},
  };
  for (const auto& c : cases) {
    Bench b;
    uint8_t flags = c.flags;
    b.unit.On(0x1013, [&](const Heard& h) -> std::optional<std::vector<uint8_t>> {
      // The unit answers only when the argument is the single byte 0x01, so a request built with
      // any other argument would be left unanswered and the call would fail.
      if (h.args != std::vector<uint8_t>{0x01}) return std::nullopt;
      return Echo(h, ReleaseReply(5, 4, 25, 0xCAFEF00D, flags));
    });
    fw::UnitInfo u;
    EXPECT_TRUE(fw::ReadBootLoaderRelease(b.rpc, u));
    EXPECT_EQ(u.McuType, 5);
    EXPECT_EQ(u.BootLoaderVersion, 4);
    EXPECT_EQ(u.BootLoaderRelease, 25);
    EXPECT_EQ(u.SoftwareChecksum, 0xCAFEF00Du);
    EXPECT_EQ(u.BootFlags, c.flags);
    std::string trace = c.trace;
    // Take strips trailing line ends, so the expected text loses its final "\r\n".
    trace.resize(trace.size() - 2);  // the console holds back the last line end
    EXPECT_EQ(b.Take(), "MCUType=5 LPC1768\r\nBoot loader version=4\r\nBoot loader release=25\r\n" + trace);
  }
}

// No handler is registered for 0x1013, so all four attempts go unanswered. The test then expects
// MCU type 5 and version and release 3 derived from BootVersionByte 0x53, BootFlags cleared, and
// the seeded checksum 77 untouched.
TEST(ReadBootLoaderRelease, FallsBackOnTheVersionByteAfterFourAttempts) {
  Bench b;
  fw::UnitInfo u;
  u.BootVersionByte = 0x53;
  u.BootFlags = 0x82;
  u.SoftwareChecksum = 77;
  EXPECT_FALSE(fw::ReadBootLoaderRelease(b.rpc, u));
  // HeardCode counts only coded requests, not pings, so this is the number of attempts.
  EXPECT_EQ(b.unit.HeardCode(0x1013).size(), 4u);
  EXPECT_EQ(u.McuType, 5);
  EXPECT_EQ(u.BootLoaderVersion, 3);
  EXPECT_EQ(u.BootLoaderRelease, 3);
  EXPECT_EQ(u.BootFlags, 0);
  EXPECT_EQ(u.SoftwareChecksum, 77u);
  EXPECT_EQ(b.Take(), "MCUType=5 LPC1768\r\nBoot loader version=3\r\nBoot loader release=3");
}

// --- ReadUnitInfo ---

std::vector<uint8_t> UnitInfoReply(uint16_t card, uint16_t circuit, int16_t version, uint16_t word) {
  // Four big-endian 16-bit words: card number, circuit code, software version, and a word whose
  // meaning depends on that version.
  std::vector<uint8_t> f;
  PutU16(f, card);
  PutU16(f, circuit);
  PutU16(f, uint16_t(version));
  PutU16(f, word);
  return f;
}

TEST(ReadUnitInfo, ReadsTheWordByVersionAndAppliesTheCardTable) {
  // Worked example: 0x0962 at version 611 gives build increment 9 from the high byte and variant
  // 'b' from the low byte 0x62. In 0x03FF the low byte 255 becomes variant 0. At version 520 the
  // word 61 becomes the product number and the seeded increment -5 and variant 'x' survive.
  // UnitKind and McuType come from the card and circuit, so card 648 gives kind 2 with MCU 5 on
  // circuit 3 and MCU 4 on circuit 6.
  const struct {
    uint16_t card, circuit;
    int16_t version;
    uint16_t word;
    uint16_t product;
    int8_t increment;
    uint8_t variant;
    uint8_t kind;
    int8_t mcu;
  } cases[] = {
      // before 6.00 the word is the product number; the build increment stays
      {620, 1, 520, 61, 61, -5, 'x', 2, 2},
      // from 6.00 on: build increment and variant, 255 read as no variant
      {648, 3, 604, 0x03FF, 999, 3, 0, 2, 5},
      {648, 6, 611, 0x0962, 999, 9, 'b', 2, 4},
      {647, 5, 600, 0x0100, 999, 1, 0, 1, 42},  // card 647 circuit 5 keeps its MCU type
      {685, 1, 611, 0x0000, 999, 0, 0, 3, 15},
  };
  for (const auto& c : cases) {
    Bench b;
    b.unit.On(0x1010, [&](const Heard& h) { return Echo(h, UnitInfoReply(c.card, c.circuit, c.version, c.word)); });
    // The sentinel values show which fields the call overwrites; 999 stays as the product number
    // in every case from version 600 on.
    fw::UnitInfo u = Running(9, 0);
    u.ProductNumber = 999;
    u.BuildIncrement = -5;
    u.SoftwareVariant = 'x';
    u.McuType = 42;
    EXPECT_TRUE(fw::ReadUnitInfo(b.rpc, u)) << c.card;
    // The request goes to UnitId 9 taken from the record.
    EXPECT_EQ(b.unit.heard.at(0).address, 9);
    EXPECT_EQ(u.CardNumber, c.card);
    EXPECT_EQ(u.CircuitCode, c.circuit);
    EXPECT_EQ(u.SoftwareVersion, c.version);
    EXPECT_EQ(u.ProductNumber, c.product);
    EXPECT_EQ(u.BuildIncrement, c.increment);
    EXPECT_EQ(u.SoftwareVariant, c.variant);
    EXPECT_EQ(u.UnitKind, c.kind);
    EXPECT_EQ(u.McuType, c.mcu);
  }
}

TEST(ReadUnitInfo, TracesCardMcuAndVersion) {
  Bench b;
  b.unit.On(0x1010, [](const Heard& h) { return Echo(h, UnitInfoReply(648, 3, 611, 0x0400)); });
  fw::UnitInfo u = Running(1, 0);
  ASSERT_TRUE(fw::ReadUnitInfo(b.rpc, u));
  // The version 611 is traced as "6.11", and the card number is followed by its name from the card
  // table.
  EXPECT_EQ(b.Take(), "RPC: ReadUnitInfo\r\nCard Number=648 KX2 Transmitter\r\nMCU Type=5\r\n"
                      "Software Version=6.11\r\nCOMPLETE");
}

TEST(ReadUnitInfo, AnUnsupportedCardEndsTheRun) {
  // Each listed card makes ReadUnitInfo raise ProgramExit with code 1, which ExitCode catches; the
  // fatal message names the card.
  for (uint16_t card : std::initializer_list<uint16_t>{676, 679, 688, 690, 700}) {
    Bench b;
    b.unit.On(0x1010, [&](const Heard& h) { return Echo(h, UnitInfoReply(card, 1, 611, 0)); });
    fw::UnitInfo u = Running(1, 0);
    EXPECT_EQ(b.ExitCode([&] { fw::ReadUnitInfo(b.rpc, u); }), 1);
    EXPECT_NE(b.console.out.find("Fatal Error: Unsupported Card Number: " + std::to_string(card)), std::string::npos);
  }
}

TEST(ReadUnitInfo, FourFailedAttemptsLeaveTheRecordAsItWas) {
  Bench b;
  // Every reply echoes the wrong code.
  b.unit.On(0x1010, [](const Heard& h) {
    auto body = Echo(h, UnitInfoReply(648, 3, 611, 0x0400));
    // Byte 3 is the low byte of the echoed code, so the reply claims 0x1011 and is rejected.
    body[3] = 0x11;
    return body;
  });
  fw::UnitInfo u = Running(1, 520);
  // The non-default card number makes any partial write visible in the tuple comparison.
  u.CardNumber = 611;
  auto before = Fields(u);
  EXPECT_FALSE(fw::ReadUnitInfo(b.rpc, u));
  EXPECT_EQ(Fields(u), before);
  EXPECT_EQ(b.unit.HeardCode(0x1010).size(), 4u);
  // Unlike ReadExtendedInfo, a failed ReadUnitInfo traces no "FAILED" line.
  EXPECT_EQ(b.Take(), "RPC: ReadUnitInfo");  // no further trace
}

// --- ReadExtendedInfo / ReadInformationText ---

struct Extended {
  // The length byte announced at the start of the reply; every byte it covers beyond 24 is added
  // as filler.
  uint8_t length = 24;
  // Only the value 1 leads to an information text request (0x1016).
  uint8_t hasText = 0;
  int32_t serial = 104233;
  std::string text;
  // Negative values drop that many bytes from the end of the text instead.
  int textLengthDelta = 0;  // the text reply carries this many bytes more than announced
};

// Fixed part: length, text flag, three 16-bit masks (FT, RT, New), a 32-bit serial, seven filler
// bytes, six build-time bytes, and the text length, 26 bytes in all. An announced length of 40
// appends 16 more filler bytes, indexed 24 to 39.
std::vector<uint8_t> ExtendedReply(const Extended& e) {
  std::vector<uint8_t> f = {e.length, e.hasText};
  PutU16(f, 0x001F);
  PutU16(f, 0xA0B1);
  PutU16(f, 0x0002);
  PutU32(f, uint32_t(e.serial));
  for (int i = 0; i < 7; ++i) f.push_back(0xEE);
  for (uint8_t t : std::initializer_list<uint8_t>{23, 4, 17, 9, 5, 0}) f.push_back(t);
  f.push_back(uint8_t(e.text.size()));
  for (int i = 24; i < e.length; ++i) f.push_back(uint8_t(0xD0 + i));
  return f;
}

void ServeExtended(Bench& b, const Extended& e) {
  // Both handlers capture the Extended by value, so the caller's struct may go out of scope before
  // the unit answers.
  b.unit.On(0x1015, [e](const Heard& h) { return Echo(h, ExtendedReply(e)); });
  b.unit.On(0x1016, [e](const Heard& h) {
    std::vector<uint8_t> text(e.text.begin(), e.text.end());
    for (int i = 0; i < e.textLengthDelta; ++i) text.push_back('+');
    // For delta -1 this removes the last character, so the reply is one byte shorter than the
    // length the extended reply announced.
    for (int i = 0; i > e.textLengthDelta && !text.empty(); --i) text.pop_back();
    return Echo(h, text);
  });
}

TEST(ReadExtendedInfo, OnlyForRunningSoftwareFrom220) {
  // None of these combinations sends a request or writes a trace. The last case keeps a mode value
  // of 1 with version 219, one under the threshold in the test name.
  const struct { uint8_t mode; int16_t version; } cases[] = {{2, 611}, {3, 611}, {0, 611}, {1, 219}};
  for (const auto& c : cases) {
    Bench b;
    ServeExtended(b, {});
    fw::UnitInfo u = Running(1, c.version);
    u.Mode = c.mode;
    EXPECT_FALSE(fw::ReadExtendedInfo(b.rpc, u));
    EXPECT_TRUE(b.unit.heard.empty());
    EXPECT_EQ(b.console.out, "");
  }
}

TEST(ReadExtendedInfo, ReadsMasksSerialAndBuildTimeWhateverTheLength) {
  // Every announced length from 24 to 255 is accepted and the extra bytes are ignored. With
  // hasText 0, no text request follows.
  for (uint8_t length : std::initializer_list<uint8_t>{24, 25, 40, 255}) {
    Bench b;
    Extended e;
    e.length = length;
    ServeExtended(b, e);
    fw::UnitInfo u = Running(4, 220);
    EXPECT_TRUE(fw::ReadExtendedInfo(b.rpc, u)) << int(length);
    EXPECT_EQ(u.MaskFt, 0x001F);
    EXPECT_EQ(u.MaskRt, 0xA0B1);
    EXPECT_EQ(u.MaskNew, 0x0002);
    EXPECT_EQ(u.SerialNumber, 104233);
    EXPECT_EQ(u.BuildTime, (std::array<int8_t, 6>{23, 4, 17, 9, 5, 0}));
    EXPECT_TRUE(b.unit.HeardCode(0x1016).empty());
    EXPECT_EQ(b.unit.HeardCode(0x1015).size(), 1u);
    EXPECT_EQ(b.Take(), "RPC: ReadExtendedInfo\r\nSerial Number=104233\r\nCOMPLETE");
  }
}

TEST(ReadExtendedInfo, AShortReplyFailsBothAttemptsAndChangesNothing) {
  Bench b;
  Extended e;
  e.length = 20;  // four bytes short of the layout
  ServeExtended(b, e);
  // Registering 0x1015 again replaces the handler ServeExtended installed; cutting 4 bytes leaves
  // the reply short of the layout.
  b.unit.On(0x1015, [e](const Heard& h) {
    auto body = Echo(h, ExtendedReply(e));
    body.resize(body.size() - 4);
    return body;
  });
  fw::UnitInfo u = Running(4, 611);
  auto before = Fields(u);
  EXPECT_FALSE(fw::ReadExtendedInfo(b.rpc, u));
  EXPECT_EQ(Fields(u), before);
  // Extended info gives up after two attempts and traces "FAILED".
  EXPECT_EQ(b.unit.HeardCode(0x1015).size(), 2u);
  EXPECT_EQ(b.Take(), "RPC: ReadExtendedInfo\r\nFAILED");
}

TEST(ReadExtendedInfo, ReadsTheInformationTextWithControlCharactersShownAsColons) {
  Bench b;
  Extended e;
  e.hasText = 1;
  // Newline, tab and 0x01 each appear as ':' in the stored and traced text, while the byte 0xE9 is
  // kept as it is.
  e.text = std::string("Plant 3\nline\t4\x01") + char(0xE9);
  ServeExtended(b, e);
  fw::UnitInfo u = Running(4, 611);
  EXPECT_TRUE(fw::ReadExtendedInfo(b.rpc, u));
  EXPECT_EQ(u.InformationText, std::string("Plant 3:line:4:") + char(0xE9));
  EXPECT_EQ(b.Take(), "RPC: ReadExtendedInfo\r\nSerial Number=104233\r\nCOMPLETE\r\n"
                      "RPC: ReadInformationText\r\nInformation=Plant 3:line:4:" + std::string(1, char(0xE9)) +
                          "\r\nCOMPLETE");
  // A text flag other than 1 means no text.
  Bench c;
  // With a flag of 2 the extended call still succeeds but no text request is made.
  e.hasText = 2;
  ServeExtended(c, e);
  fw::UnitInfo v = Running(4, 611);
  EXPECT_TRUE(fw::ReadExtendedInfo(c.rpc, v));
  EXPECT_TRUE(c.unit.HeardCode(0x1016).empty());
}

TEST(ReadExtendedInfo, AnInformationTextOfTheWrongLengthFailsAfterEightAttempts) {
  // Each delta makes the text reply's length differ from the length announced in the extended
  // reply.
  for (int delta : {-1, 1, 5}) {
    Bench b;
    Extended e;
    e.hasText = 1;
    e.text = "Line 3 filler";
    e.textLengthDelta = delta;
    ServeExtended(b, e);
    fw::UnitInfo u = Running(4, 611);
    u.InformationText = "old text";
    EXPECT_FALSE(fw::ReadExtendedInfo(b.rpc, u)) << delta;
    // The old text is cleared even though the call fails, while the serial from the good extended
    // reply stays written.
    EXPECT_EQ(u.InformationText, "");
    EXPECT_EQ(u.SerialNumber, 104233);  // the extended reply itself was good
    EXPECT_EQ(b.unit.HeardCode(0x1016).size(), 8u) << delta;
  }
}

// With an empty text, the 0x1016 reply is just the 4-byte echoed header and the announced text
// length is 0; the call succeeds and clears the old text.
TEST(ReadExtendedInfo, AnEmptyInformationTextIsFourBytes) {
  Bench b;
  Extended e;
  e.hasText = 1;
  ServeExtended(b, e);
  fw::UnitInfo u = Running(4, 611);
  u.InformationText = "old";
  EXPECT_TRUE(fw::ReadExtendedInfo(b.rpc, u));
  EXPECT_EQ(u.InformationText, "");
}

// --- ReadAdvancedInfo ---

struct Advanced {
  // Signed so that a negative announced length, such as -128, can be sent.
  int8_t length = 37;
  // The optional tail fields follow the 33 fixed bytes, in this order.
  std::vector<uint8_t> tail = {17, 0x41, 0xEE, 'b'};  // Modbus address, flags, skipped, variant
};

std::vector<uint8_t> AdvancedReply(const Advanced& a) {
  // The announced length counts every byte from itself to the end. The fixed fields come to 33
  // bytes, so L=33 means no tail, L=37 a 4-byte tail and L=127 a 94-byte tail.
  std::vector<uint8_t> f = {uint8_t(a.length), 0xEE, 4, 4, 25};
  PutU16(f, 648);
  PutU16(f, 6);
  // Issue letter 2 is stored as a number; the comment reads it as "B".
  f.push_back(2);  // issue B
  f.push_back(3);
  PutU16(f, 611);
  f.push_back(4);
  f.push_back(9);
  for (uint8_t t : std::initializer_list<uint8_t>{23, 4, 17, 9, 5, 0}) f.push_back(t);
  PutU32(f, 0x0012ABCD);
  PutU16(f, 0x00EF);
  PutU32(f, 104233);
  PutU16(f, 61);
  f.insert(f.end(), a.tail.begin(), a.tail.end());
  return f;
}

// Record expected after a successful ReadAdvancedInfo. BootFlags becomes 2 whatever was seeded,
// while UnitKind and InformationText keep their seeds.
fw::UnitInfo AdvancedExpected(uint8_t modbus, uint8_t flags, uint8_t variant) {
  fw::UnitInfo u = Running(4, 611);
  u.ModbusAddress = modbus;
  u.McuType = 4;
  u.BootLoaderVersion = 4;
  u.BootLoaderRelease = 25;
  u.CardNumber = 648;
  u.CircuitCode = 6;
  u.IssueLetter = 2;
  u.IssueNumber = 3;
  u.SoftwareRelease = 4;
  u.BuildIncrement = 9;
  u.BuildTime = {23, 4, 17, 9, 5, 0};
  u.SoftwareChecksum = 0x0012ABCD;
  u.SoftwareCrc = 0x00EF;
  u.SerialNumber = 104233;
  u.ProductNumber = 61;
  u.SoftwareFlags = flags;
  u.SoftwareVariant = variant;
  u.BootFlags = 2;
  u.UnitKind = 7;  // not touched
  u.InformationText = "kept";
  return u;
}

TEST(ReadAdvancedInfo, ReadsTheOptionalTailAsFarAsItGoes) {
  const struct {
    const char* name;
    int8_t length;
    std::vector<uint8_t> tail;
    uint8_t modbus, flags, variant;
  } cases[] = {
      {"L=33", 33, {}, 0, 0, 0},
      {"L=34", 34, {17}, 17, 0, 0},
      {"L=36", 36, {17, 0x41, 0xEE}, 17, 0x41, 0},
      {"L=37", 37, {17, 0x41, 0xEE, 'b'}, 17, 0x41, 'b'},
      {"L=37 variant 255", 37, {17, 0x41, 0xEE, 255}, 17, 0x41, 0},
      {"L=45", 45, {17, 0x81, 0xEE, 'c', 1, 2, 3, 4, 5, 6, 7, 8}, 17, 0x81, 'c'},
      {"L=127", 127, std::vector<uint8_t>(94, 0x33), 0x33, 0x33, 0x33},
      {"L=20 (no tail)", 20, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Bench b;
    Advanced a;
    a.length = c.length;
    a.tail = c.tail;
    b.unit.On(0x1014, [a](const Heard& h) { return Echo(h, AdvancedReply(a)); });
    // Version 600 is enough for the call to run, and the reply then sets SoftwareVersion to 611.
    fw::UnitInfo u = Running(4, 600);
    u.UnitKind = 7;
    u.BootFlags = 0x83;
    u.InformationText = "kept";
    u.ModbusAddress = 99;
    ASSERT_TRUE(fw::ReadAdvancedInfo(b.rpc, u)) << c.name;
    EXPECT_EQ(Fields(u), Fields(AdvancedExpected(c.modbus, c.flags, c.variant))) << c.name;
    EXPECT_EQ(b.unit.HeardCode(0x1014).size(), 1u);
  }
}

TEST(ReadAdvancedInfo, Traces) {
  Bench b;
  b.unit.On(0x1014, [](const Heard& h) { return Echo(h, AdvancedReply({})); });
  fw::UnitInfo u = Running(4, 611);
  ASSERT_TRUE(fw::ReadAdvancedInfo(b.rpc, u));
  // The MCU type is traced with a name, LPC4078 for 4, as the release call traces LPC1768 for 5.
  EXPECT_EQ(b.Take(), "RPC: ReadAdvancedInfo\r\nModbus Address=17\r\nMCUType=4 LPC4078\r\n"
                      "Boot loader version=4\r\nBoot loader release=25\r\nCOMPLETE");
}

TEST(ReadAdvancedInfo, OnlyForRunningSoftwareFrom600) {
  // Version 599 and modes 2 and 3 each fail without sending a request.
  for (auto [mode, version] : {std::pair<uint8_t, int16_t>{1, 599}, {2, 611}, {3, 611}}) {
    Bench b;
    b.unit.On(0x1014, [](const Heard& h) { return Echo(h, AdvancedReply({})); });
    fw::UnitInfo u = Running(4, version);
    u.Mode = mode;
    EXPECT_FALSE(fw::ReadAdvancedInfo(b.rpc, u));
    EXPECT_TRUE(b.unit.heard.empty());
  }
}

TEST(ReadAdvancedInfo, RejectedRepliesLeaveTheRecordUnchanged) {
  const struct {
    const char* name;
    std::function<std::vector<uint8_t>(const Heard&)> reply;
  } cases[] = {
      {"wrong address", [](const Heard& h) { auto r = Echo(h, AdvancedReply({})); r[0] ^= 1; return r; }},
      {"wrong function", [](const Heard& h) { auto r = Echo(h, AdvancedReply({})); r[1] = 'F'; return r; }},
      {"wrong code", [](const Heard& h) { auto r = Echo(h, AdvancedReply({})); r[2] = 0x20; return r; }},
      {"announces more than it sends",
       [](const Heard& h) { Advanced a; a.length = 40; return Echo(h, AdvancedReply(a)); }},
      {"negative length wraps to a long tail",
       [](const Heard& h) { Advanced a; a.length = -128; return Echo(h, AdvancedReply(a)); }},
      {"announces less than it sends",
       [](const Heard& h) { Advanced a; a.length = 35; return Echo(h, AdvancedReply(a)); }},
  };
  for (const auto& c : cases) {
    Bench b;
    b.unit.On(0x1014, [&](const Heard& h) { return c.reply(h); });
    fw::UnitInfo u = Running(4, 611);
    u.CardNumber = 611;
    u.BootFlags = 0x80;
    u.ModbusAddress = 3;
    auto before = Fields(u);
    EXPECT_FALSE(fw::ReadAdvancedInfo(b.rpc, u)) << c.name;
    EXPECT_EQ(Fields(u), before) << c.name;
    // Every rejection is retried up to eight times, then "FAILED" is traced and the record stays
    // unchanged.
    EXPECT_EQ(b.unit.HeardCode(0x1014).size(), 8u) << c.name;
    EXPECT_NE(b.console.out.find("FAILED"), std::string::npos);
  }
}

// --- Wrong echoes on every information call ---

TEST(InformationCalls, RepliesWithAWrongEchoNeverChangeTheRecord) {
  struct Case {
    const char* name;
    uint16_t code;
    std::vector<uint8_t> fields;
    std::function<bool(Bench&, fw::UnitInfo&)> call;
    // The number of requests the call should send before giving up.
    size_t attempts;
  };
  Extended e;
  const std::vector<Case> cases = {
      {"ReadBootLoaderVersion", 0x1012, {0x54}, [](Bench& b, fw::UnitInfo& u) { return fw::ReadBootLoaderVersion(b.rpc, u); }, 1},
      {"ReadBootLoaderRelease", 0x1013, ReleaseReply(5, 4, 25, 1, 2),
       [](Bench& b, fw::UnitInfo& u) { return fw::ReadBootLoaderRelease(b.rpc, u); }, 4},
      {"ReadUnitInfo", 0x1010, UnitInfoReply(648, 3, 611, 0x0400), [](Bench& b, fw::UnitInfo& u) { return fw::ReadUnitInfo(b.rpc, u); }, 4},
      {"ReadExtendedInfo", 0x1015, ExtendedReply(e), [](Bench& b, fw::UnitInfo& u) { return fw::ReadExtendedInfo(b.rpc, u); }, 2},
      {"ReadInformationText", 0x1016, {'a', 'b', 'c'},
       [](Bench& b, fw::UnitInfo& u) { return fw::ReadInformationText(b.rpc, u, 3); }, 8},
      {"ReadAdvancedInfo", 0x1014, AdvancedReply({}), [](Bench& b, fw::UnitInfo& u) { return fw::ReadAdvancedInfo(b.rpc, u); }, 8},
  };
  for (const Case& c : cases) {
    // Indexes 0 to 3 cover each echoed header byte in turn (address, 'E', code high, code low),
    // and XOR 0x10 flips one bit in it.
    for (size_t wrong = 0; wrong < 4; ++wrong) {
      Bench b;
      // The boot loader address matches UnitId 4, so every call here addresses the same unit.
      b.rpc.bootLoaderAddress = 4;
      std::vector<uint8_t> fields = c.fields;
      b.unit.On(c.code, [fields, wrong](const Heard& h) {
        auto body = Echo(h, fields);
        body[wrong] ^= 0x10;
        return body;
      });
      fw::UnitInfo u = Running(4, 611);
      // Even when its echoes are rejected, the release call writes fields derived from this byte.
      u.BootVersionByte = 0x31;  // the release call falls back on it
      u.McuType = 3;
      u.BootLoaderVersion = 1;
      u.BootLoaderRelease = 1;
      fw::UnitInfo expected = u;
      // For 0x1013 the expected record lists what that fallback writes. The MCU type and release
      // equal the seeds, and BootFlags is cleared.
      if (c.code == 0x1013) expected.McuType = 3, expected.BootLoaderRelease = 1, expected.BootFlags = 0;
      EXPECT_FALSE(c.call(b, u)) << c.name << " byte " << wrong;
      EXPECT_EQ(Fields(u), Fields(expected)) << c.name << " byte " << wrong;
      // The third argument to ReadInformationText is the expected text length, 3 for "abc".
      EXPECT_EQ(b.unit.HeardCode(c.code).size(), c.attempts) << c.name << " byte " << wrong;
    }
  }
}

// --- A noisy line: the record ends as the unit reported, or the call fails
// and the record is as it was. ---

TEST(InformationCalls, NoisyLineNeverFillsTheRecordFromACorruptedReply) {
  int succeeded = 0, failed = 0;
  // Sixty seeds run the same three calls on one line with corrupted, lost, inserted and delayed
  // bytes. Each call must either report the unit's exact values or fail with the record as it was.
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    Bench b;
    b.unit.On(0x1014, [](const Heard& h) { return Echo(h, AdvancedReply({})); });
    b.unit.On(0x1010, [](const Heard& h) { return Echo(h, UnitInfoReply(648, 6, 611, 0x0962)); });
    Extended e;
    e.hasText = 1;
    e.text = "Noisy line text";
    ServeExtended(b, e);
    fw::LineFaults faults;
    faults.seed = seed;
    faults.corrupted = 0.008;
    faults.lost = 0.004;
    faults.inserted = 0.004;
    faults.delayed = 0.01;
    faults.maxDelayUs = 3000;
    // The faults apply to every later exchange on this Bench, so all three calls below share the
    // noisy line.
    b.line.SetFaults(faults);

    fw::UnitInfo u = Running(4, 611);
    u.UnitKind = 7;
    u.InformationText = "kept";
    auto before = Fields(u);
    if (fw::ReadAdvancedInfo(b.rpc, u)) {
      EXPECT_EQ(Fields(u), Fields(AdvancedExpected(17, 0x41, 'b'))) << seed;
      ++succeeded;
    } else {
      EXPECT_EQ(Fields(u), before) << seed;
      ++failed;
    }

    // On success, word 0x0962 gives increment 9 and variant 'b', and card 648 circuit 6 gives MCU
    // 4 and kind 2. On failure, the seeded MCU type 3 must survive and card and kind stay 0.
    fw::UnitInfo v = Running(4, 0);
    v.McuType = 3;
    if (fw::ReadUnitInfo(b.rpc, v)) {
      ++succeeded;
      EXPECT_EQ(std::make_tuple(v.CardNumber, v.CircuitCode, v.SoftwareVersion, v.BuildIncrement,
                                v.SoftwareVariant, v.McuType, v.UnitKind),
                std::make_tuple(uint16_t(648), uint16_t(6), int16_t(611), int8_t(9), uint8_t('b'), int8_t(4),
                                uint8_t(2)))
          << seed;
    } else {
      ++failed;
      EXPECT_EQ(std::make_tuple(v.CardNumber, v.McuType, v.UnitKind),
                std::make_tuple(uint16_t(0), int8_t(3), uint8_t(0)));
    }

    fw::UnitInfo w = Running(4, 611);
    if (fw::ReadExtendedInfo(b.rpc, w)) {
      ++succeeded;
      EXPECT_EQ(w.SerialNumber, 104233) << seed;
      EXPECT_EQ(w.InformationText, "Noisy line text") << seed;
    } else {
      ++failed;
      EXPECT_TRUE(w.InformationText.empty()) << seed;
      // A serial of 104233 is accepted on failure because the extended reply can succeed before
      // the text request fails, as the wrong-length test shows.
      EXPECT_TRUE(w.SerialNumber == 0 || w.SerialNumber == 104233) << seed;
    }
  }
  // The faults are frequent enough that both outcomes occur.
  EXPECT_GT(succeeded, 0);
  // With these rates, both outcomes occur across the sixty seeds.
  EXPECT_GT(failed, 0);
}

}  // namespace
