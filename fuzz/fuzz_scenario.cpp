// unitsim scenario files: whatever the parser accepts must write back to a
// scenario that reads the same, and must make an installation that starts.
//
// Input: the scenario text.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/installation.h"
#include "sim/scenario.h"

namespace {

void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// The stand-in's driver side, doing nothing: the installation is only built and started.
class IdlePort : public sim::Port {
 public:
  uint64_t NowNs() override { return 0; }
  void After(uint64_t, std::function<void()>) override {}
  void Transmit(const sim::Bytes&, const sim::LineRate&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sim::InstallationConfig config;
  std::string error;
  if (!sim::ParseScenario(text, &config, &error)) {
    if (error.empty()) Broken("a refused scenario without a message", text);
    return 0;
  }
  const std::string written = sim::WriteScenario(config);
  sim::InstallationConfig again;
  if (!sim::ParseScenario(written, &again, &error)) Broken(("written scenario refused: " + error).c_str(), written);
  if (sim::WriteScenario(again) != written) Broken("written scenario reads differently", written);

  IdlePort port;
  sim::Installation installation(config, port);
  installation.Start();
  (void)sim::WriteState(installation);
  return 0;
}
