/*
 * Downloads a flash-programmer image into a unit's RAM over the serial link, optionally verifies
 * it, starts it and moves the link to the programmer's rate; it also resets a running programmer.
 * For each block, RamWriter picks one of three paths. Overlapped mode uses a window of WriteRam
 * packets, each acknowledged. The buffered protocol sends BufferChunk pieces committed by one
 * BufferToRam request. Otherwise a single WriteRam or WriteRamLarge packet is retried until
 * echoed. AckLine frames the window packets and matches their replies, while packet tracing is
 * lowered for the bulk transfer.
 */
#include "program/download.h"

#include <algorithm>
#include <span>
#include <vector>

#include "program/images/image_reader.h"
#include "transfer/progress.h"
#include "unit/calls.h"

namespace fw {

namespace {

// Reply lengths in bytes: a 4-byte header (address, function, two-byte code) plus the echoed
// fields. WriteRam is 4+4 address+1 length = 9, BufferChunk 4+2+1 = 7, BufferToRam 4+4+2 = 10, and
// ResetProgrammer is the header alone.
constexpr int32_t kWriteRamReply = 9;
constexpr int32_t kWriteRamLargeReply = 10;
constexpr int32_t kBufferChunkReply = 7;
constexpr int32_t kBufferToRamReply = 10;
constexpr int32_t kResetProgrammerReply = 4;
// When the rate cycles through three choices, 12 attempts give each rate four tries.
constexpr int kResetProgrammerAttempts = 12;
constexpr int8_t kFirstOverlappedRelease = 18;  // boot loaders below it take one block at a time
// Boot loader releases below this get the flag set on the first SetProgrammerBaudRate call of a
// download.
constexpr int8_t kFirstNewProgrammerRelease = 15;

// The header of the reply that came in (zeros when none did), for the traces.
struct ReplyHeader {
  uint8_t address = 0;
  uint8_t function = 0;
  uint16_t code = 0;
  uint32_t field = 0;   // load address or buffer offset
  uint32_t length = 0;  // echoed length
};

// Starts a packet with the boot loader address, the function code and the request code high byte
// first; code 0x1234 goes as 0x12, 0x34.
void PutHeader(SerialLink& link, uint8_t address, uint16_t code) {
  link.StartPacket();
  link.PutPacketByte(address);
  link.PutPacketByte(kFunctionCode);
  link.PutPacketByte(uint8_t(code >> 8));
  link.PutPacketByte(uint8_t(code));
}
// Only the low 16 bits are sent, high byte first.
void Put16(SerialLink& link, uint32_t v) {
  link.PutPacketByte(uint8_t(v >> 8));
  link.PutPacketByte(uint8_t(v));
}
// Big-endian: 0x00012345 goes as 00 01 23 45.
void Put32(SerialLink& link, uint32_t v) {
  Put16(link, v >> 16);
  Put16(link, v);
}

// Raises packetTraceDepth again on every way out of the bulk transfer.
class QuietPackets {
 public:
  // The depth is lowered here and raised back exactly once, by Raise or by the destructor.
  explicit QuietPackets(Options& options) : options_(options) { --options_.packetTraceDepth; }
  ~QuietPackets() { Raise(); }
  // lowered_ makes a manual Raise followed by destruction raise the depth only once.
  void Raise() {
    if (lowered_) ++options_.packetTraceDepth;
    lowered_ = false;
  }

 private:
  Options& options_;
  bool lowered_ = true;
};

}  // namespace

// The line of one ring: WriteRam blocks keyed by load address, or
// BufferChunk pieces keyed by buffer offset.
class RamWriter::AckLine : public WindowLine {
 public:
  AckLine(Rpc& rpc, const TransferWindow& ring, bool chunks) : rpc_(rpc), ring_(ring), chunks_(chunks) {}

