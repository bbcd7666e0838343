#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"
#include "support/test_platform.h"

namespace {

namespace stdfs = std::filesystem;
using fwtest::ReadFile;
using fwtest::WriteFileBytes;

TEST(Paths, JoinParentAndPattern) {
  EXPECT_EQ(fw::JoinPath("/a/b", "c.log"), "/a/b/c.log");
  EXPECT_EQ(fw::JoinPath("/a/b/", "c.log"), "/a/b/c.log");
  EXPECT_EQ(fw::JoinPath("", "c.log"), "c.log");
  EXPECT_EQ(fw::ParentFolder("/a/b/c.ini"), "/a/b");
  EXPECT_EQ(fw::ParentFolder("/c.ini"), "/");
  EXPECT_EQ(fw::ParentFolder("c.ini"), "");
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"20*.log", "2026-01-01 10-00-00.log", true}, {"20*.log", "20.log", true},
      {"20*.log", "2026.log.bak", false},           {"20*.log", "x20.log", false},
      {"20*.log", "2026.LOG", false},               {"*", "", true},
      {"a?c", "abc", true},                         {"a?c", "ac", false},
      {"*a*b", "xaxxb", true},                      {"*a*b", "xaxxbc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fw::MatchPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(PosixFileSystem, FindSkipsHiddenEntriesAndFolders) {
  fwtest::TempDir dir;
  fw::PosixFileSystem fs;
  WriteFileBytes(dir / "2026-b.log", "");
  WriteFileBytes(dir / "2026-a.log", "");
  WriteFileBytes(dir / ".2026-c.log", "");
  WriteFileBytes(dir / "other.txt", "");
  ASSERT_TRUE(fs.CreateFolders(dir / "2026-d.log"));
  std::vector<std::string> names;
  ASSERT_TRUE(fs.Find(dir.path, "20*.log", names, nullptr));
  EXPECT_EQ(names, (std::vector<std::string>{"2026-a.log", "2026-b.log"}));
  ASSERT_TRUE(fs.Find(dir.path, "*.zip", names, nullptr));  // no match is no error
  EXPECT_TRUE(names.empty());
  std::string error;
  EXPECT_FALSE(fs.Find(dir / "missing", "*", names, &error));
  EXPECT_FALSE(error.empty());
}

TEST(PosixFileSystem, CreateExclusiveDeleteMoveAndFolders) {
  fwtest::TempDir dir;
  fw::PosixFileSystem fs;
  const std::string lock = dir / "Cleanup.lck";
  auto first = fs.Create(lock, true, nullptr);
  ASSERT_TRUE(first);
  std::string error;
  EXPECT_FALSE(fs.Create(lock, true, &error));
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(first->Write("held") && first->Close());
  EXPECT_EQ(ReadFile(lock), "held");
  auto again = fs.Create(lock, false, nullptr);  // not exclusive: emptied
  ASSERT_TRUE(again && again->Close());
  EXPECT_EQ(ReadFile(lock), "");

  ::chmod(lock.c_str(), 0444);
  EXPECT_TRUE(fs.Delete(lock));
  EXPECT_FALSE(fs.Exists(lock));
  EXPECT_FALSE(fs.Delete(lock));

  WriteFileBytes(dir / "new", "new");
  WriteFileBytes(dir / "old", "old");
  EXPECT_TRUE(fs.Move(dir / "new", dir / "old"));  // replaces
  EXPECT_EQ(ReadFile(dir / "old"), "new");
  EXPECT_FALSE(fs.Exists(dir / "new"));

  EXPECT_TRUE(fs.CreateFolders(dir / "a/b/c"));
  EXPECT_TRUE(fs.CreateFolders(dir / "a/b/c"));
  EXPECT_FALSE(fs.IsFile(dir / "a/b"));
  EXPECT_FALSE(fs.CreateFolders(dir / "old/sub"));  // a file in the way
  std::string data;
  EXPECT_FALSE(fs.ReadAll(dir / "a", data, &error));  // a folder is not a readable file
  EXPECT_TRUE(fs.ReadAll(dir / "old", data, nullptr));
  EXPECT_EQ(data, "new");
}

// What may stand at a name in a shared folder: the file system neither
// follows, nor empties, nor waits on it.
TEST(PosixFileSystem, SpecialFilesAreRefusedNotFollowedOrWaitedOn) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, const std::string&)> plant;  // (path, victim)
    fw::FileKind kind;  // as seen without following links
    bool readable;      // OpenRead accepts it
  };
  const Case cases[] = {
      {"regular file", [](const std::string& p, const std::string&) { WriteFileBytes(p, "text"); },
       fw::FileKind::Regular, true},
      {"link to a file", [](const std::string& p, const std::string& v) { ASSERT_EQ(::symlink(v.c_str(), p.c_str()), 0); },
       fw::FileKind::Link, true},
      {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
       fw::FileKind::Other, false},
      {"folder", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); },
       fw::FileKind::Folder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::TempDir dir;
    fw::PosixFileSystem fs;
    const std::string path = dir / "name", victim = dir / "victim";
    WriteFileBytes(victim, "victim");
    c.plant(path, victim);
    EXPECT_EQ(fs.Status(path, false).kind, c.kind);
    std::string error;
    EXPECT_EQ(fs.OpenRead(path, &error) != nullptr, c.readable) << error;
    // Exclusive creation fails on anything there; an emptying one only
    // empties a regular file of its own name.
    EXPECT_FALSE(fs.Create(path, true, &error));
    auto file = fs.Create(path, false, &error);
    EXPECT_EQ(file != nullptr, c.kind == fw::FileKind::Regular) << error;
    EXPECT_EQ(ReadFile(victim), "victim");
  }
}

