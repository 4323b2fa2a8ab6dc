// POSIX behind platform/spawn.h.  Twin: platform/win32/spawn_win32.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/spawn.h"
#include "platform/posix/oserror_posix.h"

namespace plat {

// Runs a child program with its stdout on a pipe, hands back the output line by line and collects
// the exit code. Start fills pid and out; ReadLine moves bytes from out into pending and cuts
// lines from there; Wait reaps the child and stores exit_code. Once exit_code is set, the pid is
// no longer signalled or waited for, because the system may give it to another process.
struct TChildProcess::TImpl {
  pid_t pid = -1;
  int out = -1;  // read end of the child's stdout
  std::string pending;
  std::optional<int> exit_code;
};

TChildProcess::TChildProcess() : impl_(std::make_unique<TImpl>()) {}

TChildProcess::~TChildProcess() {
  if (impl_->pid > 0 && !impl_->exit_code) {
    Kill();
    Wait(10000);
  }
  if (impl_->out >= 0) close(impl_->out);
}

bool TChildProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Built before fork, because allocating memory in the child is not async-signal-safe. The
  // pointers borrow from program and args, which outlive the exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const long max_fd = sysconf(_SC_OPEN_MAX);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // The child: only async-signal-safe calls until exec.
    dup2(fds[1], STDOUT_FILENO);
    // Nothing else of the parent's (sockets, other pipes) leaks into the child.
    for (long fd = STDERR_FILENO + 1; fd < max_fd && fd < 65536; ++fd) close(static_cast<int>(fd));
    execv(program.c_str(), argv.data());
    // Reached only when execv failed. Start has already returned true or will, so the caller
    // learns of it from exit code 127.
    _exit(127);
  }
  // While the parent held its own write end, read would never report end of file after the child
  // ended.
  close(fds[1]);
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  impl_->pid = pid;
  impl_->out = fds[0];
  return true;
}

bool TChildProcess::ReadLine(std::string& line, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Buffered lines come first, so a line already in pending is returned even with a timeout of 0
    // or after the pipe was closed.
    const std::size_t nl = impl_->pending.find('\n');
    if (nl != std::string::npos) {
      line = impl_->pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      impl_->pending.erase(0, nl + 1);
      return true;
    }
    if (impl_->out < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{impl_->out, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buffer[4096];
    const ssize_t n = RetryEintr([&] { return read(impl_->out, buffer, sizeof buffer); });
    if (n <= 0) {
      // End of file or a read error: out becomes -1, and the next round returns false since
      // pending holds no line end.
      close(impl_->out);
      impl_->out = -1;
      continue;
    }
    impl_->pending.append(buffer, static_cast<std::size_t>(n));
  }
}

bool TChildProcess::RequestTerminate() {
  return impl_->pid > 0 && !impl_->exit_code && kill(impl_->pid, SIGTERM) == 0;
}

std::optional<int> TChildProcess::Wait(int timeout_ms) {
  // A reaped child cannot be waited for again, so later calls answer from the stored code.
  if (impl_->exit_code || impl_->pid <= 0) return impl_->exit_code;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(impl_->pid, &status, WNOHANG);
    if (r == impl_->pid) {
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      impl_->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return impl_->exit_code;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so a timeout of 0 still polls once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void TChildProcess::Kill() {
  if (impl_->pid > 0 && !impl_->exit_code) kill(impl_->pid, SIGKILL);
}

}  // namespace plat