  void Send(const TransferSlot& slot) override {
    SerialLink& link = rpc_.link;
    PutHeader(link, rpc_.bootLoaderAddress, Code());
    if (chunks_)
      Put16(link, slot.address);
    else
      Put32(link, slot.address);
    link.PutPacketByte(uint8_t(slot.length));
    for (uint32_t i = 0; i < slot.length; ++i) link.PutPacketByte(slot.data[i]);
    // The length counts 4 header bytes, the key (2 bytes for chunks, 4 for RAM blocks) and the
    // length byte. A 64-byte RAM block goes out as 4+4+1+64 = 73 bytes.
    link.SendPacket(int32_t((chunks_ ? 7 : 9) + slot.length));
  }

  Ack Receive() override {
    SerialLink& link = rpc_.link;
    got_ = ReplyHeader{};
    // When no reply comes or the packet fails to finish, a default-constructed Ack goes back and
    // the window decides what follows.
    if (!link.RecvPacket(chunks_ ? kBufferChunkReply : kWriteRamReply)) return {};
    Reply r(link);
    got_.address = r.U8();
    got_.function = r.U8();
    got_.code = r.U16();
    got_.field = chunks_ ? r.U16() : r.U32();
    got_.length = r.U8();
    if (!link.FinishRecvPacket()) return {};
    // A reply from another address, function or request is classed as foreign, not as an
    // acknowledgement.
    if (got_.address != rpc_.bootLoaderAddress || got_.function != kFunctionCode || got_.code != Code())
      return {Ack::Kind::kForeign, 0};
    // The echoed length must be that of the block the reply names.
    for (size_t i = 0; i < ring_.Outstanding(); ++i) {
      const TransferSlot& slot = ring_.At(i);
      if (slot.key == got_.field) {
        // Only one length byte is echoed, so the slot length is cut to 8 bits before comparing. A
        // key that matches no outstanding slot is not checked here and still comes back positive.
        if (uint8_t(slot.length) != got_.length) return {Ack::Kind::kForeign, 0};
        break;
      }
    }
    // The echoed key is what the window matches against its outstanding slots.
    return {Ack::Kind::kPositive, got_.field};
  }

  // The trace shows the key expected and the header that actually came in. Because Receive resets
  // got_, the fields are zero when nothing arrived.
  void Missing(const TransferSlot& head, const Ack&) override {
    std::string line = "ACK MISSING FOR " + (chunks_ ? Hex4(head.address) : Hex8(head.address)) + " - GOT " +
                       Dec(got_.address) + " FC" + Hex2(got_.function) + " $" + Hex4(got_.code) + " $" +
                       (chunks_ ? Hex4(got_.field) : Hex8(got_.field)) + " " + Dec(got_.length) + "\r\n";
    rpc_.frame.out.Write(Level::Debug, line);
    rpc_.frame.out.Write(Level::Console, "!");
  }

  void Failed() override { rpc_.frame.out.Write(Level::Debug, "FAILED\r\n"); }

 private:
  // The request code both sent and required in the reply.
  uint16_t Code() const { return chunks_ ? kBufferChunk : kWriteRam; }

