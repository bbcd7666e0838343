// The log file: one per run in the folder "LogFiles" beside the program,
// named by the local date and time, every line stamped with the
// milliseconds since it was opened. Old logs are cleaned up on days 22 to
// 31 of a month by the one run that holds "Cleanup.lck".
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame/output.h"
#include "platform/calendar.h"
#include "platform/file_system.h"

namespace fw {

class Frame;

// Whether a log file name ("20yy-mm-dd hh-mi-ss.log") is old enough to be
// deleted, for the current two-digit year yy and month mm.
bool IsOldLogName(const std::string& name, int yy, int mm);

// "20yy-mm-dd hh-mi-ss.log" for the time.
std::string LogFileName(const LocalTime& time);

// The console line that shows the log file's name: 58 characters at most
// after the label, the rest on a second line indented by 21 blanks.
std::string LogFileLine(const std::string& path);

class LogFile : public LogSink {
 public:
  LogFile(Frame& frame, Calendar& calendar) : frame_(frame), calendar_(calendar) {}
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Folder, clean-up, name, creation and header; ends the run when the file
  // cannot be created. args are the program's arguments, argument 0 included.
  void Open(const std::vector<std::string>& args);
  // Final CR LF, closed; nothing when not open.
  void Close();

  bool IsOpen() const { return file_ != nullptr; }
  const std::string& Path() const { return path_; }
  const std::string& Folder() const { return folder_; }

  void Put(std::string_view bytes) override;

  // Deletes old logs from folder unless another run holds the lock.
  // Returns the names deleted.
  static std::vector<std::string> CleanUp(Frame& frame, const std::string& folder, const LocalTime& now);

 private:
  Frame& frame_;
  Calendar& calendar_;
  std::unique_ptr<WriteFile> file_;
  std::string path_;
  std::string folder_;
};

}  // namespace fw
