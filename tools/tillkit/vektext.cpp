/*
 * Turns the text form of an interface library into a TVekLibraryModel and back, and fills the same
 * model from a library file. Text input goes through a tokenizer, which also converts UTF-8 to
 * Windows-1252, then a recursive-descent parser, then checks, normalization and sorting, in that
 * order. Syntax errors carry a line number; the checks run on the finished model, which no longer
 * knows lines, and name the entry instead. Printing leaves out attributes that hold their default,
 * so the defaults the printer assumes, those the parser sets and those of the model types have to
 * stay equal for printed text to read back unchanged.
 */
#include "tools/tillkit/vektext.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/intf/vekIntf.h"
#include "common/intf/vekIntfIndex.h"
#include "common/data/vekSymbolDefs.h"
#include "platform/text.h"

namespace till::tillkit {
namespace {

// ---- limits of the file format --------------------------------------------------------------

constexpr std::size_t kShortText = 255;
// 65535 is the largest value that fits 16 bits, the width of the length prefix of long texts; the
// count limit below has the same value.
constexpr std::size_t kLongText = 65535;
constexpr std::size_t kMaxCount = 65535;
constexpr int kFirstFormatWithNesting = 35;
constexpr int kFirstFormatWithOrigin = 24;
constexpr int kFirstFormatWithShortTexts = 8;
// Compared with ==, unlike the kFirst... limits around it: only records of exactly this version
// get the NOT NULL treatment in NormalizeFields.
constexpr int kNotNullFormat = 3;
constexpr char kNotNull[] = "NOT NULL";

// ---- tokens ---------------------------------------------------------------------------------

enum class TokKind { kWord, kString, kOpen, kClose, kNewline, kEnd };

// The text is already unescaped and in Windows-1252, so the parser and the checks count lengths in
// bytes of that encoding. Newline and end tokens have an empty text.
struct TToken {
  TokKind kind;
  std::string text;
  int line;
};

// Being [[noreturn]], it lets callers go straight on after a failed condition without a return of
// their own.
[[noreturn]] void Fail(int line, const std::string& message) {
  throw EvekTextError("line " + std::to_string(line) + ": " + message);
}

// Bytes from 0x80 up count as word bytes, so accented names can stand without quotes. A backslash
// counts too, which means that escapes are decoded only inside quotes: a bare a\n is three
// characters.
bool IsWordByte(unsigned char c) {
  return c > 0x20 && c != '"' && c != '{' && c != '}' && c != '#' && c != 0x7F;
}

// Returns -1 for anything that is not a hexadecimal digit. Number also uses it for decimal input
// and compares the result with the base, so 'a' gives 10 and is refused in base 10.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Windows-1252 bytes of a run of UTF-8 text (bytes 0x80 and above).
std::string AnsiOfUtf8Run(const std::string& run, int line) {
  // The conversion is proved by converting back: a malformed sequence or a character that
  // Windows-1252 lacks does not come back as the same bytes and is reported instead of being
  // replaced silently.
  const std::string ansi = plat::Utf8ToAnsi(run);
  if (plat::AnsiToUtf8(ansi) != run) {
    Fail(line, "text is not UTF-8 of Windows-1252 characters (write other bytes as \\xNN)");
  }
  return ansi;
}

// Makes one pass over the source. The view is not copied, so the source text has to outlive Run;
// the tokens own their strings and do not depend on it afterwards.
class TTokenizer {
 public:
  explicit TTokenizer(std::string_view src) : src_(src) {}

  std::vector<TToken> Run() {
    std::vector<TToken> out;
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == '\n') {
        // The newline token carries the number of the line it ends, which is why line_ is raised
        // only after the push. Block openings rely on this: the token after a "{" at the end of a
        // line still names the line of that brace.
        out.push_back({TokKind::kNewline, "", line_});
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (c == '{') {
        out.push_back({TokKind::kOpen, "{", line_});
        ++pos_;
      } else if (c == '}') {
        out.push_back({TokKind::kClose, "}", line_});
        ++pos_;
      } else if (c == '"') {
        // A quoted text cannot span lines, so line_ is the same before and after QuotedText.
        out.push_back({TokKind::kString, QuotedText(), line_});
      } else if (IsWordByte(static_cast<unsigned char>(c))) {
        std::string word;
        while (pos_ < src_.size() && IsWordByte(static_cast<unsigned char>(src_[pos_]))) {
          word += src_[pos_++];
        }
        out.push_back({TokKind::kWord, Convert(word), line_});
      } else {
        Fail(line_, "unexpected control character");
      }
    }
    // The extra newline ends a last line that has none, and kEnd is the sentinel that lets the
    // parser peek without a bounds check: none of its loops steps past kEnd.
    out.push_back({TokKind::kNewline, "", line_});
    out.push_back({TokKind::kEnd, "", line_});
    return out;
  }