  Rpc& rpc_;
  const TransferWindow& ring_;
  bool chunks_;
  // The latest reply header, kept only for Missing's trace.
  ReplyHeader got_;
};

// The line keeps references to rpc and to the window, so both must outlive it.
std::unique_ptr<WindowLine> MakeChunkLine(Rpc& rpc, const TransferWindow& ring) {
  return std::make_unique<RamWriter::AckLine>(rpc, ring, true);
}

std::unique_ptr<WindowLine> MakeChunkLine(Connection& c, const TransferWindow& ring) { return MakeChunkLine(c.rpc, ring); }

// Both windows acknowledge each block and hold kRingSlots slots. The RAM window starts at
// kOverlappedWindow, and SetWindowLimit can lower it later.
RamWriter::RamWriter(Connection& c)
    : c_(c),
      ring_(AckRule::kPerBlock, kRingSlots, kOverlappedWindow),
      chunks_(AckRule::kPerBlock, kRingSlots, kChunkWindow),
      ramLine_(std::make_unique<AckLine>(c.rpc, ring_, false)),
      chunkLine_(MakeChunkLine(c.rpc, chunks_)) {}

RamWriter::~RamWriter() = default;

bool RamWriter::AwaitRamAck() { return ring_.Await(*ramLine_); }
bool RamWriter::AwaitChunkAck() { return chunks_.Await(*chunkLine_); }

// Waits for every block still in the RAM window whatever the mode; SendImage calls it before
// leaving overlapped mode.
bool RamWriter::DrainOutstanding() { return ring_.Drain(*ramLine_); }

bool RamWriter::DrainRamAcks() {
  // Only overlapped mode puts blocks into ring_, so without it there is nothing to await.
  if (!c_.overlappedActive) return true;
  return ring_.Drain(*ramLine_);
}

bool RamWriter::WriteRamBlock(uint32_t address, const uint8_t* payload, int32_t length) {
  // In overlapped mode a block of at most kWindowBlockMax bytes goes through the window. Any other
  // block takes the buffered path when that protocol is on, otherwise a plain packet.
  if (c_.overlappedActive && length <= int32_t(kWindowBlockMax))
    return ring_.Send(*ramLine_, address, address, payload, uint32_t(length));
  if (c_.bufferedProtocol) return WriteBuffered(address, payload, length);
  return WritePlain(address, payload, length);
}

bool RamWriter::WriteBuffered(uint32_t address, const uint8_t* payload, int32_t length) {
  // If any piece fails, no commit is attempted.
  if (!SendChunks(chunks_, *chunkLine_, payload, size_t(length))) return false;
  SerialLink& link = c_.link;
  // Only the commit is retried; pieces already sent are not sent again.
  for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
    PutHeader(link, c_.rpc.bootLoaderAddress, kBufferToRam);
    Put32(link, address);
    // The length travels as 16 bits, and the echo is compared after the same cut.
    Put16(link, uint32_t(length));
    // 10 = 4 header bytes + 4 address bytes + 2 length bytes.
    link.SendPacket(10);
    // A missing reply simply moves on to the next attempt, with no trace.
    if (!link.RecvPacket(kBufferToRamReply)) continue;
    Reply r(link);
    uint8_t a = r.U8();
    uint8_t fc = r.U8();
    uint16_t code = r.U16();
    uint32_t echoedAddress = r.U32();
    uint16_t echoedLength = r.U16();
    if (link.FinishRecvPacket() && a == c_.rpc.bootLoaderAddress && fc == kFunctionCode && code == kBufferToRam &&
        echoedAddress == address && echoedLength == uint16_t(length))
      return true;
  }
  c_.frame.out.Write(Level::Debug, "FAILED\r\n");
  return false;
}

bool RamWriter::WritePlain(uint32_t address, const uint8_t* payload, int32_t length) {
  SerialLink& link = c_.link;
  // A block longer than kWindowBlockMax is sent as WriteRamLarge, with a 2-byte length field and a
  // 10-byte reply instead of 9.
  const bool large = length > int32_t(kWindowBlockMax);
  const uint16_t code = large ? kWriteRamLarge : kWriteRam;
  for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
    PutHeader(link, c_.rpc.bootLoaderAddress, code);
    Put32(link, address);
    if (large)
      Put16(link, uint32_t(length));
    else
      link.PutPacketByte(uint8_t(length));
    for (int32_t i = 0; i < length; ++i) link.PutPacketByte(payload[i]);
    link.SendPacket((large ? 10 : 9) + length);
    // For a large packet the reply is awaited only after the whole packet has left the port.
    if (large) link.WaitTransmitDone();
    // The fields stay zero when no reply came, and the trace below shows those zeros.
    ReplyHeader got;
    bool accepted = false;
    if (link.RecvPacket(large ? kWriteRamLargeReply : kWriteRamReply)) {
      Reply r(link);
      got.address = r.U8();
      got.function = r.U8();
      got.code = r.U16();
      got.field = r.U32();
      got.length = large ? r.U16() : r.U8();
      // The block counts as written only when every echoed field matches the request, including
      // the full length.
      accepted = link.FinishRecvPacket() && got.address == c_.rpc.bootLoaderAddress &&
                 got.function == kFunctionCode && got.code == code && got.field == address &&
                 got.length == uint32_t(length);
    }
    if (accepted) return true;
    c_.frame.out.Write(Level::Debug, "BAD REPLY FOR " + Hex8(address) + " - GOT " + Dec(got.address) + " FC" +
                                         Hex2(got.function) + " $" + Hex4(got.code) + " $" + Hex8(got.field) + " " +
                                         Dec(got.length) + "\r\n");
    c_.frame.out.Write(Level::Console, "!");
  }
  c_.frame.out.Write(Level::Debug, "FAILED\r\n");
  return false;
}

