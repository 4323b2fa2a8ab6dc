/*
 * Converts between the kinds a Variant can hold, and between those kinds and text. The As methods
 * switch on the stored kind: numbers are converted directly, strings go through the parsers at the
 * top, and AsString goes through the formatters. Parsers return false instead of throwing, and the
 * calling method turns that into an EConvertError naming the text; a kind with no conversion, or a
 * value out of range, raises EVariantError. Dates are doubles counting days from 1899-12-30 with
 * the time of day as the fraction, and EncodeDateTime and DecodeDateTime translate them to and
 * from calendar fields.
 */
#include "common/base/vekVariant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace till {

namespace {

// A double, so that dividing a millisecond count by it gives a fraction of a day and not an
// integer quotient.
constexpr double kMSecsPerDay = 86400000.0;
// DateTime of 0001-01-01 and of the day after 9999-12-31.
constexpr double kMinDateTime = -693593.0;
constexpr double kMaxDateTime = 2958466.0;
// Echoed texts in messages are cut to this many bytes.
constexpr std::size_t kMaxEchoedText = 100;

std::string Echo(const std::string& text) {
  if (text.size() <= kMaxEchoedText) return "'" + text + "'";
  return "'" + text.substr(0, kMaxEchoedText) + "...'";
}

// Raised for text that cannot be read; wrong kinds and numeric overflow use EVariantError, so
// callers can tell bad input text from a bad conversion.
[[noreturn]] void ThrowNotA(const std::string& text, const char* what) {
  throw EConvertError(Echo(text) + " is not a valid " + what);
}

[[noreturn]] void ThrowOverflow(TVarKind from, TVarKind to) {
  throw EVariantError(std::string("Overflow while converting variant of type (") +
                      VarKindName(from) + ") into type (" + VarKindName(to) + ")");
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns a view into the caller's characters, which must outlive it. Spaces and tabs are the only
// blanks removed, so a trailing line feed stays and makes the parsers refuse the text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Rounds half to even; false when the result does not fit an int64.
bool RoundToInt64(double value, std::int64_t& out) {
  // NaN has to be caught here: it compares false with both bounds below and would reach the cast,
  // which is undefined for it.
  if (!std::isfinite(value)) return false;
  // Follows the current floating-point rounding mode; half to even is the default one, so 2.5
  // gives 2 and 3.5 gives 4.
  const double r = std::nearbyint(value);
  // 2^63 is exactly representable; every double below it fits.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  out = static_cast<std::int64_t>(r);
  return true;
}

bool ParseInt32(std::string_view text, std::int32_t& out) {
  text = Trim(text);
  // std::from_chars accepts a leading minus but not a plus, so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !(IsDigit(text.front()) || (text.front() == '-' && text.size() > 1))) {
    return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be used up, so "12a" and "2.5" fail. A number beyond 32 bits, such as
  // 2147483648, fails through ec and is reported like malformed text, not as an overflow.
  return ec == std::errc() && end == text.data() + text.size();
}

// A decimal number: [sign] digits [sep digits] [e [sign] digits], sep '.' or ','; at least one
// mantissa digit.  Splits it for the exact and the floating readers.
struct TNumberText {
  bool negative = false;
  std::string int_digits;
  std::string frac_digits;
  std::string exponent;  // with its sign, empty when absent
};

// Appends to out, so out must be freshly constructed. Accepts "5.", ".5" and "1,5" but not "."
// alone. There are no thousands separators: in "1,234.5" the comma starts the decimals, the point
// is left over, and the final length test fails.
bool SplitNumber(std::string_view text, TNumberText& out) {
  text = Trim(text);
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
  while (i < text.size() && IsDigit(text[i])) out.int_digits += text[i++];
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    ++i;
    while (i < text.size() && IsDigit(text[i])) out.frac_digits += text[i++];
  }
  if (out.int_digits.empty() && out.frac_digits.empty()) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.exponent += text[i++];
    std::size_t digits = 0;
    while (i < text.size() && IsDigit(text[i])) {
      out.exponent += text[i++];
      ++digits;
    }
    // An "e" must be followed by at least one digit, so "1e" and "1e+" are refused.
    if (digits == 0) return false;
  }
  return i == text.size();
}

