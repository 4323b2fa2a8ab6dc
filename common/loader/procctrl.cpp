#include "common/loader/procctrl.h"

#include "platform/namedmutex.h"  // kWaitInfinite

namespace till {

TProcess::TProcess(const std::string& program, const std::vector<std::string>& args,
                   bool idle_priority, const TProcessStartOptions& options)
    : program_(program),
      parameters_(BuildParameters(args)),
      idle_priority_(idle_priority),
      options_(options) {
  Start();
}

TProcess::~TProcess() {
  if (terminate_on_destroy_ && process_.IsValid()) {
    try {
      Terminate(terminate_timeout_, true);
    } catch (...) {
      // A destructor never throws; the handles are closed below either way.
    }
  }
}

std::string TProcess::BuildParameters(const std::vector<std::string>& args) {
  std::string text = " ";
  for (const std::string& arg : args) {
    if (arg.empty()) continue;
    text += '"';
    text += arg;
    text += "\" ";
  }
  return text;
}

std::string TProcess::BuildCommandLine(const std::string& program, const std::string& parameters) {
  if (program.find(' ') == std::string::npos) return program + parameters;
  return '"' + program + '"' + parameters;
}

void TProcess::Start() {
  plat::TProcessOptions options;
  options.inherit_handles = true;
  options.hidden = options_.hidden;
  options.idle_priority = idle_priority_;
  options.std_output_path = options_.std_output;
  try {
    process_ = plat::TProcess::Create(BuildCommandLine(program_, parameters_), options);
  } catch (const plat::EOSError&) {
    throw ProcessException(kErrCanNotCreateProcess);
  }
}

plat::ProcessWait TProcess::WaitFor(std::uint32_t milliseconds) {
  return process_.Wait(milliseconds);
}

void TProcess::Terminate(std::uint32_t milliseconds, bool force) {
  // The request may not be deliverable (no message queue yet, already ended); the wait below
  // decides either way.
  process_.PostQuit();
  if (process_.Wait(milliseconds) == plat::ProcessWait::kSignalled) return;
  if (!force) throw ProcessException(kErrProcessNotResponding);
  // Ending is asynchronous on Windows: wait so that the exit code is there on return.
  if (process_.Terminate(kForcedExitCode)) process_.Wait(plat::kWaitInfinite);
}

}  // namespace till
