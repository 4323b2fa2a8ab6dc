// The tab-separated form of a recordset: rstsv.h.
#include "tools/tillkit/rstsv.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/text.h"

namespace till::tillkit {
namespace {

// HasCellForm searches this set, and FormatCell and ParseCell each have a case for the letters in
// it. A new letter needs an entry here and a case in both switches.
constexpr std::string_view kCellLetters = "N+AIRBDTHM";

// Bytes 0x80..0x9F that Windows-1252 leaves undefined.
bool IsUndefinedAnsi(unsigned char c) {
  return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

// Works on plain ASCII ranges, so no locale plays a part. The -1 lets UnescapeText treat a wrong
// digit and a missing one alike.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the UTF-8 sequence that lead begins; 0 for a byte that begins none.
std::size_t Utf8Length(unsigned char lead) {
  // C0 and C1 could begin only overlong forms of ASCII, and bytes above F4 would go past U+10FFFF,
  // so neither starts a sequence. The lead byte alone is judged here; UnescapeText checks the
  // bytes that follow.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

std::string Quoted(std::string_view cell) { return "'" + std::string(cell) + "'"; }

// Being noreturn, it can end a branch that has no return of its own: case 'B' of ParseCell relies
// on this not to run on into case 'D'.
[[noreturn]] void NotA(std::string_view cell, const char* what) {
  throw EvekTsvError(Quoted(cell) + " is not " + what);
}

// ---- writing ------------------------------------------------------------------------------

std::string ShortestDouble(double value) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the buffer has room. to_chars writes no terminating NUL, which is why the string ends at
  // r.ptr.
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string FourDecimals(TCurrency amount) {
  // The sign is kept apart from the digits because the whole part of a small negative amount is 0,
  // which cannot carry it.
  const bool negative = amount.scaled < 0;
  // Through unsigned: the most negative amount has no positive twin.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(amount.scaled)
                                           : static_cast<std::uint64_t>(amount.scaled);
  char buf[40];
  // For a scaled amount of -5000 the magnitude is 5000: whole part 0, remainder 5000, giving
  // "-0.5000". The remainder is padded to four digits, so -1 gives "-0.0001".
  std::snprintf(buf, sizeof buf, "%s%llu.%04u", negative ? "-" : "",
                static_cast<unsigned long long>(magnitude / TCurrency::kScale),
                static_cast<unsigned>(magnitude % TCurrency::kScale));
  return buf;
}

// Turns the decoder's EVariantError into the module's own error. Cases D, T and H of FormatCell go
// through here and so share this message.
TDateTimeParts Parts(double days) {
  try {
    return DecodeDateTime(days);
  } catch (const EVariantError&) {
    throw EvekTsvError("the date is outside the years 1 to 9999");
  }
}

std::string DateText(const TDateTimeParts& p) {
  char buf[16];
  // The year is padded to four digits because ReadDate takes exactly ten characters: year 1 must
  // print as 0001.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
  return buf;
}

std::string TimeText(const TDateTimeParts& p) {
  char buf[24];
  // Whole seconds print in eight characters and others in twelve, the two lengths ReadTime
  // accepts.
  if (p.millisecond == 0) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", p.hour, p.minute, p.second,
                  p.millisecond);
  }
  return buf;
}

// ---- reading ------------------------------------------------------------------------------

// The decimal number of s[at, at + n), all digits.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  // Tested before the loop, so s[i] stays in range. On failure value may hold the digits read so
  // far; callers use it only after true. They ask for at most four digits, which an int holds
  // easily.
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool ReadDate(std::string_view s, int& y, int& m, int& d) {
  // The length test comes first and makes s[4] and s[7] readable. This checks the shape alone:
  // 2023-02-29 passes here and is refused by Encode.
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && Digits(s, 0, 4, y) && Digits(s, 5, 2, m) &&
         Digits(s, 8, 2, d);
}

bool ReadTime(std::string_view s, int& h, int& n, int& sec, int& ms) {
  // The eight-character form has no fraction, so ms needs its value before the branches below.
  ms = 0;
  // Eight characters are HH:MM:SS and twelve add .mmm. 12:00:00.5 has ten and is refused, so one
  // digit is not taken for 500 or for 5 milliseconds.
  if (s.size() != 8 && s.size() != 12) return false;
  if (s.size() == 12 && (s[8] != '.' || !Digits(s, 9, 3, ms))) return false;
  return s[2] == ':' && s[5] == ':' && Digits(s, 0, 2, h) && Digits(s, 3, 2, n) &&
         Digits(s, 6, 2, sec);
}

// EncodeDateTime, false for an impossible date or time.
bool Encode(double& days, int y, int m, int d, int h, int n, int s, int ms) {
  try {
    // When this throws, days keeps its old value. The callers then report the cell itself through
    // NotA instead of the encoder's message.
    days = EncodeDateTime(y, m, d, h, n, s, ms);
    return true;
  } catch (const EVariantError&) {
    return false;
  }
}

Variant ReadInteger(std::string_view cell) {
  std::int32_t v = 0;
  const auto r = std::from_chars(cell.data(), cell.data() + cell.size(), v);
  // from_chars skips no blanks and takes no plus sign, so " 5" and "+5" fail at once. It stops at
  // the first character that does not fit, so "12a" succeeds with 12 and is caught by the end
  // pointer. A number beyond 32 bits sets ec.
  if (r.ec != std::errc() || r.ptr != cell.data() + cell.size()) {
    NotA(cell, "an integer from -2147483648 to 2147483647");
  }
  return Variant::FromInteger(v);
}

Variant ReadFloat(std::string_view cell) {
  double v = 0;
  const auto r = std::from_chars(cell.data(), cell.data() + cell.size(), v);
  // The same two tests as in ReadInteger: "1,5" stops at the comma and "1e999" is out of range.
  // from_chars also reads inf and nan, which ShortestDouble can write.
  if (r.ec != std::errc() || r.ptr != cell.data() + cell.size()) {
    NotA(cell, "a number a double holds");
  }
  return Variant::FromFloat(v);
}

Variant ReadAmount(std::string_view cell) {
  // ParseCell has already turned an empty cell into Null, so there is a first character. One minus
  // is taken off; in "--1" the second one stays in whole and fails the digit test.
  const bool negative = cell[0] == '-';
  const std::string_view rest = cell.substr(negative ? 1 : 0);
  const std::size_t dot = rest.find('.');
  const std::string_view whole = rest.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
  auto all_digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // "1." and "1" both leave fraction empty, so dot decides whether digits are required after it.
  if (!all_digits(whole) || (dot != std::string_view::npos && !all_digits(fraction)) ||
      fraction.size() > 4) {
    NotA(cell, "an amount with up to four decimals");
  }
  // The amount in ten-thousandths.
  const std::string digits =
      std::string(whole) + std::string(fraction) + std::string(4 - fraction.size(), '0');
  // For "-0.5" the digits are "0", "5" and three zeros of padding, "05000", so magnitude becomes
  // 5000. The padding count cannot wrap below zero because longer fractions were refused above.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Asks whether magnitude * 10 + d still fits before computing it, since unsigned arithmetic
    // would wrap without notice.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + d;
  }
  // The negative side reaches one step further: -922337203685477.5808 is an amount, while the same
  // digits without the minus are one ten-thousandth too many.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (overflow || magnitude > limit) {
    throw EvekTsvError(Quoted(cell) + " is outside the range of an amount");
  }
  // Negating as unsigned lets a magnitude of 2^63 become the lowest int64 without a signed
  // overflow.
  const TCurrency amount{negative ? static_cast<std::int64_t>(0 - magnitude)
                                  : static_cast<std::int64_t>(magnitude)};
  // An M value travels as the double of the amount and is read back to four decimals.
  const Variant value = Variant::FromCurrency(amount);
  // Near 900719925474 doubles lie about 0.00012 apart, wider than one ten-thousandth. The nearest
  // to 900719925474.0993 is about 900719925474.09924, which rounds to .0992, so that cell is
  // refused. If the conversion back throws, exact stays false and the cell is refused the same
  // way.
  bool exact = false;
  try {
    exact = Variant::FromFloat(value.AsFloat()).AsCurrency() == amount;
  } catch (const EVariantError&) {
  }
  if (!exact) {
    throw EvekTsvError(Quoted(cell) +
                       " does not come back unchanged from the double an M value travels as");
  }
  return value;
}

