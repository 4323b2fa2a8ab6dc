/*
 * Builds small archives in memory, writes them into a fresh folder and checks what UnzipArchive
 * and InstallArchive make of them. ZipWriter produces valid archives, or ones with a chosen field
 * wrong, and some tests patch single bytes of the result afterwards. The archive lies in the
 * folder it is extracted to, so a full listing shows the archive, the extracted files and any
 * leftover working folder together. Failures are compared by their exact message, which tells
 * which check refused the archive.
 */
#include "common/loader/unzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/loader/aCRC32.h"
#include "platform/file.h"

namespace till {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Gives raw deflate data, without zlib's header, to match the negative window bits the reader
// passes to inflateInit2.
Bytes Deflate(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is the worst case for this length, so one call with Z_FINISH is enough to
  // complete the stream.
  Bytes out(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A tiny ZIP writer: local headers and data, the central directory, the end record.  Fields
// can be overridden to make damaged archives.
struct ZipFile {
  // The tests fill these fields by position, so their order matters: {"f.txt", text, false, 0, -1,
  // 12345} leaves the method alone and sets a wrong CRC.
  std::string name;
  std::string data;
  bool deflate = false;
  // Overrides for the central directory.
  std::uint16_t flags = 0;
  // Negative means that the method follows from the deflate flag. Setting it changes only the
  // label, not how the data is stored.
  int method = -1;
  std::int64_t crc = -1;
  // 64 bits wide so that 0xFFFFFFFF can be asked for and still differ from -1, which means the
  // true size.
  std::int64_t size = -1;
};

class ZipWriter {
 public:
  // Local headers and data go to out while the directory grows in dir, which is appended at the
  // end. The overrides are written to both headers, but the reader takes flags, method, CRC and
  // size from the directory. The compressed size is always the true one.
  Bytes Build(const std::vector<ZipFile>& files, const std::string& comment = "") {
    Bytes out, dir;
    for (const ZipFile& f : files) {
      const Bytes body = f.deflate ? Deflate(f.data) : Bytes(f.data.begin(), f.data.end());
      const std::uint16_t method = f.method >= 0 ? static_cast<std::uint16_t>(f.method)
                                                 : (f.deflate ? kZipDeflated : kZipStored);
      // Taken over the data before compression, as the reader checks it after inflating.
      const auto crc =
          f.crc >= 0 ? static_cast<std::uint32_t>(f.crc) : CalcCRC32(f.data.data(), f.data.size());
      const auto size = f.size >= 0 ? static_cast<std::uint32_t>(f.size)
                                    : static_cast<std::uint32_t>(f.data.size());
      // Must be read before the header is appended, because the directory entry points at the
      // header's first byte.
      const auto offset = static_cast<std::uint32_t>(out.size());
      U32(out, kLocalHeaderSignature);
      U16(out, 20), U16(out, f.flags), U16(out, method), U16(out, 0), U16(out, 0x21);
      U32(out, crc), U32(out, static_cast<std::uint32_t>(body.size())), U32(out, size);
      U16(out, static_cast<std::uint16_t>(f.name.size())), U16(out, 0);
      out.insert(out.end(), f.name.begin(), f.name.end());
      out.insert(out.end(), body.begin(), body.end());

      U32(dir, kCentralHeaderSignature);
      U16(dir, 20), U16(dir, 20), U16(dir, f.flags), U16(dir, method), U16(dir, 0), U16(dir, 0x21);
      U32(dir, crc), U32(dir, static_cast<std::uint32_t>(body.size())), U32(dir, size);
      U16(dir, static_cast<std::uint16_t>(f.name.size())), U16(dir, 0), U16(dir, 0);
      // Disk number and both attribute fields are zero; the last value is the local header offset,
      // at byte 42 of the entry.
      U16(dir, 0), U16(dir, 0), U32(dir, 0), U32(dir, offset);
      dir.insert(dir.end(), f.name.begin(), f.name.end());
    }
    // Taken before dir is appended, so it is the offset where the directory begins.
    const auto dir_at = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), dir.begin(), dir.end());
    U32(out, kEndOfCentralDirSignature);
    U16(out, 0), U16(out, 0);
    U16(out, static_cast<std::uint16_t>(files.size())),
        U16(out, static_cast<std::uint16_t>(files.size()));
    U32(out, static_cast<std::uint32_t>(dir.size())), U32(out, dir_at);
    U16(out, static_cast<std::uint16_t>(comment.size()));
    out.insert(out.end(), comment.begin(), comment.end());
    return out;
  }

 private:
  // Low byte first, the order of ZIP fields: 0x0102 becomes 02 01.
  static void U16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  static void U32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

// A fixed seed gives the same text in each run. Ten different characters leave deflate something
// to compress without shrinking the text to almost nothing.
std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (char& c : s) c = "abcdefgh \n"[rng() % 10];
  return s;
}

// A fresh folder under the temporary folder, removed afterwards.
class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ =
        fs::path(plat::TempDirectory()) /
        ("unzip_test_" + std::to_string(std::random_device{}()) + "_" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, a folder that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The stream is a temporary, so the file is flushed and closed before the path is returned and
  // the archive is opened again.
  std::string Write(const std::string& name, const Bytes& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  // A missing file also reads as an empty string, so an empty file has to be proved by Listing.
  std::string Read(const std::string& relative) {
    std::ifstream in(dir_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every regular file and folder under the test folder, relative, sorted.
  std::vector<std::string> Listing() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      // Folders get a trailing "/", which tells an empty folder from an empty file; generic_string
      // gives the same separators on Windows.
      out.push_back(fs::relative(e.path(), dir_).generic_string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Folder() { return dir_.string() + "/"; }

  // Returns the message instead of throwing, so a test can compare it in one line. Only EZipError
  // is caught; another exception fails the test. Files from an earlier call stay in the folder.
  std::string UnzipError(const Bytes& zip) {
    const std::string path = Write("a.zip", zip);
    try {
      UnzipArchive(path, Folder());
    } catch (const EZipError& e) {
      return e.what();
    }
    return "no error";
  }

  fs::path dir_;
};

TEST_F(UnzipTest, ExtractsStoredAndDeflatedEntriesWithTheirFolders) {
  // More than four output buffers of 65536 bytes, so the inflate loop has to carry its state
  // across at least five rounds.
  const std::string big = RandomText(300000, 1);  // several inflate rounds
  // The two empty files take different routes: the stored one has no data at all, while the
  // deflated one still has a short stream that must end properly after zero bytes.
  const Bytes zip = ZipWriter().Build(
      {
          {"readme.txt", "stored text"},
          {"bin/", ""},
          {"bin/tool.dll", big, true},
          {"lib\\deep\\x.dat", std::string("\0\x01\xff", 3)},  // backslashes, folders made
          {"./empty.txt", ""},
          {"lib/deflated-empty", "", true},
      },
      "an archive comment");
  const std::string path = Write("a.zip", zip);
  UnzipArchive(path, Folder());
  EXPECT_EQ(Read("readme.txt"), "stored text");
  EXPECT_EQ(Read("bin/tool.dll"), big);
  EXPECT_EQ(Read("lib/deep/x.dat"), std::string("\0\x01\xff", 3));
  const std::vector<std::string> expected = {
      "a.zip",     "bin/",           "bin/tool.dll",       "empty.txt", "lib/",
      "lib/deep/", "lib/deep/x.dat", "lib/deflated-empty", "readme.txt"};
  EXPECT_EQ(Listing(), expected);
  // Existing files are replaced.
  Write("readme.txt", Bytes(100, 'z'));
  // The 100 bytes written above are longer than the entry's 11, so a file that was overwritten
  // without being cut would show here.
  InstallArchive(path, Folder());
  EXPECT_EQ(Read("readme.txt"), "stored text");
  EXPECT_EQ(Listing(), expected);  // and nothing is left beside them
}

TEST_F(UnzipTest, UnsafePathsAreRefusedBeforeAnythingIsWritten) {
  // Besides names that climb out or start at a root or drive, the list has names that Windows
  // would read differently: device names, a stream after ":", and parts ending in dots or blanks,
  // which it drops.
  const char* const kUnsafe[] = {
      "../evil.txt",
      "a/../../evil.txt",
      "a\\..\\..\\evil.txt",
      "/etc/evil.txt",
      "\\evil.txt",
      "\\\\server\\share\\evil.txt",
      "C:evil.txt",
      "C:\\evil.txt",
      "c:/evil.txt",
      "a/.. /evil.txt",
      "a/.../evil.txt",
      "file.txt:stream",
      "a/\x01.txt",
      "..",
      "/",
      "COM1.txt",
      "drivers/nul",
      "lpt2/x.txt",
      "readme.txt.",
      "readme /x.txt",
      "a/*.txt",
  };
  for (const char* name : kUnsafe) {
    SCOPED_TRACE(name);
    // The good entry comes first, so its absence from the listing proves that all names were
    // checked before the first write.
    const Bytes zip = ZipWriter().Build({{"good.txt", "fine"}, {name, "evil"}});
    EXPECT_EQ(UnzipError(zip), std::string(kErrZipUnsafePath) + ": " + name);
    EXPECT_EQ(Listing(), std::vector<std::string>{"a.zip"});
    EXPECT_THROW(InstallArchive(dir_.string() + "/a.zip", Folder()), EZipError);
    EXPECT_EQ(Listing(), std::vector<std::string>{"a.zip"});
  }
  // Dots inside names are fine.
  const Bytes zip = ZipWriter().Build({{"a..b/..c", "ok"}, {"./x/./y.txt", "ok"}});
  EXPECT_EQ(UnzipError(zip), "no error");
  EXPECT_EQ(Read("a..b/..c"), "ok");
  EXPECT_EQ(Read("x/y.txt"), "ok");
}

TEST_F(UnzipTest, CrcAndSizeMismatchesRemoveTheFile) {
  const std::string text = RandomText(5000, 2);
  // Each case fails at a different point. A wrong CRC shows only after the whole file is written.
  // A declared size of 4000 is exceeded by the first block, which holds all 5000 bytes, and 6000
  // is missed only at the end of the stream. In the last case plain text is handed to the
  // inflater.
  struct Case {
    const char* what;
    ZipFile file;
    const char* error;
  } const cases[] = {
      {"stored, CRC off", {"f.txt", text, false, 0, -1, 12345}, kErrZipCrc},
      {"deflated, CRC off", {"f.txt", text, true, 0, -1, 12345}, kErrZipCrc},
      {"deflated, declared size short",
       {"f.txt", text, true, 0, -1, -1, 4000},
       kErrZipDamagedEntry},
      {"deflated, declared size long", {"f.txt", text, true, 0, -1, -1, 6000}, kErrZipDamagedEntry},
      {"stored bytes read as deflated",
       {"f.txt", text, false, 0, kZipDeflated},
       kErrZipDamagedEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(UnzipError(ZipWriter().Build({{"ok.txt", "ok"}, c.file})),
              std::string(c.error) + ": f.txt");
    // The entry before the broken one stays, as UnzipArchive undoes only the file that failed.
    EXPECT_EQ(Read("ok.txt"), "ok");
    EXPECT_FALSE(fs::exists(dir_ / "f.txt"));
  }
}

TEST_F(UnzipTest, TruncatedAndDamagedArchivesAreErrors) {
  const Bytes zip = ZipWriter().Build({{"a.txt", RandomText(3000, 3), true}, {"b.txt", "bbbb"}});
  // The directory holds two fixed parts of 46 bytes and two 5-byte names, 102 bytes in all, and
  // ends where the end record begins.
  const std::size_t dir_at = zip.size() - kEndOfCentralDirSize - 2 * kCentralHeaderSize - 10;
  // Every cut of the archive fails cleanly (and most find no end record at all).
  for (std::size_t cut = 0; cut < zip.size(); cut += 7) {
    SCOPED_TRACE(cut);
    EXPECT_NE(UnzipError(Bytes(zip.begin(), zip.begin() + static_cast<std::ptrdiff_t>(cut))),
              "no error");
  }
  // Each call changes one byte of a fresh copy, so the cases do not add up. Byte 60, used further
  // down, lies in the first entry's compressed data, which starts at 30 + 5 = 35.
  auto patched = [&](std::size_t at, std::uint8_t value) {
    Bytes b = zip;
    b[at] = value;
    return b;
  };
  const std::size_t end_at = zip.size() - kEndOfCentralDirSize;
  // Both counts are raised to 3, since unequal counts would be reported as a split archive. Three
  // entries need 138 bytes and the directory has 102.
  Bytes more_entries = patched(end_at + 10, 3);
  more_entries[end_at + 8] = 3;
  EXPECT_EQ(UnzipError(more_entries), kErrZipDamagedDirectory);
  EXPECT_EQ(UnzipError(patched(end_at + 8, 1)), kErrZipMultiDisk);
  EXPECT_EQ(UnzipError(patched(end_at + 4, 1)), kErrZipMultiDisk);
  // Byte 15 is the highest byte of the little-endian directory size, so 0x80 makes it more than 2
  // GB; byte 19 does the same to the offset.
  EXPECT_EQ(UnzipError(patched(end_at + 15, 0x80)), kErrZipDamagedDirectory);  // size huge
  EXPECT_EQ(UnzipError(patched(end_at + 19, 0x80)), kErrZipDamagedDirectory);  // offset huge
  EXPECT_EQ(UnzipError(patched(dir_at, 'X')), kErrZipDamagedDirectory);        // signature
  // A name length running past the directory.
  EXPECT_EQ(UnzipError(patched(dir_at + 29, 0x40)), kErrZipDamagedDirectory);
  // Local header offset pointing past the file, and at garbage.
  EXPECT_EQ(UnzipError(patched(dir_at + 45, 0x7F)), std::string(kErrZipDamagedEntry) + ": a.txt");
  // The first entry's offset changes from 0 to 7, which is inside its own local header, where no
  // signature starts.
  EXPECT_EQ(UnzipError(patched(dir_at + 42, 7)), std::string(kErrZipDamagedEntry) + ": a.txt");
  // Deflated data corrupted in the middle.
  EXPECT_NE(UnzipError(patched(60, zip[60] ^ 0xFF)), "no error");
  // Long enough to hold an end record, so the search itself has to come up empty.
  EXPECT_EQ(UnzipError(Bytes(100, 0)), kErrZipNoDirectory);
}

TEST_F(UnzipTest, UnsupportedFeaturesAreRefusedClearly) {
  EXPECT_EQ(UnzipError(ZipWriter().Build({{"e.txt", "x", false, 1}})),
            std::string(kErrZipEncrypted) + ": e.txt");
  EXPECT_EQ(UnzipError(ZipWriter().Build({{"m.txt", "x", false, 0, 12}})),
            std::string(kErrZipMethod) + " 12: m.txt");
  // This stored entry's two sizes also disagree, so the expected message shows that the ZIP64
  // marker is tested first.
  EXPECT_EQ(UnzipError(ZipWriter().Build({{"z.txt", "x", false, 0, -1, -1, 0xFFFFFFFF}})),
            std::string(kErrZip64) + ": z.txt");
  Bytes zip64 = ZipWriter().Build({{"a.txt", "x"}});
  // Only the total becomes 0xFFFF while the count for this disk stays 1; the expected message
  // again depends on ZIP64 being tested before the disks.
  zip64[zip64.size() - kEndOfCentralDirSize + 10] = 0xFF;
  zip64[zip64.size() - kEndOfCentralDirSize + 11] = 0xFF;
  EXPECT_EQ(UnzipError(zip64), kErrZip64);
}

// The loader's extraction puts every entry in place or none: whatever fails, the installed
// files are as they were and nothing is left beside them.
TEST_F(UnzipTest, InstallArchiveIsAllOrNothing) {
  // The cases fail at successively later stages: while verifying in staging or checking names, at
  // the look for folders in the way, and during the moves, when a.txt has already been replaced
  // and must come back from its copy.
  struct TCase {
    const char* what;
    std::vector<ZipFile> files;
    std::string error;
  } const cases[] = {
      {"the second entry's CRC is broken",
       {{"a.txt", "new a"}, {"b.txt", "new b", false, 0, -1, 12345}},
       std::string(kErrZipCrc) + ": b.txt"},
      {"the second entry names a device",
       {{"a.txt", "new a"}, {"COM1.txt", "to the port"}},
       std::string(kErrZipUnsafePath) + ": COM1.txt"},
      {"a folder stands where the second entry goes",
       {{"a.txt", "new a"}, {"dir", "x"}},
       std::string(kErrZipFolderInTheWay) + ": " + Folder() + "dir"},
      // The first file is already in place when the second one's folder cannot be made: the
      // first is put back.
      {"the second entry's folder is a file",
       {{"a.txt", "new a"}, {"plain/b.txt", "new b"}},
       "Cannot create the folder " + Folder() + "plain"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    // The inner folder would be missing from the listing if dir were replaced or emptied.
    fs::create_directories(dir_ / "dir" / "inside");
    Write("a.txt", Bytes(5, 'a'));
    Write("b.txt", Bytes(5, 'b'));
    Write("plain", Bytes(5, 'p'));
    // Taken before the archive is written, so pack.zip is added to the expected listing below. A
    // staging or backup folder left beside it would make the comparison fail.
    const std::vector<std::string> before = Listing();
    const std::string path = Write("pack.zip", ZipWriter().Build(c.files));
    try {
      InstallArchive(path, Folder());
      ADD_FAILURE() << "no exception";
    } catch (const EZipError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    std::vector<std::string> expected = before;
    expected.push_back("pack.zip");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(), expected);
    EXPECT_EQ(Read("a.txt"), "aaaaa");
    EXPECT_EQ(Read("b.txt"), "bbbbb");
    EXPECT_EQ(Read("plain"), "ppppp");
  }
}

}  // namespace
}  // namespace till
