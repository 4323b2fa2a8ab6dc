// POSIX behind platform/process.h.  Twin: platform/win32/process_win32.cpp.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/cmdline.h"
#include "platform/fileops.h"
#include "platform/posix/oserror_posix.h"
#include "platform/process.h"
#include "platform/text.h"

// Starts child processes with posix_spawn and follows them to their end through waitpid. Create
// and ShellStart both fill a TSpawnSetup, call its Spawn and hand the new id to a TImpl. Wait,
// ExitCode, PostQuit and Terminate go through TImpl::Poll first, which collects the exit status
// once and remembers it. On the receiving side AcceptQuitRequests blocks SIGTERM, the signal
// PostQuit sends, and WaitForQuitRequest then takes it from the pending signals; they must be
// called in that order.
extern char** environ;

namespace plat {

// status means something once reaped is set, and terminate_code once terminated is set.
struct TProcess::TImpl {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  bool terminated = false;  // ended by Terminate's SIGKILL
  std::uint32_t terminate_code = 0;

  // Collects the exit status when the child has ended; true when it has.  Throws EOSError.
  bool Poll() {
    // After waitpid has collected the child, the system may give its id to another process, so the
    // id must not be used again.
    if (reaped) return true;
    for (;;) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
        return true;
      }
      if (r == 0) return false;
      if (errno != EINTR) ThrowErrno("Waiting for the process", std::string(), errno);
    }
  }
};

namespace {

// posix_spawn's attributes and file actions, destroyed with the object.
class TSpawnSetup {
 public:
  TSpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    // The child starts with every signal at its default and none blocked, as a new Windows
    // process would, whatever this process did with them.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
    if (out_fd_ >= 0) close(out_fd_);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;

