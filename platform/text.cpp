/*
 * Converts text between Windows-1252 and UTF-8, and changes letter case one byte at a time. Both
 * conversions go through Unicode code points: one way each byte becomes a code point and is then
 * encoded, the other way each sequence is decoded and looked up in the same table, kHigh. So a
 * change to that table affects both directions at once. Bad or unmappable input never stops a
 * conversion; it turns into '?'. No state is kept between calls.
 */
#include "platform/text.h"

#include <cstdint>

namespace plat {
namespace {

// Code points of 0x80..0x9F in Windows-1252; 0 where the code page leaves a byte undefined
// (those bytes map to the C1 control of the same number, as Windows does).
constexpr std::uint16_t kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Only 0x80 to 0x9F need the table; elsewhere the byte value is already the code point, so 0xE3
// gives U+00E3. A 0 in the table falls through to the byte itself: 0x81 gives U+0081.
std::uint32_t CodePoint(unsigned char c) {
  if (c >= 0x80 && c < 0xA0 && kHigh[c - 0x80] != 0) return kHigh[c - 0x80];
  return c;
}

// The first byte carries the length mark and the top bits, each further byte six bits under 0x80.
// U+20AC is split into 2, 0x02 and 0x2C and gives E2 82 AC.
void PutUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Searches kHigh backwards, from code point to byte: U+20AC is entry 0 and gives 0x80. U+0081
// matches the empty entry 1 and gives 0x81, but U+0080 gives '?', as entry 0 is taken by the euro
// sign.
char AnsiOf(std::uint32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (int i = 0; i < 32; ++i)
    if (kHigh[i] == cp || (kHigh[i] == 0 && cp == 0x80u + i)) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

std::string AnsiToUtf8(const std::string& ansi) {
  std::string out;
  out.reserve(ansi.size() + ansi.size() / 4);
  for (unsigned char c : ansi) PutUtf8(out, CodePoint(c));
  return out;
}

std::string Utf8ToAnsi(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The leading bits of the first byte tell how many bytes follow: 110 one, 1110 two, 11110
    // three. A continuation byte or 0xF8 and above in this place gives -1.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + extra >= utf8.size() + (extra == 0)) {  // invalid lead or cut short
      out += '?';
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
    // three further bytes.
    std::uint32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(utf8[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      out += '?';
      // Skips only the lead byte, so the bytes after it are read again as possible starts and good
      // text behind a broken sequence survives.
      ++i;
      continue;
    }
    out += AnsiOf(cp);
    i += extra + 1;
  }
  return out;
}

char AnsiUpper(char c) {
  // The comparisons need the unsigned value, since a plain char may be negative from 0x80 up.
  const auto b = static_cast<unsigned char>(c);
  if (b >= 'a' && b <= 'z') return static_cast<char>(b - ('a' - 'A'));
  // Capitals lie 0x20 below their small letters here, as 0xE7 and 0xC7. 0xF7 is the division sign
  // and must stay.
  if (b >= 0xE0 && b <= 0xFE && b != 0xF7) return static_cast<char>(b - 0x20);
  if (b == 0x9A || b == 0x9C || b == 0x9E) return static_cast<char>(b - 0x10);
  // The one pair without a fixed distance: its small letter ends the Latin-1 row, its capital sits
  // at 0x9F.
  if (b == 0xFF) return static_cast<char>(0x9F);
  return c;
}

char AnsiLower(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 'A' && b <= 'Z') return static_cast<char>(b + ('a' - 'A'));
  if (b >= 0xC0 && b <= 0xDE && b != 0xD7) return static_cast<char>(b + 0x20);
  if (b == 0x8A || b == 0x8C || b == 0x8E) return static_cast<char>(b + 0x10);
  if (b == 0x9F) return static_cast<char>(0xFF);
  return c;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

}  // namespace plat