 private:
  // UTF-8 runs of text become Windows-1252.
  std::string Convert(const std::string& raw) const {
    // ASCII bytes are copied and neighbouring bytes from 0x80 up are gathered into a run, because
    // a UTF-8 character takes several bytes and can only be converted whole. For example "aé"
    // arrives as 61 C3 A9 and leaves as 61 E9.
    std::string out;
    std::string run;
    for (char c : raw) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        run += c;
        continue;
      }
      if (!run.empty()) {
        out += AnsiOfUtf8Run(run, line_);
        run.clear();
      }
      out += c;
    }
    if (!run.empty()) out += AnsiOfUtf8Run(run, line_);
    return out;
  }

  // Entered with pos_ on the opening quote and left just behind the closing one. Plain bytes
  // collect in raw and pass through Convert; bytes produced by escapes go directly to out, so \xNN
  // can name a byte that no UTF-8 text would give.
  std::string QuotedText() {
    ++pos_;  // the opening quote
    std::string out;
    std::string raw;  // unescaped bytes not yet converted
    auto flush = [&] {
      out += Convert(raw);
      raw.clear();
    };
    for (;;) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') Fail(line_, "text without closing quote");
      const char c = src_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        // Of the control characters below 0x20 only a tab may stand unescaped. A carriage return
        // is refused here, although between tokens it is skipped as white space.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
          Fail(line_, "control character in a text (write it as \\xNN)");
        }
        raw += c;
        continue;
      }
      if (pos_ >= src_.size()) Fail(line_, "text without closing quote");
      const char e = src_[pos_++];
      // What was collected so far has to be converted before the escape appends to out, or the
      // bytes would change places. It also ends the UTF-8 run, so a character written half
      // directly and half as \xNN is an error.
      flush();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
          // Exactly two digits are taken, so \x411 is the byte 0x41 followed by the character 1. A
          // missing digit gives -1 here, which also covers the end of the source.
          const int hi = pos_ < src_.size() ? HexDigit(src_[pos_]) : -1;
          const int lo = pos_ + 1 < src_.size() ? HexDigit(src_[pos_ + 1]) : -1;
          if (hi < 0 || lo < 0) Fail(line_, "\\x needs two hexadecimal digits");
          out += static_cast<char>(hi * 16 + lo);
          pos_ += 2;
          break;
        }
        default: Fail(line_, std::string("unknown escape \\") + e);
      }
    }
    flush();
    return out;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// ---- statements -----------------------------------------------------------------------------

struct TStatement {
  // Holds the keyword first and its arguments after it. Statement never returns it empty, so
  // tokens[0] can be read without a test.
  std::vector<TToken> tokens;
  bool opens = false;  // ends with "{"
  int line = 0;
};

// Walks the tokens with a single position that only moves forward. Whoever receives a statement
// with opens set has to read its block or refuse it with NoBlock; otherwise the inner statements
// would be taken for statements of the enclosing block.
class TParser {
 public:
  explicit TParser(std::vector<TToken> tokens) : toks_(std::move(tokens)) {}

  // The three statements may come in any order, and a format or bodies statement that is absent
  // leaves the model's default. Repeated entry names pass here and are caught by TChecker.
  TVekLibraryModel Library() {
    TVekLibraryModel lib;
    bool have_format = false;
    bool have_bodies = false;
    for (;;) {
      SkipNewlines();
      if (Peek().kind == TokKind::kEnd) break;
      if (Peek().kind == TokKind::kClose) Fail(Peek().line, "'}' without an open block");
      TStatement st = Statement();
      const std::string& key = Keyword(st);
      if (key == "format") {
        Once(have_format, st);
        NoBlock(st);
        ArgCount(st, 2);
        // Number has already refused anything above the newest version, so only the lower limit
        // remains to be tested.
        lib.format_version = static_cast<int>(Number(st.tokens[1], kNewLibraryFormatVersion));
        if (lib.format_version < kOldestFormat) {
          Fail(st.line, "format versions run from 1 to " + std::to_string(kNewLibraryFormatVersion));
        }
      } else if (key == "bodies") {
        Once(have_bodies, st);
        NoBlock(st);
        ArgCount(st, 2);
        const std::string& v = st.tokens[1].text;
        if (v == "single") {
          lib.split_bodies = false;
        } else if (v == "split") {
          lib.split_bodies = true;
        } else {
          Fail(st.line, "bodies are 'single' or 'split'");
        }
      } else if (key == "entry") {
        ArgCount(st, 2);
        if (!st.opens) Fail(st.line, "an entry needs a block: entry NAME {");
        // The reference stays valid while Entry fills it, because nothing is added to lib.entries
        // until the block has been read.
        TVekEntryModel& e = lib.entries.emplace_back();
        e.name = st.tokens[1].text;
        Entry(e);
      } else {
        Fail(st.line, "unknown statement '" + key + "' (format, bodies or entry)");
      }
    }
    return lib;
  }

 private:
  const TToken& Peek() const { return toks_[pos_]; }

  void SkipNewlines() {
    while (Peek().kind == TokKind::kNewline) ++pos_;
  }

  // The words and texts up to the end of the line, a "{" (consumed) or a "}" (left).
  TStatement Statement() {
    // A "{" ends the statement just as a line end does, so what follows it on the same line starts
    // a new statement, and "kind 1 }" both sets the kind and closes the block.
    TStatement st;
    st.line = Peek().line;
    while (Peek().kind == TokKind::kWord || Peek().kind == TokKind::kString) {
      st.tokens.push_back(toks_[pos_++]);
    }
    if (Peek().kind == TokKind::kOpen) {
      st.opens = true;
      ++pos_;
    }
    // Callers have skipped newlines and dealt with "}" and the end before coming here, so an empty
    // statement can only be a "{" standing alone.
    if (st.tokens.empty()) Fail(st.line, "'{' without a statement");
    return st;
  }

  // Statements of a block until its "}" (consumed); each handled by on_statement.
  void Block(int open_line, const std::function<void(TStatement&)>& on_statement) {
    for (;;) {
      SkipNewlines();
      // Reported with the line where the block was opened, since the end of the file tells nothing
      // about which block was left open.
      if (Peek().kind == TokKind::kEnd) Fail(open_line, "block without its closing '}'");
      if (Peek().kind == TokKind::kClose) {
        ++pos_;
        return;
      }
      TStatement st = Statement();
      on_statement(st);
    }
  }

  // A quoted text is refused as a keyword even when it spells one: "kind" in quotes does not start
  // a kind statement.
  static const std::string& Keyword(const TStatement& st) {
    if (st.tokens[0].kind != TokKind::kWord) Fail(st.line, "a statement starts with a keyword");
    return st.tokens[0].text;
  }

  static void NoBlock(const TStatement& st) {
    if (st.opens) Fail(st.line, "'" + st.tokens[0].text + "' takes no block");
  }

