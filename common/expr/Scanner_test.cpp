/*
 * Feeds texts to a TSequentialScanner and checks the tokens it gives back. The plain cases are
 * rows of a table: each row configures a fresh scanner, Scan flattens the token stream into one
 * string, and that is compared with the expected one. The other tests check what a single stream
 * cannot show, such as positions, changed keywords, comparisons and bookmarks. Settings are made
 * before SetText, because keywords, the hex prefix and the identifier break take effect there.
 */
#include "common/expr/Scanner.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/util/GHash.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

// A kind outside the enum becomes "?", so it shows up as a text mismatch in the failing row.
const char* KindName(std::uint8_t kind) {
  switch (kind) {
    case tkBlockComment:
      return "bc";
    case tkEnd:
      return "end";
    case tkOther:
      return "oth";
    case tkHexNumber:
      return "hex";
    case tkIdentifier:
      return "id";
    case tkInteger:
      return "int";
    case tkKeyword:
      return "kw";
    case tkReal:
      return "real";
    case tkSymbol:
      return "sym";
    case tkString:
      return "str";
    case tkOperator:
      return "op";
    case tkLineComment:
      return "lc";
  }
  return "?";
}

// The whole token stream as "kind:text" items separated by blanks; keywords add their index.
std::string Scan(TCustomScanner& s, const std::string& text) {
  s.SetText(text);
  std::string out;
  TScanToken t;
  int guard = 0;
  while (s.NextToken(t)) {
    if (!out.empty()) out += ' ';
    out += KindName(t.kind);
    if (t.kind == tkKeyword) out += std::to_string(t.keyword_index);
    out += ':' + s.TokenText(t);
    // Turns a scanner that stops advancing into a failed comparison instead of an endless loop.
    // For the same reason a text of more than 10000 tokens cannot go through here.
    if (++guard > 10000) return "(no end)";
  }
  EXPECT_TRUE(s.AtEnd()) << text;
  EXPECT_FALSE(s.NextToken(t)) << "the end stays the end: " << text;
  return out;
}

struct TScanCase {
  const char* name;
  // Runs before SetText, so that settings taken there, such as the hex prefix, apply to the row's
  // text.
  std::function<void(TSequentialScanner&)> configure;
  std::string text;
  std::string tokens;
};

void Defaults(TSequentialScanner&) {}
// The expression parser's configuration.
void ExprLike(TSequentialScanner& s) {
  // With < = > in the symbol set the comparison operators come out one character at a time: "<="
  // gives sym:< sym:=, not op:<=. The signs are symbols too, yet "(-5" still ends in the single
  // number -5, because a sign is allowed there.
  s.SetSymbols("()=><,;-+\\/*[]");
  s.SetIdentChars("_.:");
}

class ScannerTokens : public ::testing::TestWithParam<TScanCase> {};

TEST_P(ScannerTokens, Stream) {
  TSequentialScanner s;
  GetParam().configure(s);
  EXPECT_EQ(Scan(s, GetParam().text), GetParam().tokens);
}

