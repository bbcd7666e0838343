/*
 * Gives portable path helpers and base versions of the file system's overridable operations, each
 * built on the required virtual calls. OpenRead reads the whole file into memory and serves it
 * from a string. BeginReplace writes to path + ".000", and Commit moves that file over the
 * original. ProgramDataFolder picks where the program keeps its own files.
 */
#include "platform/file_system.h"

#include <algorithm>

#include "platform/environment.h"

namespace fw {

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // A folder that already ends in either separator gets none added. For example, "a" and "b" give
  // "a/b" on POSIX, and an empty folder gives the name alone.
  if (!path.empty() && path.back() != kPathSeparator && path.back() != '/') path += kPathSeparator;
  path += name;
  return path;
}

std::string ParentFolder(std::string_view path) {
  // On Windows both separators count. For example, "/usr/x" gives "/usr", "/x" gives "/" and "x"
  // gives "".
  size_t cut = path.find_last_of(kPathSeparator == '/' ? std::string_view("/") : std::string_view("\\/"));
  if (cut == std::string_view::npos) return {};
  if (cut == 0) return std::string(path.substr(0, 1));  // the root
  return std::string(path.substr(0, cut));
}

bool MatchPattern(std::string_view pattern, std::string_view name) {
  // Iterative match with backtracking to the last '*'.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a '*', the star takes one more name character and matching resumes
      // just past it. For example, "*.c" against "a.c" first fails at 'a', then succeeds from
      // index 1.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

class StringInputFile : public InputFile {
 public:
  explicit StringInputFile(std::string data) : data_(std::move(data)) {}
  int64_t Read(char* dest, size_t n, std::string*) override {
    // The count is clamped to what is left, so at the end it returns 0.
    n = std::min(n, data_.size() - pos_);
    data_.copy(dest, n, pos_);
    pos_ += n;
    return int64_t(n);
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class MovedReplaceFile : public ReplaceFile {
 public:
  MovedReplaceFile(FileSystem& fs, std::unique_ptr<WriteFile> file, std::string temp, std::string target)
      : fs_(fs), file_(std::move(file)), temp_(std::move(temp)), target_(std::move(target)) {}
  ~MovedReplaceFile() override {
    // The file is closed first so the temporary file is deleted only after its handle is released;
    // a committed file has already been moved.
    file_->Close();
    if (!committed_) fs_.Delete(temp_);
  }
  bool Write(std::string_view bytes) override { return file_->Write(bytes); }
  bool Close() override { return file_->Close(); }
  const std::string& TempPath() const override { return temp_; }
  bool Commit() override {
    // The move is tried only after a successful close.
    committed_ = file_->Close() && fs_.Move(temp_, target_);
    return committed_;
  }

 private:
  FileSystem& fs_;
  std::unique_ptr<WriteFile> file_;
  std::string temp_, target_;
  bool committed_ = false;
};

}  // namespace

FileStatus FileSystem::Status(const std::string& path, bool) {
  FileStatus status;
  // This version ignores followLinks, leaves size at 0 and reports every existing path as
  // writable.
  if (!Exists(path)) return status;
  status.kind = IsFile(path) ? FileKind::Regular : FileKind::Folder;
  status.writable = true;
  return status;
}

std::unique_ptr<InputFile> FileSystem::OpenRead(const std::string& path, std::string* error) {
  std::string data;
  if (!ReadAll(path, data, error)) return nullptr;
  return std::make_unique<StringInputFile>(std::move(data));
}

std::unique_ptr<ReplaceFile> FileSystem::BeginReplace(const std::string& path, std::string* error) {
  std::string temp = path + ".000";
  // Creation is exclusive, so an existing .000 file makes this return null with the error text.
  auto file = Create(temp, true, error);
  if (!file) return nullptr;
  return std::make_unique<MovedReplaceFile>(*this, std::move(file), temp, path);
}

bool FileSystem::FolderWritable(const std::string&) { return true; }

std::string ProgramDataFolder(FileSystem& fs, Environment& env) {
  std::string folder = fs.ProgramFolder();
#ifndef _WIN32
  // On POSIX the program folder is used while it is writable.
  if (fs.FolderWritable(folder)) return folder;
  std::string state = env.Get("XDG_STATE_HOME");
  // Only an absolute path counts, as the XDG rules ask.
  if (state.empty() || state[0] != '/') {
    std::string home = env.Get("HOME");
    // Without HOME there is no other folder to use, so the program folder is returned anyway.
    if (home.empty()) return folder;
    state = JoinPath(JoinPath(home, ".local"), "state");
  }
  return JoinPath(state, "flashwright");
#else
  (void)env;
  return folder;
#endif
}

}  // namespace fw
