// A console for tests: collects what is written, hands out scripted keys.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "platform/console.h"

namespace fwtest {

class FakeConsole : public fw::Console {
 public:
  void Write(std::string_view text) override { out += text; }
  void WriteError(std::string_view text) override { err += text; }
  int ReadKey() override {
    ++keyReads;
    if (onReadKey) onReadKey();  // e.g. a signal arriving while waiting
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
  int keyReads = 0;
  std::function<void()> onReadKey;
};

}  // namespace fwtest
