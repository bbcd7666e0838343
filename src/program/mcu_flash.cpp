#include "program/mcu_flash.h"

#include <algorithm>
#include <string>

#include "link/packet.h"
#include "transfer/transfer_policy.h"
#include "unit/calls.h"

namespace fw {

namespace {

constexpr uint16_t kChunkCode = 0x1038;  // BufferChunk
constexpr uint16_t kSequenceMask = 0x7FFF;
constexpr uint16_t kSplitFlag = 0x8000;
constexpr uint32_t kBackupStep = 128;

// Reply lengths, header included.
constexpr int32_t kFlashWriteReply = 10;
constexpr int32_t kFlashWriteSeqReply = 12;
constexpr int32_t kFlashWriteLargeReply = 11;
constexpr int32_t kBufferChunkReply = 7;
constexpr int32_t kBufferToFlashReply = 11;
constexpr int32_t kReadBackupReply = 137;
constexpr int32_t kWriteBackupReply = 10;

}  // namespace

const McuTarget& McuFlashProgrammer::Target(const UnitInfo& unit) {
  const McuTarget* t = FindMcuTarget(unit.McuType);
  if (t == nullptr) {
    rpc_.frame.FatalError("Flashwright cannot update this unit: the software is not compatible with this CPU type L" +
                          std::to_string(48));
  }
  return *t;
}

// --- progress -------------------------------------------------------------

void McuFlashProgrammer::Progress(uint32_t done, uint32_t total) {
  if (total == 0) return;
  if (total != progressTotal_) {
    progressTotal_ = total;
    dotsShown_ = 0;
  }
  const uint32_t due = static_cast<uint32_t>(uint64_t{std::min(done, total)} * uint32_t(kProgressDots) / total);
  for (; dotsShown_ < due; ++dotsShown_) rpc_.frame.out.Write(Level::Console, ".");
}

void McuFlashProgrammer::EndProgress() {
  rpc_.frame.out.Write(Level::Console, "\r\n");
  progressTotal_ = 0;
  dotsShown_ = 0;
}

// --- the three ways of writing a block ------------------------------------

void McuFlashProgrammer::ReportHardwareFailure(uint32_t address, uint8_t result) {
  rpc_.frame.out.Write(Level::Info, "\r\nUnit reported hardware failure, cannot write to MCU flash memory. Address=$" +
                                        Hex8(address) + ", Result=" + Hex2(result) + "\r\n");
}

void McuFlashProgrammer::SendFlashWriteSeq(const McuTarget& target, const FlashSlot& slot) {
  SerialLink& link = rpc_.link;
  link.StartPacket();
  link.PutPacketByte(rpc_.bootLoaderAddress);
  link.PutPacketByte(kFunctionCode);
  link.PutPacketByte(uint8_t(target.flashWriteSeqCode >> 8));
  link.PutPacketByte(uint8_t(target.flashWriteSeqCode));
  link.PutPacketByte(uint8_t(slot.sequence >> 8));
  link.PutPacketByte(uint8_t(slot.sequence));
  for (int shift = 24; shift >= 0; shift -= 8) link.PutPacketByte(uint8_t(slot.address >> shift));
  link.PutPacketByte(uint8_t(slot.length));
  for (uint32_t i = 0; i < slot.length; ++i) link.PutPacketByte(slot.payload[i]);
  link.SendPacket(int32_t(11 + slot.length));
}

bool McuFlashProgrammer::WriteFlashBlock(UnitInfo& unit, uint32_t address, const uint8_t* payload, int32_t length,
                                         bool split) {
  if (modes_.overlapped) return WriteOverlapped(unit, address, payload, length, split);
  if (modes_.buffered) return WriteBuffered(address, payload, length);
  return WritePlain(unit, address, payload, length);
}

bool McuFlashProgrammer::WriteOverlapped(UnitInfo& unit, uint32_t address, const uint8_t* payload, int32_t length,
                                         bool split) {
  const McuTarget& target = Target(unit);
  const int next = (tail_ + 1) % kRingSlots;
  if (count_ >= window_ || next == head_) {
    if (!AwaitFlashAck(unit)) return false;
  }
  FlashSlot& slot = ring_[size_t(tail_)];
  slot.address = address;
  slot.length = uint32_t(std::clamp(length, 0, kMaxBlock));
  std::copy(payload, payload + slot.length, slot.payload.begin());
  slot.sequence = uint16_t(sequence_ | (split ? kSplitFlag : 0));
  SendFlashWriteSeq(target, slot);
  tail_ = (tail_ + 1) % kRingSlots;
  ++count_;
  sequence_ = uint16_t((sequence_ + 1) & kSequenceMask);
  return true;
}

bool McuFlashProgrammer::AwaitFlashAck(UnitInfo& unit) {
  const McuTarget& target = Target(unit);
  SerialLink& link = rpc_.link;
  for (int attempt = 0; attempt < kAckTries; ++attempt) {
    const uint16_t headSequence = uint16_t(ring_[size_t(head_)].sequence & kSequenceMask);
    const bool received = link.RecvPacket(kFlashWriteSeqReply);
    uint8_t address = 0, function = 0, length = 0, result = 0;
    uint16_t code = 0, sequence = 0;
    uint32_t replyAddress = 0;
    bool intact = false;
    if (received) {
      Reply reply(link);
      address = reply.U8();
      function = reply.U8();
      code = reply.U16();
      sequence = reply.U16();
      replyAddress = reply.U32();
      length = reply.U8();
      result = reply.U8();
      intact = link.FinishRecvPacket();
    }
    const uint16_t replySequence = uint16_t(sequence & kSequenceMask);
    if (intact && address == rpc_.bootLoaderAddress && function == kFunctionCode &&
        code == target.flashWriteSeqCode && replySequence >= headSequence) {
      // Cumulative: every block up to the acknowledged one is written.
      while (count_ > 0 && (ring_[size_t(head_)].sequence & kSequenceMask) <= replySequence) {
        head_ = (head_ + 1) % kRingSlots;
        --count_;
      }
      if (result != 0) {
        ReportHardwareFailure(replyAddress, result);
        return false;
      }
      return true;
    }
    if (!intact) {
      // A lost reply: every outstanding block goes again.
      for (int i = 0, at = head_; i < count_; ++i, at = (at + 1) % kRingSlots) SendFlashWriteSeq(target, ring_[size_t(at)]);
    }
    rpc_.Debug("ACK MISSING FOR " + Hex4(headSequence) + " - GOT " + Dec(address) + " FC" + Hex2(function) + " $" +
               Hex4(code) + " " + Hex4(replySequence) + " $" + Hex8(replyAddress) + " " + Dec(length) + "\r\n");
    rpc_.frame.out.Write(Level::Console, "!");
  }
  rpc_.TraceFailed();
  return false;
}

bool McuFlashProgrammer::DrainFlashAcks(UnitInfo& unit) {
  if (!modes_.overlapped) return true;
  while (count_ > 0) {
    if (!AwaitFlashAck(unit)) return false;
  }
  return true;
}

void McuFlashProgrammer::SendChunk(const ChunkSlot& slot) {
  SerialLink& link = rpc_.link;
  link.StartPacket();
  link.PutPacketByte(rpc_.bootLoaderAddress);
  link.PutPacketByte(kFunctionCode);
  link.PutPacketByte(uint8_t(kChunkCode >> 8));
  link.PutPacketByte(uint8_t(kChunkCode));
  link.PutPacketByte(uint8_t(slot.offset >> 8));
  link.PutPacketByte(uint8_t(slot.offset));
  link.PutPacketByte(uint8_t(slot.length));
  for (uint32_t i = 0; i < slot.length; ++i) link.PutPacketByte(slot.payload[i]);
  link.SendPacket(int32_t(7 + slot.length));
}

bool McuFlashProgrammer::AwaitChunkAck() {
  SerialLink& link = rpc_.link;
  for (int attempt = 0; attempt < kAckTries; ++attempt) {
    ChunkSlot& head = chunks_[size_t(chunkHead_)];
    if (head.acknowledged) {
      head.acknowledged = false;
      chunkHead_ = (chunkHead_ + 1) % kRingSlots;
      --chunkCount_;
      return true;
    }
    const bool received = link.RecvPacket(kBufferChunkReply);
    uint8_t address = 0, function = 0, length = 0;
    uint16_t code = 0, offset = 0;
    bool intact = false;
    if (received) {
      Reply reply(link);
      address = reply.U8();
      function = reply.U8();
      code = reply.U16();
      offset = reply.U16();
      length = reply.U8();
      intact = link.FinishRecvPacket();
    }
    if (!intact) {
      SendChunk(head);
    } else if (address == rpc_.bootLoaderAddress && function == kFunctionCode && code == kChunkCode) {
      if (offset == head.offset) {
        chunkHead_ = (chunkHead_ + 1) % kRingSlots;
        --chunkCount_;
        return true;
      }
      for (int i = 0, at = chunkHead_; i < chunkCount_; ++i, at = (at + 1) % kRingSlots) {
        if (chunks_[size_t(at)].offset == offset) {
          chunks_[size_t(at)].acknowledged = true;
          break;
        }
      }
    }
    rpc_.Debug("ACK MISSING FOR " + Hex4(head.offset) + " - GOT " + Dec(address) + " FC" + Hex2(function) + " $" +
               Hex4(code) + " $" + Hex4(offset) + " " + Dec(length) + "\r\n");
    rpc_.frame.out.Write(Level::Console, "!");
  }
  rpc_.TraceFailed();
  return false;
}

bool McuFlashProgrammer::WriteBuffered(uint32_t address, const uint8_t* payload, int32_t length) {
  for (int32_t offset = 0; offset < length;) {
    const int32_t piece = std::min(length - offset, kMaxBlock);
    const int next = (chunkTail_ + 1) % kRingSlots;
    if (size_t(chunkCount_) >= kChunkWindow || next == chunkHead_) {
      if (!AwaitChunkAck()) return false;
    }
    ChunkSlot& slot = chunks_[size_t(chunkTail_)];
    slot.offset = uint16_t(offset);
    slot.length = uint32_t(piece);
    slot.acknowledged = false;
    std::copy(payload + offset, payload + offset + piece, slot.payload.begin());
    SendChunk(slot);
    chunkTail_ = next;
    ++chunkCount_;
    offset += piece;
  }
  while (chunkCount_ > 0) {
    if (!AwaitChunkAck()) return false;
  }
  // Commit: the result byte of an accepted reply decides.
  const Request commit = Request(rpc_.bootLoaderAddress, kBufferToFlash).U32(address).U16(uint16_t(length));
  for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
    uint8_t result = 0;
    const bool accepted = rpc_.Exchange(commit, kBufferToFlashReply, [&](Reply& r) {
      const uint32_t echoed = r.U32();
      const uint16_t total = r.U16();
      result = r.U8();
      return echoed == address && total == uint16_t(length);
    });
    if (accepted) return result == 0;
  }
  rpc_.TraceFailed();
  return false;
}

