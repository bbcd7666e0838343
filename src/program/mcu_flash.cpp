/*
 * Writes an image into MCU flash through the boot-loader's programmer. ProgramMcuFlash walks the
 * image's records with ImageReader, splits records longer than the unit's buffer, and hands each
 * block to WriteFlashBlock. WriteFlashBlock picks overlapped, buffered or plain writing from the
 * shared TransferModes at each call. Overlapped blocks ride the ring_ window through SequenceLine,
 * numbered by sequence_; buffered blocks go through the chunks_ window and then a BufferToFlash
 * commit. BackupAreaEnd sets the backup area's start and buffer, which ReadBackupFields and
 * WriteBackupFields use. The restore step runs once, after outstanding blocks are drained.
 */
#include "program/mcu_flash.h"

#include <algorithm>
#include <string>

#include "link/packet.h"
#include "program/download.h"
#include "transfer/progress.h"
#include "transfer/transfer_policy.h"
#include "unit/calls.h"

namespace fw {

namespace {

// Sequence numbers are 15 bits; bit 15 of a block's key is the split flag.
constexpr uint16_t kSequenceMask = 0x7FFF;
// A reply counts as covering the head when its sequence lies fewer than 0x4000 steps ahead, modulo
// 0x8000.
constexpr uint16_t kSequenceHalf = 0x4000;
constexpr uint16_t kSplitFlag = 0x8000;
// Signed copy of the window's block limit, so it compares directly with the int32_t record
// lengths.
constexpr int32_t kMaxBlock = int32_t(kWindowBlockMax);
// Bytes per backup read or write request.
constexpr uint32_t kBackupStep = 128;

// Reply lengths, header included.
constexpr int32_t kFlashWriteReply = 10;
// 12 = address, function, code (2), sequence (2), address field (4), length (1), result (1).
constexpr int32_t kFlashWriteSeqReply = 12;
// 11 = the 10 of FlashWrite plus one byte, since the length field is 16 bits.
constexpr int32_t kFlashWriteLargeReply = 11;
// 11 = 4 header bytes + echoed address (4) + length (2) + result (1).
constexpr int32_t kBufferToFlashReply = 11;
// 137 = 4 header bytes + address (4) + count (1) + 128 data bytes.
constexpr int32_t kReadBackupReply = 137;
// 10 = 4 header bytes + address (4) + count (1) + error (1).
constexpr int32_t kWriteBackupReply = 10;

// Only reports; each caller returns false itself.
void HardwareFailure(Rpc& rpc, uint32_t address, uint8_t result) {
  rpc.frame.out.Write(Level::Info, "\r\nUnit reported hardware failure, cannot write to MCU flash memory. Address=$" +
                                       Hex8(address) + ", Result=" + Hex2(result) + "\r\n");
}

}  // namespace

// The line of the overlapped writes: FlashWriteSeq blocks keyed by their
// sequence field (flag included), acknowledged cumulatively by the reply
// that echoes a sequence.
class McuFlashProgrammer::SequenceLine : public WindowLine {
 public:
  // Keeps the ring by reference so Receive can compare replies with its current head.
  SequenceLine(Rpc& rpc, const TransferWindow& ring) : rpc_(rpc), ring_(ring) {}
  // Refreshed by Line() before every use, so the request code follows the unit's MCU type.
  void SetCode(uint16_t code) { code_ = code; }

  // Layout: boot-loader address, function code, 2-byte request code, 2-byte key with the split
  // flag, 4-byte big-endian address, 1-byte length, payload.
  void Send(const TransferSlot& slot) override {
    SerialLink& link = rpc_.link;
    link.StartPacket();
    link.PutPacketByte(rpc_.bootLoaderAddress);
    link.PutPacketByte(kFunctionCode);
    link.PutPacketByte(uint8_t(code_ >> 8));
    link.PutPacketByte(uint8_t(code_));
    link.PutPacketByte(uint8_t(slot.key >> 8));
    link.PutPacketByte(uint8_t(slot.key));
    for (int shift = 24; shift >= 0; shift -= 8) link.PutPacketByte(uint8_t(slot.address >> shift));
    link.PutPacketByte(uint8_t(slot.length));
    for (uint32_t i = 0; i < slot.length; ++i) link.PutPacketByte(slot.data[i]);
    // 11 = 1 + 1 + 2 + 2 + 4 + 1 header bytes before the payload.
    link.SendPacket(int32_t(11 + slot.length));
  }