Variant ReadText(std::string_view cell, const TvekFieldFormat& field) {
  std::string bytes = UnescapeText(cell);
  // A size of 0 means variable length, with no limit and NUL bytes allowed. The size counts the
  // unescaped Windows-1252 bytes, not the characters of the cell: a euro sign or \x01 counts as
  // one.
  if (field.size > 0) {
    if (bytes.find('\0') != std::string::npos) {
      throw EvekTsvError("a text of a fixed-size field holds no NUL byte");
    }
    if (bytes.size() > static_cast<std::size_t>(field.size)) {
      throw EvekTsvError("the text has " + std::to_string(bytes.size()) +
                         " bytes, more than the field's size " + std::to_string(field.size));
    }
  }
  return Variant::FromString(std::move(bytes));
}

// The bytes of a variable-size A, I or R value of the current row, read in full from the data
// stream: without LoadLargeValues the recordset leaves them there.
std::string BlobBytes(TvekRecordset& rs, const std::string& name) {
  std::string bytes;
  const std::unique_ptr<TvekBlobStream> blob = rs.OpenBlob(name);
  if (!blob) return bytes;
  const std::int64_t size = blob->Size();
  if (size <= 0) return bytes;
  bytes.resize(MemorySize(size));
  // Reading starts at the first byte, wherever the stream stands after opening.
  blob->SetPosition(0);
  // ReadExactly takes a 32-bit count, so the size is tested first and the cast below cannot cut
  // it.
  if (size > std::numeric_limits<std::int32_t>::max() ||
      !ReadExactly(*blob, bytes.data(), static_cast<std::int32_t>(size))) {
    throw EvekTsvError("the value cannot be read in full");
  }
  return bytes;
}

