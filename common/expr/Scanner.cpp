/*
 * Splits a text into tokens with a table-driven state machine. SetText must come first: it loads
 * the text and puts the keyword list, hex prefix and identifier break into effect. NextToken then
 * calls one handler per step, starting from sStart, until the state maps to a token kind; the
 * handlers communicate through position_, token_start_ and state_. Afterwards it trims string and
 * block comment delimiters, turns listed identifiers into keywords, and decides whether a
 * following sign may belong to a number. Bookmarks save and restore the place between two tokens.
 */
#include "common/expr/Scanner.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "common/util/GHash.h"

namespace till {

namespace {

// Scanning states.  The first group reads characters; each state of the second group means
// "the token is complete" and maps to a kind through kStateKind.
enum TState : std::uint8_t {
  sStart,
  sIdent,
  sInteger,
  sFraction,
  sLeadingZero,
  sHexPrefix,
  sHexDigits,
  sSingleQuote,
  sDoubleQuote,
  sLineComment,
  sBlockComment,
  sOperator,
  sDoneBlockComment,
  sDoneOther,
  sDoneHex,
  sDoneIdent,
  sDoneInteger,
  sDoneReal,
  sDoneSymbol,
  sDoneString,
  sDoneOperator,
  sDoneLineComment,
  kStateCount
};

// The kind of the token each state completes; 0 for the scanning states.
constexpr std::array<std::uint8_t, kStateCount> kStateKind = [] {
  // The array starts as zeros, so a scanning state keeps kind 0, which NextToken takes as "go on".
  // A completing state left out here would therefore not end its token.
  std::array<std::uint8_t, kStateCount> kinds{};
  kinds[sDoneBlockComment] = tkBlockComment;
  kinds[sDoneOther] = tkOther;
  kinds[sDoneHex] = tkHexNumber;
  kinds[sDoneIdent] = tkIdentifier;
  kinds[sDoneInteger] = tkInteger;
  kinds[sDoneReal] = tkReal;
  kinds[sDoneSymbol] = tkSymbol;
  kinds[sDoneString] = tkString;
  kinds[sDoneOperator] = tkOperator;
  kinds[sDoneLineComment] = tkLineComment;
  return kinds;
}();

bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(int c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsWhitespace(int c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// Texts after which "+" or "-" followed by a digit is a signed number again.
bool OpensOperand(std::string_view text) {
  static constexpr std::string_view kTexts[] = {"+", "-",  "/",  "*",  ">", "<",
                                                "=", "<>", ">=", "<=", ",", "("};
  for (std::string_view t : kTexts) {
    if (text == t) return true;
  }
  return false;
}

}  // namespace

// The state handlers.  Each reads c (the character at the position; eot at the end of the
// text, where c is 0), consumes what it takes and leaves the next state in state_.
struct TCustomScanner::TMachine {
  using THandler = void (*)(TCustomScanner& s, int c, bool eot);

  // Tells whether the text continues with what at the current position. An empty marker never
  // matches, so leaving a comment marker empty turns that comment form off.
  static bool At(const TCustomScanner& s, std::string_view what) {
    if (what.empty()) return false;
    const std::size_t pos = static_cast<std::size_t>(s.position_);
    return s.text_.size() - pos >= what.size() && s.text_.compare(pos, what.size(), what) == 0;
  }
  static int CharAt(const TCustomScanner& s, std::int32_t pos) {
    return pos < static_cast<std::int32_t>(s.text_.size())
               ? static_cast<unsigned char>(s.text_[static_cast<std::size_t>(pos)])
               : 0;
  }
  static bool HasCharAt(const TCustomScanner& s, std::int32_t pos) {
    return pos < static_cast<std::int32_t>(s.text_.size());
  }
  // Opens a token and consumes its first character. With a completing state as next, the token is
  // that single character.
  static void Begin(TCustomScanner& s, std::uint8_t next) {
    s.token_start_ = s.position_;
    ++s.position_;
    s.state_ = next;
  }

  // The order of the tests settles which rule wins. Identifier characters come first, so a quote
  // or digit added to them would start an identifier. Comment markers come before signs and
  // symbols, so a marker such as "--" wins over a lone "-".
  static void Start(TCustomScanner& s, int c, bool eot) {
    if (eot) return;  // nothing started: end of input
    if (s.ident_chars_[static_cast<unsigned char>(c)]) return Begin(s, sIdent);
    if (c == '"') return Begin(s, sDoubleQuote);
    if (c == '\'') return Begin(s, sSingleQuote);
    if (c == '0') return Begin(s, sLeadingZero);
    if (c >= '1' && c <= '9') return Begin(s, sInteger);
    if (c == '<' || c == '=' || c == '>' || c == '|') {
      if (s.symbols_[static_cast<unsigned char>(c)]) return Begin(s, sDoneSymbol);
      // The character is not consumed here, because Operator needs it as c to decide between a
      // one- and a two-character operator.
      s.token_start_ = s.position_;
      s.state_ = sOperator;
      return;
    }
    if (c == s.hex_char_) return Begin(s, sHexPrefix);
    if (IsWhitespace(c)) {
      // The state stays sStart, so the loop in NextToken skips blanks one by one; token_start_ is
      // set again when a token begins.
      ++s.position_;
      return;
    }
    if (At(s, s.line_comment_)) {
      s.token_start_ = s.position_;
      s.position_ += static_cast<std::int32_t>(s.line_comment_.size());
      s.state_ = sLineComment;
      return;
    }
    if (At(s, s.block_open_)) {
      ++s.comment_depth_;
      s.token_start_ = s.position_;
      s.position_ += static_cast<std::int32_t>(s.block_open_.size());
      s.in_comment_ = true;
      s.state_ = sBlockComment;
      return;
    }
    // The sign is consumed as part of the number only where an operand may start: "(-1" gives "("
    // and "-1", while "a-1" gives "a", "-" and "1".
    if ((c == '+' || c == '-') && IsDigit(CharAt(s, s.position_ + 1)) && s.sign_allowed_) {
      return Begin(s, sInteger);
    }
    if (s.symbols_[static_cast<unsigned char>(c)]) return Begin(s, sDoneSymbol);
    Begin(s, sDoneOther);
  }

  static void Ident(TCustomScanner& s, int c, bool eot) {
    const auto uc = static_cast<unsigned char>(c);
    // The break character is tested before ident_chars_, so it ends an identifier even when it is
    // also an identifier character. It stays unread and begins the next token.
    if (eot || (s.has_break_char_ && uc == s.break_char_ && s.position_ > s.token_start_)) {
      s.state_ = sDoneIdent;
    } else if (s.ident_chars_[uc] || (s.digits_in_ident_ && IsDigit(c))) {
      ++s.position_;
    } else {
      s.state_ = sDoneIdent;
    }
  }

  static void Integer(TCustomScanner& s, int c, bool eot) {
    // The dot is taken only if a digit follows: "1.5" is one real, but "1.x" yields the integer
    // "1" and leaves the dot for the next token.
    if (!eot && c == '.' && IsDigit(CharAt(s, s.position_ + 1))) {
      ++s.position_;
      s.state_ = sFraction;
    } else if (!eot && IsDigit(c)) {
      ++s.position_;
    } else {
      s.state_ = sDoneInteger;
    }
  }

  static void Fraction(TCustomScanner& s, int c, bool eot) {
    if (!eot && IsDigit(c)) {
      ++s.position_;
    } else {
      s.state_ = sDoneReal;
    }
  }

  // Handles the text after a first "0": "0x1F" becomes a hex number, "0.5" a real and "007" an
  // integer. Unlike Integer, it takes a dot without looking at the character after it.
  static void LeadingZero(TCustomScanner& s, int c, bool eot) {
    if (eot) {
      s.state_ = sDoneInteger;
    } else if (c == '.') {
      ++s.position_;
      s.state_ = sFraction;
    } else if (IsDigit(c)) {
      ++s.position_;
      s.state_ = sInteger;
    } else if (c == 'x' || c == 'X') {
      ++s.position_;
      s.state_ = sHexDigits;
    } else {
      s.state_ = sDoneInteger;
    }
  }

  static void HexPrefix(TCustomScanner& s, int c, bool eot) {
    if (!eot && IsHexDigit(c)) {
      // The digit is not consumed; HexDigits sees it again and counts it there.
      s.state_ = sHexDigits;
    } else if (s.symbols_[s.hex_char_]) {
      s.state_ = sDoneSymbol;
    } else {
      if (!eot) ++s.position_;
      s.state_ = sDoneOther;
    }
  }

  static void HexDigits(TCustomScanner& s, int c, bool eot) {
    if (!eot && IsHexDigit(c)) {
      ++s.position_;
      return;
    }
    // A prefix character that is also a symbol stands alone; "0x" numbers are unaffected.
    if (s.symbols_[s.hex_char_] && CharAt(s, s.token_start_) == s.hex_char_) {
      // Gives back the digits already read. With "$" as both prefix and symbol, "$1F" yields the
      // symbol "$" and scanning resumes at "1".
      s.position_ = s.token_start_ + 1;
      s.state_ = sDoneSymbol;
    } else {
      s.state_ = sDoneHex;
    }
  }

  // A single-quoted string must close on its own line; a line end turns what was read into tkOther
  // and stays unread. A double-quoted string may span lines. Neither knows an escape, so 'it''s'
  // gives two strings, "it" and "s".
  static void SingleQuote(TCustomScanner& s, int c, bool eot) {
    if (eot || c == '\n' || c == '\r') {
      s.state_ = sDoneOther;
    } else {
      ++s.position_;
      if (c == '\'') s.state_ = sDoneString;
    }
  }

  static void DoubleQuote(TCustomScanner& s, int c, bool eot) {
    if (eot) {
      s.state_ = sDoneOther;
    } else {
      ++s.position_;
      if (c == '"') s.state_ = sDoneString;
    }
  }

  static void LineComment(TCustomScanner& s, int c, bool eot) {
    if (eot) return;  // reaches the end of the text: end of input
    ++s.position_;
    // The line end character belongs to the token. Of a CR LF pair only the CR is taken, and the
    // LF is later skipped as whitespace.
    if (c == '\n' || c == '\r') s.state_ = sDoneLineComment;
  }

  static void BlockComment(TCustomScanner& s, int /*c*/, bool eot) {
    if (eot) return;  // unterminated: end of input
    if (At(s, s.block_close_)) {
      --s.comment_depth_;
      s.position_ += static_cast<std::int32_t>(s.block_close_.size());
      if (s.comment_depth_ <= 0) {
        s.comment_depth_ = 0;
        s.in_comment_ = false;
        s.state_ = sDoneBlockComment;
      }
    } else if (At(s, s.block_open_)) {
      ++s.comment_depth_;
      s.position_ += static_cast<std::int32_t>(s.block_open_.size());
    } else {
      ++s.position_;
    }
  }

  static void Operator(TCustomScanner& s, int c, bool /*eot*/) {
    const int next = CharAt(s, s.position_ + 1);
    const bool two =
        HasCharAt(s, s.position_ + 1) && ((c == '<' && (next == '=' || next == '>')) ||
                                          (c == '>' && next == '=') || (c == '|' && next == '|'));
    s.position_ += two ? 2 : 1;
    s.state_ = sDoneOperator;
  }

  // Indexed by state, so the handlers must stand in the order of TState, and every scanning state
  // must come before sDoneBlockComment, which gives the array its size.
  static constexpr THandler kHandlers[sDoneBlockComment] = {
      Start,     Ident,       Integer,     Fraction,    LeadingZero,  HexPrefix,
      HexDigits, SingleQuote, DoubleQuote, LineComment, BlockComment, Operator};
};

TCustomScanner::TCustomScanner() { SetIdentChars(""); }

TCustomScanner::~TCustomScanner() = default;

// Returns to the start of the loaded text. sign_allowed_ and in_comment_ are not touched; SetText
// sets them itself before calling this.
void TCustomScanner::Reset() {
  position_ = 0;
  token_start_ = 0;
  comment_depth_ = 0;
  at_end_ = false;
}

bool TCustomScanner::TokenIs(const TScanToken& token, std::string_view text) const {
  if (token.length < 0 || static_cast<std::size_t>(token.length) != text.size()) return false;
  return EqualNoCase(TokenText(token), text);
}

bool TCustomScanner::TokenStartsWith(const TScanToken& token, std::string_view text,
                                     std::int32_t n) const {
  if (n < 0 || token.length < n || text.size() < static_cast<std::size_t>(n)) return false;
  return EqualNoCase(TokenText(token).substr(0, static_cast<std::size_t>(n)),
                     text.substr(0, static_cast<std::size_t>(n)));
}

// Copies the token out of the current text. A token holds only offsets, so it must be read before
// SetText replaces that text.
std::string TCustomScanner::TokenText(const TScanToken& token) const {
  if (token.start < 0 || token.length <= 0 ||
      static_cast<std::size_t>(token.start) > text_.size()) {
    return std::string();
  }
  return text_.substr(static_cast<std::size_t>(token.start),
                      static_cast<std::size_t>(token.length));
}

// Only marks the index as out of date; the new words count from the next SetText on, not for a
// scan already under way.
void TCustomScanner::SetKeywords(std::vector<std::string> words) {
  keywords_ = std::move(words);
  keywords_changed_ = true;
}

void TCustomScanner::AddKeyword(std::string word) {
  keywords_.push_back(std::move(word));
  keywords_changed_ = true;
}

void TCustomScanner::SetIdentChars(std::string_view extra) {
  ident_chars_.reset();
  for (int c = 'A'; c <= 'Z'; ++c) ident_chars_.set(static_cast<std::size_t>(c));
  for (int c = 'a'; c <= 'z'; ++c) ident_chars_.set(static_cast<std::size_t>(c));
  for (char c : extra) ident_chars_.set(static_cast<unsigned char>(c));
}

void TCustomScanner::SetSymbols(std::string_view chars) {
  symbols_.reset();
  for (char c : chars) symbols_.set(static_cast<unsigned char>(c));
}

void TCustomScanner::RebuildKeywordIndex() {
  // The index is built aside and swapped in at the end, so if building throws, the old index and
  // the changed flag remain and the next SetText tries again.
  auto index = std::make_unique<THashList>(static_cast<std::int32_t>(
      std::min<std::size_t>(keywords_.size(), std::numeric_limits<std::int32_t>::max() / 2)));
  index->SetCaseInsensitive(true);
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    // The stored pointer is really the word's position in the list, counted from 0; NextToken
    // casts it back for keyword_index.
    index->Add(keywords_[i], reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)));
  }
  keyword_index_ = std::move(index);
  keywords_changed_ = false;
}

