// Remote file access: the calls on files in a unit's flash drives, and the
// windowed reads and writes of file contents in 128-byte blocks.
//
// A file is named by drive (u8) and file number (u16); every call also names
// the unit address it goes to. Only one remote file is open at a time: the
// open state and the block window live in one RemoteFiles object, owned by
// the run session.
//
// Single calls ('E' frames) make up to 8 exchanges. Windowed reads and
// writes use the streaming frames 'G' (and 'H', extended), sent with a length
// header so that up to 8 can be in flight:
//   read   request  unit 'G' '0' drive file pos count(128)
//          data     unit 'G' '1' drive file pos count data    (255 = read failure)
//                   unit 'H' chan '1' drive file pos count data (chan & 0x0F = 4)
//   write           unit 'G' '2' drive file pos count data
//                   unit 'H' 04 '2' drive file pos count data  (extended)
//   acknowledgement unit 'G' '3'|'4' drive file pos count result
// Both run on the transfer engine's window of 9 slots, at most 8 in flight.
// Reads use it for read-ahead: requests go out ahead, each data frame fills
// the slot of its position, data comes from the head, and a head whose data
// does not come is asked for again. Writes are cumulative by position with
// go-back-N: '3' at p releases every block up to p; '4' (or a missing one)
// sends the head block and every one after it again, one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "files/file_policy.h"
#include "transfer/window.h"
#include "unit/rpc.h"

namespace fw {

// Request codes.
constexpr uint16_t kOpenFile = 0x1026;
constexpr uint16_t kReadFileBlock = 0x1027;
constexpr uint16_t kGetFileProperties = 0x1028;
constexpr uint16_t kCreateFile = 0x1029;
constexpr uint16_t kWriteFileBlock = 0x102A;
constexpr uint16_t kSetFileProperties = 0x102B;
constexpr uint16_t kCloseFile = 0x102C;
constexpr uint16_t kDeleteFile = 0x102D;
constexpr uint16_t kGetFileChecksums = 0x102E;
constexpr uint16_t kGetFileAttributes = 0x102F;

// Streaming frames.
constexpr uint8_t kStreamFunction = 0x47;          // 'G'
constexpr uint8_t kStreamExtendedFunction = 0x48;  // 'H'
constexpr uint8_t kStreamExtendedChannel = 0x04;
constexpr uint8_t kStreamChannelMask = 0x0F;
constexpr uint8_t kReadRequest = 0x30;  // '0'
constexpr uint8_t kReadData = 0x31;     // '1'
constexpr uint8_t kWriteData = 0x32;    // '2'
constexpr uint8_t kWriteAck = 0x33;     // '3'
constexpr uint8_t kWriteNack = 0x34;    // '4'
// A read count that reports the unit could not read its flash.
constexpr uint8_t kReadFailureCount = 255;

// What a unit reports about a stored file.
struct FileAttributes {
  int32_t FileSize = 0;
  uint32_t Checksum1 = 0;
  uint32_t Checksum2 = 0;
  uint32_t Checksum3 = 0;
  uint32_t Checksum4 = 0;
  std::string Properties;
};

class RemoteFiles {
 public:
  explicit RemoteFiles(Rpc& rpc) : rpc_(rpc) {}
  RemoteFiles(const RemoteFiles&) = delete;
  RemoteFiles& operator=(const RemoteFiles&) = delete;

  // Set when the connection is made: the connected unit's software is 6.04
  // or later, so a file opened with extended framing is written in 'H' frames.
  bool software604OrLater = false;

