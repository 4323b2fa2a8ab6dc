#pragma once
// The Win32 backends' way of reporting a failed call as EOSError (platform/file.h).
// Twin: platform/posix/oserror_posix.h.
#include <string>

#include "platform/file.h"
#include "platform/win32/win32.h"

namespace plat {

// The system's text for an error code, without the line end.
inline std::string SystemErrorText(DWORD err) {
  char buf[512];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Throws EOSError naming the operation, the path when there is one, the system's text and the
// error number.
[[noreturn]] inline void ThrowWin32Error(const char* operation, const std::string& path,
                                         DWORD err) {
  std::string message = std::string(operation) + " failed";
  if (!path.empty()) message += " for \"" + path + "\"";
  message += ": " + SystemErrorText(err) + " (error " + std::to_string(err) + ")";
  throw EOSError(message);
}

}  // namespace plat
