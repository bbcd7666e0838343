/*
 * Carries the remote file calls over the RPC link. Single calls send drive and file number, let
 * rpc_ retry up to kFileCallAttempts times, and accept a reply only when it echoes drive and file;
 * results reach the caller only on success. Windowed reads and writes run on two TransferWindow
 * rings through the ReadLine and WriteLine adapters, which build and parse the stream frames.
 * OpenFile or CreateFile must come first because they clear both rings and set the open direction.
 * FlushFileRemote drains pending writes, and CloseFile drains whichever direction is open before
 * it sends the close.
 */
#include "files/remote_file.h"

#include <algorithm>
#include <cstring>

#include "frame/runtime_fault.h"

namespace fw {

namespace {

std::string FileText(uint8_t unit, uint8_t drive, uint16_t file) {
  return "FileNo=" + Hex4(file) + " DriveNo=" + Hex2(drive) + " in Unit " + Dec(unit);
}

std::string Named(const char* name, uint8_t unit, uint8_t drive, uint16_t file) {
  return std::string(name) + " " + FileText(unit, drive, file);
}

std::string DriveFile(uint8_t drive, uint16_t file) { return Hex2(drive) + "." + Hex4(file); }

// Reads drive and file number and checks that they echo the request.
bool EchoesFile(Reply& reply, uint8_t drive, uint16_t file) {
  // Both fields are read even when the drive differs, so the fields after them are still read from
  // their own places.
  uint8_t d = reply.U8();
  uint16_t f = reply.U16();
  return d == drive && f == file;
}

std::string ResultText(uint8_t result) { return "Result=" + Hex2(result); }

}  // namespace

// ---------------------------------------------------------------------------
// Single calls

bool RemoteFiles::OpenOrCreate(const char* name, uint16_t code, uint8_t unit, uint8_t drive, uint16_t file,
                               bool extended, uint8_t& result) {
  rpc_.Debug("-- remote file access window size = " + Dec(kFileWindow) + "\r\n");
  if (!SimpleCall(name, code, unit, drive, file, result)) return false;
  // State is reset only when the exchange succeeded, and that includes a nonzero result; a failed
  // exchange leaves the earlier flags and rings as they were.
  ResetRing();
  readAhead_ = 0;
  lastAckPosition_ = 0;
  extended_ = extended;
  // The call code decides the direction, so at most one of the two flags is set.
  openRead_ = code == kOpenFile;
  openWrite_ = code == kCreateFile;
  return true;
}

bool RemoteFiles::OpenFile(uint8_t unit, uint8_t drive, uint16_t file, bool extended, uint8_t& result) {
  return OpenOrCreate("OpenFile", kOpenFile, unit, drive, file, extended, result);
}

bool RemoteFiles::CreateFile(uint8_t unit, uint8_t drive, uint16_t file, bool extended, uint8_t& result) {
  return OpenOrCreate("CreateFile", kCreateFile, unit, drive, file, extended, result);
}

bool RemoteFiles::SimpleCall(const char* name, uint16_t code, uint8_t unit, uint8_t drive, uint16_t file,
                             uint8_t& result) {
  // got is captured so the trace text can show the result. The caller's result is written only
  // when the call succeeds.
  uint8_t got = 0;
  Request request(unit, code);
  request.U8(drive).U16(file);
  bool ok = rpc_.Call(
      Named(name, unit, drive, file), kFileCallAttempts, request, 8,
      [&](Reply& reply) {
        // The result byte is read even when the echo fails; only the echo decides whether the
        // reply is accepted.
        bool echo = EchoesFile(reply, drive, file);
        got = reply.U8();
        return echo;
      },
      [&] { return ResultText(got); });
  if (ok) result = got;
  return ok;
}

bool RemoteFiles::DeleteFile(uint8_t unit, uint8_t drive, uint16_t file, uint8_t& result) {
  return SimpleCall("DeleteFile", kDeleteFile, unit, drive, file, result);
}

bool RemoteFiles::CloseFile(uint8_t unit, uint8_t drive, uint16_t file, uint8_t& result) {
  rpc_.Debug("RPC: CloseFile " + FileText(unit, drive, file) + "\r\n");
  bool outcome = true;
  // A file that is not open is only logged; the close request still goes out.
  if (!openRead_ && !openWrite_) rpc_.Debug("ERROR: not open\r\n");
  if (openRead_) {
    // Consume what the window still holds so its frames do not meet the
    // close request's reply.
    DrainReads(unit, drive, file);
    ResetRing();
  } else if (openWrite_) {
    // A failed write drain makes the outcome false, but the close is still sent.
    if (!DrainWrites(unit, drive, file)) {
      rpc_.Debug("OverlappedWriteFinish failed\r\n");
      outcome = false;
    }
  }
  uint8_t got = 0;
  Request request(unit, kCloseFile);
  request.U8(drive).U16(file);
  // The close runs Attempts and Exchange directly, so its trace lines come from here rather than
  // from Call.
  bool ok = Rpc::Attempts(kFileCallAttempts, [&] {
    return rpc_.Exchange(request, 8, [&](Reply& reply) {
      bool echo = EchoesFile(reply, drive, file);
      got = reply.U8();
      return echo;
    });
  });
  // After a failed close both open flags stay set.
  if (!ok) {
    rpc_.TraceFailed();
    return false;
  }
  result = got;
  rpc_.Debug("COMPLETE: " + ResultText(got) + "\r\n");
  // The flags are cleared and the rings reset only after the unit answered the close.
  openRead_ = false;
  openWrite_ = false;
  ResetRing();
  return outcome;
}

bool RemoteFiles::GetFileProperties(uint8_t unit, uint8_t drive, uint16_t file, std::string& properties) {
  std::string got;
  Request request(unit, kGetFileProperties);
  request.U8(drive).U16(file);
  rpc_.Debug("RPC: GetFileProperties\r\n");
  bool ok = Rpc::Attempts(kFileCallAttempts, [&] {
    return rpc_.Exchange(
        request, 8,
        [&](Reply& reply) {
          bool echo = EchoesFile(reply, drive, file);
          // A length byte comes first, then that many bytes. More refuses a reply shorter than its
          // length byte claims, and that attempt counts as failed.
          uint8_t length = reply.U8();
          if (!reply.More(length)) return false;
          got.assign(length, '\0');
          for (auto& c : got) c = char(reply.U8());
          return echo;
        },
        true);
  });
  if (!ok) {
    rpc_.TraceFailed();
    return false;
  }
  // The caller's string is replaced only on success.
  properties = got;
  rpc_.Debug("COMPLETE: Length=" + Dec(int64_t(got.size())) + "\r\n");
  return true;
}

bool RemoteFiles::SetFileProperties(uint8_t unit, uint8_t drive, uint16_t file, const std::string& properties) {
  // Staying under kPropertiesLimit (240) keeps the size within the single length byte sent before
  // the text.
  FW_ASSERT(rpc_.frame, properties.size() < kPropertiesLimit);
  uint8_t got = 0;
  Request request(unit, kSetFileProperties);
  request.U8(drive).U16(file).U8(uint8_t(properties.size())).Text(properties);
  return rpc_.Call("SetFileProperties " + FileText(unit, drive, file), kFileCallAttempts, request, 8,
                   [&](Reply& reply) {
                     bool echo = EchoesFile(reply, drive, file);
                     got = reply.U8();
                     return echo;
                   },
                   [&] { return ResultText(got); });
}

bool RemoteFiles::ChecksumCall(const char* name, uint16_t code, bool withProperties, uint8_t unit, uint8_t drive,
                               uint16_t file, uint32_t length, uint8_t& result, FileAttributes& attributes) {
  FileAttributes got;
  uint8_t gotResult = 0;
  Request request(unit, code);
  request.U8(drive).U16(file).U32(length);
  // The properties variant expects one byte more, for its properties length byte.
  const int32_t fixed = withProperties ? 29 : 28;
  bool ok = rpc_.Call(
      Named(name, unit, drive, file), kFileCallAttempts, request, fixed,
      [&](Reply& reply) {
        bool echo = EchoesFile(reply, drive, file);
        gotResult = reply.U8();
        got.FileSize = reply.I32();
        got.Checksum1 = reply.U32();
        got.Checksum2 = reply.U32();
        got.Checksum3 = reply.U32();
        got.Checksum4 = reply.U32();
        if (withProperties) {
          uint8_t n = reply.U8();
          if (!reply.More(n)) return false;
          got.Properties.assign(n, '\0');
          for (auto& c : got.Properties) c = char(reply.U8());
        }
        return echo;
      },
      [&] {
        std::string text = ResultText(gotResult) + " FileSize=" + Dec(got.FileSize) + " Checksum1=" +
                           Hex8(got.Checksum1) + " Checksum2=" + Hex8(got.Checksum2) + " Checksum3=" +
                           Hex8(got.Checksum3) + " Checksum4=" + Hex8(got.Checksum4);
        if (withProperties) text += "\r\nProperties Length=" + Dec(int64_t(got.Properties.size()));
        return text;
      },
      withProperties);
  // The result and the attributes are written together, and only on success.
  if (!ok) return false;
  result = gotResult;
  attributes = got;
  return true;
}

bool RemoteFiles::GetFileChecksums(uint8_t unit, uint8_t drive, uint16_t file, uint32_t length, uint8_t& result,
                                   FileAttributes& attributes) {
  return ChecksumCall("GetFileChecksums", kGetFileChecksums, false, unit, drive, file, length, result, attributes);
}

bool RemoteFiles::GetFileAttributes(uint8_t unit, uint8_t drive, uint16_t file, uint32_t length, uint8_t& result,
                                    FileAttributes& attributes) {
  return ChecksumCall("GetFileAttributes", kGetFileAttributes, true, unit, drive, file, length, result, attributes);
}

bool RemoteFiles::ReadFileBlock(uint8_t unit, uint8_t drive, uint16_t file, uint32_t position, uint8_t& count,
                                uint8_t* buffer) {
  // count goes both ways: it asks for `wanted` bytes and returns how many came back.
  const uint8_t wanted = count;
  uint8_t got = 0;
  // 256 bytes holds any count that a one-byte field can state.
  std::array<uint8_t, 256> data{};
  Request request(unit, kReadFileBlock);
  request.U8(drive).U16(file).U32(position).U8(wanted);
  bool ok = rpc_.Call(
      "ReadFileBlock " + FileText(unit, drive, file), kFileCallAttempts, request, 12,
      [&](Reply& reply) {
        bool echo = EchoesFile(reply, drive, file);
        // The echoed position must also match, so a reply for another block is refused.
        echo = reply.U32() == position && echo;
        got = reply.U8();
        // The failure count is accepted without data, so the call ends and the hardware failure is
        // reported below.
        if (got == kReadFailureCount) return echo;
        if (!reply.More(got)) return false;
        if (got > wanted) {
          // More than was asked for does not fit the caller's buffer: the
          // reply is read to its end and refused.
          reply.Skip(got);
          return false;
        }
        reply.Read(data.data(), got);
        return echo;
      },
      {}, true);
  if (!ok) return false;
  if (got == kReadFailureCount) {
    rpc_.Always("\r\nUnit reported hardware failure, cannot read from flash drive. Address=$" + Hex8(position) +
                "\r\n");
    count = 0;
    return false;
  }
  // With a null buffer only the count is returned.
  count = got;
  if (buffer && got) std::memcpy(buffer, data.data(), got);
  return true;
}

bool RemoteFiles::WriteFileBlock(uint8_t unit, uint8_t drive, uint16_t file, uint32_t position, uint8_t count,
                                 const uint8_t* data, uint8_t& result) {
  uint8_t got = 0;
  Request request(unit, kWriteFileBlock);
  request.U8(drive).U16(file).U32(position).U8(count).Bytes(data, count);
  bool ok = rpc_.Call("WriteFileBlock " + FileText(unit, drive, file), kFileCallAttempts, request, 13,
                      [&](Reply& reply) {
                        bool echo = EchoesFile(reply, drive, file);
                        echo = reply.U32() == position && echo;
                        // The reply must echo position and count as well as drive and file.
                        echo = reply.U8() == count && echo;
                        got = reply.U8();
                        return echo;
                      });
  if (!ok) return false;
  result = got;
  // On a nonzero result the caller still receives it, the failure is printed, and the call returns
  // false.
  if (got != 0) {
    WriteFailure(position, got);
    return false;
  }
  return true;
}

void RemoteFiles::WriteFailure(uint32_t position, uint8_t result) {
  rpc_.Always("\r\nUnit reported hardware failure, cannot write to flash drive. Address=$" + Hex8(position) +
              ", Result=" + Hex2(result) + "\r\n");
}

// ---------------------------------------------------------------------------
// The windows

void RemoteFiles::ResetRing() {
  readWindow_.Clear();
  writeWindow_.Clear();
}

// ---------------------------------------------------------------------------
// Windowed reads, on the transfer engine's read-ahead

void RemoteFiles::SendReadRequest(uint8_t unit, uint8_t drive, uint16_t file, uint32_t position) {
  SerialLink& link = rpc_.link;
  // The 11-byte frame holds unit, function, read sub-code, drive, big-endian file number,
  // big-endian position and block size. It always asks for a whole block, even at the end of the
  // file.
  link.StartPacket();
  link.PutPacketByte(unit);
  link.PutPacketByte(kStreamFunction);
  link.PutPacketByte(kReadRequest);
  link.PutPacketByte(drive);
  link.PutPacketByte(uint8_t(file >> 8));
  link.PutPacketByte(uint8_t(file));
  for (int shift = 24; shift >= 0; shift -= 8) link.PutPacketByte(uint8_t(position >> shift));
  link.PutPacketByte(uint8_t(kFileBlockSize));
  link.SendLengthFramePacket(11);
}

// The file frames of one read as the window engine sees them: a slot's key
// is the position it asks for; a '1' data frame of this file is a positive
// Ack at its position carrying its bytes; count 255 refuses (the unit could
// not read its flash); anything else is dropped.
class RemoteFiles::ReadLine : public WindowLine {
 public:
  ReadLine(RemoteFiles& files, uint8_t unit, uint8_t drive, uint16_t file)
      : files_(files), unit_(unit), drive_(drive), file_(file) {}

