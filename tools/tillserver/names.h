#pragma once
// File names as clients send them, and the decision whether tillserver serves them.
//
// A requested name is a relative path in the station's code page with "\" between folders
// ("apps\tillprep.exe"); "/" is taken as a separator too, as Windows does.  A name is served only
// when every part of it stays below the served root folder.  Refused (with the verdict named):
//
// | name                                     | verdict        |
// |------------------------------------------|----------------|
// | empty, "\" or "."                        | kEmpty         |
// | longer than kMaxRequestName bytes        | kTooLong       |
// | a byte below 0x20 (NUL included), 0x7F,  | kBadCharacter  |
// |   or one of < > " | ? *                  |                |
// | a ":" anywhere (drive letter, stream)    | kDriveOrStream |
// | two leading separators (\\host\share),   | kAbsolute      |
// |   or a leading "/"                       |                |
// | a ".." part                              | kParentFolder  |
// | a part of only dots and spaces ("...")   | kDotsOnly      |
// | a device name part (CON, NUL, COM1, ...) | kDeviceName    |
// | a trailing separator (names a folder)    | kFolder        |
//
// One leading "\" names the top of the served tree: the loader asks for "\apps\x" when a file
// lives outside its own folder, and tillserver serves it as "apps\x".  Empty parts between
// separators and "." parts are dropped ("apps\\.\x" is "apps\x").  Symbolic links are checked
// by the file service once the name has passed here.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace till::tillserver {

// The longest name the file request block can carry.
inline constexpr std::size_t kMaxRequestName = 255;

enum class TNameVerdict {
  kOk,
  kEmpty,
  kTooLong,
  kBadCharacter,
  kDriveOrStream,
  kAbsolute,
  kParentFolder,
  kDotsOnly,
  kDeviceName,
  kFolder,
};

struct TResolvedName {
  TNameVerdict verdict = TNameVerdict::kEmpty;
  // When verdict is kOk: the folders and the file name, in order, in the station's code page.
  std::vector<std::string> parts;
};

TResolvedName ResolveRequestName(std::string_view name);

// A short English phrase for logs ("a '..' part").
const char* VerdictText(TNameVerdict verdict);

// The name with every byte below 0x20 or at 0x7F shown as '?', so that it can be echoed in a
// refusal text or a log line.
std::string PrintableName(std::string_view name);

}  // namespace till::tillserver
