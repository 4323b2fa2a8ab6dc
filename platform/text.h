#pragma once
// Text conversions between the station's ANSI code page (Windows-1252), in which the system
// keeps all its texts, and UTF-8, which POSIX terminals and toolkits expect.

#include <string>

namespace plat {

std::string AnsiToUtf8(const std::string& ansi);
// Characters outside Windows-1252 become '?'.
std::string Utf8ToAnsi(const std::string& utf8);

}  // namespace plat