  void Send(const TransferSlot& slot) override { files_.SendReadRequest(unit_, drive_, file_, slot.key); }
  fw::Ack Receive() override {
    SerialLink& link = files_.rpc_.link;
    // Two bytes come first, unit address and function, so the length of the rest can be chosen: 9
    // more bytes for the plain function, or 10 with the extended channel byte.
    if (!link.RecvPartialPacket(2)) {
      files_.rpc_.Debug("no data received from comm port\r\n");
      return {};
    }
    Reply reply(link);
    reply.U8();  // the unit address is not compared
    const uint8_t function = reply.U8();
    // The default channel lets plain frames pass the channel test below.
    uint8_t channel = kStreamExtendedChannel;
    const bool known = function == kStreamFunction || function == kStreamExtendedFunction;
    if (known && !link.RecvPartialPacket(function == kStreamFunction ? 9 : 10)) return Dropped();
    if (function == kStreamExtendedFunction) channel = reply.U8();
    const uint8_t sub = reply.U8();
    const bool sameFile = EchoesFile(reply, drive_, file_);
    const uint32_t position = reply.U32();
    const uint8_t n = reply.U8();
    // data_ is zeroed for every frame. ack.data points into data_, so it holds only until the next
    // Receive.
    data_.fill(0);
    // Bytes are read only for counts 1 to 128; the failure count carries none.
    if (known && n <= kFileBlockSize && n > 0) {
      if (!link.RecvPartialPacket(n)) return Dropped();
      reply.Read(data_.data(), n);
    }
    // The packet is finished before any verdict, so a frame that is dropped is still consumed from
    // the link.
    const bool intact = link.FinishRecvPacket();
    if (!intact || !known || sub != kReadData || !sameFile ||
        (function == kStreamExtendedFunction && (channel & kStreamChannelMask) != kStreamExtendedChannel))
      return Dropped();
    // A refusal carries its position for the message in ReadFileRemote.
    if (n == kReadFailureCount) return {fw::Ack::Kind::kRefused, position};
    fw::Ack ack{fw::Ack::Kind::kPositive, position};
    ack.data = data_.data();
    ack.length = std::min<uint32_t>(n, kFileBlockSize);
    return ack;
  }
  void Missing(const TransferSlot& head, const fw::Ack&) override {
    files_.rpc_.Debug("READ MISSING FOR " + Hex8(head.key) + " - " + DriveFile(drive_, file_) + "\r\n");
    files_.Console("!");
  }
  void Failed() override { files_.rpc_.TraceFailed(); }

