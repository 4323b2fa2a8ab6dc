#pragma once
// The POSIX backends' way of reporting a failed call as EOSError (platform/file.h).
// Twin: platform/win32/oserror_win32.h.
#include <cstring>
#include <string>

#include "platform/file.h"

namespace plat {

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
