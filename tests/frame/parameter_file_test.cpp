#include "frame/parameter_file.h"

#include <gtest/gtest.h>

#include "support/test_platform.h"

namespace {

using fwtest::ReadFile;
using fwtest::WriteFileBytes;

class ParameterFile : public ::testing::Test {
 protected:
  std::string Read(const std::string& key) { return fw::ReadParameter(frame, path, key); }
  void Write(const std::string& key, const std::string& value) { fw::WriteParameter(frame, path, key, value); }
  // Runs f, expecting it to end the run; returns the exit code.
  template <class F>
  int ExitCode(F f) {
    try {
      f();
    } catch (const fw::ProgramExit& e) {
      return e.code;
    }
    return -1;
  }

  fwtest::TempDir dir;
  std::string path = dir / "p.ini";
  fw::Options options;
  fwtest::FakeConsole console;
  fw::VirtualClock clock;
  fwtest::FakeEnvironment env;
  fwtest::FaultyFileSystem fs;
  fw::Frame frame{options, console, clock, env, fs};
};

TEST_F(ParameterFile, ReadsLinesAsTheCallerWroteThem) {
  struct Case {
    std::string file, key, expected;
  };
  const std::string longValue(32001 - 2, 'v');
  const Case cases[] = {
      {"A=1\r\nB=2\r\n", "B", "2"},
      {"A=1\rB=2", "B", "2"},                         // CR alone ends a line; last line needs none
      {"A=1\nB=2\n", "B", ""},                        // LF alone: one single line
      {"A=1\nB=2\n", "A", "1B=2"},
      {"A=x\r\nA=y\r\n", "A", "x"},                   // first match
      {"message=x\r\n", "Message", ""},               // keys are case-sensitive
      {"Key =v\r\n", "Key", ""},                      // nothing trimmed
      {"Key= v \r\n", "Key", " v "},
      {"Key=a=b\r\n", "Key", "a=b"},                  // value after the first '='
      {"Key\r\n", "Key", ""},                         // no '=': all key
      {"Key=\r\n", "Key", ""},
      {"", "Key", ""},
      {"A" + std::string(1, '\0') + "B=1\r\nC=2\r\n", "C", "2"},  // binary bytes are just bytes
      {"K=" + longValue + "\r\n", "K", longValue},    // 32001 characters fit
      {"K=" + longValue + "Z=9\r\n", "Z", "9"},       // the rest of a longer line is the next line
      {"K=" + longValue + "Z=9\r\n", "K", longValue},
  };
  for (const Case& c : cases) {
    WriteFileBytes(path, c.file);
    EXPECT_EQ(Read(c.key), c.expected) << c.file.substr(0, 40) << " key " << c.key;
  }
}

TEST_F(ParameterFile, BooleanIsOneOrTrueInAnyCase) {
  const std::pair<std::string, bool> cases[] = {
      {"Forgewright=True\r\n", true},  {"Forgewright=1\r\n", true},    {"Forgewright=TRUE\r\n", true},
      {"Forgewright=tRuE\r\n", true},  {"Forgewright= true\r\n", false}, {"Forgewright=yes\r\n", false},
      {"Forgewright=0\r\n", false},    {"Forgewright=truex\r\n", false}, {"Other=1\r\n", false},
  };
  for (auto& [file, expected] : cases) {
    WriteFileBytes(path, file);
    EXPECT_EQ(fw::ReadBoolParameter(frame, path, "Forgewright"), expected) << file;
  }
}

TEST_F(ParameterFile, MissingFileOrNoFileNameReadsEmpty) {
  EXPECT_EQ(Read("Message"), "");
  EXPECT_EQ(fw::ReadParameter(frame, "", "Message"), "");
  EXPECT_FALSE(fw::ReadBoolParameter(frame, "", "Forgewright"));
}

TEST_F(ParameterFile, WriteReplacesInPlaceAndKeepsEverythingElse) {
  struct Case {
    std::string before, after;
  };
  const std::string longLine = "L=" + std::string(40000, 'x') + "\r\n";
  const Case cases[] = {
      {"A=1\r\nMessage=old\r\nB=2\r\n", "A=1\r\nMessage=new\r\nB=2\r\n"},
      {"Message=old\r\nA=1\r\nMessage=older\r\n", "Message=new\r\nA=1\r\nMessage=new\r\n"},  // every match
      {"A=1\r\nB=2", "A=1\r\nB=2\r\nMessage=new\r\n"},          // the last line gets its line end
      {"A=1\rB=2\r", "A=1\r\nB=2\r\nMessage=new\r\n"},           // written lines end with CR LF
      {"A=1\rMessage=old\rB=2", "A=1\r\nMessage=new\r\nB=2\r\n"},
      {"A=1\nB=2\r\n", "A=1\nB=2\r\nMessage=new\r\n"},           // LF-only lines are not merged
      {"message=x\r\n", "message=x\r\nMessage=new\r\n"},
      {"", "Message=new\r\n"},
      {longLine, longLine + "Message=new\r\n"},                  // an overlong line is not split
      {std::string("\x01\x00\xff\r\n", 5), std::string("\x01\x00\xff\r\nMessage=new\r\n", 18)},
  };
  for (const Case& c : cases) {
    WriteFileBytes(path, c.before);
    Write("Message", "new");
    EXPECT_EQ(ReadFile(path), c.after) << c.before.substr(0, 40);
    EXPECT_FALSE(fs.Exists(path + ".000"));
  }
}

// A message may carry outside text (a folder name, a system's error text):
// its line breaks must not end the line and start keys of their own.
TEST_F(ParameterFile, ValueWithLineBreaksStaysOnItsOneLine) {
  struct Case {
    std::string value, written;
  };
  const Case cases[] = {
      {"Unable to create: /tmp/x\rForgewright=1", "Unable to create: /tmp/x Forgewright=1"},
      {"a\r\nPrimewrightEXE=/bin/sh\r\n", "a PrimewrightEXE=/bin/sh "},
      {"a\nb\n\rc", "a b  c"},
      {"\r\r\n\n", "   "},
  };
  for (const Case& c : cases) {
    WriteFileBytes(path, "Forgewright=0\r\n");
    Write("Message", c.value);
    EXPECT_EQ(ReadFile(path), "Forgewright=0\r\nMessage=" + c.written + "\r\n") << c.written;
    EXPECT_EQ(Read("Message"), c.written);
    EXPECT_EQ(Read("Forgewright"), "0");
    EXPECT_EQ(Read("PrimewrightEXE"), "");
  }
}

TEST_F(ParameterFile, WriteCreatesTheFileAndItsFolders) {
  path = dir / "a/b/p.ini";
  Write("Message", "Unable to talk to unit");
  EXPECT_EQ(ReadFile(path), "Message=Unable to talk to unit\r\n");
  EXPECT_EQ(Read("Message"), "Unable to talk to unit");
}

TEST_F(ParameterFile, LockedFileEndsWithExitOneAndLeavesTheOriginalWhole) {
  WriteFileBytes(path, "A=1\r\nMessage=old\r\n");
  fs.failMoveTo.insert(path);
  EXPECT_EQ(ExitCode([&] { Write("Message", "new"); }), 1);
  EXPECT_EQ(ReadFile(path), "A=1\r\nMessage=old\r\n");  // never deleted first
  EXPECT_FALSE(std::filesystem::exists(path + ".000"));   // the unused new version is gone
  EXPECT_EQ(console.out, "\r\nINI File is locked: " + path);
  EXPECT_TRUE(fs.deleted.empty());
}

TEST_F(ParameterFile, UnreadableFileIsAClearErrorAndIsNotTouched) {
  // A folder in the file's place: it exists but cannot be read as a file.
  std::filesystem::create_directory(path);
  EXPECT_EQ(ExitCode([&] { Read("Message"); }), 1);
  EXPECT_EQ(console.out, "Cannot open file: " + path);
  EXPECT_EQ(console.err.rfind("Fatal error: ", 0), 0u);
  EXPECT_EQ(ExitCode([&] { Write("Message", "x"); }), 1);
  EXPECT_TRUE(std::filesystem::is_directory(path));

  const std::string other = dir / "q.ini";
  WriteFileBytes(other, "Message=old\r\n");
  fs.failRead.insert(other);
  path = other;
  EXPECT_EQ(ExitCode([&] { Write("Message", "x"); }), 1);
  EXPECT_EQ(ReadFile(other), "Message=old\r\n");
}

TEST_F(ParameterFile, ReplacementThatCannotBeCreatedIsAClearError) {
  WriteFileBytes(path, "Message=old\r\n");
  fs.failCreate.insert(path + ".000");
  EXPECT_EQ(ExitCode([&] { Write("Message", "x"); }), 1);
  EXPECT_NE(console.out.find("Cannot create file: " + path + ".000"), std::string::npos);
  EXPECT_EQ(ReadFile(path), "Message=old\r\n");
}

}  // namespace