namespace {

void Normal(Connection& c, std::string_view text) { c.frame.out.Write(Level::Info, text); }
void Debug(Connection& c, std::string_view text) { c.frame.out.Write(Level::Debug, text); }

// Any failure to switch the link's rate is reported as a fatal error.
void ChangeRateOrEnd(Connection& c, int32_t rate, bool evenParity, int16_t timeoutMs) {
  if (!c.link.ChangePacketBaudRate(rate, evenParity, timeoutMs, false)) c.frame.FatalError("Unable to change baudrate");
}

// The largest block the programmer can be sent: what the unit reports,
// never more than the block buffer holds.
int32_t UsableBufferSize(const UnitInfo& unit) {
  // If the unit reports more than images::kBlockBufferSize, the buffer size is used instead.
  return std::min<int32_t>(unit.BufferSize, int32_t(images::kBlockBufferSize));
}

// Steps 8 to 11 of the download: every record written, the window drained,
// the statistics shown. False when a block could not be written.
bool SendImage(Connection& c, UnitInfo& unit, ImageReader& reader, RamWriter& writer, ProgressDots& dots) {
  // The statistics follow the link's count of bytes sent.
  TransferStatistics stats(c.frame.clock, c.link.BytesSent);
  const uint32_t total = reader.totalLength();
  uint32_t done = 0;
  uint32_t address = 0;
  std::span<const uint8_t> payload;
  // One zero-filled buffer of kBlockBufferSize bytes is reused for every record.
  std::vector<uint8_t> block(images::kBlockBufferSize, 0);
  while (reader.Next(address, payload)) {
    const int32_t length = int32_t(payload.size());
    Debug(c, "Downloading $" + Hex8(address) + "(" + Dec(length) + ")\r\n");
    // A record larger than the usable buffer is reported as a fatal error.
    if (length > UsableBufferSize(unit)) c.frame.FatalError("Unable to update unit: buffer size is too small");
    // The first record longer than kWindowBlockMax switches overlapped mode off for the rest of
    // the download, and verification with it.
    if (length > int32_t(kWindowBlockMax) && c.overlappedActive) {
      Normal(c, "-- overlapped mode turned off (using large packets)\r\n");
      // The blocks still in the window are awaited (and resent) before the
      // mode changes: with verify off as well, a block lost now would never
      // be noticed.
      if (!writer.DrainOutstanding()) return false;
      c.overlappedActive = 0;
      c.frame.options.verifyOn = false;
    }
    std::copy(payload.begin(), payload.end(), block.begin());
    if (!writer.WriteRamBlock(address, block.data(), length)) return false;
    done += uint32_t(length);
    dots.Update(done, total);
  }
  // Acknowledgements still outstanding in the window are awaited before the download counts as
  // complete.
  if (!writer.DrainRamAcks()) return false;
  dots.End();
  Debug(c, stats.Line("Bytes sent = "));
  Debug(c, "COMPLETE\r\n");
  return true;
}

bool VerifyImage(Connection& c, ImageReader& reader, ProgressDots& dots) {
  Normal(c, "Verifying programmer...\r\n");
  // SendImage walked the reader to its end; the header is read again before the same records are
  // walked a second time.
  reader.ReadHeader();
  // The statistics here follow the count of bytes received, since verifying reads data back.
  TransferStatistics stats(c.frame.clock, c.link.BytesReceived);
  const uint32_t total = reader.totalLength();
  uint32_t done = 0;
  uint32_t address = 0;
  std::span<const uint8_t> payload;
  while (reader.Next(address, payload)) {
    const int32_t length = int32_t(payload.size());
    Debug(c, "Verifying $" + Hex8(address) + "(" + Dec(length) + ")\r\n");
    // An empty record wrote nothing, so there is nothing to compare.
    if (length > 0 && !VerifyRamBlock(c.rpc, address, payload.data(), length)) return false;
    done += uint32_t(length);
    dots.Update(done, total);
  }
  dots.End();
  Debug(c, stats.Line("Bytes received = "));
  Debug(c, "COMPLETE\r\n");
  return true;
}

}  // namespace

