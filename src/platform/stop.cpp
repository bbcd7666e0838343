/*
 * Keeps one pending stop signal that RequestStop sets, CheckStop turns into a thrown StopSignal
 * and ClearStop resets.
 */
#include "platform/stop.h"

#include <csignal>

namespace fw {
namespace {
volatile std::sig_atomic_t pendingSignal = 0;
}

void RequestStop(int signal) noexcept { pendingSignal = signal; }
int StopRequested() noexcept { return pendingSignal; }
void ClearStop() noexcept { pendingSignal = 0; }
void CheckStop() {
  if (int s = pendingSignal; s != 0) throw StopSignal{s};
}

}  // namespace fw