  // n includes the keyword itself, so a statement with one argument is checked with 2 and a bare
  // block opener with 1.
  static void ArgCount(const TStatement& st, std::size_t n) {
    if (st.tokens.size() < n) Fail(st.line, "'" + st.tokens[0].text + "' lacks an argument");
    if (st.tokens.size() > n) {
      Fail(st.line, "unexpected '" + st.tokens[n].text + "' after '" + st.tokens[0].text + "'");
    }
  }

  static void Once(bool& seen, const TStatement& st) {
    if (seen) Fail(st.line, "'" + st.tokens[0].text + "' given twice");
    seen = true;
  }

  // Takes decimal or 0x digits without a sign, and only as a bare word: a quoted "5" is refused.
  static std::uint32_t Number(const TToken& t, std::uint32_t max) {
    const std::string& s = t.text;
    std::uint64_t v = 0;
    bool ok = t.kind == TokKind::kWord && !s.empty();
    std::size_t i = 0;
    int base = 10;
    // At least one digit must follow the prefix. A lone 0x stays in base 10, where the x is no
    // digit and fails.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      i = 2;
    }
    for (; ok && i < s.size(); ++i) {
      const int d = HexDigit(s[i]);
      if (d < 0 || d >= base) {
        ok = false;
      } else {
        // Testing against max after every digit keeps v small enough that the next multiplication
        // cannot overflow 64 bits, however long the input. With max 255, "256" runs through 2, 25
        // and 256 and fails at the last digit.
        v = v * base + d;
        if (v > max) ok = false;
      }
    }
    if (!ok) {
      Fail(t.line, "'" + s + "' is not a number from 0 to " + std::to_string(max));
    }
    return static_cast<std::uint32_t>(v);
  }

  // key value pairs from tokens[first]; handler returns false for a key it does not know.
  static void Options(const TStatement& st, std::size_t first,
                      const std::function<bool(const std::string&, const TToken&)>& handler) {
    // Duplicates are refused before the handler runs, so a handler can assign directly without
    // asking whether the attribute was already set.
    std::set<std::string> seen;
    for (std::size_t i = first; i < st.tokens.size(); i += 2) {
      const TToken& key = st.tokens[i];
      if (key.kind != TokKind::kWord) Fail(key.line, "attribute name expected, not a text");
      if (i + 1 >= st.tokens.size()) Fail(key.line, "'" + key.text + "' lacks its value");
      if (!seen.insert(key.text).second) Fail(key.line, "'" + key.text + "' given twice");
      if (!handler(key.text, st.tokens[i + 1])) {
        Fail(key.line, "unknown attribute '" + key.text + "' of '" + st.tokens[0].text + "'");
      }
    }
  }

  static std::uint8_t Byte(const TToken& t) { return static_cast<std::uint8_t>(Number(t, 255)); }
  static std::uint16_t Word(const TToken& t) {
    return static_cast<std::uint16_t>(Number(t, 65535));
  }

  // Called just after the "{" of the entry was consumed. The seen flags belong to one call, so
  // each statement is allowed once per entry.
  void Entry(TVekEntryModel& e) {
    bool seen_kind = false, seen_typeid = false, seen_skip = false, seen_caption = false,
         seen_extends = false, seen_header = false, seen_result = false, seen_params = false;
    Block(Peek().line, [&](TStatement& st) {
      const std::string& key = Keyword(st);
      // Handled ahead of the NoBlock call below, because these two are the only statements of an
      // entry that take a block.
      if (key == "result" || key == "params") {
        Once(key == "result" ? seen_result : seen_params, st);
        ArgCount(st, 1);
        if (!st.opens) Fail(st.line, "'" + key + "' needs a block: " + key + " {");
        const bool result = key == "result";
        Side(result ? e.result_groups : e.param_groups, result ? e.result : e.params, result);
        return;
      }
      NoBlock(st);
      if (key == "kind") {
        Once(seen_kind, st);
        ArgCount(st, 2);
        e.kind = Byte(st.tokens[1]);
      } else if (key == "typeid") {
        Once(seen_typeid, st);
        ArgCount(st, 2);
        e.TypeId = Word(st.tokens[1]);
      } else if (key == "skip") {
        Once(seen_skip, st);
        ArgCount(st, 2);
        e.skip_flag = Byte(st.tokens[1]);
      } else if (key == "caption") {
        Once(seen_caption, st);
        ArgCount(st, 2);
        e.Caption = st.tokens[1].text;
      } else if (key == "extends") {
        Once(seen_extends, st);
        // ArgCount does not fit here, as the target may be followed by attributes. The target
        // always comes first, so a mode without a target has to be written with an empty text:
        // extends "" mode 1.
        if (st.tokens.size() < 2) Fail(st.line, "'extends' lacks its target");
        e.ext_target = st.tokens[1].text;
        Options(st, 2, [&](const std::string& k, const TToken& v) {
          if (k != "mode") return false;
          e.ext_mode = Byte(v);
          return true;
        });
      } else if (key == "header") {
        Once(seen_header, st);
        Options(st, 1, [&](const std::string& k, const TToken& v) {
          if (k == "text1") {
            e.header_text1 = v.text;
          } else if (k == "text2") {
            e.header_text2 = v.text;
          } else if (k == "byte1") {
            e.header_byte1 = Byte(v);
          } else if (k == "byte2") {
            e.header_byte2 = Byte(v);
          } else if (k == "byte4") {
            e.header_byte4 = Byte(v);
          } else {
            return false;
          }
          return true;
        });
      } else {
        Fail(st.line, "unknown statement '" + key + "' in an entry");
      }
    });
  }

  // Reads the block of one side, result or params. Groups and fields may be mixed in the text;
  // each kind goes to its own list in the order written.
  void Side(std::vector<TVekGroupModel>& groups, std::vector<TVekFieldModel>& fields,
            bool result) {
    Block(Peek().line, [&](TStatement& st) {
      const std::string& key = Keyword(st);
      if (key == "group") {
        NoBlock(st);
        if (st.tokens.size() < 2) Fail(st.line, "'group' lacks its name");
        TVekGroupModel& g = groups.emplace_back();
        g.name = st.tokens[1].text;
        // The kind tells the two sides apart: 0 for a result group, 1 or another value above 0 for
        // a parameter group. TChecker holds models to the same rule.
        g.kind = result ? 0 : 1;
        Options(st, 2, [&](const std::string& k, const TToken& v) {
          if (k == "order") {
            g.order = Word(v);
          } else if (k == "attr") {
            // For a result group this test fails, so "kind" ends up as an unknown attribute there
            // and the 0 set above cannot be changed.
            g.GroupAttr = Byte(v);
          } else if (k == "kind" && !result) {
            g.kind = Byte(v);
            if (g.kind == 0) Fail(v.line, "a parameter group's kind is not 0");
          } else if (k == "byte") {
            g.byte_attr = Byte(v);
          } else if (k == "text1") {
            g.text1 = v.text;
          } else if (k == "text2") {
            g.text2 = v.text;
          } else {
            return false;
          }
          return true;
        });
      } else if (key == "field") {
        fields.push_back(Field(st));
      } else {
        Fail(st.line, "unknown statement '" + key + "' (group or field)");
      }
    });
  }

  // Reads one field statement and, if it opens a block, the nested record in it. Fields of that
  // record come through here again, so records can nest to any depth.
  TVekFieldModel Field(const TStatement& st) {
    if (st.tokens.size() < 4) Fail(st.line, "a field needs: field NAME LETTER SIZE");
    TVekFieldModel f;
    f.name = st.tokens[1].text;
    // Measured after conversion to Windows-1252, so one accented character also counts as one
    // byte.
    if (st.tokens[2].text.size() != 1) Fail(st.line, "the type letter is one character");
    f.TypeLetter = st.tokens[2].text[0];
    f.Size = Word(st.tokens[3]);
    Options(st, 4, [&](const std::string& k, const TToken& v) {
      // The tables map attribute names to members, so a further text or byte attribute needs one
      // row here. TPrinter::Field must write it under the same name, and TChecker::Fields must
      // list a text for its length to be checked.
      static const std::pair<const char*, std::string TVekFieldModel::*> kTexts[] = {
          {"constraint", &TVekFieldModel::Constraint},
          {"group", &TVekFieldModel::GroupName},
          {"lookup", &TVekFieldModel::LookupSource},
          {"lookup1", &TVekFieldModel::LookupParam1},
          {"lookup2", &TVekFieldModel::LookupParam2},
          {"lookup3", &TVekFieldModel::LookupParam3},
          {"record", &TVekFieldModel::RecordTypeName},
          {"text1", &TVekFieldModel::AttrText1},
          {"text2", &TVekFieldModel::AttrText2},
          {"text3", &TVekFieldModel::AttrText3},
          {"text4", &TVekFieldModel::AttrText4},
          {"text5", &TVekFieldModel::AttrText5},
          {"text6", &TVekFieldModel::AttrText6},
          {"text7", &TVekFieldModel::AttrText7},
          {"text8", &TVekFieldModel::AttrText8},
          {"expr", &TVekFieldModel::Expression},
          {"origin", &TVekFieldModel::ExtensionOrigin},
      };
      static const std::pair<const char*, std::uint8_t TVekFieldModel::*> kBytes[] = {
          {"decimals", &TVekFieldModel::Decimals},
          {"byte1", &TVekFieldModel::AttrByte1},
          {"byte2", &TVekFieldModel::AttrByte2},
          {"byte3", &TVekFieldModel::AttrByte3},
      };
      for (const auto& [name, member] : kTexts) {
        if (k == name) {
          f.*member = v.text;
          return true;
        }
      }
      for (const auto& [name, member] : kBytes) {
        if (k == name) {
          f.*member = Byte(v);
          return true;
        }
      }
      if (k == "flags") {
        f.Flags = Word(v);
      } else if (k == "order") {
        f.DisplayOrder = Word(v);
      } else if (k == "groupindex") {
        // Any value given is 0 or more, while an absent attribute leaves the negative default that
        // the checks and the printer take as "no index".
        f.group_index = Word(v);
      } else {
        return false;
      }
      return true;
    });
    if (st.opens) {
      // The block alone creates the record, even if it is empty; whether the field may hold one
      // (letter R, no record type, format 35 or above) is decided later by TChecker.
      TVekRecordModel& r = f.nested.emplace();
      bool seen_record = false;
      Block(st.line, [&](TStatement& inner) {
        const std::string& key = Keyword(inner);
        if (key == "field") {
          r.fields.push_back(Field(inner));
          return;
        }
        if (key != "record") Fail(inner.line, "unknown statement '" + key + "' (record or field)");
        Once(seen_record, inner);
        NoBlock(inner);
        Options(inner, 1, [&](const std::string& k, const TToken& v) {
          if (k == "library") {
            r.LibraryName = v.text;
          } else if (k == "name") {
            r.FullName = v.text;
          } else if (k == "typeid") {
            r.TypeId = Word(v);
          } else if (k == "kind") {
            r.Kind = Byte(v);
          } else if (k == "version") {
            // Any 16-bit value is taken here; the upper limit is tested by TChecker, where 0
            // stands for the version of what encloses the record.
            r.FormatVersion = Word(v);
          } else {
            return false;
          }
          return true;
        });
      });
    }
    return f;
  }

  std::vector<TToken> toks_;
  std::size_t pos_ = 0;
};