  // got_ is cleared first, so Missing traces zeros when no intact reply came; that case returns an
  // empty Ack.
  Ack Receive() override {
    SerialLink& link = rpc_.link;
    got_ = Got{};
    if (!link.RecvPacket(kFlashWriteSeqReply)) return {};
    Reply reply(link);
    got_.address = reply.U8();
    got_.function = reply.U8();
    got_.code = reply.U16();
    // The split flag is masked off; the reply's sequence is compared with the head's key modulo
    // 0x8000.
    got_.sequence = uint16_t(reply.U16() & kSequenceMask);
    got_.field = reply.U32();
    got_.length = reply.U8();
    const uint8_t result = reply.U8();
    if (!link.FinishRecvPacket()) return {};
    if (got_.address != rpc_.bootLoaderAddress || got_.function != kFunctionCode || got_.code != code_)
      return {Ack::Kind::kForeign, 0};
    // A reply for a block already released acknowledges nothing new, whatever
    // its result; one that covers the head and reports a failure stops.
    const bool coversHead =
        ring_.Empty() || uint16_t((got_.sequence - ring_.Head().key) & kSequenceMask) < kSequenceHalf;
    // Example: head key 0x8005 (split, sequence 5). Reply 7 gives (7 - 0x8005) & 0x7FFF = 2, so it
    // covers the head; reply 3 gives 0x7FFE, an old block, so its result is ignored.
    if (result != 0 && coversHead) {
      HardwareFailure(rpc_, got_.field, result);
      return {Ack::Kind::kRefused, got_.sequence};
    }
    return {Ack::Kind::kPositive, got_.sequence};
  }

  // Traces the last reply's header and prints "!" on the console for each missing acknowledgement.
  void Missing(const TransferSlot& head, const Ack&) override {
    rpc_.Debug("ACK MISSING FOR " + Hex4(uint16_t(head.key & kSequenceMask)) + " - GOT " + Dec(got_.address) + " FC" +
               Hex2(got_.function) + " $" + Hex4(got_.code) + " " + Hex4(got_.sequence) + " $" + Hex8(got_.field) +
               " " + Dec(got_.length) + "\r\n");
    rpc_.frame.out.Write(Level::Console, "!");
  }

  void Failed() override { rpc_.TraceFailed(); }

 private:
  // The header of the reply that came in (zeros when none did), for the trace.
  struct Got {
    uint8_t address = 0, function = 0, length = 0;
    uint16_t code = 0, sequence = 0;
    uint32_t field = 0;
  };

