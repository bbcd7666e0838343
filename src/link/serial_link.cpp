/*
 * Owns the serial port of a run and the packet exchange with a unit over it. OpenPort takes a lock
 * file named for the port in a folder given by an environment variable, then opens the port with
 * retries. ClosePort, the destructor and the frame's closePort hook let the port go. Request bytes
 * pass through PutPacketByte into sendPacket_. Send frames them with optional length and proxy
 * headers and a CRC. RecvPacket or RecvPartialPacket, then GetPacketByte and FinishRecvPacket,
 * read, check and consume the reply. A reply still held when the same request is rebuilt is served
 * again instead of the request being sent again.
 */
#include "link/serial_link.h"

#include <algorithm>
#include <cstring>

#include "link/wire.h"

namespace fw {

namespace {

#ifdef _WIN32
constexpr char kLockSeparator = '\\';
#else
constexpr char kLockSeparator = '/';
#endif

std::string PortText(int16_t n) { return Dec(n); }

}  // namespace

SerialLink::SerialLink(Frame& frame, PortOpener& opener)
    : frame_(frame),
      opener_(opener),
      transmit_(kTransmitBufferSize),
      receive_(kReceiveBufferSize),
      sendPacket_(kSendPacketCapacity),
      recvPacket_(kRecvPacketCapacity) {
  // Port-level trace lines go to Output::Trace. The closePort hook lets code outside the link
  // close the port.
  trace_ = [this](std::string_view line) { frame_.out.Trace(line); };
  frame_.closePort = [this] { ClosePort(); };
}

SerialLink::~SerialLink() {
  // The hook is cleared before closing, so the frame no longer reaches this object once it is
  // being destroyed.
  frame_.closePort = nullptr;
  try {
    ClosePort();
  } catch (...) {
    // A stop request during the final flush: the port object closes itself.
  }
}

// ---------------------------------------------------------------------------
// Port ownership

bool SerialLink::CommPortIsOpen() const { return port_ && port_->IsOpen(); }

// A non-positive rate becomes 0. A port object that comes back closed counts as a failure. A
// failure without an error code gets -1, so a failed open never leaves code 0 behind.
bool SerialLink::OpenCommPort(int32_t rate) {
  PortSettings s;
  s.baudRate = rate > 0 ? uint32_t(rate) : 0;
  s.stopBits = kStopBits;
  // EvenParity switches parity on and makes it even; with it off, parity is off altogether.
  s.parityOn = EvenParity != 0;
  s.evenParity = EvenParity != 0;
  s.ctsHandshake = HardwareHandshake != 0;
  lastError_ = PortError{};
  port_ = opener_.Open(PortNumber, s, 0, trace_, lastError_);
  if (port_ && !port_->IsOpen()) port_.reset();
  if (!port_ && lastError_.code == 0) lastError_.code = -1;
  return port_ != nullptr;
}

void SerialLink::ClosePortObject() {
  // port_ is already null while Close runs, even if Close throws.
  std::unique_ptr<SerialPort> port = std::move(port_);
  if (port) port->Close();
}

// Access denied and sharing violation give the same text, for example "COM3 is being used by
// another application". Any other code puts otherSeparator and the port's own message after the
// port name.
std::string PortErrorText(int portNumber, const PortError& error, std::string_view otherSeparator) {
  std::string text = "COM" + Dec(portNumber);
  switch (error.code) {
    case kErrorNotPresent: return text + " is not present on this computer";
    case kErrorAccessDenied:
    case kErrorSharingViolation: return text + " is being used by another application";
    case kErrorInvalidParameter: return text + " does not support requested baud rate";
    default: return text + std::string(otherSeparator) + "Error: " + error.message;
  }
}

void SerialLink::WriteOpenFailure(int code, bool reopen) {
  (void)reopen;
  PortError error = lastError_;
  error.code = code;
  // For port 3 and an unlisted code c this logs "COM3:c:Error: " followed by the message.
  Write(Level::Debug, PortErrorText(PortNumber, error, ":" + Dec(code) + ":") + "\r\n");
}

void SerialLink::DeleteLockFile(const char* who) {
  Write(Level::Detail, std::string(who) + " deleting lock file: " + lockFilePath_ + "\r\n");
  FileSystem& fs = frame_.fs;
  // FileSystem::Delete retries a read-only file once made writable.
  if (!fs.Delete(lockFilePath_) && fs.Status(lockFilePath_, false).kind != FileKind::Missing)
    Write(Level::Debug, "Cannot delete lock file " + lockFilePath_ + "\r\n" + "Error: cannot delete\r\n");
  lockFilePath_.clear();
  lockCreated_ = false;
}

// Creates the lock file without following a link and without truncating
// anything: the folder is shared, so whatever stands at the name may belong
// to someone else. An empty regular file there is the lock file of the
// program that holds the port (or one left behind); it is kept as it is.
// Anything else there is reported and no lock file is held.
void SerialLink::CreateLockFile(const std::string& path) {
  FileSystem& fs = frame_.fs;
  std::string error;
  if (auto file = fs.Create(path, true, &error)) {
    file->Close();
    // A file made here is this run's own: lockCreated_ marks it for deletion when the port is let
    // go.
    lockFilePath_ = path;
    lockCreated_ = true;
    return;
  }
  FileStatus status = fs.Status(path, false);
  // An existing empty regular file is remembered but not owned (lockCreated_ false), so a failed
  // open leaves it for its holder.
  if (status.kind == FileKind::Regular && status.size == 0) {
    lockFilePath_ = path;
    lockCreated_ = false;
    return;
  }
  // When nothing stands there now, Create's own error text is kept.
  if (status.kind == FileKind::Link) error = "a symbolic link stands at its name";
  else if (status.kind == FileKind::Folder) error = "a folder stands at its name";
  else if (status.kind == FileKind::Other) error = "a special file stands at its name";
  else if (status.kind == FileKind::Regular) error = "a file with contents stands at its name";
  Write(Level::Debug, "Cannot create lock file " + path + "\r\n" + "Error: " + error + "\r\n");
}

// Once the port is ours, the lock file at its name marks our hold: the one
// of an earlier holder went with that holder (or is a leftover), so it is
// made again if missing and deleted by this run when it lets go.
void SerialLink::TakeLockFile() {
  // The path is cleared first so that CreateLockFile can set it again. When CreateLockFile keeps
  // an empty file that already exists, that file becomes this run's too. When it reports an error,
  // the path stays empty and no lock is held.
  if (lockFilePath_.empty() || lockCreated_) return;
  const std::string path = lockFilePath_;
  lockFilePath_.clear();
  CreateLockFile(path);
  if (!lockFilePath_.empty()) lockCreated_ = true;
}

bool SerialLink::OpenPort() {
  // Opening an open port again would find it held by ourselves.
  if (port_) ClosePortObject();

  std::string folder = frame_.env.Get("CORVANTALOCKDIR");
  // A lock file of an earlier open that was not let go is not forgotten.
  if (!lockFilePath_.empty() && lockCreated_) DeleteLockFile("OpenPort");
  // Any lock file not made by this run is forgotten here without being deleted.
  lockFilePath_.clear();
  lockCreated_ = false;
  if (!folder.empty()) {
    Write(Level::Detail, "OpenPort creating lock file: " + folder + "\r\n");
    std::string path = folder;
    // folder is not empty, so back() is defined. A trailing '\\', '/' or ':' needs no separator.
    // Otherwise, on POSIX, "locks" with port 3 gives "locks/" followed by the fixed name and "3".
    char last = path.back();
    if (last != '\\' && last != '/' && last != ':') path += kLockSeparator;
    path += "lockCorvantaCommPort" + PortText(PortNumber);
    CreateLockFile(path);
  }

  int32_t rate = ConnectionBaudRate;
  bool probe = false;
  // Example: programmer rate 230400 with connection rate 19200 opens at 230400, closes, and
  // reopens at 19200. A programmer rate of 115200 or less, or one equal to the connection rate,
  // opens once at the connection rate.
  if (ProgrammerBaudRate > 115200 && ProgrammerBaudRate != ConnectionBaudRate) {
    Write(Level::Detail, "OpenPort using programmer baud rate " + Dec(ProgrammerBaudRate) + "\r\n");
    rate = ProgrammerBaudRate;
    probe = true;
  }

  bool opened = false;
  int dots = 0;
  // Access denied or a sharing violation prints a dot and waits kPortOpenRetryMs before the next
  // attempt, up to kPortOpenAttempts. Any other error is reported once and ends the loop.
  for (int attempt = 1; attempt <= kPortOpenAttempts; ++attempt) {
    Write(Level::Detail, "OpenPort opening comm port: " + PortText(PortNumber) + " " + Dec(rate) + "\r\n");
    if (OpenCommPort(rate)) {
      opened = true;
      break;
    }
    int code = lastError_.code;
    if (code == kErrorAccessDenied || code == kErrorSharingViolation) {
      Write(Level::Always, ".");
      ++dots;
      // There is no sleep after the last attempt.
      if (attempt == kPortOpenAttempts) break;
      frame_.clock.Sleep(kPortOpenRetryMs);
      continue;
    }
    WriteOpenFailure(code, false);
    break;
  }
  if (dots > 0) Write(Level::Always, "\r\n");

  if (opened && probe) {
    Write(Level::Detail, "OpenPort closing comm port: " + PortText(PortNumber) + "\r\n");
    ClosePortObject();
    Write(Level::Detail,
          "OpenPort opening comm port: " + PortText(PortNumber) + " " + Dec(ConnectionBaudRate) + "\r\n");
    // A failed reopen leaves no port, so the lock handling below treats it like a failed open.
    if (!OpenCommPort(ConnectionBaudRate)) WriteOpenFailure(lastError_.code, false);
  }

  if (!CommPortIsOpen() && !lockFilePath_.empty()) {
    // A lock file that was there before may be the one of the program that
    // holds the port: only a file this call created goes again.
    if (lockCreated_)
      DeleteLockFile("OpenPort");
    else
      lockFilePath_.clear();
  }
  // Only once the port is open does a lock file kept from another holder become this run's.
  if (CommPortIsOpen()) TakeLockFile();
  // hinted_.insert succeeds only the first time for a port number, so each port's hint is shown at
  // most once per link.
  if (!CommPortIsOpen() && !lastError_.hint.empty() && hinted_.insert(PortNumber).second)
    Write(Level::Always, lastError_.hint + "\r\n");
  return CommPortIsOpen();
}

void SerialLink::ClosePort() {
  if (CommPortIsOpen()) {
    Write(Level::Detail, "ClosePort closing comm port: " + PortText(PortNumber) + "\r\n");
    ClosePortObject();
  }
  // Also drops a port object that already reports itself closed.
  port_.reset();
  // Only a lock file of this run's own hold goes: a run stopped while it
  // waited for a held port leaves the holder's file where it is.
  if (!lockFilePath_.empty()) {
    if (lockCreated_) DeleteLockFile("ClosePort");
    else lockFilePath_.clear();
  }
}

// Reopens at ConnectionBaudRate and leaves the lock file as it is. An unsupported rate returns
// false at once. Other errors retry after kPortReopenRetryMs, and the kPortReopenAttempts-th
// failure ends the run with a fatal error.
bool SerialLink::ChangeBaudRate() {
  if (CommPortIsOpen()) {
    Write(Level::Detail, "ChangeBaudRate closing comm port: " + PortText(PortNumber) + "\r\n");
    ClosePortObject();
  }
  port_.reset();
  for (int attempt = 1;; ++attempt) {
    Write(Level::Detail,
          "ChangeBaudRate opening comm port: " + PortText(PortNumber) + " " + Dec(ConnectionBaudRate) + "\r\n");
    if (OpenCommPort(ConnectionBaudRate)) return true;
    Write(Level::Debug, "Error re-opening port: ");
    WriteOpenFailure(lastError_.code, true);
    if (lastError_.code == kErrorInvalidParameter) return false;
    if (attempt == kPortReopenAttempts) frame_.FatalError("Error: " + lastError_.message);
    frame_.clock.Sleep(kPortReopenRetryMs);
  }
}

// Returns the bytes read once n have arrived or replyTimeoutMs_ has passed, and -1 when there is
// no port or a read fails. Each wait lasts at most kReceivePollMs and never runs past the
// deadline.
int32_t SerialLink::ReadPortTimed(uint8_t* buffer, size_t n) {
  if (!CommPortIsOpen()) return -1;
  uint32_t start = frame_.clock.Ticks();
  size_t got = 0;
  while (got < n) {
    uint32_t elapsed = frame_.clock.Ticks() - start;
    if (elapsed >= replyTimeoutMs_) break;
    port_->WaitReadable(std::min<uint32_t>(kReceivePollMs, replyTimeoutMs_ - elapsed));
    int32_t r = port_->Read(buffer + got, n - got);
    if (r < 0) return -1;
    got += size_t(r);
  }
  return int32_t(got);
}

// ---------------------------------------------------------------------------
// Packets

void SerialLink::StartPacket() { sendPacketPos_ = 0; }

void SerialLink::DropHeldReply() {
  Write(Level::Detail, "[DISCARD (" + Dec(recvPacketSize_) + ") " +
                           TraceHex(recvPacket_.data(), size_t(recvPacketSize_)) + "]\r\n");
  recvPacketSize_ = 0;
  recvProxyHeaderSeen_ = false;
}

void SerialLink::PutPacketByte(uint8_t b) {
  // A byte equal to the one at the same place of the last request only advances. A rebuilt
  // identical request therefore leaves sendPacket_ and any held reply untouched. Bytes past
  // kSendPacketCapacity are not stored.
  if (sendPacketPos_ < sendPacketSize_ && sendPacket_[size_t(sendPacketPos_)] == b) {
    ++sendPacketPos_;
    return;
  }
  if (sendPacketPos_ < int32_t(kSendPacketCapacity)) {
    sendPacket_[size_t(sendPacketPos_)] = b;
    ++sendPacketPos_;
    sendPacketSize_ = sendPacketPos_;
  }
  // A changed (or overlong) request: the reply held for the old one is no use.
  if (recvPacketSize_ >= 1) DropHeldReply();
}

void SerialLink::SendPacket(int32_t n) { Send(n, false); }
void SerialLink::SendLengthFramePacket(int32_t n) { Send(n, true); }

void SerialLink::Send(int32_t n, bool lengthFrame) {
  // n must equal the bytes put; on a mismatch nothing is sent and the put bytes stay.
  if (n != sendPacketPos_) {
    Write(Level::Always, "ERROR: SendPacket(" + Dec(n) + "): Write size error:" + Dec(sendPacketPos_) + "\r\n");
    return;
  }
  // Only a request shorter than the last one gets here. The old tail no longer counts, and the
  // reply held for the old request is dropped.
  if (sendPacketPos_ != sendPacketSize_) {
    sendPacketSize_ = sendPacketPos_;
    if (recvPacketSize_ > 0) DropHeldReply();
  }
  const uint8_t* body = sendPacket_.data();
  // A reply still held means this exact request was already answered. It is not sent again, and
  // the held reply is read instead.
  if (recvPacketSize_ != 0) {
    Write(Level::Detail, "<SUPPRESS (" + Dec(sendPacketSize_) + ") " + TraceHex(body, size_t(sendPacketSize_)) + ">\r\n");
  } else {
    bool proxy = proxyActive_ != 0;
    std::string line;
    uint8_t proxyHeader[wire::kProxyHeaderSize] = {ProxyAddress, wire::kProxyTag, wire::kProxyRequestMark,
                                                   ProxyPort, uint8_t(n & 0xFF)};
    if (lengthFrame || proxy) {
      uint8_t lengthHeader[2] = {wire::kLengthHeader, wire::LengthByte(size_t(n), proxy)};
      TransmitBlock(lengthHeader, 2);
      line += "<LENGTH HEADER " + TraceHex(lengthHeader, 2) + "> ";
    }
    CrcRegister crc;
    // Take restarts the register at 0xFFFF. The CRC covers the proxy header and body but not the
    // length header.
    crc.Take();
    if (proxy) {
      TransmitBlock(proxyHeader, sizeof proxyHeader);
      crc.Feed(proxyHeader, sizeof proxyHeader);
      line += "<PROXY HEADER " + TraceHex(proxyHeader, sizeof proxyHeader) + "> ";
    }
    TransmitBlock(body, size_t(n));
    crc.Feed(body, size_t(n));
    line += "<SEND (" + Dec(n) + ") " + TraceHex(body, size_t(n)) + ">";
    uint16_t swapped = crc.Take();
    // Example: a register of 0x1234 comes out of Take as 0x3412, so the bytes sent are 0x34 and
    // then 0x12.
    uint8_t crcBytes[2] = {uint8_t(swapped >> 8), uint8_t(swapped & 0xFF)};
    TransmitBlock(crcBytes, 2);
    line += " <CRC " + TraceHex(crcBytes, 2) + ">\r\n";
    if (PacketTrace()) Write(Level::Detail, line);
  }
  // The read positions restart so that the reply, held or new, is read from its first byte.
  FlushTransmit();
  sendPacketPos_ = 0;
  recvPacketFill_ = 0;
  recvPacketPos_ = 0;
}

size_t SerialLink::TransmitBlock(const uint8_t* bytes, size_t n) {
  // Whatever does not fit in the transmit buffer is dropped, and the return value says how much
  // was taken.
  size_t free = kTransmitBufferSize - transmitCount_;
  if (n > free) {
    Write(Level::Debug, "<TRANSMIT BUFFER OVERFLOW>\r\n");
    n = free;
  }
  if (n) std::memcpy(transmit_.data() + transmitCount_, bytes, n);
  transmitCount_ += n;
  return n;
}

void SerialLink::FlushTransmit() {
  if (transmitCount_ == 0) return;
  int32_t accepted = CommPortIsOpen() ? port_->Write(transmit_.data(), transmitCount_) : -1;
  if (accepted == int32_t(transmitCount_)) {
    BytesSent += uint32_t(transmitCount_);
    transmitCount_ = 0;
    return;
  }
  Write(Level::Debug, "<TRANSMIT FAIL>\r\n");
  if (accepted < 0) {
    // What went out before the error is unknown: sending the frame again in
    // front of the next one could duplicate it. The caller's retry rebuilds
    // the whole request.
    transmitCount_ = 0;
    return;
  }
  if (accepted > 0) {
    // Bytes the port took are on their way; only the rest waits for the next
    // flush, so nothing goes out twice.
    BytesSent += uint32_t(accepted);
    std::memmove(transmit_.data(), transmit_.data() + accepted, transmitCount_ - size_t(accepted));
    transmitCount_ -= size_t(accepted);
  }
}

void SerialLink::ReceiveMore() {
  size_t free = kReceiveBufferSize - receiveCount_;
  // Reads what the port offers into the free end of the receive buffer. A failed read is only
  // traced and adds nothing.
  int32_t got = CommPortIsOpen() ? port_->Read(receive_.data() + receiveCount_, free) : -1;
  if (got < 0) {
    Write(Level::Debug, "[RECEIVE FAIL]\r\n");
    return;
  }
  receiveCount_ += size_t(got);
  BytesReceived += uint32_t(got);
}

size_t SerialLink::ReceiveBlock(uint8_t* dest, size_t n) {
  // n is capped at the buffer size. On timeout, ReceiveBlock hands over whatever has arrived,
  // possibly nothing. The consumed bytes are copied out and the rest moved to the front.
  n = std::min(n, kReceiveBufferSize);
  uint32_t start = frame_.clock.Ticks();
  bool looked = false;
  while (receiveCount_ < n) {
    if (!looked && CommPortIsOpen()) {
      // What the port already holds costs no wait.
      ReceiveMore();
      looked = true;
      continue;
    }
    uint32_t elapsed = frame_.clock.Ticks() - start;
    if (elapsed > replyTimeoutMs_) {
      n = receiveCount_;
      break;
    }
    // The +1 makes the wait at least 1 ms when elapsed equals the timeout exactly. The next round
    // then sees elapsed above the timeout and stops.
    uint32_t wait = std::min<uint32_t>(kReceivePollMs, replyTimeoutMs_ - elapsed + 1);
    if (CommPortIsOpen())
      port_->WaitReadable(wait);
    else
      frame_.clock.Sleep(wait);
    ReceiveMore();
  }
  if (n) {
    std::memcpy(dest, receive_.data(), n);
    std::memmove(receive_.data(), receive_.data() + n, receiveCount_ - n);
    receiveCount_ -= n;
  }
  return n;
}

void SerialLink::ResetRecvPacket() {
  // With sendPacketSize_ at 0, the next request is written fresh and never compared with the old
  // one.
  sendPacketSize_ = 0;
  recvPacketSize_ = 0;
  // A receive that failed half-way leaves nothing behind: the next one
  // starts a new packet at its first byte (length and proxy headers looked
  // for again) and reads it from its start.
  recvPacketFill_ = 0;
  recvPacketPos_ = 0;
  recvProxyHeaderSeen_ = false;
}

void SerialLink::CheckProxyHeader() {
  const uint8_t* p = recvPacket_.data();
  // Byte 0 is not checked; bytes 1 and 2 must be the proxy tag and reply mark.
  if (p[1] == wire::kProxyTag && p[2] == wire::kProxyReplyMark) {
    recvPacketPos_ = int32_t(wire::kProxyHeaderSize);
    recvProxyHeaderSeen_ = true;
  } else {
    recvPacketPos_ = 0;
    recvProxyHeaderSeen_ = false;
  }
}

bool SerialLink::Receive(int32_t n) {
  if (n < 0) n = 0;
  int32_t want = n;
  // Only the first call for a packet adds the CRC and, in proxy mode, the proxy header to the
  // bytes asked for. Later partial calls ask for n alone.
  if (recvPacketFill_ == 0) {
    want += int32_t(wire::kCrcSize);
    if (proxyActive_) want += int32_t(wire::kProxyHeaderSize);
  }
  // A request beyond the packet buffer is refused and the whole receive state cleared.
  if (size_t(recvPacketFill_) + size_t(want) > kRecvPacketCapacity) {
    Write(Level::Debug, "ERROR: RecvPacket(" + Dec(n) + "): Read size error:" + Dec(recvPacketFill_) + "\r\n");
    ResetRecvPacket();
    return false;
  }

  int32_t held = recvPacketSize_ - recvPacketFill_;
  // Bytes of a held reply are handed out before the port is read.
  if (held > 0) {
    int32_t take = std::min(held, want);
    // A held reply read again: reading starts after its proxy header, if any.
    if (recvPacketFill_ == 0 && proxyActive_ && recvPacketSize_ >= int32_t(wire::kProxyHeaderSize)) CheckProxyHeader();
    recvPacketFill_ += take;
    want -= take;
    if (want <= 0) return true;
  }

  bool atStart = recvPacketFill_ == 0;
  uint8_t* buf = recvPacket_.data();
  for (;;) {
    size_t got = ReceiveBlock(buf + recvPacketFill_, size_t(want));
    if (got == 0) {
      if (recvPacketSize_ < 1)
        Write(Level::Debug, "[NO DATA]\r\n");
      else
        Write(Level::Debug, "[INCOMPLETE RECV (" + Dec(recvPacketSize_) + ") " +
                                TraceHex(buf, size_t(recvPacketSize_)) + "] - missing " + Dec(want) + " bytes\r\n");
      ResetRecvPacket();
      return false;
    }
    // ReceiveBlock has already waited the full timeout, so a short read fails the whole packet.
    if (got < size_t(want)) {
      size_t have = size_t(recvPacketFill_) + got;
      Write(Level::Debug, "[PARTIAL RECV (" + Dec(recvPacketSize_) + ") " + TraceHex(buf, have) + "]");
      Write(Level::Detail, " {" + TraceText(buf, have) + "}");
      Write(Level::Debug, " - missing " + Dec(want - int32_t(got)) + " bytes\r\n");
      ResetRecvPacket();
      return false;
    }
    if (atStart) {
      atStart = false;
      if (got >= 2 && buf[0] == wire::kLengthHeader) {
        if (PacketTrace()) Write(Level::Detail, "[LENGTH HEADER " + TraceHex(buf, 2) + "] ");
        // The length header is cut out of the packet, so the CRC never covers it. got shrinks by
        // 2, so want stays 2 above zero and the loop reads the 2 missing bytes.
        std::memmove(buf, buf + 2, got - 2);
        got -= 2;
      }
      if (proxyActive_ && got >= wire::kProxyHeaderSize) {
        if (buf[1] == wire::kProxyTag && buf[2] == wire::kProxyReplyMark) {
          recvPacketPos_ = int32_t(wire::kProxyHeaderSize);
          recvProxyHeaderSeen_ = true;
          if (PacketTrace()) Write(Level::Detail, "[PROXY HEADER " + TraceHex(buf, wire::kProxyHeaderSize) + "] ");
        } else {
          Write(Level::Detail, "[PROXY HEADER MISSING] ");
        }
      }
    }
    recvPacketFill_ += int32_t(got);
    // The size follows the fill, so the bytes received so far count as the held reply.
    recvPacketSize_ = recvPacketFill_;
    want -= int32_t(got);
    if (want <= 0) return true;
  }
}

void SerialLink::TraceBadCrc() {
  const uint8_t* buf = recvPacket_.data();
  Write(Level::Detail, "[BAD CRC (" + Dec(recvPacketSize_) + ") " + TraceHex(buf, size_t(recvPacketSize_)) + "] {" +
                           TraceText(buf, size_t(recvPacketSize_)) + "}\r\n");
}

bool SerialLink::RecvPacket(int32_t n) {
  if (!Receive(n)) return false;
  // Over an intact frame including its CRC bytes the result is 0. A bad CRC slides the window,
  // which leaves either a good frame held or nothing.
  if (Crc16Modbus(recvPacket_.data(), size_t(recvPacketSize_)) != 0) {
    TraceBadCrc();
    SlidePacket();
  }
  sendPacketPos_ = 0;
  // The fill is reset but the size kept, so a receive before FinishRecvPacket takes the held bytes
  // again.
  recvPacketFill_ = 0;
  return true;
}

// No CRC check happens here; the caller ends the packet with FinishRecvPacket.
bool SerialLink::RecvPartialPacket(int32_t n) { return Receive(n); }

uint8_t SerialLink::GetPacketByte() {
  // Reading past the end yields 0. FinishRecvPacket's position check catches a wrong byte count.
  if (recvPacketPos_ < recvPacketSize_) return recvPacket_[size_t(recvPacketPos_++)];
  return 0;
}

bool SerialLink::FinishRecvPacket() {
  // With under 4 bytes it returns false and leaves every position as it is.
  if (recvPacketSize_ < 4) return false;
  bool ok = true;
  const uint8_t* buf = recvPacket_.data();
  if (Crc16Modbus(buf, size_t(recvPacketSize_)) != 0) {
    TraceBadCrc();
    SlidePacket();
    ok = false;
  } else {
    int32_t dataLength = recvPacketSize_ - 2;
    if (PacketTrace()) {
      const uint8_t* crc = buf + dataLength;
      // With a proxy header seen, the trace skips its 5 bytes when at least 2 data bytes follow.
      if (proxyActive_ && recvProxyHeaderSeen_ && dataLength >= 7)
        Write(Level::Detail, "[RECV (" + Dec(dataLength - 5) + ") " + TraceHex(buf + 5, size_t(dataLength - 5)) +
                                 "] [CRC " + TraceHex(crc, 2) + "]\r\n");
      else
        Write(Level::Detail, "[RECV (" + Dec(dataLength) + ") " + TraceHex(buf, size_t(dataLength)) + "] [CRC " +
                                 TraceHex(crc, 2) + "]\r\n");
    }
    // Every byte before the CRC must have been taken through GetPacketByte, the proxy header
    // included in the count.
    if (recvPacketPos_ != dataLength) {
      Write(Level::Debug, "READ ERROR: final position=" + Dec(recvPacketPos_) + ", should be at=" + Dec(dataLength) +
                              "\r\n");
      ok = false;
    }
    ResetRecvPacket();
  }
  sendPacketPos_ = 0;
  recvPacketFill_ = 0;
  recvPacketPos_ = 0;
  return ok;
}

// Resynchronises after a bad CRC. The window of size bytes drops its first byte and takes one more
// from the port until its CRC is 0, no byte comes within the timeout, or kSlideLimitMs passes.
// Example: a reply with one stray byte in front is found after one slide.
void SerialLink::SlidePacket() {
  int32_t size = recvPacketSize_;
  if (size < 1) return;
  uint8_t* buf = recvPacket_.data();
  uint32_t start = frame_.clock.Ticks();
  for (;;) {
    std::memmove(buf, buf + 1, size_t(size - 1));
    if (ReceiveBlock(buf + size - 1, 1) == 0) {
      Write(Level::Detail, "[NO MORE DATA FOR SLIDE PACKET (" + Dec(size - 1) + ") " +
                               TraceHex(buf, size_t(size - 1)) + "]\r\n");
      ResetRecvPacket();
      return;
    }
    if (Crc16Modbus(buf, size_t(size)) == 0) {
      Write(Level::Detail, "[SLIDE PACKET GOOD CRC (" + Dec(size) + ") " + TraceHex(buf, size_t(size)) + "]\r\n");
      // Reading starts after the proxy header of the reply now held.
      if (proxyActive_ && size >= int32_t(wire::kProxyHeaderSize)) CheckProxyHeader();
      return;
    }
    if (frame_.clock.Ticks() - start > uint32_t(kSlideLimitMs)) {
      Write(Level::Detail, "[SLIDE PACKET TIMEOUT (" + Dec(size) + ") " + TraceHex(buf, size_t(size)) + "]\r\n");
      ResetRecvPacket();
      WaitTransmitDone();
      return;
    }
  }
}

void SerialLink::WaitTransmitDone() {
  if (CommPortIsOpen()) port_->Flush();
}

// ---------------------------------------------------------------------------
// Baud-rate changes and proxy mode

bool SerialLink::ChangePacketBaudRate(int32_t rate, bool evenParity, int16_t timeoutMs, bool direct) {
  // The new settings are stored before anything is tried, and they stay even when the change
  // fails. An unchanged rate only takes the new timeout.
  bool changed = rate != ConnectionBaudRate;
  ResetRecvPacket();
  ConnectionBaudRate = rate;
  EvenParity = evenParity;
  replyTimeoutMs_ = timeoutMs > 0 ? uint32_t(timeoutMs) : 0;
  std::string timeout = " timeout=" + Dec(timeoutMs) + "ms";

  if (proxyActive_) {
    if (!changed) {
      Write(Level::Detail, "proxy baud rate = " + Dec(rate) + " (no change)" + timeout + "\r\n");
      return true;
    }
    Write(Level::Detail, "ChangePacketBaudRate: using proxy to change baud rate\r\n");
    // Proxy mode is off while the request goes out, so it carries no proxy header. Proxy mode
    // comes back even when the request throws.
    proxyActive_ = false;
    bool ok;
    try {
      ok = SetProxyBaudRate(ProxyAddress, ProxyPort, rate);
    } catch (...) {
      proxyActive_ = true;
      throw;
    }
    proxyActive_ = true;
    Write(Level::Detail, "proxy baud rate = " + Dec(rate) + timeout + "\r\n");
    return ok;
  }

  if (direct) {
    if (!changed) {
      Write(Level::Detail, "baud rate = " + Dec(rate) + " (no change)" + timeout + "\r\n");
      return true;
    }
    Write(Level::Detail, "ChangePacketBaudRate: direct call to comm port\r\n");
    if (CommPortIsOpen()) {
      PortSettings s;
      s.baudRate = rate > 0 ? uint32_t(rate) : 0;
      s.stopBits = kStopBits;
      // Only the rate and stop bits are set; the parity fields stay at their PortSettings
      // defaults.
      port_->Configure(s);  // failures show on the port trace only
    }
    Write(Level::Detail, "baud rate = " + Dec(rate) + timeout + " (direct baud rate setting)\r\n");
    return true;
  }

  if (!changed) {
    Write(Level::Detail, "baud rate = " + Dec(rate) + " (no change)" + timeout + "\r\n");
    return true;
  }
  Write(Level::Detail, "ChangePacketBaudRate: re-opening comm port to change baud rate\r\n");
  bool ok = ChangeBaudRate();
  Write(Level::Detail, "baud rate = " + Dec(rate) + timeout + (EvenParity ? " (even parity)\r\n" : "\r\n"));
  return ok;
}

bool SerialLink::SetProxyBaudRate(uint8_t proxyAddress, uint8_t portNumber, int32_t rate) {
  uint32_t r = uint32_t(rate);
  // The rate goes high byte first in the last four bytes: 115200 = 0x0001C200 gives 00 01 C2 00.
  const uint8_t request[9] = {proxyAddress, 0x45, 0x10, 0x3D, portNumber,
                              uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)};
  for (int attempt = 0; attempt < kProxyBaudRateAttempts; ++attempt) {
    StartPacket();
    for (uint8_t b : request) PutPacketByte(b);
    SendPacket(sizeof request);
    // A failed receive or CRC tries again with the same request. A reply held from the last
    // attempt is then read without a new send.
    if (!RecvPacket(10)) continue;
    uint8_t reply[10];
    for (uint8_t& b : reply) b = GetPacketByte();
    if (!FinishRecvPacket()) continue;
    // Success needs the first nine reply bytes to echo the request and the tenth to be 0. Any
    // other echo means another attempt.
    if (std::equal(request, request + 9, reply)) return reply[9] == 0;
  }
  Write(Level::Debug, "FAILED\r\n");
  return false;
}