bool McuFlashProgrammer::WritePlain(const UnitInfo& unit, uint32_t address, const uint8_t* payload, int32_t length) {
  const McuTarget& target = Target(unit);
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
    if (intact && replyAddressByte == rpc_.bootLoaderAddress && function == kFunctionCode && replyCode == code &&
        replyAddress == address && replyLength == uint16_t(length)) {
      if (result != 0) {
        ReportHardwareFailure(replyAddress, result);
        return false;
      }
      return true;
    }
    rpc_.Debug("BAD REPLY FOR " + Hex8(address) + " - GOT " + Dec(replyAddressByte) + " FC" + Hex2(function) + " $" +
               Hex4(replyCode) + " $" + Hex8(replyAddress) + " " + Dec(replyLength) + "\r\n");
    rpc_.frame.out.Write(Level::Console, "!");
  }
  rpc_.TraceFailed();
  return false;
}

// --- programming an image -------------------------------------------------

void McuFlashProgrammer::AnnounceMode(const UnitInfo& unit) {
  (void)unit;
  SerialLink& link = rpc_.link;
  Output& out = rpc_.frame.out;
  const std::string window = "-- window size = " + Dec(window_) + "\r\n";
  if (link.ProxyActive()) {
    out.Write(Level::Info, "-- using proxy\r\n");
    if (modes_.overlapped) {
      out.Write(Level::Info, "-- using overlapped (duplex) comms through proxy\r\n");
      out.Write(Level::Info, window);
    } else if (modes_.buffered) {
      out.Write(Level::Info, "-- using buffered protocol\r\n");
    }
  } else if (modes_.overlapped) {
    out.Write(Level::Info, "-- using overlapped (duplex) comms\r\n");
    out.Write(Level::Debug, "-- hardware handshaking enabled\r\n");
    link.HardwareHandshake = true;
    if (!link.ChangePacketBaudRate(link.ConnectionBaudRate, link.EvenParity, SerialLink::LongReplyTimeout(), false))
      rpc_.frame.FatalError("Unable to change baudrate");
    out.Write(Level::Info, window);
  } else if (modes_.buffered) {
    out.Write(Level::Info, "-- using buffered protocol\r\n");
  }
}