void AnnounceWriteMode(Rpc& rpc, bool overlapped, bool buffered, size_t windowLimit) {
  SerialLink& link = rpc.link;
  Output& out = rpc.frame.out;
  // The window-size line is built every time but printed only in overlapped mode.
  const std::string window = "-- window size = " + Dec(int64_t(windowLimit)) + "\r\n";
  // Through a proxy the modes are only announced; the handshake and the rate are left alone.
  if (link.ProxyActive()) {
    out.Write(Level::Info, "-- using proxy\r\n");
    if (overlapped) {
      out.Write(Level::Info, "-- using overlapped (duplex) comms through proxy\r\n");
      out.Write(Level::Info, window);
    } else if (buffered) {
      out.Write(Level::Info, "-- using buffered protocol\r\n");
    }
  } else if (overlapped) {
    out.Write(Level::Info, "-- using overlapped (duplex) comms\r\n");
    out.Write(Level::Debug, "-- hardware handshaking enabled\r\n");
    // The rate is applied again right after the flag is set, so the port is reconfigured with
    // hardware handshaking.
    link.HardwareHandshake = true;
    if (!link.ChangePacketBaudRate(link.ConnectionBaudRate, link.EvenParity, link.LongReplyTimeout(), false))
      rpc.frame.FatalError("Unable to change baudrate");
    out.Write(Level::Info, window);
  } else if (buffered) {
    out.Write(Level::Info, "-- using buffered protocol\r\n");
  }
}

void AnnounceWriteMode(Connection& c, size_t windowLimit) {
  AnnounceWriteMode(c.rpc, c.overlappedActive != 0, c.bufferedProtocol != 0, windowLimit);
}

