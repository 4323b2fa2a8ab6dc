// libFuzzer target for the scanner.
//
// Input: byte 0 picks the configuration (bit 0: digits end identifiers; bit 1: the parser's
// symbols and identifier characters; bit 2: "(*" "*)" and "--" comments; bit 3: "$" is a
// symbol; bit 4: "&" is the hex prefix; bit 5: no identifier break; bit 6: two keywords); the
// rest is the text.  Every token must lie inside the text, tokens must come in order, the scan
// must end within one step per character, and a bookmark taken halfway must replay the same
// tokens.  Duplicated keywords are the only expected exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/expr/Scanner.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct TSeen {
  std::uint8_t kind;
  std::int32_t start;
  std::int32_t length;
  std::uint16_t keyword;
  friend bool operator==(const TSeen&, const TSeen&) = default;
};

std::vector<TSeen> ScanAll(till::TSequentialScanner& s, std::size_t limit) {
  std::vector<TSeen> seen;
  till::TScanToken t;
  while (s.NextToken(t)) {
    seen.push_back({t.kind, t.start, t.length, t.keyword_index});
    Check(seen.size() <= limit);
  }
  Check(s.AtEnd());
  Check(!s.NextToken(t));
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t config = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  till::TSequentialScanner s;
  s.SetDigitsInIdent((config & 1) == 0);
  if (config & 2) {
    s.SetSymbols("()=><,;-+\\/*[]");
    s.SetIdentChars("_.:");
  }
  if (config & 4) {
    s.SetBlockOpen("(*");
    s.SetBlockClose("*)");
    s.SetLineComment("--");
  }
  if (config & 8) s.SetSymbols("$<");
  if (config & 16) s.SetHexPrefix("&");
  if (config & 32) s.SetIdentBreak("");
  if (config & 64) s.SetKeywords({"and", "Begin"});
  s.SetText(text);

  const std::vector<TSeen> all = ScanAll(s, text.size() + 1);
  std::int32_t previous_end = 0;
  for (const TSeen& t : all) {
    Check(t.kind >= till::tkBlockComment && t.kind <= till::tkLineComment && t.kind != till::tkEnd);
    Check(t.start >= 0 && t.length >= 0);
    Check(static_cast<std::size_t>(t.start) + static_cast<std::size_t>(t.length) <= text.size());
    Check(t.start >= previous_end);  // tokens never overlap
    previous_end = t.start + t.length;
  }

  // Rewind to the middle token and replay.
  s.Reset();
  s.SetSignAllowed(true);
  till::TScanToken t;
  const std::size_t half = all.size() / 2;
  for (std::size_t i = 0; i < half; ++i) Check(s.NextToken(t));
  const till::TScannerBookmark mark = s.SaveBookmark();
  const std::vector<TSeen> rest = ScanAll(s, text.size() + 1);
  s.RestoreBookmark(mark);
  Check(ScanAll(s, text.size() + 1) == rest);
  Check(rest.size() == all.size() - half);
  return 0;
}
