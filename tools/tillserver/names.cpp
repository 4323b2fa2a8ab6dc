#include "tools/tillserver/names.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace till::tillserver {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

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

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Windows opens a device for these names whatever extension follows ("nul.txt").
bool IsDeviceName(std::string_view part) {
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = UpperAscii(base);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kPlain.begin(), kPlain.end(), upper) != kPlain.end()) return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      upper[3] >= '0' && upper[3] <= '9') {
    return true;
  }
  return false;
}

bool IsDotsAndSpaces(std::string_view part) {
  return std::all_of(part.begin(), part.end(), [](char c) { return c == '.' || c == ' '; });
}

TResolvedName Refuse(TNameVerdict verdict) { return TResolvedName{verdict, {}}; }

}  // namespace

TResolvedName ResolveRequestName(std::string_view name) {
  if (name.size() > kMaxRequestName) return Refuse(TNameVerdict::kTooLong);
  for (char c : name) {
    if (IsBadCharacter(static_cast<unsigned char>(c))) return Refuse(TNameVerdict::kBadCharacter);
    if (c == ':') return Refuse(TNameVerdict::kDriveOrStream);
  }
  if (!name.empty() && name[0] == '/') return Refuse(TNameVerdict::kAbsolute);
  if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) {
    return Refuse(TNameVerdict::kAbsolute);
  }
  if (!name.empty() && name[0] == '\\') name.remove_prefix(1);
  if (!name.empty() && IsSeparator(name.back())) return Refuse(TNameVerdict::kFolder);

  TResolvedName result;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Refuse(TNameVerdict::kParentFolder);
    if (IsDotsAndSpaces(part)) return Refuse(TNameVerdict::kDotsOnly);
    if (IsDeviceName(part)) return Refuse(TNameVerdict::kDeviceName);
    result.parts.emplace_back(part);
  }
  if (result.parts.empty()) return Refuse(TNameVerdict::kEmpty);
  result.verdict = TNameVerdict::kOk;
  return result;
}

const char* VerdictText(TNameVerdict verdict) {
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
    case TNameVerdict::kDeviceName:
      return "a device name";
    case TNameVerdict::kFolder:
      return "a folder name";
  }
  return "?";
}

std::string PrintableName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

}  // namespace till::tillserver
