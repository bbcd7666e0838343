// The program's side of the external boot programmer: where it is found, the
// command line it gets, its exit code, and the transfer file of a programmer,
// with a recording stand-in for the child process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "frame/frame.h"
#include "support/test_platform.h"
#include "testdev/simulated_line.h"
#include "update/boot_programmer.h"

namespace {

// Records every start; `child` plays the boot programmer (it may write the
// transfer file); `starts` false makes the start fail.
class RecordingProcesses : public fw::Processes {
 public:
  bool Run(const std::string& program, const std::vector<std::string>& args, int& exitCode,
           std::string* error) override {
    // Each start is recorded before the start check, so a start that fails still appears in
    // programs and argvs; with starts false, Run returns false without calling child or setting
    // exitCode.
    programs.push_back(program);
    argvs.push_back(args);
    if (!starts) {
      if (error) *error = "No such file or directory";
      return false;
    }
    // Without a child function the boot programmer counts as exiting with 0; with one, its return
    // value is the exit code, so a case can write the transfer file and choose the code in one
    // place.
    exitCode = child ? child(args) : 0;
    return true;
  }
  std::vector<std::string> programs;
  std::vector<std::vector<std::string>> argvs;
  std::function<int(const std::vector<std::string>&)> child;
  bool starts = true;
};

// Each case builds its own Fixture, so console output, environment variables, parameter files and
// temporary folders never carry over from one case to the next.
struct Fixture {
  Fixture() {
    // Prompts are answered yes, so no case stops to wait for console input.
    options.yesToPrompts = true;
    // TEMP points at this fixture's folder; the transfer-file tests check that the request names a
    // file inside it.
    p.env.vars["TEMP"] = tempDir.path;
  }
  // Ends of the run: the exit code, or nothing when it returned.
  template <class F>
  std::optional<int> Ends(F&& f) {
    // A fatal error or a failing boot programmer leaves the run by throwing fw::ProgramExit;
    // catching it here turns the run's end into a value that cases compare with an expected code.
    try {
      f();
    } catch (const fw::ProgramExit& e) {
      // The pending line end is flushed on both paths, so checks for text ending in "\r\n" see the
      // last line complete.
      frame.out.FlushLineEnd();
      return e.code;
    }
    frame.out.FlushLineEnd();
    // nullopt means the function returned, which the cases read as the run going on.
    return std::nullopt;
  }
  // A substring search over all console output, so a check looks for its own line anywhere and
  // ignores the rest of the transcript.
  bool Shows(const std::string& text) const { return p.console.out.find(text) != std::string::npos; }
  // A program file at home/bin/primewright.
  std::string Install(const std::string& home) {
    // Only the file's existence matters to the finder; the recording processes never run it.
    std::filesystem::create_directories(home + "/bin");
    fwtest::WriteFileBytes(home + "/bin/primewright", "#!/bin/sh\n");
    return home + "/bin/primewright";
  }
  void Parameters(const std::string& text) {
    // The tests expect a fatal error to end the run with 2 when a parameter file is set and with 1
    // without one.
    options.parameterFile = p.dir / "job.ini";
    fwtest::WriteFileBytes(options.parameterFile, text);
  }

