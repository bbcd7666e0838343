// Several runs of the program share one settings file (the port the scan
// found last). A run writes its version beside the file and renames it over
// the file; the half-written version of another run that is writing at the
// same moment must be neither written into nor taken for its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/posix/posix_platform.h"
#include "support/fake_environment.h"
#include "support/test_platform.h"

namespace {

using fwtest::ReadFile;
using fwtest::WriteFileBytes;

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

TEST(PosixSettings, AnotherRunsTemporaryFileIsLeftAlone) {
  // The names a writer beside "settings" has used or may use.
  const std::string others[] = {"settings.new", "settings.000"};
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "settings file there" : "no settings file yet");
    fwtest::TempDir dir;
    fwtest::FakeEnvironment env;
    env.vars["XDG_CONFIG_HOME"] = dir.path;
    fw::PosixFileSystem fs;
    fw::PosixSettings settings(env, fs);
    const std::string folder = dir / "flashwright";
    std::filesystem::create_directories(folder);
    if (existed) WriteFileBytes(folder + "/settings", "CommPort=3\n");
    for (const std::string& name : others) WriteFileBytes(folder + "/" + name, "CommPort=9");  // half-way

    EXPECT_TRUE(settings.Write("CommPort", "12"));
    EXPECT_EQ(ReadFile(folder + "/settings"), "CommPort=12\n");
    for (const std::string& name : others) EXPECT_EQ(ReadFile(folder + "/" + name), "CommPort=9") << name;
    EXPECT_EQ(Names(folder), (std::set<std::string>{"settings", "settings.new", "settings.000"}));
  }
}

}  // namespace