bool McuFlashProgrammer::ProgramMcuFlash(UnitInfo& unit, const ImageRef& image, const RestoreStep& restoreStep) {
  Frame& frame = rpc_.frame;
  frame.out.Write(Level::Info, "Updating Corvanta software (do not turn off the power!)...\r\n");
  frame.out.Write(Level::Debug, "Writing to MCU flash\r\n");
  const McuTarget& target = Target(unit);
  if (modes_.overlapped) window_ = target.flashWindow;
  if (unit.BackupAreaSize == 0) unit.BackupAreaSize = 128;
  AnnounceMode(unit);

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

  sequence_ = 0;
  const uint32_t startMs = frame.clock.Ticks();
  const uint32_t sentBefore = rpc_.link.BytesSent;
  uint32_t done = 0;
  --frame.options.packetTraceDepth;
  struct RaiseTraceDepth {
    Options& options;
    ~RaiseTraceDepth() { ++options.packetTraceDepth; }
  } raise{frame.options};

  RestoreStep restore = restoreStep;
  bool restoreDue = false;
  const uint32_t lowMask = ~uint32_t(unit.BackupAreaSize - 1);
  auto runRestore = [&]() {
    const bool ok = restore(unit);
    restore = nullptr;
    restoreDue = false;
    return ok;
  };

  reader.ReadHeader();
  const uint32_t total = reader.totalLength();
  while (reader.Next(address, payload)) {
    if (restoreDue && BackupAreaEnd(unit) < address) {
      // The restore makes exchanges of its own: blocks still on the window
      // are seen home first, so their replies do not meet its reply checks.
      if (!DrainFlashAcks(unit)) return false;
      if (!runRestore()) return false;
    }
    const int32_t length = int32_t(payload.size());
    if (length > unit.BufferSize) {
      if (!modes_.overlapped) frame.FatalError("Unable to program unit: internal error (buffer size is too small)");
      uint32_t at = address;
      for (int32_t offset = 0; offset < length;) {
        // Overlapped blocks carry at most 128 bytes, whatever BufferSize says.
        const int32_t piece = int32_t(int16_t(std::min({length - offset, unit.BufferSize, kMaxBlock})));
        if (piece <= 0) frame.FatalError("Unable to program unit: internal error (buffer size is too small)");
        frame.out.Write(Level::Debug, "Programming $" + Hex8(at) + "(" + Dec(piece) + ")\r\n");
        if (!WriteFlashBlock(unit, at, payload.data() + offset, piece, offset == 0)) return false;
        if (restore && (at & lowMask) == 0) restoreDue = true;
        at += uint32_t(piece);
        offset += piece;
        done += uint32_t(piece);
        Progress(done, total);
      }
      continue;
    }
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
    Progress(done, total);
  }
  if (!DrainFlashAcks(unit)) return false;
  // The backup area's sector was rewritten but no later record came: the
  // unit-specific data goes back now rather than being lost.
  if (restoreDue && restore) {
    if (!runRestore()) return false;
  }

  EndProgress();
  const uint32_t elapsed = frame.clock.Ticks() - startMs;
  const uint32_t sent = rpc_.link.BytesSent - sentBefore;
  frame.out.Write(Level::Debug, "Bytes sent = " + Dec(sent) + " : Time = " + Dec(elapsed) + " mS" +
                                    " : Data rate = " + Dec(EffectiveBaudRate(sent, elapsed)) + " baud\r\n");
  frame.out.Write(Level::Debug, "COMPLETE\r\n");
  if (rpc_.link.HardwareHandshake) {
    frame.out.Write(Level::Debug, "-- hardware handshaking disabled\r\n");
    rpc_.link.HardwareHandshake = false;
  }
  return true;
}

