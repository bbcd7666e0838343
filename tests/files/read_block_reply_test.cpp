// A single block read against a scripted unit: the count the unit reports
// decides how many bytes reach the caller's buffer, so a count above what was
// asked for must be refused, never copied.
#include <gtest/gtest.h>

#include <array>

#include "files/remote_file.h"
#include "unit/scripted_unit.h"

namespace {

using unittest::Bench;
using unittest::Echo;
using unittest::Heard;

constexpr uint8_t kUnit = 5;
constexpr uint8_t kDrive = 1;
constexpr uint16_t kFile = 0x0205;

// The reply to ReadFileBlock: drive, file, position, count, then `sent` data bytes.
std::vector<uint8_t> BlockReply(const Heard& h, uint8_t count, size_t sent) {
  std::vector<uint8_t> fields(h.args.begin(), h.args.begin() + 7);  // drive, file, position
  fields.push_back(count);
  for (size_t i = 0; i < sent; ++i) fields.push_back(uint8_t(0xA0 + i));
  return Echo(h, fields);
}

TEST(ReadFileBlockReply, ACountAboveWhatWasAskedForIsRefused) {
  struct Case {
    uint8_t wanted, count;
    size_t sent;  // data bytes that follow the count
    bool ok;
    int requests;  // exchanges made
  };
  const Case cases[] = {
      {16, 16, 16, true, 1},
      {16, 3, 3, true, 1},       // a short block: what is there
      {16, 17, 17, false, 8},    // one more than asked for: every attempt refused
      {16, 17, 0, false, 8},     // a count without its bytes: refused too
      {128, 254, 0, false, 8},   // would run past a 128-byte block buffer
      {128, 254, 254, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.wanted) + "/" + std::to_string(c.count) + "/" + std::to_string(c.sent));
    Bench b;
    b.unit.SetArgBytes(fw::kReadFileBlock, 8);
    b.unit.On(fw::kReadFileBlock, [&](const Heard& h) { return BlockReply(h, c.count, c.sent); });
    fw::RemoteFiles files(b.rpc);
    std::array<uint8_t, 256> buffer{};
    uint8_t count = c.wanted;
    EXPECT_EQ(files.ReadFileBlock(kUnit, kDrive, kFile, 256, count, buffer.data()), c.ok);
    EXPECT_EQ(b.unit.HeardCode(fw::kReadFileBlock).size(), size_t(c.requests));
    if (c.ok) {
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(buffer[c.count - 1], uint8_t(0xA0 + c.count - 1));
    } else {
      EXPECT_EQ(count, c.wanted);  // untouched
    }
    EXPECT_EQ(buffer[c.wanted], 0) << "nothing written past what was asked for";
  }
}

}  // namespace
