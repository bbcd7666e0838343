/*
 * Locates the external Primewright program and runs it as a child process, with an argument vector
 * built from the run's options. ProgramBlankChip hands it the serial port for a blank chip.
 * GetProgrammerFromPrimewright gives it a freshly created transfer file to write a programmer
 * image into, then reads that file back and accepts it only as a complete record stream. Failures
 * on these paths end the run through FatalError or ProgramExit, and the transfer file's owner
 * object removes it on the way out.
 */
#include "update/boot_programmer.h"

#include <string_view>

#include "frame/parameter_file.h"
#include "link/transfer_policy.h"
#include "program/images/record_stream.h"

namespace fw {
namespace {

bool EndsInSeparator(std::string_view folder) {
  // An empty folder counts as unterminated, so FolderPlus("", name) gives the separator followed
  // by name.
  if (folder.empty()) return false;
  char last = folder.back();
#ifdef _WIN32
  // On Windows a trailing ':' also ends a folder, so a bare drive such as "C:" is joined to the
  // name without a separator.
  return last == '\\' || last == '/' || last == ':';
#else
  return last == '/';
#endif
}

std::string FolderPlus(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!EndsInSeparator(folder)) path += kPathSeparator;
  path += name;
  return path;
}

std::string BinFolder(const std::string& home) { return FolderPlus(home, kPrimewrightBinFolder); }

// Removes the transfer file on every way out of the request, the run's end
// through the fatal error or the boot programmer's exit code included.
class TransferFile {
 public:
  explicit TransferFile(FileSystem& fs) : fs_(fs) {}
  TransferFile(const TransferFile&) = delete;
  TransferFile& operator=(const TransferFile&) = delete;
  ~TransferFile() {
    // The path is set before Close, so a file that failed to close is still removed.
    if (!path_.empty()) fs_.Delete(path_);
  }
  // Creates the file exclusively (never through a link planted under its
  // name), trying the next tick values when a name is taken.
  bool Create(Frame& frame, uint32_t ticks, std::string& error) {
    // The tick values ticks, ticks+1 and so on are tried in turn; the uint32_t addition wraps at
    // the top. error keeps the text of the last failed creation.
    for (int attempt = 0; attempt < kBootProgrammerFileNameAttempts; ++attempt) {
      std::string name = PrimewrightTransferFileName(frame, ticks + uint32_t(attempt));
      auto file = fs_.Create(name, true, &error);
      if (!file) continue;
      path_ = name;
      if (!file->Close()) return false;
      return true;
    }
    return false;
  }
  const std::string& path() const { return path_; }

 private:
  FileSystem& fs_;
  std::string path_;
};

}  // namespace

std::string CorvantaHomeFolder(Frame& frame) {
  std::string home = frame.env.Get("CORVANTAPATH");
  // Order of precedence: CORVANTAPATH first, then the parameter file's CorvantaHomeDir, then
  // kDefaultCorvantaHome.
  if (home.empty() && !frame.options.parameterFile.empty())
    home = ReadParameter(frame, frame.options.parameterFile, "CorvantaHomeDir");
  if (home.empty()) home = kDefaultCorvantaHome;
  return home;
}

std::string FindPrimewright(Frame& frame) {
  if (!frame.options.parameterFile.empty()) {
    std::string exe = ReadParameter(frame, frame.options.parameterFile, "PrimewrightEXE");
    // A PrimewrightEXE value is returned as given; only the path built from the home folder is
    // checked to be a file.
    if (!exe.empty()) return exe;
  }
  std::string home = CorvantaHomeFolder(frame);
  std::string path = FolderPlus(BinFolder(home), kPrimewrightProgramName);
  // FatalError ends the run, so a path returned below named an existing file when it was checked.
  if (!frame.fs.IsFile(path)) frame.FatalError("Cannot find Primewright in " + BinFolder(home));
  return path;
}

PrimewrightCommand BuildPrimewrightCommand(const Options& options, const std::string& path,
                                           const std::vector<PrimewrightArgument>& arguments) {
  std::vector<PrimewrightArgument> all = arguments;
  if (options.detailedDebugOn) all.push_back({"-dd"});
  else if (options.debugOn) all.push_back({"-d"});
  all.push_back({"-y"});
  if (options.silent) all.push_back({"-s"});

  PrimewrightCommand command;
  // text is used only for the Debug trace; argv, with the path as its first entry, is what the
  // child receives.
  command.text = "\"" + path + "\"";
  command.argv.push_back(path);
  // With debugOn set, silent off and the arguments {"COM3"}, {"-l"}, {"-s"}, text becomes "<path>"
  // COM3 -l -s -d -y.
  for (const auto& a : all) {
    command.text += ' ';
    command.text += a.quoted ? "\"" + a.text + "\"" : a.text;
    // The child takes an argument vector: each argument whole, never
    // re-read by a shell, whatever blanks or quotes it holds.
    if (command.argv.size() < kPrimewrightMaxArguments) command.argv.push_back(a.text);
  }
  // Once argv reaches kPrimewrightMaxArguments entries it stops growing, while text keeps every
  // argument.
  return command;
}

