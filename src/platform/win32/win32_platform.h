// The Windows implementations of the platform interfaces.
#pragma once

#include <cstdint>
#include <string>

#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/signals.h"

namespace fw {

// The system's millisecond tick count (GetTickCount); sleeps are alertable
// and cut into short slices so that a stop request ends a long wait.
class Win32Clock : public Clock {
 public:
  uint32_t Ticks() override;
  void Sleep(uint32_t ms) override;
};

// Console on the process's standard handles. On a console window a key is
// read in single-key mode (no line input; the key is echoed here); on a pipe
// or file, end of input means "no key" and the byte read is echoed.
class Win32Console : public Console {
 public:
  void Write(std::string_view text) override;
  void WriteError(std::string_view text) override;
  int ReadKey() override;
  bool KeyWaiting() override;

 private:
  // Waits up to timeoutMs (-1: until a key or end of input) for one key;
  // 1 when read, 0 when none (yet), -1 at end of input.
  int ReadByte(int timeoutMs, unsigned char& byte);
  int pending_ = -1;
  bool eof_ = false;
};

class Win32Environment : public Environment {
 public:
  std::string Get(const std::string& name) override;
};

class Win32FileSystem : public FileSystem {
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

// The remembered port: string values under HKEY_CURRENT_USER
// "SOFTWARE\Oskarn Systems Ltd\Corvanta\" (kSettingsKey).
class Win32Settings : public Settings {
 public:
  std::string Read(const std::string& name) override;
  bool Write(const std::string& name, const std::string& value) override;
};

inline constexpr const char* kSettingsKey = "SOFTWARE\\Oskarn Systems Ltd\\Corvanta\\";

class Win32Processes : public Processes {
 public:
  bool Run(const std::string& program, const std::vector<std::string>& args, int& exitCode,
           std::string* error) override;
};

// The command line CreateProcess is given: every argument quoted where the
// C runtime's parser needs it, so that the child sees the arguments as given.
std::string QuoteCommandLine(const std::string& program, const std::vector<std::string>& args);

class Win32Calendar : public Calendar {
 public:
  LocalTime Now() override;
};

// Console Ctrl-C, Ctrl-Break and close, log-off and shut-down events
// (SetConsoleCtrlHandler), and the C runtime's SIGTERM and SIGABRT, record a
// stop request.
class Win32Signals : public Signals {
 public:
  void Install() override;
  void Remove() override;

 private:
  bool installed_ = false;
  void (*savedTerm_)(int) = nullptr;
  void (*savedAbort_)(int) = nullptr;
};

// The system's text for an error code (FormatMessage, system table, default
// language, at most 255 characters, without the trailing line end).
std::string SystemErrorText(unsigned long code);

}  // namespace fw