TEST(PosixFileSystem, ReplacementKeepsTheModeFollowsLinksAndLeavesNothing) {
  fwtest::TempDir dir;
  fw::PosixFileSystem fs;
  const std::string target = dir / "target.ini", link = dir / "job.ini";
  WriteFileBytes(target, "old");
  ::chmod(target.c_str(), 0640);
  ASSERT_EQ(::symlink("target.ini", link.c_str()), 0);

  auto file = fs.BeginReplace(link, nullptr);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->TempPath(), target + ".000");  // beside the target, not the link
  ASSERT_TRUE(file->Write("new") && file->Close() && file->Commit());
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(stdfs::read_symlink(link), "target.ini");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A name taken: a unique one beside it; not committed: removed again.
  WriteFileBytes(target + ".000", "someone else's");
  {
    auto other = fs.BeginReplace(target, nullptr);
    ASSERT_TRUE(other);
    EXPECT_NE(other->TempPath(), target + ".000");
    EXPECT_EQ(fw::ParentFolder(other->TempPath()), dir.path);
    other->Write("never used");
  }
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ReadFile(target + ".000"), "someone else's");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path), stdfs::directory_iterator()), 3);

  // The temporary file swapped for a link before the rename: not renamed.
  ::unlink((target + ".000").c_str());
  auto swapped = fs.BeginReplace(target, nullptr);
  ASSERT_TRUE(swapped && swapped->Write("mine") && swapped->Close());
  const std::string victim = dir / "victim";
  WriteFileBytes(victim, "victim");
  ::unlink(swapped->TempPath().c_str());
  ASSERT_EQ(::symlink(victim.c_str(), swapped->TempPath().c_str()), 0);
  EXPECT_FALSE(swapped->Commit());
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(stdfs::symlink_status(target).type(), stdfs::file_type::regular);
  swapped.reset();
  EXPECT_TRUE(stdfs::is_symlink(target + ".000"));  // not ours: left where it is
  EXPECT_EQ(ReadFile(victim), "victim");
}