  fwtest::TestPlatform p;
  fwtest::TempDir tempDir;
  fw::Options options;
  // Frame is built from p and options, which are declared above it and so are initialized first;
  // it must stay after them.
  fw::Frame frame{options, p.console, p.clock, p.env, p.fs};
  RecordingProcesses processes;
};

// The image record stream of a small programmer: entry, total, one record, end.
std::string SmallProgrammer() {
  // Built from brace lists of char, so the zero bytes stay in the string instead of ending it, as
  // they would in a string literal.
  std::string s = {0x10, 0x00, 0x02, 0x01, 0, 0, 0, 3};
  s += std::string{0x10, 0x00, 0x02, 0x00, 0, 3, 'a', 'b', 'c'};
  s += std::string(4, char(0xFF));
  return s;
}

TEST(FindPrimewright, HomeFolderAndProgramPath) {
  struct Case {
    const char* name;
    std::string env;          // CORVANTAPATH ("" unset)
    std::string parameters;   // parameter file ("" none); HOME stands for a folder of the test
    std::string installIn;    // folder where bin/primewright exists ("" nowhere)
    std::string expected;     // path found, or the fatal error's text
  };
  const Case cases[] = {
      {"environment wins over the parameter file", "HOME/env", "CorvantaHomeDir=HOME/ini\r\n", "HOME/env",
       "HOME/env/bin/primewright"},
      {"parameter file when the environment is empty", "", "CorvantaHomeDir=HOME/ini\r\n", "HOME/ini",
       "HOME/ini/bin/primewright"},
      {"a home folder ending in a separator gets no second one", "HOME/env/", "", "HOME/env",
       "HOME/env/bin/primewright"},
      {"PrimewrightEXE is used unchanged, even when missing", "HOME/env",
       "PrimewrightEXE=HOME/elsewhere/pw\r\n", "", "HOME/elsewhere/pw"},
      {"the built path must exist", "HOME/env", "", "", "Fatal Error: Cannot find Primewright in HOME/env/bin"},
      {"the default home folder", "", "", "", "Fatal Error: Cannot find Primewright in /opt/corvanta/current/bin"},
      {"an empty PrimewrightEXE falls back to the home folder", "", "PrimewrightEXE=\r\nCorvantaHomeDir=HOME/ini\r\n",
       "HOME/ini", "HOME/ini/bin/primewright"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto home = [&](std::string s) {
      // Every HOME is replaced, so one case can name the test folder in the environment, the
      // parameter file and the expected path alike.
      for (size_t at; (at = s.find("HOME")) != std::string::npos;) s.replace(at, 4, f.p.dir.path);
      return s;
    };
    // An empty field leaves CORVANTAPATH unset instead of setting it to an empty value.
    if (!c.env.empty()) f.p.env.vars["CORVANTAPATH"] = home(c.env);
    if (!c.parameters.empty()) f.Parameters(home(c.parameters));
    if (!c.installIn.empty()) f.Install(home(c.installIn));
    std::string found;
    auto code = f.Ends([&] { found = fw::FindPrimewright(f.frame); });
    // An expected text that starts with "Fatal Error: " means the finder must end the run with
    // that message; rfind at position 0 is a prefix test.
    if (home(c.expected).rfind("Fatal Error: ", 0) == 0) {
      EXPECT_EQ(code, c.parameters.empty() ? 1 : 2);
      EXPECT_TRUE(f.Shows(home(c.expected) + "\r\n")) << f.p.console.out;
    } else {
      // A found path must come back with no exit at all, whatever the console shows.
      EXPECT_FALSE(code) << f.p.console.out;
      EXPECT_EQ(found, home(c.expected));
    }
  }
}

TEST(RunPrimewright, CommandLineAndArgumentVector) {
  struct Case {
    const char* name;
    std::function<void(fw::Options&)> set;
    std::vector<fw::PrimewrightArgument> arguments;
    std::string text;
    std::vector<std::string> argv;
  };
  // The rows show how options map to flags: -d before -y, -dd alone when both debug options are
  // on, and silent adding a second -s after -y.
  const Case cases[] = {
      {"blank chip, no options", [](fw::Options&) {}, {{"COM3"}, {"-l"}, {"-s"}},
       "\"/pw dir/primewright\" COM3 -l -s -y", {"/pw dir/primewright", "COM3", "-l", "-s", "-y"}},
      {"-d", [](fw::Options& o) { o.debugOn = true; }, {{"COM3"}, {"-l"}, {"-s"}},
       "\"/pw dir/primewright\" COM3 -l -s -d -y", {"/pw dir/primewright", "COM3", "-l", "-s", "-d", "-y"}},
      {"-dd wins over -d", [](fw::Options& o) { o.debugOn = o.detailedDebugOn = true; }, {{"COM3"}},
       "\"/pw dir/primewright\" COM3 -dd -y", {"/pw dir/primewright", "COM3", "-dd", "-y"}},
      {"-s is passed twice for a blank chip", [](fw::Options& o) { o.silent = true; }, {{"COM12"}, {"-l"}, {"-s"}},
       "\"/pw dir/primewright\" COM12 -l -s -y -s", {"/pw dir/primewright", "COM12", "-l", "-s", "-y", "-s"}},
      {"a quoted argument is one argument, quotes and blanks included",
       [](fw::Options&) {}, {{"-g/tmp/a b\";rm -rf x;mcu=7", true}},
       "\"/pw dir/primewright\" \"-g/tmp/a b\";rm -rf x;mcu=7\" -y",
       {"/pw dir/primewright", "-g/tmp/a b\";rm -rf x;mcu=7", "-y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The row's setter changes the options before the run, which is the only difference between
    // rows.
    c.set(f.options);
    auto code = f.Ends([&] { fw::RunPrimewright(f.frame, f.processes, "/pw dir/primewright", c.arguments); });
    EXPECT_FALSE(code);
    // Exactly one start per run; a second start would mean a retry or a duplicate call.
    ASSERT_EQ(f.processes.argvs.size(), 1u);
    EXPECT_EQ(f.processes.programs[0], "/pw dir/primewright");
    EXPECT_EQ(f.processes.argvs[0], c.argv);
    // The text quotes the program path because of its blank, while argv carries it unquoted; the
    // trace line below must match the text exactly.
    EXPECT_EQ(fw::BuildPrimewrightCommand(f.options, "/pw dir/primewright", c.arguments).text, c.text);
    // The trace line, shown with -d.
    EXPECT_EQ(f.Shows("-- execute " + c.text + "\r\n"), f.options.debugOn) << f.p.console.out;
  }
}

TEST(RunPrimewright, SplitKeepsQuotedTokensWholeAndStopsAtTwenty) {
  // The quoted path stays one token with its quotes kept, and runs of blanks between tokens
  // produce no empty tokens.
  EXPECT_EQ(fw::SplitCommandLine("\"C:\\Program Files\\pw.exe\"   COM3  -l -s", 20),
            (std::vector<std::string>{"\"C:\\Program Files\\pw.exe\"", "COM3", "-l", "-s"}));
  std::string many;
  // Builds 25 tokens, a0 to a24; with the limit of 20 asserted below, the split keeps a0 to a19,
  // so the last token is "a19".
  for (int i = 0; i < 25; ++i) many += " a" + std::to_string(i);
  auto tokens = fw::SplitCommandLine(many, fw::kPrimewrightMaxArguments);
  ASSERT_EQ(tokens.size(), 20u);
  EXPECT_EQ(tokens.back(), "a19");
  // Without blanks or quotes inside, the vector handed to the child is the
  // command line split as written (quotes of a token taken off).
  fw::Options options;
  options.debugOn = true;
  // The quoted request has no blanks or quotes inside, which is what lets the split text match
  // argv once outer quotes are removed.
  auto command = fw::BuildPrimewrightCommand(options, "/opt/corvanta/current/bin/primewright",
                                             {{"COM3"}, {"-l"}, {"-gx;mcu=7", true}});
  auto split = fw::SplitCommandLine(command.text, fw::kPrimewrightMaxArguments);
  for (auto& t : split)
    if (t.size() >= 2 && t.front() == '"') t = t.substr(1, t.size() - 2);
  EXPECT_EQ(split, command.argv);
}

TEST(RunPrimewright, ExitCodesAndStartFailures) {
  struct Case {
    const char* name;
    bool starts;
    int exitCode;
    bool parameterFile;
    std::optional<int> end;
    std::string shows;
  };
  const Case cases[] = {
      {"0 returns", true, 0, true, std::nullopt, ""},
      {"3 ends the run with 3", true, 3, true, 3, "Primewright returned an error: 3\r\n"},
      {"without a parameter file too", true, 7, false, 7, "Primewright returned an error: 7\r\n"},
      {"a signal's code", true, 143, false, 143, "Primewright returned an error: 143\r\n"},
      {"not started", false, 0, true, 2, "Fatal Error: FAILURE - cannot run Primewright: /x/primewright\r\n"},
      {"not started, no parameter file", false, 0, false, 1,
       "Fatal Error: FAILURE - cannot run Primewright: /x/primewright\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The parameter file's content is checked at the end to be unchanged when the child started.
    if (c.parameterFile) f.Parameters("Forgewright=1\r\n");
    f.processes.starts = c.starts;
    // The lambda captures the row by reference; that is sound because Run calls it before the
    // iteration ends.
    f.processes.child = [&](const std::vector<std::string>&) { return c.exitCode; };
    auto end = f.Ends([&] { fw::RunPrimewright(f.frame, f.processes, "/x/primewright", {{"COM1"}}); });
    EXPECT_EQ(end, c.end);
    if (!c.shows.empty()) {
      EXPECT_TRUE(f.Shows(c.shows)) << f.p.console.out;
    }
    // The boot programmer's own failure is its code, not the program's
    // message: nothing is written back to the parameter file.
    if (c.parameterFile && c.starts) {
      EXPECT_EQ(fwtest::ReadFile(f.options.parameterFile), "Forgewright=1\r\n");
    }
  }
}

TEST(RunPrimewright, AProgramThatDoesNotExistCannotBeRun) {
  Fixture f;
  // PrimewrightEXE is taken as written even when missing, so the failure must come from the start
  // itself and not from the finder.
  f.Parameters("PrimewrightEXE=" + f.p.dir / "missing/primewright" + "\r\n");
  auto end = f.Ends([&] {
    // The system's real process starter is used here, so the missing program really fails to
    // start.
    fw::RunPrimewright(f.frame, fw::SystemPlatform().processes, fw::FindPrimewright(f.frame), {{"COM1"}});
  });
  // Exit code 2 because a parameter file is set, and the finder's "Cannot find" message must not
  // appear.
  EXPECT_EQ(end, 2);
  EXPECT_FALSE(f.Shows("Cannot find"));
  EXPECT_TRUE(f.Shows("Fatal Error: FAILURE - cannot run Primewright: " + f.p.dir / "missing/primewright"));
}

TEST(ProgramBlankChip, ClosesThePortForTheChildAndOpensItAgain) {
  Fixture f;
  f.p.env.vars["CORVANTAPATH"] = f.p.dir / "home";
  std::string program = f.Install(f.p.dir / "home");
  fw::SimulatedPorts ports{f.p.clock};
  fw::SimulatedLine& line = ports.Add(3);
  fw::SerialLink link(f.frame, ports);
  link.PortNumber = 3;
  ASSERT_TRUE(link.OpenPort());
  // Starts true, so a child that never ran would make the check below fail.
  bool heldWhileRunning = true;
  f.processes.child = [&](const std::vector<std::string>&) {
    // Whether the host side is open at the moment the child runs tells whether the port was
    // released for it.
    heldWhileRunning = line.HostOpen();
    return 0;
  };
  // Silent adds the second -s that the expected argv ends with.
  f.options.silent = true;
  EXPECT_FALSE(f.Ends([&] { fw::ProgramBlankChip(f.frame, f.processes, link); }));
  EXPECT_FALSE(heldWhileRunning);
  // After the child returns, the port must be open again for the rest of the run.
  EXPECT_TRUE(line.HostOpen());
  ASSERT_EQ(f.processes.argvs.size(), 1u);
  EXPECT_EQ(f.processes.argvs[0], (std::vector<std::string>{program, "COM3", "-l", "-s", "-y", "-s"}));
  link.ClosePort();
}

TEST(GetProgrammerFromPrimewright, TransferFileName) {
  struct Case {
    std::string temp;
    std::string name;
  };
  // A trailing separator gets no second one, and an empty TEMP falls back to /tmp.
  const Case cases[] = {
      {"/var/tmp", "/var/tmp/Flashwirght0012A3F4.tmp"},
      {"/var/tmp/", "/var/tmp/Flashwirght0012A3F4.tmp"},
      {"", "/tmp/Flashwirght0012A3F4.tmp"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.p.env.vars["TEMP"] = c.temp;
    // The ticks 0x0012A3F4 appear in the name as eight uppercase hex digits, 0012A3F4.
    EXPECT_EQ(fw::PrimewrightTransferFileName(f.frame, 0x0012A3F4), c.name);
  }
  fw::UnitInfo unit;
  unit.McuType = 7;
  unit.BootLoaderVersion = 4;
  unit.BootFlags = 0x82;
  unit.SoftwareFlags = 0x80;
  unit.CardNumber = 0x287;
  unit.BufferSize = 512;
  // Worked example of the request format: McuType 7 and BufferSize 512 print in decimal, BootFlags
  // 0x82 as 82, SoftwareFlags 0x80 as unitflags=80, and CardNumber 0x287 padded to four hex digits
  // as 0287.
  EXPECT_EQ(fw::PrimewrightProgrammerRequest("/tmp/Flashwirght0012A3F4.tmp", unit),
            "-g/tmp/Flashwirght0012A3F4.tmp;mcu=7,bootversion=4,bootflags=82,unitflags=80,cardnumber=0287,"
            "buffersize=512");
}

// What the boot programmer leaves in the transfer file decides: a well-formed
// image is taken; anything else ends the run, never a programmer of some
// earlier size; the file never stays behind.
TEST(GetProgrammerFromPrimewright, TheTransferFileAndWhatItHolds) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> child;  // what the child does to the file
    int exitCode;
    std::optional<int> end;
    std::string shows;
  };
  const std::string good = SmallProgrammer();
  const Case cases[] = {
      {"a programmer", [&](const std::string& file) { fwtest::WriteFileBytes(file, good); }, 0, std::nullopt, ""},
      {"empty", [](const std::string&) {}, 0, 2, "Fatal Error: Primewright left an empty programmer in "},
      {"removed", [](const std::string& file) { ::unlink(file.c_str()); }, 0, 2,
       "Fatal Error: Primewright left no programmer in "},
      {"replaced by a link", [&](const std::string& file) {
         ::unlink(file.c_str());
         // The real file sits beside the transfer file; reading through the link would take it as
         // a programmer, and the case expects "no programmer" instead.
         fwtest::WriteFileBytes(file + ".real", good);
         ::symlink((file + ".real").c_str(), file.c_str());
       }, 0, 2, "Fatal Error: Primewright left no programmer in "},
      {"not an image", [](const std::string& file) { fwtest::WriteFileBytes(file, "hello, world"); }, 0, 2,
       "Fatal Error: Primewright's programmer is not a valid image: the image ends inside a record header"},
      {"bytes after the end", [&](const std::string& file) { fwtest::WriteFileBytes(file, good + "x"); }, 0, 2,
       "Fatal Error: Primewright's programmer is not a valid image: bytes follow the end marker"},
      {"larger than the buffer", [&](const std::string& file) {
         // Keeps good's first eight bytes, then adds 40 records of 6 + 100 bytes, 4240 bytes in
         // all, more than the 4096-byte buffer below.
         std::string big = good.substr(0, 8);
         for (int i = 0; i < 40; ++i) big += std::string{0x10, 0, 0, 0, 0, 100} + std::string(100, 'x');
         fwtest::WriteFileBytes(file, big + std::string(4, char(0xFF)));
       }, 0, 2, "Fatal Error: Primewright's programmer is not a valid image: "},
      {"the boot programmer failed", [&](const std::string& file) { fwtest::WriteFileBytes(file, good); }, 3, 3,
       "Primewright returned an error: 3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Parameters("Forgewright=1\r\nPrimewrightEXE=/x/primewright\r\n");
    std::string file;
    f.processes.child = [&](const std::vector<std::string>& argv) {
      // The request names a file that exists, empty and ours, when the child starts.
      EXPECT_EQ(argv.size(), 3u);
      std::string request = argv.at(1);
      EXPECT_EQ(request.rfind("-g" + f.tempDir.path + "/Flashwirght", 0), 0u) << request;
      // The file name runs from after "-g" up to the first ';', as the request format puts it.
      file = request.substr(2, request.find(';') - 2);
      EXPECT_EQ(fwtest::ReadFile(file), "");
      c.child(file);
      return c.exitCode;
    };
    // The buffer is filled with 0xEE and size starts at 12345, so a result that is only partly
    // written shows up in the comparison.
    std::vector<uint8_t> buffer(4096, 0xEE);
    size_t size = 12345;
    auto end = f.Ends([&] {
      fw::UnitInfo unit;
      // This check only matters when the call returns; on a fatal error the throw leaves the
      // lambda first.
      EXPECT_TRUE(fw::GetProgrammerFromPrimewright(f.frame, f.processes, unit, buffer.data(), buffer.size(), size));
    });
    EXPECT_EQ(end, c.end) << f.p.console.out;
    if (!c.shows.empty()) {
      EXPECT_TRUE(f.Shows(c.shows)) << f.p.console.out;
    }
    // Only a run that goes on has an image; it must fill exactly size bytes, equal to the good
    // stream.
    if (!end) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + long(size)), good);
    }
    ASSERT_FALSE(file.empty());
    struct stat st;
    // lstat does not follow links, so a leftover link counts as left behind too.
    EXPECT_NE(::lstat(file.c_str(), &st), 0) << "left behind: " << file;
    ::unlink((file + ".real").c_str());
  }
}

TEST(GetProgrammerFromPrimewright, ANameTakenAlreadyIsNeitherUsedNorFollowed) {
  Fixture f;
  f.Parameters("PrimewrightEXE=/x/primewright\r\n");
  // Both names come from the same tick count; the program is expected to move on to the next
  // tick's name when the first is taken.
  uint32_t ticks = f.p.clock.Ticks();
  std::string first = fw::PrimewrightTransferFileName(f.frame, ticks);
  std::string second = fw::PrimewrightTransferFileName(f.frame, ticks + 1);
  // Someone else's link in the first name's place, pointing at a file of theirs.
  std::string victim = f.p.dir / "victim";
  fwtest::WriteFileBytes(victim, "theirs");
  // Someone else's link in the first name's place; writing through it would change the victim's
  // content.
  ASSERT_EQ(::symlink(victim.c_str(), first.c_str()), 0);
  std::string named;
  f.processes.child = [&](const std::vector<std::string>& argv) {
    named = argv.at(1).substr(2, argv.at(1).find(';') - 2);
    fwtest::WriteFileBytes(named, SmallProgrammer());
    return 0;
  };
  std::vector<uint8_t> buffer(fw::kPrimewrightProgrammerCapacity);
  size_t size = 0;
  EXPECT_FALSE(f.Ends([&] {
    fw::GetProgrammerFromPrimewright(f.frame, f.processes, fw::UnitInfo{}, buffer.data(), buffer.size(), size);
  }));
  EXPECT_EQ(named, second);
  EXPECT_EQ(size, SmallProgrammer().size());
  // The victim keeps its content, so the program neither wrote through the link nor removed it.
  EXPECT_EQ(fwtest::ReadFile(victim), "theirs");
  struct stat st;
  EXPECT_EQ(::lstat(first.c_str(), &st), 0);  // theirs stays
  EXPECT_NE(::lstat(second.c_str(), &st), 0);  // ours is gone
  ::unlink(first.c_str());
}

}  // namespace
