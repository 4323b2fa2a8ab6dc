/*
 * Tests TProcess and ShellStart by starting a real child program and comparing what it reports.
 * The child is expected to write its arguments, one per line, to the file given with --out or else
 * to its standard output, and "end" as its last line. CommandLine builds the quoted call, while
 * ReadLines and WaitForLine fetch the report. Tests that act on a running child first wait for a
 * line of its report, because Create can return before the child has got that far.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmdline.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "tests/support/childprog.h"

namespace plat {
namespace {

using Lines = std::vector<std::string>;

// A scratch folder per test for the children's output files.
class ProcessTest : public ::testing::Test {
 protected:
  // The process id keeps test programs running side by side apart, the counter the tests within
  // one program. The folder is removed first, since an earlier run with the same id may have left
  // one behind.
  void SetUp() override {
    static int counter = 0;
    dir_ = TempDirectory() + "till_process_test_" + std::to_string(CurrentProcessId()) + "_" +
           std::to_string(counter++);
    RemoveTree(dir_);
    ASSERT_TRUE(CreateFolder(dir_));
  }
  void TearDown() override { RemoveTree(dir_); }

  std::string Out(const std::string& name) const { return JoinPath(dir_, name); }

  // The program and the arguments as one command line.
  static std::string CommandLine(const Lines& args) {
    std::string line = QuoteArgument(till_test::ChildProgPath());
    for (const std::string& a : args) line += " " + QuoteArgument(a);
    return line;
  }

  // The lines of a child's output file (empty when there is none yet).
  static Lines ReadLines(const std::string& path) {
    // A file that cannot be opened leaves text empty instead of failing the test, so WaitForLine
    // can start polling before the child has created it.
    std::string text;
    try {
      FileOpenOptions options;
      options.access = FileAccess::kRead;
      options.disposition = FileDisposition::kOpenExisting;
      File file = File::Open(path, options);
      char buffer[512];
      for (std::int32_t n; (n = file.Read(buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    } catch (const EOSError&) {
    }
    Lines lines;
    std::size_t start = 0;
    // Only text up to a line feed counts as a line. A last line still being written is left out,
    // so WaitForLine cannot match half of one.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }

  // Waits until the output file holds the line; false after 20 seconds.
  static bool WaitForLine(const std::string& path, const std::string& line) {
    // 2000 rounds with a pause of 10 ms make the 20 seconds; the file is read anew in each round.
    for (int i = 0; i < 2000; ++i) {
      for (const std::string& l : ReadLines(path)) {
        if (l == line) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir_;
};

TEST_F(ProcessTest, ChildGetsItsArgumentsAndEndsWithItsExitCode) {
  // The first four arguments are the hard ones for quoting: a blank, a quote inside, a backslash
  // at the end and a byte outside ASCII. The switches that follow are echoed like the others, so
  // they belong to the expected lines too.
  const Lines args = {"a b",    "x\"y", "back\\slash\\", "S\xE3o",
                      "--exit", "7",    "--out",         Out("args.txt")};
  TProcess process = TProcess::Create(CommandLine(args), TProcessOptions{});
  ASSERT_TRUE(process.IsValid());
  EXPECT_NE(process.Id(), 0u);
  ASSERT_EQ(process.Wait(20000), ProcessWait::kSignalled);
  EXPECT_EQ(process.ExitCode(), 7u);
  Lines expected = args;
  expected.push_back("end");
  EXPECT_EQ(ReadLines(Out("args.txt")), expected);
  // An ended process stays signalled and cannot be asked to quit or be ended.
  EXPECT_EQ(process.Wait(0), ProcessWait::kSignalled);
  EXPECT_FALSE(process.PostQuit());
  EXPECT_FALSE(process.Terminate(1));
  EXPECT_EQ(process.ExitCode(), 7u);
}

TEST_F(ProcessTest, StandardOutputGoesToTheGivenFile) {
  TProcessOptions options;
  // No --out is passed here, so the arguments can reach this file only through the child's
  // standard output. With inherit_handles false, the redirection must still work.
  options.std_output_path = Out("stdout.txt");
  options.hidden = true;
  options.idle_priority = true;
  options.inherit_handles = false;
  TProcess process = TProcess::Create(CommandLine({"one", "two"}), options);
  ASSERT_EQ(process.Wait(20000), ProcessWait::kSignalled);
  EXPECT_EQ(process.ExitCode(), 0u);
  Lines lines = ReadLines(Out("stdout.txt"));
  for (std::string& l : lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();  // text-mode stdout on Windows
  }
  EXPECT_EQ(lines, (Lines{"one", "two", "end"}));
}

TEST_F(ProcessTest, ARunningProcessHasNoExitCodeUntilTerminated) {
  TProcess process =
      TProcess::Create(CommandLine({"--sleep", "60000", "--out", Out("o.txt")}), TProcessOptions{});
  ASSERT_TRUE(WaitForLine(Out("o.txt"), Out("o.txt")));  // its arguments are out: it runs
  EXPECT_EQ(process.Wait(50), ProcessWait::kTimedOut);
  EXPECT_FALSE(process.ExitCode().has_value());
  // The code passed here must come back from ExitCode. On POSIX the process dies by SIGKILL, yet 1
  // is expected and not 128 + 9 = 137.
  EXPECT_TRUE(process.Terminate(1));
  ASSERT_EQ(process.Wait(20000), ProcessWait::kSignalled);
  EXPECT_EQ(process.ExitCode(), 1u);
  const Lines lines = ReadLines(Out("o.txt"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), Out("o.txt"));  // ended before "end"
}

TEST_F(ProcessTest, PostQuitEndsAProgramThatWaitsForIt) {
  TProcess process =
      TProcess::Create(CommandLine({"--wait-quit", "60000", "--exit", "3", "--out", Out("q.txt")}),
                       TProcessOptions{});
  // A request sent before the child is prepared would have no queue to go to on Windows, and on
  // POSIX SIGTERM would end the child without exit code 3.
  ASSERT_TRUE(WaitForLine(Out("q.txt"), "ready"));
  EXPECT_TRUE(process.PostQuit());
  ASSERT_EQ(process.Wait(20000), ProcessWait::kSignalled);
  EXPECT_EQ(process.ExitCode(), 3u);
  const Lines lines = ReadLines(Out("q.txt"));
  // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
  // value. The line after "quit" is "end".
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "quit");
}

TEST_F(ProcessTest, AProgramThatIgnoresTheQuitRequestKeepsRunning) {
  TProcess process = TProcess::Create(
      CommandLine({"--ignore-quit", "--sleep", "60000", "--out", Out("i.txt")}), TProcessOptions{});
  ASSERT_TRUE(WaitForLine(Out("i.txt"), "ignoring"));
  process.PostQuit();  // delivered on POSIX; no message queue to deliver it to on Windows
  // Still running 300 ms after the request shows that it was ignored. Terminate then ends the
  // child, which would otherwise sleep for a minute.
  EXPECT_EQ(process.Wait(300), ProcessWait::kTimedOut);
  EXPECT_TRUE(process.Terminate(1));
  ASSERT_EQ(process.Wait(20000), ProcessWait::kSignalled);
  EXPECT_EQ(process.ExitCode(), 1u);
}

TEST_F(ProcessTest, ClosingTheHandleLeavesTheProcessRunning) {
  {
    // The 200 ms sleep is there to keep the child alive past the end of this block, where moved is
    // destroyed. Its "end" line comes only after the sleep, so it would be missing if the
    // destructor ended the process.
    TProcess process =
        TProcess::Create(CommandLine({"--sleep", "200", "--out", Out("d.txt")}), TProcessOptions{});
    TProcess moved = std::move(process);
    EXPECT_FALSE(process.IsValid());  // NOLINT(bugprone-use-after-move): shows the move
    EXPECT_TRUE(moved.IsValid());
  }
  EXPECT_TRUE(WaitForLine(Out("d.txt"), "end"));
}

TEST_F(ProcessTest, AProgramThatCannotBeStartedRaises) {
  // Three ways to fail: a program file that does not exist, a command line without a program name,
  // and the missing file again through ShellStart.
  EXPECT_THROW(TProcess::Create(QuoteArgument(Out("no such program")), TProcessOptions{}),
               EOSError);
  EXPECT_THROW(TProcess::Create("", TProcessOptions{}), EOSError);
  EXPECT_THROW(ShellStart(Out("no such program"), "open", "", "", ShowMode::kShowNormal), EOSError);
}

// The parameter text is split by the child's own system: CommandLineToArgvW on Windows,
// which must agree with SplitCommandLine.
TEST_F(ProcessTest, ShellStartPassesTheParameterTextInTheWorkingFolder) {
  ASSERT_TRUE(CreateFolder(Out("work dir")));
  // Without the C++ escapes the text starts with "a b" c\"d "" x\\"y z". The escaped quote is
  // literal and gives c"d, the empty pair gives an empty argument, and the two backslashes before
  // a quote give one backslash while the quote still opens a quoted part: x\y z.
  const std::string parameters = "\"a b\" c\\\"d \"\" x\\\\\"y z\" --print-cwd --exit 5 --out " +
                                 QuoteArgument(Out("shell.txt"));
  TProcess process = ShellStart(till_test::ChildProgPath(), "open", parameters, Out("work dir"),
                                ShowMode::kShowNormal);
  ASSERT_TRUE(process.IsValid());
  ASSERT_EQ(process.Wait(20000), ProcessWait::kSignalled);
  EXPECT_EQ(process.ExitCode(), 5u);
  const Lines lines = ReadLines(Out("shell.txt"));
  const Lines expected = {"a b",    "c\"d", "",      "x\\y z",        "--print-cwd",
                          "--exit", "5",    "--out", Out("shell.txt")};
  // The nine arguments are followed by the cwd= line at index 9, which --print-cwd asks for, and
  // "end" at index 10.
  ASSERT_EQ(lines.size(), expected.size() + 2);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 9), expected);
  EXPECT_EQ(lines[9].rfind("cwd=", 0), 0u) << lines[9];
  // Only the last folder of the reported path is compared, which is enough to tell the working
  // folder from the caller's.
  EXPECT_EQ(ExtractFileName(lines[9]), "work dir") << lines[9];
  EXPECT_EQ(lines[10], "end");
}

TEST_F(ProcessTest, ChildrenSplitCommandLinesAsSplitCommandLineDoes) {
  // No results are written down: what the child received is compared with SplitCommandLine on the
  // same text. For example a\\"b c" becomes the single argument a\b c. A text added here must
  // close its quotes, or the --out behind it would be drawn into its last argument.
  const char* const texts[] = {
      "a b  c", "\"a b\" c",   "a\"b c\"d e",    "\"\" x",        "a\\b\\\\c\\", "a\\\\\"b c\"",
      "a\\\"b", "\"a\\\" b\"", "\"a\"\"b\" c\"", "\"a\"\" b\"\"", "\"\"\"",      "\"\"\"\"\"\" x",
  };
  int n = 0;
  for (const char* text : texts) {
    // A file for each text, so that no report can be mistaken for that of an earlier round.
    const std::string out = Out("split" + std::to_string(n++) + ".txt");
    const std::string line =
        QuoteArgument(till_test::ChildProgPath()) + " " + text + " --out " + QuoteArgument(out);
    TProcess process = TProcess::Create(line, TProcessOptions{});
    ASSERT_EQ(process.Wait(20000), ProcessWait::kSignalled) << text;
    // False because the text holds no program name; that stands before it in the command line.
    Lines expected = SplitCommandLine(text, false);
    expected.push_back("--out");
    expected.push_back(out);
    expected.push_back("end");
    EXPECT_EQ(ReadLines(out), expected) << text;
  }
}

}  // namespace
}  // namespace plat
