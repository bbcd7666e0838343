// The real program run as a child process, cut off from the machine: a copy
// of it in a folder of its own (its logs land there), every COM number the
// search can try masked in a private port folder, and the lock folder and
// remembered settings inside the test.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/child_process.h"
#include "support/test_platform.h"

namespace fwtest {

class ProgramFolders {
 public:
  // Ports 1 to 99 are masked by links to nowhere, so that the machine's own
  // serial devices (and whatever else holds them at the moment) never take
  // part; Unmask() opens one to a test's own terminal or unitsim.
  ProgramFolders() {
    std::filesystem::copy_file(FW_BINARY_DIR "/flashwright", binary);
    std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
    for (int port = 1; port <= 99; ++port) Mask(port);
  }

  std::string Link(int port) const { return comDir / ("com" + std::to_string(port)); }
  void Mask(int port) const { std::filesystem::create_symlink(comDir / ".absent", Link(port)); }
  void Unmask(int port) const { ::unlink(Link(port).c_str()); }

  // In the child: no port or rate from the caller's environment, the
  // folders of the test, then `env` on top.
  void Isolate(const std::map<std::string, std::string>& env = {}) const {
    for (const char* name : {"CORVANTAPORT", "CORVANTAPORTLIST", "CORVANTABAUDRATE"}) ::unsetenv(name);
    ::setenv("CORVANTACOMDIR", comDir.path.c_str(), 1);
    ::setenv("CORVANTALOCKDIR", lockDir.path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", configDir.path.c_str(), 1);
    for (auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // The copy on pipes, standard input from /dev/null (or a pipe with `keys`).
  ChildProcess Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                     bool keys = false) const {
    ChildSetup setup;
    setup.keys = keys;
    setup.inChild = [this, env] { Isolate(env); };
    return ChildProcess(Argv(args), setup);
  }
  // The copy on a pseudo-terminal, as a user at a console would run it.
  ChildProcess StartOnTerminal(const std::vector<std::string>& args) const {
    ChildSetup setup;
    setup.inChild = [this] { Isolate(); };
    return fwtest::StartOnTerminal(Argv(args), setup);
  }

  // The log files beside the copy, by name.
  std::vector<std::string> Logs() const {
    std::vector<std::string> names;
    fw::SystemFileSystem().Find(home.path + "/LogFiles", "*.log", names, nullptr);
    return names;
  }
  bool NoLockFiles() const { return std::filesystem::is_empty(lockDir.path); }

  TempDir home, comDir, lockDir, configDir;
  std::string binary = home / "flashwright";

 private:
  std::vector<std::string> Argv(const std::vector<std::string>& args) const {
    std::vector<std::string> all = args;
    all.insert(all.begin(), binary);
    return all;
  }
};

// Waits until unitsim says its line is ready; false (with what it said in
// `said`) when it ended or did not get ready in time.
inline bool WaitUntilReady(ChildProcess& sim, std::string* said = nullptr) {
  bool ready = sim.ReadUntilLineWith(" ready at ");
  if (said) *said = sim.output;
  return ready;
}

}  // namespace fwtest