// Rebuilds the number in the form std::from_chars reads, which knows no leading plus and no
// decimal comma: " +1,50e+3" becomes "1.50e+3" and "-,5" becomes "-0.5". Since SplitNumber accepts
// digits only, words such as "inf" and "nan" never reach from_chars, and the result does not
// depend on the locale.
bool ParseDouble(std::string_view text, double& out) {
  TNumberText parts;
  if (!SplitNumber(text, parts)) return false;
  std::string canonical = parts.negative ? "-" : "";
  canonical += parts.int_digits.empty() ? "0" : parts.int_digits;
  if (!parts.frac_digits.empty()) canonical += "." + parts.frac_digits;
  if (!parts.exponent.empty()) canonical += "e" + parts.exponent;
  auto [end, ec] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), out,
                                   std::chars_format::general);
  return ec == std::errc() && end == canonical.data() + canonical.size() && std::isfinite(out);
}

// Exact to four decimals without an exponent; through a double with one.
bool ParseCurrency(std::string_view text, TCurrency& out, bool& overflow) {
  // The flag separates the two reasons for returning false: set, the text is a number too large
  // for a currency; clear, it is not a readable number. AsCurrency picks its exception by it.
  overflow = false;
  TNumberText parts;
  if (!SplitNumber(text, parts)) return false;
  if (!parts.exponent.empty()) {
    double value = 0;
    if (!ParseDouble(text, value)) return false;
    std::int64_t scaled = 0;
    if (!RoundToInt64(value * TCurrency::kScale, scaled)) {
      overflow = true;
      return false;
    }
    out.scaled = scaled;
    return true;
  }
  std::string digits = parts.int_digits;
  std::string frac = parts.frac_digits;
  while (frac.size() < 4) frac += '0';
  // Joining the whole digits to exactly four decimals gives the scaled amount as one integer:
  // "12.3" becomes 12 and 3000, read as 123000.
  digits += frac.substr(0, 4);
  const std::string rest = frac.substr(4);
  // The magnitude may reach 2^63 (the most negative amount).
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the product cannot wrap. At magnitude 922337203685477580 the
    // digit 8 still passes and gives exactly 2^63, while 9 is refused.
    if (magnitude > (kMaxMagnitude - digit) / 10) {
      overflow = true;
      return false;
    }
    magnitude = magnitude * 10 + digit;
  }
  // Digits beyond the fourth decimal: round half to even.
  if (!rest.empty()) {
    // A first dropped digit of 5 is more than half only if a nonzero digit follows. "12.34565" is
    // an exact half and stays at the even 123456; "12.34575" goes from the odd 123457 to 123458;
    // "12.345651" goes up to 123457.
    const bool more_than_half =
        rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos);
    const bool exactly_half = rest[0] == '5' && !more_than_half;
    if (more_than_half || (exactly_half && (magnitude & 1) != 0)) {
      if (magnitude == kMaxMagnitude) {
        overflow = true;
        return false;
      }
      magnitude += 1;
    }
  }
  // The two signs have different limits: 2^63 itself is allowed only for a negative amount.
  if (magnitude > (parts.negative ? kMaxMagnitude : kMaxMagnitude - 1)) {
    overflow = true;
    return false;
  }
  // The subtraction wraps in unsigned arithmetic, so a magnitude of 2^63 turns into the lowest
  // int64, which negating a signed value could not produce.
  out.scaled = parts.negative ? static_cast<std::int64_t>(0 - magnitude)
                              : static_cast<std::int64_t>(magnitude);
  return true;
}

// Folds only A to Z; other bytes must match exactly, whatever the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Days from 0001-01-01 style civil dates (proleptic Gregorian), relative to 1970-01-01.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end. The day of the year then needs no leap test.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The adjustment for negative years makes the division
  // round down, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1899-12-30: era 4, yoe 299,
  // doy 304, doe 109511, so 584388 + 109511 - 719468 = -25569.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years. For z = 0: era 4, doe 135080, yoe
// 369, doy 306, mp 10, which gives day 1, month 1 and, with the year step for January, 1970.
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far before dividing by 365; without these corrections,
  // days near the end of a year would land in the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// A constant expression, so that dates converted while other files set up their globals are right.
constexpr std::int64_t kDay1899_12_30 = DaysFromCivil(1899, 12, 30);