// ---- checks ---------------------------------------------------------------------------------

class TChecker {
 public:
  // Keeps a reference, so the model must outlive the checker. The first problem found ends the run
  // with an exception and the model is never changed.
  explicit TChecker(const TVekLibraryModel& lib) : lib_(lib) {}

  void Run() {
    if (lib_.format_version < kOldestFormat || lib_.format_version > kNewLibraryFormatVersion) {
      throw EvekTextError("format versions run from 1 to " + std::to_string(kNewLibraryFormatVersion));
    }
    if (lib_.entries.size() > kMaxCount) {
      throw EvekTextError("more than " + std::to_string(kMaxCount) + " entries");
    }
    // The limit on entry names comes from the version of the index that belongs to this file
    // format, not from the text limits used for the other names.
    const std::size_t max_name = IndexVersionForFormat(V()) == 1 ? kMaxNameV1 : kMaxNameV2;
    std::set<std::string> keys;
    for (const TVekEntryModel& e : lib_.entries) {
      // Has to be set before any check of this entry, because Fail reads the entry's name through
      // it. The two checks above the loop throw directly for that reason.
      entry_ = &e;
      // The last dot separates group and method: A.B.C is method C of group A.B. Names such as
      // "X", ".X" and "X." have an empty part or no dot and are refused.
      const std::size_t dot = e.name.rfind('.');
      if (dot == std::string::npos || dot == 0 || dot + 1 == e.name.size()) {
        Fail("the name is not group.method");
      }
      if (e.name.size() > max_name) {
        Fail("the name is longer than the " + std::to_string(max_name) +
             " characters the index of format " + std::to_string(V()) + " holds");
      }
      // Names are compared in upper case, so Grp.Run and GRP.RUN count as the same entry.
      if (!keys.insert(UpperAscii(e.name)).second) Fail("the name is used twice");
      if ((!e.ext_target.empty() || e.ext_mode != 0) && V() < kFirstFormatOfIndexV2) {
        Fail("extension targets need format " + std::to_string(kFirstFormatOfIndexV2) +
             " or above");
      }
      if (e.ext_mode > 2) Fail("the extension mode is 0, 1 or 2");
      if (e.ext_target.size() > kMaxSlotText) Fail("the extension target is too long");
      Text(e.Caption, true, "caption");
      Text(e.header_text1, false, "header text1");
      Text(e.header_text2, true, "header text2");
      Groups(e.result_groups, true);
      Groups(e.param_groups, false);
      Fields(e.result, &e.result_groups, "result");
      Fields(e.params, &e.param_groups, "params");
    }
  }

