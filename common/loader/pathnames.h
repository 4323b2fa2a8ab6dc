#pragma once
// The rule for relative file names that come from a package or a client: dependency names and
// their local paths, patch names, ZIP entries, and the names stations ask tillserver for.  A
// name passes only when every part of it stays below the folder it is taken relative to and
// names an ordinary file there on every platform (a package is published once for all
// stations, Windows ones included).  "\" and "/" both separate parts.  Refused, with the
// verdict named:
//
// | name                                         | verdict              |
// |----------------------------------------------|----------------------|
// | empty, or only "." and empty parts           | kEmpty               |
// | a byte below 0x20 (NUL included), 0x7F,      | kBadCharacter        |
// |   or one of < > " | ? *                      |                      |
// | a ":" anywhere (drive letter, stream)        | kDriveOrStream       |
// | a leading "\" or "/" (root, \\host\share)    | kAbsolute            |
// | a ".." part                                  | kParentFolder        |
// | a part of only dots and spaces ("...", ".. ")| kDotsOnly            |
// | a part ending in "." or " " (Windows drops   | kTrailingDotOrSpace  |
// |   them: "x.exe." is "x.exe")                 |                      |
// | a device name part, with or without an       | kDeviceName          |
// |   extension (CON, PRN, AUX, NUL, COM0-9,     |                      |
// |   LPT0-9, also with the digits 1, 2, 3 in    |                      |
// |   superscript, CONIN$, CONOUT$)              |                      |
// | a trailing separator (names a folder)        | kFolder              |
//
// Empty parts between separators and "." parts are dropped ("a\\.\b" is "a\b").  Names are
// Windows-1252 bytes; letter case is not looked at except for device names.  kTooLong is
// tillserver's (the request block's limit), never given by CheckRelativeName.

#include <string>
#include <string_view>
#include <vector>

namespace till {

enum class TNameVerdict {
  kOk,
  kEmpty,
  kTooLong,
  kBadCharacter,
  kDriveOrStream,
  kAbsolute,
  kParentFolder,
  kDotsOnly,
  kTrailingDotOrSpace,
  kDeviceName,
  kFolder,
};

struct TRelativeName {
  TNameVerdict verdict = TNameVerdict::kEmpty;
  // When verdict is kOk: the folders and the file name, in order.
  std::vector<std::string> parts;
};

// The verdict on name by the table above, with its parts when it passes.
TRelativeName CheckRelativeName(std::string_view name);

// True for a part that Windows opens as a device whatever extension follows ("nul.txt",
// "COM1.~tmp"), letters in any case.
bool IsDeviceName(std::string_view part);

// A short English phrase for logs and messages ("a '..' part").
const char* NameVerdictText(TNameVerdict verdict);

}  // namespace till
