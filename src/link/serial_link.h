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
  // --- the line as the run has set it up ---
  int16_t PortNumber = 0;             // 0 = not chosen yet
  int32_t ConnectionBaudRate = 19200;
  bool EvenParity = false;
  bool HardwareHandshake = false;
  int32_t ProgrammerBaudRate = 0;     // 0 = not set
  bool BaudRateGiven = false;

  // The proxy unit and its far port, for SetProxyBaudRate and ProxyOn.
  uint8_t ProxyAddress = 0;
  uint8_t ProxyPort = 0;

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

  // --- state the link keeps for itself, readable for traces and tests ---
  const std::string& LockFilePath() const { return lockFilePath_; }  // empty when no lock file is held
  bool ProxyActive() const { return proxyActive_; }
  int32_t SavedBaudRate() const { return savedBaudRate_; }  // kept by SaveConnectionBaudRate
  int32_t SendPacketPos() const { return sendPacketPos_; }
  int32_t RecvPacketSize() const { return recvPacketSize_; }  // a reply held for the next receive
  int32_t RecvPacketPos() const { return recvPacketPos_; }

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
  std::string lockFilePath_;
  bool lockCreated_ = false;  // LockFilePath is this run's own: deleted when it lets go
  std::set<int16_t> hinted_;  // ports whose open-failure hint was shown
  uint32_t replyTimeoutMs_ = 0;
  int16_t shortReplyTimeoutMs_ = kShortReplyTimeoutMs;

  // Proxy mode and the rates it and SaveConnectionBaudRate keep.
  bool proxyActive_ = false;
  int32_t savedBaudRate_ = 0;
  bool savedEvenParity_ = false;
  int32_t proxySavedBaudRate_ = 0;
  bool proxySavedEvenParity_ = false;
  uint8_t proxySavedUnitAddress_ = 0;

  // Packet state.
  int32_t sendPacketPos_ = 0;
  int32_t sendPacketSize_ = 0;
  int32_t recvPacketSize_ = 0;
  int32_t recvPacketFill_ = 0;
  int32_t recvPacketPos_ = 0;
  bool recvProxyHeaderSeen_ = false;

  std::vector<uint8_t> transmit_;
  size_t transmitCount_ = 0;
  std::vector<uint8_t> receive_;
  size_t receiveCount_ = 0;
  std::vector<uint8_t> sendPacket_;
  std::vector<uint8_t> recvPacket_;
};

}  // namespace fw
