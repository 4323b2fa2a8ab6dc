#pragma once
// File names as clients send them, and the decision whether tillserver serves them.
//
// A requested name is a relative path in the station's code page with "\" between folders
// ("apps\tillprep.exe"); "/" is taken as a separator too, as Windows does.  A name is served
// only when it passes the rule the loader applies to the names it places
// (common/loader/pathnames.h, CheckRelativeName), after two rules of the request's own:
//
// | name                                     | verdict        |
// |------------------------------------------|----------------|
// | longer than kMaxRequestName bytes        | kTooLong       |
// | one leading "\" (then the rest is taken) | as the rest    |
//
// One leading "\" names the top of the served tree: the loader asks for "\apps\x" when a file
// lives outside its own folder, and tillserver serves it as "apps\x"; two leading separators
// (\\host\share) or a leading "/" stay absolute and are refused.  Symbolic links are checked
// by the file service once the name has passed here.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/loader/pathnames.h"

namespace till::tillserver {

// The longest name the file request block can carry.
inline constexpr std::size_t kMaxRequestName = 255;

using till::TNameVerdict;
using TResolvedName = till::TRelativeName;

TResolvedName ResolveRequestName(std::string_view name);

// A short English phrase for logs ("a '..' part").
inline const char* VerdictText(TNameVerdict verdict) { return NameVerdictText(verdict); }

// The name with every byte below 0x20 or at 0x7F shown as '?', so that it can be echoed in a
// refusal text or a log line.
std::string PrintableName(std::string_view name);

}  // namespace till::tillserver