std::string NoCellForm(char letter) {
  // The letter may be a control byte; escaping keeps the message printable, as in '\x01'. The
  // explicit length of 1 keeps a NUL letter too.
  return "type letter '" + EscapeText(std::string_view(&letter, 1)) + "' has no cell form";
}

}  // namespace

bool HasCellForm(char letter) {
  return letter != '\0' && kCellLetters.find(letter) != std::string_view::npos;
}

std::string EscapeText(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (const char ch : ansi) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // count as control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      // Doubling the backslash keeps a text that really contains \x41 apart from an escape: it is
      // written \\x41 and reads back as four characters.
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F || IsUndefinedAnsi(c)) {
      // Exactly room for a backslash, x, two digits and the terminating NUL.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else if (c >= 0x80) {
      // Windows-1252 has one byte per character, so bytes convert one by one. The result can be
      // longer: 0x80, the euro sign, becomes three bytes.
      out += plat::AnsiToUtf8(std::string(1, ch));
    } else {
      out += ch;
    }
  }
  return out;
}

std::string UnescapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop header has no increment: each branch moves i by the length of what it consumed or
  // throws.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      if (i + 1 >= text.size()) throw EvekTsvError("a text ends in a lone backslash");
      const char e = text[i + 1];
      // Steps over the backslash and the letter, so in case 'x' the two digits stand at i and i +
      // 1.
      i += 2;
      switch (e) {
        case '\\':
          out += '\\';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'n':
          out += '\n';
          break;
        case 'x': {
          const int hi = i < text.size() ? HexDigit(text[i]) : -1;
          const int lo = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
          if (hi < 0 || lo < 0) throw EvekTsvError("\\x needs two hexadecimal digits");
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          break;
        }
        default:
          // Only a printable ASCII character is quoted in the message; other bytes get a message
          // without them.
          if (static_cast<unsigned char>(e) < 0x20 || static_cast<unsigned char>(e) >= 0x7F) {
            throw EvekTsvError("a backslash before a byte that starts no escape");
          }
          throw EvekTsvError(std::string("unknown escape \\") + e);
      }
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      throw EvekTsvError("control character in a text (write it as \\xNN)");
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One UTF-8 character, which must be one Windows-1252 byte.
    const std::size_t n = Utf8Length(c);
    // n is 0 for a byte that starts no sequence, and a sequence cut off by the end fails the
    // length test. Either way the loop below reads nothing.
    bool well_formed = n > 0 && i + n <= text.size();
    for (std::size_t k = 1; well_formed && k < n; ++k) {
      well_formed = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (!well_formed) throw EvekTsvError("the text is not UTF-8 (write other bytes as \\xNN)");
    const std::string character(text.substr(i, n));
    const std::string ansi = plat::Utf8ToAnsi(character);
    // Converting back catches a conversion that puts a substitute in place of a character it
    // lacks: one byte comes out, but it does not return to the same character.
    if (ansi.size() != 1 || plat::AnsiToUtf8(ansi) != character) {
      throw EvekTsvError("'" + character +
                         "' is not a Windows-1252 character (write other bytes as \\xNN)");
    }
    out += ansi;
    i += n;
  }
  return out;
}

