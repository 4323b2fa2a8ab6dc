/*
 * Tests manifest parsing on strings and Publish on real folders below the system's temporary
 * directory. The PublishTree fixture builds v2 as the tree to publish and other folders as its
 * earlier versions, runs Publish, and reads back the files it left. Descriptors are compared byte
 * for byte, with checksums computed from the contents the test put in. Patches are applied again
 * by the test itself, apart from the check Publish makes.
 */
#include "tools/tillkit/publish.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/loader/HBCrc.h"
#include "common/loader/aDiff.h"
#include "tests/support/expect_throw.h"
#include "tests/support/testdata.h"

namespace till::tillkit {
namespace {
namespace fs = std::filesystem;

using till::test::Pattern;

// Works on the bytes in memory, so expected checksums do not depend on how Publish reads its
// files.
std::uint32_t Sum(const std::string& bytes) { return BufferChecksum(bytes.data(), bytes.size()); }

// The descriptor bytes themselves: common/loader/upddescriptor_test.cpp.

TEST(PublishManifest, ReadsSectionsFlagsAndDependenciesInOrder) {
  // Mixes CR LF and LF, upper and lower case, blanks around '=' and both slashes, since the parser
  // has to accept them all.
  const TManifest m = ParseManifest(
      "; the sample\r\n"
      "[TillPrep.exe]\r\n"
      "  execwhenupd = 1\r\n"
      "Depends=tillprep.dat\r\n"
      "Depends = sub/lib.dll;bin\\lib.dll\r\n"
      "\n"
      "[Sub/Fonts.zip]\n"
      "IsUnZip=1\n"
      "IsFont=0\n");
  ASSERT_EQ(m.size(), 2u);
  const TFileAttributes& prep = m.at("tillprep.exe");
  EXPECT_TRUE(prep.exec_when_upd);
  EXPECT_FALSE(prep.is_unzip);
  // Dependencies keep the slash they were typed with; only section names are folded.
  EXPECT_EQ(prep.dependencies,
            (std::vector<std::string>{"tillprep.dat", "sub/lib.dll;bin\\lib.dll"}));
  // Written as "Sub/Fonts.zip" above and found under its folded key.
  const TFileAttributes& fonts = m.at("sub\\fonts.zip");
  EXPECT_TRUE(fonts.is_unzip);
  EXPECT_FALSE(fonts.is_font);
}

TEST(PublishManifest, RejectsWhatItCannotRead) {
  struct TCase {
    const char* text;
    const char* error;
  };
  const TCase cases[] = {
      {"IsUnZip=1\n", "manifest line 1: a key before the first [file] section"},
      {"[a]\nIsUnzip=yes\n", "manifest line 2: a flag is 0 or 1"},
      {"[a]\n\nIsZip=1\n",
       "manifest line 3: unknown key 'IsZip' (IsFont, IsCOMObj, IsUnZip, IsInstal, ExecWhenUpd, "
       "Depends)"},
      {"[a]\nDepends\n", "manifest line 2: expected KEY=VALUE"},
      {"[a]\nDepends=\n", "manifest line 2: Depends needs a file name"},
      {"[a\n", "manifest line 1: a bad section line"},
  };
  for (const TCase& c : cases) {
    try {
      ParseManifest(c.text);
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const EPublishError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }
}

class PublishTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seed and test name go into the path so that different tests do not share a folder.
    base_ =
        fs::temp_directory_path() /
        ("tillkit_publish_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same name may have left; old files would change what
    // Publish finds.
    fs::remove_all(base_);
    fs::create_directories(base_ / "v1");
    fs::create_directories(base_ / "v2");
  }
  void TearDown() override { fs::remove_all(base_); }

  void Put(const std::string& tree, const std::string& name, const std::string& bytes) {
    const fs::path p = base_ / tree / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // Publish reads them. Binary mode keeps "\r\n" and '\n' as given.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string Get(const std::string& tree, const std::string& name) {
    // A missing file reads as an empty string, so use Has to tell it from an empty one.
    std::ifstream in(base_ / tree / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Has(const std::string& tree, const std::string& name) {
    return fs::exists(base_ / tree / name);
  }
  // Publishes v2 with the checks on and no log. The names in previous are folders below base_, and
  // their order is passed on.
  TPublishResult Run(const std::vector<std::string>& previous = {}) {
    TPublishOptions o;
    o.tree = (base_ / "v2").string();
    for (const std::string& p : previous) o.previous.push_back((base_ / p).string());
    return Publish(o, nullptr);
  }

  fs::path base_;
};

TEST_F(PublishTree, DescriptorsBesideEveryFileWithTheManifestsAttributes) {
  const std::string prep = Pattern(5000, 1);
  Put("v2", "tillprep.exe", prep);
  Put("v2", "tillprep.dat", "dados\r\n");
  Put("v2", "sub/lib.dll", Pattern(100, 2));
  Put("v2", "empty.txt", "");
  Put("v2", "publish.ini",
      "[tillprep.exe]\nExecWhenUpd=1\nDepends=tillprep.dat\nDepends=sub\\lib.dll;bin\\lib.dll\n");
  const TPublishResult r = Run();
  // Three files and the empty one; publish.ini is not counted.
  ASSERT_EQ(r.files.size(), 4u);
  // The dependencies follow the manifest's order, and the one with a local path keeps its ';' part
  // in the key.
  EXPECT_EQ(Get("v2", "tillprep.exe.upd"),
            "[Attributes]\r\nCheckSum=" + std::to_string(Sum(prep)) +
                "\r\nExecWhenUpd=1\r\n[hard_dependencies]\r\ntillprep.dat=\r\n"
                "sub\\lib.dll;bin\\lib.dll=\r\n");
  EXPECT_EQ(Get("v2", "tillprep.dat.upd"),
            "[Attributes]\r\nCheckSum=" + std::to_string(Sum("dados\r\n")) + "\r\n");
  EXPECT_EQ(Get("v2", "sub/lib.dll.upd"),
            "[Attributes]\r\nCheckSum=" + std::to_string(Sum(Pattern(100, 2))) + "\r\n");
  // The checksum of no bytes is 4294967295, all 32 bits set, not 0.
  EXPECT_EQ(Get("v2", "empty.txt.upd"), "[Attributes]\r\nCheckSum=4294967295\r\n");
  EXPECT_FALSE(Has("v2", "publish.ini.upd"));
  // Publishing again changes nothing and keeps the descriptors.
  const TPublishResult again = Run();
  EXPECT_EQ(again.files.size(), 4u);
  // The second run finds the first run's descriptors as old outputs, but it writes the same names
  // again, so none is stale.
  EXPECT_TRUE(again.removed.empty());
}

TEST_F(PublishTree, PatchesFromEachEarlierVersionRebuildTheNewOne) {
  // v0 differs from v1 in 50 bytes at 1000. v2 replaces 10 bytes of v1 and inserts 3000, which
  // makes it 303000 bytes long and shifts everything behind the insertion.
  std::string v1 = Pattern(300000, 7);
  std::string v0 = v1;
  v0.replace(1000, 50, Pattern(50, 9));
  std::string v2 = v1;
  v2.replace(150000, 10, "0123456789");
  v2.insert(200000, Pattern(3000, 8));
  Put("v0", "tillprep.exe", v0);
  Put("v1", "tillprep.exe", v1);
  Put("v2", "tillprep.exe", v2);
  Put("v1", "same.dat", "unchanged");
  Put("v2", "same.dat", "unchanged");
  // v1 is given first, so its patch must come first under [Diff_Files]. same.dat is unchanged in
  // v1 and absent from v0, so it gets no patch from either.
  Run({"v1", "v0"});

  const std::string p1 = PatchName("tillprep.exe", Sum(v1));
  const std::string p0 = PatchName("tillprep.exe", Sum(v0));
  EXPECT_EQ(Get("v2", "tillprep.exe.upd"), "[Attributes]\r\nCheckSum=" + std::to_string(Sum(v2)) +
                                               "\r\n[Diff_Files]\r\n" + std::to_string(Sum(v1)) +
                                               "=" + p1 + "\r\n" + std::to_string(Sum(v0)) + "=" +
                                               p0 + "\r\n");
  EXPECT_EQ(Get("v2", "same.dat.upd"),
            "[Attributes]\r\nCheckSum=" + std::to_string(Sum("unchanged")) + "\r\n");
  for (const auto& [old_bytes, patch_name] : {std::pair{v1, p1}, std::pair{v0, p0}}) {
    const std::string patch = Get("v2", patch_name);
    ASSERT_GT(patch.size(), std::size_t(kPatchHeaderSize)) << patch_name;
    // The limit is 30300 bytes, which a patch that carried most of the file again would exceed.
    EXPECT_LT(patch.size(), v2.size() / 10) << patch_name;
    TMemoryStream p, old_file, out;
    p.WriteBuffer(patch.data(), std::int32_t(patch.size()));
    // ApplyPatch expects the patch to stand behind its header.
    p.SetPosition(kPatchHeaderSize);
    old_file.WriteBuffer(old_bytes.data(), std::int32_t(old_bytes.size()));
    // Writing left the stream at its end, so it is rewound for reading.
    old_file.SetPosition(0);
    ApplyPatch(p, old_file, out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory()), std::size_t(out.Size())), v2)
        << patch_name;
  }
}

TEST_F(PublishTree, PatchNotSmallerThanTheFileIsDropped) {
  // The two contents come from different seeds, so the patch has too little to copy from the old
  // file to be worth keeping.
  Put("v1", "noise.bin", Pattern(20000, 1));
  Put("v2", "noise.bin", Pattern(20000, 2));
  const TPublishResult r = Run({"v1"});
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(Get("v2", "noise.bin.upd"),
            "[Attributes]\r\nCheckSum=" + std::to_string(Sum(Pattern(20000, 2))) + "\r\n");
  // Lists the whole folder, so a leftover temporary file would fail the test as well as a patch.
  for (const auto& e : fs::directory_iterator(base_ / "v2")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "noise.bin" || name == "noise.bin.upd") << name;
  }
}

TEST_F(PublishTree, StaleDescriptorsAndPatchesAreRemovedOthersKept) {
  Put("v2", "a.exe", "new a");
  Put("v2", "gone.exe.upd", "[Attributes]\r\nCheckSum=1\r\n");
  Put("v2", "a.exe.12345.patch", "UPDF old");
  // Has no digits before ".patch", so it must be published and not deleted.
  Put("v2", "notes.patch", "a served file that only looks like a patch");
  const TPublishResult r = Run();
  EXPECT_FALSE(Has("v2", "gone.exe.upd"));
  EXPECT_FALSE(Has("v2", "a.exe.12345.patch"));
  EXPECT_TRUE(Has("v2", "notes.patch.upd"));
  // The descriptor without a file and the patch that this run did not make.
  EXPECT_EQ(r.removed.size(), 2u);
}

TEST_F(PublishTree, ManifestMustNameFilesOfTheTree) {
  struct TCase {
    const char* manifest;
    const char* error;
  };
  const TCase cases[] = {
      {"[missing.exe]\nIsUnZip=1\n", "the manifest names missing.exe, which is not in the tree"},
      {"[a.exe]\nDepends=b.dll;bin\\b.dll\n", "a.exe depends on b.dll, which is not in the tree"},
  };
  // Put once for both cases. This works because a rejected manifest leaves the tree unchanged, and
  // each case overwrites publish.ini.
  Put("v2", "a.exe", "a");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.manifest);
    Put("v2", "publish.ini", c.manifest);
    EXPECT_THROW_MESSAGE(Run(), EPublishError, c.error);
    EXPECT_FALSE(Has("v2", "a.exe.upd")) << "nothing is written when the manifest is wrong";
  }
}

}  // namespace
}  // namespace till::tillkit
