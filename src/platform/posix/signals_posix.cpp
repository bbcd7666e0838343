#include <signal.h>

#include "platform/posix/posix_platform.h"
#include "platform/stop.h"

namespace fw {
namespace {

constexpr int kSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGABRT};

extern "C" void OnStopSignal(int signal) { RequestStop(signal); }

}  // namespace

void PosixSignals::Install() {
  if (installed_) return;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking wait returns EINTR and checks for the stop
  for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &action, &saved_[i]);
  // A reader of the console that goes away must not kill the program
  // before it has closed its port and log: writes then just fail.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &savedPipe_);
  installed_ = true;
}

void PosixSignals::Remove() {
  if (!installed_) return;
  for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
  ::sigaction(SIGPIPE, &savedPipe_, nullptr);
  installed_ = false;
}

}  // namespace fw