// Limits years to 1 through 9999. Century years are leap only when divisible by 400, so 29
// February is accepted in 2000 and refused in 1900.
bool ValidDate(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Reads an unsigned decimal field of 1 to max_digits digits.
bool ReadField(std::string_view& text, int max_digits, int& out) {
  int n = 0;
  out = 0;
  while (n < max_digits && !text.empty() && IsDigit(text.front())) {
    out = out * 10 + (text.front() - '0');
    text.remove_prefix(1);
    ++n;
  }
  return n > 0;
}

// Consumes c only when it comes next, which lets ParseTime use it also as a test for the optional
// parts.
bool Expect(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// Reads h:n, h:n:s or h:n:s.ms and must use up the whole text; blanks are not skipped, so callers
// trim first. Only upper limits are tested because ReadField takes no sign.
bool ParseTime(std::string_view text, int& h, int& n, int& s, int& ms) {
  s = ms = 0;
  if (!ReadField(text, 2, h) || !Expect(text, ':') || !ReadField(text, 2, n)) return false;
  if (Expect(text, ':')) {
    if (!ReadField(text, 2, s)) return false;
    if (Expect(text, '.')) {
      const std::size_t before = text.size();
      if (!ReadField(text, 3, ms)) return false;
      // The digits after the point are a decimal fraction, so short ones are scaled up: ".5" means
      // 500 ms and ".05" means 50 ms.
      for (std::size_t digits = before - text.size(); digits < 3; ++digits) ms *= 10;
    }
  }
  return text.empty() && h < 24 && n < 60 && s < 60;
}

// The character after the first digit group decides the layout: ':' means a time alone, '-' after
// four digits means year-month-day, and '/' after one or two digits means day/month/year. So
// "2003-02-01" and "1/2/2003" are the same day.
bool ParseDateTime(std::string_view text, double& out) {
  text = Trim(text);
  int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, ms = 0;
  // Parsing goes through copies of the view, because a time alone has to be read again from the
  // start of text.
  std::string_view rest = text;
  std::string_view probe = text;
  int first = 0;
  if (!ReadField(probe, 4, first)) return false;
  const std::size_t first_len = text.size() - probe.size();
  bool has_date = true;
  if (!probe.empty() && probe.front() == ':') {
    has_date = false;
  } else if (!probe.empty() && probe.front() == '-' && first_len == 4) {
    y = first;
    rest = probe.substr(1);
    if (!ReadField(rest, 2, m) || !Expect(rest, '-') || !ReadField(rest, 2, d)) return false;
  } else if (!probe.empty() && probe.front() == '/' && first_len <= 2) {
    d = first;
    rest = probe.substr(1);
    if (!ReadField(rest, 2, m) || !Expect(rest, '/') || !ReadField(rest, 4, y)) return false;
  } else {
    return false;
  }
  if (has_date) {
    if (!ValidDate(y, m, d)) return false;
    if (!rest.empty()) {
      if (!(IsBlank(rest.front()) || rest.front() == 'T')) return false;
      rest = Trim(rest.substr(1));
      if (!ParseTime(rest, h, n, s, ms)) return false;
    }
    // Every field has been checked by now, so EncodeDateTime does not throw and bad text is still
    // reported through the return value.
    out = EncodeDateTime(y, m, d, h, n, s, ms);
    return true;
  }
  if (!ParseTime(text, h, n, s, ms)) return false;
  // Without a date the result is just the fraction of a day, so "06:00" gives 0.25, which is 06:00
  // on 1899-12-30.
  out = (h * 3600000.0 + n * 60000.0 + s * 1000.0 + ms) / kMSecsPerDay;
  return true;
}

std::string FormatFloat(double value) {
  char buf[40];
  // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3. Reading the
  // text back may therefore give a slightly different double.
  std::snprintf(buf, sizeof buf, "%.15g", value);
  return buf;
}

std::string FormatCurrency(TCurrency value) {
  const bool negative = value.scaled < 0;
  // Through unsigned: the most negative amount has no positive twin.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value.scaled)
                                     : static_cast<std::uint64_t>(value.scaled);
  std::string text = std::to_string(magnitude / TCurrency::kScale);
  std::uint64_t frac = magnitude % TCurrency::kScale;
  if (frac != 0) {
    char buf[8];
    // The leading zeros must be kept, since the fraction counts ten-thousandths: 10500 has the
    // fraction 500, printed as "0500" and trimmed to "05", giving "1.05".
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
    std::string digits = buf;
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return negative ? "-" + text : text;
}

std::string FormatDateTime(double days) {
  const TDateTimeParts p = DecodeDateTime(days);
  char buf[40];
  // Midnight prints the date alone. Milliseconds are never printed, but a nonzero count still
  // brings out the time part.
  if (p.hour == 0 && p.minute == 0 && p.second == 0 && p.millisecond == 0) {
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", p.day, p.month, p.year);
  } else {
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", p.day, p.month, p.year, p.hour,
                  p.minute, p.second);
  }
  return buf;
}

}  // namespace

const char* VarKindName(TVarKind kind) {
  switch (kind) {
    case TVarKind::kEmpty:
      return "Empty";
    case TVarKind::kNull:
      return "Null";
    case TVarKind::kInteger:
      return "Integer";
    case TVarKind::kFloat:
      return "Float";
    case TVarKind::kCurrency:
      return "Currency";
    case TVarKind::kDateTime:
      return "DateTime";
    case TVarKind::kBoolean:
      return "Boolean";
    case TVarKind::kString:
      return "String";
    case TVarKind::kInterface:
      return "Interface";
    case TVarKind::kRecordsetRef:
      return "RecordsetRef";
  }
  return "Unknown";
}

Variant Variant::FromCurrency(TCurrency value) { return Variant(Storage(value)); }
Variant Variant::FromDateTime(double days) { return Variant(Storage(TDateTime{days})); }
Variant Variant::FromBoolean(bool value) { return Variant(Storage(value)); }
Variant Variant::FromString(std::string value) { return Variant(Storage(std::move(value))); }
// The Variant shares ownership of the object.
Variant Variant::FromInterface(std::shared_ptr<IUnknownLike> object) {
  return Variant(Storage(std::move(object)));
}
// Stores the bare pointer, which keeps nothing alive: the recordset must outlast every use of the
// pointer through this value.
Variant Variant::FromRecordset(TvekRecordset* recordset) { return Variant(Storage(recordset)); }

void Variant::ThrowCannotConvert(TVarKind to) const {
  throw EVariantError(std::string("Could not convert variant of type (") + VarKindName(VarType()) +
                      ") into type (" + VarKindName(to) + ")");
}

std::int32_t Variant::AsInteger() const {
  constexpr TVarKind kTo = TVarKind::kInteger;
  auto from_double = [&](double value) {
    std::int64_t rounded = 0;
    // The range is tested after rounding: 2147483647.4 still fits, while 2147483647.5 rounds to
    // 2147483648 and overflows.
    if (!RoundToInt64(value, rounded) || rounded < std::numeric_limits<std::int32_t>::min() ||
        rounded > std::numeric_limits<std::int32_t>::max()) {
      ThrowOverflow(VarType(), kTo);
    }
    return static_cast<std::int32_t>(rounded);
  };
  switch (VarType()) {
    case TVarKind::kEmpty:
      return 0;
    case TVarKind::kInteger:
      return std::get<std::int32_t>(value_);
    case TVarKind::kFloat:
      return from_double(std::get<TFloat>(value_).value);
    case TVarKind::kDateTime:
      return from_double(std::get<TDateTime>(value_).days);
    case TVarKind::kCurrency: {
      // Exact: whole units plus the remainder, rounded half to even.
      const std::int64_t scaled = std::get<TCurrency>(value_).scaled;
      std::int64_t whole = scaled / TCurrency::kScale;
      const std::int64_t rest = scaled % TCurrency::kScale;
      const std::int64_t twice = rest * 2;
      // The remainder has the sign of the amount, so at most one of these two lines applies. 2.5
      // (rest 5000, twice 10000, whole 2 even) stays 2, 3.5 becomes 4 and -3.5 becomes -4.
      if (twice > TCurrency::kScale || (twice == TCurrency::kScale && (whole & 1) != 0)) ++whole;
      if (twice < -TCurrency::kScale || (twice == -TCurrency::kScale && (whole & 1) != 0)) --whole;
      if (whole < std::numeric_limits<std::int32_t>::min() ||
          whole > std::numeric_limits<std::int32_t>::max()) {
        ThrowOverflow(VarType(), kTo);
      }
      return static_cast<std::int32_t>(whole);
    }
    case TVarKind::kBoolean:
      // True is -1 as a number, here and in AsFloat and AsCurrency.
      return std::get<bool>(value_) ? -1 : 0;
    case TVarKind::kString: {
      const std::string& text = std::get<std::string>(value_);
      std::int32_t out = 0;
      // Strings are not rounded: "2.5" throws, although a float of 2.5 converts to 2.
      if (!ParseInt32(text, out)) ThrowNotA(text, "integer value");
      return out;
    }
    default:
      ThrowCannotConvert(kTo);
  }
}

double Variant::AsFloat() const {
  switch (VarType()) {
    case TVarKind::kEmpty:
      return 0.0;
    case TVarKind::kInteger:
      return std::get<std::int32_t>(value_);
    case TVarKind::kFloat:
      return std::get<TFloat>(value_).value;
    case TVarKind::kDateTime:
      return std::get<TDateTime>(value_).days;
    case TVarKind::kCurrency:
      return static_cast<double>(std::get<TCurrency>(value_).scaled) / TCurrency::kScale;
    case TVarKind::kBoolean:
      return std::get<bool>(value_) ? -1.0 : 0.0;
    case TVarKind::kString: {
      const std::string& text = std::get<std::string>(value_);
      double out = 0;
      if (!ParseDouble(text, out)) ThrowNotA(text, "floating point value");
      return out;
    }
    default:
      ThrowCannotConvert(TVarKind::kFloat);
  }
}

TCurrency Variant::AsCurrency() const {
  constexpr TVarKind kTo = TVarKind::kCurrency;
  auto from_double = [&](double value) {
    std::int64_t scaled = 0;
    if (!RoundToInt64(value * TCurrency::kScale, scaled)) ThrowOverflow(VarType(), kTo);
    return TCurrency{scaled};
  };
  switch (VarType()) {
    case TVarKind::kEmpty:
      return TCurrency{};
    case TVarKind::kInteger:
      return TCurrency{std::get<std::int32_t>(value_) * TCurrency::kScale};
    case TVarKind::kFloat:
      return from_double(std::get<TFloat>(value_).value);
    case TVarKind::kDateTime:
      return from_double(std::get<TDateTime>(value_).days);
    case TVarKind::kCurrency:
      return std::get<TCurrency>(value_);
    case TVarKind::kBoolean:
      return TCurrency{std::get<bool>(value_) ? -TCurrency::kScale : 0};
    case TVarKind::kString: {
      const std::string& text = std::get<std::string>(value_);
      TCurrency out;
      bool overflow = false;
      if (!ParseCurrency(text, out, overflow)) {
        if (overflow) ThrowOverflow(VarType(), kTo);
        ThrowNotA(text, "floating point value");
      }
      return out;
    }
    default:
      ThrowCannotConvert(kTo);
  }
}

// Numbers are taken as day counts without a range check; a count outside the calendar throws only
// when it is decoded, for example by AsString. A string must be a date or time, so "1.5" is
// refused.
double Variant::AsDateTime() const {
  switch (VarType()) {
    case TVarKind::kDateTime:
      return std::get<TDateTime>(value_).days;
    case TVarKind::kString: {
      const std::string& text = std::get<std::string>(value_);
      double out = 0;
      if (!ParseDateTime(text, out)) ThrowNotA(text, "date and time");
      return out;
    }
    case TVarKind::kEmpty:
    case TVarKind::kInteger:
    case TVarKind::kFloat:
    case TVarKind::kCurrency:
    case TVarKind::kBoolean:
      return AsFloat();
    default:
      ThrowCannotConvert(TVarKind::kDateTime);
  }
}

bool Variant::AsBoolean() const {
  switch (VarType()) {
    case TVarKind::kEmpty:
      return false;
    case TVarKind::kBoolean:
      return std::get<bool>(value_);
    case TVarKind::kInteger:
      return std::get<std::int32_t>(value_) != 0;
    case TVarKind::kFloat:
      return std::get<TFloat>(value_).value != 0.0;
    case TVarKind::kDateTime:
      return std::get<TDateTime>(value_).days != 0.0;
    case TVarKind::kCurrency:
      return std::get<TCurrency>(value_).scaled != 0;
    case TVarKind::kString: {
      const std::string& text = std::get<std::string>(value_);
      const std::string_view trimmed = Trim(text);
      // The words are tried before numbers. Other text counts as a number, so "0" is false and
      // "-1" is true, and anything else throws.
      if (EqualsNoCase(trimmed, "true")) return true;
      if (EqualsNoCase(trimmed, "false")) return false;
      double number = 0;
      if (ParseDouble(text, number)) return number != 0.0;
      ThrowNotA(text, "boolean value");
    }
    default:
      ThrowCannotConvert(TVarKind::kBoolean);
  }
}

std::string Variant::AsString() const {
  switch (VarType()) {
    case TVarKind::kEmpty:
      return std::string();
    case TVarKind::kString:
      return std::get<std::string>(value_);
    case TVarKind::kInteger:
      return std::to_string(std::get<std::int32_t>(value_));
    case TVarKind::kFloat:
      return FormatFloat(std::get<TFloat>(value_).value);
    case TVarKind::kCurrency:
      return FormatCurrency(std::get<TCurrency>(value_));
    case TVarKind::kDateTime:
      return FormatDateTime(std::get<TDateTime>(value_).days);
    case TVarKind::kBoolean:
      return std::get<bool>(value_) ? "True" : "False";
    default:
      ThrowCannotConvert(TVarKind::kString);
  }
}

// Gives null for any other kind instead of throwing, so a null result does not tell a stored null
// from a wrong kind. AsRecordset does the same.
std::shared_ptr<IUnknownLike> Variant::AsInterface() const {
  const auto* object = std::get_if<std::shared_ptr<IUnknownLike>>(&value_);
  return object != nullptr ? *object : nullptr;
}

TvekRecordset* Variant::AsRecordset() const {
  const auto* recordset = std::get_if<TvekRecordset*>(&value_);
  return recordset != nullptr ? *recordset : nullptr;
}

// Different kinds can be equal only when both are numeric, so the string "1" and the integer 1
// differ, as do true and -1.
bool operator==(const Variant& a, const Variant& b) {
  const TVarKind ka = a.VarType();
  const TVarKind kb = b.VarType();
  auto numeric = [](TVarKind k) {
    return k == TVarKind::kInteger || k == TVarKind::kFloat || k == TVarKind::kCurrency ||
           k == TVarKind::kDateTime;
  };
  if (ka != kb) {
    if (!numeric(ka) || !numeric(kb)) return false;
    auto exact = [](TVarKind k) { return k == TVarKind::kInteger || k == TVarKind::kCurrency; };
    // Compares integers with currency amounts as scaled integers, free of floating-point rounding;
    // a pair with a float or a date is compared as doubles.
    if (exact(ka) && exact(kb)) return a.AsCurrency() == b.AsCurrency();
    return a.AsFloat() == b.AsFloat();
  }
  switch (ka) {
    case TVarKind::kFloat:
      return a.AsFloat() == b.AsFloat();
    case TVarKind::kDateTime:
      return a.AsDateTime() == b.AsDateTime();
    default:
      return a.value_ == b.value_;
  }
}

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                      int millisecond) {
  if (!ValidDate(year, month, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || millisecond < 0 || millisecond > 999) {
    throw EVariantError("Invalid argument to date encode");
  }
  const double date = static_cast<double>(
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
      kDay1899_12_30);
  const double time =
      (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + millisecond) / kMSecsPerDay;
  // The fraction holds the time as a magnitude, so before day 0 it is subtracted: 1899-12-29 06:00
  // is -1.25, not -0.75. DecodeDateTime relies on this.
  return date < 0 ? date - time : date + time;
}

TDateTimeParts DecodeDateTime(double days) {
  // The lower bound lies a day below the first date because times on that day are subtracted:
  // 0001-01-01 18:00 is -693593.75.
  if (!std::isfinite(days) || days <= kMinDateTime - 1.0 || days >= kMaxDateTime) {
    throw EVariantError("Invalid argument to date decode");
  }
  std::int64_t date = static_cast<std::int64_t>(std::trunc(days));
  double ms = std::nearbyint(std::fabs(days - std::trunc(days)) * kMSecsPerDay);
  // Rounding can reach a full 24 hours: 1.999999999 gives 86400000 ms and becomes midnight of day
  // 2. Adding a day is right for negative values too, since -1.999999999 is the end of day -1 and
  // becomes day 0.
  if (ms >= kMSecsPerDay) {
    ms -= kMSecsPerDay;
    ++date;
  }
  TDateTimeParts p{};
  CivilFromDays(date + kDay1899_12_30, p.year, p.month, p.day);
  // That carry can push the last instant of 9999-12-31 into year 10000, which the range test above
  // cannot see.
  if (p.year < 1 || p.year > 9999) throw EVariantError("Invalid argument to date decode");
  auto total = static_cast<std::int64_t>(ms);
  p.millisecond = static_cast<int>(total % 1000);
  total /= 1000;
  p.second = static_cast<int>(total % 60);
  total /= 60;
  p.minute = static_cast<int>(total % 60);
  p.hour = static_cast<int>(total / 60);
  return p;
}

}  // namespace till
