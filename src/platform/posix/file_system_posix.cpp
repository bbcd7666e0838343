#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"
#include "platform/stop.h"

namespace fw {
namespace {

std::string ErrorText(int err) { return std::strerror(err); }

// An interrupted call is tried again, unless the interruption was a stop
// request: then it fails with EINTR and the caller's next wait ends the run.
bool RetryAfter(int err) { return err == EINTR && StopRequested() == 0; }

int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && RetryAfter(errno));
  return fd;
}

const char* KindText(mode_t mode) {
  if (S_ISDIR(mode)) return "Is a directory";
  if (S_ISFIFO(mode)) return "Not a regular file (a FIFO)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "Not a regular file (a device)";
  if (S_ISSOCK(mode)) return "Not a regular file (a socket)";
  return "Not a regular file";
}

class PosixWriteFile : public WriteFile {
 public:
  explicit PosixWriteFile(int fd) : fd_(fd) {}
  ~PosixWriteFile() override { Close(); }
  bool Write(std::string_view bytes) override {
    buffer_.append(bytes);
    if (buffer_.size() >= 64 * 1024) return Flush();
    return ok_;
  }
  bool Close() override {
    if (fd_ < 0) return ok_;
    Flush();
    if (::close(fd_) != 0) ok_ = false;
    fd_ = -1;
    return ok_;
  }

 private:
  bool Flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (RetryAfter(errno)) continue;
        ok_ = false;
        break;
      }
      done += size_t(n);
    }
    buffer_.clear();
    return ok_;
  }

 protected:
  int fd_;
  bool ok_ = true;
  std::string buffer_;
};

class PosixInputFile : public InputFile {
 public:
  explicit PosixInputFile(int fd) : fd_(fd) {}
  ~PosixInputFile() override { ::close(fd_); }
  PosixInputFile(const PosixInputFile&) = delete;
  PosixInputFile& operator=(const PosixInputFile&) = delete;
  int64_t Read(char* dest, size_t n, std::string* error) override {
    for (;;) {
      ssize_t got = ::read(fd_, dest, n);
      if (got >= 0) return got;
      if (RetryAfter(errno)) continue;
      if (error) *error = ErrorText(errno);
      return -1;
    }
  }

 private:
  int fd_;
};

// The temporary file of a replacement. It is renamed only while its name
// still names the file this object wrote, and removed (under the same check)
// when it is not committed.
class PosixReplaceFile : public ReplaceFile {
 public:
  PosixReplaceFile(int fd, std::string temp, std::string target)
      : file_(fd), temp_(std::move(temp)), target_(std::move(target)) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }
  ~PosixReplaceFile() override {
    file_.Close();
    if (!committed_ && StillOurs()) ::unlink(temp_.c_str());
  }
  bool Write(std::string_view bytes) override { return file_.Write(bytes); }
  bool Close() override { return file_.Close(); }
  const std::string& TempPath() const override { return temp_; }
  bool Commit() override {
    if (!file_.Close() || !StillOurs()) return false;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  bool StillOurs() const {
    struct stat st;
    return ::lstat(temp_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
  }
  PosixWriteFile file_;
  std::string temp_, target_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool committed_ = false;
};

// The file a chain of symbolic links ends at (the path itself when it is not
// a link); relative link texts count from the link's folder.
std::string FollowLinks(std::string path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string text(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n <= 0 || size_t(n) >= text.size()) return path;
    text.resize(size_t(n));
    if (text[0] != '/') {
      std::string folder = ParentFolder(path);
      text = folder.empty() ? text : JoinPath(folder, text);
    }
    path = text;
  }
  return path;
}

}  // namespace

bool PosixFileSystem::Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

