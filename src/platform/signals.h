// Routing of the console break, termination, hang-up and abort signals to a
// stop request (platform/stop.h). Blocking waits are not restarted after a
// signal, so they return and call CheckStop().
#pragma once

namespace fw {

class Signals {
 public:
  virtual ~Signals() = default;
  virtual void Install() = 0;
  // Puts back what was there before Install().
  virtual void Remove() = 0;
};

}  // namespace fw
