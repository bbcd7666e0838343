// What the fuzz targets share: a console and environment that hold nothing,
// a file system in memory, and a serial line whose far end answers each
// request with the next reply taken from the fuzzer's input — all on virtual
// time, so a run touches neither the disk nor a real port and never sleeps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"
#include "link/crc.h"
#include "link/serial_link.h"
#include "link/wire.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/serial_port.h"
#include "unit/rpc.h"

namespace fwfuzz {

// The bytes of one fuzz input, read front to back; reading past the end
// yields zeros.
class InputCursor {
 public:
  InputCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return uint16_t((U8() << 8) | U8()); }
  uint32_t U32() { return (uint32_t(U16()) << 16) | U16(); }
  size_t Left() const { return size_ - pos_; }
  const uint8_t* Here() const { return data_ + pos_; }
  // Up to n bytes.
  std::vector<uint8_t> Take(size_t n) {
    n = std::min(n, Left());
    std::vector<uint8_t> bytes(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return bytes;
  }
  std::vector<uint8_t> Rest() { return Take(Left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A runtime fault report (an assertion of the program's own) is a finding.
// The harnesses answer every question with yes (Options::yesToPrompts), so
// the one key the program still waits for is the one after such a report:
// the console stops the fuzzer there.
class NullConsole : public fw::Console {
 public:
  void Write(std::string_view) override {}
  void WriteError(std::string_view) override {}
  int ReadKey() override {
    std::fprintf(stderr, "runtime fault report: the program waits for a key after it\n");
    std::abort();
  }
  bool KeyWaiting() override { return false; }
};

class NullEnvironment : public fw::Environment {
 public:
  std::string Get(const std::string&) override { return {}; }
};

// Files in memory under one folder, "/mem"; every folder exists.
class MemoryFileSystem : public fw::FileSystem {
 public:
  std::map<std::string, std::string> files;

  bool Exists(const std::string& path) override { return files.count(path) || IsFolder(path); }
  bool IsFile(const std::string& path) override { return files.count(path) > 0; }
  bool CreateFolders(const std::string&) override { return true; }
  fw::FileStatus Status(const std::string& path, bool) override {
    fw::FileStatus status;
    auto it = files.find(path);
    if (it != files.end()) {
      status.kind = fw::FileKind::Regular;
      status.size = it->second.size();
      status.writable = true;
    } else if (IsFolder(path)) {
      status.kind = fw::FileKind::Folder;
      status.writable = true;
    }
    return status;
  }
  std::unique_ptr<fw::WriteFile> Create(const std::string& path, bool exclusive, std::string* error) override {
    if (exclusive && Exists(path)) {
      if (error) *error = "File exists";
      return nullptr;
    }
    files[path].clear();
    return std::make_unique<File>(*this, path);
  }
  bool ReadAll(const std::string& path, std::string& data, std::string* error) override {
    auto it = files.find(path);
    if (it == files.end()) {
      if (error) *error = "No such file or directory";
      return false;
    }
    data = it->second;
    return true;
  }
  bool Find(const std::string& folder, const std::string& pattern, std::vector<std::string>& names,
            std::string*) override {
    names.clear();
    for (const auto& [path, data] : files) {
      if (fw::ParentFolder(path) != folder) continue;
      std::string name = path.substr(folder.size() + 1);
      if (fw::MatchPattern(pattern, name)) names.push_back(name);
    }
    return true;
  }
  bool Delete(const std::string& path) override { return files.erase(path) > 0; }
  bool Move(const std::string& from, const std::string& to) override {
    auto it = files.find(from);
    if (it == files.end()) return false;
    std::string data = std::move(it->second);
    files.erase(it);
    files[to] = std::move(data);
    return true;
  }
  std::string ProgramFolder() override { return "/mem"; }

 private:
  static bool IsFolder(const std::string& path) { return path == "/" || path == "/mem"; }

  class File : public fw::WriteFile {
   public:
    File(MemoryFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    bool Write(std::string_view bytes) override {
      auto it = fs_.files.find(path_);
      if (it == fs_.files.end()) return false;
      it->second.append(bytes);
      return true;
    }
    bool Close() override { return fs_.files.count(path_) > 0; }

   private:
    MemoryFileSystem& fs_;
    std::string path_;
  };
};

// Thrown by the line when the program keeps waiting after the last reply of
// the input was served: the run has nothing more to see.
struct InputExhausted {};

// The far end of the line. The input after the harness's own bytes is a
// list of replies, each
//   control  bit 0: append the CRC of what comes before it
//            bit 1: start with the request's header echoed (its first 4 body
//                   bytes: address, function and code; 2 for a ping)
//            bit 2: start with a length header (F1 N)
//            bit 3: start with a proxy header (addr 'G' '?' port len)
//            bit 4: comes at once, together with the reply before it
//   length   payload bytes that follow (fewer at the end of the input)
//   payload
// Each request the program sends releases the next reply (and the ones
// chained to it with bit 4).
class ScriptedLine {
 public:
  static constexpr int kIdleWaitsAfterEnd = 64;  // waits tolerated once every reply was served

  ScriptedLine(fw::VirtualClock& clock, InputCursor& input) : clock_(clock) {
    while (input.Left() > 0) {
      Reply reply;
      reply.control = input.U8();
      reply.payload = input.Take(input.U8());
      replies_.push_back(std::move(reply));
    }
  }

  bool Readable() const { return pos_ < readable_.size(); }
  int32_t Read(uint8_t* dest, size_t n) {
    n = std::min(n, readable_.size() - pos_);
    std::copy_n(readable_.data() + pos_, n, dest);
    pos_ += n;
    if (pos_ == readable_.size()) {
      readable_.clear();
      pos_ = 0;
    }
    return int32_t(n);
  }
  void Written(const uint8_t* data, size_t n) {
    // A request is written whole in one call.
    const uint8_t* body = data;
    size_t size = n >= 2 ? n - 2 : 0;  // without its CRC
    if (size >= 2 && body[0] == fw::wire::kLengthHeader) {
      body += 2;
      size -= 2;
    }
    std::optional<fw::wire::ProxyHeader> proxy;
    if (size >= 5 && body[1] == fw::wire::kProxyTag && body[2] == fw::wire::kProxyRequestMark) {
      proxy = fw::wire::ProxyHeader{body[0], body[3]};
      body += 5;
      size -= 5;
    }
    Release(std::vector<uint8_t>(body, body + std::min<size_t>(size, size >= 4 ? 4 : 2)), proxy);
  }
  void Wait(uint32_t ms) {
    clock_.Sleep(ms);
    if (next_ >= replies_.size() && ++idleAfterEnd_ > kIdleWaitsAfterEnd) throw InputExhausted{};
  }

 private:
  struct Reply {
    uint8_t control = 0;
    std::vector<uint8_t> payload;
  };

  void Release(const std::vector<uint8_t>& echo, const std::optional<fw::wire::ProxyHeader>& proxy) {
    if (next_ >= replies_.size()) return;
    do {
      const Reply& reply = replies_[next_++];
      std::vector<uint8_t> frame;
      if (reply.control & 0x08) {
        fw::wire::ProxyHeader p = proxy.value_or(fw::wire::ProxyHeader{});
        frame = {p.address, fw::wire::kProxyTag, fw::wire::kProxyReplyMark, p.port, 0};
      }
      if (reply.control & 0x02) frame.insert(frame.end(), echo.begin(), echo.end());
      frame.insert(frame.end(), reply.payload.begin(), reply.payload.end());
      if (reply.control & 0x08) frame[4] = uint8_t(frame.size() - 5);
      if (reply.control & 0x01) fw::wire::AppendCrc(frame);
      if (reply.control & 0x04) {
        const uint8_t n = uint8_t(frame.size());
        frame.insert(frame.begin(), {fw::wire::kLengthHeader, n});
      }
      readable_.insert(readable_.end(), frame.begin(), frame.end());
    } while (next_ < replies_.size() && (replies_[next_].control & 0x10));
  }

  fw::VirtualClock& clock_;
  std::vector<Reply> replies_;
  size_t next_ = 0;
  std::vector<uint8_t> readable_;
  size_t pos_ = 0;
  int idleAfterEnd_ = 0;
};

class ScriptedPort : public fw::SerialPort {
 public:
  explicit ScriptedPort(ScriptedLine& line) : line_(line) {}
  bool IsOpen() const override { return open_; }
  bool Configure(const fw::PortSettings&) override { return true; }
  int32_t Read(uint8_t* dest, size_t n) override { return line_.Read(dest, n); }
  int32_t Write(const uint8_t* src, size_t n) override {
    line_.Written(src, n);
    return int32_t(n);
  }
  bool Flush() override { return true; }
  bool Cts() override { return true; }
  void Close() override { open_ = false; }
  bool WaitReadable(uint32_t ms) override {
    if (line_.Readable()) return true;
    line_.Wait(ms);
    return line_.Readable();
  }
  std::string LastErrorText() const override { return {}; }

 private:
  ScriptedLine& line_;
  bool open_ = true;
};

class ScriptedOpener : public fw::PortOpener {
 public:
  explicit ScriptedOpener(ScriptedLine& line) : line_(line) {}
  std::unique_ptr<fw::SerialPort> Open(int, const fw::PortSettings&, int16_t, const fw::PortTrace&,
                                       fw::PortError&) override {
    return std::make_unique<ScriptedPort>(line_);
  }

 private:
  ScriptedLine& line_;
};

// One run of the program's side against the scripted line: frame, link
// (COM1, open) and remote-call context. Options come first from the input:
//   bit 0 debug output with packet dumps, bit 1 proxy on, bit 2 long reply time-out
struct LineRun {
  explicit LineRun(InputCursor& input)
      : flags(input.U8()), frame(options, console, clock, env, fs), line(clock, input), opener(line),
        link(frame, opener), rpc(frame, link) {
    options.yesToPrompts = true;
    if (flags & 0x01) {
      options.debugOn = options.detailedDebugOn = true;
      options.packetTraceDepth = 1;
    }
    link.PortNumber = 1;
    link.OpenPort();
    link.SetReplyTimeout((flags & 0x04) ? fw::SerialLink::LongReplyTimeout() : fw::SerialLink::NormalReplyTimeout());
    if (flags & 0x02) {
      link.ProxyAddress = 5;
      link.ProxyPort = 2;
      link.ProxyOn();
    }
  }

  const uint8_t flags;
  fw::VirtualClock clock;
  fw::Options options;
  NullConsole console;
  NullEnvironment env;
  MemoryFileSystem fs;
  fw::Frame frame;
  ScriptedLine line;
  ScriptedOpener opener;
  fw::SerialLink link;
  fw::Rpc rpc;
};

// Runs fn; the ends a run may legitimately take (a fatal error, running out
// of input) are not findings.
template <typename Fn>
void Guarded(Fn&& fn) {
  try {
    fn();
  } catch (const fw::ProgramExit&) {
  } catch (const InputExhausted&) {
  }
}

}  // namespace fwfuzz
