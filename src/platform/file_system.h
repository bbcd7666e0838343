// The file system as the program uses it: existence, folders, exclusive
// creation, search by pattern, delete, move, and the program's own folder.
// Paths are plain strings with the platform's separator (kPathSeparator).
#pragma once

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

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True when something (file or folder) exists at the path.
  virtual bool Exists(const std::string& path) = 0;
  // True when the path names a file (not a folder).
  virtual bool IsFile(const std::string& path) = 0;
  // Creates the folder and its parents; true when it exists afterwards.
  virtual bool CreateFolders(const std::string& path) = 0;
  // Creates a file for writing. exclusive: fails when it exists already;
  // otherwise an existing file is emptied. On failure returns null and puts
  // the system's error text in *error.
  virtual std::unique_ptr<WriteFile> Create(const std::string& path, bool exclusive,
                                            std::string* error) = 0;
  // Reads a whole file; on failure false with the system's error text.
  virtual bool ReadAll(const std::string& path, std::string& data, std::string* error) = 0;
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
};

// The machine's file system.
FileSystem& SystemFileSystem();

}  // namespace fw
