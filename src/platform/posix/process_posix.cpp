/*
 * Runs a program to its end and reports how it ended: the child is spawned with this process's
 * environment and waited for through signal interruptions. When a stop is requested during the
 * wait, the child gets SIGTERM and is reaped before the stop is checked.
 */
#include <cerrno>
#include <cstring>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/posix/posix_platform.h"
#include "platform/stop.h"

extern char** environ;

namespace fw {

bool PosixProcesses::Run(const std::string& program, const std::vector<std::string>& args, int& exitCode,
                         std::string* error) {
  std::vector<std::string> copies = args;
  // With no arguments given, argv[0] is the program path itself.
  if (copies.empty()) copies.push_back(program);
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    if (error) *error = std::strerror(rc);
    return false;
  }
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) {
      if (StopRequested()) {
        // The run ends: take the child down with it rather than leave it behind.
        ::kill(pid, SIGTERM);
        // Reap the child so none is left behind; EINTR from further signals only retries the wait.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        CheckStop();
      }
      continue;
    }
    if (error) *error = std::strerror(errno);
    return false;
  }
  // A child killed by signal 15 reports 143, the shell's convention; a status that is neither exit
  // nor signal gives -1.
  if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) exitCode = 128 + WTERMSIG(status);
  else exitCode = -1;
  return true;
}

}  // namespace fw
