/*
 * Splits a relative name into parts and refuses it at the first rule it breaks. CheckRelativeName
 * scans the bytes of the whole name, then looks at its two ends, then walks the parts from left to
 * right, so the order of the tests decides which verdict a name with several faults gets. The work
 * is on text alone and the file system is not asked.
 */
#include "common/loader/pathnames.h"

#include <algorithm>
#include <array>

#include "platform/text.h"

namespace till {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The parameter is unsigned because a plain char may be signed: 0xF3 would then be negative and
// count as below 0x20.
bool IsBadCharacter(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '<':
    case '>':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

// An empty part also gives true, so the caller has to drop empty parts first.
bool IsDotsAndSpaces(std::string_view part) {
  return std::all_of(part.begin(), part.end(), [](char c) { return c == '.' || c == ' '; });
}

// The digits Windows takes after COM and LPT: 0 to 9 and, in Windows-1252, the superscript
// 1, 2 and 3.
bool IsPortDigit(char c) {
  return (c >= '0' && c <= '9') || c == '\xB9' || c == '\xB2' || c == '\xB3';
}

TRelativeName Refuse(TNameVerdict verdict) { return TRelativeName{verdict, {}}; }

}  // namespace

bool IsDeviceName(std::string_view part) {
  // Only the text before the first dot counts: "CON .txt" gives "CON " and, once the blank is
  // gone, "CON".
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = plat::UpperAscii(base);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kPlain.begin(), kPlain.end(), upper) != kPlain.end()) return true;
  // The size test keeps "COM10" an ordinary name, since it has five bytes.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         IsPortDigit(upper[3]);
}

TRelativeName CheckRelativeName(std::string_view name) {
  for (char c : name) {
    if (IsBadCharacter(static_cast<unsigned char>(c))) return Refuse(TNameVerdict::kBadCharacter);
    if (c == ':') return Refuse(TNameVerdict::kDriveOrStream);
  }
  // A lone "\" matches both tests and gets kAbsolute, as the front is looked at first.
  if (!name.empty() && IsSeparator(name.front())) return Refuse(TNameVerdict::kAbsolute);
  if (!name.empty() && IsSeparator(name.back())) return Refuse(TNameVerdict::kFolder);

  TRelativeName result;
  std::size_t start = 0;
  // With <= an empty name still gets one pass, which finds an empty part; after the last part
  // start is size + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    // Moves on before the tests below, because their continue would otherwise repeat the same part
    // forever.
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Refuse(TNameVerdict::kParentFolder);
    // Has to come before the trailing test, which ".. " would match too.
    if (IsDotsAndSpaces(part)) return Refuse(TNameVerdict::kDotsOnly);
    if (part.back() == '.' || part.back() == ' ') return Refuse(TNameVerdict::kTrailingDotOrSpace);
    if (IsDeviceName(part)) return Refuse(TNameVerdict::kDeviceName);
    result.parts.emplace_back(part);
  }
  if (result.parts.empty()) return Refuse(TNameVerdict::kEmpty);
  result.verdict = TNameVerdict::kOk;
  return result;
}

const char* NameVerdictText(TNameVerdict verdict) {
  switch (verdict) {
    case TNameVerdict::kOk:
      return "ok";
    case TNameVerdict::kEmpty:
      return "an empty name";
    case TNameVerdict::kTooLong:
      return "a name longer than 255 bytes";
    case TNameVerdict::kBadCharacter:
      return "a control or wildcard character";
    case TNameVerdict::kDriveOrStream:
      return "a ':' (drive letter or stream)";
    case TNameVerdict::kAbsolute:
      return "an absolute or network path";
    case TNameVerdict::kParentFolder:
      return "a '..' part";
    case TNameVerdict::kDotsOnly:
      return "a part made of dots and spaces";
    case TNameVerdict::kTrailingDotOrSpace:
      return "a part ending in a dot or a space";
    case TNameVerdict::kDeviceName:
      return "a device name";
    case TNameVerdict::kFolder:
      return "a folder name";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

}  // namespace till