// A blank inside a token adds to the separating blank: "$ 1" gives the token "$ " and then 1,
// hence two blanks in the expected text. A comment or string still open at the end of the text
// yields no token. The row with a NUL passes the lengths 3 and 15, because a plain literal would
// end at the NUL.
const TScanCase kScanCases[] = {
    // identifiers, DigitsInIdent, IdentBreak
    {"digits_continue_identifier", Defaults, "abc1 x", "id:abc1 id:x"},
    {"digits_off", [](TSequentialScanner& s) { s.SetDigitsInIdent(false); }, "abc1",
     "id:abc int:1"},
    {"ident_break_splits", Defaults, "ab#cd", "id:ab oth:# id:cd"},
    {"ident_break_as_first_char", [](TSequentialScanner& s) { s.SetIdentChars("#"); }, "#ab#cd x#",
     "id:#ab id:#cd id:x id:#"},
    {"ident_break_empty_none",
     [](TSequentialScanner& s) {
       s.SetIdentChars("#");
       s.SetIdentBreak("");
     },
     "ab#cd", "id:ab#cd"},
    {"extra_ident_chars", ExprLike, "a.b x_y t:f", "id:a.b id:x_y id:t:f"},
    // numbers
    {"integer_real", Defaults, "12 1.5 0 007", "int:12 real:1.5 int:0 int:007"},
    {"dot_then_letter", Defaults, "1.e", "int:1 oth:. id:e"},
    {"no_exponent", Defaults, "1e5", "int:1 id:e5"},
    {"leading_zero_fraction", Defaults, "0.25 0.", "real:0.25 real:0."},
    {"hex_forms", Defaults, "0x1F $1f 0XaB", "hex:0x1F hex:$1f hex:0XaB"},
    {"hex_prefix_then_blank", Defaults, "$ 1", "oth:$  int:1"},
    {"hex_prefix_at_end", Defaults, "a $", "id:a"},
    {"hex_prefix_custom", [](TSequentialScanner& s) { s.SetHexPrefix("&H"); }, "&1F $1F",
     "hex:&1F oth:$ int:1 id:F"},
    {"hex_prefix_symbol_stands_alone", [](TSequentialScanner& s) { s.SetSymbols("$"); },
     "$1F $ 0x1F", "sym:$ int:1 id:F sym:$ hex:0x1F"},
    // signs
    {"sign_at_start", ExprLike, "-5", "int:-5"},
    {"sign_after_identifier", ExprLike, "a-5", "id:a sym:- int:5"},
    {"sign_after_paren_comma", ExprLike, "(-5,+6)", "sym:( int:-5 sym:, int:+6 sym:)"},
    {"sign_after_number", ExprLike, "1-2", "int:1 sym:- int:2"},
    {"sign_after_operator", ExprLike, "a=-1 a<>-1 a<=-1",
     "id:a sym:= int:-1 id:a sym:< sym:> int:-1 id:a sym:< sym:= int:-1"},
    {"sign_after_other_char", Defaults, "a--1", "id:a oth:- int:-1"},
    {"sign_not_before_letter", ExprLike, "(-b", "sym:( sym:- id:b"},
    // strings
    {"quoted_strings", Defaults, "'a b' \"c\nd\" ''", "str:a b str:c\nd str:"},
    {"doubled_quote_is_two_strings", Defaults, "'it''s'", "str:it str:s"},
    {"single_quote_stops_at_line_break", Defaults, "'ab\ncd'", "oth:'ab id:cd"},
    {"unterminated_single_quote_at_end", Defaults, "x 'abc", "id:x"},
    {"unterminated_double_quote_at_end", Defaults, "x \"a\nb", "id:x"},
    // symbols and operators
    {"operators_without_symbols", Defaults, "< <= <> = > >= | || <<",
     "op:< op:<= op:<> op:= op:> op:>= op:| op:|| op:< op:<"},
    {"operators_as_symbols", ExprLike, "<=<>", "sym:< sym:= sym:< sym:>"},
    {"other_characters", Defaults, "a+b;\x01\xe7", "id:a oth:+ id:b oth:; oth:\x01 oth:\xe7"},
    {"nul_byte_is_a_character", Defaults, std::string("a\0b", 3),
     std::string("id:a oth:\0 id:b", 15)},
    // comments
    {"line_comment", Defaults, "a // x\nb", "id:a lc:// x\n id:b"},
    {"line_comment_at_end", Defaults, "a // x", "id:a"},
    {"line_comment_before_symbol", ExprLike, "1 / 2 // c\r3", "int:1 sym:/ int:2 lc:// c\r int:3"},
    {"block_comment", Defaults, "a{ x }b", "id:a bc: x  id:b"},
    {"nested_block_comment", Defaults, "{a{b}c}d", "bc:a{b}c id:d"},
    {"unterminated_block_comment", Defaults, "a {x{y}", "id:a"},
    {"custom_comments",
     [](TSequentialScanner& s) {
       // Nesting works with two-character delimiters too: the inner pair raises and lowers the
       // depth, so the body runs on to the outer closer. The braces lose their meaning and come
       // out as tkOther.
       s.SetLineComment("--");
       s.SetBlockOpen("(*");
       s.SetBlockClose("*)");
     },
     "a (* (* b *) *) -- c\n{d}", "id:a bc: (* b *)  lc:-- c\n oth:{ id:d oth:}"},
    {"comments_disabled",
     [](TSequentialScanner& s) {
       s.SetLineComment("");
       s.SetBlockOpen("");
     },
     "//{", "oth:/ oth:/ oth:{"},
    {"empty_and_blank", Defaults, " \t\r\n ", ""},
};

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ScannerTokens, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Scanner, TokenPositionsCoverStringAndCommentBodies) {
  TSequentialScanner s;
  // Offsets count from 0: the quote is at 3 and cd at 4, the brace at 8 and ef at 9.
  s.SetText("ab 'cd' {ef}");
  TScanToken t;
  ASSERT_TRUE(s.NextToken(t));
  EXPECT_EQ((std::vector<int>{t.kind, t.start, t.length}), (std::vector<int>{tkIdentifier, 0, 2}));
  ASSERT_TRUE(s.NextToken(t));
  EXPECT_EQ((std::vector<int>{t.kind, t.start, t.length}), (std::vector<int>{tkString, 4, 2}));
  ASSERT_TRUE(s.NextToken(t));
  EXPECT_EQ((std::vector<int>{t.kind, t.start, t.length}),
            (std::vector<int>{tkBlockComment, 9, 2}));
  EXPECT_FALSE(s.NextToken(t));
}

