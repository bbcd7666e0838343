/*
 * Creates the run's log file in the program data folder's LogFiles subfolder and connects it to
 * Output. When the day of the month is past 21, it first deletes old dated logs. Open chooses a
 * free time-stamped name, attaches the log, then writes the argument line and the computer and
 * user names. The clean-up runs under a lock file that is removed on every way out. Close writes a
 * final CR LF and detaches; the destructor only closes and detaches.
 */
#include "frame/log_file.h"

#include "frame/command_line.h"
#include "frame/frame.h"

namespace fw {
namespace {

std::string Two(int n) { return PadDec(n, 2); }

// Removes the clean-up lock on every way out of the clean-up.
class CleanupLock {
 public:
  CleanupLock(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {
    file_ = fs_.Create(path_, true, nullptr);
  }
  ~CleanupLock() {
    if (file_) {
      file_->Close();
      fs_.Delete(path_);
    }
  }
  CleanupLock(const CleanupLock&) = delete;
  CleanupLock& operator=(const CleanupLock&) = delete;
  bool Held() const { return file_ != nullptr; }

 private:
  FileSystem& fs_;
  std::string path_;
  std::unique_ptr<WriteFile> file_;
};

}  // namespace

bool IsOldLogName(const std::string& name, int yy, int mm) {
  const std::string year = "20" + Two(yy);
  // If the name is from another year, it counts as old only after February.
  if (name.compare(0, year.size(), year) != 0) return mm > 2;  // another year: kept in Jan and Feb
  const std::string month = year + "-" + Two(mm);
  if (name.compare(0, month.size(), month) == 0) return false;  // this month
  // Characters 5 and 6 of "YYYY-MM-..." hold the file's month, and names too short for them give
  // month 0. In month 5, a month-2 log (age 3) is old and a month-3 log (age 2) is kept. A later
  // month gives a negative age and is also old.
  int fileMonth = name.size() > 5 ? ParseNumber(name.substr(5, 2)) : 0;
  int age = mm - fileMonth;
  return age > 2 || age < 0;
}

std::string LogFileName(const LocalTime& t) {
  return "20" + Two(t.year - 2000) + "-" + Two(t.month) + "-" + Two(t.day) + " " + Two(t.hour) + "-" +
         Two(t.minute) + "-" + Two(t.second) + ".log";
}

std::string LogFileLine(const std::string& path) {
  std::string line = "   LogFile         : ";
  if (path.size() > 58) {
    // The indent of 21 spaces equals the length of the "   LogFile         : " label, so a path
    // longer than 58 characters continues under its first part.
    line += path.substr(0, 58) + "\r\n" + std::string(21, ' ') + path.substr(58);
  } else {
    line += path;
  }
  return line + "\r\n";
}

std::vector<std::string> LogFile::CleanUp(Frame& frame, const std::string& folder, const LocalTime& now) {
  std::vector<std::string> deleted;
  FileSystem& fs = frame.fs;
  CleanupLock lock(fs, JoinPath(folder, "Cleanup.lck"));
  if (!lock.Held()) return deleted;  // another run is cleaning
  const int yy = now.year - 2000, mm = now.month;
  // Names that fail to delete are skipped on later scans, so the loop cannot pick the same file
  // forever.
  std::set<std::string> undeletable;  // passed over, so the clean-up ends
  // The folder is listed again after each deletion, and deletion stops once a scan finds no old,
  // deletable name.
  for (;;) {
    std::vector<std::string> names;
    std::string error;
    if (!fs.Find(folder, "20*.log", names, &error)) frame.FatalError("Cannot open directory: " + folder);
    const std::string* old = nullptr;
    for (const std::string& name : names) {
      if (!undeletable.count(name) && IsOldLogName(name, yy, mm)) {
        old = &name;
        break;
      }
    }
    if (!old) break;
    const std::string path = JoinPath(folder, *old);
    frame.out.Write(Level::Console, "Deleting old log file: " + path + "\r\n");
    if (fs.Delete(path)) deleted.push_back(*old);
    else undeletable.insert(*old);
  }
  return deleted;
}

void LogFile::Open(const std::vector<std::string>& args) {
  FileSystem& fs = frame_.fs;
  folder_ = JoinPath(ProgramDataFolder(fs, frame_.env), "LogFiles");
  fs.CreateFolders(folder_);
  const LocalTime now = calendar_.Now();
  if (now.day > 21) CleanUp(frame_, folder_, now);
  // Two runs started in the same second would share a name and the later
  // would wipe the earlier's log: the later one takes the next free
  // "-2", "-3"... name instead.
  const std::string base = LogFileName(now);
  std::string error;
  path_ = JoinPath(folder_, base);
  // The base name is tried first. If creation fails because the file exists, the next try uses
  // "-2", then "-3", up to "-99". A failure for any other reason stops the loop.
  for (int n = 2; n <= 99 && !file_; ++n) {
    file_ = fs.Create(path_, true, &error);
    if (!file_ && fs.Exists(path_)) path_ = JoinPath(folder_, base.substr(0, base.size() - 4) + "-" + Dec(n) + ".log");
    else break;
  }
  frame_.out.Write(Level::Console, LogFileLine(path_));
  // If no try succeeded, one more create is made on the last path with false instead of true. Its
  // failure ends the run through FileError.
  if (!file_) file_ = fs.Create(path_, false, &error);
  if (!file_) frame_.FileError("Cannot create file: ", path_, error);
  // The log is attached before the header is written, so LogRaw reaches the file.
  frame_.out.AttachLog(this);
  std::string header;
  for (const std::string& arg : args) header += arg + " ";
  frame_.out.LogRaw(header);
  std::string env = "\r\nCOMPUTERNAME=" + frame_.env.Get("COMPUTERNAME") + "\r\nUSERNAME=" +
                    frame_.env.Get("USERNAME") + "\r\n";
  // Through the log writer only: the header is not shown on the console.
  frame_.out.LogFiltered(env);
}

void LogFile::Put(std::string_view bytes) {
  if (file_) file_->Write(bytes);
}

void LogFile::Close() {
  if (!file_) return;
  file_->Write("\r\n");
  file_->Close();
  file_.reset();
  frame_.out.DetachLog();
}

// Unlike Close, this writes no final CR LF.
LogFile::~LogFile() {
  if (file_) {
    file_->Close();
    frame_.out.DetachLog();
  }
}

}  // namespace fw