 private:
  static fw::Ack Dropped() { return {fw::Ack::Kind::kForeign, 0}; }

  RemoteFiles& files_;
  uint8_t unit_;
  uint8_t drive_;
  uint16_t file_;
  std::array<uint8_t, kFileBlockSize> data_{};
};

void RemoteFiles::DrainReads(uint8_t unit, uint8_t drive, uint16_t file) {
  ReadLine line(*this, unit, drive, file);
  readWindow_.Drain(line);  // nothing is asked for again; what does not come is left
}

bool RemoteFiles::ReadFileRemote(uint8_t unit, uint8_t drive, uint16_t file, uint32_t position, uint8_t* buffer,
                                 uint32_t& count) {
  ReadLine line(*this, unit, drive, file);
  // Requests follow readAhead_, not `position`: the window stays filled with consecutive blocks
  // from 0 after an open, and data comes from the head, so reads must run in order from the start.
  while (readWindow_.CanRequest()) {
    readWindow_.Request(line, readAhead_, readAhead_);
    readAhead_ += kFileBlockSize;
  }
  switch (readWindow_.AwaitData(line, kReadServeTries)) {
    case TransferWindow::DataWait::kReady:
      count = readWindow_.Take(buffer, count);  // data always comes from the head of the window
      return true;
    case TransferWindow::DataWait::kRefused: {
      // The refused address is the head block's position, or the caller's position when the window
      // is empty.
      const uint32_t at = readWindow_.Empty() ? position : readWindow_.Head().key;
      rpc_.Always("\r\nUnit reported hardware failure, cannot read from flash drive. Address=$" + Hex8(at) +
                  "\r\n");
      break;
    }
    case TransferWindow::DataWait::kFailed:
      break;
  }
  // Every failure returns a count of 0.
  count = 0;
  return false;
}

// ---------------------------------------------------------------------------
// Windowed writes, on the transfer engine

// The file frames of one write as the window engine sees them: a block's key
// is its position; '3' acknowledges up to a position, '4' asks for the
// blocks again, a nonzero result refuses.
class RemoteFiles::WriteLine : public WindowLine {
 public:
  WriteLine(RemoteFiles& files, uint8_t unit, uint8_t drive, uint16_t file)
      : files_(files), unit_(unit), drive_(drive), file_(file) {}

