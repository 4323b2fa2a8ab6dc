#pragma once
// The process's own command line and the Windows rules for splitting a command-line text
// into arguments.
//
// CommandLineArgs is implemented by platform/posix/cmdline_posix.cpp and
// platform/win32/cmdline_win32.cpp; the splitter is portable (platform/cmdline.cpp).

#include <string>
#include <string_view>
#include <vector>

#include "platform/library.h"  // ExecutablePath, the program's own path

namespace plat {

// The arguments of the running process, argument 0 (the program as it was started) first,
// as Windows-1252 texts.  Windows: GetCommandLineW split by CommandLineToArgvW, converted to
// the ANSI code page.  POSIX: /proc/self/cmdline, converted from UTF-8.  Read once on the
// first call (or taken from SetCommandLineArgsForTest); any thread.
std::vector<std::string> CommandLineArgs();

// Test seam: from now on CommandLineArgs returns args.  Call before anything reads them;
// not synchronised with readers.
void SetCommandLineArgsForTest(std::vector<std::string> args);

// Splits text into arguments the way CommandLineToArgvW does:
// - blanks and tabs outside double quotes separate arguments; runs of them count once;
// - a double quote toggles quoting and is removed;
// - 2n backslashes before a double quote give n backslashes (the quote then toggles);
//   2n+1 backslashes before a double quote give n backslashes and a literal quote;
//   backslashes not followed by a double quote stay as they are;
// - runs of double quotes: a quote that would close quoting and is followed by another quote
//   gives a literal double quote and ends the quoted part (so "a""b" is a"b), and in a longer
//   run every third quote counting from the one that opened the quoted part does the same.
// With first_is_program, the first argument follows the program-name rule of Windows: it runs
// to the next blank or tab, or, when it starts with a double quote, to the next double quote,
// with no backslash processing.  An empty or blank text gives no arguments.
std::vector<std::string> SplitCommandLine(std::string_view text, bool first_is_program);

// The argument quoted so that SplitCommandLine (and CommandLineToArgvW) give it back
// unchanged: as it is when it has no blank, tab or double quote and is not empty, otherwise
// enclosed in double quotes with the backslashes before quotes doubled.
std::string QuoteArgument(std::string_view arg);

}  // namespace plat