std::string FormatCell(const Variant& value, const TvekFieldFormat& field) {
  if (value.IsEmpty() || value.IsNull()) return std::string();
  switch (field.type_letter) {
    case 'N':
    case '+':
      // decimals chooses between integer and double, and ParseCell splits on the same test, so a
      // cell must be read with the format it was written with.
      if (field.decimals == 0) return std::to_string(value.AsInteger());
      return ShortestDouble(value.AsFloat());
    case 'M':
      return FourDecimals(value.AsCurrency());
    case 'B':
      return value.AsBoolean() ? "1" : "0";
    case 'D':
      return DateText(Parts(value.AsDateTime()));
    case 'T': {
      const double days = value.AsDateTime();
      const TDateTimeParts p = Parts(days);
      // The sign needs its own test. The fraction of a negative date counts forward from its day
      // (-1.25 is 1899-12-29 06:00:00), so -0.5 would decode as noon of day zero, 1899-12-30, and
      // pass the date test.
      if (days < 0 || p.year != 1899 || p.month != 12 || p.day != 30) {
        throw EvekTsvError("the time of day is outside 00:00:00 to 23:59:59.999");
      }
      return TimeText(p);
    }
    case 'H': {
      const TDateTimeParts p = Parts(value.AsDateTime());
      return DateText(p) + " " + TimeText(p);
    }
    case 'A':
    case 'I':
    case 'R':
      return EscapeText(value.AsString());
    default:
      throw EvekTsvError(NoCellForm(field.type_letter));
  }
}

