// The host's side of the LPC ROM serial loader (in-system programming):
// the autobaud handshake, text commands with their return codes, and data
// moved as uuencoded lines with a checksum after every group of lines.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_port.h"

namespace primewright {

// The loader's return codes that primewright tells apart.
enum IspCode : int {
  kCmdSuccess = 0,
  kInvalidCommand = 1,
  kSectorNotBlank = 8,
  kSectorNotPrepared = 9,
  kCompareError = 10,
  kCmdLocked = 15,
};
const char* IspCodeName(int code);

// Uuencodes one line of at most 45 bytes (without line end).
std::string UuEncodeLine(std::span<const uint8_t> bytes);
// Decodes one line; false when it is malformed.
bool UuDecodeLine(std::string_view line, std::vector<uint8_t>& out);

class IspClient {
 public:
  enum class Result { Ok, NoAnswer, LineLost, Refused, BadData };
  using Trace = std::function<void(std::string_view)>;

  IspClient(fw::SerialPort& port, fw::Clock& clock, Trace trace) : port_(port), clock_(clock), trace_(std::move(trace)) {}

  // The handshake ("?", "Synchronized", the crystal frequency), also with a
  // loader that is past it already; then echo off. NoAnswer: nothing
  // answered like a loader.
  Result Synchronise();
  // One command: its return code in `code`, then `extraLines` more answer
  // lines into `lines`. LineLost when an answer does not come in `replyMs`.
  Result Command(const std::string& text, int& code, std::vector<std::string>* lines = nullptr,
                 int extraLines = 0, uint32_t replyMs = 0);
  // Writes bytes (a multiple of 4) to RAM at address; code as the loader said.
  Result WriteRam(uint32_t address, std::span<const uint8_t> data, int& code);
  // Reads n bytes (a multiple of 4) of memory back.
  Result ReadMemory(uint32_t address, uint32_t n, std::vector<uint8_t>& out, int& code);
  // One more answer line (an answer whose length the caller learns late).
  bool NextLine(std::string& line);

 private:
  void Send(std::string_view text);
  // One line without its line end; false when none came in ms.
  bool ReadLine(std::string& line, uint32_t ms);
  // Text received within ms, until `until` appears in it.
  std::string ReadFor(uint32_t ms, std::string_view until);
  void Drain();

  fw::SerialPort& port_;
  fw::Clock& clock_;
  Trace trace_;
  std::string pending_;
};

}  // namespace primewright