  void Apply(const TProcessOptions& options) {
    if (options.idle_priority) {
      sched_param param{};
      param.sched_priority = 0;
      posix_spawnattr_setschedpolicy(&attr_, SCHED_IDLE);
      posix_spawnattr_setschedparam(&attr_, &param);
      flags_ |= POSIX_SPAWN_SETSCHEDULER;
    }
    if (!options.std_output_path.empty()) {
      const std::string native = AnsiToUtf8(options.std_output_path);
      // Opened here and not in the child, so that a failure carries its errno and path. The copy
      // that dup2 makes for the child does not have close-on-exec and stays open.
      out_fd_ = RetryEintr(
          [&] { return open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
      if (out_fd_ < 0) ThrowErrno("Opening the standard output", options.std_output_path, errno);
      posix_spawn_file_actions_adddup2(&actions_, out_fd_, STDOUT_FILENO);
    }
    // File actions run in the order they were added, so this must follow the dup2: out_fd_ is
    // usually 3 or higher and would already be closed. Descriptors 0, 1 and 2 stay open.
    if (!options.inherit_handles) posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  // The change happens in the child before the program starts, so a relative program path would be
  // looked up from the new folder. ShellStart therefore makes such a path absolute first.
  void ChangeFolder(const std::string& folder) {
    posix_spawn_file_actions_addchdir_np(&actions_, AnsiToUtf8(folder).c_str());
  }

  // Starts the program; args[0] is the program.  Returns its id.  Throws EOSError.
  pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<std::string> native;
    for (const std::string& a : args) native.push_back(AnsiToUtf8(a));
    std::vector<char*> argv;
    // argv points into native, so native must be complete before the first pointer is taken: a
    // later push_back could move the strings.
    for (std::string& a : native) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags_));
    pid_t pid = -1;
    const bool search = native[0].find('/') == std::string::npos;
    const int err = search ? posix_spawnp(&pid, argv[0], &actions_, &attr_, argv.data(), environ)
                           : posix_spawn(&pid, argv[0], &actions_, &attr_, argv.data(), environ);
    // posix_spawn returns the error number and does not report it in errno.
    if (err != 0) ThrowErrno("Creating the process", args[0], err);
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  int flags_ = 0;
  int out_fd_ = -1;
};

bool IsOpenVerb(const std::string& verb) {
  if (verb.empty()) return true;
  if (verb.size() != 4) return false;
  std::string lower = verb;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "open";
}

}  // namespace

TProcess::TProcess() = default;
TProcess::TProcess(std::unique_ptr<TImpl> impl) : impl_(std::move(impl)) {}
TProcess::TProcess(TProcess&& other) noexcept = default;

TProcess& TProcess::operator=(TProcess&& other) noexcept {
  if (this != &other) {
    TProcess old(std::move(*this));  // its destructor deals with the process held so far
    impl_ = std::move(other.impl_);
  }
  return *this;
}

TProcess::~TProcess() {
  // waitpid takes -1 and 0 as groups of children, so an id that was not set must not get that far.
  if (!impl_ || impl_->pid <= 0) return;
  try {
    if (impl_->Poll()) return;
    // Still running: a helper thread collects it when it ends, so that no zombie stays.
    const pid_t pid = impl_->pid;
    std::thread([pid] {
      int status;
      (void)RetryEintr([&] { return waitpid(pid, &status, 0); });
    }).detach();
  } catch (...) {
    // Not our child any more, or no thread to spare: nothing left to do.
  }
}

TProcess TProcess::Create(const std::string& command_line, const TProcessOptions& options) {
  const std::vector<std::string> args = SplitCommandLine(command_line, true);
  if (args.empty() || args[0].empty()) {
    throw EOSError("Creating the process failed: the command line names no program");
  }
  TSpawnSetup setup;
  setup.Apply(options);
  auto impl = std::make_unique<TImpl>();
  impl->pid = setup.Spawn(args);
  return TProcess(std::move(impl));
}

bool TProcess::IsValid() const { return impl_ != nullptr; }

// Precondition here and for the methods below: IsValid(), as they use impl_ unchecked. A
// moved-from object is not valid.
std::uint32_t TProcess::Id() const { return static_cast<std::uint32_t>(impl_->pid); }

// Polls with growing pauses of 1, 2, 4, 8, 16 and then 20 ms. The state is checked before the
// deadline, so a timeout of 0 still looks once. With 5 ms the sleeps are about 1, 2 and then the 2
// that are left.
ProcessWait TProcess::Wait(std::uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_ms == kWaitInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (impl_->Poll()) return ProcessWait::kSignalled;
    const Clock::time_point now = Clock::now();
    if (!forever && now >= deadline) return ProcessWait::kTimedOut;
    std::this_thread::sleep_for(forever ? pause : std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Nothing while the child runs. exit(3) gives 3; a child ended by SIGTERM, number 15, gives 128 +
// 15 = 143, as a shell reports it.
std::optional<std::uint32_t> TProcess::ExitCode() {
  if (!impl_->Poll()) return std::nullopt;
  const int status = impl_->status;
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // The child may have ended by itself between Terminate's Poll and its kill, which still
    // succeeds on an uncollected child. The signal check keeps the child's real exit status in
    // that case.
    if (impl_->terminated && WTERMSIG(status) == SIGKILL) return impl_->terminate_code;
    return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return std::nullopt;
}

bool TProcess::PostQuit() {
  try {
    if (impl_->Poll()) return false;
  } catch (const EOSError&) {
    return false;
  }
  // An uncollected child keeps its id, so after the Poll above the signal cannot reach an
  // unrelated process.
  return kill(impl_->pid, SIGTERM) == 0;
}

bool TProcess::Terminate(std::uint32_t exit_code) {
  try {
    if (impl_->Poll()) return false;
  } catch (const EOSError&) {
    return false;
  }
  if (kill(impl_->pid, SIGKILL) != 0) return false;
  impl_->terminated = true;
  impl_->terminate_code = exit_code;
  return true;
}

TProcess ShellStart(const std::string& path, const std::string& verb, const std::string& parameters,
                    const std::string& folder, ShowMode) {
  if (!IsOpenVerb(verb)) {
    throw EOSError("Starting \"" + path + "\" failed: the verb \"" + verb +
                   "\" is not supported here");
  }
  // Like the shell, a relative path names a file of the caller's current directory (before
  // the child changes to its working folder); a bare name not found there is searched in PATH.
  std::string program = path;
  // With the current directory /home/u, "tools/run" becomes "/home/u/tools/run". "ls" is extended
  // like this if a file of that name exists there, and otherwise stays bare for Spawn to search.
  if (!path.empty() && path[0] != '/' &&
      (path.find('/') != std::string::npos || FileExists(path))) {
    program = JoinPath(CurrentDirectory(), path);
  }
  if (program.find('/') != std::string::npos) {
    struct stat st;
    if (stat(AnsiToUtf8(program).c_str(), &st) != 0)
      ThrowErrno("Starting the program", path, errno);
    // Documents would need a viewer chosen by the desktop; only programs are started here.
    if (!S_ISREG(st.st_mode)) ThrowErrno("Starting the program", path, ENOEXEC);
  }
  std::vector<std::string> args{program};
  for (std::string& a : SplitCommandLine(parameters, false)) args.push_back(std::move(a));
  TSpawnSetup setup;
  if (!folder.empty()) setup.ChangeFolder(folder);
  auto impl = std::make_unique<TProcess::TImpl>();
  impl->pid = setup.Spawn(args);
  return TProcess(std::move(impl));
}

// The mask belongs to the calling thread and is inherited by threads it starts later, so call this
// before starting others: a thread that leaves SIGTERM unblocked could receive it, and the default
// action ends the process.
void AcceptQuitRequests() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForQuitRequest(std::uint32_t timeout_ms) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int r;
    if (timeout_ms == kWaitInfinite) {
      r = sigwaitinfo(&set, nullptr);
    } else {
      const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{};
      // With 2.5 s left, ns is 2500000000, which splits into 2 s and 500000000 ns.
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      r = sigtimedwait(&set, nullptr, &ts);
    }
    if (r == SIGTERM) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace plat