  Rpc& rpc_;
  const TransferWindow& ring_;
  uint16_t code_ = 0;
  Got got_;
};

// ring_ is declared before line_, so it exists when SequenceLine takes a reference to it. The
// overlapped ring releases blocks cumulatively by sequence, the chunk ring block by block.
McuFlashProgrammer::McuFlashProgrammer(Rpc& rpc, TransferModes& modes)
    : rpc_(rpc),
      modes_(modes),
      ring_(AckRule::kCumulativeSequence, kRingSlots, kOverlappedWindow),
      line_(std::make_unique<SequenceLine>(rpc, ring_)),
      chunks_(AckRule::kPerBlock, kRingSlots, kChunkWindow),
      chunkLine_(MakeChunkLine(rpc, chunks_)) {}

// Defined here because SequenceLine is complete only in this file, and unique_ptr needs the
// complete type to destroy it.
McuFlashProgrammer::~McuFlashProgrammer() = default;

McuFlashProgrammer::SequenceLine& McuFlashProgrammer::Line(const UnitInfo& unit) {
  line_->SetCode(Target(unit).flashWriteSeqCode);
  return *line_;
}

// FatalError ends the run, so the dereference below only sees a found target.
const McuTarget& McuFlashProgrammer::Target(const UnitInfo& unit) {
  const McuTarget* t = FindMcuTarget(unit.McuType);
  if (t == nullptr) {
    rpc_.frame.FatalError("Flashwright cannot update this unit: the software is not compatible with this CPU type L" +
                          std::to_string(48));
  }
  return *t;
}

// --- the three ways of writing a block ------------------------------------

bool McuFlashProgrammer::WriteFlashBlock(UnitInfo& unit, uint32_t address, const uint8_t* payload, int32_t length,
                                         bool split) {
  // Modes are read per block, so switching overlapped mode off mid-image takes effect at the next
  // block. Overlapped mode wins over buffered mode.
  if (modes_.overlapped) return WriteOverlapped(unit, address, payload, length, split);
  if (modes_.buffered) return WriteBuffered(address, payload, length);
  return WritePlain(unit, address, payload, length);
}

bool McuFlashProgrammer::WriteOverlapped(UnitInfo& unit, uint32_t address, const uint8_t* payload, int32_t length,
                                         bool split) {
  // Example: sequence_ 5 on the first piece of a split record gives key 0x8005.
  const uint32_t key = uint32_t(sequence_ | (split ? kSplitFlag : 0));
  // The length is clamped to 0..kMaxBlock. On failure sequence_ does not advance.
  if (!ring_.Send(Line(unit), key, address, payload, uint32_t(std::clamp(length, 0, kMaxBlock)))) return false;
  // Wraps from 0x7FFF to 0.
  sequence_ = uint16_t((sequence_ + 1) & kSequenceMask);
  return true;
}

bool McuFlashProgrammer::AwaitFlashAck(UnitInfo& unit) { return ring_.Await(Line(unit)); }

bool McuFlashProgrammer::DrainFlashAcks(UnitInfo& unit) {
  // Outside overlapped mode nothing is outstanding.
  if (!modes_.overlapped) return true;
  return ring_.Drain(Line(unit));
}

bool McuFlashProgrammer::WriteBuffered(uint32_t address, const uint8_t* payload, int32_t length) {
  // A negative length sends no bytes.
  if (!SendChunks(chunks_, *chunkLine_, payload, size_t(std::max(length, 0)))) return false;
  // Commit: the result byte of an accepted reply decides.
  const Request commit = Request(rpc_.bootLoaderAddress, kBufferToFlash).U32(address).U16(uint16_t(length));
  // The loop repeats only while no reply is accepted; an accepted reply whose result is nonzero
  // fails at once, without the hardware-failure message.
  for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
    uint8_t result = 0;
    const bool accepted = rpc_.Exchange(commit, kBufferToFlashReply, [&](Reply& r) {
      const uint32_t echoed = r.U32();
      const uint16_t total = r.U16();
      result = r.U8();
      // A reply counts only when it echoes this block's address and 16-bit length.
      return echoed == address && total == uint16_t(length);
    });
    if (accepted) return result == 0;
  }
  rpc_.TraceFailed();
  return false;
}