// A backend with only the basic operations: the base class's stand-ins
// carry the parameter file's reads and replacements.
class BasicFileSystem : public fw::FileSystem {
 public:
  bool Exists(const std::string& p) override { return real.Exists(p); }
  bool IsFile(const std::string& p) override { return real.IsFile(p); }
  bool CreateFolders(const std::string& p) override { return real.CreateFolders(p); }
  std::unique_ptr<fw::WriteFile> Create(const std::string& p, bool exclusive, std::string* error) override {
    return real.Create(p, exclusive, error);
  }
  bool ReadAll(const std::string& p, std::string& data, std::string* error) override {
    return real.ReadAll(p, data, error);
  }
  bool Find(const std::string& f, const std::string& pattern, std::vector<std::string>& names,
            std::string* error) override {
    return real.Find(f, pattern, names, error);
  }
  bool Delete(const std::string& p) override { return real.Delete(p); }
  bool Move(const std::string& from, const std::string& to) override { return real.Move(from, to); }
  std::string ProgramFolder() override { return "/opt/fw"; }
  fw::PosixFileSystem real;
};

TEST(FileSystemStandIns, ReadReplaceAndStatusFromTheBasicOperations) {
  fwtest::TempDir dir;
  BasicFileSystem fs;
  const std::string path = dir / "job.ini";
  WriteFileBytes(path, std::string(100000, 'a') + "end");
  EXPECT_EQ(fs.Status(path, true).kind, fw::FileKind::Regular);
  EXPECT_EQ(fs.Status(dir.path, true).kind, fw::FileKind::Folder);
  EXPECT_EQ(fs.Status(dir / "none", true).kind, fw::FileKind::Missing);

  auto in = fs.OpenRead(path, nullptr);
  ASSERT_TRUE(in);
  std::string read;
  char buf[4096];
  for (int64_t n; (n = in->Read(buf, sizeof buf, nullptr)) > 0;) read.append(buf, size_t(n));
  EXPECT_EQ(read, ReadFile(path));

  {
    auto dropped = fs.BeginReplace(path, nullptr);
    ASSERT_TRUE(dropped && dropped->Write("dropped"));
  }
  EXPECT_FALSE(fs.Exists(path + ".000"));
  auto kept = fs.BeginReplace(path, nullptr);
  ASSERT_TRUE(kept && kept->Write("new") && kept->Close() && kept->Commit());
  kept.reset();
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_FALSE(fs.Exists(path + ".000"));
  EXPECT_TRUE(fs.FolderWritable("/opt/fw"));
}

TEST(ProgramDataFolder, BesideTheProgramUnlessItsFolderIsReadOnly) {
  struct Case {
    bool readOnly;
    std::map<std::string, std::string> env;
    std::string folder;
  };
  const Case cases[] = {
      {false, {{"XDG_STATE_HOME", "/state"}, {"HOME", "/home/kim"}}, "/opt/fw"},
      {true, {{"XDG_STATE_HOME", "/state"}, {"HOME", "/home/kim"}}, "/state/flashwright"},
      {true, {{"HOME", "/home/kim"}}, "/home/kim/.local/state/flashwright"},
      {true, {{"XDG_STATE_HOME", "relative"}, {"HOME", "/home/kim"}}, "/home/kim/.local/state/flashwright"},
      {true, {}, "/opt/fw"},  // nowhere else to go: the open of the log then says why
  };
  for (const Case& c : cases) {
    fwtest::FaultyFileSystem fs;
    fwtest::FakeEnvironment env;
    fwtest::TempDir dir;
    fs.programFolder = dir.path;
    if (c.readOnly) fs.readOnlyFolders.insert(dir.path);
    env.vars = c.env;
    std::string expected = c.folder == "/opt/fw" ? dir.path : c.folder;
    EXPECT_EQ(fw::ProgramDataFolder(fs, env), expected) << c.folder;
  }
}

TEST(PosixFileSystem, LargeWritesAreComplete) {
  fwtest::TempDir dir;
  fw::PosixFileSystem fs;
  auto file = fs.Create(dir / "big", false, nullptr);
  std::string chunk(1000, 'z');
  for (int i = 0; i < 300; ++i) file->Write(chunk);
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(ReadFile(dir / "big").size(), 300000u);
}

