#include <windows.h>

#include <csignal>

#include "platform/stop.h"
#include "platform/win32/win32_platform.h"

namespace fw {
namespace {

// How long a console close, log-off or shut-down event holds the process
// open for the run to close its port and log (the system ends it a few
// seconds after the event in any case).
constexpr DWORD kCloseGraceMs = 4000;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      RequestStop(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      RequestStop(SIGBREAK);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: give the run time to unwind.
      RequestStop(SIGTERM);
      Sleep(kCloseGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

extern "C" void OnStopSignal(int signal) {
  RequestStop(signal);
  std::signal(signal, OnStopSignal);  // the runtime resets the handler before the call
}

}  // namespace

void Win32Signals::Install() {
  if (installed_) return;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  savedTerm_ = std::signal(SIGTERM, OnStopSignal);
  savedAbort_ = std::signal(SIGABRT, OnStopSignal);
  installed_ = true;
}

void Win32Signals::Remove() {
  if (!installed_) return;
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  std::signal(SIGTERM, savedTerm_ == SIG_ERR ? SIG_DFL : savedTerm_);
  std::signal(SIGABRT, savedAbort_ == SIG_ERR ? SIG_DFL : savedAbort_);
  installed_ = false;
}

}  // namespace fw