void TCustomScanner::SetText(std::string text) {
  // Offsets are 32-bit; the limit leaves room for the look-ahead at position_ + 1. The check comes
  // first, so a refused text leaves the scanner as it was.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 2)) {
    throw EScannerError("Text too long to scan");
  }
  if (keywords_changed_) RebuildKeywordIndex();
  // Only the first character of the prefix counts, and "$" stands in when none is set.
  hex_char_ = hex_prefix_.empty() ? '$' : static_cast<unsigned char>(hex_prefix_[0]);
  has_break_char_ = !ident_break_.empty();
  break_char_ = has_break_char_ ? static_cast<unsigned char>(ident_break_[0]) : 0;
  text_ = std::move(text);
  // A sign at the very start of the text may open a number, so "-5" is one token.
  sign_allowed_ = true;
  in_comment_ = false;
  Reset();
}

// Returns false at the end of input and then leaves token unchanged.
bool TCustomScanner::NextToken(TScanToken& token) {
  std::uint8_t kind = 0;
  if (at_end_) {
    kind = tkEnd;
  } else {
    state_ = sStart;
    token_start_ = position_;
    const auto size = static_cast<std::int32_t>(text_.size());
    for (;;) {
      // The end is passed separately from c, since a zero byte inside the text also gives c = 0
      // and must not stop the scan.
      const bool eot = position_ >= size;
      const int c =
          eot ? 0 : static_cast<unsigned char>(text_[static_cast<std::size_t>(position_)]);
      TMachine::kHandlers[state_](*this, c, eot);
      kind = kStateKind[state_];
      if (eot) {
        // Computed anew rather than set to true, because HexDigits may have moved the position
        // back, leaving characters still to scan.
        at_end_ = position_ >= size;
        // A token still open at the end of the text, such as an unclosed string or block comment,
        // is reported as the end of input instead of as a token.
        if (kind == 0 || kind == tkOther) kind = tkEnd;
        break;
      }
      if (kind != 0) break;
    }
  }
  if (kind == tkEnd || (position_ == token_start_ && kind != tkString)) return false;

  sign_allowed_ = false;
  token.kind = kind;
  token.keyword_index = 0;
  token.start = token_start_;
  token.length = position_ - token_start_;
  if (kind == tkString) {
    // Drops the two quotes: 'ab' at position 4 becomes start 5, length 2. An empty string keeps
    // length 0 and is still returned.
    token.start += 1;
    token.length -= 2;
  } else if (kind == tkBlockComment) {
    const auto open = static_cast<std::int32_t>(block_open_.size());
    token.start += open;
    token.length -= open + static_cast<std::int32_t>(block_close_.size());
  }
  if (token.start < 0 || token.length < 0 ||
      static_cast<std::int64_t>(token.start) + token.length >
          static_cast<std::int64_t>(text_.size())) {
    throw EScannerError(kErrInconsistentParse);
  }
  if (kind == tkIdentifier && keyword_index_ != nullptr && keyword_index_->Count() > 0) {
    void* value = nullptr;
    if (keyword_index_->Find(std::string_view(text_).substr(static_cast<std::size_t>(token.start),
                                                            static_cast<std::size_t>(token.length)),
                             value)) {
      token.kind = tkKeyword;
      // The first listed word also has index 0, the value given to other tokens, so callers must
      // check the kind before using the index.
      token.keyword_index = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(value));
    }
  }
  // A sign may open a number after a keyword or after a text listed in OpensOperand. After an
  // identifier, a number or ")" it stands alone.
  if (token.kind == tkKeyword) {
    sign_allowed_ = true;
  } else if (token.kind == tkSymbol || token.kind == tkOther || token.kind == tkOperator) {
    sign_allowed_ = OpensOperand(std::string_view(text_).substr(
        static_cast<std::size_t>(token.start), static_cast<std::size_t>(token.length)));
  }
  return true;
}

// state_ is not saved, because each NextToken call starts again from sStart. The text is not saved
// either, so a bookmark is meaningful only for the text it was taken from.
TScannerBookmark TCustomScanner::SaveBookmark() const {
  TScannerBookmark b;
  b.comment_depth = comment_depth_;
  b.at_end = at_end_;
  b.sign_allowed = sign_allowed_;
  b.in_comment = in_comment_;
  b.position = position_;
  b.token_start = token_start_;
  return b;
}

void TCustomScanner::RestoreBookmark(const TScannerBookmark& b) {
  const auto size = static_cast<std::int32_t>(text_.size());
  comment_depth_ = b.comment_depth;
  at_end_ = b.at_end;
  sign_allowed_ = b.sign_allowed;
  in_comment_ = b.in_comment;
  // Offsets are clamped to the current text: position 40 in a text of 10 characters becomes 10,
  // which the next call treats as the end.
  position_ = b.position < 0 ? 0 : (b.position > size ? size : b.position);
  token_start_ = b.token_start < 0 ? 0 : (b.token_start > size ? size : b.token_start);
}

}  // namespace till
