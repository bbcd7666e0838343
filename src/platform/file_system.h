// The file system as the program uses it: existence, folders, exclusive
// creation, search by pattern, delete, move, and the program's own folder.
// Paths are plain strings with the platform's separator (kPathSeparator).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// folder + separator + name (no separator doubled).
std::string JoinPath(std::string_view folder, std::string_view name);
// The folder part of a path ("" when the path has none).
std::string ParentFolder(std::string_view path);
// '*' (any run) and '?' (any one character) pattern match, case-sensitive.
bool MatchPattern(std::string_view pattern, std::string_view name);

// A file open for writing. Writes are buffered; Close() reports whether
// everything reached the file.
class WriteFile {
 public:
  virtual ~WriteFile() = default;
  virtual bool Write(std::string_view bytes) = 0;
  virtual bool Close() = 0;
};

// A regular file open for reading.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Up to n bytes: the count, 0 at the end, -1 on error (text in *error).
  virtual int64_t Read(char* dest, size_t n, std::string* error) = 0;
};

// A new version of a file, written beside it under a name of its own and put
// in its place in one step by Commit(). Destroyed without a successful
// Commit(), it removes what it wrote.
class ReplaceFile : public WriteFile {
 public:
  // The temporary file being written.
  virtual const std::string& TempPath() const = 0;
  // After Close(): renames the temporary file over the original. False when
  // that is refused; the original is then untouched.
  virtual bool Commit() = 0;
};

enum class FileKind { Missing, Regular, Folder, Link, Other };

struct FileStatus {
  FileKind kind = FileKind::Missing;
  uint64_t size = 0;
  bool writable = false;  // this user may change it, and it is not marked read-only
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True when something (file or folder) exists at the path.
  virtual bool Exists(const std::string& path) = 0;
  // True when the path names a file (not a folder).
  virtual bool IsFile(const std::string& path) = 0;
  // Creates the folder and its parents; true when it exists afterwards.
  virtual bool CreateFolders(const std::string& path) = 0;
  // What the path names; with followLinks false a symbolic link reads as
  // FileKind::Link.
  // (The base versions of Status, OpenRead, BeginReplace and FolderWritable
  // are portable stand-ins built on the other operations, for a backend that
  // has no closer native call yet.)
  virtual FileStatus Status(const std::string& path, bool followLinks);
  // Creates a file for writing, never through a symbolic link in the path's
  // last place. exclusive: fails when anything exists there already;
  // otherwise an existing file is emptied. On failure returns null and puts
  // the system's error text in *error.
  virtual std::unique_ptr<WriteFile> Create(const std::string& path, bool exclusive,
                                            std::string* error) = 0;
  // Reads a whole file; on failure false with the system's error text.
  virtual bool ReadAll(const std::string& path, std::string& data, std::string* error) = 0;
  // Opens a regular file (or a link to one) for reading. Opening never
  // waits (a FIFO or device in the file's place is refused, not opened for
  // good), and anything but a regular file is refused with an error text.
  virtual std::unique_ptr<InputFile> OpenRead(const std::string& path, std::string* error);
  // Starts a new version of the regular file at path (a symbolic link is
  // followed: its target is the file replaced, in the target's folder). The
  // temporary file is path + ".000", or a unique name beside it when that is
  // taken, created exclusively, with the original's mode (and owner and
  // group where permitted). Null with the error text when it cannot be made.
  virtual std::unique_ptr<ReplaceFile> BeginReplace(const std::string& path, std::string* error);
  // Names (not paths) of the files in folder matching pattern, hidden
  // entries and folders skipped, sorted. False when the folder cannot be
  // searched (a folder without matches is a success with no names).
  virtual bool Find(const std::string& folder, const std::string& pattern,
                    std::vector<std::string>& names, std::string* error) = 0;
  // Deletes a file; a refused delete is retried once with the file made
  // writable.
  virtual bool Delete(const std::string& path) = 0;
  // Renames from to to, replacing to in one step when it exists.
  virtual bool Move(const std::string& from, const std::string& to) = 0;
  // The folder holding the program's executable file.
  virtual std::string ProgramFolder() = 0;
  // True when this user may create files in the folder.
  virtual bool FolderWritable(const std::string& path);
};

class Environment;

// The folder under which the program keeps its own files ("LogFiles",
// "CorvantaLogFiles"): the program's folder; on POSIX, when that is not
// writable (a copy installed for all users), "$XDG_STATE_HOME/flashwright",
// else "$HOME/.local/state/flashwright".
std::string ProgramDataFolder(FileSystem& fs, Environment& env);

// The machine's file system.
FileSystem& SystemFileSystem();

}  // namespace fw
