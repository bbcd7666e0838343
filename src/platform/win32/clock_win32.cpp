/*
 * Provides the Windows tick clock, a sleep that watches for stop requests in short slices, local
 * calendar time and system error texts.
 */
#include <windows.h>

#include <algorithm>

#include "platform/stop.h"
#include "platform/win32/win32_platform.h"

namespace fw {

namespace {
constexpr uint32_t kSleepSliceMs = 20;  // a stop request ends a long wait this soon
}

uint32_t Win32Clock::Ticks() { return uint32_t(GetTickCount()); }

void Win32Clock::Sleep(uint32_t ms) {
  // Checked before any waiting, so even Sleep(0) throws a pending stop.
  CheckStop();
  if (ms == 0) {
    SleepEx(0, TRUE);
    return;
  }
  const uint32_t start = Ticks();
  for (;;) {
    // Unsigned subtraction stays right across the 32-bit tick wrap: start 0xFFFFFFF0 and now 0x10
    // give 32.
    uint32_t elapsed = Ticks() - start;
    if (elapsed >= ms) break;
    SleepEx(std::min(ms - elapsed, kSleepSliceMs), TRUE);
    CheckStop();
  }
}

LocalTime Win32Calendar::Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

std::string SystemErrorText(unsigned long code) {
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 255, nullptr);
  // n is the count FormatMessageA wrote, 0 on failure, so an unknown code ends in the numbered
  // text.
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (s.empty()) s = "System error " + std::to_string(code);
  return s;
}

}  // namespace fw