 private:
  int V() const { return lib_.format_version; }

  [[noreturn]] void Fail(const std::string& message) const {
    throw EvekTextError("entry " + entry_->name + ": " + message);
  }

  // long: a 2-byte length prefix (else 1 byte) from format 8 on.
  void Text(const std::string& text, bool long_text, const std::string& what) const {
    // Below format 8 no length is checked here. From 8 on, 255 bytes still pass as a short text
    // and 256 do not.
    if (V() < kFirstFormatWithShortTexts) return;
    const std::size_t max = long_text ? kLongText : kShortText;
    if (text.size() > max) {
      Fail(what + " is longer than " + std::to_string(max) + " bytes");
    }
  }

  void Groups(const std::vector<TVekGroupModel>& groups, bool result) const {
    if (groups.size() > kMaxCount) Fail("too many groups");
    for (const TVekGroupModel& g : groups) {
      if (result && g.kind != 0) Fail("the result group " + g.name + " has a kind other than 0");
      if (!result && g.kind == 0) Fail("the parameter group " + g.name + " has kind 0");
      // Tested directly and not through Text, so the limit on group names holds in formats below 8
      // as well.
      if (g.name.size() > kShortText) Fail("a group name is longer than 255 bytes");
      Text(g.text1, false, "group " + g.name + " text1");
      Text(g.text2, true, "group " + g.name + " text2");
    }
  }

  // groups: the groups of the side; nullptr for the fields of a nested record, whose
  // LibraryName is nested_library.
  void Fields(const std::vector<TVekFieldModel>& fields, const std::vector<TVekGroupModel>* groups,
              const std::string& where, const std::string* nested_library = nullptr,
              int version = 0) const {
    // version is the one that applies to these fields: the file's for an entry, and for a nested
    // record its own or the one it inherits. V() remains the version of the file throughout the
    // recursion.
    if (version == 0) version = V();
    if (fields.size() > kMaxCount) Fail("too many fields in " + where);
    for (const TVekFieldModel& f : fields) {
      const std::string what = "field " + f.name + " of " + where;
      if (V() >= kFirstFormatWithGroupRecords && groups != nullptr && !f.GroupName.empty() &&
          f.group_index < 0) {
        // The name only has to match when no index is given, and it is looked up among the groups
        // of the same side, ignoring ASCII case.
        const bool found = std::any_of(groups->begin(), groups->end(), [&](const auto& g) {
          return SameTextAscii(g.name, f.GroupName);
        });
        if (!found) Fail(what + ": no group " + f.GroupName + " in " + where);
      }
      // The records of a nested record carry no group index; those of formats 3 to 8 name
      // their group.
      if (groups == nullptr &&
          (f.group_index >= 0 ||
           (!f.GroupName.empty() && (version < 3 || version >= kFirstFormatWithGroupRecords)))) {
        Fail(what + ": the fields of this nested record have no group");
      }
      // Reading qualifies a record type name with the library name (of the library file, for
      // the fields of an entry; of the nested record, for its fields): it must be written so.
      if (!f.RecordTypeName.empty() &&
          (nested_library == nullptr
               ? f.RecordTypeName[0] == '.' ||
                     std::count(f.RecordTypeName.begin(), f.RecordTypeName.end(), '.') == 1
               : QualifyName(f.RecordTypeName, *nested_library) != f.RecordTypeName)) {
        // For a field of an entry, "grp.name" (one dot) and ".name" fail, while "lib.grp.name" and
        // a name without a dot pass. For a field of a nested record the name must be one that
        // QualifyName leaves unchanged.
        Fail(what + ": write the record type in full, library.group.name");
      }
      if (!f.ExtensionOrigin.empty() && V() < kFirstFormatWithOrigin) {
        Fail(what + ": an extension origin needs format " +
             std::to_string(kFirstFormatWithOrigin) + " or above");
      }
      Text(f.name, false, what + " name");
      // The texts are split by the width of their length prefix: this loop holds those limited to
      // 255 bytes, the next one those that may reach 65535.
      for (const std::string* t : {&f.Constraint, &f.LookupParam1, &f.LookupParam2,
                                   &f.LookupParam3, &f.AttrText1, &f.RecordTypeName,
                                   &f.AttrText2}) {
        Text(*t, false, what + " attribute");
      }
      for (const std::string* t : {&f.LookupSource, &f.AttrText3, &f.AttrText4, &f.AttrText5,
                                   &f.AttrText6, &f.AttrText7, &f.AttrText8, &f.Expression,
                                   &f.ExtensionOrigin}) {
        Text(*t, true, what + " attribute");
      }
      if (f.nested) {
        if (f.TypeLetter != 'R') Fail(what + ": only R fields hold a nested record");
        if (!f.RecordTypeName.empty()) {
          Fail(what + ": a field with a record type holds no nested record");
        }
        if (V() < kFirstFormatWithNesting) {
          Fail(what + ": nested records need format " + std::to_string(kFirstFormatWithNesting) +
               " or above");
        }
        const TVekRecordModel& r = *f.nested;
        if (QualifyName(r.FullName, r.LibraryName) != r.FullName) {
          Fail(what + ": write the nested record's name in full, library.group.name");
        }
        if (r.FormatVersion > kNewLibraryFormatVersion) {
          Fail(what + ": a nested record's version runs from 1 to " +
               std::to_string(kNewLibraryFormatVersion) + " (0: the file's)");
        }
        // A version of 0 inherits from the enclosing record, not directly from the file: inside a
        // record of version 5, an inner record with version 0 is checked as version 5. Passing
        // nullptr for the groups is what marks the fields as nested.
        Fields(r.fields, nullptr, what, &r.LibraryName,
               r.FormatVersion != 0 ? r.FormatVersion : version);
      }
    }
  }

