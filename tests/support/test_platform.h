// A whole platform for tests: fake console, virtual clock, fake environment,
// calendar, settings and signals, and the real file system inside a temp
// folder with faults that a test can switch on per path.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "app/unit_services.h"
#include "platform/platform.h"
#include "support/fake_console.h"
#include "support/fake_environment.h"

namespace fwtest {

// A fresh folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fwtest-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A replacement whose final rename is refused (the file held open elsewhere).
class RefusedReplace : public fw::ReplaceFile {
 public:
  explicit RefusedReplace(std::unique_ptr<fw::ReplaceFile> file) : file_(std::move(file)) {}
  bool Write(std::string_view bytes) override { return file_->Write(bytes); }
  bool Close() override { return file_->Close(); }
  const std::string& TempPath() const override { return file_->TempPath(); }
  bool Commit() override { return false; }

 private:
  std::unique_ptr<fw::ReplaceFile> file_;
};

// The machine's file system with faults on chosen paths. Running as root
// ignores permissions, so refusals are made here.
class FaultyFileSystem : public fw::FileSystem {
 public:
  bool Exists(const std::string& p) override { return real.Exists(p); }
  bool IsFile(const std::string& p) override { return real.IsFile(p); }
  fw::FileStatus Status(const std::string& p, bool followLinks) override { return real.Status(p, followLinks); }
  bool CreateFolders(const std::string& p) override {
    if (failCreateFolders.count(p)) return false;
    return real.CreateFolders(p);
  }
  std::unique_ptr<fw::WriteFile> Create(const std::string& p, bool exclusive, std::string* error) override {
    if (failCreate.count(p)) {
      if (error) *error = "Permission denied";
      return nullptr;
    }
    return real.Create(p, exclusive, error);
  }
  bool ReadAll(const std::string& p, std::string& data, std::string* error) override {
    if (failRead.count(p)) {
      if (error) *error = "Permission denied";
      return false;
    }
    return real.ReadAll(p, data, error);
  }
  std::unique_ptr<fw::InputFile> OpenRead(const std::string& p, std::string* error) override {
    if (failRead.count(p)) {
      if (error) *error = "Permission denied";
      return nullptr;
    }
    return real.OpenRead(p, error);
  }
  // Refused like Create (on p + ".000") and Move (to p).
  std::unique_ptr<fw::ReplaceFile> BeginReplace(const std::string& p, std::string* error) override {
    if (failCreate.count(p + ".000")) {
      if (error) *error = "Permission denied";
      return nullptr;
    }
    auto file = real.BeginReplace(p, error);
    if (!file || !failMoveTo.count(p)) return file;
    return std::make_unique<RefusedReplace>(std::move(file));
  }
  bool Find(const std::string& folder, const std::string& pattern, std::vector<std::string>& names,
            std::string* error) override {
    if (failFind) {
      if (error) *error = "Permission denied";
      return false;
    }
    return real.Find(folder, pattern, names, error);
  }
  bool Delete(const std::string& p) override {
    if (onDelete) onDelete(p);
    if (failDelete.count(p)) return false;
    deleted.push_back(p);
    return real.Delete(p);
  }
  bool Move(const std::string& from, const std::string& to) override {
    if (failMoveTo.count(to)) return false;
    return real.Move(from, to);
  }
  std::string ProgramFolder() override { return programFolder; }
  bool FolderWritable(const std::string& p) override { return !readOnlyFolders.count(p) && real.FolderWritable(p); }

