/*
 * Checks the splitter, the quoting and the store of process arguments against fixed results and
 * against each other. A table of texts with their expected arguments drives one parameterised test
 * of SplitCommandLine. A second test quotes a list of awkward arguments, joins them with blanks
 * and splits the text again, so a change to either function that breaks the round trip shows up
 * there. The last test replaces the process-wide store, and therefore reads the real arguments
 * first and puts them back at the end.
 */
#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fileops.h"

namespace plat {
namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  // Becomes the last part of the test's name, so GoogleTest needs it to be unique in the table and
  // made of letters, digits or underscores.
  const char* name;
  const char* text;
  bool first_is_program;
  Args expected;
};

// The rules of CommandLineToArgvW; the same texts are handed to a real child process by
// process_test.cpp, which on Windows checks them against the system's own splitter.
const SplitCase kSplitCases[] = {
    {"Blanks", "a b  c", false, {"a", "b", "c"}},
    {"TabsAndOuterBlanks", " \ta\t b \t", false, {"a", "b"}},
    {"EmptyText", "", false, {}},
    {"OnlyBlanks", "  \t ", false, {}},
    {"QuotedBlank", "\"a b\" c", false, {"a b", "c"}},
    {"QuotesInsideAWord", "a\"b c\"d e", false, {"ab cd", "e"}},
    {"EmptyQuotedArgument", "\"\" x", false, {"", "x"}},
    {"BackslashesWithoutQuoteStay", "a\\b\\\\c\\", false, {"a\\b\\\\c\\"}},
    {"TwoBackslashesThenQuote", "a\\\\\"b c\"", false, {"a\\b c"}},
    {"OneBackslashThenQuote", "a\\\"b", false, {"a\"b"}},
    {"ThreeBackslashesThenQuote", "a\\\\\\\"b", false, {"a\\\"b"}},
    {"EscapedQuoteInsideQuotes", "\"a\\\" b\"", false, {"a\" b"}},
    {"TrailingBackslashBeforeClosingQuote", "\"c:\\dir\\\\\" x", false, {"c:\\dir\\", "x"}},
    {"DoubledQuoteInsideQuotesEndsQuoting", "\"a\"\"b\" c", false, {"a\"b c"}},
    {"DoubledQuoteThenBlank", "\"a\"\" b\"", false, {"a\"", "b"}},
    {"TripleQuote", "\"\"\"", false, {"\""}},
    {"ProgramQuotedWithBlank",
     "\"C:\\Program Files\\x.exe\" -a \"b c\"",
     true,
     {"C:\\Program Files\\x.exe", "-a", "b c"}},
    {"ProgramKeepsItsBackslashes", "\"C:\\dir\\\\\" arg", true, {"C:\\dir\\\\", "arg"}},
    {"ProgramUnquotedEndsAtBlank", "C:\\a\\x.exe a\\\\\"b c\"", true, {"C:\\a\\x.exe", "a\\b c"}},
    {"ProgramQuoteEndsItAtOnce", "\"C:\\a b\\x.exe\"next", true, {"C:\\a b\\x.exe", "next"}},
    {"ProgramAlone", "  prog  ", true, {"prog"}},
    {"ProgramQuotedEmpty", "\"\" a", true, {"", "a"}},
};

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, SplitsLikeWindows) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(SplitCommandLine(c.text, c.first_is_program), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitCommandLineTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuoteArgumentTest, QuotedArgumentsSplitBackUnchanged) {
  const Args args = {"plain",
                     "",
                     "a b",
                     "tab\there",
                     "q\"uote",
                     "\"",
                     "end\\",
                     "a b\\",
                     "x\\\"y",
                     "\\\\server\\share",
                     "c:\\dir with blank\\",
                     "\xE9t\xE9"};
  std::string text;
  // The blank after the last argument adds no empty one, because the splitter returns once only
  // blanks remain.
  for (const std::string& a : args) text += QuoteArgument(a) + " ";
  EXPECT_EQ(SplitCommandLine(text, false), args) << text;
  EXPECT_EQ(QuoteArgument("plain"), "plain");
  EXPECT_EQ(QuoteArgument(""), "\"\"");
  // The backslash stands before the closing quote and is doubled; left single, it would turn that
  // quote into a literal one.
  EXPECT_EQ(QuoteArgument("a b\\"), "\"a b\\\\\"");
}

TEST(CommandLineArgsTest, NativeArgumentsNameThisProgramAndTheSeamReplacesThem) {
  const Args native = CommandLineArgs();
  ASSERT_FALSE(native.empty());
  EXPECT_NE(ExtractFileName(native[0]).find("platform_test"), std::string::npos) << native[0];

  SetCommandLineArgsForTest({"prog.exe", "-contingencia", "x y"});
  EXPECT_EQ(CommandLineArgs(), (Args{"prog.exe", "-contingencia", "x y"}));
  // The store outlives this test, so the real arguments go back for whatever runs later in the
  // process.
  SetCommandLineArgsForTest(native);
  EXPECT_EQ(CommandLineArgs(), native);
}

}  // namespace
}  // namespace plat
