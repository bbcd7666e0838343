#include "frame/parameter_file.h"

#include "frame/frame.h"
#include "platform/stop.h"

namespace fw {
namespace {

constexpr size_t kMaxLine = 32001;
constexpr size_t kChunk = 65536;

// Reads the file line by line in place: a chunk buffer and the line at hand,
// never the whole file. Lines end at CR; LFs are ignored wherever they
// stand; a line is cut after kMaxLine characters and its remainder read as
// the next line. A file larger than kMaxParameterFileBytes, or one that
// fails while it is read, ends the run.
class LineReader {
 public:
  LineReader(Frame& frame, const std::string& path, InputFile& file) : frame_(frame), path_(path), file_(file) {}

  // The next line: text without LFs and CR, raw the bytes it came from
  // (LFs and the ending CR, with the LFs that follow that CR) when keepRaw;
  // endedByCr when a CR ended it. False at the end of the file.
  bool Next(std::string& text, std::string& raw, bool& endedByCr, bool keepRaw) {
    text.clear();
    raw.clear();
    endedByCr = false;
    int c = Get();
    if (c < 0) return false;
    for (;;) {
      if (keepRaw) raw += char(c);
      if (c == '\r') {
        endedByCr = true;
        while (Peek() == '\n') {
          c = Get();
          if (keepRaw) raw += char(c);
        }
        return true;
      }
      if (c != '\n') {
        text += char(c);
        if (text.size() == kMaxLine) return true;
      }
      c = Get();
      if (c < 0) return true;
    }
  }

 private:
  int Peek() {
    if (pos_ == buffer_.size() && !Fill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_]);
  }
  int Get() {
    int c = Peek();
    if (c >= 0) ++pos_;
    return c;
  }
  bool Fill() {
    if (ended_) return false;
    CheckStop();
    buffer_.resize(kChunk);
    std::string error;
    int64_t n = file_.Read(buffer_.data(), buffer_.size(), &error);
    if (n < 0) {
      CheckStop();
      frame_.FileError("Cannot open file: ", path_, error);
    }
    buffer_.resize(size_t(n));
    pos_ = 0;
    total_ += uint64_t(n);
    if (total_ > kMaxParameterFileBytes) TooLarge(frame_, path_);
    ended_ = n == 0;
    return n > 0;
  }

 public:
  [[noreturn]] static void TooLarge(Frame& frame, const std::string& path) {
    frame.FileError("Cannot open file: ", path,
                    "File too large (a parameter file holds at most " + Dec(int64_t(kMaxParameterFileBytes)) +
                        " bytes)");
  }

 private:
  Frame& frame_;
  const std::string& path_;
  InputFile& file_;
  std::string buffer_;
  size_t pos_ = 0;
  uint64_t total_ = 0;
  bool ended_ = false;
};

bool KeyMatches(const std::string& line, const std::string& key) {
  size_t eq = line.find('=');
  std::string_view lineKey = eq == std::string::npos ? std::string_view(line) : std::string_view(line).substr(0, eq);
  return lineKey == key;
}

// Opens an existing parameter file for reading; null when there is none.
// Anything but a regular file (or a link to one), a file too large, or one
// that cannot be opened ends the run.
std::unique_ptr<InputFile> Open(Frame& frame, const std::string& path, FileStatus& status) {
  if (path.empty()) return nullptr;
  status = frame.fs.Status(path, true);
  if (status.kind == FileKind::Missing) return nullptr;
  if (status.size > kMaxParameterFileBytes) LineReader::TooLarge(frame, path);
  std::string error;
  auto file = frame.fs.OpenRead(path, &error);
  if (!file) {
    CheckStop();
    frame.FileError("Cannot open file: ", path, error);
  }
  return file;
}

// A value is written on its key's one line: each line break in it (CR LF,
// CR or LF) becomes one blank, so that no text of a message (a folder name,
// a system's error text) can end the line and start a key of its own.
std::string OneLine(const std::string& value) {
  std::string line;
  line.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
    line += value[i] == '\r' || value[i] == '\n' ? ' ' : value[i];
  }
  return line;
}

[[noreturn]] void Locked(Frame& frame, const std::string& path) {
  frame.out.Write(Level::Console, "\r\nINI File is locked: " + path + "\r\n");
  throw ProgramExit{1};
}

}  // namespace

std::string ReadParameter(Frame& frame, const std::string& path, const std::string& key) {
  FileStatus status;
  auto file = Open(frame, path, status);
  if (!file) return {};
  LineReader reader(frame, path, *file);
  std::string text, raw;
  bool cr = false;
  while (reader.Next(text, raw, cr, false)) {
    if (!KeyMatches(text, key)) continue;
    size_t eq = text.find('=');
    return eq == std::string::npos ? std::string() : text.substr(eq + 1);
  }
  return {};
}

bool ReadBoolParameter(Frame& frame, const std::string& path, const std::string& key) {
  std::string value = ReadParameter(frame, path, key);
  if (value == "1") return true;
  if (value.size() != 4) return false;
  std::string upper;
  for (char c : value) upper += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return upper == "TRUE";
}

void WriteParameter(Frame& frame, const std::string& path, const std::string& key, const std::string& value) {
  if (path.empty()) return;
  FileSystem& fs = frame.fs;
  const std::string entry = key + "=" + OneLine(value) + "\r\n";
  fs.CreateFolders(ParentFolder(path));

  FileStatus status;
  auto in = Open(frame, path, status);
  if (!in) {
    std::string error;
    auto file = fs.Create(path, true, &error);
    if (!file) frame.FileError("Cannot create file: ", path, error);
    bool ok = file->Write(entry);
    if (!file->Close() || !ok) frame.FileError("Cannot create file: ", path, "write failed");
    return;
  }
  // A file marked read-only is not replaced behind its owner's back.
  if (!status.writable) Locked(frame, path);

  // The new version is written beside the old one (beside a link's target)
  // and renamed over it in one step: at every moment the caller's file is
  // either the old or the new version. The temporary file goes again on
  // every way out unless it became the parameter file.
  std::string error;
  auto out = fs.BeginReplace(path, &error);
  if (!out) frame.FileError("Cannot create file: ", path + ".000", error);

  // Lines of the key are replaced; every other line is kept byte for byte
  // (stray LFs, lines the reader cuts) and ends with CR LF, so that a
  // rewrite never merges or splits what the caller wrote.
  LineReader reader(frame, path, *in);
  std::string text, raw;
  bool cr = false, matched = false, any = false, lastMatched = false, lastEnded = true;
  bool ok = true;
  while (reader.Next(text, raw, cr, true)) {
    any = true;
    lastEnded = cr;
    lastMatched = KeyMatches(text, key);
    if (lastMatched) {
      ok = out->Write(entry) && ok;
      matched = true;
      continue;
    }
    // Written lines end with CR LF: a line that ended with CR alone gets its LF.
    if (!raw.empty() && raw.back() == '\r') raw += '\n';
    ok = out->Write(raw) && ok;
  }
  in.reset();
  // A last line without its CR is ended, so that every line of the file
  // ends with CR LF and an appended line stands alone.
  if (any && !lastEnded && !lastMatched) ok = out->Write("\r\n") && ok;
  if (!matched) ok = out->Write(entry) && ok;
  if (!out->Close() || !ok) frame.FileError("Cannot create file: ", out->TempPath(), "write failed");
  if (!out->Commit()) Locked(frame, path);
}

}  // namespace fw