// --- backup fields ----------------------------------------------------------

uint32_t McuFlashProgrammer::BackupAreaEnd(const UnitInfo& unit) {
  const McuTarget* t = FindMcuTarget(unit.McuType);
  if (t == nullptr || t->backupEnd == 0) {
    rpc_.frame.FatalError("Flashwright cannot update this unit: the software is not compatible with this CPU type L" +
                          std::to_string(48));
  }
  backupStart_ = t->backupStart;
  const uint16_t length = uint16_t(t->backupEnd - t->backupStart + 1);
  if (backup_.size() != length) backup_.assign(length, 0xFF);
  return t->backupEnd;
}

bool McuFlashProgrammer::ReadBackupFields(UnitInfo& unit) {
  if (unit.HasBackupFields == 0) return true;
  rpc_.Debug("Reading backup fields\r\n");
  BackupAreaEnd(unit);
  std::fill(backup_.begin(), backup_.end(), uint8_t{0xFF});
  uint32_t address = backupStart_;
  for (size_t index = 0; index < backup_.size(); index += kBackupStep, address += kBackupStep) {
    rpc_.Debug("Reading $" + Hex8(address) + " (" + "128" + ")\r\n");
    std::array<uint8_t, kBackupStep> data{};
    const Request request = Request(rpc_.bootLoaderAddress, kReadBackup).U32(address).U8(uint8_t(kBackupStep));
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
    if (error != 0) rpc_.Debug("Error:" + Hex2(error) + "\r\n");
  }
  rpc_.Debug("COMPLETE\r\n");
  return true;
}

}  // namespace fw