bool McuFlashProgrammer::WritePlain(const UnitInfo& unit, uint32_t address, const uint8_t* payload, int32_t length) {
  const McuTarget& target = Target(unit);
  // Longer blocks use FlashWriteLarge with a 16-bit length field; others use the MCU's FlashWrite
  // code with one length byte.
  const bool large = length > kMaxBlock;
  const uint16_t code = large ? kFlashWriteLarge : target.flashWriteCode;
  Request request(rpc_.bootLoaderAddress, code);
  request.U32(address);
  if (large) request.U16(uint16_t(length));
  else request.U8(uint8_t(length));
  request.Bytes(payload, size_t(length));
  SerialLink& link = rpc_.link;
  for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
    link.StartPacket();
    link.PutPacketByte(request.address());
    link.PutPacketByte(kFunctionCode);
    link.PutPacketByte(uint8_t(code >> 8));
    link.PutPacketByte(uint8_t(code));
    for (uint8_t b : request.args()) link.PutPacketByte(b);
    link.SendPacket(request.Length());
    if (large) link.WaitTransmitDone();
    const bool received = link.RecvPacket(large ? kFlashWriteLargeReply : kFlashWriteReply);
    // Zeroed so the trace below shows zeros when nothing arrived.
    uint8_t replyAddressByte = 0, function = 0, result = 0;
    uint16_t replyCode = 0, replyLength = 0;
    uint32_t replyAddress = 0;
    bool intact = false;
    if (received) {
      Reply reply(link);
      replyAddressByte = reply.U8();
      function = reply.U8();
      replyCode = reply.U16();
      replyAddress = reply.U32();
      replyLength = large ? reply.U16() : reply.U8();
      result = reply.U8();
      intact = link.FinishRecvPacket();
    }
    // The reply must be intact and echo every request field before its result is trusted.
    if (intact && replyAddressByte == rpc_.bootLoaderAddress && function == kFunctionCode && replyCode == code &&
        replyAddress == address && replyLength == uint16_t(length)) {
      // A nonzero result is not retried: the write stops with the hardware-failure message.
      if (result != 0) {
        HardwareFailure(rpc_, replyAddress, result);
        return false;
      }
      return true;
    }
    // Any other reply is traced, marked with "!", and the request is sent again.
    rpc_.Debug("BAD REPLY FOR " + Hex8(address) + " - GOT " + Dec(replyAddressByte) + " FC" + Hex2(function) + " $" +
               Hex4(replyCode) + " $" + Hex8(replyAddress) + " " + Dec(replyLength) + "\r\n");
    rpc_.frame.out.Write(Level::Console, "!");
  }
  rpc_.TraceFailed();
  return false;
}

// --- programming an image -------------------------------------------------