  // --- single calls: true once an accepted reply arrived; `result` 0 = success ---
  bool OpenFile(uint8_t unit, uint8_t drive, uint16_t file, bool extended, uint8_t& result);
  bool CreateFile(uint8_t unit, uint8_t drive, uint16_t file, bool extended, uint8_t& result);
  // Drains what the window holds (reads consumed, writes acknowledged), then
  // closes. False when the close request failed or the writes could not be
  // acknowledged.
  bool CloseFile(uint8_t unit, uint8_t drive, uint16_t file, uint8_t& result);
  bool DeleteFile(uint8_t unit, uint8_t drive, uint16_t file, uint8_t& result);
  bool GetFileProperties(uint8_t unit, uint8_t drive, uint16_t file, std::string& properties);
  // The properties must be shorter than 240 bytes (a longer record is a
  // programming fault and ends the run).
  bool SetFileProperties(uint8_t unit, uint8_t drive, uint16_t file, const std::string& properties);
  // `length`: the length of the file the caller means to compare with.
  bool GetFileChecksums(uint8_t unit, uint8_t drive, uint16_t file, uint32_t length, uint8_t& result,
                        FileAttributes& attributes);
  bool GetFileAttributes(uint8_t unit, uint8_t drive, uint16_t file, uint32_t length, uint8_t& result,
                         FileAttributes& attributes);
  // One block, stop and wait. `count` in: bytes wanted (at most 128); out:
  // bytes the unit sent. A unit read failure sets count 0 and returns false.
  bool ReadFileBlock(uint8_t unit, uint8_t drive, uint16_t file, uint32_t position, uint8_t& count,
                     uint8_t* buffer);
  bool WriteFileBlock(uint8_t unit, uint8_t drive, uint16_t file, uint32_t position, uint8_t count,
                      const uint8_t* data, uint8_t& result);

  // --- windowed transfers ---
  // Sequential read from position 0 in steps of what was delivered; the
  // window runs up to 8 blocks ahead. `count` in: bytes wanted; out: bytes
  // delivered (0 = end of file).
  bool ReadFileRemote(uint8_t unit, uint8_t drive, uint16_t file, uint32_t position, uint8_t* buffer,
                      uint32_t& count);
  // Sends one block (at most 128 bytes); waits only when the window is full.
  bool WriteFileRemote(uint8_t unit, uint8_t drive, uint16_t file, uint32_t position, uint32_t count,
                       const uint8_t* data, uint8_t& result);
  // Waits until every block written is acknowledged.
  bool FlushFileRemote(uint8_t unit, uint8_t drive, uint16_t file, uint8_t& result);

  // --- state, for callers and tests ---
  Rpc& rpc() { return rpc_; }
  bool OpenForReading() const { return openRead_; }
  bool OpenForWriting() const { return openWrite_; }
  int Outstanding() const { return int(readWindow_.Outstanding() + writeWindow_.Outstanding()); }

 private:
  struct FileAck {
    uint8_t status = 0;
    uint32_t position = 0;
    uint8_t result = 0;
  };
  class ReadLine;
  class WriteLine;

  bool OpenOrCreate(const char* name, uint16_t code, uint8_t unit, uint8_t drive, uint16_t file, bool extended,
                    uint8_t& result);
  bool SimpleCall(const char* name, uint16_t code, uint8_t unit, uint8_t drive, uint16_t file, uint8_t& result);
  bool ChecksumCall(const char* name, uint16_t code, bool withProperties, uint8_t unit, uint8_t drive,
                    uint16_t file, uint32_t length, uint8_t& result, FileAttributes& attributes);
  void ResetRing();
  void SendReadRequest(uint8_t unit, uint8_t drive, uint16_t file, uint32_t position);
  void SendWrite(uint8_t unit, uint8_t drive, uint16_t file, uint32_t position, const uint8_t* data,
                 uint32_t count);
  bool ReceiveAck(uint8_t drive, uint16_t file, FileAck& ack);
  void DrainReads(uint8_t unit, uint8_t drive, uint16_t file);
  bool DrainWrites(uint8_t unit, uint8_t drive, uint16_t file);
  void WriteFailure(uint32_t position, uint8_t result);
  void Console(const char* text) { rpc_.frame.out.Write(Level::Console, text); }

  Rpc& rpc_;
  bool openRead_ = false;
  bool openWrite_ = false;
  bool extended_ = false;
  uint32_t readAhead_ = 0;
  uint32_t lastAckPosition_ = 0;
  TransferWindow readWindow_{AckRule::kReadAhead, kFileRingSlots, kFileWindow};
  TransferWindow writeWindow_{AckRule::kCumulativePosition, kFileRingSlots, kFileWindow};
};

}  // namespace fw