  const TVekLibraryModel& lib_;
  const TVekEntryModel* entry_ = nullptr;
};

// Makes the flags agree with the other members, which take precedence: an extension flag given
// without an origin is cleared, and a '+' field gets the auto-increment flag even if the text left
// it out.
void NormalizeFields(std::vector<TVekFieldModel>& fields, int version) {
  for (TVekFieldModel& f : fields) {
    if (f.TypeLetter == '+') f.Flags |= kFlagAutoIncrement;
    if (f.ExtensionOrigin.empty()) {
      // The complement is computed as int, so it is cast back to 16 bits before the &=.
      f.Flags &= static_cast<std::uint16_t>(~kFlagExtension);
    } else {
      f.Flags |= kFlagExtension;
    }
    // In version 3 the constraint text NOT NULL is replaced by its flag and the text is emptied.
    // The comparison is exact, so other case or extra blanks keep the text.
    if (version == kNotNullFormat && f.Constraint == kNotNull) {
      f.Flags |= kFlagNotNull;
      f.Constraint.clear();
    }
    if (f.nested) {
      // Uses the same inheritance as TChecker::Fields, so a version 3 record inside a newer file
      // still gets the NOT NULL step.
      const int nested_version = f.nested->FormatVersion != 0 ? f.nested->FormatVersion : version;
      NormalizeFields(f.nested->fields, nested_version);
    }
  }
}

// ---- printing -------------------------------------------------------------------------------

bool IsBareByte(unsigned char c) {
  // Deliberately narrower than IsWordByte: whatever passes here is read back as a single word, so
  // Quote can leave out the quotes. Characters added here must also be word bytes for the
  // tokenizer.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == '!' || c == '$' || c == '@' || c == '+' || c == '-' ||
         c == ':' || c == '/' || c == '[' || c == ']';
}

