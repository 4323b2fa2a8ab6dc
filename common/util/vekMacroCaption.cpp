#include "common/util/vekMacroCaption.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/text.h"

namespace till {

namespace {

// The accented letters of the station's code page (Windows-1252) that FoldKey replaces, and
// their replacements at the same positions.
constexpr std::string_view kFoldFrom =
    "\xe0\xe2\xea\xf4\xfb\xe3\xf5\xe1\xe9\xed\xf3\xfa\xe7\xfc"
    "\xc0\xc2\xca\xd4\xdb\xc3\xd5\xc1\xc9\xcd\xd3\xda\xc7\xdc,";
constexpr std::string_view kFoldTo =
    "aaeouaoaeioucu"
    "AAEOUAOAEIOUCU ";
static_assert(kFoldFrom.size() == kFoldTo.size());

bool HasLowerAscii(std::string_view text) {
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

// The non-empty parts of text between separators.  A separator between single or double
// quotes does not split (a quote is closed only by the same quote character; an unclosed one
// runs to the end) and the quotes stay in the part.  With skip_blanks, blanks at the start of
// each part are skipped.
template <typename IsSeparator>
std::vector<std::string_view> SplitQuoted(std::string_view text, IsSeparator is_separator,
                                          bool skip_blanks) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (skip_blanks) {
      while (pos < text.size() && text[pos] == ' ') ++pos;
    }
    const std::size_t head = pos;
    char quote = '\0';
    for (; pos < text.size(); ++pos) {
      const char c = text[pos];
      if (quote != '\0') {
        if (c == quote) quote = '\0';
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (is_separator(c)) {
        break;
      }
    }
    if (pos > head) parts.push_back(text.substr(head, pos - head));
    ++pos;  // past the separator (or the end)
  }
  return parts;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    lines.push_back(text.substr(start, end - start));
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      ++end;
    }
    start = end + 1;
  }
  return lines;
}

// The process-wide dictionary and its lock.  The dictionary is loaded on first use (and again
// after ResetProcessDictionary) and freed at exit.
struct TProcessCaptions {
  std::mutex lock;
  std::unique_ptr<TVekMacroCaption> dictionary;  // null: not loaded yet

  // REQUIRES: lock held.
  const TVekMacroCaption& Dictionary() {
    if (!dictionary) {
      try {
        dictionary = TVekMacroCaption::FromFile(kMacroCaptionFile);
      } catch (const plat::EOSError&) {
        // An unreadable dictionary must not keep messages from being shown: no captions.
        dictionary = std::make_unique<TVekMacroCaption>();
      }
    }
    return *dictionary;
  }
};

TProcessCaptions& ProcessCaptions() {
  static TProcessCaptions captions;
  return captions;
}

// The module's start-up: the dictionary is read before the program's own code runs, from the
// folder the program was started in, so that a later change of the current folder (the module
// loader changes it while it registers COM servers) cannot decide which dictionary is used.
[[maybe_unused]] const bool kDictionaryLoadedAtStartUp = [] {
  TProcessCaptions& captions = ProcessCaptions();
  std::lock_guard<std::mutex> guard(captions.lock);
  captions.Dictionary();
  return true;
}();

}  // namespace

TVekMacroCaption::TVekMacroCaption() { Load(std::string_view()); }

TVekMacroCaption::TVekMacroCaption(std::string_view dictionary_text) { Load(dictionary_text); }

TVekMacroCaption::~TVekMacroCaption() = default;

