// A console for tests: collects what is written, hands out scripted keys.
#pragma once

#include <deque>
#include <string>

#include "platform/console.h"

namespace fwtest {

class FakeConsole : public fw::Console {
 public:
  void Write(std::string_view text) override { out += text; }
  void WriteError(std::string_view text) override { err += text; }
  int ReadKey() override {
    if (keys.empty()) return -1;
    int k = keys.front();
    keys.pop_front();
    out += char(k);
    return k;
  }
  bool KeyWaiting() override { return !keys.empty(); }

  std::string out;
  std::string err;
  std::deque<int> keys;
};

}  // namespace fwtest
