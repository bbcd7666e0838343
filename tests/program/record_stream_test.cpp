// The record-stream reader: well-formed streams are read record by record,
// malformed ones are refused at the faulty record, never read beyond the
// image (each image below lives in a heap block of exactly its size, so
// AddressSanitizer catches any read past its end).
#include "program/images/record_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "program/images/image_reader.h"
#include "program_fixture.h"

namespace {

using fw::images::RecordStream;
using fw::images::StreamError;
using Image = std::vector<uint8_t>;

// Writes v big-endian, most significant byte first: 0x10000201 becomes the bytes 10 00 02 01, in
// the order the reader decodes them.
void Put32(Image& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// Lays out one record as a 4-byte address, a 2-byte signed length and payloadBytes bytes of
// payload; the length and the payload count are separate, so a record can claim more or fewer
// bytes than it carries.
void PutRecord(Image& out, uint32_t address, int16_t length, std::size_t payloadBytes) {
  Put32(out, address);
  // Going through uint16_t keeps the two's-complement bits, so a length of -1 is written as FF FF
  // and -32768 as 80 00.
  out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(length) >> 8));
  out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(length)));
  // Payload byte i is i*7+1 truncated to a byte, so a three-byte record carries 1, 8, 15.
  for (std::size_t i = 0; i < payloadBytes; ++i) out.push_back(static_cast<uint8_t>(i * 7 + 1));
}
// An 8-byte header: the entry address, then the total length; the first record starts at offset 8.
Image Header(uint32_t entry = 0x10000201, uint32_t total = 0) {
  Image out;
  Put32(out, entry);
  Put32(out, total);
  return out;
}

TEST(RecordStream, ReadsHeaderRecordsAndEndMarker) {
  // 131 is the sum of the payloads written below: 128 + 3 + 0.
  Image image = Header(0x10000201, 131);
  PutRecord(image, 0x10000200, 128, 128);
  PutRecord(image, 0x10000280, 3, 3);
  PutRecord(image, 0x10000283, 0, 0);  // an empty record is harmless
  Put32(image, 0xFFFFFFFF);
  RecordStream stream(image);
  ASSERT_TRUE(stream.ReadHeader());
  EXPECT_EQ(stream.entryAddress(), 0x10000201u);
  EXPECT_EQ(stream.totalLength(), 131u);
  fw::images::StreamRecord r;
  ASSERT_EQ(stream.Next(r), RecordStream::Step::Record);
  EXPECT_EQ(r.loadAddress, 0x10000200u);
  EXPECT_EQ(r.payload.size(), 128u);
  // The first payload starts at offset 14, which is the 8-byte header plus the record's 4-byte
  // address and 2-byte length; comparing pointers shows the record is a view into the image.
  EXPECT_EQ(r.payload.data(), image.data() + 14);  // in place, not copied
  ASSERT_EQ(stream.Next(r), RecordStream::Step::Record);
  EXPECT_EQ(r.loadAddress, 0x10000280u);
  EXPECT_EQ(std::vector<uint8_t>(r.payload.begin(), r.payload.end()), (std::vector<uint8_t>{1, 8, 15}));
  ASSERT_EQ(stream.Next(r), RecordStream::Step::Record);
  EXPECT_TRUE(r.payload.empty());
  EXPECT_EQ(stream.Next(r), RecordStream::Step::End);
  EXPECT_EQ(stream.Next(r), RecordStream::Step::End);  // stays at the end
  // After the end marker the offset equals the image size, so nothing may trail the marker.
  EXPECT_EQ(stream.offset(), image.size());
  // Read again from the start.
  ASSERT_TRUE(stream.ReadHeader());
  ASSERT_EQ(stream.Next(r), RecordStream::Step::Record);
  EXPECT_EQ(r.loadAddress, 0x10000200u);
}

// An end marker straight after the header is a valid image with no records and no error.
TEST(RecordStream, ImageWhoseFirstRecordIsTheEndMarker) {
  Image image = Header();
  Put32(image, 0xFFFFFFFF);
  const auto s = fw::images::SummariseStream(image);
  EXPECT_EQ(s.error, StreamError::None);
  EXPECT_EQ(s.records, 0u);
  EXPECT_EQ(s.endOffset, image.size());
}

TEST(RecordStream, RecordOfExactlyTheBlockBufferIsAccepted) {
  Image image = Header();
  // 16385 is the largest length these tests accept; one more is refused as LengthTooLarge in the
  // table below.
  PutRecord(image, 0x4000, 16385, 16385);
  Put32(image, 0xFFFFFFFF);
  const auto s = fw::images::SummariseStream(image);
  EXPECT_EQ(s.error, StreamError::None);
  EXPECT_EQ(s.payloadBytes, 16385u);
}

