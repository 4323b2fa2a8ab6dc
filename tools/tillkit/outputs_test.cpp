/*
 * Checks that outputs replace their files only on success and that inputs are not written over,
 * both on the output class itself and through whole commands. Each test works in a fresh temporary
 * folder and looks at real files. Counting the folder's entries shows whether a temporary was left
 * behind.
 */
#include "tools/tillkit/outputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "tests/support/expect_throw.h"
#include "tools/tillkit/commands.h"

namespace till::tillkit {
namespace {

namespace fs = std::filesystem;

class OutputsTest : public ::testing::Test {
 protected:
  // The random number in the name keeps runs at the same time from sharing a folder.
  void SetUp() override {
    dir_ = fs::path(plat::TempDirectory()) /
           ("tillkit_outputs_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The form with an error code does not throw, so a folder that cannot be removed does not fail
    // the test.
    fs::remove_all(dir_, ec);
  }
  std::string At(const std::string& name) const { return (dir_ / name).string(); }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before a test goes on.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts the top level only; what lies inside a subfolder must be counted there.
  std::size_t Entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST_F(OutputsTest, RefusalNamesTheOutputAndTheInput) {
  WriteFile(At("in"), "input");
  WriteFile(At("other"), "input");
  // The output is spelled with an extra "." and still recognised. The file named other has the
  // same bytes but is not the one reported, so files are matched by identity and not by content.
  EXPECT_THROW_MESSAGE(
      RefuseInputAsOutput((dir_ / "." / "in").string(), {At("other"), At("in")}), EOutputIsInput,
      (dir_ / "." / "in").string() + " is the input " + At("in") + ": give another output");
  EXPECT_NO_THROW(RefuseInputAsOutput(At("other"), {At("in")}));
  EXPECT_NO_THROW(RefuseInputAsOutput(At("missing"), {At("in")}));
}

TEST_F(OutputsTest, OutputFileAppearsOnlyAtCommit) {
  WriteFile(At("out"), "old");
  {
    TOutputFile out(At("out"));
    out.WriteBuffer("new bytes", 9);
    // Position 4 of "new bytes" is the b, so the five bytes read back are the last word. They come
    // from the temporary, while the file itself still reads as old.
    out.SetPosition(4);
    char buffer[5];
    out.ReadBuffer(buffer, 5);
    EXPECT_EQ(std::string(buffer, 5), "bytes");
    EXPECT_EQ(out.Size(), 9);
    EXPECT_EQ(ReadFile(At("out")), "old");
  }  // no Commit: a failed command
  EXPECT_EQ(ReadFile(At("out")), "old");
  EXPECT_EQ(Entries(), 1u) << "no temporary left";
  TOutputFile out(At("out"));
  out.WriteBuffer("new", 3);
  out.Commit();
  EXPECT_EQ(ReadFile(At("out")), "new");
  EXPECT_EQ(Entries(), 1u);
}

// The commands that write files refuse an output that is one of their inputs, leave the input
// as it was and write nothing.
TEST_F(OutputsTest, CommandsRefuseToWriteOverTheirInputs) {
  const std::string vek_source = "format 37\nentry g.m {\n  kind 6\n}\n";
  fs::create_directories(dir_ / "tree");
  WriteFile(At("lib.txt"), vek_source);
  WriteFile((dir_ / "tree" / "a.exe").string(), "program");
  WriteFile((dir_ / "tree" / "a.exe.upd").string(), "[a.exe]\nExecWhenUpd=1\n");
  const std::string manifest = (dir_ / "tree" / "a.exe.upd").string();
  struct Case {
    const char* what;
    int (*run)(std::span<const std::string_view>);
    std::vector<std::string> args;
    // The file that must be unchanged after the refused command.
    std::string input;
  } const cases[] = {
      {"vek build OUT is SOURCE", RunVek, {"build", At("lib.txt"), At("lib.txt")}, At("lib.txt")},
      {"publish over its manifest",
       RunPublish,
       {"-q", "--manifest", manifest, (dir_ / "tree").string()},
       manifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = ReadFile(c.input);
    // The views refer to the strings of the case, which outlive the call.
    const std::vector<std::string_view> args(c.args.begin(), c.args.end());
    EXPECT_EQ(c.run(args), kExitUsage);
    EXPECT_EQ(ReadFile(c.input), before);
  }
  EXPECT_EQ(Entries(), 2u) << "lib.txt and tree: nothing written";
  // The tree still holds just a.exe and its manifest, so no patch or temporary was added there.
  EXPECT_EQ(static_cast<std::size_t>(
                std::distance(fs::directory_iterator(dir_ / "tree"), fs::directory_iterator())),
            2u);
}

}  // namespace
}  // namespace till::tillkit