  void Send(const TransferSlot& slot) override {
    files_.SendWrite(unit_, drive_, file_, slot.key, slot.data.data(), slot.length);
  }
  fw::Ack Receive() override {
    FileAck ack;
    if (!files_.ReceiveAck(drive_, file_, ack)) return {};
    // Each refusing frame prints its own failure message.
    if (ack.result != 0) {
      files_.WriteFailure(ack.position, ack.result);
      return {fw::Ack::Kind::kRefused, ack.position};
    }
    // ReceiveAck accepts only kWriteAck and kWriteNack, so any other status seen here is a Nack.
    return {ack.status == kWriteAck ? fw::Ack::Kind::kPositive : fw::Ack::Kind::kNegative, ack.position};
  }
  void Missing(const TransferSlot& head, const fw::Ack& got) override {
    const std::string where = Hex8(head.key) + " - GOT " + DriveFile(drive_, file_) + " $";
    if (got.kind == fw::Ack::Kind::kNegative)
      files_.rpc_.Debug("NACK FOR " + where + Hex8(got.key) + "\r\n");
    else if (got.kind == fw::Ack::Kind::kNone)
      files_.rpc_.Debug("ACK MISSING FOR " + where + Hex8(files_.lastAckPosition_) + "\r\n");
    else
      return;  // an acknowledgement that releases nothing only costs a try
    files_.Console("!");
  }
  void Failed() override { files_.rpc_.TraceFailed(); }
  int BeforeResend(int attempt) override {
    SerialLink& link = files_.rpc_.link;
    // The port is not re-opened while a proxy is active.
    if (attempt == kResendReopenAttempt && !link.ProxyActive()) link.ChangeBaudRate();
    return attempt >= kResendTwiceFromAttempt ? 2 : 1;
  }

