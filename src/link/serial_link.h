// The one serial link of a run: the port, its ownership and lock file, the
// packet buffers and protocol, baud-rate changes and proxy mode.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"
#include "link/crc.h"
#include "link/packet.h"
#include "link/transfer_policy.h"
#include "platform/serial_port.h"

namespace fw {

// The program's text for port `portNumber` that did not open: "COM3 is not
// present on this computer", "... is being used by another application",
// "... does not support requested baud rate"; any other error reads "COM3" +
// otherSeparator + "Error: " + the system's message. No line end.
std::string PortErrorText(int portNumber, const PortError& error, std::string_view otherSeparator);

class SerialLink {
 public:
  // The line always uses 8 data bits and 2 stop bits.
  static constexpr uint8_t kStopBits = 2;

  // Installs frame.closePort so that a fatal error closes the port and
  // deletes the lock file.
  SerialLink(Frame& frame, PortOpener& opener);
  ~SerialLink();
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  // --- link state ---
  int16_t PortNumber = 0;             // 0 = not chosen yet
  std::string LockFilePath;           // empty when no lock file is held
  int32_t ConnectionBaudRate = 19200;
  bool EvenParity = false;
  bool HardwareHandshake = false;
  int32_t ProgrammerBaudRate = 0;     // 0 = not set
  bool BaudRateGiven = false;

  // Proxy mode and saved rates.
  bool ProxyActive = false;
  uint8_t ProxyAddress = 0;
  uint8_t ProxyPort = 0;
  int32_t SavedBaudRate = 0;
  bool SavedEvenParity = false;
  int32_t ProxySavedBaudRate = 0;
  bool ProxySavedEvenParity = false;
  uint8_t ProxySavedUnitAddress = 0;

  // The address requests to the unit's software carry (240 = $F0 while the
  // unit's own address is not known). Kept here because the proxy saves and
  // restores it.
  uint8_t currentUnitAddress = 240;

  // The reply time-outs (ms) that callers pass to ChangePacketBaudRate,
  // SetReplyTimeout and RestoreConnectionBaudRate (link/transfer_policy.h).
  int16_t ShortReplyTimeout() const { return shortReplyTimeoutMs_; }  // longer while the proxy is on
  static constexpr int16_t NormalReplyTimeout() { return kNormalReplyTimeoutMs; }
  static constexpr int16_t LongReplyTimeout() { return kLongReplyTimeoutMs; }
  // How long ReceiveBlock waits now; set by ChangePacketBaudRate and SetReplyTimeout.
  uint32_t ReplyTimeoutMs() const { return replyTimeoutMs_; }

  // Byte counters: never reset; callers subtract two readings.
  uint32_t BytesSent = 0;
  uint32_t BytesReceived = 0;

  // Packet state.
  int32_t SendPacketPos = 0;
  int32_t SendPacketSize = 0;
  int32_t RecvPacketSize = 0;
  int32_t RecvPacketFill = 0;
  int32_t RecvPacketPos = 0;
  bool RecvProxyHeaderSeen = false;

  // --- port ownership ---
  bool OpenPort();
  void ClosePort();
  bool ChangeBaudRate();
  bool CommPortIsOpen() const;
  int32_t ReadPortTimed(uint8_t* buffer, size_t n);
  // The system error of the last failed open (code 2, 5, 32, 87 or other).
  const PortError& LastError() const { return lastError_; }
  int LastErrorCode() const { return lastError_.code; }
  // The open port, or null.
  SerialPort* Port() { return port_.get(); }

  // --- packets: one exchange ---
  void StartPacket();
  void PutPacketByte(uint8_t b);
  void SendPacket(int32_t n);
  void SendLengthFramePacket(int32_t n);
  bool RecvPacket(int32_t n);
  bool RecvPartialPacket(int32_t n);
  uint8_t GetPacketByte();
  bool FinishRecvPacket();
  void ResetRecvPacket();

  // --- lower packet operations ---
  size_t TransmitBlock(const uint8_t* bytes, size_t n);
  void FlushTransmit();
  void ReceiveMore();
  size_t ReceiveBlock(uint8_t* dest, size_t n);
  void SlidePacket();
  void WaitTransmitDone();
  static uint32_t EffectiveBaudRate(uint32_t bytes, uint32_t milliseconds) {
    return fw::EffectiveBaudRate(bytes, milliseconds);
  }

  // --- baud-rate changes and proxy ---
  bool ChangePacketBaudRate(int32_t rate, bool evenParity, int16_t timeoutMs, bool direct);
  bool SetProxyBaudRate(uint8_t proxyAddress, uint8_t portNumber, int32_t rate);
  void SetReplyTimeout(int16_t timeoutMs);
  void SaveConnectionBaudRate();
  void RestoreConnectionBaudRate(int16_t timeoutMs);
  void ProxyOn();
  void ProxyOff();

  // Views for tests and traces.
  const uint8_t* RecvPacketData() const { return recvPacket_.data(); }
  const uint8_t* SendPacketData() const { return sendPacket_.data(); }
  size_t TransmitCount() const { return transmitCount_; }
  size_t ReceiveCount() const { return receiveCount_; }

 private:
  bool OpenCommPort(int32_t rate);
  void ClosePortObject();
  void DeleteLockFile(const char* who);
  void CreateLockFile(const std::string& path);
  void TakeLockFile();
  void WriteOpenFailure(int code, bool reopen);
  bool Receive(int32_t n);
  void Send(int32_t n, bool lengthFrame);
  void DropHeldReply();
  void CheckProxyHeader();
  void TraceBadCrc();
  bool PacketTrace() const { return frame_.options.packetTraceDepth > 0; }
  void Write(Level level, const std::string& text) { frame_.out.Write(level, text); }

  Frame& frame_;
  PortOpener& opener_;
  std::unique_ptr<SerialPort> port_;
  PortError lastError_;
  PortTrace trace_;
  bool lockCreated_ = false;  // LockFilePath is this run's own: deleted when it lets go
  std::set<int16_t> hinted_;  // ports whose open-failure hint was shown
  uint32_t replyTimeoutMs_ = 0;
  int16_t shortReplyTimeoutMs_ = kShortReplyTimeoutMs;

  std::vector<uint8_t> transmit_;
  size_t transmitCount_ = 0;
  std::vector<uint8_t> receive_;
  size_t receiveCount_ = 0;
  std::vector<uint8_t> sendPacket_;
  std::vector<uint8_t> recvPacket_;
};

}  // namespace fw
