#include "frame/command_line.h"

#include <gtest/gtest.h>

#include "support/test_platform.h"

namespace {

using fw::LinkArguments;
using fw::Options;

// What a command line reads into: the fields a case checks, as text.
std::string Describe(const Options& o, const LinkArguments& l) {
  std::string s;
  auto flag = [&](bool on, const char* name) {
    if (on) s += std::string(name) + " ";
  };
  flag(o.interrogateOnly, "i");
  flag(o.extractLogs, "x");
  flag(o.yesToPrompts, "y");
  flag(o.verifyOn, "v");
  flag(o.silent, "s");
  flag(o.writeAlways, "w");
  flag(o.firstUnitOnly, "f");
  flag(o.debugOn, "d");
  flag(o.detailedDebugOn, "dd");
  flag(o.overlappedWrites, "o");
  flag(o.updateBootLoaderIfOlder, "l");
  if (o.unitIdGiven) s += "unit=" + std::to_string(l.currentUnitAddress) + " ";
  if (!o.parameterFile.empty()) s += "file=" + o.parameterFile + " ";
  if (l.portNumber != 0) s += "port=" + std::to_string(l.portNumber) + " ";
  if (l.connectionBaudRate != 19200) s += "baud=" + std::to_string(l.connectionBaudRate) + " ";
  if (l.baudRateGiven) s += "given ";
  if (l.programmerBaudRate != 0) s += "prog=" + std::to_string(l.programmerBaudRate) + " ";
  if (l.evenParity) s += "even ";
  if (!s.empty()) s.pop_back();
  return s;
}

struct Case {
  std::vector<std::string> args;
  bool ok;
  std::string expected;  // Describe() after the parse (also after a bad one)
};

TEST(CommandLine, ReadsEveryFormOfTheGrammar) {
  fwtest::TempDir dir;
  const std::string existing = dir / "x";  // a file at an absolute path with a second '/'
  fwtest::WriteFileBytes(existing, "");
  const Case cases[] = {
      {{}, true, ""},
      {{"-i"}, true, "i"},
      {{"-iy"}, true, "i y"},
      {{"/S"}, true, "s"},
      {{"+w", "-F"}, true, "w f"},
      {{"-x", "-v", "-o", "-l"}, true, "x v o l"},
      {{"-d"}, true, "d"},
      {{"-dd"}, true, "d dd"},
      {{"-dv"}, true, "d"},             // the character after D goes with it
      {{"-ddi"}, true, "i d dd"},
      {{"-D"}, true, "d"},
      {{"-"}, true, ""},
      {{"-q"}, false, ""},
      {{"-iq"}, false, "i"},           // options before the bad letter stay set
      {{"-b"}, false, ""},             // value missing
      {{"-b57600"}, true, "baud=57600 given prog=115200"},
      {{"-b", "57600"}, true, "baud=57600 given prog=115200"},
      {{"-b230400"}, true, "baud=230400 given prog=230400"},
      {{"-r460800", "-b9600"}, true, "baud=9600 given prog=460800"},
      {{"-b9600", "-r460800"}, true, "baud=9600 given prog=460800"},
      {{"-b", " \t-12x"}, true, "baud=-12 given prog=115200"},
      {{"-bfast"}, true, "baud=0 given prog=115200"},
      {{"-b9600i"}, true, "baud=9600 given prog=115200"},  // the value ends the group
      {{"-p1"}, true, "even"},
      {{"-p", "1"}, true, "even"},
      {{"-p1", "-p0"}, true, ""},
      {{"-p2"}, false, ""},
      {{"-p", "01"}, false, ""},
      {{"-p"}, false, ""},
      {{"-u3"}, true, "unit=3"},
      {{"-u300"}, true, "unit=44"},
      {{"-U", "7"}, true, "unit=7"},
      {{"-u"}, false, ""},
      {{"-r"}, false, ""},
      {{"COM4"}, true, "port=4"},
      {{"com4"}, true, "port=4"},
      {{"4"}, true, "port=4"},
      {{"65540"}, true, "port=32767"},  // beyond 16 bits: no port, never a wrap onto COM4
      {{"COM65537"}, true, "port=32767"},
      {{"COM-3"}, true, "port=-3"},
      {{"COMPORT"}, true, ""},        // COM and no number: search
      {{"COMX"}, true, ""},
      {{"COM"}, true, "file=COM"},     // too short for a port
      {{""}, true, ""},                // empty counts as digits: port 0
      {{"abc"}, true, "file=abc"},
      {{"my.ini"}, true, "file=my.ini"},
      {{"a.ini", "b.ini", "3", "COM5"}, true, "file=b.ini port=5"},  // later ones replace
      {{"a.ini", "-q"}, false, "file=a.ini"},
      {{"-q", "a.ini"}, false, ""},
      {{"-y", "/tmp/any/folder/p.ini"}, true, "y file=/tmp/any/folder/p.ini"},
      {{existing}, true, "file=" + existing},
      {{"/i"}, true, "i"},            // no second '/', no such file: an option group
      {{"/nosuchfile.ini"}, false, ""},
      {{"/"}, true, ""},              // the root is a folder, not a file: a lone option sign
  };
  for (const Case& c : cases) {
    Options options;
    LinkArguments link;
    bool ok = fw::ParseArguments(c.args, options, link, fw::SystemFileSystem());
    std::string args;
    for (auto& a : c.args) args += "[" + a + "]";
    EXPECT_EQ(ok, c.ok) << args;
    EXPECT_EQ(Describe(options, link), c.expected) << args;
  }
}

TEST(CommandLine, AbsolutePathWithoutSecondSlashIsAFileOnlyWhenItExists) {
  // The same argument read both ways, depending on what is on disk.
  fwtest::FaultyFileSystem fs;
  struct OneFile : fwtest::FaultyFileSystem {
    bool IsFile(const std::string& p) override { return p == "/p.ini"; }
  } withFile;
  Options a, b;
  LinkArguments la, lb;
  EXPECT_FALSE(fw::ParseArguments({"/p.ini"}, a, la, fs));  // option group: P wants "0"/"1"
  EXPECT_TRUE(fw::ParseArguments({"/p.ini"}, b, lb, withFile));
  EXPECT_EQ(b.parameterFile, "/p.ini");
}

TEST(CommandLine, NumbersReadLikeTheRuntime) {
  EXPECT_EQ(fw::ParseNumber("  42abc"), 42);
  EXPECT_EQ(fw::ParseNumber("\t-7"), -7);
  EXPECT_EQ(fw::ParseNumber("x1"), 0);
  EXPECT_EQ(fw::ParseNumber(""), 0);
  EXPECT_EQ(fw::ParseNumber("-"), 0);
  EXPECT_EQ(fw::ParseNumber("99999999999999999999"), INT32_MAX);  // saturates, no overflow
}

TEST(CommandLine, BannerAndUsageText) {
  EXPECT_EQ(fw::BannerLine(), "Flashwright 6.11r04\r\n");
  std::string usage = fw::UsageText();
  size_t lines = 0;
  for (size_t i = 0; (i = usage.find("\r\n", i)) != std::string::npos; i += 2) ++lines;
  EXPECT_EQ(lines, 26u);
  EXPECT_EQ(usage.find('\n'), usage.find("\r\n") + 1);
  EXPECT_EQ(usage.substr(0, 55), "Usage: Flashwright [options] [Filename] [[COM]<port>]\r\n");
  // Descriptions start at column 14.
  EXPECT_NE(usage.find("\r\n-p<n>        Start with parity"), std::string::npos);
  EXPECT_NE(usage.find("\r\n             115200, 128000, 230400, 460800, 921600\r\n"), std::string::npos);
  EXPECT_NE(usage.find("\r\n[filename]   Parameter file\r\n\r\nport         1, 2, 3, 4...\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(usage.substr(usage.size() - 62), "default setting for auto-search are 19200 baud, even parity.\r\n");
}

}  // namespace
