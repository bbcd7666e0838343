#include <windows.h>

#include <algorithm>

#include "platform/stop.h"
#include "platform/win32/win32_platform.h"

namespace fw {
namespace {

constexpr DWORD kKeyWaitSliceMs = 100;  // a stop request ends a key wait this soon

void WriteAll(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data(), DWORD(std::min<size_t>(text.size(), 1u << 20)), &n, nullptr) || n == 0)
      return;  // the console is gone; nothing sensible is left to do
    text.remove_prefix(n);
  }
}

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

// Single-key input on a console for the life of the object: no line input
// and no echo by the console (the program echoes the key).
class RawMode {
 public:
  explicit RawMode(HANDLE h) : h_(h) {
    if (GetConsoleMode(h, &saved_))
      active_ = SetConsoleMode(h, saved_ & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) != 0;
  }
  ~RawMode() {
    if (active_) SetConsoleMode(h_, saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  HANDLE h_;
  DWORD saved_ = 0;
  bool active_ = false;
};

// Takes console input events until a key press with a character; true with
// the character, false when the queue holds no such key.
bool TakeConsoleKey(HANDLE h, unsigned char& byte) {
  for (;;) {
    DWORD count = 0;
    if (!GetNumberOfConsoleInputEvents(h, &count) || count == 0) return false;
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputA(h, &record, 1, &got) || got == 0) return false;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown && record.Event.KeyEvent.uChar.AsciiChar) {
      byte = static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
      return true;
    }
  }
}

}  // namespace

void Win32Console::Write(std::string_view text) { WriteAll(STD_OUTPUT_HANDLE, text); }
void Win32Console::WriteError(std::string_view text) { WriteAll(STD_ERROR_HANDLE, text); }

int Win32Console::ReadByte(int timeoutMs, unsigned char& byte) {
  if (eof_) return -1;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) {
    eof_ = true;
    return -1;
  }
  const bool console = IsConsole(in);
  const DWORD type = GetFileType(in);
  for (int waited = 0;;) {
    CheckStop();
    DWORD slice = timeoutMs < 0 ? kKeyWaitSliceMs : DWORD(std::min(timeoutMs - waited, int(kKeyWaitSliceMs)));
    if (console) {
      if (TakeConsoleKey(in, byte)) return 1;
      if (slice > 0) WaitForSingleObject(in, slice);
    } else if (type == FILE_TYPE_PIPE) {
      DWORD available = 0;
      if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
        eof_ = true;  // the writer has gone
        return -1;
      }
      if (available > 0) {
        DWORD got = 0;
        if (ReadFile(in, &byte, 1, &got, nullptr) && got == 1) return 1;
        eof_ = true;
        return -1;
      }
      if (slice > 0) SleepEx(slice, TRUE);
    } else {
      // A file or a character device: a read returns at once.
      DWORD got = 0;
      if (ReadFile(in, &byte, 1, &got, nullptr) && got == 1) return 1;
      eof_ = true;
      return -1;
    }
    waited += int(slice);
    if (timeoutMs >= 0 && waited >= timeoutMs) return 0;
  }
}

int Win32Console::ReadKey() {
  int key;
  if (pending_ >= 0) {
    key = pending_;
    pending_ = -1;
  } else {
    unsigned char byte = 0;
    int r;
    {
      RawMode raw(GetStdHandle(STD_INPUT_HANDLE));
      r = ReadByte(-1, byte);
    }
    if (r <= 0) return -1;
    key = byte;
  }
  char echo = char(key);
  WriteAll(STD_OUTPUT_HANDLE, std::string_view(&echo, 1));
  return key;
}

bool Win32Console::KeyWaiting() {
  if (pending_ >= 0) return true;
  unsigned char byte = 0;
  int r;
  {
    RawMode raw(GetStdHandle(STD_INPUT_HANDLE));
    r = ReadByte(0, byte);
  }
  if (r <= 0) return false;
  pending_ = byte;
  return true;
}

}  // namespace fw
