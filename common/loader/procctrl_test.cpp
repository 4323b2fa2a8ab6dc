// TProcess against childprog (tests/support/childprog.cpp), built beside this test.

#include "common/loader/procctrl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/library.h"
#include "platform/namedmutex.h"
#include "platform/system.h"
#include "tests/support/childprog.h"
#include "tests/support/expect_throw.h"
#include "tests/support/files.h"

namespace till {
namespace {

using namespace std::chrono_literals;

std::string ChildPath() { return till_test::ChildProgPath(); }

// The child's output; its stdout is in text mode on Windows, so "\r\n" ends the lines there.
std::string ReadAll(const std::string& path) {
  std::string text = test::ReadFileBytes(path);
  std::erase(text, '\r');
  return text;
}

// A scratch folder of this test, removed afterwards.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = plat::TempDirectory() + "procctrl_test_" + std::to_string(plat::CurrentProcessId()) +
           "_" + std::to_string(counter++);
    ASSERT_TRUE(plat::ForceFolders(dir_));
  }
  void TearDown() override { plat::RemoveTree(dir_); }

  std::string Path(const std::string& name) const { return plat::JoinPath(dir_, name); }

  // A name for a mutex that only this test uses.
  static std::string MutexName() {
    static std::atomic<int> counter{0};
    return "procctrl_test_" + std::to_string(plat::CurrentProcessId()) + "_" +
           std::to_string(counter++);
  }

  // True when the child's output holds line.
  static bool HasLine(const std::string& output, const std::string& line) {
    return ("\n" + ReadAll(output)).find("\n" + line + "\n") != std::string::npos;
  }

  // Waits until the child's output holds line.
  static bool WaitForLine(const std::string& output, const std::string& line) {
    for (int i = 0; i < 1000; ++i) {
      if (ReadAll(output).find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A child that takes the named mutex (never releasing it until it ends), accepts the quit
  // request without ever looking at it, and would end by itself only after 60 s.
  static std::vector<std::string> IgnoringChild(const std::string& mutex_name) {
    return {"--hold-mutex", mutex_name, "--hold-quit", "--sleep", "60000", "--exit", "8"};
  }

  TProcessStartOptions Output(const std::string& name) const {
    TProcessStartOptions options;
    options.std_output = Path(name);
    return options;
  }

  std::string dir_;
};

TEST(ProcessText, ParametersQuoteEachNonEmptyArgumentAfterOneBlank) {
  struct {
    std::vector<std::string> args;
    const char* parameters;
  } const cases[] = {
      {{}, " "},
      {{"x", ""}, " \"x\" "},
      {{"", "a b", "", "-c"}, " \"a b\" \"-c\" "},
  };
  for (const auto& c : cases) EXPECT_EQ(TProcess::BuildParameters(c.args), c.parameters);
}

TEST(ProcessText, CommandLineQuotesAProgramPathWithABlank) {
  EXPECT_EQ(TProcess::BuildCommandLine("C:\\pdv\\app.exe", TProcess::BuildParameters({})),
            "C:\\pdv\\app.exe ");
  EXPECT_EQ(TProcess::BuildCommandLine("C:\\Program Files\\app.exe", " \"x\" "),
            "\"C:\\Program Files\\app.exe\" \"x\" ");
}

TEST_F(ProcessTest, ChildReceivesTheNonEmptyArguments) {
  TProcess process(ChildPath(), {"x", "", "a b"}, false, Output("out.txt"));
  EXPECT_EQ(process.Parameters(), " \"x\" \"a b\" ");
  ASSERT_EQ(process.WaitFor(20000), plat::ProcessWait::kSignalled);
  EXPECT_EQ(process.ExitCode(), 0u);
  // One line per argument the child received, then its "end".
  EXPECT_EQ(ReadAll(Path("out.txt")), "x\na b\nend\n");
}

TEST_F(ProcessTest, AnEndedProcessKeepsItsExitCodeWhenTerminatedOrDestroyed) {
  auto process =
      std::make_unique<TProcess>(ChildPath(), std::vector<std::string>{"--exit", "3"}, false);
  ASSERT_EQ(process->WaitFor(20000), plat::ProcessWait::kSignalled);
  // Waiting again on an ended process is signalled at once.
  EXPECT_EQ(process->WaitFor(0), plat::ProcessWait::kSignalled);
  process->Terminate(0, true);
  EXPECT_EQ(process->ExitCode(), 3u);
  process.reset();  // TerminateOnDestroy on an ended process: nothing left to end
}

TEST_F(ProcessTest, QuitRequestEndsAChildThatHandlesIt) {
  TProcess process(ChildPath(), {"--wait-quit", "60000", "--exit", "7"}, false, Output("out.txt"));
  ASSERT_TRUE(WaitForLine(Path("out.txt"), "ready"));
  process.Terminate(20000, false);
  EXPECT_EQ(process.ExitCode(), 7u);
  EXPECT_TRUE(HasLine(Path("out.txt"), "quit"));
}

TEST_F(ProcessTest, AChildIgnoringTheQuitRequestIsNotRespondingOrEndedByForce) {
  TProcess process(ChildPath(), IgnoringChild(MutexName()), false, Output("out.txt"));
  ASSERT_TRUE(WaitForLine(Path("out.txt"), "ready"));
  ASSERT_TRUE(HasLine(Path("out.txt"), "held"));
  EXPECT_THROW_MESSAGE(process.Terminate(200, false), ProcessException, kErrProcessNotResponding);
  EXPECT_FALSE(process.ExitCode().has_value());
  process.Terminate(200, true);
  EXPECT_EQ(process.ExitCode(), kForcedExitCode);
}

TEST_F(ProcessTest, DestructionEndsAChildThatIgnoresTheQuitRequest) {
  const std::string mutex_name = MutexName();
  {
    TProcess process(ChildPath(), IgnoringChild(mutex_name), false, Output("out.txt"));
    ASSERT_TRUE(WaitForLine(Path("out.txt"), "ready"));
    ASSERT_TRUE(HasLine(Path("out.txt"), "held"));
    EXPECT_EQ(process.TerminateTimeout(), kDefaultTerminateTimeout);
    EXPECT_TRUE(process.TerminateOnDestroy());
    process.SetTerminateTimeout(200);
  }
  // The child holds the mutex until it ends and never releases it: getting it means the child
  // was ended.  (Windows reports an owner killed from outside as abandoned; wine does not.)
  plat::TNamedMutex mutex(mutex_name);
  const plat::MutexWait got = mutex.Wait(20000);
  EXPECT_TRUE(got == plat::MutexWait::kAbandoned || got == plat::MutexWait::kAcquired);
  mutex.Release();
}

TEST_F(ProcessTest, AProgramThatCannotBeStartedIsReported) {
  EXPECT_THROW_MESSAGE(TProcess process(Path("missing program"), {}, false), ProcessException,
                       kErrCanNotCreateProcess);
}

}  // namespace
}  // namespace till
