// Stop requests: a console break or termination request asks the program to
// end. The signal handler only records the request; every wait of the
// program (Clock::Sleep, key reads, port waits) calls CheckStop(), which
// throws StopSignal so that the run unwinds to the entry and ends through
// the stop handler with exit code 1.
#pragma once

namespace fw {

struct StopSignal {
  int signal;
};

// Records a stop request (async-signal-safe).
void RequestStop(int signal) noexcept;
// The signal of a pending stop request, or 0.
int StopRequested() noexcept;
// Clears a pending request (tests, and the entry once it has handled one).
void ClearStop() noexcept;
// Throws StopSignal when a stop was requested.
void CheckStop();

}  // namespace fw
