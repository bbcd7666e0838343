// A frame for the program tests: options, a console, a virtual clock, and a
// log that keeps every level's text so trace lines can be compared exactly.
#pragma once

#include <optional>
#include <string>

#include "frame/frame.h"
#include "support/fake_console.h"
#include "support/fake_environment.h"

namespace fwtest {

class LogCapture : public fw::LogSink {
 public:
  void Put(std::string_view bytes) override { text += bytes; }
  std::string text;
};

struct ProgramFixture {
  ProgramFixture() {
    options.yesToPrompts = true;  // the fatal error's pause reads no key
    frame.out.AttachLog(&log);
  }

  // What was logged, without the time stamps (the clock never moves, so
  // every line after the first starts with "000000: ").
  std::string Logged() const {
    std::string out = log.text;
    const std::string stamp = "\r\n000000: ";
    for (std::size_t at = out.find(stamp); at != std::string::npos; at = out.find(stamp, at + 2)) {
      out.erase(at + 2, stamp.size() - 2);
    }
    return out;
  }

  // Runs `body`; the exit code when it ended the run.
  template <class Body>
  std::optional<int> Run(Body&& body) {
    try {
      body();
    } catch (const fw::ProgramExit& e) {
      return e.code;
    }
    return std::nullopt;
  }

  fw::Options options;
  FakeConsole console;
  fw::VirtualClock clock;
  FakeEnvironment env;
  fw::Frame frame{options, console, clock, env};
  LogCapture log;
};

}  // namespace fwtest
