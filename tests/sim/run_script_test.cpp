// The main-job script: flashwright against unitsim on a pseudo-terminal,
// both stopped afterwards, nothing left behind in the temporary folder and
// no process still running from it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_platform.h"

namespace simtest {
namespace {

namespace fs = std::filesystem;

using fwtest::ReadFile;

// True when some process's command line mentions `text`.
bool ProcessMentions(const std::string& text) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(RunWithUnitsim, InterrogatesTheDefaultInstallationAndLeavesNothingBehind) {
  const fwtest::TempDir tmpDir, workDir;  // removed at the end, whatever the outcome
  const std::string tmp = tmpDir.path;
  const std::string work = workDir.path;
  const std::string out = work + "/out.txt";
  const std::string command = "cd '" + work + "' && TMPDIR='" + tmp + "' bash '" FW_SOURCE_DIR
                              "/sim/run-with-unitsim.sh' --build '" FW_BINARY_DIR "' -- -i -y </dev/null >'" + out +
                              "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string output = ReadFile(out);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("unitsim: COM1 ready"), std::string::npos) << output;
  EXPECT_NE(output.find("COM1 opened\r\n"), std::string::npos) << output;
  EXPECT_NE(output.find("   Unit Type       : KX2 Transmitter\r\n"), std::string::npos) << output;
  EXPECT_NE(output.find("   MCU Type        : LPC4078\r\n"), std::string::npos) << output;

  // The script's folder (published port, lock file, frame log, state) is gone,
  // and neither unitsim nor flashwright runs on from it.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(tmp, ec)) << "left in " << tmp;
  EXPECT_FALSE(ProcessMentions(tmp));
}

}  // namespace
}  // namespace simtest
