/*
 * Implements the file layer on Windows through ANSI Win32 calls. Writers gather bytes in a 64 KiB
 * memory buffer and pass them to WriteFile in pieces of at most 1 MiB; the first failure sticks,
 * so Close reports it. A replacement writes a temporary file beside the target and moves it over
 * only on Commit, and the destructor deletes it otherwise. Errors come back as system texts
 * through optional error strings, and SystemFileSystem hands out one shared instance.
 */
#include <windows.h>

#include <algorithm>

#include "platform/win32/win32_platform.h"

namespace fw {
namespace {

// How many numbered temporary names BeginReplace tries after the plain .000 name is taken, 101
// names in all.
constexpr int kTempNameAttempts = 100;

// Must run right after the failing call, before another call can change the thread's last error.
std::string LastErrorText() { return SystemErrorText(GetLastError()); }

// Error strings are optional throughout; a null pointer drops the text.
void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Only an ordinary file on a disk is read, emptied or written.
bool IsOrdinaryFile(HANDLE h, std::string* error) {
  // Console or other device names give a non-disk type and are refused before any attribute is
  // read.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    SetError(error, "Not a regular file (a device)");
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    SetError(error, LastErrorText());
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    SetError(error, "Is a directory");
    return false;
  }
  // Create opens with FILE_FLAG_OPEN_REPARSE_POINT, so a link at the path is seen here as itself
  // and refused.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    SetError(error, "Not a regular file (a link)");
    return false;
  }
  return true;
}

// Write only buffers; bytes reach the disk at 64 KiB or on Close. ok_ turns false at the first
// failed write and stays false, so every later Write and Close returns false.
class Win32WriteFile : public WriteFile {
 public:
  explicit Win32WriteFile(HANDLE h) : h_(h) {}
  ~Win32WriteFile() override { Close(); }
  Win32WriteFile(const Win32WriteFile&) = delete;
  Win32WriteFile& operator=(const Win32WriteFile&) = delete;
  bool Write(std::string_view bytes) override {
    buffer_.append(bytes);
    // At 64 KiB the whole buffer is flushed and its result returned; below that Write reports the
    // earlier state.
    if (buffer_.size() >= 64 * 1024) return Flush();
    return ok_;
  }
  bool Close() override {
    // A second Close, as the destructor does after Close, only repeats the result.
    if (h_ == INVALID_HANDLE_VALUE) return ok_;
    // The flush result lands in ok_, so a lost write makes Close false even when CloseHandle
    // succeeds.
    Flush();
    if (!CloseHandle(h_)) ok_ = false;
    h_ = INVALID_HANDLE_VALUE;
    return ok_;
  }

 private:
  // A short write just continues from done. A failed or zero-byte write stops the loop, and the
  // buffer is cleared either way, so unwritten bytes are dropped.
  bool Flush() {
    size_t done = 0;
    while (ok_ && done < buffer_.size()) {
      DWORD n = 0;
      DWORD want = DWORD(std::min<size_t>(buffer_.size() - done, 1u << 20));
      if (!::WriteFile(h_, buffer_.data() + done, want, &n, nullptr) || n == 0) ok_ = false;
      done += n;
    }
    buffer_.clear();
    return ok_;
  }

  HANDLE h_;
  bool ok_ = true;
  std::string buffer_;
};

class Win32InputFile : public InputFile {
 public:
  explicit Win32InputFile(HANDLE h) : h_(h) {}
  ~Win32InputFile() override { CloseHandle(h_); }
  Win32InputFile(const Win32InputFile&) = delete;
  Win32InputFile& operator=(const Win32InputFile&) = delete;
  // Returns the byte count, 0 at end of file, or -1 with the error text; one call reads at most 1
  // MiB.
  int64_t Read(char* dest, size_t n, std::string* error) override {
    DWORD got = 0;
    if (!ReadFile(h_, dest, DWORD(std::min<size_t>(n, 1u << 20)), &got, nullptr)) {
      SetError(error, LastErrorText());
      return -1;
    }
    return got;
  }

 private:
  HANDLE h_;
};