std::vector<std::string> SplitCommandLine(const std::string& line, std::size_t limit) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  // Only spaces separate tokens. At most limit tokens are returned, and the rest of the line is
  // ignored.
  while (tokens.size() < limit) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    if (line[i] == '"') {
      std::size_t close = line.find('"', i + 1);
      // A quoted token keeps its quotes, and an unclosed quote runs to the end of the line: a "b
      // c" d gives a, "b c" and d.
      i = close == std::string::npos ? line.size() : close + 1;
    } else {
      while (i < line.size() && line[i] != ' ') ++i;
    }
    tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

void RunPrimewright(Frame& frame, Processes& processes, const std::string& path,
                    const std::vector<PrimewrightArgument>& arguments) {
  PrimewrightCommand command = BuildPrimewrightCommand(frame.options, path, arguments);
  frame.out.Write(Level::Debug, "-- execute " + command.text + "\r\n");
  frame.out.Write(Level::Console, "\r\n");
  int exitCode = 0;
  std::string error;
  if (!processes.Run(path, command.argv, exitCode, &error))
    frame.FatalError("FAILURE - cannot run Primewright: " + path);
  if (exitCode == 0) return;
  frame.out.Write(Level::Always, "Primewright returned an error: " + Dec(exitCode) + "\r\n");
  frame.PauseForKey();
  // A code the system cannot pass on as a failure (none above 0) still ends
  // the run as one.
  throw ProgramExit{exitCode > 0 ? exitCode : 1};
}

void ProgramBlankChip(Frame& frame, Processes& processes, SerialLink& link) {
  std::string path = FindPrimewright(frame);
  std::vector<PrimewrightArgument> arguments = {{"COM" + Dec(link.PortNumber)}, {"-l"}, {"-s"}};
  // The port is closed while the child runs so Primewright can open the same COM port. It is
  // reopened only after the child returns exit code 0, since any other code throws.
  link.ClosePort();
  RunPrimewright(frame, processes, path, arguments);
  link.OpenPort();
}

std::string PrimewrightTransferFileName(Frame& frame, uint32_t ticks) {
  std::string temp = frame.env.Get("TEMP");
#ifndef _WIN32
  // No temporary folder named: the system's own rather than the root.
  if (temp.empty()) temp = "/tmp";
#endif
  // The name is the folder, a fixed prefix, Hex8 of the ticks and ".tmp", so each ticks value
  // gives its own name.
  return FolderPlus(temp, "Flashwirght" + Hex8(ticks) + ".tmp");
}

std::string PrimewrightProgrammerRequest(const std::string& file, const UnitInfo& unit) {
  return "-g" + file + ";mcu=" + Dec(unit.McuType) + ",bootversion=" + Dec(unit.BootLoaderVersion) +
         ",bootflags=" + Hex2(unit.BootFlags) + ",unitflags=" + Hex2(unit.SoftwareFlags) +
         ",cardnumber=" + Hex4(uint16_t(unit.CardNumber)) + ",buffersize=" + Dec(unit.BufferSize);
}

bool GetProgrammerFromPrimewright(Frame& frame, Processes& processes, const UnitInfo& unit, uint8_t* buffer,
                                  std::size_t capacity, std::size_t& size) {
  size = 0;
  std::string path = FindPrimewright(frame);
  TransferFile transfer(frame.fs);
  std::string error;
  if (!transfer.Create(frame, frame.clock.Ticks(), error))
    frame.FatalError("Cannot create the file for Primewright's programmer: " +
                     PrimewrightTransferFileName(frame, frame.clock.Ticks()) + " (" + error + ")");
  // The request goes as one quoted argument: the trace shows it in quotes and the child gets it
  // whole.
  RunPrimewright(frame, processes, path, {{PrimewrightProgrammerRequest(transfer.path(), unit), true}});

  const std::string& name = transfer.path();
  FileStatus status = frame.fs.Status(name, false);
  // Anything but a regular file under the name, a missing file included, ends the run.
  if (status.kind != FileKind::Regular)
    frame.FatalError("Primewright left no programmer in " + name);
  auto file = frame.fs.OpenRead(name, &error);
  if (!file) frame.FatalError("Cannot read the programmer from Primewright: " + name + " (" + error + ")");
  // Reads until end of file or until the buffer is full; a short read just goes round the loop
  // again.
  while (size < capacity) {
    int64_t got = file->Read(reinterpret_cast<char*>(buffer) + size, capacity - size, &error);
    if (got < 0) frame.FatalError("Cannot read the programmer from Primewright: " + name + " (" + error + ")");
    if (got == 0) break;
    size += std::size_t(got);
  }
  if (size == 0) frame.FatalError("Primewright left an empty programmer in " + name);

  images::RecordStream stream({buffer, size});
  images::StreamRecord record;
  images::RecordStream::Step step = stream.ReadHeader() ? stream.Next(record) : images::RecordStream::Step::Error;
  while (step == images::RecordStream::Step::Record) step = stream.Next(record);
  // The bytes must parse as a header and records through an End step, and End must fall exactly at
  // the last byte read.
  if (step != images::RecordStream::Step::End || stream.offset() != size)
    frame.FatalError("Primewright's programmer is not a valid image: " +
                     std::string(step == images::RecordStream::Step::End ? "bytes follow the end marker"
                                                                         : images::Describe(stream.error())));
  // Every failure above ends the run, so reaching here means buffer[0..size) holds a nonempty
  // image that parsed through to its end marker.
  return true;
}

}  // namespace fw
