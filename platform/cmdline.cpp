// The command-line splitter and the store of the process's arguments behind
// platform/cmdline.h.  The backends read the arguments: platform/posix/cmdline_posix.cpp and
// platform/win32/cmdline_win32.cpp.
#include "platform/cmdline.h"

#include <mutex>
#include <optional>
#include <utility>

namespace plat {

// Defined by the backend: the process's arguments as the system holds them.
std::vector<std::string> ReadNativeCommandLineArgs();

namespace {

std::mutex args_mutex;
std::optional<std::vector<std::string>> args_store;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> CommandLineArgs() {
  std::lock_guard<std::mutex> lock(args_mutex);
  if (!args_store) args_store = ReadNativeCommandLineArgs();
  return *args_store;
}

void SetCommandLineArgsForTest(std::vector<std::string> args) {
  std::lock_guard<std::mutex> lock(args_mutex);
  args_store = std::move(args);
}

std::vector<std::string> SplitCommandLine(std::string_view s, bool first_is_program) {
  std::vector<std::string> args;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && IsBlank(s[i])) ++i;
  if (i == n) return args;

  if (first_is_program) {
    // The program ends at the next blank, or when quoted at the next quote: no escapes.
    std::string program;
    if (s[i] == '"') {
      ++i;
      while (i < n && s[i] != '"') program += s[i++];
      if (i < n) ++i;
    } else {
      while (i < n && !IsBlank(s[i])) program += s[i++];
    }
    args.push_back(std::move(program));
    while (i < n && IsBlank(s[i])) ++i;
    if (i == n) return args;
  }

  std::string current;
  int quotes = 0;               // 1 inside a quoted part; counts a run of quotes up to 3
  std::size_t backslashes = 0;  // backslashes just copied into current
  while (i < n) {
    const char c = s[i];
    if (IsBlank(c) && quotes == 0) {
      args.push_back(std::move(current));
      current.clear();
      while (i < n && IsBlank(s[i])) ++i;
      backslashes = 0;
      if (i == n) return args;
      continue;
    }
    if (c == '\\') {
      current += c;
      ++backslashes;
      ++i;
      continue;
    }
    if (c == '"') {
      if (backslashes % 2 == 0) {
        // 2n backslashes: n of them stay, the quote toggles.
        current.resize(current.size() - backslashes / 2);
        ++quotes;
      } else {
        // 2n+1 backslashes: n of them stay, then a literal quote.
        current.resize(current.size() - backslashes / 2 - 1);
        current += '"';
      }
      ++i;
      backslashes = 0;
      while (i < n && s[i] == '"') {
        if (++quotes == 3) {
          current += '"';
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
      continue;
    }
    current += c;
    backslashes = 0;
    ++i;
  }
  args.push_back(std::move(current));
  return args;
}

std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others stay single.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote every backslash is doubled.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace plat
