#include "tillboot/args.h"

#include <cstddef>

namespace till::tillboot {
namespace {

// '"' + arg + '"', escaped where the Windows command-line rules would otherwise read the
// argument differently.
void AppendQuoted(std::string& out, const std::string& arg) {
  out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(backslashes + 1, '\\');  // the backslashes doubled, then one for the quote
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  out.append(backslashes, '\\');  // keeps trailing backslashes from escaping the closing quote
  out += "\" ";
}

}  // namespace

std::string BuildArgumentText(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::string();
  std::size_t program = 1;
  while (program < args.size() && args[program].starts_with('-')) ++program;
  if (program == args.size()) program = 1;

  std::string text;
  for (std::size_t i = program + 1; i < args.size(); ++i) AppendQuoted(text, args[i]);
  return text;
}

}  // namespace till::tillboot
