/*
 * Checks the text conversions and the case functions against fixed byte strings. The tables run
 * each row in both directions, so a mapping that works only one way fails, and the row's name in
 * the message tells which one broke. Broken UTF-8 has its own test, since it cannot be turned back
 * into its source.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

struct TextCase {
  const char* name;
  std::string ansi;
  std::string utf8;
};

// Every row must survive the round trip, so only texts whose characters all exist in the code page
// belong here.
TEST(Text, AnsiAndUtf8BothWays) {
  const TextCase cases[] = {
      {"ascii", "Socket aberto", "Socket aberto"},
      {"latin letters", "N\xE3o foi poss\xEDvel", "N\xC3\xA3o foi poss\xC3\xADvel"},
      {"euro sign from the 0x80 row", "\x80", "\xE2\x82\xAC"},
      {"c-cedilla and a-acute", "endere\xE7o j\xE1", "endere\xC3\xA7o j\xC3\xA1"},
      {"byte the code page leaves undefined", "\x81", "\xC2\x81"},
      {"empty", "", ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8) << c.name;
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi) << c.name;
  }
}

TEST(Text, Utf8OutsideTheCodePageAndBrokenSequences) {
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"), "?");       // a CJK character
  EXPECT_EQ(Utf8ToAnsi("a\xC3"), "a?");             // cut short
  EXPECT_EQ(Utf8ToAnsi("\xC3(x"), "?(x");           // bad continuation
  // The literal is split because a hex escape takes all hex digits that follow, and b is one.
  EXPECT_EQ(Utf8ToAnsi("\xFF" "b"), "?b");          // invalid lead byte
}

TEST(Text, LetterCaseOfOneByte) {
  struct CaseCase {
    const char* name;
    char lower;
    char upper;
  };
  const CaseCase cases[] = {
      {"ASCII letter", 'q', 'Q'},
      {"c-cedilla", '\xE7', '\xC7'},
      {"a-tilde", '\xE3', '\xC3'},
      {"s-caron from the 0x80 row", '\x9A', '\x8A'},
      {"y-diaeresis", '\xFF', '\x9F'},
  };
  for (const CaseCase& c : cases) {
    EXPECT_EQ(AnsiUpper(c.lower), c.upper) << c.name;
    EXPECT_EQ(AnsiLower(c.upper), c.lower) << c.name;
    // A byte already in the wanted case must come back unchanged.
    EXPECT_EQ(AnsiUpper(c.upper), c.upper) << c.name;
    EXPECT_EQ(AnsiLower(c.lower), c.lower) << c.name;
  }
  // Bytes without two forms stay: digits, the division and multiplication signs, sharp s.
  for (char c : {'7', '\xF7', '\xD7', '\xDF', '\x80'}) {
    EXPECT_EQ(AnsiUpper(c), c);
    EXPECT_EQ(AnsiLower(c), c);
  }
}

}  // namespace
}  // namespace plat
