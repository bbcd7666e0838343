// The Windows backend on the system it runs on (Wine in CI): registry,
// files, environment, processes, stop requests and the port's error codes.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/platform.h"
#include "platform/stop.h"
#include "platform/win32/win32_platform.h"
#include "platform/win32/win32_port.h"

namespace {

// A fresh folder under %TEMP%, removed with what it holds.
class TempFolder {
 public:
  // Each folder name joins the process id and a per-process counter, so two folders in one run, or
  // in test processes running side by side, never share a path. GetTempPathA returns the path with
  // a trailing backslash, so the name is appended directly.
  TempFolder() {
    char base[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, base);
    path_ = std::string(base) + "fw-win32-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(counter_++);
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  ~TempFolder() { Remove(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

 private:
  // Removes depth-first: each entry is cleared, then the folder itself is removed at the end,
  // since RemoveDirectoryA only removes an empty folder.
  static void Remove(const std::string& folder) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::string name = data.cFileName;
        if (name == "." || name == "..") continue;
        std::string path = folder + "\\" + name;
        // Sets plain attributes first, so that read-only, hidden or system marks left by a test do
        // not make the delete below refuse.
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) Remove(path);
        else DeleteFileA(path.c_str());
      } while (FindNextFileA(find, &data));
      FindClose(find);
    }
    RemoveDirectoryA(folder.c_str());
  }
  // An inline static keeps one counter for the whole program without a separate definition.
  static inline int counter_ = 0;
  std::string path_;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void. On failure the test goes on with whatever text was read.
std::string ReadText(const std::string& path) {
  std::string data;
  EXPECT_TRUE(fw::SystemFileSystem().ReadAll(path, data, nullptr)) << path;
  return data;
}

// An ASSERT failure here returns from this helper only. The calling test continues and usually
// fails at its own next check.
void WriteText(const std::string& path, const std::string& text) {
  // With false as the second argument the file is created or emptied, not created exclusively (see
  // PlainCreationEmptiesAnExistingFile).
  auto file = fw::SystemFileSystem().Create(path, false, nullptr);
  ASSERT_TRUE(file) << path;
  ASSERT_TRUE(file->Write(text));
  ASSERT_TRUE(file->Close());
}

// ---- serial port

TEST(Win32Port, DeviceNamesAreTheDosDeviceForms) {
  EXPECT_EQ(fw::Win32PortOpener::DeviceName(1), "\\\\.\\com1");
  EXPECT_EQ(fw::Win32PortOpener::DeviceName(42), "\\\\.\\com42");
}

TEST(Win32Port, LineErrorsReadAsTheFirstMatchingBit) {
  struct Case {
    DWORD bits;
    std::string_view text;
  } cases[] = {
      {0, ""},
      {CE_FRAME, fw::kLineErrorFraming},
      {CE_OVERRUN | CE_FRAME, fw::kLineErrorFraming},
      {CE_OVERRUN, fw::kLineErrorOverrun},
      {CE_RXPARITY | CE_BREAK, fw::kLineErrorParity},
      {CE_BREAK, fw::kLineErrorBreak},
      {CE_RXOVER, fw::kLineErrorOther},
      {CE_TXFULL | CE_BREAK, fw::kLineErrorBreak},
  };
  // The table fixes a precedence order: framing over overrun, parity over break, and break over
  // any other bit. For example, CE_TXFULL | CE_BREAK reads as break, while CE_RXOVER alone falls
  // to the catch-all text and 0 gives an empty text.
  for (const Case& c : cases) EXPECT_EQ(fw::LineErrorText(c.bits), c.text) << std::hex << c.bits;
}

TEST(Win32Port, AnAbsentPortFailsWithCode2AndTheSystemText) {
  fw::Win32Clock clock;
  fw::Win32PortOpener opener(clock);
  fw::PortError error;
  std::vector<std::string> traces;
  // Port 250 is expected to be absent. The lambda collects any trace lines, so the test can check
  // that Open itself emits none.
  auto port = opener.Open(250, fw::PortSettings{}, 0, [&](std::string_view l) { traces.emplace_back(l); }, error);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(error.code, fw::kErrorNotPresent);
  // The message must match the system text for ERROR_FILE_NOT_FOUND, the error CreateFile gives
  // for a port that does not exist.
  EXPECT_EQ(error.message, fw::SystemErrorText(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(error.message.empty());
  EXPECT_TRUE(error.hint.empty());
  EXPECT_TRUE(traces.empty());  // a failed CreateFile is the caller's to report
}

TEST(Win32Errors, SystemTextsHaveNoLineEnd) {
  for (DWORD code : {DWORD(ERROR_FILE_NOT_FOUND), DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_SHARING_VIOLATION),
                     DWORD(ERROR_INVALID_PARAMETER), DWORD(0xDEADu)}) {
    std::string text = fw::SystemErrorText(code);
    EXPECT_FALSE(text.empty()) << code;
    // Besides being non-empty, each text must fit in 255 characters and carry no CR or LF, so it
    // can be embedded in a single line.
    EXPECT_LE(text.size(), 255u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  }
}

// ---- registry

class RegistryTest : public ::testing::Test {
 protected:
  // The key is deleted both before and after each test, so every test starts with no stored values
  // and leaves none behind.
  void SetUp() override { RegDeleteKeyA(HKEY_CURRENT_USER, fw::kSettingsKey); }
  void TearDown() override { RegDeleteKeyA(HKEY_CURRENT_USER, fw::kSettingsKey); }
  fw::Win32Settings settings;
};

TEST_F(RegistryTest, CommPortIsAStringUnderTheCompanyKey) {
  EXPECT_EQ(settings.Read("CommPort"), "");
  ASSERT_TRUE(settings.Write("CommPort", "7"));
  EXPECT_EQ(settings.Read("CommPort"), "7");

  // Stored as REG_SZ with its terminating zero, where other tools look.
  char value[32] = {};
  DWORD size = sizeof value, type = 0;
  // Reads the value back through the raw registry API at the literal key path rather than through
  // Win32Settings, so the storage format itself is checked.
  ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, "SOFTWARE\\Oskarn Systems Ltd\\Corvanta", "CommPort", RRF_RT_ANY, &type,
                         value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(std::string(value), "7");
  // The value "7" is one character plus its terminating zero, which makes 2 bytes.
  EXPECT_EQ(size, 2u);
}

TEST_F(RegistryTest, AnEmptyValueDeletesIt) {
  ASSERT_TRUE(settings.Write("CommPort", "12"));
  ASSERT_TRUE(settings.Write("CommPort", ""));
  EXPECT_EQ(settings.Read("CommPort"), "");
  // Writing an empty value when nothing is stored must still report success.
  EXPECT_TRUE(settings.Write("CommPort", ""));  // deleting what is not there is no failure
}

TEST_F(RegistryTest, OtherTypesAndOverlongStringsReadAsEmpty) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, fw::kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  DWORD number = 7;
  // Stores a REG_DWORD under the name that Read expects to be a string. Read must give an empty
  // result rather than a number.
  RegSetValueExA(key, "CommPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  std::string longText(300, '3');
  // The size includes the terminating zero: 300 characters plus 1 makes 301 bytes. Read treats a
  // string this long as empty.
  RegSetValueExA(key, "Long", 0, REG_SZ, reinterpret_cast<const BYTE*>(longText.c_str()), DWORD(longText.size() + 1));
  RegCloseKey(key);
  EXPECT_EQ(settings.Read("CommPort"), "");
  EXPECT_EQ(settings.Read("Long"), "");
}

// ---- files

TEST(Win32Files, ExclusiveCreationFailsWhereAnythingExists) {
  TempFolder dir;
  fw::FileSystem& fs = fw::SystemFileSystem();
  std::string error;
  auto first = fs.Create(dir / "Cleanup.lck", true, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(fs.Create(dir / "Cleanup.lck", true, &error), nullptr);
  EXPECT_FALSE(error.empty());
  // Exclusive creation on an existing folder's path must fail too, not only on an existing file.
  EXPECT_EQ(fs.Create(dir.path(), true, &error), nullptr);  // a folder
  first->Close();
}

TEST(Win32Files, PlainCreationEmptiesAnExistingFile) {
  TempFolder dir;
  WriteText(dir / "a.txt", "a long first version");
  WriteText(dir / "a.txt", "short");
  EXPECT_EQ(ReadText(dir / "a.txt"), "short");
}

TEST(Win32Files, CreateFoldersMakesTheParentsAndAcceptsWhatExists) {
  TempFolder dir;
  fw::FileSystem& fs = fw::SystemFileSystem();
  std::string deep = dir / "LogFiles\\one\\two";
  EXPECT_TRUE(fs.CreateFolders(deep));
  // A second call on folders that already exist must still succeed.
  EXPECT_TRUE(fs.CreateFolders(deep));
  EXPECT_EQ(fs.Status(deep, true).kind, fw::FileKind::Folder);
  WriteText(dir / "file", "x");
  // A file standing where a folder is wanted makes CreateFolders fail, whether it is the final
  // name or a parent.
  EXPECT_FALSE(fs.CreateFolders(dir / "file"));
  EXPECT_FALSE(fs.CreateFolders(dir / "file\\below"));
}

TEST(Win32Files, FindMatchesFilesOnlyAndSkipsHiddenAndSystemEntries) {
  TempFolder dir;
  fw::FileSystem& fs = fw::SystemFileSystem();
  // The pattern "20*.log" also matches the hidden file, the system file and the folder created
  // below. The filter must drop all three, while "2026-x.txt" and "Cleanup.lck" fail the pattern
  // itself.
  for (const char* name : {"2026-01-02 03-04-05.log", "2025-12-31 23-59-59.log", "2026-x.txt", "Cleanup.lck",
                           "2099-hidden.log", "2099-system.log"})
    WriteText(dir / name, "x");
  SetFileAttributesA((dir / "2099-hidden.log").c_str(), FILE_ATTRIBUTE_HIDDEN);
  SetFileAttributesA((dir / "2099-system.log").c_str(), FILE_ATTRIBUTE_SYSTEM);
  CreateDirectoryA((dir / "2000-folder.log").c_str(), nullptr);
  std::vector<std::string> names;
  ASSERT_TRUE(fs.Find(dir.path(), "20*.log", names, nullptr));
  // The expected list is in ascending name order, with 2025 before 2026.
  EXPECT_EQ(names, (std::vector<std::string>{"2025-12-31 23-59-59.log", "2026-01-02 03-04-05.log"}));

  std::string error;
  EXPECT_FALSE(fs.Find(dir / "missing", "*", names, &error));
  EXPECT_FALSE(error.empty());
  TempFolder empty;
  // names still holds results from before, so an empty result here shows that a successful Find
  // replaces the list rather than appending to it.
  EXPECT_TRUE(fs.Find(empty.path(), "*", names, nullptr));
  EXPECT_TRUE(names.empty());
}

TEST(Win32Files, DeleteClearsTheReadOnlyMarkWhenRefused) {
  TempFolder dir;
  fw::FileSystem& fs = fw::SystemFileSystem();
  WriteText(dir / "lockCorvantaCommPort3", "");
  SetFileAttributesA((dir / "lockCorvantaCommPort3").c_str(), FILE_ATTRIBUTE_READONLY);
  // A read-only file reports writable as false, yet Delete below must still remove it.
  EXPECT_FALSE(fs.Status(dir / "lockCorvantaCommPort3", true).writable);
  EXPECT_TRUE(fs.Delete(dir / "lockCorvantaCommPort3"));
  EXPECT_FALSE(fs.Exists(dir / "lockCorvantaCommPort3"));
  // Deleting a file that is already gone reports failure.
  EXPECT_FALSE(fs.Delete(dir / "lockCorvantaCommPort3"));
}

TEST(Win32Files, MoveReplacesTheTarget) {
  TempFolder dir;
  fw::FileSystem& fs = fw::SystemFileSystem();
  WriteText(dir / "new", "new");
  WriteText(dir / "old", "old");
  EXPECT_TRUE(fs.Move(dir / "new", dir / "old"));
  EXPECT_EQ(ReadText(dir / "old"), "new");
  EXPECT_FALSE(fs.Exists(dir / "new"));
}

TEST(Win32Files, ReplacementGoesBesideTheOriginalAndOverItOnlyOnCommit) {
  TempFolder dir;
  fw::FileSystem& fs = fw::SystemFileSystem();
  WriteText(dir / "params.txt", "Message=\r\n");
  // A stray file with a ".000" suffix exists, so BeginReplace must choose a temporary name that
  // does not collide with it.
  WriteText(dir / "params.txt.000", "left by another run");
  std::string error;
  {
    auto replace = fs.BeginReplace(dir / "params.txt", &error);
    ASSERT_TRUE(replace) << error;
    EXPECT_NE(replace->TempPath(), dir / "params.txt.000");
    EXPECT_EQ(fw::ParentFolder(replace->TempPath()), dir.path());
    ASSERT_TRUE(replace->Write("Message=gone\r\n"));
    // Dropped without a commit: the original stays, the temporary goes.
  }
  EXPECT_EQ(ReadText(dir / "params.txt"), "Message=\r\n");
  std::vector<std::string> names;
  ASSERT_TRUE(fs.Find(dir.path(), "*", names, nullptr));
  // Only the untouched original and the stray file remain; the temporary file was removed.
  EXPECT_EQ(names, (std::vector<std::string>{"params.txt", "params.txt.000"}));

  auto replace = fs.BeginReplace(dir / "params.txt", &error);
  ASSERT_TRUE(replace) << error;
  ASSERT_TRUE(replace->Write("Message=done\r\n"));
  ASSERT_TRUE(replace->Commit());
  EXPECT_EQ(ReadText(dir / "params.txt"), "Message=done\r\n");
  // Commit changes only the original file and leaves the stray file as it was.
  EXPECT_EQ(ReadText(dir / "params.txt.000"), "left by another run");

  // BeginReplace needs an existing file: a missing path or a folder gives null.
  EXPECT_EQ(fs.BeginReplace(dir / "missing.txt", &error), nullptr);
  EXPECT_EQ(fs.BeginReplace(dir.path(), &error), nullptr);
}

TEST(Win32Files, ReadingAFolderOrAMissingFileFailsWithAText) {
  TempFolder dir;
  fw::FileSystem& fs = fw::SystemFileSystem();
  for (const std::string& path : {dir.path(), dir / "missing"}) {
    std::string error, data;
    EXPECT_FALSE(fs.ReadAll(path, data, &error)) << path;
    EXPECT_FALSE(error.empty()) << path;
  }
}

TEST(Win32Files, TheProgramFolderHoldsThisProgramAndKeepsTheLogFiles) {
  fw::FileSystem& fs = fw::SystemFileSystem();
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string folder = fs.ProgramFolder();
  // Cuts the folder and one separator off the module path and joins them back. For folder "C:\x"
  // and module "C:\x\t.exe", substr(5) gives "t.exe", and rejoining must give the full module path
  // again, which proves the folder is its prefix.
  EXPECT_EQ(fw::JoinPath(folder, std::string(self).substr(folder.size() + 1)), self);
  EXPECT_EQ(fw::JoinPath(folder, "LogFiles"), folder + "\\LogFiles");
  fw::Win32Environment env;
  // With this process's real environment, the data folder resolves to the program folder itself.
  EXPECT_EQ(fw::ProgramDataFolder(fs, env), folder);
  EXPECT_TRUE(fs.FolderWritable(folder));
  EXPECT_FALSE(fs.FolderWritable(folder + "\\no such folder"));
}

// ---- environment, processes, clock and stop requests

TEST(Win32Environment, ValuesOfAnyLengthAndUnsetNames) {
  fw::Win32Environment env;
  // A 1000-character value checks that Get returns long values whole.
  std::string longValue(1000, 'v');
  SetEnvironmentVariableA("FW_TEST_LONG", longValue.c_str());
  SetEnvironmentVariableA("FW_TEST_SHORT", "COM3");
  // A null value removes the variable, so Get must give an empty string for an unset name.
  SetEnvironmentVariableA("FW_TEST_UNSET", nullptr);
  EXPECT_EQ(env.Get("FW_TEST_LONG"), longValue);
  EXPECT_EQ(env.Get("FW_TEST_SHORT"), "COM3");
  EXPECT_EQ(env.Get("FW_TEST_UNSET"), "");
  EXPECT_EQ(env.Get(""), "");
}

// The child's view of the command line: what the C runtime's parser (the
// same rules as CommandLineToArgvW) makes of it.
std::vector<std::string> ParseBack(const std::string& line) {
  // Each char becomes one wide char, which is exact for the ASCII arguments used in these cases.
  std::wstring wide(line.begin(), line.end());
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    std::wstring w = argv[i];
    out.emplace_back(w.begin(), w.end());
  }
  // CommandLineToArgvW returns one block that the caller frees with LocalFree.
  LocalFree(argv);
  return out;
}

TEST(Win32Processes, CommandLinesReachTheChildAsGiven) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\Corvanta\\bin\\Primewright.exe", "COM3", "-l", "-s", "-d", "-y"},
      {"F:\\EPROM\\Primewright.exe", "-gC:\\Temp\\Flashwirght0012A3F4.tmp;mcu=7,bootversion=4,bootflags=82", "-y"},
      {"p.exe", "with blank", "", "tab\there", "quote\"inside", "trailing\\", "trail blank\\", "a\\\\\"b"},
  };
  for (const auto& args : cases) {
    std::string line = fw::QuoteCommandLine(args[0], args);
    // The program name is always quoted, even without blanks, as with "p.exe".
    EXPECT_EQ(line.front(), '"') << line;
    EXPECT_EQ(ParseBack(line), args) << line;
  }
}

TEST(Win32Processes, RunWaitsForTheChildAndReturnsItsExitCode) {
  char system[MAX_PATH] = {};
  GetSystemDirectoryA(system, MAX_PATH);
  std::string cmd = std::string(system) + "\\cmd.exe";
  fw::Win32Processes processes;
  // "cmd /c exit N" ends cmd with exit code N. The value 200 checks that a code above 127 comes
  // back unchanged.
  for (int code : {0, 3, 200}) {
    int exitCode = -1;
    std::string error;
    ASSERT_TRUE(processes.Run(cmd, {cmd, "/c", "exit " + std::to_string(code)}, exitCode, &error)) << error;
    EXPECT_EQ(exitCode, code);
  }
  int exitCode = -1;
  std::string error;
  // A program that does not exist makes Run fail with a non-empty error text.
  EXPECT_FALSE(processes.Run(std::string(system) + "\\no-such-program.exe", {"x"}, exitCode, &error));
  EXPECT_FALSE(error.empty());
}

TEST(Win32Stop, APendingStopEndsASleepAtOnce) {
  fw::Win32Clock clock;
  // Clears any stop left from an earlier test, then requests one before sleeping.
  fw::ClearStop();
  fw::RequestStop(SIGINT);
  uint32_t start = clock.Ticks();
  EXPECT_THROW(clock.Sleep(600000), fw::StopSignal);
  // Unsigned subtraction of the tick counts stays correct even if the 32-bit counter wraps between
  // the two reads.
  EXPECT_LT(clock.Ticks() - start, 600000u);
  fw::ClearStop();
}

TEST(Win32Stop, TerminationRequestsBecomeStopRequestsWhileInstalled) {
  fw::Win32Signals signals;
  fw::ClearStop();
  // Install must come before the raise; without it, SIGTERM would take its default action and end
  // the test process.
  signals.Install();
  std::raise(SIGTERM);
  EXPECT_EQ(fw::StopRequested(), SIGTERM);
  fw::ClearStop();
  std::raise(SIGTERM);  // the handler stays in place for the next one
  EXPECT_EQ(fw::StopRequested(), SIGTERM);
  fw::ClearStop();
  signals.Remove();
  // Checks that after Remove, with the stop cleared, nothing reports a pending stop.
  EXPECT_EQ(fw::StopRequested(), 0);
}

TEST(Win32Calendar, NowIsTheLocalTime) {
  fw::Win32Calendar calendar;
  SYSTEMTIME before;
  GetLocalTime(&before);
  fw::LocalTime now = calendar.Now();
  // Now is read after GetLocalTime, so its year can only be equal or later. The comparison still
  // passes if the year changes between the two calls.
  EXPECT_GE(now.year, int(before.wYear));
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
}

}  // namespace
