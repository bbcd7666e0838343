// The build tools behind the embedded set: the generator makes the same set
// every time, and the embedding step refuses a firmware folder whose files are
// missing, of the wrong size or not well-formed record streams, naming the
// file, so a broken folder stops the build instead of reaching a unit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "program/images/catalogue_rows.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const fs::path kBuild = FW_BINARY_DIR;

// A scratch folder of the running test inside the build folder, removed again
// at the end of the test.
class ScratchDir {
 public:
  ScratchDir()
      : path_(kBuild / "test-scratch" / ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    fs::remove_all(path_);
    std::error_code ignored;
    fs::remove(path_.parent_path(), ignored);  // only when no other test's folder is left in it
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs the embedding step on `folder` as a development set; its exit status
// and what it wrote to stderr.
std::pair<int, std::string> Pack(const ScratchDir& scratch, const fs::path& folder) {
  const fs::path out = scratch.path() / "out";
  const int status = Shell(Quote(kBuild / "fw_pack") + " " + Quote(folder) + " " + Quote(out / "blobs.S") + " " +
                         Quote(out / "tables.cpp") + " " + Quote(out / "firmware.d") + " --development-set 2> " +
                         Quote(scratch.path() / "stderr.txt"));
  return {status, ReadAll(scratch.path() / "stderr.txt")};
}

TEST(BuildTools, GeneratorIsDeterministic) {
  if (fs::exists(kBuild / "CMakeCache.txt") &&
      ReadAll(kBuild / "CMakeCache.txt").find("FW_FIRMWARE_DIR:PATH=\n") == std::string::npos) {
    GTEST_SKIP() << "a vendor's firmware folder is embedded";
  }
  ScratchDir scratch;
  ASSERT_EQ(Shell(Quote(kBuild / "fw_generate") + " " + Quote(scratch.path() / "set")), 0);
  for (std::size_t i = 0; i < fw::images::kFileCount; ++i) {
    const char* path = fw::images::FileAt(i).path;
    EXPECT_EQ(ReadAll(scratch.path() / "set" / path), ReadAll(kBuild / "firmware" / path)) << path;
  }
}

struct Damage {
  const char* name;
  std::size_t file;       // catalogue index
  std::string contents;   // what the file is replaced with ("" with remove set: deleted)
  bool remove;
  const char* complaint;  // in the tool's message
};

TEST(BuildTools, EmbeddingRefusesABrokenFolder) {
  ScratchDir scratch;
  const fs::path set = scratch.path() / "set";
  ASSERT_EQ(Shell(Quote(kBuild / "fw_generate") + " " + Quote(set)), 0);
  {
    const auto [status, err] = Pack(scratch, set);
    ASSERT_EQ(status, 0) << err;
    // The generated table is the one the program was built with.
    if (ReadAll(kBuild / "CMakeCache.txt").find("FW_FIRMWARE_DIR:PATH=\n") != std::string::npos) {
      const std::string built = ReadAll(kBuild / "generated" / "firmware_tables.cpp");
      const std::string again = ReadAll(scratch.path() / "out" / "tables.cpp");
      EXPECT_EQ(again.substr(again.find("kSums")), built.substr(built.find("kSums")));
    }
  }
  const std::size_t programmer = 2;
  const std::size_t software = fw::images::kFirstSoftware;
  const std::size_t font = fw::images::kFileCount - 5;
  const std::string good = ReadAll(set / fw::images::FileAt(programmer).path);
  std::string negative = good;
  negative[12] = char(0x80);  // the first record's length
  std::string noMarker = good.substr(0, good.size() - 4);
  std::string longer = good + "x";
  // The software's first two records swapped in address.
  std::string swapped = ReadAll(set / fw::images::FileAt(software).path);
  for (int k = 0; k < 4; ++k) std::swap(swapped[8 + k], swapped[8 + 6 + 128 + k]);
  const Damage cases[] = {
      {"missing file", software, "", true, "missing or unreadable"},
      {"negative record length", programmer, negative, false, "a record has a negative length"},
      {"no end marker", programmer, noMarker, false, "size"},
      {"a byte after the end marker", programmer, longer, false, "bytes after the end marker"},
      {"drive file of the wrong size", font, "abc", false, "the catalogue says"},
      {"software records out of address order", software, swapped, false, "out of address order"},
  };
  for (const Damage& c : cases) {
    const fs::path file = set / fw::images::FileAt(c.file).path;
    const std::string original = ReadAll(file);
    if (c.remove) {
      fs::remove(file);
    } else {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << c.contents;
    }
    const auto [status, err] = Pack(scratch, set);
    EXPECT_NE(status, 0) << c.name;
    EXPECT_NE(err.find(fw::images::FileAt(c.file).path), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find(c.complaint), std::string::npos) << c.name << ": " << err;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
  }
  EXPECT_EQ(Pack(scratch, set).first, 0);
}

}  // namespace