// One refused image: the error the reader must report, the offset of the record it stops at, and
// the text ImageReader must end the run with.
struct Malformed {
  const char* name;
  Image image;
  StreamError error;
  std::size_t offset;  // of the refused record
  const char* fatal;   // the fatal error's text
};

std::vector<Malformed> MalformedImages() {
  std::vector<Malformed> cases;
  {
    Image i = Header();
    PutRecord(i, 0x4000, -1, 0);
    Put32(i, 0xFFFFFFFF);
    // The bad record is the first one after the 8-byte header, so it is refused at offset 8.
    cases.push_back({"negative length", i, StreamError::NegativeLength, 8,
                     "Invalid image: the record at offset $00000008 has a negative length (-1)"});
  }
  {
    Image i = Header();
    PutRecord(i, 0x4000, 4, 4);
    PutRecord(i, 0x4004, -32768, 0);
    Put32(i, 0xFFFFFFFF);
    // The good record takes 6 header bytes plus 4 payload bytes, so the refused one starts at 8 +
    // 10 = 18, shown as $00000012 in the message.
    cases.push_back({"most negative length after a good record", i, StreamError::NegativeLength, 18,
                     "Invalid image: the record at offset $00000012 has a negative length (-32768)"});
  }
  {
    Image i = Header();
    PutRecord(i, 0x4000, 16386, 16386);  // the bytes are there: only the buffer is too small
    Put32(i, 0xFFFFFFFF);
    cases.push_back({"longer than the block buffer", i, StreamError::LengthTooLarge, 8,
                     "Invalid image: the record at offset $00000008 is longer than the block buffer (16386 bytes)"});
  }
  {
    Image i = Header();
    // Only 10 payload bytes follow, yet the error is LengthTooLarge, not PastEnd: the length limit
    // is reported ahead of the shortfall.
    PutRecord(i, 0x4000, 32767, 10);
    cases.push_back({"largest length, short payload", i, StreamError::LengthTooLarge, 8,
                     "Invalid image: the record at offset $00000008 is longer than the block buffer (32767 bytes)"});
  }
  {
    Image i = Header();
    PutRecord(i, 0x4000, 100, 99);  // one byte short, no end marker
    cases.push_back({"runs past the end by one byte", i, StreamError::PastEnd, 8,
                     "Invalid image: the record at offset $00000008 runs past the end of the image (100 bytes)"});
  }
  {
    Image i = Header();
    // The 4 payload bytes plus the 4 marker bytes make 8, one fewer than the declared 9, so the
    // marker cannot end the stream.
    PutRecord(i, 0x4000, 9, 4);
    Put32(i, 0xFFFFFFFF);  // the marker's bytes are taken as payload: still short
    cases.push_back({"end marker swallowed by a long record", i, StreamError::PastEnd, 8,
                     "Invalid image: the record at offset $00000008 runs past the end of the image (9 bytes)"});
  }
  {
    Image i = Header();
    PutRecord(i, 0x4000, 4, 4);
    // After the record at 8 the offset is 18 and the image ends exactly there, so the error is the
    // missing marker rather than a short header.
    cases.push_back({"missing end marker", i, StreamError::MissingEndMarker, 18,
                     "Invalid image: no end marker before the end of the image at offset $00000012"});
  }
  {
    Image i = Header();
    PutRecord(i, 0x4000, 4, 4);
    // Three of the four 0xFF bytes: the reader needs the full 4-byte address before it can see a
    // marker, so this is a short record header at 18.
    i.push_back(0xFF);
    i.push_back(0xFF);
    i.push_back(0xFF);  // three bytes of a marker
    cases.push_back({"truncated end marker", i, StreamError::ShortRecordHeader, 18,
                     "Invalid image: it ends inside the record header at offset $00000012"});
  }
  {
    Image i = Header();
    // The address plus one length byte is 5 of the 6 record-header bytes.
    Put32(i, 0x4000);
    i.push_back(0x00);  // half a length
    cases.push_back({"truncated record header", i, StreamError::ShortRecordHeader, 8,
                     "Invalid image: it ends inside the record header at offset $00000008"});
  }
  // Both of these fall short of the 8-byte header, so the error is at offset 0.
  cases.push_back({"empty image", Image{}, StreamError::ShortHeader, 0, "Invalid image: only 0 bytes, too short for its header"});
  cases.push_back({"seven bytes", Image(7, 0), StreamError::ShortHeader, 0, "Invalid image: only 7 bytes, too short for its header"});
  // A full header with nothing after it: the missing marker is reported at offset 8, where the
  // first record would start.
  cases.push_back({"header only", Header(), StreamError::MissingEndMarker, 8,
                   "Invalid image: no end marker before the end of the image at offset $00000008"});
  return cases;
}

