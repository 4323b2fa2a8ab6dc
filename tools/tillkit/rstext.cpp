// The text form of a recordset: rstext.h.
#include "tools/tillkit/rstext.h"

#include <charconv>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/data/substre.h"
#include "common/data/vekSymbolDefs.h"
#include "common/expr/vekConstraints.h"
#include "platform/text.h"
#include "tools/tillkit/rstsv.h"

namespace till::tillkit {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kMaxFieldName = 255;  // a short text of the definition record
constexpr char kFieldSyntax[] =
    "a field is: NAME LETTER [SIZE [DECIMALS]] [calculated|aggregate EXPRESSION]";

// [[noreturn]] lets Text end in a catch block that calls this without returning a string.
[[noreturn]] void Fail(std::size_t line, const std::string& message) {
  throw EvekRsTextError("line " + std::to_string(line) + ": " + message);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The blank-separated words of a line.
std::vector<std::string_view> Words(std::string_view line) {
  // The words are views into the line, not copies. Field depends on that to turn a word's address
  // back into its position in the line.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A number from 0 to max, decimal or (with "0x") hexadecimal.
bool Number(std::string_view word, unsigned max, unsigned& value) {
  int base = 10;
  // A bare "0x" has size 2 and stays decimal, so it is refused at the 'x'.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  }
  // from_chars takes no minus sign for an unsigned type, so "-1" fails here. The check of r.ptr
  // below refuses leftovers, such as the 'g' of "0x1g".
  const auto r = std::from_chars(word.data(), word.data() + word.size(), value, base);
  return !word.empty() && r.ec == std::errc() && r.ptr == word.data() + word.size() && value <= max;
}

std::string Text(std::size_t line, std::string_view text) {
  try {
    return UnescapeText(text);
  } catch (const EvekTsvError& e) {
    Fail(line, e.what());
  }
}

enum class TPart { kHead, kFields, kRows };

// Goes through the text once, line by line, with part_ choosing the handler: Head until "fields",
// Field until "rows", then Row to the end. A part is never reopened. An instance serves one Run,
// since InstallFields gives defs_ away and the sets of seen names are not cleared.
class TParser {
 public:
  explicit TParser(TvekRecordset& rs) : rs_(rs) {}

  std::uint8_t Run(std::string_view source) {
    if (source.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      source.remove_prefix(kByteOrderMark.size());
    }
    std::size_t number = 0;
    while (!source.empty()) {
      const std::size_t end = source.find('\n');
      std::string_view line = source.substr(0, end);
      // The last line may lack its newline. npos + 1 would wrap to 0, remove nothing and loop
      // forever, so the whole rest is taken instead.
      source.remove_prefix(end == std::string_view::npos ? source.size() : end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++number;
      // Rows are handled before blank lines and comments are skipped, because there an empty line
      // or a leading '#' is data.
      if (part_ == TPart::kRows) {
        Row(number, line);
        continue;
      }
      const std::vector<std::string_view> words = Words(line);
      if (words.empty() || words[0][0] == '#') continue;
      if (part_ == TPart::kHead) {
        Head(number, line, words);
      } else {
        Field(number, line, words);
      }
    }
    // A text that ends inside the fields part has met no "rows" line to install its definitions.
    // After "rows" they are already installed and defs_ is empty.
    if (part_ == TPart::kFields) InstallFields();
    // Tags go last: setting the definitions empties the recordset, tags included.
    for (const auto& [name, value] : tags_) rs_.Tags().SetTag(name, value);
    return flags_;
  }

 private:
  void Head(std::size_t line, std::string_view text, const std::vector<std::string_view>& words) {
    const std::string_view key = words[0];
    if (key == "flags") {
      if (seen_flags_) Fail(line, "'flags' given twice");
      seen_flags_ = true;
      unsigned value = 0;
      if (words.size() != 2 || !Number(words[1], 0xFF, value)) {
        Fail(line, "flags take one number from 0 to 0xFF");
      }
      if ((value & kRecordsetFileNames) != 0) {
        Fail(line, "flag 0x08 (file names) is not written: the rows go into the file");
      }
      flags_ = static_cast<std::uint8_t>(value);
    } else if (key == "tag") {
      Tag(line, text);
    } else if (key == "fields") {
      if (words.size() != 1) Fail(line, "'fields' stands alone on its line");
      // Created even when no field follows, so "fields" alone gives a recordset with zero
      // definitions, unlike a text without this part.
      defs_ = std::make_unique<TVEKSymbolDefs>();
      part_ = TPart::kFields;
    } else if (key == "rows") {
      Fail(line, "'rows' needs a 'fields' part before it");
    } else {
      Fail(line, "unknown statement '" + std::string(key) + "' (flags, tag, fields or rows)");
    }
  }

  // tag NAME VALUE: the value is the rest of the line after the one blank that ends the name.
  void Tag(std::size_t line, std::string_view text) {
    std::size_t i = 0;
    while (IsBlank(text[i])) ++i;
    // Head has matched the first word as "tag", so after the leading blanks the index stands on
    // it.
    i += 3;  // "tag"
    while (i < text.size() && IsBlank(text[i])) ++i;
    const std::size_t name_start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i == name_start) Fail(line, "a tag is: tag NAME VALUE");
    std::string name = Text(line, text.substr(name_start, i - name_start));
    // The index is on the blank that ends the name, and just that one is skipped: "tag a  b" gives
    // the value " b". A name that ends the line gives an empty value.
    std::string value = i < text.size() ? Text(line, text.substr(i + 1)) : std::string();
    // Names are compared upper-cased and after unescaping, so "Origem" and "ORIGEM" clash, as do
    // "BAR" and "B\x41R".
    if (!tag_names_.insert(plat::UpperAscii(name)).second) {
      Fail(line, "tag '" + EscapeText(name) + "' given twice");
    }
    tags_.emplace_back(std::move(name), std::move(value));
  }

  // The words are taken by value because an expression's words are cut off below.
  void Field(std::size_t line, std::string_view text, std::vector<std::string_view> words) {
    if (words.size() == 1 && words[0] == "rows") {
      InstallFields();
      part_ = TPart::kRows;
      return;
    }
    // "calculated EXPRESSION" or "aggregate EXPRESSION" after the numbers: the expression is
    // the rest of the line after the one blank that ends the word.
    std::string expression;
    // The search starts after NAME and LETTER and ends at index 4, the last place the word can
    // have when SIZE and DECIMALS are both given.
    for (std::size_t i = 2; i < words.size() && i <= 4; ++i) {
      if (words[i] != "calculated" && words[i] != "aggregate") continue;
      // The word points into text, so the difference of addresses is its end. In "B N calculated
      // (A + 1" the word covers 4 to 13, its end is 14, and the expression starts at 15. Taking
      // the rest of the line keeps the expression's own blanks, which joining words would lose.
      const std::size_t from =
          static_cast<std::size_t>(words[i].data() + words[i].size() - text.data()) + 1;
      expression = from < text.size() ? Text(line, text.substr(from)) : std::string();
      if (expression.find_first_not_of(" \t") == std::string::npos) {
        Fail(line, "'" + std::string(words[i]) + "' needs an expression after it");
      }
      // Leaves NAME LETTER [SIZE [DECIMALS]], so the count check below is the same with and
      // without an expression.
      words.resize(i);
      break;
    }
    if (words.size() < 2 || words.size() > 4) {
      Fail(line, kFieldSyntax);
    }
    if (defs_->Count() >= TBits::kMaxBits) Fail(line, kErrTooManyFields);
    std::string name = Text(line, words[0]);
    // Measured after unescaping, in the bytes that are stored: a two-byte UTF-8 character counts
    // as one.
    if (name.size() > kMaxFieldName) {
      Fail(line, "a field name holds at most " + std::to_string(kMaxFieldName) + " bytes");
    }
    if (!field_names_.insert(plat::UpperAscii(name)).second) {
      Fail(line, "field '" + EscapeText(name) + "' given twice");
    }
    if (words[1].size() != 1 || !HasCellForm(words[1][0])) {
      Fail(line,
           "unknown type letter '" + std::string(words[1]) + "' (one of N + A I R B D T H M)");
    }
    unsigned size = 0;
    unsigned decimals = 0;
    if (words.size() > 2 && !Number(words[2], 0xFFFF, size)) {
      Fail(line, "'" + std::string(words[2]) + "' is not a size from 0 to 65535");
    }
    if (words.size() > 3 && !Number(words[3], 0xFF, decimals)) {
      Fail(line, "'" + std::string(words[3]) + "' is not a number of decimals from 0 to 255");
    }
    try {
      TVEKSymbolDef& def = defs_->CreateDef(std::move(name));
      def.SetTypeLetter(words[1][0]);
      def.SetSize(static_cast<std::uint16_t>(size));
      def.SetDecimals(static_cast<std::uint8_t>(decimals));
      def.SetExpression(expression);
    } catch (const std::exception& e) {
      Fail(line, e.what());
    }
    if (!expression.empty()) {
      // A syntax error belongs to this line; what the recordset makes of the expression (an
      // aggregate's form, its fields) shows when the fields are installed.
      try {
        // The parser is thrown away; it is run just for the exception it raises on bad syntax.
        TExprParser parser;
        parser.SetExpression(expression);
      } catch (const std::exception& e) {
        Fail(line, e.what());
      }
    }
    last_field_line_ = line;
  }

  // Gives the definitions to the recordset, once, when the fields part ends. Offsets and index are
  // computed first, while defs_ still owns them. An error here may concern any field and is
  // reported at the last field's line.
  void InstallFields() {
    defs_->ComputeOffsets();
    defs_->RebuildIndex();
    try {
      rs_.SetDefs(std::move(defs_));
    } catch (const std::exception& e) {
      Fail(last_field_line_, std::string("the fields: ") + e.what());
    }
    // Row checks the cell count and parses each cell against these formats, so they must be filled
    // before the first row.
    for (std::int32_t i = 0; i < rs_.FieldCount(); ++i) {
      formats_.push_back(rs_.FieldDef(i).FieldFormat());
    }
  }

  void Row(std::size_t line, std::string_view text) {
    std::vector<std::string_view> cells;
    // Splitting an empty line yields one empty cell. That is right for one field (a null) but
    // wrong for none, where an empty line must yield no cells to count as a row.
    if (!formats_.empty() || !text.empty()) {
      std::size_t from = 0;
      for (;;) {
        const std::size_t tab = text.find('\t', from);
        cells.push_back(text.substr(from, tab == std::string_view::npos ? text.npos : tab - from));
        if (tab == std::string_view::npos) break;
        from = tab + 1;
      }
    }
    if (cells.size() != formats_.size()) {
      Fail(line, std::to_string(cells.size()) + " cells, but the recordset has " +
                     std::to_string(formats_.size()) + " fields");
    }
    // The whole row is parsed before it is appended, so a bad cell adds nothing of its row; the
    // rows before it stay in the recordset.
    std::vector<Variant> values(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      try {
        values[i] = ParseCell(cells[i], formats_[i]);
      } catch (const EvekTsvError& e) {
        Fail(line, "field " + EscapeText(rs_.FieldDef(static_cast<std::int32_t>(i)).Name()) + ": " +
                       e.what());
      }
    }
    try {
      rs_.AppendValues(values);
    } catch (const std::exception& e) {
      Fail(line, e.what());
    }
  }

  TvekRecordset& rs_;
  TPart part_ = TPart::kHead;
  std::uint8_t flags_ = kRsTextDefaultFlags;
  bool seen_flags_ = false;
  // Kept in the order given until the end of Run.
  std::vector<std::pair<std::string, std::string>> tags_;
  std::set<std::string> tag_names_;
  std::unique_ptr<TVEKSymbolDefs> defs_;
  std::set<std::string> field_names_;
  std::size_t last_field_line_ = 0;
  std::vector<TvekFieldFormat> formats_;
};

}  // namespace

std::uint8_t ParseRsText(std::string_view source, TvekRecordset& rs) {
  return TParser(rs).Run(source);
}

}  // namespace till::tillkit