// Bytes 0x80..0x9F that Windows-1252 leaves undefined.
bool IsUndefinedAnsi(unsigned char c) {
  return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

// Gives a token that the tokenizer turns back into the same bytes. An empty text becomes a pair of
// quotes, and a b is quoted for its blank, while Grp.Run stays bare.
std::string Quote(const std::string& s) {
  if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return IsBareByte(static_cast<unsigned char>(c));
      })) {
    return s;
  }
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F || IsUndefinedAnsi(c)) {
      // Five bytes are just enough for the backslash, the x, two digits and the terminating zero.
      // A line feed, for instance, comes out as \x0A.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else if (c >= 0x80) {
      out += plat::AnsiToUtf8(std::string(1, ch));
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Four digits are always written, so 1 becomes 0x0001; Number accepts this form through its 0x
// prefix.
std::string Hex16(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

// Collects the whole text in out_, which Library moves out at the end, so one printer object
// serves for one library.
class TPrinter {
 public:
  std::string Library(const TVekLibraryModel& lib) {
    Line(0, "format " + std::to_string(lib.format_version));
    if (lib.split_bodies) Line(0, "bodies split");
    for (const TVekEntryModel& e : lib.entries) {
      out_ += '\n';
      Entry(e);
    }
    // out_ is a member, which a plain return would copy; the move avoids that for a large library.
    return std::move(out_);
  }

 private:
  void Line(int depth, const std::string& text) {
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    out_ += text;
    out_ += '\n';
  }

  // Adds a leading blank, so lines can be assembled piece by piece. Since an empty value is left
  // out, a member that must appear even when empty is written by the caller.
  static void Text(std::string& line, const char* key, const std::string& value) {
    if (!value.empty()) line += std::string(" ") + key + " " + Quote(value);
  }

  // Callers name the type as Num<int> because value and default usually differ in type, for
  // example a byte and an int literal, and T could not be deduced from both.
  template <typename T>
  static void Num(std::string& line, const char* key, T value, T default_value) {
    if (value != default_value) line += std::string(" ") + key + " " + std::to_string(value);
  }

  void Entry(const TVekEntryModel& e) {
    Line(0, "entry " + Quote(e.name) + " {");
    Line(1, "kind " + std::to_string(e.kind));
    Line(1, "typeid " + std::to_string(e.TypeId));
    if (e.skip_flag != 0) Line(1, "skip " + std::to_string(e.skip_flag));
    if (!e.Caption.empty()) Line(1, "caption " + Quote(e.Caption));
    if (!e.ext_target.empty() || e.ext_mode != 0) {
      // The target is written even when empty, because the parser takes the token after "extends"
      // as the target and would otherwise read the word mode as one.
      std::string line = "extends " + (e.ext_target.empty() ? "\"\"" : Quote(e.ext_target));
      Num<int>(line, "mode", e.ext_mode, 0);
      Line(1, line);
    }
    std::string header;
    Text(header, "text1", e.header_text1);
    Text(header, "text2", e.header_text2);
    // The default of this byte is 1, not 0, so a 0 is printed as "byte1 0" and a 1 is left out.
    Num<int>(header, "byte1", e.header_byte1, 1);
    Num<int>(header, "byte2", e.header_byte2, 0);
    Num<int>(header, "byte4", e.header_byte4, 0);
    if (!header.empty()) Line(1, "header" + header);
    Side("result", e.result_groups, e.result);
    Side("params", e.param_groups, e.params);
    Line(0, "}");
  }

  void Side(const char* name, const std::vector<TVekGroupModel>& groups,
            const std::vector<TVekFieldModel>& fields) {
    // A side without groups and fields is left out; reading the text then leaves both lists empty,
    // which is the same model.
    if (groups.empty() && fields.empty()) return;
    Line(1, std::string(name) + " {");
    const bool result = std::string(name) == "result";
    for (const TVekGroupModel& g : groups) {
      std::string line = "group " + (g.name.empty() ? "\"\"" : Quote(g.name));
      // Not printed for result groups, as the parser refuses the attribute there. The 1 matches
      // what TParser::Side sets for a parameter group without a kind.
      if (!result) Num<int>(line, "kind", g.kind, 1);
      Num<int>(line, "order", g.order, 0);
      Num<int>(line, "attr", g.GroupAttr, 0);
      Num<int>(line, "byte", g.byte_attr, 0);
      Text(line, "text1", g.text1);
      Text(line, "text2", g.text2);
      Line(2, line);
    }
    for (const TVekFieldModel& f : fields) Field(2, f);
    Line(1, "}");
  }

  void Field(int depth, const TVekFieldModel& f) {
    std::string line = "field " + (f.name.empty() ? "\"\"" : Quote(f.name)) + " " +
                       Quote(std::string(1, f.TypeLetter)) + " " + std::to_string(f.Size);
    Num<int>(line, "decimals", f.Decimals, 0);
    if (f.Flags != 0) line += " flags " + Hex16(f.Flags);
    Text(line, "group", f.GroupName);
    // Here -1 means no index, so index 0 is a real value and is printed.
    Num<int>(line, "groupindex", f.group_index, -1);
    Text(line, "constraint", f.Constraint);
    Text(line, "record", f.RecordTypeName);
    Num<int>(line, "order", f.DisplayOrder, 0);
    Text(line, "lookup", f.LookupSource);
    Text(line, "lookup1", f.LookupParam1);
    Text(line, "lookup2", f.LookupParam2);
    Text(line, "lookup3", f.LookupParam3);
    Text(line, "text1", f.AttrText1);
    Text(line, "text2", f.AttrText2);
    Text(line, "text3", f.AttrText3);
    Text(line, "text4", f.AttrText4);
    Text(line, "text5", f.AttrText5);
    Text(line, "text6", f.AttrText6);
    Text(line, "text7", f.AttrText7);
    Text(line, "text8", f.AttrText8);
    Num<int>(line, "byte1", f.AttrByte1, 0);
    Num<int>(line, "byte2", f.AttrByte2, 0);
    Num<int>(line, "byte3", f.AttrByte3, 0);
    Text(line, "expr", f.Expression);
    Text(line, "origin", f.ExtensionOrigin);
    if (!f.nested) {
      Line(depth, line);
      return;
    }
    // The brace must stay on the line of the field: at a line end the statement would be finished,
    // and a "{" on the next line would be refused.
    Line(depth, line + " {");
    const TVekRecordModel& r = *f.nested;
    std::string record;
    Text(record, "library", r.LibraryName);
    Text(record, "name", r.FullName);
    Num<int>(record, "typeid", r.TypeId, 0);
    // The default kind is 2. The parser leaves the member untouched when the attribute is missing,
    // so this number has to equal the initial value in TVekRecordModel.
    Num<int>(record, "kind", r.Kind, 2);
    Num<int>(record, "version", r.FormatVersion, 0);
    if (!record.empty()) Line(depth + 1, "record" + record);
    for (const TVekFieldModel& inner : r.fields) Field(depth + 1, inner);
    Line(depth, "}");
  }

  std::string out_;
};

// ---- reading a file -------------------------------------------------------------------------

TVekGroupModel GroupOf(const TVEKGroupDef& g) {
  TVekGroupModel m;
  m.name = g.name;
  m.order = g.order;
  m.GroupAttr = g.group_attr;
  m.kind = g.kind;
  m.byte_attr = g.attr_byte;
  m.text1 = g.attr_text1;
  m.text2 = g.attr_text2;
  return m;
}

// Declared ahead because RecordOf and FieldOf call each other for nested records.
TVekFieldModel FieldOf(const TVEKSymbolDef& d, int file_version);

TVekRecordModel RecordOf(const TVEKCustomSymbolDefs& defs, int file_version) {
  TVekRecordModel r;
  r.LibraryName = defs.LibraryName();
  r.FullName = defs.FullName();
  r.TypeId = defs.TypeId();
  // Stored as 0 when it equals the version of what encloses the record, so that only differences
  // are printed.
  r.FormatVersion = defs.FormatVersion() == file_version ? 0 : defs.FormatVersion();
  r.Kind = defs.Kind();
  for (std::int32_t i = 0; i < defs.Count(); ++i) {
    // The record's own version is passed on, so deeper records are compared with it and not with
    // the file. In a file of format 35, a version 9 record inside another version 9 record gets 0,
    // and a version 35 record inside it gets 35.
    r.fields.push_back(FieldOf(defs.Item(i), defs.FormatVersion()));
  }
  return r;
}

TVekFieldModel FieldOf(const TVEKSymbolDef& d, int file_version) {
  TVekFieldModel f;
  f.name = d.Name();
  f.TypeLetter = d.TypeLetter();
  f.Size = d.Size();
  f.Flags = d.Flags();
  f.Decimals = d.Decimals();
  f.Constraint = d.Constraint();
  // Loaded fields refer to their group by name only; group_index is not set here and keeps the
  // model's default.
  f.GroupName = d.GroupName();
  f.LookupSource = d.LookupSource();
  f.LookupParam1 = d.LookupParam1();
  f.LookupParam2 = d.LookupParam2();
  f.LookupParam3 = d.LookupParam3();
  f.RecordTypeName = d.RecordTypeName();
  f.DisplayOrder = d.DisplayOrder();
  f.AttrText1 = d.AttrText1();
  f.AttrText2 = d.AttrText2();
  f.AttrText3 = d.AttrText3();
  f.AttrText4 = d.AttrText4();
  f.AttrText5 = d.AttrText5();
  f.AttrText6 = d.AttrText6();
  f.AttrText7 = d.AttrText7();
  f.AttrText8 = d.AttrText8();
  f.AttrByte1 = d.AttrByte1();
  f.AttrByte2 = d.AttrByte2();
  f.AttrByte3 = d.AttrByte3();
  f.Expression = d.Expression();
  f.ExtensionOrigin = d.ExtensionOrigin();
  // A nested record travels in the file only for an R field without record type.
  if (d.CreatedNestedDefs() != nullptr && d.RecordTypeName().empty()) {
    f.nested = RecordOf(*d.CreatedNestedDefs(), file_version);
  }
  return f;
}

void SideOf(const TVEKCustomSymbolDefs& defs, int file_version, std::vector<TVekGroupModel>& groups,
            std::vector<TVekFieldModel>& fields) {
  for (std::int32_t i = 0; i < defs.GroupCount(); ++i) groups.push_back(GroupOf(defs.Group(i)));
  for (std::int32_t i = 0; i < defs.Count(); ++i) {
    fields.push_back(FieldOf(defs.Item(i), file_version));
  }
}

}  // namespace

// Copies the library into a model that is sorted but neither checked nor normalized; only
// ParseVekText does those steps. The opened library is released when the function returns.
TVekLibraryModel LoadLibraryModel(const std::string& path) {
  std::unique_ptr<TVEKInterfaceLib> lib = TVEKInterfaceLib::OpenPath(path);
  TVekLibraryModel model;
  model.format_version = lib->FormatVersion();
  model.split_bodies = !lib->SingleFile();
  for (TVEKInterface* entry : lib->Entries()) {
    // The header and definitions are loaded for each entry before its members are copied, so for
    // split bodies the whole library is read, not just its index.
    entry->LoadHeader();
    entry->LoadDefinitions();
    TVekEntryModel& e = model.entries.emplace_back();
    e.name = entry->Name();
    e.kind = entry->Kind();
    e.TypeId = entry->TypeId();
    e.skip_flag = entry->SkipFlag();
    e.ext_target = entry->ExtensionTarget();
    e.ext_mode = entry->ExtensionMode();
    e.Caption = entry->Caption();
    e.header_text1 = entry->CarriedText1();
    e.header_text2 = entry->CarriedText2();
    e.header_byte1 = entry->CarriedByte1();
    e.header_byte2 = entry->CarriedByte2();
    e.header_byte4 = entry->CarriedByte4();
    SideOf(entry->ResultDefs(), model.format_version, e.result_groups, e.result);
    SideOf(entry->ParamDefs(), model.format_version, e.param_groups, e.params);
  }
  SortEntries(model);
  return model;
}


// The checks come first so that they see the values as written, before normalization alters flags
// and empties constraints. Throws EvekTextError on the first syntax error or broken rule.
TVekLibraryModel ParseVekText(std::string_view source) {
  TParser parser(TTokenizer(source).Run());
  TVekLibraryModel lib = parser.Library();
  CheckLibrary(lib);
  NormalizeLibrary(lib);
  SortEntries(lib);
  return lib;
}

std::string PrintVekText(const TVekLibraryModel& model) { return TPrinter().Library(model); }

// Sorts by upper-case name, which matters for the characters between the two letter ranges: '_'
// (0x5F) follows 'B' (0x42) but would precede 'b' (0x62), so G.AB comes before G.A_ whatever case
// the names are in. Being stable, it keeps names that differ only in case in their given order.
void SortEntries(TVekLibraryModel& model) {
  std::stable_sort(model.entries.begin(), model.entries.end(),
                   [](const TVekEntryModel& a, const TVekEntryModel& b) {
                     return UpperAscii(a.name) < UpperAscii(b.name);
                   });
}

// Changes only the fields of both sides, including those in nested records. Running it again on
// its own result changes nothing.
void NormalizeLibrary(TVekLibraryModel& model) {
  for (TVekEntryModel& e : model.entries) {
    NormalizeFields(e.result, model.format_version);
    NormalizeFields(e.params, model.format_version);
  }
}

void CheckLibrary(const TVekLibraryModel& model) { TChecker(model).Run(); }

}  // namespace till::tillkit