  fw::FileSystem& real = fw::SystemFileSystem();
  std::string programFolder;
  std::set<std::string> failCreateFolders, failCreate, failRead, failDelete, failMoveTo, readOnlyFolders;
  bool failFind = false;
  std::vector<std::string> deleted;
  std::function<void(const std::string&)> onDelete;
};

class FakeCalendar : public fw::Calendar {
 public:
  fw::LocalTime Now() override { return now; }
  fw::LocalTime now{2026, 12, 7, 6, 39, 59};
};

class FakeSettings : public fw::Settings {
 public:
  std::string Read(const std::string& name) override {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
  bool Write(const std::string& name, const std::string& value) override {
    if (value.empty()) values.erase(name);
    else values[name] = value;
    return true;
  }
  std::map<std::string, std::string> values;
};

class FakeSignals : public fw::Signals {
 public:
  void Install() override { ++installed; }
  void Remove() override { --installed; }
  int installed = 0;
};

class FakeProcesses : public fw::Processes {
 public:
  bool Run(const std::string& program, const std::vector<std::string>& args, int& exitCode,
           std::string*) override {
    runs.push_back(program);
    (void)args;
    exitCode = nextExitCode;
    return true;
  }
  std::vector<std::string> runs;
  int nextExitCode = 0;
};

// A platform on fakes, the file system rooted in a temp folder that also
// stands for the program's folder.
struct TestPlatform {
  TestPlatform() {
    fs.programFolder = dir.path;
    env.vars["COMPUTERNAME"] = "BENCH7";
    env.vars["USERNAME"] = "tester";
  }
  std::string LogFolder() const { return dir.path + "/LogFiles"; }
  // The latest log file by name (empty when there is none).
  std::string LogPath() {
    std::vector<std::string> names;
    fs.real.Find(LogFolder(), "*.log", names, nullptr);
    return names.empty() ? std::string() : LogFolder() + "/" + names.back();
  }

  TempDir dir;
  FakeConsole console;
  fw::VirtualClock clock;
  FakeEnvironment env;
  FaultyFileSystem fs;
  FakeSettings settings;
  FakeProcesses processes;
  FakeCalendar calendar;
  FakeSignals signals;
  fw::Platform platform{console, clock, env, fs, settings, processes, calendar, signals};
};

// Unit services that record the calls the entry makes; each call may be
// given an action (which may end the run through the frame).
class FakeUnits : public fw::UnitServices {
 public:
  explicit FakeUnits(fw::Frame& f) : frame(f) {}
  void FindUnit() override { Call("FindUnit"); }
  uint8_t SoftwareMode() override { return mode; }
  void ResetUnit() override { Call("ResetUnit"); }
  void ProgramBlankChip() override {
    Call("ProgramBlankChip");
    mode = fw::modeCorvanta;
  }
  void IdentifyUnit() override { Call("IdentifyUnit"); }
  bool ConnectUnit() override {
    Call("ConnectUnit");
    return connects;
  }
  void ReadExtendedInfo() override { Call("ReadExtendedInfo"); }
  void ReadAdvancedInfo() override { Call("ReadAdvancedInfo"); }
  void PrintUnitReport() override { Call("PrintUnitReport"); }
  void Interrogate() override { Call("Interrogate"); }
  void ExtractLogs() override { Call("ExtractLogs"); }
  bool FieldUpdateUnit(bool firstUnitOnly) override {
    Call(firstUnitOnly ? "FieldUpdateUnit(first)" : "FieldUpdateUnit");
    return fieldUpdateResult;
  }
  void ClosePort() override { Call("ClosePort"); }

  void Call(const std::string& name) {
    calls->push_back(name);
    auto it = actions.find(name);
    if (it != actions.end()) it->second(frame);
  }

  fw::Frame& frame;
  uint8_t mode = fw::modeCorvanta;
  bool connects = true;
  bool fieldUpdateResult = true;  // false: a unit of the installation was not updated
  std::vector<std::string>* calls = nullptr;
  std::map<std::string, std::function<void(fw::Frame&)>> actions;
};

// Builds FakeUnits for a run and keeps what the test wants to see.
struct UnitScript {
  uint8_t mode = fw::modeCorvanta;
  bool connects = true;
  bool fieldUpdateResult = true;
  std::map<std::string, std::function<void(fw::Frame&)>> actions;
  std::vector<std::string> calls;
  fw::LinkArguments link;  // as the entry handed it over, after the command line

  fw::UnitServicesFactory Factory() {
    return [this](fw::Frame& frame, fw::LinkArguments& l) {
      link = l;
      auto units = std::make_unique<FakeUnits>(frame);
      units->mode = mode;
      units->connects = connects;
      units->fieldUpdateResult = fieldUpdateResult;
      units->actions = actions;
      units->calls = &calls;
      return units;
    };
  }
};

}  // namespace fwtest
