// The POSIX implementations of the platform interfaces.
#pragma once

#include <signal.h>
#include <string>

#include "platform/calendar.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/signals.h"

namespace fw {

// Console on two file descriptors (standard input and output by default).
// On a terminal a key is read in single-key mode (no line editing; the
// terminal echoes, signals are still generated), and the terminal's
// settings are put back before the read returns or throws, so no way out of
// the program leaves the terminal raw. On a pipe or /dev/null, end of input
// means "no key".
class PosixConsole : public Console {
 public:
  explicit PosixConsole(int inFd = 0, int outFd = 1, int errFd = 2)
      : in_(inFd), out_(outFd), err_(errFd) {}
  void Write(std::string_view text) override;
  void WriteError(std::string_view text) override;
  int ReadKey() override;
  bool KeyWaiting() override;

 private:
  // Waits up to timeoutMs (-1: until a key or end of input) for one byte;
  // 1 when read, 0 when none (yet), -1 at end of input.
  int ReadByte(int timeoutMs, unsigned char& byte);
  int in_, out_, err_;
  int pending_ = -1;  // a byte KeyWaiting took and ReadKey hands out
  bool eof_ = false;
};

class PosixEnvironment : public Environment {
 public:
  std::string Get(const std::string& name) override;
};

class PosixFileSystem : public FileSystem {
 public:
  bool Exists(const std::string& path) override;
  bool IsFile(const std::string& path) override;
  FileStatus Status(const std::string& path, bool followLinks) override;
  bool CreateFolders(const std::string& path) override;
  std::unique_ptr<WriteFile> Create(const std::string& path, bool exclusive, std::string* error) override;
  bool ReadAll(const std::string& path, std::string& data, std::string* error) override;
  std::unique_ptr<InputFile> OpenRead(const std::string& path, std::string* error) override;
  std::unique_ptr<ReplaceFile> BeginReplace(const std::string& path, std::string* error) override;
  bool Find(const std::string& folder, const std::string& pattern, std::vector<std::string>& names,
            std::string* error) override;
  bool Delete(const std::string& path) override;
  bool Move(const std::string& from, const std::string& to) override;
  std::string ProgramFolder() override;
  bool FolderWritable(const std::string& path) override;
};

// The settings file: "$XDG_CONFIG_HOME/flashwright/settings", else
// "$HOME/.config/flashwright/settings"; lines of name=value ending with LF.
class PosixSettings : public Settings {
 public:
  PosixSettings(Environment& env, FileSystem& fs) : env_(env), fs_(fs) {}
  std::string Read(const std::string& name) override;
  bool Write(const std::string& name, const std::string& value) override;
  // Path of the settings file; empty when neither variable is set.
  std::string Path();

 private:
  Environment& env_;
  FileSystem& fs_;
};

class PosixProcesses : public Processes {
 public:
  bool Run(const std::string& program, const std::vector<std::string>& args, int& exitCode,
           std::string* error) override;
};

class PosixCalendar : public Calendar {
 public:
  LocalTime Now() override;
};

// SIGINT, SIGTERM, SIGHUP and SIGABRT record a stop request; installed
// without SA_RESTART. SIGPIPE is ignored while installed.
class PosixSignals : public Signals {
 public:
  void Install() override;
  void Remove() override;

 private:
  bool installed_ = false;
  struct sigaction saved_[4] = {};
  struct sigaction savedPipe_ = {};
};

}  // namespace fw
