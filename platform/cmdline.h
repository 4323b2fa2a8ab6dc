#pragma once
// The process's own command line and the Windows rules for splitting a command-line text
// into arguments.
//
// CommandLineArgs is implemented by platform/posix/cmdline_posix.cpp and
// platform/win32/cmdline_win32.cpp; the splitter is portable (platform/cmdline.cpp).

#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The arguments of the running process, argument 0 (the program as it was started) first,
// as Windows-1252 texts.  Windows: GetCommandLineW split by CommandLineToArgvW, converted to
// the ANSI code page.  POSIX: /proc/self/cmdline, converted from UTF-8.  Read once on the
// first call (or taken from SetCommandLineArgsForTest); any thread.
std::vector<std::string> CommandLineArgs();

// Test seam: from now on CommandLineArgs returns args.  Call before anything reads them;
// not synchronised with readers.
void SetCommandLineArgsForTest(std::vector<std::string> args);

// The full path of the running executable (GetModuleFileName; /proc/self/exe on POSIX),
// Windows-1252.  Throws EOSError (platform/file.h) when the system cannot tell.
std::string ExecutablePath();

// Splits text into arguments the way CommandLineToArgvW does:
// - blanks and tabs outside double quotes separate arguments; runs of them count once;
// - a double quote toggles quoting and is removed;
// - 2n backslashes before a double quote give n backslashes (the quote then toggles);
//   2n+1 backslashes before a double quote give n backslashes and a literal quote;
//   backslashes not followed by a double quote stay as they are;
// - inside quotes, "" gives a literal double quote, and so does every third quote of a run.
// With first_is_program, the first argument follows the program-name rule of Windows: it runs
// to the next blank or tab, or, when it starts with a double quote, to the next double quote,
// with no backslash processing.  An empty or blank text gives no arguments.
std::vector<std::string> SplitCommandLine(std::string_view text, bool first_is_program);

// The argument quoted so that SplitCommandLine (and CommandLineToArgvW) give it back
// unchanged: as it is when it has no blank, tab or double quote and is not empty, otherwise
// enclosed in double quotes with the backslashes before quotes doubled.
std::string QuoteArgument(std::string_view arg);

}  // namespace plat
