#include "tools/tillserver/names.h"

namespace till::tillserver {

TResolvedName ResolveRequestName(std::string_view name) {
  if (name.size() > kMaxRequestName) return TResolvedName{TNameVerdict::kTooLong, {}};
  // "\x" is the top of the served tree; "\\x" and "\/x" stay absolute.
  if (name.size() >= 1 && name[0] == '\\' &&
      (name.size() == 1 || (name[1] != '\\' && name[1] != '/'))) {
    name.remove_prefix(1);
  }
  return CheckRelativeName(name);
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