TEST(RecordStream, RefusesMalformedImagesAtTheFaultyRecord) {
  for (const Malformed& c : MalformedImages()) {
    // Exactly sized heap copy: any read past the end is an ASan error.
    const auto bytes = std::make_unique<uint8_t[]>(c.image.size() + (c.image.empty() ? 1 : 0));
    // An empty image still gets a one-byte block, but the span below keeps size 0, so the reader
    // is given no bytes.
    std::copy(c.image.begin(), c.image.end(), bytes.get());
    const std::span<const uint8_t> image(bytes.get(), c.image.size());
    const auto s = fw::images::SummariseStream(image);
    EXPECT_EQ(s.error, c.error) << c.name;
    EXPECT_EQ(s.errorOffset, c.offset) << c.name;
    // Once refused, the reader keeps refusing.
    RecordStream stream(image);
    fw::images::StreamRecord r;
    // When the header itself is refused no record is read; either way the next call must report
    // Error, never End.
    if (stream.ReadHeader()) {
      while (stream.Next(r) == RecordStream::Step::Record) {
      }
    }
    EXPECT_EQ(stream.Next(r), RecordStream::Step::Error) << c.name;
  }
}

TEST(ImageReader, MalformedImageEndsTheRunWithItsOwnMessage) {
  for (const Malformed& c : MalformedImages()) {
    // A fresh fixture per case keeps one case's log out of the next one's.
    fwtest::ProgramFixture f;
    std::vector<uint32_t> seen;
    // The reader does not return an error: it ends the run by throwing ProgramExit, which Run
    // turns into the exit code.
    const auto exit = f.Run([&] {
      fw::ImageReader reader(f.frame, c.image);
      reader.ReadHeader();
      uint32_t address = 0;
      std::span<const uint8_t> payload;
      while (reader.Next(address, payload)) seen.push_back(address);
    });
    ASSERT_TRUE(exit.has_value()) << c.name;
    EXPECT_EQ(*exit, 1) << c.name;
    // The log holds exactly one line, the fatal error with this image's message; nothing else is
    // logged before it.
    EXPECT_EQ(f.Logged(), std::string("Fatal Error: ") + c.fatal + "\r\n") << c.name;
    // Records before the faulty one were handed out; none after it.
    for (uint32_t a : seen) EXPECT_EQ(a, 0x4000u) << c.name;
  }
}

TEST(ImageReader, NamesTheImageInTheMessage) {
  fwtest::ProgramFixture f;
  Image image = Header();
  PutRecord(image, 0, -2, 0);
  const auto exit = f.Run([&] {
    // The third argument puts the image's name into the message, after "Invalid image".
    fw::ImageReader reader(f.frame, image, "KX2 LPC1768 C3");
    reader.ReadHeader();
    uint32_t address = 0;
    std::span<const uint8_t> payload;
    reader.Next(address, payload);
  });
  ASSERT_TRUE(exit.has_value());
  // Checked on the console rather than in the log, since the fatal error is written there as well.
  EXPECT_NE(f.console.out.find("Fatal Error: Invalid image KX2 LPC1768 C3: the record at offset $00000008 has a "
                               "negative length (-2)"),
            std::string::npos);
}

TEST(ImageReader, WellFormedImageReadsToTheEndMarker) {
  fwtest::ProgramFixture f;
  Image image = Header(0x20000001, 5);
  PutRecord(image, 0x20000000, 2, 2);
  PutRecord(image, 0x20000002, 3, 3);
  Put32(image, 0xFFFFFFFF);
  fw::ImageReader reader(f.frame, image);
  reader.ReadHeader();
  EXPECT_EQ(reader.entryAddress(), 0x20000001u);
  EXPECT_EQ(reader.totalLength(), 5u);
  uint32_t address = 0;
  std::span<const uint8_t> payload;
  std::vector<std::pair<uint32_t, std::size_t>> records;
  while (reader.Next(address, payload)) records.emplace_back(address, payload.size());
  EXPECT_EQ(records, (std::vector<std::pair<uint32_t, std::size_t>>{{0x20000000, 2}, {0x20000002, 3}}));
  // A well-formed image logs nothing at all.
  EXPECT_EQ(f.Logged(), "");
}

}  // namespace