void SerialLink::SetReplyTimeout(int16_t timeoutMs) {
  ResetRecvPacket();
  replyTimeoutMs_ = timeoutMs > 0 ? uint32_t(timeoutMs) : 0;
  Write(Level::Detail, "baud rate = " + Dec(ConnectionBaudRate) + " (no change) timeout=" + Dec(timeoutMs) + "ms\r\n");
}

void SerialLink::SaveConnectionBaudRate() {
  savedBaudRate_ = ConnectionBaudRate;
  savedEvenParity_ = EvenParity;
  Write(Level::Debug, "-- saved connection baud rate = " + Dec(ConnectionBaudRate) + "\r\n");
}

void SerialLink::RestoreConnectionBaudRate(int16_t timeoutMs) {
  Write(Level::Debug, "-- restoring saved connection baud rate = " + Dec(savedBaudRate_) + "\r\n");
  // direct is 0, so the rate is restored by reopening the port or through the proxy. A failure
  // ends the run.
  if (!ChangePacketBaudRate(savedBaudRate_, savedEvenParity_, timeoutMs, 0)) frame_.FatalError("Unable to change baudrate");
}

void SerialLink::ProxyOn() {
  proxyActive_ = true;
  Write(Level::Detail, "Turning proxy ON\r\n");
  proxySavedBaudRate_ = ConnectionBaudRate;
  proxySavedEvenParity_ = EvenParity;
  proxySavedUnitAddress_ = currentUnitAddress;
  shortReplyTimeoutMs_ = kShortReplyTimeoutThroughProxyMs;
  // With ConnectionBaudRate at 0, any non-zero rate later passed to ChangePacketBaudRate counts as
  // a change, so it goes to the proxy.
  ConnectionBaudRate = 0;
  EvenParity = false;
}

void SerialLink::ProxyOff() {
  proxyActive_ = false;
  Write(Level::Detail, "Turning proxy OFF\r\n");
  shortReplyTimeoutMs_ = kShortReplyTimeoutMs;
  ConnectionBaudRate = proxySavedBaudRate_;
  EvenParity = proxySavedEvenParity_;
  // The unit address saved by ProxyOn comes back along with the rate and parity.
  currentUnitAddress = proxySavedUnitAddress_;
}

}  // namespace fw