TEST(PosixFileSystem, ProgramFolderIsTheExecutablesFolder) {
  fw::PosixFileSystem fs;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  EXPECT_EQ(fs.ProgramFolder(), fw::ParentFolder(self));
  EXPECT_EQ(fs.ProgramFolder(), std::string(FW_BINARY_DIR));
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(PosixEnvironment, WindowsNamesFallBackToTheirPosixTwins) {
  ScopedEnv scoped;
  fw::PosixEnvironment env;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  scoped.Set("COMPUTERNAME", nullptr);
  EXPECT_EQ(env.Get("COMPUTERNAME"), host);
  scoped.Set("COMPUTERNAME", "BENCH7");
  EXPECT_EQ(env.Get("COMPUTERNAME"), "BENCH7");

  scoped.Set("USERNAME", nullptr);
  scoped.Set("USER", "kim");
  scoped.Set("LOGNAME", "lee");
  EXPECT_EQ(env.Get("USERNAME"), "kim");
  scoped.Set("USER", nullptr);
  EXPECT_EQ(env.Get("USERNAME"), "lee");
  scoped.Set("USERNAME", "ann");
  EXPECT_EQ(env.Get("USERNAME"), "ann");

  scoped.Set("TEMP", nullptr);
  scoped.Set("TMPDIR", "/var/tmp");
  EXPECT_EQ(env.Get("TEMP"), "/var/tmp");
  scoped.Set("TMPDIR", nullptr);
  EXPECT_EQ(env.Get("TEMP"), "/tmp");
  scoped.Set("TEMP", "");  // empty counts as not set
  EXPECT_EQ(env.Get("TEMP"), "/tmp");

  scoped.Set("CORVANTAPORT", nullptr);
  EXPECT_EQ(env.Get("CORVANTAPORT"), "");
}

TEST(PosixSettings, CommPortIsKeptPerUserAndAnEmptyWriteDeletesIt) {
  fwtest::TempDir dir;
  fwtest::FakeEnvironment env;
  fw::PosixFileSystem fs;
  fw::PosixSettings settings(env, fs);
  EXPECT_EQ(settings.Path(), "");
  EXPECT_FALSE(settings.Write("CommPort", "3"));  // nowhere to keep it
  env.vars["HOME"] = dir.path;
  EXPECT_EQ(settings.Path(), dir.path + "/.config/flashwright/settings");
  env.vars["XDG_CONFIG_HOME"] = dir / "cfg";
  EXPECT_EQ(settings.Path(), dir.path + "/cfg/flashwright/settings");

  EXPECT_EQ(settings.Read("CommPort"), "");
  EXPECT_TRUE(settings.Write("Other", "kept"));
  EXPECT_TRUE(settings.Write("CommPort", "7"));
  EXPECT_TRUE(settings.Write("CommPort", "12"));
  EXPECT_EQ(settings.Read("CommPort"), "12");
  EXPECT_EQ(ReadFile(settings.Path()), "Other=kept\nCommPort=12\n");
  EXPECT_TRUE(settings.Write("CommPort", ""));
  EXPECT_EQ(settings.Read("CommPort"), "");
  EXPECT_EQ(settings.Read("Other"), "kept");
  EXPECT_FALSE(fs.Exists(settings.Path() + ".new"));

  EXPECT_TRUE(settings.Write("CommPort", std::string(300, '9')));
  EXPECT_EQ(settings.Read("CommPort").size(), 256u);
  EXPECT_FALSE(settings.Write("CommPort", "a\nInjected=1"));
  EXPECT_EQ(settings.Read("Injected"), "");
}

TEST(PosixProcesses, RunsAChildAndGivesItsExitCode) {
  fw::PosixProcesses processes;
  int code = -1;
  ASSERT_TRUE(processes.Run("/bin/sh", {"/bin/sh", "-c", "exit 3"}, code, nullptr));
  EXPECT_EQ(code, 3);
  ASSERT_TRUE(processes.Run("/bin/sh", {"/bin/sh", "-c", "kill -9 $$"}, code, nullptr));
  EXPECT_EQ(code, 128 + 9);
  std::string error;
  EXPECT_FALSE(processes.Run("/nonexistent/primewright", {"/nonexistent/primewright"}, code, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
