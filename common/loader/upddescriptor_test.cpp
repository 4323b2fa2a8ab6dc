/*
 * Pins the exact bytes Encode writes, what Decode makes of regular and odd ini text, how
 * dependency entries and names are split, and the size limit of descriptor files. The expected
 * texts spell out section names, keys and CR LF instead of using the header's constants, so a
 * changed constant fails here. Only the size limit test touches the disk, in a temporary folder of
 * its own that it removes at the end; the others work on strings in memory.
 */
#include "common/loader/upddescriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"

namespace till {
namespace {

using test::Bytes;
using test::Hex;

// ---- writing --------------------------------------------------------------------------------

TEST(UpdDescriptorTest, BytesOfAPlainDescriptor) {
  EXPECT_EQ(TUpdDescriptor::Plain(873187033u).Encode(), "[Attributes]\r\nCheckSum=873187033\r\n");
  // Written unsigned, never as -1.
  EXPECT_EQ(TUpdDescriptor::Plain(0xFFFFFFFFu).Encode(), "[Attributes]\r\nCheckSum=4294967295\r\n");
  // Compared as hex so that a wrong line end shows up byte by byte. A checksum of 0 is still
  // written, not left out.
  EXPECT_EQ(Hex(TUpdDescriptor::Plain(0).Encode()),
            Hex(Bytes("5B 41 74 74 72 69 62 75 74 65 73 5D 0D 0A"  // [Attributes] CR LF
                      "43 68 65 63 6B 53 75 6D 3D 30 0D 0A")));    // CheckSum=0 CR LF
}

TEST(UpdDescriptorTest, BytesWithEverySection) {
  TUpdDescriptor d;
  d.checksum = 0xFFFFFFFFu;
  d.flags.is_unzip = true;
  d.flags.exec_when_upd = true;
  d.dependencies = {"tillprep.dat", "sub\\lib.dll;bin\\lib.dll"};
  // The larger checksum stands first and must stay first in the output, which shows that Encode
  // does not sort. The patches also come out ahead of the dependencies although they are assigned
  // after them.
  d.patches = {{2147483648u, "tillprep.exe.2147483648.patch"}, {10, "tillprep.exe.10.patch"}};
  EXPECT_EQ(d.Encode(),
            "[Attributes]\r\nCheckSum=4294967295\r\nIsUnZip=1\r\nExecWhenUpd=1\r\n"
            "[Diff_Files]\r\n2147483648=tillprep.exe.2147483648.patch\r\n"
            "10=tillprep.exe.10.patch\r\n"
            "[hard_dependencies]\r\ntillprep.dat=\r\nsub\\lib.dll;bin\\lib.dll=\r\n");
}

TEST(UpdDescriptorTest, FlagOrderFollowsTheLoader) {
  TUpdDescriptor d;
  d.checksum = 1;
  // Sets the fields by position, in the order TUpdFlags declares them; reordering that struct
  // changes what a shorter list here would mean.
  d.flags = {true, true, true, true, true};
  EXPECT_EQ(d.Encode(),
            "[Attributes]\r\nCheckSum=1\r\nIsFont=1\r\nIsCOMObj=1\r\nIsUnZip=1\r\nIsInstal=1\r\n"
            "ExecWhenUpd=1\r\n");
}

// ---- reading --------------------------------------------------------------------------------

TEST(UpdDescriptorTest, WhatIsWrittenReadsBack) {
  TUpdDescriptor d;
  // The top bit is set, so a detour through a signed 32-bit number would show: the text must be
  // 2147483649.
  d.checksum = 0x80000001u;
  d.flags.is_font = true;
  d.flags.is_instal = true;
  d.patches = {{7, "x.7.patch"}, {0xFFFFFFFEu, "x.4294967294.patch"}};
  // The second entry begins with two backslashes and holds a ';'. Both must survive as raw text,
  // since Decode does not split entries; TDependencyEntry::Parse does.
  d.dependencies = {"a.dll", "\\\\lib\\b.dll;bin\\b.dll"};
  const TUpdDescriptor back = TUpdDescriptor::Decode(d.Encode());
  EXPECT_EQ(back.checksum, d.checksum);
  EXPECT_TRUE(back.flags.is_font);
  EXPECT_FALSE(back.flags.is_com_obj);
  EXPECT_FALSE(back.flags.is_unzip);
  EXPECT_TRUE(back.flags.is_instal);
  EXPECT_FALSE(back.flags.exec_when_upd);
  EXPECT_EQ(back.patches, d.patches);
  EXPECT_EQ(back.dependencies, d.dependencies);
  EXPECT_EQ(back.PatchFor(7), "x.7.patch");
  EXPECT_EQ(back.PatchFor(0xFFFFFFFEu), "x.4294967294.patch");
  EXPECT_EQ(back.PatchFor(8), "");
}

// Each row pairs an ini text with what Decode must make of it; of the flags only exec_when_upd is
// compared. In the row of unusable patch keys, "007" is not the text of 7, "+7" and "-1" carry
// signs that from_chars refuses for an unsigned value, 4294967296 is one past the largest
// checksum, and "x" has no digits. The key "7" is well formed but its name is empty, so "9=f" is
// what remains.
TEST(UpdDescriptorTest, ReadsWhatOtherWritersMayHaveWritten) {
  struct {
    const char* what;
    const char* text;
    std::uint32_t checksum;
    bool exec_when_upd;
    std::vector<TUpdPatch> patches;
    std::vector<std::string> dependencies;
  } const cases[] = {
      {"LF lines, other case, blanks",
       "[attributes]\n checksum = 12 \nexecwhenupd=1\n",
       12,
       true,
       {},
       {}},
      {"a signed checksum", "[Attributes]\r\nCheckSum=-1\r\n", 0xFFFFFFFFu, false, {}, {}},
      {"low 32 bits of a 64-bit checksum",
       "[Attributes]\r\nCheckSum=4294967306\r\n",
       10,
       false,
       {},
       {}},
      {"not a number", "[Attributes]\r\nCheckSum=ten\r\nExecWhenUpd=yes\r\n", 0, false, {}, {}},
      {"a flag as an ini integer", "[Attributes]\r\nExecWhenUpd=0x2\r\n", 0, true, {}, {}},
      {"no descriptor at all", "", 0, false, {}, {}},
      {"the first of a repeated key counts",
       "[Attributes]\r\nCheckSum=5\r\nCheckSum=6\r\n[Diff_Files]\r\n5=a\r\n5=b\r\n",
       5,
       false,
       {{5, "a"}},
       {}},
      {"patch keys that no checksum's text equals are never used",
       "[Diff_Files]\r\n007=a\r\n+7=b\r\n-1=c\r\n4294967296=d\r\nx=e\r\n7=\r\n8\r\n9=f\r\n",
       0,
       false,
       {{9, "f"}},
       {}},
      {"dependencies keep their spelling and order, each once",
       "[hard_dependencies]\r\nB.dll=\r\na.dll\r\nb.DLL=\r\nc;d=\r\n",
       0,
       false,
       {},
       {"B.dll", "a.dll", "c;d"}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the checks below are the same lines for every row.
    SCOPED_TRACE(c.what);
    const TUpdDescriptor d = TUpdDescriptor::Decode(c.text);
    EXPECT_EQ(d.checksum, c.checksum);
    EXPECT_EQ(d.flags.exec_when_upd, c.exec_when_upd);
    EXPECT_EQ(d.patches, c.patches);
    EXPECT_EQ(d.dependencies, c.dependencies);
  }
}

TEST(UpdDescriptorTest, DependencyEntries) {
  const TDependencyEntry plain = TDependencyEntry::Parse("sub\\lib.dll");
  EXPECT_EQ(plain.name, "sub\\lib.dll");
  EXPECT_FALSE(plain.local.has_value());
  // The second ';' belongs to local, because only the first one separates.
  const TDependencyEntry placed = TDependencyEntry::Parse("sub\\lib.dll;bin\\lib.dll;x");
  EXPECT_EQ(placed.name, "sub\\lib.dll");
  EXPECT_EQ(placed.local, "bin\\lib.dll;x");
  // A trailing ';' gives an empty local, which is distinct from the missing one of the plain
  // entry.
  const TDependencyEntry empty_local = TDependencyEntry::Parse("a.dll;");
  EXPECT_EQ(empty_local.name, "a.dll");
  EXPECT_EQ(empty_local.local, "");
}

TEST(UpdDescriptorTest, DescriptorFilesAreReadUpTo1MiB) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const std::string folder = plat::TempDirectory() + "upddescriptor_test_" +
                             std::to_string(plat::CurrentProcessId()) + plat::kPathSep;
  const std::string path = folder + "x.upd";
  const std::string head = "[Attributes]\r\nCheckSum=7\r\n[hard_dependencies]\r\n";
  // Filled up to exactly the limit with dependency lines: read whole.
  std::string full = head;
  while (full.size() + 8 <= kMaxDescriptorSize) full += "d.dll=\r\n";
  full.append(kMaxDescriptorSize - full.size(), ';');
  test::WriteFileBytes(path, full);
  EXPECT_EQ(ReadDescriptorFile(path), full);
  // One byte more is refused with the path named.
  test::WriteFileBytes(path, full + ";");
  // Caught by hand instead of with EXPECT_THROW, so that the whole message, path included, can be
  // compared.
  try {
    ReadDescriptorFile(path);
    ADD_FAILURE() << "no exception";
  } catch (const EUpdDescriptorError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Descritor de atualiza\xE7\xE3o maior que 1 MiB, recusado: " + path);
  }
  // The folder exists by now, so this covers a missing file: an empty optional, not an exception.
  EXPECT_EQ(ReadDescriptorFile(folder + "missing.upd"), std::nullopt);
  // The checks above do not abort the test when they fail, so this cleanup is still reached.
  plat::RemoveTree(folder);
}

TEST(UpdDescriptorTest, Names) {
  EXPECT_EQ(DescriptorName("sub\\lib.dll"), "sub\\lib.dll.upd");
  EXPECT_TRUE(IsDescriptorName("apps\\tillprep.exe.UPD"));
  // The shortest name that counts: the extension alone, with nothing before it.
  EXPECT_TRUE(IsDescriptorName(".upd"));
  EXPECT_FALSE(IsDescriptorName("apps\\tillprep.exe"));
  EXPECT_FALSE(IsDescriptorName("upd"));
  EXPECT_EQ(DescribedName("apps\\tillprep.exe.Upd"), "apps\\tillprep.exe");
}

}  // namespace
}  // namespace till
