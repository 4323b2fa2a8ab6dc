// Win32 behind platform/cmdline.h.  Twin: platform/posix/cmdline_posix.cpp.
#include "platform/cmdline.h"
#include "platform/win32/win32_shell.h"

namespace plat {

namespace {

// With length -1 the count includes the terminating zero, so 1 means an empty text and 0 a failed
// call; both give an empty string. The zero is written into the buffer and then cut off.
std::string WideToAnsi(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

}  // namespace

std::vector<std::string> ReadNativeCommandLineArgs() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return {};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(WideToAnsi(argv[i]));
  // The array and its strings are one block, so this single call frees them all, after the last
  // conversion.
  LocalFree(argv);
  return args;
}

}  // namespace plat