bool McuFlashProgrammer::ProgramMcuFlash(UnitInfo& unit, const ImageRef& image, const RestoreStep& restoreStep) {
  Frame& frame = rpc_.frame;
  frame.out.Write(Level::Info, "Updating Corvanta software (do not turn off the power!)...\r\n");
  frame.out.Write(Level::Debug, "Writing to MCU flash\r\n");
  const McuTarget& target = Target(unit);
  // The MCU's own window applies only in overlapped mode.
  const size_t window = modes_.overlapped ? size_t(target.flashWindow) : kOverlappedWindow;
  ring_.SetLimit(window);
  // Keeps lowMask below meaningful. A zero size would make the mask 0 and mark every block.
  if (unit.BackupAreaSize == 0) unit.BackupAreaSize = 128;
  AnnounceWriteMode(rpc_, modes_.overlapped, modes_.buffered, window);

  const std::span<const uint8_t> bytes(image.data, image.size);
  ImageReader reader(frame, bytes);
  uint32_t address = 0;
  std::span<const uint8_t> payload;

  // Erase ahead, in one call, an image that reaches above the boot block.
  if (target.erase == EraseRule::EraseAheadAboveBootBlock) {
    reader.ReadHeader();
    bool haveStart = false;
    uint32_t start = 0, end = 0;
    while (reader.Next(address, payload)) {
      if (!haveStart && address != 0) {
        start = address;
        haveStart = true;
      }
      end = address + uint32_t(payload.size()) - 1;
    }
    if ((end & kLow24Bits) > kBootBlockEnd) {
      if (!EraseRange(rpc_, unit, start, end)) return false;
    }
  }

  // Nothing from an earlier image stays in flight, and sequence numbers restart at 0.
  sequence_ = 0;
  ring_.Clear();
  chunks_.Clear();
  ProgressDots dots(frame.out);
  TransferStatistics stats(frame.clock, rpc_.link.BytesSent);
  uint32_t done = 0;
  // The trace depth is lowered for the write loop; the guard's destructor raises it again on every
  // return, including the early false ones.
  --frame.options.packetTraceDepth;
  struct RaiseTraceDepth {
    Options& options;
    ~RaiseTraceDepth() { ++options.packetTraceDepth; }
  } raise{frame.options};

  // A local copy, so that runRestore can clear it and the step runs at most once.
  RestoreStep restore = restoreStep;
  bool restoreDue = false;
  // With BackupAreaSize 128 the mask is 0xFFFFFF80, so only a block starting below 0x80 marks the
  // restore due.
  const uint32_t lowMask = ~uint32_t(unit.BackupAreaSize - 1);
  auto runRestore = [&]() {
    const bool ok = restore(unit);
    restore = nullptr;
    restoreDue = false;
    return ok;
  };

  // Rewinds the reader, which the erase pass may have run to its end.
  reader.ReadHeader();
  const uint32_t total = reader.totalLength();
  while (reader.Next(address, payload)) {
    // BackupAreaEnd is consulted only once a restore is due; it ends the run for an MCU type
    // without a backup area.
    if (restoreDue && BackupAreaEnd(unit) < address) {
      // The restore makes exchanges of its own: blocks still on the window
      // are seen home first, so their replies do not meet its reply checks.
      if (!DrainFlashAcks(unit)) return false;
      if (!runRestore()) return false;
    }
    const int32_t length = int32_t(payload.size());
    // Splitting a record is only possible in overlapped mode.
    if (length > unit.BufferSize) {
      if (!modes_.overlapped) frame.FatalError("Unable to program unit: internal error (buffer size is too small)");
      uint32_t at = address;
      for (int32_t offset = 0; offset < length;) {
        // Overlapped blocks carry at most 128 bytes, whatever BufferSize says.
        const int32_t piece = int32_t(int16_t(std::min({length - offset, unit.BufferSize, kMaxBlock})));
        // A zero or negative BufferSize would otherwise loop forever.
        if (piece <= 0) frame.FatalError("Unable to program unit: internal error (buffer size is too small)");
        frame.out.Write(Level::Debug, "Programming $" + Hex8(at) + "(" + Dec(piece) + ")\r\n");
        if (!WriteFlashBlock(unit, at, payload.data() + offset, piece, offset == 0)) return false;
        if (restore && (at & lowMask) == 0) restoreDue = true;
        at += uint32_t(piece);
        offset += piece;
        done += uint32_t(piece);
        dots.Update(done, total);
      }
      continue;
    }
    // A record within BufferSize but above kMaxBlock: overlapped and verify stay off for the rest
    // of the run, since modes_ is shared. Later blocks then go buffered or plain.
    if (length > kMaxBlock && modes_.overlapped) {
      // Large packets cannot travel overlapped. The blocks still on the
      // window are seen home first: a hole in flash must not go unnoticed.
      if (!DrainFlashAcks(unit)) return false;
      frame.out.Write(Level::Info, "-- overlapped mode turned off (using large packets)\r\n");
      modes_.overlapped = false;
      modes_.verify = false;
    }
    frame.out.Write(Level::Debug, "Programming $" + Hex8(address) + "(" + Dec(length) + ")\r\n");
    if (!WriteFlashBlock(unit, address, payload.data(), length, false)) return false;
    if (restore && (address & lowMask) == 0) restoreDue = true;
    done += uint32_t(length);
    dots.Update(done, total);
  }
  // Every overlapped block must be acknowledged before the restore or success.
  if (!DrainFlashAcks(unit)) return false;
  // The backup area's sector was rewritten but no later record came: the
  // unit-specific data goes back now rather than being lost.
  if (restoreDue && restore) {
    if (!runRestore()) return false;
  }

  dots.End();
  frame.out.Write(Level::Debug, stats.Line("Bytes sent = "));
  frame.out.Write(Level::Debug, "COMPLETE\r\n");
  // Hardware handshaking is switched off on the shared link for the exchanges that follow.
  if (rpc_.link.HardwareHandshake) {
    frame.out.Write(Level::Debug, "-- hardware handshaking disabled\r\n");
    rpc_.link.HardwareHandshake = false;
  }
  return true;
}

// --- backup fields ----------------------------------------------------------

