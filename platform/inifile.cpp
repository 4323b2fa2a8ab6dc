// Ini files behind platform/inifile.h; portable, on top of platform/file.h and
// platform/fileops.h.
#include "platform/inifile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <unordered_set>

#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "platform/text.h"

namespace plat {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Line breaks are not blanks here: Parse has cut them off before trimming, and WriteString refuses
// them.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the caller's characters, so the result must not outlive them. Text made only
// of blanks comes back empty, which Parse relies on to spot blank lines.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only A to Z, whatever the locale. Bytes above 0x7F pass unchanged, so accented
// Windows-1252 letters still differ by case.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The value without a matching pair of enclosing quotes.
std::string_view Unquote(std::string_view s) {
  // The size test keeps a lone quote character from counting as its own partner. Only the outer
  // pair goes, and "open without a closing quote stays as it is.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

// Returns -1 for a character that is no hex digit, which makes ParseInteger reject the whole text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number in text for an integer of the given width (32 or 64 bits), or nothing.
std::optional<std::int64_t> ParseInteger(std::string_view text, int bits) {
  // Blanks are not skipped here, so callers pass trimmed text; a blank left inside, as in "1 2",
  // makes the text invalid.
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The 64-bit case is separate because shifting a 64-bit value by 64 is undefined.
  const std::uint64_t unsigned_max =
      bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  // A bare "0x" or "$" is too short for the hexadecimal branches and falls to the decimal one,
  // where 'x' or '$' is refused as a digit.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '$') {
    text.remove_prefix(1);
  } else {
    // Decimal: must fit the signed range.
    const std::uint64_t limit = (std::uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      const unsigned digit = static_cast<unsigned>(c - '0');
      // Tests before multiplying, so value never passes limit. With 32 bits and limit 2147483647,
      // value 214748364 accepts a next digit 7, since (limit - 7) / 10 is 214748364, but refuses
      // 8, which gives 214748363. A negative number has a limit one higher and takes the 8.
      if (value > (limit - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    // Reached with no digits when the text was only a sign.
    if (text.empty()) return std::nullopt;
    // Negating in unsigned arithmetic also covers the lowest 64-bit number, whose positive
    // counterpart has no signed form.
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  }
  // Hexadecimal: any bit pattern of the width; a sign negates it.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    // Refuses a digit when the top four bits of the width are already in use. For 32 bits,
    // 0x0FFFFFFF may take one more digit while 0x10000000 may not. Leading zeros leave value at 0,
    // so they never count against the width.
    if (value > (unsigned_max >> 4)) return std::nullopt;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  // The mask cuts the 64-bit wrap back to the width: -0x10 becomes 0xFFFFFFF0, which the 32-bit
  // cast below reads as -16.
  if (negative) value = (0 - value) & unsigned_max;
  // Goes through the 32-bit signed type so that bit 31 becomes the sign; a direct cast to 64 bits
  // would turn 0xFFFFFFFF into 4294967295 instead of -1.
  if (bits == 32) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return static_cast<std::int64_t>(value);
}

// A break inside an entry would come back as several lines at the next Parse, so WriteString
// refuses it in the section, the key and the value.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Missing or unreadable: empty.
std::string ReadContentOrEmpty(const std::string& path) {
  // Only EOSError counts as "no content"; other exceptions, such as running out of memory, reach
  // the caller.
  try {
    return ReadWholeFile(path);
  } catch (const EOSError&) {
    return {};
  }
}

}  // namespace

// Trims first, because ParseInteger does not. The narrowing cast loses nothing, since a 32-bit
// parse yields only values in that range.
std::optional<std::int32_t> ParseIniInteger(std::string_view text) {
  const std::optional<std::int64_t> value = ParseInteger(Trim(text), 32);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// The path is moved into path_ before the body runs, so the body must read path_ and not the
// emptied parameter.
TIniFile::TIniFile(std::string path) : path_(std::move(path)) { Parse(ReadContentOrEmpty(path_)); }

// path_ stays empty, and that is how WriteString knows to change the content in memory only.
TIniFile TIniFile::FromText(std::string_view content) {
  TIniFile ini;
  ini.Parse(content);
  return ini;
}

// Rebuilds the whole state, so WriteString can call it again on a live object. Each line is
// stored, comments and ignored ones too, because Text rebuilds the file from the raw lines.
void TIniFile::Parse(std::string_view content) {
  lines_.clear();
  // Entry 0 stands for the lines before any header. Each header appends an entry, even for a name
  // already present, so the parts of a repeated section keep separate indexes and are joined only
  // by comparing names.
  section_names_.assign(1, std::string());
  std::size_t pos = 0;
  bool first = true;
  while (pos < content.size()) {
    std::size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = content.size();
    TLine line;
    line.raw = std::string(content.substr(pos, end - pos));
    pos = end;
    // CR LF counts as one break, a lone CR or LF as one too. A break at the very end adds no empty
    // line, because pos then equals the size and the loop stops.
    if (pos < content.size()) pos += content.compare(pos, 2, "\r\n") == 0 ? 2 : 1;

    std::string_view text = line.raw;
    // The mark is dropped from the view only; raw keeps it, so Text writes it back.
    if (first && text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    first = false;
    text = Trim(text);
    line.section = section_names_.size() - 1;
    if (text.empty() || text.front() == ';') {
      line.kind = LineKind::kOther;
    } else if (text.front() == '[' && text.find(']') != std::string_view::npos) {
      line.kind = LineKind::kSection;
      // rfind gives the last ']', and its position less one is the length of the name: in "[ab]"
      // it is 3, so 2 characters are taken. Text after that bracket is ignored when reading.
      line.name = std::string(Trim(text.substr(1, text.rfind(']') - 1)));
      section_names_.push_back(line.name);
      line.section = section_names_.size() - 1;
    } else {
      const std::size_t eq = text.find('=');
      // Without '=' eq is npos, and substr then takes the whole line as the key.
      line.name = std::string(Trim(text.substr(0, eq)));
      if (eq != std::string_view::npos) {
        // Trimming comes before unquoting, so blanks inside the quotes survive.
        line.value = std::string(Unquote(Trim(text.substr(eq + 1))));
        line.has_value = true;
      }
      line.kind = line.name.empty() ? LineKind::kOther : LineKind::kKey;
    }
    lines_.push_back(std::move(line));
  }
}

// Compares the name behind each line's section index, so all parts of a repeated section are
// searched in file order and the first match wins. Excluding index 0 keeps an empty section name
// from reaching the lines before the first header.
std::size_t TIniFile::FindKey(std::string_view section, std::string_view key) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const TLine& line = lines_[i];
    if (line.kind == LineKind::kKey && line.section != 0 &&
        SameText(section_names_[line.section], section) && SameText(line.name, key)) {
      return i;
    }
  }
  return std::string::npos;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view default_value) const {
  const std::size_t i = FindKey(section, key);
  // A key with '=' and nothing after it returns the empty text, not the default.
  if (i == std::string::npos || !lines_[i].has_value) return std::string(default_value);
  return lines_[i].value;
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                                   std::int32_t default_value) const {
  const std::size_t i = FindKey(section, key);
  if (i == std::string::npos || !lines_[i].has_value) return default_value;
  const std::optional<std::int64_t> value = ParseInteger(lines_[i].value, 32);
  return value ? static_cast<std::int32_t>(*value) : default_value;
}

std::int64_t TIniFile::ReadInt64(std::string_view section, std::string_view key,
                                 std::int64_t default_value) const {
  const std::size_t i = FindKey(section, key);
  if (i == std::string::npos || !lines_[i].has_value) return default_value;
  return ParseInteger(lines_[i].value, 64).value_or(default_value);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool default_value) const {
  // Passing the default as 1 or 0 lets text that is no number, such as "yes", fall back to it.
  return ReadInteger(section, key, default_value ? 1 : 0) != 0;
}

std::vector<std::size_t> TIniFile::SectionKeyLines(std::string_view section) const {
  // One pass: the first line of each key, found through a set of the upper-cased keys seen, so
  // that a section of n keys costs n steps and not n * n comparisons.
  std::vector<std::size_t> found;
  std::unordered_set<std::string> seen;
  // Section names are compared once per header here, not once per line. Index 0 stays false, which
  // leaves out lines before the first header.
  std::vector<bool> in_section(section_names_.size(), false);
  for (std::size_t i = 1; i < section_names_.size(); ++i) {
    in_section[i] = SameText(section_names_[i], section);
  }
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const TLine& line = lines_[i];
    if (line.kind != LineKind::kKey || !in_section[line.section]) continue;
    // insert reports true only for a key not seen before, so later spellings such as "debug" after
    // "Debug" are dropped.
    if (seen.insert(UpperAscii(line.name)).second) found.push_back(i);
  }
  return found;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  for (const std::size_t i : SectionKeyLines(section)) keys.push_back(lines_[i].name);
  return keys;
}

std::vector<std::string> TIniFile::ReadSectionValues(std::string_view section) const {
  std::vector<std::string> out;
  for (const std::size_t i : SectionKeyLines(section)) {
    const TLine& line = lines_[i];
    out.push_back(line.name + "=" + (line.has_value ? line.value : std::string()));
  }
  return out;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 1; i < section_names_.size(); ++i) {
    if (seen.insert(UpperAscii(section_names_[i])).second) out.push_back(section_names_[i]);
  }
  return out;
}

bool TIniFile::SectionExists(std::string_view section) const {
  for (const TLine& line : lines_) {
    // The section index alone would not do: a header without keys must not count, so a key line is
    // required.
    if (line.kind == LineKind::kKey && line.section != 0 &&
        SameText(section_names_[line.section], section)) {
      return true;
    }
  }
  return false;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindKey(section, key) != std::string::npos;
}

// Expects names and values already checked by WriteString. Updates the parsed fields along with
// raw, so reads see the new value without another Parse.
void TIniFile::ApplyWrite(std::string_view section, std::string_view key, std::string_view value) {
  const std::size_t found = FindKey(section, key);
  if (found != std::string::npos) {
    TLine& line = lines_[found];
    // The line is rebuilt from the stored name, so the file's spelling stays while blanks around
    // key and '=' go: "  Debug = 1" set to 2 becomes "Debug=2". Quotes in the new value stay in
    // raw and are left out of value, as Parse would do.
    line.raw = line.name + "=" + std::string(value);
    line.value = std::string(Unquote(Trim(value)));
    line.has_value = true;
    return;
  }
  TLine line;
  line.kind = LineKind::kKey;
  line.name = std::string(Trim(key));
  line.raw = line.name + "=" + std::string(value);
  line.value = std::string(Unquote(Trim(value)));
  line.has_value = true;
  // After the last key of the first part of the section, or after its header.
  std::size_t part = 0;
  for (std::size_t i = 1; i < section_names_.size() && part == 0; ++i) {
    if (SameText(section_names_[i], section)) part = i;
  }
  if (part != 0) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      // Blank lines and comments do not move the insertion point, so the new key lands before
      // those that trail the section. The header counts, so at is at least 1 even when the section
      // has no keys.
      if (lines_[i].section == part && lines_[i].kind != LineKind::kOther) at = i + 1;
    }
    line.section = part;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    return;
  }
  // Sets the new section apart with one blank line, unless the content is empty or already ends in
  // a blank one.
  if (!lines_.empty() && !Trim(lines_.back().raw).empty()) lines_.push_back(TLine{});
  TLine header;
  header.kind = LineKind::kSection;
  header.name = std::string(Trim(section));
  header.raw = "[" + std::string(section) + "]";
  section_names_.push_back(header.name);
  // Must follow the push_back above, since the index of the new name is the size less one.
  header.section = line.section = section_names_.size() - 1;
  lines_.push_back(std::move(header));
  lines_.push_back(std::move(line));
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const std::string_view trimmed_key = Trim(key);
  // These checks run before anything changes, so a refused entry leaves content and file as they
  // were. Each refused form would read back differently: a key "a=b" would split at its first '=',
  // and one starting with ';' would become a comment.
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) || trimmed_key.empty() ||
      key.find('=') != std::string_view::npos || trimmed_key.front() == ';' ||
      trimmed_key.front() == '[' || section.find(']') != std::string_view::npos) {
    throw EIniFileError("Invalid ini entry [" + std::string(section) + "] " + std::string(key));
  }
  if (path_.empty()) {
    ApplyWrite(section, key, value);
    return;
  }
  // Start from the file as it is now: another program may have changed it.
  Parse(ReadContentOrEmpty(path_));
  ApplyWrite(section, key, value);
  const std::string text = Text();

  // Shared by all objects of the process; together with the process id it gives each write its own
  // temporary name, also across threads and programs.
  static std::atomic<unsigned> counter{0};
  const std::string temp =
      path_ + ".~ini" + std::to_string(CurrentProcessId()) + "_" + std::to_string(counter++);
  try {
    FileOpenOptions options;
    options.access = FileAccess::kWrite;
    options.disposition = FileDisposition::kCreateAlways;
    options.share = kShareNone;
    File file = File::Open(temp, options);
    for (std::size_t done = 0; done < text.size();) {
      // Pieces of at most 1 MiB keep the count within the 32-bit parameter of Write, whatever the
      // size of the text.
      const std::size_t chunk = std::min<std::size_t>(text.size() - done, 1 << 20);
      file.Write(text.data() + done, static_cast<std::int32_t>(chunk));
      done += chunk;
    }
    // Flush and Close come before the rename: the new content must be on the disk before it takes
    // the settings file's name, and the file was opened without sharing.
    file.Flush();
    file.Close();
  } catch (...) {
    RemoveFile(temp);
    throw;
  }
  // A reader that holds the file open for a moment (Windows sharing) delays the replacement.
  for (int attempt = 0;; ++attempt) {
    try {
      RenameReplaceDurably(temp, path_);
      return;
    } catch (const EOSError&) {
      // Renamed, and only the folder's flush failed: the settings are in place.
      if (!FileExists(temp)) return;
    }
    // Attempts run from 0 to 20, so there are 21 tries with 20 pauses of 25 ms between them, about
    // half a second of waiting before giving up.
    if (attempt == 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  RemoveFile(temp);
  throw EOSError("Writing the settings file failed for \"" + path_ + "\"");
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

std::string TIniFile::Text() const {
  std::string out;
  for (const TLine& line : lines_) {
    out += line.raw;
    // Every line gets CR LF, including a last line that had no line end, so a file with LF ends is
    // converted by its first write.
    out += "\r\n";
  }
  return out;
}

}  // namespace plat
