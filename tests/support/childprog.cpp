// childprog: a small program for the tests that start processes.  It prints every argument it
// was given (as the platform layer reads its command line), one per line, and then does
// what its options ask.  Options are recognised anywhere among the arguments:
//
//   --out FILE         write the lines to FILE (created or emptied) instead of stdout
//   --print-cwd        one more line: "cwd=" and the current directory
//   --hold-mutex NAME  take the named mutex, print "held", and never release it
//   --wait-quit MS     print "ready", then wait up to MS for the quit request of
//                      TProcess::PostQuit; print "quit" or "no quit"
//   --ignore-quit      SIGTERM does not end the program (on Windows it has no message queue,
//                      so a quit request cannot reach it anyway); prints "ignoring"
//   --hold-quit        accept quit requests but never look at them (the request waits in the
//                      message queue on Windows, as a blocked signal on POSIX); print "ready"
//   --sleep MS         sleep before ending
//   --exit N           end with exit code N (default 0)
//
// The last line, printed just before the program ends normally, is "end".
// Started without any argument, as the module loader runs a tool, it only appends "ran" to the
// file <its own path>.ran and ends with exit code 0, printing nothing.
// Lines are written as bytes and end in LF; each is flushed at once.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmdline.h"
#include "platform/fileops.h"
#include "platform/library.h"
#include "platform/namedmutex.h"
#include "platform/process.h"

namespace {

std::FILE* out = stdout;

void Line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

std::uint32_t Number(const std::vector<std::string>& args, std::size_t i) {
  return i < args.size() ? static_cast<std::uint32_t>(std::strtoul(args[i].c_str(), nullptr, 10))
                         : 0;
}

}  // namespace

int main() {
  const std::vector<std::string> all = plat::CommandLineArgs();
  const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());

  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--out") {
      out = std::fopen(args[i + 1].c_str(), "wb");
      if (out == nullptr) return 99;
    }
  }
  if (args.empty()) {
    std::ofstream(plat::ExecutablePath() + ".ran", std::ios::app | std::ios::binary) << "ran\n";
    return 0;
  }
  for (const std::string& a : args) Line(a);

  std::uint32_t exit_code = 0;
  std::uint32_t sleep_ms = 0;
  std::uint32_t wait_quit_ms = 0;
  bool wait_quit = false;
  bool hold_quit = false;
  std::string mutex_name;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--print-cwd") Line("cwd=" + plat::CurrentDirectory());
    if (args[i] == "--ignore-quit") {
      std::signal(SIGTERM, SIG_IGN);
      Line("ignoring");
    }
    if (args[i] == "--hold-quit") hold_quit = true;
    if (args[i] == "--exit") exit_code = Number(args, i + 1);
    if (args[i] == "--sleep") sleep_ms = Number(args, i + 1);
    if (args[i] == "--hold-mutex" && i + 1 < args.size()) mutex_name = args[i + 1];
    if (args[i] == "--wait-quit") {
      wait_quit = true;
      wait_quit_ms = Number(args, i + 1);
    }
  }

  if (!mutex_name.empty()) {
    // Never destroyed: the mutex stays owned until the process ends.
    static plat::TNamedMutex* mutex = new plat::TNamedMutex(mutex_name);
    const plat::MutexWait r = mutex->Wait(60000);
    Line(r == plat::MutexWait::kAcquired || r == plat::MutexWait::kAbandoned ? "held" : "not held");
  }
  if (wait_quit) {
    plat::AcceptQuitRequests();
    Line("ready");
    Line(plat::WaitForQuitRequest(wait_quit_ms) ? "quit" : "no quit");
  }
  if (hold_quit) {
    plat::AcceptQuitRequests();
    Line("ready");
  }
  if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  Line("end");
  if (out != stdout) std::fclose(out);
  // std::exit keeps the full 32 bits on Windows; POSIX keeps the low 8.
  std::exit(static_cast<int>(exit_code));
}
