#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"

namespace fw {
namespace {

std::string ErrorText(int err) { return std::strerror(err); }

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
        if (errno == EINTR) continue;
        ok_ = false;
        break;
      }
      done += size_t(n);
    }
    buffer_.clear();
    return ok_;
  }
  int fd_;
  bool ok_ = true;
  std::string buffer_;
};

}  // namespace

bool PosixFileSystem::Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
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
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error) *error = ErrorText(errno);
    return nullptr;
  }
  return std::make_unique<PosixWriteFile>(fd);
}

bool PosixFileSystem::ReadAll(const std::string& path, std::string& data, std::string* error) {
  data.clear();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error) *error = ErrorText(errno);
    return false;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = ErrorText(errno);
      ::close(fd);
      return false;
    }
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return true;
}

bool PosixFileSystem::Find(const std::string& folder, const std::string& pattern,
                           std::vector<std::string>& names, std::string* error) {
  names.clear();
  DIR* dir = ::opendir(folder.c_str());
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

FileSystem& SystemFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace fw