 private:
  RemoteFiles& files_;
  uint8_t unit_;
  uint8_t drive_;
  uint16_t file_;
};

void RemoteFiles::SendWrite(uint8_t unit, uint8_t drive, uint16_t file, uint32_t position, const uint8_t* data,
                            uint32_t count) {
  SerialLink& link = rpc_.link;
  // Extended frames need both the flag from the open and software604OrLater.
  const bool extended = extended_ && software604OrLater;
  link.StartPacket();
  link.PutPacketByte(unit);
  if (extended) {
    link.PutPacketByte(kStreamExtendedFunction);
    link.PutPacketByte(kStreamExtendedChannel);
  } else {
    link.PutPacketByte(kStreamFunction);
  }
  link.PutPacketByte(kWriteData);
  link.PutPacketByte(drive);
  link.PutPacketByte(uint8_t(file >> 8));
  link.PutPacketByte(uint8_t(file));
  for (int shift = 24; shift >= 0; shift -= 8) link.PutPacketByte(uint8_t(position >> shift));
  link.PutPacketByte(uint8_t(count));
  for (uint32_t i = 0; i < count; ++i) link.PutPacketByte(data[i]);
  // The length is 11 fixed bytes plus the data, or 12 with the channel byte, so a 128-byte block
  // sends 139 or 140.
  link.SendLengthFramePacket(int32_t((extended ? 12 : 11) + count));
}

bool RemoteFiles::ReceiveAck(uint8_t drive, uint16_t file, FileAck& ack) {
  SerialLink& link = rpc_.link;
  const uint32_t start = rpc_.frame.clock.Ticks();
  // Frames for another file, function or status are discarded until ReplyTimeoutMs has passed; a
  // failed receive ends the wait at once.
  while (rpc_.frame.clock.Ticks() - start < link.ReplyTimeoutMs()) {
    if (!link.RecvPacket(12)) {
      rpc_.Debug("no data received from comm port\r\n");
      return false;
    }
    Reply reply(link);
    reply.U8();  // the unit address is not compared
    const uint8_t function = reply.U8();
    const uint8_t status = reply.U8();
    const bool sameFile = EchoesFile(reply, drive, file);
    const uint32_t position = reply.U32();
    reply.U8();  // count
    const uint8_t result = reply.U8();
    if (link.FinishRecvPacket() && function == kStreamFunction && (status == kWriteAck || status == kWriteNack) &&
        sameFile) {
      ack = FileAck{status, position, result};
      // lastAckPosition_ is the position WriteLine::Missing shows when an acknowledgement does not
      // come.
      lastAckPosition_ = position;
      return true;
    }
  }
  return false;
}

bool RemoteFiles::WriteFileRemote(uint8_t unit, uint8_t drive, uint16_t file, uint32_t position, uint32_t count,
                                  const uint8_t* data, uint8_t& result) {
  result = 0;
  WriteLine line(*this, unit, drive, file);
  // One call sends at most one block; bytes beyond kFileBlockSize are not sent. result is always 0
  // here, and a refusal shows only as a false return.
  return writeWindow_.Send(line, position, position, data, std::min(count, kFileBlockSize));
}

bool RemoteFiles::DrainWrites(uint8_t unit, uint8_t drive, uint16_t file) {
  WriteLine line(*this, unit, drive, file);
  return writeWindow_.Drain(line);
}

bool RemoteFiles::FlushFileRemote(uint8_t unit, uint8_t drive, uint16_t file, uint8_t& result) {
  result = 0;
  // Flushing fails when the file was not created for writing.
  if (!openWrite_ || !DrainWrites(unit, drive, file)) {
    rpc_.Debug("FlushFileRemote failed\r\n");
    return false;
  }
  return true;
}

}  // namespace fw