bool DownloadProgrammer(Connection& c, UnitInfo& unit, const ImageRef& image, std::string_view name) {
  Frame& frame = c.frame;
  SerialLink& link = c.link;
  if (image.data == nullptr) frame.FatalError("Cannot update unit: there is no flash programmer for this unit");
  Normal(c, "Downloading " + std::string(name.empty() ? "programmer" : name) + "...\r\n");

  RamWriter writer(c);
  size_t limit = kOverlappedWindow;
  if (c.overlappedActive) {
    // The smaller window applies to mcuH8S2145 and to boot loader releases below 18; a release-17
    // loader gets kSlowOverlappedWindow.
    limit = (unit.McuType == mcuH8S2145 || unit.BootLoaderRelease < kFirstOverlappedRelease) ? kSlowOverlappedWindow
                                                                                             : kOverlappedWindow;
    writer.SetWindowLimit(limit);
  }

  AnnounceWriteMode(c, limit);

  // The last argument is true only for boot loader releases below 15.
  if (!SetProgrammerBaudRate(c.rpc, unit, link.ProgrammerBaudRate, unit.BootLoaderRelease < kFirstNewProgrammerRelease))
    frame.FatalError("Unable to change baud rate");

  ImageReader reader(frame, std::span<const uint8_t>(image.data, image.size), name);
  reader.ReadHeader();
  // The entry address comes from the header and must be taken before the records are read.
  const uint32_t entry = reader.entryAddress();

  ProgressDots dots(frame.out);
  {
    // Tracing stays lowered for the send and the verify, and is raised again on every exit from
    // this block, early returns included.
    QuietPackets quiet(frame.options);
    if (!SendImage(c, unit, reader, writer, dots)) return false;
    // Verification is skipped when verifyOn is off, including when the switch out of overlapped
    // mode turned it off, and for boot loader version 1.
    if (frame.options.verifyOn && unit.BootLoaderVersion != 1 && !VerifyImage(c, reader, dots)) return false;
  }

  // A programmer that never confirmed its start is not running: say so
  // rather than report a download that worked.
  if (!TransferToRamProgram(c.rpc, entry)) return false;
  unit.Mode = modeFlashProgrammer;
  // Hardware handshaking was turned on only for the download; the started programmer runs without
  // it.
  if (link.HardwareHandshake) {
    Debug(c, "-- hardware handshaking disabled\r\n");
    link.HardwareHandshake = false;
  }
  // mcuH8S2145 goes straight back to the connection rate. Other units meet the programmer at
  // 115200 without parity, then set the programmer rate, query its version and configure it when a
  // proxy is active.
  if (unit.McuType == mcuH8S2145) {
    ChangeRateOrEnd(c, link.ConnectionBaudRate, link.EvenParity, link.LongReplyTimeout());
  } else {
    ChangeRateOrEnd(c, 115200, false, link.LongReplyTimeout());
    if (!SetProgrammerBaudRate(c.rpc, unit, link.ProgrammerBaudRate, false))
      frame.FatalError("Unable to change baud rate");
    if (!GetProgrammerVersion(c.rpc, unit)) frame.FatalError("Unable to connect to programmer");
    if (link.ProxyActive() && !ConfigureProgrammer(c.rpc, unit, 1)) frame.FatalError("Unable to connect to programmer");
  }
  // The buffer size is fetched from the running programmer and clamped to the block buffer, as for
  // the download.
  GetBufferSize(c.rpc, unit, c.overlappedActive != 0);
  unit.BufferSize = UsableBufferSize(unit);
  return true;
}

bool ResetProgrammer(Connection& c, UnitInfo& unit) {
  SerialLink& link = c.link;
  Debug(c, "RPC: ResetProgrammer\r\n");
  const int32_t rate = link.ConnectionBaudRate;
  const bool parity = link.EvenParity;
  const bool h8s = unit.McuType == mcuH8S2145;
  const Request request(c.rpc.bootLoaderAddress, kResetProgrammer);
  bool accepted = false;
  for (int attempt = 0; attempt < kResetProgrammerAttempts && !accepted; ++attempt) {
    // mcuH8S2145 always uses the connection rate. Other units cycle the rate: attempts 0, 3, 6 and
    // 9 use the connection rate, attempts 1, 4, 7 and 10 use 115200, and the rest use 9600.
    switch (h8s ? 0 : attempt % 3) {
      case 0: ChangeRateOrEnd(c, rate, parity, link.NormalReplyTimeout()); break;
      case 1: ChangeRateOrEnd(c, 115200, false, link.NormalReplyTimeout()); break;
      default: ChangeRateOrEnd(c, 9600, false, link.NormalReplyTimeout()); break;
    }
    // The reset reply is only the 4-byte header.
    accepted = c.rpc.Exchange(request, kResetProgrammerReply);
  }
  if (!accepted) {
    Debug(c, "FAILED\r\n");
    return false;
  }
  Debug(c, "COMPLETE\r\n");
  // After the reset the rate steps match those after a download, except that the programmer
  // version is not queried.
  if (h8s) {
    ChangeRateOrEnd(c, link.ConnectionBaudRate, link.EvenParity, link.LongReplyTimeout());
  } else {
    ChangeRateOrEnd(c, 115200, false, link.LongReplyTimeout());
    if (!SetProgrammerBaudRate(c.rpc, unit, link.ProgrammerBaudRate, false))
      c.frame.FatalError("Unable to change baud rate");
    if (link.ProxyActive() && !ConfigureProgrammer(c.rpc, unit, 1))
      c.frame.FatalError("Unable to connect to programmer");
  }
  return true;
}

}  // namespace fw
