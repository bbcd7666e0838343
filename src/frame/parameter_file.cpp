#include "frame/parameter_file.h"

#include <vector>

#include "frame/frame.h"

namespace fw {
namespace {

constexpr size_t kMaxLine = 32001;

// One line of the file as the reader sees it, with the bytes it came from.
struct Line {
  std::string text;  // the line: LFs dropped, no CR
  size_t begin = 0;  // raw bytes [begin, end) including LFs and the ending CR
  size_t end = 0;
};

// Lines end at CR; LFs are ignored wherever they stand; a line is cut
// after kMaxLine characters and its remainder read as the next line.
std::vector<Line> SplitLines(const std::string& data) {
  std::vector<Line> lines;
  Line line;
  bool open = false;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (!open) {
      line = Line{};
      line.begin = i;
      open = true;
    }
    if (c == '\n') continue;
    if (c == '\r') {
      line.end = i + 1;
      // The LFs right after the CR belong to this line's end.
      while (line.end < data.size() && data[line.end] == '\n') ++line.end;
      i = line.end - 1;
      lines.push_back(std::move(line));
      open = false;
      continue;
    }
    line.text += c;
    if (line.text.size() == kMaxLine) {
      line.end = i + 1;
      lines.push_back(std::move(line));
      open = false;
    }
  }
  if (open) {
    line.end = data.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

bool KeyMatches(const std::string& line, const std::string& key) {
  size_t eq = line.find('=');
  std::string_view lineKey = eq == std::string::npos ? std::string_view(line) : std::string_view(line).substr(0, eq);
  return lineKey == key;
}

// Reads the file; a file that exists but cannot be read ends the run.
bool Load(Frame& frame, const std::string& path, std::string& data) {
  if (path.empty() || !frame.fs.Exists(path)) return false;
  std::string error;
  if (!frame.fs.ReadAll(path, data, &error)) frame.FileError("Cannot open file: ", path, error);
  return true;
}

}  // namespace

std::string ReadParameter(Frame& frame, const std::string& path, const std::string& key) {
  std::string data;
  if (!Load(frame, path, data)) return {};
  for (const Line& line : SplitLines(data)) {
    if (!KeyMatches(line.text, key)) continue;
    size_t eq = line.text.find('=');
    return eq == std::string::npos ? std::string() : line.text.substr(eq + 1);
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
  const std::string entry = key + "=" + value + "\r\n";
  fs.CreateFolders(ParentFolder(path));

  std::string data;
  if (!Load(frame, path, data)) {
    std::string error;
    auto file = fs.Create(path, false, &error);
    if (!file) frame.FileError("Cannot create file: ", path, error);
    bool ok = file->Write(entry);
    if (!file->Close() || !ok) frame.FileError("Cannot create file: ", path, "write failed");
    return;
  }

  // Lines of the key are replaced; every other line is kept byte for byte
  // (stray LFs, lines the reader cuts) and ends with CR LF, so that a
  // rewrite never merges or splits what the caller wrote.
  std::string result;
  result.reserve(data.size() + entry.size());
  bool matched = false;
  const std::vector<Line> lines = SplitLines(data);
  for (const Line& line : lines) {
    if (KeyMatches(line.text, key)) {
      result += entry;
      matched = true;
    } else {
      result.append(data, line.begin, line.end - line.begin);
      // Written lines end with CR LF: a line that ended with CR alone gets its LF.
      if (line.end > line.begin && data[line.end - 1] == '\r') result += '\n';
    }
  }
  // A last line without its CR is ended, so that every line of the file
  // ends with CR LF and an appended line stands alone.
  if (!lines.empty() && !KeyMatches(lines.back().text, key) &&
      data.find('\r', lines.back().begin) == std::string::npos)
    result += "\r\n";
  if (!matched) result += entry;

  // Write the whole new file beside the old one, then rename it over the
  // old one in one step: at every moment the caller's file is either the
  // old or the new version.
  const std::string temp = path + ".000";
  std::string error;
  auto file = fs.Create(temp, false, &error);
  if (!file) frame.FileError("Cannot create file: ", temp, error);
  bool ok = file->Write(result);
  if (!file->Close() || !ok) frame.FileError("Cannot create file: ", temp, "write failed");
  if (!fs.Move(temp, path)) {
    std::string text = "\r\nINI File is locked: " + path + "\r\n";
    frame.out.Write(Level::Console, text);
    throw ProgramExit{1};
  }
}

}  // namespace fw
