#include "tillboot/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cmdline.h"

namespace till::tillboot {
namespace {

constexpr char kBoot[] = "C:\\pdv\\tillboot.exe";
constexpr char kApp[] = "C:\\pdv\\app.exe";

struct TArgsCase {
  const char* name;
  std::vector<std::string> args;    // the loader's arguments, argument 0 first
  std::string text;                 // the argument text for the started program
  std::vector<std::string> passed;  // what the started program's parser makes of it
};

const TArgsCase kArgsCases[] = {
    {"NoArguments", {kBoot}, "", {}},
    {"ProgramOnly", {kBoot, kApp}, "", {}},
    {"SwitchAndBlank", {kBoot, kApp, "-x", "a b"}, "\"-x\" \"a b\" ", {"-x", "a b"}},
    {"SwitchAfterProgramPassedOn",
     {kBoot, kApp, "x", "-contingencia"},
     "\"x\" \"-contingencia\" ",
     {"x", "-contingencia"}},
    // The program started is still argument 1; the text starts after the first non-switch.
    {"SwitchBeforeProgram", {kBoot, "-contingencia", kApp, "x"}, "\"x\" ", {"x"}},
    {"EverySwitch", {kBoot, "-a", "-b", "-c"}, "\"-b\" \"-c\" ", {"-b", "-c"}},
    {"OneSwitch", {kBoot, "-a"}, "", {}},
    {"EmptyArgumentKept", {kBoot, kApp, "", "z"}, "\"\" \"z\" ", {"", "z"}},
    {"EmptyProgramIsNotASwitch", {kBoot, "", "x"}, "\"x\" ", {"x"}},
    {"BackslashesInsideStay", {kBoot, kApp, "C:\\a\\b c"}, "\"C:\\a\\b c\" ", {"C:\\a\\b c"}},
    {"AnsiBytesStay", {kBoot, kApp, "pre\xE7o"}, "\"pre\xE7o\" ", {"pre\xE7o"}},
    // Without escaping, these would reach the program cut or joined with the next argument.
    {"TrailingBackslash",
     {kBoot, kApp, "C:\\dados\\", "y"},
     "\"C:\\dados\\\\\" \"y\" ",
     {"C:\\dados\\", "y"}},
    {"Quote", {kBoot, kApp, "say \"hi\"", "y"}, "\"say \\\"hi\\\"\" \"y\" ", {"say \"hi\"", "y"}},
    {"BackslashBeforeQuote", {kBoot, kApp, "a\\\"b"}, "\"a\\\\\\\"b\" ", {"a\\\"b"}},
};

class ArgumentTextTest : public testing::TestWithParam<TArgsCase> {};

TEST_P(ArgumentTextTest, TextAndWhatTheProgramReceives) {
  const TArgsCase& c = GetParam();
  const std::string text = BuildArgumentText(c.args);
  EXPECT_EQ(text, c.text);
  EXPECT_EQ(plat::SplitCommandLine(text, false), c.passed);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentTextTest, testing::ValuesIn(kArgsCases),
                         [](const testing::TestParamInfo<TArgsCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace till::tillboot