void TVekMacroCaption::Load(std::string_view dictionary_text) {
  std::vector<TVekCaption> candidates;
  for (std::string_view line : SplitLines(dictionary_text)) {
    const std::vector<std::string_view> parts = SplitQuoted(
        line, [](char c) { return c == ';'; }, false);
    if (parts.size() == 2)
      candidates.push_back(TVekCaption{std::string(parts[0]), std::string(parts[1])});
  }
  // The index is sized to the entries, not to every line: blank and malformed lines cost no
  // buckets.
  entries_.clear();
  entries_.reserve(candidates.size());  // the index points into entries_: no moves after this
  index_ = std::make_unique<THashList>(
      static_cast<std::int32_t>(std::min<std::size_t>(candidates.size(), 0x7FFFFFFF)));
  for (TVekCaption& candidate : candidates) {
    const std::string key = FoldKey(candidate.word);
    if (index_->Contains(key)) continue;  // the first line of a key wins
    entries_.push_back(std::move(candidate));
    index_->Add(key, &entries_.back());
  }
}

std::unique_ptr<TVekMacroCaption> TVekMacroCaption::FromFile(const std::string& path) {
  if (!plat::FileExists(path)) return std::make_unique<TVekMacroCaption>();
  return std::make_unique<TVekMacroCaption>(plat::ReadWholeFile(path));
}

std::int32_t TVekMacroCaption::Count() const { return index_->Count(); }

std::string TVekMacroCaption::FoldKey(std::string_view text) {
  std::string key(text);
  for (char& c : key) {
    const std::size_t at = kFoldFrom.find(c);
    if (at != std::string_view::npos) c = kFoldTo[at];
    c = plat::UpperAscii(c);
  }
  return key;
}

bool TVekMacroCaption::FindCaption(std::string_view word, std::string& caption) const {
  void* value = nullptr;
  if (!index_->Find(FoldKey(word), value)) return false;
  caption = static_cast<const TVekCaption*>(value)->caption;
  return true;
}

std::string TVekMacroCaption::TranslateWords(std::string_view text) const {
  const std::vector<std::string_view> words = SplitQuoted(
      text, [](char c) { return c == ' ' || c == '\r' || c == '\n'; }, false);
  std::string result;
  std::string caption;
  for (std::string_view word : words) {
    if (FindCaption(word, caption)) {
      result += caption;
    } else {
      result += word;
    }
    result += ' ';
  }
  const std::size_t first = result.find_first_not_of(' ');
  if (first == std::string::npos) return std::string(text);
  result = result.substr(first, result.find_last_not_of(' ') - first + 1);
  if (!HasLowerAscii(text)) result = plat::UpperAscii(std::move(result));
  return result;
}

std::string TVekMacroCaption::TranslatePath(std::string_view text) const {
  const std::vector<std::string_view> segments = SplitQuoted(
      text, [](char c) { return c == '\\'; }, true);
  std::string result;
  for (std::string_view segment : segments) {
    result += TranslateWords(segment);
    result += '\\';
  }
  if (!result.empty() && (text.empty() || text.back() != '\\')) result.pop_back();
  return result;
}

std::string TVekMacroCaption::TranslateText(std::string_view text, bool path_mode) const {
  return path_mode ? TranslatePath(text) : TranslateWords(text);
}

std::string TVekMacroCaption::Translate(std::string_view text, bool path_mode) {
  TProcessCaptions& captions = ProcessCaptions();
  std::lock_guard<std::mutex> guard(captions.lock);
  return captions.Dictionary().TranslateText(text, path_mode);
}

void TVekMacroCaption::LoadProcessDictionary(const std::string& path) {
  std::unique_ptr<TVekMacroCaption> dictionary = FromFile(path);
  TProcessCaptions& captions = ProcessCaptions();
  std::lock_guard<std::mutex> guard(captions.lock);
  captions.dictionary = std::move(dictionary);
}

void TVekMacroCaption::ResetProcessDictionary() {
  TProcessCaptions& captions = ProcessCaptions();
  std::lock_guard<std::mutex> guard(captions.lock);
  captions.dictionary.reset();
}

void TVekMacroCaption::LoadProcessDictionaryText(std::string_view dictionary_text) {
  auto dictionary = std::make_unique<TVekMacroCaption>(dictionary_text);
  TProcessCaptions& captions = ProcessCaptions();
  std::lock_guard<std::mutex> guard(captions.lock);
  captions.dictionary = std::move(dictionary);
}

}  // namespace till
