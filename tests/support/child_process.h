// Child processes for end-to-end tests: started on pipes or on a
// pseudo-terminal, their output read until a text shows or a deadline
// passes, waited for with a deadline, and never left running: a child still
// there when its object goes is killed and collected.
//
// Every limit here only keeps a hung child from hanging the test; none is
// close to what a run needs, even on a loaded machine.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fwtest {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The exit code of a child, or 200 + the signal that ended it.
inline int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status); }

// Reads fd onto `out` until `done(out)`, the writer closes its end (or, on a
// pseudo-terminal, the child has gone), or `limit` passes; returns done(out).
// `ended`, when given, tells whether the output came to its end.
inline bool ReadWhileNot(int fd, std::string& out, const std::function<bool(const std::string&)>& done,
                         milliseconds limit, bool* ended = nullptr) {
  if (ended) *ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;  // nothing yet, or interrupted
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // end of output (EIO on a terminal whose child has gone)
      if (ended) *ended = true;
      break;
    }
    out.append(buf, size_t(n));
  }
  return done(out);
}

// Reads until `text` shows at or after `from`.
inline bool ReadUntil(int fd, std::string& out, const std::string& text, size_t from = 0,
                      milliseconds limit = seconds(180)) {
  return ReadWhileNot(
      fd, out, [&](const std::string& o) { return o.find(text, std::min(from, o.size())) != std::string::npos; },
      limit);
}

// Reads until a whole line containing `text` has come.
inline bool ReadUntilLineWith(int fd, std::string& out, const std::string& text, milliseconds limit = seconds(60)) {
  return ReadWhileNot(
      fd, out,
      [&](const std::string& o) {
        size_t at = o.find(text);
        return at != std::string::npos && o.find('\n', at) != std::string::npos;
      },
      limit);
}

// Reads to the end of the output; false when the limit came first.
inline bool ReadToEnd(int fd, std::string& out, milliseconds limit = seconds(300)) {
  bool ended = false;
  ReadWhileNot(
      fd, out, [](const std::string&) { return false; }, limit, &ended);
  return ended;
}

// Collects the child, killing it when it has not ended within `limit`.
// `usage`, when given, receives its resource use (peak memory and so on).
inline int WaitChild(pid_t pid, milliseconds limit = seconds(60), rusage* usage = nullptr) {
  int status = 0;
  rusage ignored{};
  rusage* u = usage ? usage : &ignored;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = ::wait4(pid, &status, WNOHANG, u);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::wait4(pid, &status, 0, u) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return ExitCode(status);
}

// How a child starts. Its standard output (and standard error, unless
// `ownStderr`) goes to a pipe the parent reads.
struct ChildSetup {
  bool keys = false;        // standard input a pipe for the parent to write; else /dev/null
  bool ownStderr = false;   // standard error left as the parent's
  bool searchPath = false;  // argv[0] looked up through PATH
  std::function<void()> inChild;  // runs in the child just before the program starts
};

// A pseudo-terminal: the controlling side kept here, the other side named.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) name_ = ::ptsname(master_);
  }
  ~PseudoTerminal() {
    if (master_ >= 0) ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  bool ok() const { return master_ >= 0 && !name_.empty(); }
  int master() const { return master_; }
  const std::string& name() const { return name_; }

 private:
  int master_ = -1;
  std::string name_;
};

