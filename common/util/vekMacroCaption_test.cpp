/*
 * Checks how dictionary words are folded into keys, how dictionary text is turned into entries,
 * and how texts are translated by the word and path rules. The earlier tests use dictionaries of
 * their own, built from text in memory. The last group works on the dictionary shared by the whole
 * process, partly through files in a scratch folder made the current one. There the order matters:
 * change the folder, reset, then translate, because after a reset the file is read by the next
 * translation.
 */
#include "common/util/vekMacroCaption.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "tests/support/testdata.h"

namespace till {
namespace {

// Lines ended in CR LF, LF and CR alike; "preço" and "unitário" in Windows-1252.
const char kDictionary[] =
    "QTDE;Quantidade\r\n"
    "PRECO;Pre\xe7o unit\xe1rio\n"
    "Qtde;Segunda linha da mesma chave\r"
    "sem separador\n"
    "A;B;C\n"
    ";;COD;C\xf3\x64igo\n"
    "'x;y';Entre aspas\n"
    "CLIENTE,NOME;Nome do cliente\n"
    "VLR;\n";

class MacroCaptionTest : public ::testing::Test {
 protected:
  // Built from text alone, so tests on this fixture neither read a file nor touch the process-wide
  // dictionary.
  TVekMacroCaption dictionary_{kDictionary};
};

TEST(FoldKeyTest, PortugueseLettersAndComma) {
  const struct {
    const char* text;
    const char* key;
  } cases[] = {
      {"\xe0\xe2\xea\xf4\xfb\xe3\xf5\xe1\xe9\xed\xf3\xfa\xe7\xfc", "AAEOUAOAEIOUCU"},
      {"\xc0\xc2\xca\xd4\xdb\xc3\xd5\xc1\xc9\xcd\xd3\xda\xc7\xdc", "AAEOUAOAEIOUCU"},
      {"pre\xe7o", "PRECO"},
      {"a,b,", "A B "},
      {"Qtde_1", "QTDE_1"},
      // Letters outside the Portuguese set stay as they are (è, ñ, Ñ).
      {"\xe8\xf1\xd1", "\xe8\xf1\xd1"},
      {"", ""},
  };
  // For "pre\xe7o" the cedilla first becomes a plain c, then the ASCII letters are upper-cased,
  // giving "PRECO". On a mismatch the input is printed.
  for (const auto& c : cases) EXPECT_EQ(TVekMacroCaption::FoldKey(c.text), c.key) << c.text;
}

TEST_F(MacroCaptionTest, DictionaryKeepsTwoPartLinesAndTheFirstOfAKey) {
  // QTDE, PRECO, COD (empty parts dropped), 'x;y' and CLIENTE,NOME; skipped: the second
  // QTDE, the line without ";", the three-part line and "VLR;" (one non-empty part).
  EXPECT_EQ(dictionary_.Count(), 5);
  std::string caption;
  // Both the stored word and the word looked up are folded, so lower case finds the "QTDE" line.
  // The later "Qtde" line has the same key and must not replace the caption.
  ASSERT_TRUE(dictionary_.FindCaption("qtde", caption));
  EXPECT_EQ(caption, "Quantidade");
  ASSERT_TRUE(dictionary_.FindCaption("cod", caption));
  EXPECT_EQ(caption, "C\xf3\x64igo");
  // The quotes belong to the word and have to be given in the lookup too.
  ASSERT_TRUE(dictionary_.FindCaption("'X;Y'", caption));
  EXPECT_EQ(caption, "Entre aspas");
  // The comma of a word folds to a blank.
  ASSERT_TRUE(dictionary_.FindCaption("cliente nome", caption));
  EXPECT_EQ(caption, "Nome do cliente");
  // A failed lookup returns before the output is assigned, so caption still holds the previous
  // text here.
  EXPECT_FALSE(dictionary_.FindCaption("sem separador", caption));
  EXPECT_FALSE(dictionary_.FindCaption("VLR", caption));
  EXPECT_FALSE(dictionary_.FindCaption("A", caption));
}

struct TTranslateCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  const char* text;
  bool path_mode;
  const char* result;
};

// Upper-casing looks at the source text, not at the caption: "QTDE" gives "QUANTIDADE", while
// "qtde" gives "Quantidade". In path mode each segment is judged alone, so in "QTDE\vendida" only
// the first part is upper-cased. A text of blanks yields no words, and the empty result makes the
// original come back. A tab does not separate words, so "qtde\tx" is one word that the dictionary
// lacks.
const TTranslateCase kTranslateCases[] = {
    {"word_and_plain_word", "qtde vendida", false, "Quantidade vendida"},
    {"no_lower_case_upper_cases_result", "QTDE", false, "QUANTIDADE"},
    // Only ASCII letters change case: ç and á stay lower-case.
    {"upper_casing_is_ascii_only", "PRECO", false, "PRE\xe7O UNIT\xe1RIO"},
    {"accented_word_found_by_folded_key", "pre\xe7o", false, "Pre\xe7o unit\xe1rio"},
    {"unknown_words_stay_blanks_collapse", "Valor   do  item", false, "Valor do item"},
    {"leading_and_trailing_blanks_go", "  qtde  ", false, "Quantidade"},
    {"line_breaks_split_words", "total\r\nqtde\nlinha", false, "total Quantidade linha"},
    {"quoted_blank_does_not_split", "'qtde vendida' qtde", false, "'qtde vendida' Quantidade"},
    {"quoted_separator_in_dictionary_word", "valor 'x;y'", false, "valor Entre aspas"},
    {"upper_case_message", "ERRO NA QTDE", false, "ERRO NA QUANTIDADE"},
    {"empty_text", "", false, ""},
    {"only_blanks_unchanged", "   ", false, "   "},
    {"tabs_are_not_blanks", "qtde\tx", false, "qtde\tx"},
    {"path_of_two_segments", "qtde\\pre\xe7o", true, "Quantidade\\Pre\xe7o unit\xe1rio"},
    {"path_keeps_trailing_backslash", "qtde\\cod\\", true, "Quantidade\\C\xf3\x64igo\\"},
    {"path_drops_empty_segments_and_leading_blanks", "\\qtde\\\\   cod x", true,
     "Quantidade\\C\xf3\x64igo x"},
    {"path_quoted_backslash_does_not_split", "'a\\b'\\qtde", true, "'a\\b'\\Quantidade"},
    {"path_upper_case_segment", "QTDE\\vendida", true, "QUANTIDADE\\vendida"},
    {"path_empty", "", true, ""},
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TranslateTest : public MacroCaptionTest,
                      public ::testing::WithParamInterface<TTranslateCase> {};

TEST_P(TranslateTest, Rule) {
  const TTranslateCase& c = GetParam();
  EXPECT_EQ(dictionary_.TranslateText(c.text, c.path_mode), c.result);
}

INSTANTIATE_TEST_SUITE_P(Captions, TranslateTest, ::testing::ValuesIn(kTranslateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Arbitrary bytes (unclosed quotes, NULs, lone CRs) load without harm, and a good line after
// them still counts.
TEST(MacroCaptionDamagedTest, ArbitraryBytesStillLoad) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::string text = test::Pattern(4096, seed);
    // The leading line feed ends the last noise line. Lines are cut before quotes are looked at,
    // so a quote left open in the noise cannot swallow this entry.
    text += "\nQTDE;Quantidade\n";
    const TVekMacroCaption dictionary(text);
    // Not an exact count, because the noise may happen to hold lines of two parts that become
    // entries too.
    EXPECT_GE(dictionary.Count(), 1);
    // Offsetting the seed gives 101 to 120 here against 1 to 20 above, so the text is not made
    // from the same seed as its dictionary.
    const std::string noise = test::Pattern(512, seed + 100);
    // The results are dropped: these two calls only have to come back, whatever the bytes are.
    dictionary.TranslateText(noise, false);
    dictionary.TranslateText(noise, true);
    EXPECT_EQ(dictionary.TranslateText("qtde x", false), "Quantidade x") << "seed " << seed;
  }
  // An unclosed quote runs to the end of its line: the first line gives one part and is
  // skipped, the second keeps its ";" inside the caption.
  const TVekMacroCaption unclosed("'QTDE;Quantidade\nCOD;\"C;d");
  EXPECT_EQ(unclosed.Count(), 1);
  std::string caption;
  ASSERT_TRUE(unclosed.FindCaption("cod", caption));
  EXPECT_EQ(caption, "\"C;d");
}

TEST(MacroCaptionEmptyTest, EmptyDictionaryOnlyNormalisesBlanks) {
  TVekMacroCaption empty;
  EXPECT_EQ(empty.Count(), 0);
  // No word is found, yet the text is still split and joined again by one blank, so the double
  // blank shrinks.
  EXPECT_EQ(empty.TranslateText("qtde  vendida", false), "qtde vendida");
  EXPECT_EQ(empty.TranslateText("a\\b", true), "a\\b");
}

// ---- the process-wide dictionary -----------------------------------------------------------

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TScratchFolder {
 public:
  TScratchFolder() {
    // Process id and counter together keep folders of concurrent runs, and several folders of one
    // run, apart.
    path_ = plat::TempDirectory() + "captions_test_" + std::to_string(plat::CurrentProcessId()) +
            "_" + std::to_string(counter_++);
    // Clears what an earlier run with the same process id may have left behind.
    plat::RemoveTree(path_);
    // EXPECT rather than ASSERT, because ASSERT returns from the function on failure and cannot be
    // used in a constructor.
    EXPECT_TRUE(plat::ForceFolders(path_));
  }
  // Tests that make this the current folder go back before the object is destroyed: Windows does
  // not remove a folder that is a process's current one.
  ~TScratchFolder() { plat::RemoveTree(path_); }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return plat::JoinPath(path_, name); }

  void Write(const std::string& name, const std::string& content) const {
    plat::FileOpenOptions options;
    options.access = plat::FileAccess::kWrite;
    // Replaces a file that already exists, which a test needs to swap the dictionary under the
    // same name.
    options.disposition = plat::FileDisposition::kCreateAlways;
    plat::File file = plat::File::Open(File(name), options);
    file.Write(content.data(), static_cast<std::int32_t>(content.size()));
  }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// The process-wide dictionary is global: every test here leaves it empty.
class ProcessCaptionsTest : public ::testing::Test {
 protected:
  // Loads an empty text instead of resetting: after a reset, the next Translate would read
  // whatever dictionary file lies in the current folder. TearDown also runs when an ASSERT has
  // ended the test early.
  void TearDown() override { TVekMacroCaption::LoadProcessDictionaryText(""); }
};

TEST_F(ProcessCaptionsTest, LoadsDefaultFileFromCurrentFolderOnFirstUse) {
  TScratchFolder folder;
  folder.Write(kMacroCaptionFile, "QTDE;Quantidade\r\n");
  const std::string previous = plat::CurrentDirectory();
  ASSERT_TRUE(plat::ChangeDirectory(folder.Path()));
  // A dictionary was already loaded before main, so without the reset Translate would go on using
  // that one and never look in this folder.
  TVekMacroCaption::ResetProcessDictionary();
  const std::string translated = TVekMacroCaption::Translate("qtde vendida", false);
  // Loaded once: replacing the file changes nothing until the next reset.
  folder.Write(kMacroCaptionFile, "QTDE;Outra\r\n");
  const std::string again = TVekMacroCaption::Translate("qtde", false);
  // The results are held in strings, so the folder can be restored before they are checked and
  // before the scratch folder is removed.
  ASSERT_TRUE(plat::ChangeDirectory(previous));
  EXPECT_EQ(translated, "Quantidade vendida");
  EXPECT_EQ(again, "Quantidade");
}

TEST_F(ProcessCaptionsTest, MissingDefaultFileGivesEmptyDictionary) {
  TScratchFolder folder;
  const std::string previous = plat::CurrentDirectory();
  ASSERT_TRUE(plat::ChangeDirectory(folder.Path()));
  TVekMacroCaption::ResetProcessDictionary();
  const std::string translated = TVekMacroCaption::Translate("qtde  vendida", false);
  ASSERT_TRUE(plat::ChangeDirectory(previous));
  // Nothing is translated, but the word rule still joins the words by a single blank.
  EXPECT_EQ(translated, "qtde vendida");
}

TEST_F(ProcessCaptionsTest, LoadFromFileAndText) {
  TScratchFolder folder;
  folder.Write("dict.bin", "COD;C\xf3\x64igo\n");
  TVekMacroCaption::LoadProcessDictionary(folder.File("dict.bin"));
  EXPECT_EQ(TVekMacroCaption::Translate("cod\\x", true), "C\xf3\x64igo\\x");
  TVekMacroCaption::LoadProcessDictionaryText("X;Ypsilon");
  // Loading replaces the dictionary as a whole and does not merge: "cod" from the file above is
  // unknown again.
  EXPECT_EQ(TVekMacroCaption::Translate("cod x", false), "cod Ypsilon");
  TVekMacroCaption::LoadProcessDictionary(folder.File("missing.bin"));
  // A missing file installs an empty dictionary rather than keeping the old one, so "x" no longer
  // becomes "Ypsilon".
  EXPECT_EQ(TVekMacroCaption::Translate("cod x", false), "cod x");
}

TEST_F(ProcessCaptionsTest, TranslatesFromSeveralThreads) {
  TVekMacroCaption::LoadProcessDictionaryText(kDictionary);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop variable changes while the threads run; the
    // counter is shared by reference and outlives them through the joins below.
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 500; ++i) {
        // One thread swaps the dictionary midway while the others translate. The new one is built
        // before the lock is taken and moved in under it, so each translation sees a complete
        // dictionary, and both hold the same entries.
        if (t == 0 && i == 250) TVekMacroCaption::LoadProcessDictionaryText(kDictionary);
        if (TVekMacroCaption::Translate("qtde vendida", false) != "Quantidade vendida") ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace till
