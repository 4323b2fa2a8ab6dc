#pragma once
// Text conversions between the station's ANSI code page (Windows-1252), in which the system
// keeps all its texts, and UTF-8, which POSIX terminals and toolkits expect.

#include <string>
#include <string_view>

namespace plat {

std::string AnsiToUtf8(const std::string& ansi);
// Characters outside Windows-1252 become '?'.
std::string Utf8ToAnsi(const std::string& utf8);

// Letter case of one Windows-1252 byte: the ASCII letters and the accented letters that have
// both forms in the code page (à and À,  and , ÿ and ...); other bytes stay.
char AnsiUpper(char c);
char AnsiLower(char c);

// Upper case of the ASCII letters a to z only; every other byte stays.  Keys of the system's
// name lookups compare this way.
inline char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string UpperAscii(std::string_view text);
bool SameTextAscii(std::string_view a, std::string_view b);

}  // namespace plat