// One child process: started on pipes, or on a pseudo-terminal of its own.
class ChildProcess {
 public:
  ChildProcess() = default;
  // On pipes.
  ChildProcess(std::vector<std::string> argv, const ChildSetup& setup) {
    int out[2], in[2] = {-1, -1};
    if (::pipe(out) != 0) return;
    if (setup.keys && ::pipe(in) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (setup.keys) {
        ::dup2(in[0], 0);
      } else {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      }
      ::dup2(out[1], 1);
      if (!setup.ownStderr) ::dup2(out[1], 2);
      for (int fd : {out[0], out[1], in[0], in[1]})
        if (fd > 2) ::close(fd);
      Exec(argv, setup);
    }
    ::close(out[1]);
    if (setup.keys) ::close(in[0]);
    if (pid_ < 0) {
      ::close(out[0]);
      if (setup.keys) ::close(in[1]);
      return;
    }
    out_ = out[0];
    keys_ = setup.keys ? in[1] : -1;
  }
  // On a pseudo-terminal that becomes its controlling terminal: standard
  // input, output and error. Keys are typed on it; its settings are seen
  // through Attributes().
  struct OnTerminal {};
  ChildProcess(std::vector<std::string> argv, const ChildSetup& setup, OnTerminal) {
    terminal_ = std::make_unique<PseudoTerminal>();
    if (!terminal_->ok()) return;
    const std::string slaveName = terminal_->name();
    slave_ = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;
    ::tcgetattr(slave_, &initial_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int tty = ::open(slaveName.c_str(), O_RDWR);
      ::ioctl(tty, TIOCSCTTY, 0);
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      if (tty > 2) ::close(tty);
      ::close(terminal_->master());
      ::close(slave_);
      Exec(argv, setup);
    }
    if (pid_ < 0) return;
    out_ = ::dup(terminal_->master());
    keys_ = ::dup(terminal_->master());
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    for (int fd : {out_, keys_, slave_})
      if (fd >= 0) ::close(fd);
  }
  ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(out_, o.out_);
    std::swap(keys_, o.keys_);
    std::swap(slave_, o.slave_);
    std::swap(terminal_, o.terminal_);
    std::swap(initial_, o.initial_);
    std::swap(output, o.output);
    return *this;
  }

  bool started() const { return pid_ > 0 && out_ >= 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Whether it has ended (it is still collected by Wait or Finish).
  bool Ended() const {
    if (pid_ <= 0) return true;
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // Reading appends to `output`.
  bool ReadUntil(const std::string& text, size_t from = 0, milliseconds limit = seconds(180)) {
    return out_ >= 0 && fwtest::ReadUntil(out_, output, text, from, limit);
  }
  bool ReadUntilLineWith(const std::string& text, milliseconds limit = seconds(60)) {
    return out_ >= 0 && fwtest::ReadUntilLineWith(out_, output, text, limit);
  }
  // The first line of the output (empty when none came in time).
  std::string FirstLine(milliseconds limit = seconds(60)) {
    if (out_ >= 0) fwtest::ReadUntil(out_, output, "\n", 0, limit);
    size_t end = output.find('\n');
    return end == std::string::npos ? output : output.substr(0, end + 1);
  }
  // Stops reading the output; the child may still write (into nothing).
  void CloseOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // Writes to its standard input (or types on its terminal).
  bool Type(const std::string& keys) const {
    return keys_ >= 0 && ::write(keys_, keys.data(), keys.size()) == ssize_t(keys.size());
  }
  // Ends its standard input.
  void CloseKeys() {
    if (keys_ >= 0) ::close(keys_);
    keys_ = -1;
  }

  // Collects its exit code, killing it when it runs on past `limit`.
  int Wait(milliseconds limit = seconds(60), rusage* usage = nullptr) {
    if (pid_ <= 0) return -1;
    int code = WaitChild(pid_, limit, usage);
    pid_ = -1;
    return code;
  }
  // Sends a signal and collects the exit code.
  int Stop(int sig = SIGTERM, milliseconds limit = seconds(60)) {
    Signal(sig);
    return Wait(limit);
  }
  // Reads the output to its end, then collects the exit code.
  int Finish(milliseconds limit = seconds(300), rusage* usage = nullptr) {
    if (out_ >= 0) ReadToEnd(out_, output, limit);
    CloseOutput();
    return Wait(seconds(60), usage);
  }

  // The terminal's settings as the child left them (on a terminal only).
  termios Attributes() const {
    termios t{};
    if (slave_ >= 0) ::tcgetattr(slave_, &t);
    return t;
  }
  // The terminal's settings before the child started (on a terminal only).
  const termios& InitialAttributes() const { return initial_; }
  // Waits until the child has put its terminal into single-key mode.
  bool WaitForRawMode(milliseconds limit = seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!(Attributes().c_lflag & ICANON)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // After the child has ended on a terminal: reads all it wrote. What it
  // wrote last may still be on its way through the terminal (a kernel worker
  // moves it, not the child's write): a mark written after the child has
  // gone arrives after all of it.
  bool DrainTerminal() {
    const std::string mark = "<end of run>";
    if (slave_ < 0 || ::write(slave_, mark.data(), mark.size()) != ssize_t(mark.size())) return false;
    bool seen = ReadUntil(mark);
    if (size_t at = output.rfind(mark); at != std::string::npos) output.erase(at);
    return seen;
  }

  std::string output;

 private:
  [[noreturn]] static void Exec(std::vector<std::string>& argv, const ChildSetup& setup) {
    if (setup.inChild) setup.inChild();
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (setup.searchPath) ::execvp(args[0], args.data());
    else ::execv(args[0], args.data());
    ::_exit(121);
  }

  pid_t pid_ = -1;
  int out_ = -1, keys_ = -1, slave_ = -1;
  std::unique_ptr<PseudoTerminal> terminal_;
  termios initial_{};
};

// A child on its own pseudo-terminal.
inline ChildProcess StartOnTerminal(std::vector<std::string> argv, const ChildSetup& setup = {}) {
  return ChildProcess(std::move(argv), setup, ChildProcess::OnTerminal{});
}

// unitsim from the build with its standard output on a pipe (standard error
// stays the test's, for its complaints).
inline ChildProcess StartUnitsim(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(FW_BINARY_DIR) + "/unitsim"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildSetup setup;
  setup.ownStderr = true;
  return ChildProcess(std::move(argv), setup);
}

}  // namespace fwtest