Variant ParseCell(std::string_view cell, const TvekFieldFormat& field) {
  // Comes before the switch, so an empty cell is Null even for a letter without a cell form. An
  // empty text therefore reads back as Null.
  if (cell.empty()) return Variant::Null();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  double days = 0;
  switch (field.type_letter) {
    case 'N':
    case '+':
      return field.decimals == 0 ? ReadInteger(cell) : ReadFloat(cell);
    case 'M':
      return ReadAmount(cell);
    case 'B':
      if (cell == "1" || cell == "0") return Variant::FromBoolean(cell == "1");
      NotA(cell, "1 or 0");
    case 'D':
      if (!ReadDate(cell, y, mo, d) || !Encode(days, y, mo, d, 0, 0, 0, 0)) {
        NotA(cell, "a date YYYY-MM-DD");
      }
      return Variant::FromDateTime(days);
    case 'T':
      // 1899-12-30 is day zero, so the encoded value is the bare fraction of a day.
      if (!ReadTime(cell, h, mi, s, ms) || !Encode(days, 1899, 12, 30, h, mi, s, ms)) {
        NotA(cell, "a time HH:MM:SS[.mmm]");
      }
      return Variant::FromDateTime(days);
    case 'H':
      // The length test comes first so that cell[10] and substr(11) are in range. With exactly
      // eleven characters the time part is empty and ReadTime refuses it.
      if (cell.size() < 11 || cell[10] != ' ' || !ReadDate(cell.substr(0, 10), y, mo, d) ||
          !ReadTime(cell.substr(11), h, mi, s, ms) || !Encode(days, y, mo, d, h, mi, s, ms)) {
        NotA(cell, "a date and time YYYY-MM-DD HH:MM:SS[.mmm]");
      }
      return Variant::FromDateTime(days);
    case 'A':
    case 'I':
    case 'R':
      return ReadText(cell, field);
    default:
      throw EvekTsvError(NoCellForm(field.type_letter));
  }
}

std::vector<std::optional<std::string>> RowCells(TvekRecordset& rs, std::int64_t row_number) {
  const std::int32_t count = rs.FieldCount();
  std::vector<std::optional<std::string>> cells(static_cast<std::size_t>(count));
  const std::string row = "row " + std::to_string(row_number);
  if (count > 0) {
    // The first access decodes the whole row: its errors belong to the row, not to a field.
    try {
      rs.IsNull(0);
    } catch (const std::exception& e) {
      throw EvekTsvError(row + ": " + e.what());
    }
  }
  for (std::int32_t i = 0; i < count; ++i) {
    try {
      if (rs.IsNull(i)) continue;
      const TvekFieldFormat format = rs.FieldDef(i).FieldFormat();
      Variant value = rs.GetValue(i);
      // Without LoadLargeValues such a value may come back as an empty string although the data
      // stream holds bytes, so an empty one is read again through its blob. A text that is truly
      // empty stays empty.
      if (format.size == 0 &&
          (format.type_letter == 'A' || format.type_letter == 'I' || format.type_letter == 'R') &&
          value.VarType() == TVarKind::kString && value.AsString().empty()) {
        value = Variant::FromString(BlobBytes(rs, rs.FieldDef(i).Name()));
      }
      cells[static_cast<std::size_t>(i)] = FormatCell(value, format);
    } catch (const std::exception& e) {
      throw EvekTsvError(row + ", field " + EscapeText(rs.FieldDef(i).Name()) + ": " + e.what());
    }
  }
  return cells;
}

void WriteTsvHeader(TvekRecordset& rs, std::ostream& out) {
  std::string line;
  for (std::int32_t i = 0; i < rs.FieldCount(); ++i) {
    if (i > 0) line += '\t';
    line += EscapeText(rs.FieldDef(i).Name());
  }
  line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void WriteTsvRows(TvekRecordset& rs, std::ostream& out) {
  std::string line;
  std::int64_t number = 0;
  for (rs.First(); !rs.Eof(); rs.Next()) {
    // The whole row is turned into cells before any of it is written, so a row that throws leaves
    // no partial line in out.
    const std::vector<std::optional<std::string>> cells = RowCells(rs, ++number);
    line.clear();
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += '\t';
      // A null field adds nothing, but its tab is already there, so the columns stay aligned.
      if (cells[i]) line += *cells[i];
    }
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
}

void WriteTsv(TvekRecordset& rs, std::ostream& out) {
  WriteTsvHeader(rs, out);
  WriteTsvRows(rs, out);
}

}  // namespace till::tillkit