// A new version written beside the original and moved over it by Commit();
// removed when it is not committed.
class Win32ReplaceFile : public ReplaceFile {
 public:
  Win32ReplaceFile(HANDLE h, std::string temp, std::string target)
      : file_(h), temp_(std::move(temp)), target_(std::move(target)) {}
  // The handle is closed first, since DeleteFileA cannot remove the temporary file while it is
  // open without delete sharing.
  ~Win32ReplaceFile() override {
    file_.Close();
    if (!committed_) DeleteFileA(temp_.c_str());
  }
  bool Write(std::string_view bytes) override { return file_.Write(bytes); }
  bool Close() override { return file_.Close(); }
  const std::string& TempPath() const override { return temp_; }
  bool Commit() override {
    // A failed close or lost write leaves committed_ false, so the destructor removes the
    // temporary file and the target stays untouched.
    if (!file_.Close()) return false;
    committed_ = MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    return committed_;
  }

 private:
  Win32WriteFile file_;
  std::string temp_, target_;
  bool committed_ = false;
};

// CREATE_NEW fails with ERROR_FILE_EXISTS on a taken name, which BeginReplace uses to pick
// another; the reparse flag keeps a link at that name from being followed.
HANDLE CreateNew(const std::string& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                     attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

bool Win32FileSystem::Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool Win32FileSystem::IsFile(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A missing or unreadable path gives the default FileStatus. Without followLinks a link reports as
// Link; with it, the target's kind and size replace the link's, and a target that cannot be opened
// gives the default status.
FileStatus Win32FileSystem::Status(const std::string& path, bool followLinks) {
  FileStatus status;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return status;
  DWORD a = data.dwFileAttributes;
  status.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) && !followLinks) status.kind = FileKind::Link;
  else if (a & FILE_ATTRIBUTE_DIRECTORY) status.kind = FileKind::Folder;
  else if (a & FILE_ATTRIBUTE_DEVICE) status.kind = FileKind::Other;
  else status.kind = FileKind::Regular;
  if (followLinks && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // The attributes above are the link's; the target's come through a handle.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FileStatus{};
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
      a = info.dwFileAttributes;
      // A followed target is taken as a folder or a regular file; device targets are not told
      // apart here.
      status.kind = (a & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Folder : FileKind::Regular;
      status.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    }
    CloseHandle(h);
  }
  // Folders always count as writable, since their read-only mark does not bar writing, as
  // FolderWritable also relies on.
  status.writable = !(a & FILE_ATTRIBUTE_READONLY) || (a & FILE_ATTRIBUTE_DIRECTORY);
  return status;
}

// Parents are created first, recursively; false when the path already exists as a file.
bool Win32FileSystem::CreateFolders(const std::string& path) {
  if (path.empty()) return true;
  DWORD a = GetFileAttributesA(path.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::string parent = ParentFolder(path);
  // A drive ("C:") or the root is there or not; it is never created.
  if (!parent.empty() && parent != path && !(parent.size() == 2 && parent[1] == ':') && !CreateFolders(parent))
    return false;
  // Another process may make the folder between the checks; a failed create still succeeds when
  // the folder is there now.
  if (CreateDirectoryA(path.c_str(), nullptr)) return true;
  a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// exclusive uses CREATE_NEW and fails on an existing file; otherwise OPEN_ALWAYS opens or creates,
// and SetEndOfFile empties it only after IsOrdinaryFile, so a device or folder is never truncated.
std::unique_ptr<WriteFile> Win32FileSystem::Create(const std::string& path, bool exclusive, std::string* error) {
  // A link in the file's place is opened as itself, never followed.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, exclusive ? CREATE_NEW : OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetError(error, LastErrorText());
    return nullptr;
  }
  if (!IsOrdinaryFile(h, error)) {
    CloseHandle(h);
    return nullptr;
  }
  if (!exclusive && !SetEndOfFile(h)) {
    SetError(error, LastErrorText());
    CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<Win32WriteFile>(h);
}

std::unique_ptr<InputFile> Win32FileSystem::OpenRead(const std::string& path, std::string* error) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetError(error, LastErrorText());
    return nullptr;
  }
  // Unlike Create, links are followed here; only the device check applies.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    SetError(error, "Not a regular file (a device)");
    CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<Win32InputFile>(h);
}

