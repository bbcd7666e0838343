#include <windows.h>

#include "platform/stop.h"
#include "platform/win32/win32_platform.h"

namespace fw {
namespace {

constexpr DWORD kChildWaitSliceMs = 50;  // a stop request is seen this soon while the child runs

// One argument as the C runtime's parser reads it back: quoted when it holds
// a blank, a tab or a quote (or is empty), with backslashes doubled only
// where they precede a quote.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace

std::string QuoteCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // Argument 0 is always quoted (a program path may hold blanks); it cannot
  // hold a quote.
  std::string line = "\"" + (args.empty() ? program : args[0]) + "\"";
  for (size_t i = 1; i < args.size(); ++i) line += " " + QuoteArgument(args[i]);
  return line;
}

bool Win32Processes::Run(const std::string& program, const std::vector<std::string>& args, int& exitCode,
                         std::string* error) {
  std::string line = QuoteCommandLine(program, args);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    if (error) *error = SystemErrorText(GetLastError());
    return false;
  }
  CloseHandle(info.hThread);
  for (;;) {
    DWORD w = WaitForSingleObject(info.hProcess, kChildWaitSliceMs);
    if (w == WAIT_OBJECT_0) break;
    if (w != WAIT_TIMEOUT) {
      if (error) *error = SystemErrorText(GetLastError());
      CloseHandle(info.hProcess);
      return false;
    }
    if (StopRequested()) {
      // The run ends: take the child down with it rather than leave it behind.
      TerminateProcess(info.hProcess, 1);
      WaitForSingleObject(info.hProcess, INFINITE);
      CloseHandle(info.hProcess);
      CheckStop();
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  exitCode = int(code);
  return true;
}

}  // namespace fw