TEST(Scanner, KeywordsAreFoundWithoutRegardToCase) {
  TSequentialScanner s;
  s.SetKeywords({"begin", "END"});
  // The index is the word's place in the list, and the text keeps the spelling of the input. A
  // sign is accepted after a keyword, so -1 is one number here; after an identifier it would be
  // split.
  EXPECT_EQ(Scan(s, "Begin x end -1"), "kw0:Begin id:x kw1:end int:-1");
  // A change of the list takes effect at the next SetText.
  s.AddKeyword("x");
  EXPECT_EQ(Scan(s, "x"), "kw2:x");
}

TEST(Scanner, DuplicatedKeywordFailsWhenTheIndexIsBuilt) {
  TSequentialScanner s;
  s.SetKeywords({"if", "then", "IF"});
  EXPECT_THROW_MESSAGE(s.SetText("if"), EHashListError, "Duplicated item: IF");
  // Still marked: the next SetText fails again until the list is fixed.
  EXPECT_THROW_MESSAGE(s.SetText("if"), EHashListError, "Duplicated item: IF");
  s.SetKeywords({"if", "then"});
  EXPECT_EQ(Scan(s, "IF"), "kw0:IF");
}

TEST(Scanner, TokenComparisons) {
  TSequentialScanner s;
  s.SetText("Hello");
  TScanToken t;
  ASSERT_TRUE(s.NextToken(t));
  EXPECT_TRUE(s.TokenIs(t, "hELLO"));
  EXPECT_FALSE(s.TokenIs(t, "Hell"));
  EXPECT_FALSE(s.TokenIs(t, "Hello!"));
  // Three characters match, HEL against Hel; the fourth, P against l, does not. The last two
  // checks ask for more characters than the text (2) or the token (5) has, which is false although
  // the shorter one matches throughout.
  EXPECT_TRUE(s.TokenStartsWith(t, "HELP", 3));
  EXPECT_FALSE(s.TokenStartsWith(t, "HELP", 4));
  EXPECT_FALSE(s.TokenStartsWith(t, "He", 3));
  EXPECT_FALSE(s.TokenStartsWith(t, "Hellos", 6));
}

TEST(Scanner, BookmarkRewindsIncludingSignAndCommentState) {
  TSequentialScanner s;
  s.SetSymbols("(-");
  s.SetText("( -1 {a{b}} x");
  TScanToken t;
  ASSERT_TRUE(s.NextToken(t));  // "(" allows a sign
  // The mark lies after "(", where a sign is allowed. The first pass ends behind the identifier x,
  // where none is, so without the saved flag the second pass would split -1 into "-" and 1.
  const TScannerBookmark mark = s.SaveBookmark();
  std::string first;
  while (s.NextToken(t)) first += s.TokenText(t) + "|";
  EXPECT_EQ(first, "-1|a{b}|x|");
  EXPECT_TRUE(s.AtEnd());
  s.RestoreBookmark(mark);
  EXPECT_FALSE(s.AtEnd());
  EXPECT_TRUE(s.SignAllowed());
  std::string again;
  while (s.NextToken(t)) again += s.TokenText(t) + "|";
  EXPECT_EQ(again, first);

  // Reset rewinds to the start; the sign rule keeps its last state.
  s.Reset();
  ASSERT_TRUE(s.NextToken(t));
  EXPECT_EQ(s.TokenText(t), "(");
}

TEST(Scanner, BookmarkInsideUnterminatedCommentKeepsDepth) {
  TSequentialScanner s;
  s.SetText("{a{b");
  TScanToken t;
  EXPECT_FALSE(s.NextToken(t));
  EXPECT_EQ(s.CommentDepth(), 2);
  EXPECT_TRUE(s.InComment());
  const TScannerBookmark mark = s.SaveBookmark();
  s.SetText("x");
  EXPECT_EQ(s.CommentDepth(), 0);
  EXPECT_FALSE(s.InComment());
  s.RestoreBookmark(mark);  // positions are clamped to the new text
  // The text "x" is one character long, so 1 is its end. The depth comes back as saved, though
  // this text has no comment.
  EXPECT_EQ(s.Position(), 1);
  EXPECT_EQ(s.CommentDepth(), 2);
}

TEST(Scanner, LongInputsScanWithoutRecursion) {
  TSequentialScanner s;
  std::string deep(200000, '{');
  deep += std::string(200000, '}') + "x";
  EXPECT_EQ(Scan(s, deep).substr(0, 3), "bc:");
  std::string many;
  // Each a1+ is an identifier and an other character, two tokens, so 20000 repeats give 40000. The
  // loop below counts them directly because Scan gives up after 10000.
  for (int i = 0; i < 20000; ++i) many += "a1+";
  s.SetText(many);
  TScanToken t;
  int count = 0;
  while (s.NextToken(t)) ++count;
  EXPECT_EQ(count, 40000);
}

}  // namespace
}  // namespace till
