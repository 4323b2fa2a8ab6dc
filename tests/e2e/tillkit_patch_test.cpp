// Runs the built tillkit program (beside this test; on Windows under wine with the test) for
// its checksum and patch subcommands: the loader's checksum of the check text, make and apply
// round trips between two of our own executables, and the refusals that must leave no NEW.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/loader/HBCrc.h"
#include "common/loader/aDiff.h"
#include "platform/file.h"
#include "platform/library.h"
#include "platform/spawn.h"
#include "tests/support/tillkit_run.h"

namespace till {
namespace {

namespace fs = std::filesystem;

using TRun = test::TTillkitRun;
using test::BuiltProgram;

// Runs the checksum and patch commands as child processes and judges them by exit code, printed
// lines and the bytes left on disk. One patch, from childprog to procinfo_writer, is made before
// the first test and shared through static members; a test that uses it first asserts that making
// it succeeded. Every test also gets a folder of its own, and the refusal tests compare that
// folder before and after a run to show that nothing was changed or left behind. Exit code 1
// stands for work that failed, 2 for a command line that was refused.
TRun Tillkit(const std::vector<std::string>& args) { return test::RunTillkit(args); }

std::string Program(const char* name) { return BuiltProgram(name); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Binary mode keeps line ends as given, and an existing file is truncated. The stream is a
// temporary, so the file is closed when the statement ends, before tillkit is started on it.
void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Computed in this process with the loader's own function, so the expected values do not come from
// the program under test.
std::uint32_t Checksum(const std::string& bytes) {
  return BufferChecksum(bytes.data(), bytes.size());
}

class TillkitPatchTest : public ::testing::Test {
 protected:
  // The random number keeps test processes running at the same time apart, and the counter keeps
  // the folders of one process apart.
  static fs::path NewFolder() {
    static std::atomic<int> counter{0};
    const fs::path dir = fs::path(plat::TempDirectory()) /
                         ("tillkit_patch_" + std::to_string(std::random_device{}()) + "_" +
                          std::to_string(counter++));
    fs::create_directories(dir);
    return dir;
  }
  // The patch between two of our small test programs, made once for the suite.  (Patches
  // between the large programs took minutes under the sanitizers; bench/patch_bench.sh measures
  // those.)
  static void SetUpTestSuite() {
    suite_dir_ = NewFolder();
    suite_patch_ = (suite_dir_ / "child_to_writer.updf").string();
    // The exit code is stored and not asserted here, so a failed make fails the tests that need
    // the patch and leaves the others to run.
    make_exit_code_ =
        Tillkit({"patch", "make", Program("childprog"), Program("procinfo_writer"), suite_patch_})
            .exit_code;
  }
  static void TearDownTestSuite() {
    // With an error_code, remove_all does not throw, so a file that cannot be deleted does not
    // fail the suite.
    std::error_code ec;
    fs::remove_all(suite_dir_, ec);
  }
  void SetUp() override { dir_ = NewFolder(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string At(const std::string& name) const { return (dir_ / name).string(); }
  // The names in the test's folder, sorted.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order; without the sort two listings of the same folder could
    // compare unequal.
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline fs::path suite_dir_;
  static inline std::string suite_patch_;
  // Stays -1 until the suite's set-up has run, so it cannot pass for success.
  static inline int make_exit_code_ = -1;
  fs::path dir_;
};

TEST_F(TillkitPatchTest, ChecksumPrintsTheLoadersChecksumAndTheName) {
  WriteFile(At("check.txt"), "123456789");
  WriteFile(At("empty"), "");
  TRun run = Tillkit({"checksum", At("check.txt"), At("empty")});
  EXPECT_EQ(run.exit_code, 0);
  // 873187033 is 0x340BC6D9, the bitwise complement of the usual CRC-32 check value 0xCBF43926:
  // the loader's checksum leaves out the final inversion. For the same reason an empty file gives
  // the start value with all bits set, 4294967295.
  const std::vector<std::string> expected = {"873187033 " + At("check.txt"),
                                             "4294967295 " + At("empty")};
  EXPECT_EQ(run.lines, expected);
  // An unreadable file is reported, the others still printed, and the exit code is 1.
  run = Tillkit({"checksum", At("missing"), At("check.txt")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.lines, std::vector<std::string>{"873187033 " + At("check.txt")});
}

TEST_F(TillkitPatchTest, MakeAndApplyRoundTripBetweenOurExecutables) {
  const std::string programs[] = {Program("childprog"), Program("procinfo_writer")};
  // The first turn goes from childprog to procinfo_writer with the suite's patch; the second swaps
  // the two and makes its own patch. Both turns write "rebuilt" in the same folder, so the second
  // also replaces an existing result.
  for (int i = 0; i < 2; ++i) {
    const std::string& old_path = programs[i];
    const std::string& new_path = programs[1 - i];
    SCOPED_TRACE(old_path + " -> " + new_path);
    const std::string new_bytes = ReadFile(new_path);
    // ReadFile gives an empty string for a file it cannot open; this keeps two unreadable files
    // from comparing equal below.
    ASSERT_FALSE(new_bytes.empty());
    std::string patch_path = suite_patch_;
    if (i == 0) {
      ASSERT_EQ(make_exit_code_, 0);
    } else {
      patch_path = At("p.updf");
      ASSERT_EQ(Tillkit({"patch", "make", old_path, new_path, patch_path}).exit_code, 0);
    }
    const std::string patch = ReadFile(patch_path);
    ASSERT_GE(patch.size(), static_cast<std::size_t>(kPatchHeaderSize));
    // The length is needed because of the two zero bytes; without it the expected string would end
    // after "UPDF".
    EXPECT_EQ(patch.substr(0, 6), std::string("UPDF\0\0", 6));
    // The header holds the checksum of the new file, low byte first: 0x340BC6D9 would be stored as
    // D9 C6 0B 34. Each byte is widened to 32 unsigned bits before the shift, so the top byte
    // cannot run into a sign bit.
    const auto* h = reinterpret_cast<const std::uint8_t*>(patch.data()) + kPatchChecksumOffset;
    EXPECT_EQ(std::uint32_t{h[0]} | std::uint32_t{h[1]} << 8 | std::uint32_t{h[2]} << 16 |
                  std::uint32_t{h[3]} << 24,
              Checksum(new_bytes));

    const TRun run = Tillkit({"patch", "apply", old_path, patch_path, At("rebuilt")});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.lines,
              std::vector<std::string>{std::to_string(Checksum(new_bytes)) + " " + At("rebuilt")});
    // Compared inside EXPECT_TRUE so that a failure does not print two whole executables.
    EXPECT_TRUE(ReadFile(At("rebuilt")) == new_bytes);
    EXPECT_FALSE(fs::exists(At("rebuilt.~tmp")));
  }
}

TEST_F(TillkitPatchTest, RefusedPatchesLeaveNoNewFile) {
  const std::string old_path = Program("childprog");
  const std::string other = Program("procinfo_writer");
  ASSERT_EQ(make_exit_code_, 0);
  const std::string good = ReadFile(suite_patch_);
  WriteFile(At("good.updf"), good);
  std::string bad_checksum = good;
  // Flipping a single bit is sure to change the value, whatever the checksum was. The blocks stay
  // intact, so this can be noticed only by comparing the result with the header.
  bad_checksum[kPatchChecksumOffset] ^= 0x01;
  WriteFile(At("bad_checksum.updf"), bad_checksum);
  std::string damaged = good;
  // The middle of the patch lies past the header, so the header still reads as good.
  damaged[good.size() / 2] ^= 0x40;
  WriteFile(At("damaged.updf"), damaged);
  WriteFile(At("not_a_patch"), "UPDX and more than sixteen bytes");
  WriteFile(At("short"), std::string("UPDF\0\0", 6));
  WriteFile(At("cut.updf"), good.substr(0, good.size() - 3));
  struct Case {
    const char* what;
    std::string old_file, patch;
  } const cases[] = {
      {"patch for another old file", other, At("good.updf")},
      {"header checksum differs from the result", old_path, At("bad_checksum.updf")},
      {"damaged block", old_path, At("damaged.updf")},
      {"no UPDF header", old_path, At("not_a_patch")},
      {"shorter than the header", old_path, At("short")},
      {"cut off before the end block", old_path, At("cut.updf")},
      {"missing patch", old_path, At("missing.updf")},
      {"missing old file", At("missing"), At("good.updf")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, because the first turn adds "kept" to the folder and later turns
    // find it there.
    const std::vector<std::string> before = Listing();
    EXPECT_EQ(Tillkit({"patch", "apply", c.old_file, c.patch, At("new")}).exit_code, 1);
    EXPECT_EQ(Listing(), before) << "no NEW and no temporary";
    // An existing NEW stays as it was.
    WriteFile(At("kept"), "keep me");
    EXPECT_EQ(Tillkit({"patch", "apply", c.old_file, c.patch, At("kept")}).exit_code, 1);
    EXPECT_EQ(ReadFile(At("kept")), "keep me");
  }
  // And the good patch replaces it.
  EXPECT_EQ(Tillkit({"patch", "apply", old_path, At("good.updf"), At("kept")}).exit_code, 0);
  EXPECT_TRUE(ReadFile(At("kept")) == ReadFile(other));
}

// An output that is one of the inputs used to truncate the input (make, apply) or to grow
// without end while being read (make with PATCH naming NEW).  Now it is refused before anything
// is read or written, whatever name reaches the input.
TEST_F(TillkitPatchTest, AnOutputThatIsAnInputIsRefused) {
  // A long common start with different tails: 5008 bytes against 5016, so swapping or truncating
  // either file would show in the comparison.
  WriteFile(At("old.bin"), std::string(5000, 'o') + "old tail");
  WriteFile(At("new.bin"), std::string(5000, 'o') + "new tail, longer");
  ASSERT_EQ(Tillkit({"patch", "make", At("old.bin"), At("new.bin"), At("p.updf")}).exit_code, 0);
  std::error_code ec;
  // A hard link is a second name for the same file. Comparing path strings would not find it, nor
  // the "./new.bin" spelling below.
  fs::create_hard_link(At("new.bin"), At("new.hard"), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Names and contents before any case runs. The cases share the folder, so each of them must
  // leave exactly this state for the next one.
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : Listing()) files.emplace_back(name, ReadFile(At(name)));
  const std::string other_spelling = (dir_ / "." / "new.bin").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } const cases[] = {
      {"make, PATCH is OLD", {"make", At("old.bin"), At("new.bin"), At("old.bin")}},
      {"make, PATCH is NEW", {"make", At("old.bin"), At("new.bin"), At("new.bin")}},
      {"make, PATCH is a link to NEW", {"make", At("old.bin"), At("new.bin"), At("new.hard")}},
      {"make, PATCH is NEW spelt otherwise",
       {"make", At("old.bin"), At("new.bin"), other_spelling}},
      {"apply, NEW is OLD", {"apply", At("old.bin"), At("p.updf"), At("old.bin")}},
      {"apply, NEW is PATCH", {"apply", At("old.bin"), At("p.updf"), At("p.updf")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"patch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Code 2, as for wrong usage, and not the 1 of a patch that could not be applied.
    EXPECT_EQ(Tillkit(args).exit_code, 2);
    std::vector<std::pair<std::string, std::string>> now;
    for (const std::string& name : Listing()) now.emplace_back(name, ReadFile(At(name)));
    EXPECT_TRUE(now == files) << "an input changed, or something was left behind";
  }
}

TEST_F(TillkitPatchTest, HelpAndUsage) {
  const std::vector<std::vector<std::string>> help = {{"checksum", "--help"},
                                                      {"patch", "--help"},
                                                      {"patch", "make", "--help"},
                                                      {"patch", "apply", "--help"}};
  for (const auto& args : help) {
    const TRun run = Tillkit(args);
    EXPECT_EQ(run.exit_code, 0) << args.back();
    ASSERT_FALSE(run.lines.empty());
    // rfind with position 0 tests for a prefix: it can match at the start and nowhere else.
    EXPECT_EQ(run.lines[0].rfind("usage: tillkit ", 0), 0u) << run.lines[0];
  }
  // In turn: no file, no subcommand, an unknown subcommand, one operand too few, one too many. No
  // list may be empty, since back() names the case on failure.
  const std::vector<std::vector<std::string>> usage = {{"checksum"},
                                                       {"patch"},
                                                       {"patch", "mend", "a", "b", "c"},
                                                       {"patch", "make", "a", "b"},
                                                       {"patch", "apply", "a", "b", "c", "d"}};
  for (const auto& args : usage) EXPECT_EQ(Tillkit(args).exit_code, 2) << args.back();
  const std::string all = Tillkit({"--help"}).Text();
  EXPECT_NE(all.find("checksum"), std::string::npos);
  EXPECT_NE(all.find("patch"), std::string::npos);
}

}  // namespace
}  // namespace till
