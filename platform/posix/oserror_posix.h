#pragma once
// The POSIX backends' way of reporting a failed call as EOSError (platform/file.h), and their
// one retry of calls interrupted by a signal (EINTR).
// Twin: platform/win32/oserror_win32.h.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file.h"

namespace plat {

// Calls call() again for as long as it fails (-1) with EINTR; returns its last result, with
// errno as that call left it.  For calls whose restart is the same call (not for a wait whose
// time-out must shrink).
template <typename Call>
auto RetryEintr(Call&& call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r == -1 && errno == EINTR);
  return r;
}

// Throws EOSError naming the operation, the path when there is one, errno's text and number.
[[noreturn]] inline void ThrowErrno(const char* operation, const std::string& path, int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string message = std::string(operation) + " failed";
  if (!path.empty()) message += " for \"" + path + "\"";
  message += ": " + std::string(text) + " (error " + std::to_string(err) + ")";
  throw EOSError(message);
}

}  // namespace plat