uint32_t McuFlashProgrammer::BackupAreaEnd(const UnitInfo& unit) {
  const McuTarget* t = FindMcuTarget(unit.McuType);
  // A type with backupEnd 0 counts as having no backup area.
  if (t == nullptr || t->backupEnd == 0) {
    rpc_.frame.FatalError("Flashwright cannot update this unit: the software is not compatible with this CPU type L" +
                          std::to_string(48));
  }
  backupStart_ = t->backupStart;
  // Inclusive bounds: start 0x100 and end 0x17F give 128 bytes.
  const uint16_t length = uint16_t(t->backupEnd - t->backupStart + 1);
  // Resized only when the length changes, so data read earlier survives the call that
  // WriteBackupFields makes.
  if (backup_.size() != length) backup_.assign(length, 0xFF);
  return t->backupEnd;
}

bool McuFlashProgrammer::ReadBackupFields(UnitInfo& unit) {
  if (unit.HasBackupFields == 0) return true;
  rpc_.Debug("Reading backup fields\r\n");
  BackupAreaEnd(unit);
  // Bytes left unread keep the erased value 0xFF.
  std::fill(backup_.begin(), backup_.end(), uint8_t{0xFF});
  uint32_t address = backupStart_;
  // Each request covers 128 bytes, even past the area's end. For a 200-byte area: requests at
  // start and start + 128, and the second copies only 72 bytes.
  for (size_t index = 0; index < backup_.size(); index += kBackupStep, address += kBackupStep) {
    rpc_.Debug("Reading $" + Hex8(address) + " (" + "128" + ")\r\n");
    std::array<uint8_t, kBackupStep> data{};
    const Request request = Request(rpc_.bootLoaderAddress, kReadBackup).U32(address).U8(uint8_t(kBackupStep));
    // The reply is accepted only when it echoes the address and a count of 128.
    const bool ok = Rpc::Attempts(kBackupFieldAttempts, [&] {
      return rpc_.Exchange(request, kReadBackupReply, [&](Reply& r) {
        const uint32_t echoed = r.U32();
        const uint8_t count = r.U8();
        r.Read(data.data(), data.size());
        return echoed == address && count == kBackupStep;
      });
    });
    if (!ok) {
      rpc_.TraceFailed();
      return false;
    }
    std::copy_n(data.begin(), std::min<size_t>(kBackupStep, backup_.size() - index), backup_.begin() + long(index));
  }
  rpc_.Debug("COMPLETE\r\n");
  return true;
}

bool McuFlashProgrammer::WriteBackupFields(UnitInfo& unit) {
  if (unit.HasBackupFields == 0) return true;
  rpc_.Debug("Writing backup fields\r\n");
  BackupAreaEnd(unit);
  uint32_t address = backupStart_;
  for (size_t index = 0; index < backup_.size(); index += kBackupStep, address += kBackupStep) {
    rpc_.Debug("Writing $" + Hex8(address) + " (" + "128" + ")\r\n");
    std::array<uint8_t, kBackupStep> data{};
    // Bytes beyond the area's end in the last step are sent as 0xFF.
    std::fill(data.begin(), data.end(), uint8_t{0xFF});
    std::copy_n(backup_.begin() + long(index), std::min<size_t>(kBackupStep, backup_.size() - index), data.begin());
    const Request request =
        Request(rpc_.bootLoaderAddress, kWriteBackup).U32(address).U8(uint8_t(kBackupStep)).Bytes(data.data(), data.size());
    uint8_t error = 0;
    const bool ok = Rpc::Attempts(kBackupFieldAttempts, [&] {
      return rpc_.Exchange(request, kWriteBackupReply, [&](Reply& r) {
        const uint32_t echoed = r.U32();
        const uint8_t count = r.U8();
        error = r.U8();
        return echoed == address && count == kBackupStep;
      });
    });
    if (!ok) {
      rpc_.TraceFailed();
      return false;
    }
    // A nonzero error byte is only traced; the write still counts as done.
    if (error != 0) rpc_.Debug("Error:" + Hex2(error) + "\r\n");
  }
  rpc_.Debug("COMPLETE\r\n");
  return true;
}

}  // namespace fw
