#pragma once
// Scanner: a configurable, table-driven tokenizer (identifiers, keywords, numbers, strings,
// symbols, comparison operators, line and nested block comments) shared by small languages;
// the expression parser is its main user.
//
// One handler per scanning state reads the current character and picks the next state; a
// table maps the states in which a token is complete to the token's kind.  Tokens are
// positions into the text, never copies; bookmarks let a caller look ahead and come back.
// Scanning is iterative: no input, however long or nested, grows the stack.
//
// Not thread-safe: a scanner is used by one thread at a time.

#include <bitset>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace till {

class THashList;

// Token kinds (the numbers are part of the parser's contract).
enum TTokenKind : std::uint8_t {
  tkBlockComment = 1,  // start and length cover the text between the delimiters
  tkEnd = 2,           // end of input (never returned as a token)
  tkOther = 3,         // no rule fits; an unterminated string; a lone hex prefix and what follows
  tkHexNumber = 4,     // "$1F", "0x1F"
  tkIdentifier = 5,
  tkInteger = 6,       // optionally signed (see SignAllowed)
  tkKeyword = 7,       // an identifier found in Keywords; keyword_index says which
  tkReal = 8,          // digits "." digits, no exponent
  tkSymbol = 9,        // one character of the symbol set
  tkString = 10,       // start and length cover the text between the quotes
  tkOperator = 11,     // < <= <> = > >= | || when the first character is not a symbol
  tkLineComment = 12,  // opener, text and the line break character
};

struct TScanToken {
  std::uint8_t kind = tkEnd;
  std::uint16_t keyword_index = 0;
  std::int32_t start = 0;
  std::int32_t length = 0;
};

// Everything needed to resume scanning at a point of the current text.
struct TScannerBookmark {
  std::int32_t comment_depth = 0;
  bool at_end = false;
  bool sign_allowed = true;
  bool in_comment = false;
  std::int32_t position = 0;
  std::int32_t token_start = 0;
};

// Raised when a token would reach past the end of the text (a bookkeeping guard).
class EScannerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kErrInconsistentParse[] = "Inconsistent Parse";

class TCustomScanner {
 public:
  TCustomScanner();
  virtual ~TCustomScanner();
  TCustomScanner(const TCustomScanner&) = delete;
  TCustomScanner& operator=(const TCustomScanner&) = delete;

  // Position, comment depth and the at-end flag back to the start of the text.
  virtual void Reset();
  // Same length and equal characters, ASCII letters compared without regard to case.
  virtual bool TokenIs(const TScanToken& token, std::string_view text) const;
  // The first n characters of the token and of text are equal (ASCII letters without regard to
  // case); false when either is shorter than n.
  virtual bool TokenStartsWith(const TScanToken& token, std::string_view text,
                               std::int32_t n) const;
  // The token's characters (strings and block comments without their delimiters).
  virtual std::string TokenText(const TScanToken& token) const;

  // Keywords: words reported as tkKeyword, matched without regard to case.  Changes take
  // effect at the next SetText, which throws EHashListError ("Duplicated item: " + word) when a
  // word appears twice.
  const std::vector<std::string>& Keywords() const { return keywords_; }
  void SetKeywords(std::vector<std::string> words);
  void AddKeyword(std::string word);

  // Identifier characters := A-Z, a-z and every character of extra.
  void SetIdentChars(std::string_view extra);
  bool IsIdentChar(unsigned char c) const { return ident_chars_[c]; }
  // Symbols := exactly the characters of chars.
  void SetSymbols(std::string_view chars);
  bool IsSymbol(unsigned char c) const { return symbols_[c]; }
  // Digits may continue an identifier.  Default true.
  bool DigitsInIdent() const { return digits_in_ident_; }
  void SetDigitsInIdent(bool value) { digits_in_ident_ = value; }
  // Comment delimiters; an empty opener disables its kind of comment, an empty closer never
  // closes.  Defaults "//", "{", "}".
  const std::string& LineComment() const { return line_comment_; }
  void SetLineComment(std::string value) { line_comment_ = std::move(value); }
  const std::string& BlockOpen() const { return block_open_; }
  void SetBlockOpen(std::string value) { block_open_ = std::move(value); }
  const std::string& BlockClose() const { return block_close_; }
  void SetBlockClose(std::string value) { block_close_ = std::move(value); }
  // Its first character starts a hexadecimal number ("$" when empty).  Taken at SetText.
  const std::string& HexPrefix() const { return hex_prefix_; }
  void SetHexPrefix(std::string value) { hex_prefix_ = std::move(value); }
  // Its first character ends an identifier after the identifier's first character (no break
  // when empty).  Default "#".  Taken at SetText.
  const std::string& IdentBreak() const { return ident_break_; }
  void SetIdentBreak(std::string value) { ident_break_ = std::move(value); }

  // Starts scanning text: rebuilds the keyword index when the keywords changed, takes the hex
  // prefix and identifier break characters, SignAllowed := true, leaves any block comment and
  // resets.  Throws EHashListError for a duplicated keyword.
  void SetText(std::string text);
  const std::string& Text() const { return text_; }

  // The next token; false at the end of input.  Throws EScannerError (kErrInconsistentParse).
  bool NextToken(TScanToken& token);

  TScannerBookmark SaveBookmark() const;
  void RestoreBookmark(const TScannerBookmark& bookmark);

  std::int32_t Position() const { return position_; }
  std::int32_t TokenStart() const { return token_start_; }
  bool AtEnd() const { return at_end_; }
  // A "+" or "-" followed by a digit starts a signed number.
  bool SignAllowed() const { return sign_allowed_; }
  void SetSignAllowed(bool value) { sign_allowed_ = value; }
  std::int32_t CommentDepth() const { return comment_depth_; }
  bool InComment() const { return in_comment_; }

 private:
  struct TMachine;  // the state handlers (Scanner.cpp)
  friend struct TMachine;

  void RebuildKeywordIndex();

  // Configuration.
  std::vector<std::string> keywords_;
  std::unique_ptr<THashList> keyword_index_;
  bool keywords_changed_ = true;
  std::bitset<256> ident_chars_;
  std::bitset<256> symbols_;
  bool digits_in_ident_ = true;
  std::string line_comment_ = "//";
  std::string block_open_ = "{";
  std::string block_close_ = "}";
  std::string hex_prefix_ = "$";
  std::string ident_break_ = "#";

  // State.
  std::string text_;
  unsigned char hex_char_ = '$';
  bool has_break_char_ = true;
  unsigned char break_char_ = '#';
  std::int32_t position_ = 0;
  std::int32_t token_start_ = 0;
  bool sign_allowed_ = true;
  std::int32_t comment_depth_ = 0;
  bool in_comment_ = false;
  bool at_end_ = false;
  std::uint8_t state_ = 0;
};

// The scanner callers create.
class TSequentialScanner : public TCustomScanner {};

}  // namespace till
