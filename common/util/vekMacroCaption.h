#pragma once
// Caption macros: technical words in texts shown to the user (field names, lookup-list values,
// server error messages) are replaced word by word by captions from a dictionary.
//
// Dictionary file "vekMacroCaption.bin" (Windows-1252 text, lines ended by CR LF, LF or CR):
// one entry per line, word ";" caption.  A line is split at ";" into its non-empty parts; a ";"
// between single or double quotes does not split and the quotes stay in the text.  A line that
// does not give exactly two parts is skipped.  The entries are indexed by the folded word
// (FoldKey); when two words fold to the same key the first line wins.
//
// Word rule: the text is split at blanks, CR and LF into non-empty words (a blank between
// quotes does not split; the quotes stay); each word whose folded form is in the dictionary
// becomes its caption, the others stay as written; the words are joined by one blank.  When the
// text holds no ASCII lower-case letter the result is upper-cased (ASCII letters only); when
// the result is empty the text comes back unchanged.
// Path rule: the text is split at "\" into non-empty segments (leading blanks of each segment
// skipped; a "\" between quotes does not split); each segment goes through the word rule and
// they are joined by "\", with a trailing "\" only when the text ends in one.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/GHash.h"

namespace till {

// The dictionary the process loads at start-up, from its current folder.
inline constexpr char kMacroCaptionFile[] = "vekMacroCaption.bin";

// One dictionary entry.
struct TVekCaption {
  std::string word;
  std::string caption;
};

// A dictionary with its translation rules.  An instance is read-only after loading and may be
// used by several threads at once.
class TVekMacroCaption {
 public:
  // An empty dictionary: every text translates to itself (up to the word rule's blanks and
  // upper-casing).
  TVekMacroCaption();
  // A dictionary made from the content of a dictionary file.
  explicit TVekMacroCaption(std::string_view dictionary_text);
  ~TVekMacroCaption();
  TVekMacroCaption(const TVekMacroCaption&) = delete;
  TVekMacroCaption& operator=(const TVekMacroCaption&) = delete;

  // The dictionary in the file at path; a missing file gives an empty dictionary.  The caller
  // owns the result.  Throws plat::EOSError when the file exists but cannot be read.
  static std::unique_ptr<TVekMacroCaption> FromFile(const std::string& path);

  // text with the path rule when path_mode is set, else with the word rule.
  std::string TranslateText(std::string_view text, bool path_mode) const;
  std::string TranslateWords(std::string_view text) const;
  std::string TranslatePath(std::string_view text) const;
  // The caption of word (looked up by its folded form); false when the dictionary has none.
  bool FindCaption(std::string_view word, std::string& caption) const;
  // The number of entries in the index.
  std::int32_t Count() const;

  // Translates with the process-wide dictionary, under the process-wide lock.  The dictionary
  // is loaded when the program starts (before main), from kMacroCaptionFile in the current
  // folder; a file that is missing or cannot be read gives an empty dictionary.  Never throws
  // but for lack of memory.
  static std::string Translate(std::string_view text, bool path_mode);

  // The lookup key of a word: each of "àâêôûãõáéíóúçüÀÂÊÔÛÃÕÁÉÍÓÚÇÜ" becomes its plain letter, a
  // comma becomes a blank, then the ASCII letters are upper-cased.  Every other byte stays.
  static std::string FoldKey(std::string_view text);

  // Replace the process-wide dictionary (under its lock), with the file at path (missing:
  // empty; throws plat::EOSError when it cannot be read, keeping the old one) or with the
  // content of a dictionary file.  Meant for tests and tools; programs use the start-up load.
  static void LoadProcessDictionary(const std::string& path);
  static void LoadProcessDictionaryText(std::string_view dictionary_text);
  // Drops the process-wide dictionary: the next Translate loads kMacroCaptionFile from the
  // current folder again, as at start-up.  Meant for tests and tools.
  static void ResetProcessDictionary();

 private:
  void Load(std::string_view dictionary_text);

  // The entries of the lines that gave two parts; the index points into it.
  std::vector<TVekCaption> entries_;
  // FoldKey(word) -> TVekCaption* (not owned).
  std::unique_ptr<THashList> index_;
};

}  // namespace till