bool Win32FileSystem::ReadAll(const std::string& path, std::string& data, std::string* error) {
  // Cleared first, so after a failed read data holds the bytes read before the error.
  data.clear();
  auto file = OpenRead(path, error);
  if (!file) return false;
  char buf[16384];
  for (;;) {
    int64_t n = file->Read(buf, sizeof buf, error);
    if (n == 0) return true;
    if (n < 0) return false;
    data.append(buf, size_t(n));
  }
}

std::unique_ptr<ReplaceFile> Win32FileSystem::BeginReplace(const std::string& path, std::string* error) {
  FileStatus status = Status(path, true);
  // Links are followed, so a folder, device or missing path is refused before any temporary file
  // is made.
  if (status.kind != FileKind::Regular) {
    SetError(error, status.kind == FileKind::Missing ? SystemErrorText(ERROR_FILE_NOT_FOUND) : "Not a regular file");
    return nullptr;
  }
  std::string temp = path + ".000";
  HANDLE h = CreateNew(temp);
  // A name left by another run: a unique name beside it instead.
  for (int n = 1; h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS && n <= kTempNameAttempts; ++n) {
    temp = path + ".000-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n);
    h = CreateNew(temp);
  }
  if (h == INVALID_HANDLE_VALUE) {
    // The text is that of the last failed CreateNew, still the thread's last error here.
    SetError(error, LastErrorText());
    return nullptr;
  }
  return std::make_unique<Win32ReplaceFile>(h, temp, path);
}

// Hidden, system, folder and dot-prefixed entries are skipped, and matching names come back in
// plain character order. No entries at all counts as success with an empty list.
bool Win32FileSystem::Find(const std::string& folder, const std::string& pattern, std::vector<std::string>& names,
                           std::string* error) {
  names.clear();
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(JoinPath(folder, "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // an empty folder
    SetError(error, LastErrorText());
    return false;
  }
  do {
    std::string name = data.cFileName;
    const DWORD skip = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
    if (name.empty() || name[0] == '.' || (data.dwFileAttributes & skip)) continue;
    if (MatchPattern(pattern, name)) names.push_back(std::move(name));
  } while (FindNextFileA(find, &data));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return true;
}

bool Win32FileSystem::Delete(const std::string& path) {
  if (DeleteFileA(path.c_str())) return true;
  // Only an access refusal gets the second try; a missing file returns false at once.
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  // Clear the read-only mark and try once more.
  DWORD a = GetFileAttributesA(path.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) SetFileAttributesA(path.c_str(), a & ~DWORD(FILE_ATTRIBUTE_READONLY));
  return DeleteFileA(path.c_str()) != 0;
}

bool Win32FileSystem::Move(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

std::string Win32FileSystem::ProgramFolder() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    // A return equal to the buffer size means the name was cut, so the buffer doubles and the call
    // repeats.
    DWORD n = GetModuleFileNameA(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) break;
    if (n < path.size()) {
      path.resize(n);
      return ParentFolder(path);
    }
    path.resize(path.size() * 2);
  }
  char cwd[MAX_PATH] = {};
  DWORD n = GetCurrentDirectoryA(MAX_PATH, cwd);
  // When the module name cannot be had, the current folder is used; a failed or oversized result
  // gives ".".
  return n > 0 && n < MAX_PATH ? std::string(cwd, n) : std::string(".");
}

bool Win32FileSystem::FolderWritable(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // The folder's read-only mark says nothing on Windows: try a file.
  std::string probe = JoinPath(path, "~flashwright-" + std::to_string(GetCurrentProcessId()) + ".tmp");
  HANDLE h = CreateNew(probe, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

FileSystem& SystemFileSystem() {
  // A function-local static: every caller shares one instance, built on first use.
  static Win32FileSystem fs;
  return fs;
}

}  // namespace fw