FileStatus PosixFileSystem::Status(const std::string& path, bool followLinks) {
  FileStatus status;
  struct stat st;
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return status;
  status.size = uint64_t(st.st_size);
  if (S_ISREG(st.st_mode)) status.kind = FileKind::Regular;
  else if (S_ISDIR(st.st_mode)) status.kind = FileKind::Folder;
  else if (S_ISLNK(st.st_mode)) status.kind = FileKind::Link;
  else status.kind = FileKind::Other;
  // Root may write anything; a file without any write permission still
  // counts as marked read-only.
  status.writable = (st.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
  return status;
}

bool PosixFileSystem::IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool PosixFileSystem::CreateFolders(const std::string& path) {
  if (path.empty()) return true;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = ParentFolder(path);
  if (!parent.empty() && parent != path && !CreateFolders(parent)) return false;
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<WriteFile> PosixFileSystem::Create(const std::string& path, bool exclusive,
                                                   std::string* error) {
  // Never through a link, never waiting on a FIFO, never a controlling terminal.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (exclusive ? O_EXCL : 0);
  int fd = OpenRetrying(path, flags, 0666);
  if (fd < 0) {
    if (error) *error = ErrorText(errno);
    return nullptr;
  }
  // Only a regular file is emptied and written.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = KindText(st.st_mode);
    ::close(fd);
    return nullptr;
  }
  if (!exclusive && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    if (error) *error = ErrorText(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixWriteFile>(fd);
}

std::unique_ptr<InputFile> PosixFileSystem::OpenRead(const std::string& path, std::string* error) {
  // Looked at before it is opened: opening a device can already do something.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (error) *error = ErrorText(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = KindText(st.st_mode);
    return nullptr;
  }
  int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (error) *error = ErrorText(errno);
    return nullptr;
  }
  // What was opened may have been swapped in after the look.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = KindText(st.st_mode);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixInputFile>(fd);
}

std::unique_ptr<ReplaceFile> PosixFileSystem::BeginReplace(const std::string& path, std::string* error) {
  const std::string target = FollowLinks(path);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = ::stat(target.c_str(), &st) != 0 ? ErrorText(errno) : KindText(st.st_mode);
    return nullptr;
  }
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  std::string temp = target + ".000";
  int fd = OpenRetrying(temp, flags, 0600);
  // A name left by another run, or planted: a unique name beside it instead.
  for (int n = 1; fd < 0 && errno == EEXIST && n <= 100; ++n) {
    temp = target + ".000-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    fd = OpenRetrying(temp, flags, 0600);
  }
  if (fd < 0) {
    if (error) *error = ErrorText(errno);
    return nullptr;
  }
  // The original's owner and group where permitted, then its mode (a change
  // of owner clears the set-id bits, so the mode comes last).
  bool owned = ::fchown(fd, st.st_uid, st.st_gid) == 0 || ::fchown(fd, uid_t(-1), st.st_gid) == 0;
  (void)owned;  // not permitted: the new version belongs to this user
  if (::fchmod(fd, st.st_mode & 07777) != 0) {
    if (error) *error = ErrorText(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return nullptr;
  }
  return std::make_unique<PosixReplaceFile>(fd, temp, target);
}

bool PosixFileSystem::ReadAll(const std::string& path, std::string& data, std::string* error) {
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

bool PosixFileSystem::Find(const std::string& folder, const std::string& pattern,
                           std::vector<std::string>& names, std::string* error) {
  names.clear();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir && errno == EINTR) dir = ::opendir(folder.c_str());
  if (!dir) {
    if (error) *error = ErrorText(errno);
    return false;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;  // hidden entries, "." and ".."
    if (!MatchPattern(pattern, name)) continue;
    if (!IsFile(JoinPath(folder, name))) continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

bool PosixFileSystem::Delete(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno != EACCES && errno != EPERM) return false;
  // Make the file writable and try once more.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) ::chmod(path.c_str(), st.st_mode | S_IWUSR);
  return ::unlink(path.c_str()) == 0;
}

bool PosixFileSystem::Move(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string PosixFileSystem::ProgramFolder() {
  // The executable file itself: argv[0] names something else when the
  // program was started through PATH or a link.
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    path[n] = '\0';
    return ParentFolder(path);
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) return cwd;
  return ".";
}

bool PosixFileSystem::FolderWritable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

FileSystem& SystemFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace fw
