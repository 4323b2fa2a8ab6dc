/*
 * Drives TFileService over a real temporary folder and compares the exact bytes or refusal text
 * that come back. Typically a test writes files with Put, builds a service on the root or its apps
 * subfolder, and sends names through Ask, which folds served data and refusals into one string so
 * that a single comparison covers both. The checksum cache is watched through its counter of
 * computations, also with several threads asking at once. The corrupting stream is tested on
 * memory alone, without the fixture.
 */
#include "tools/tillserver/fileservice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/loader/HBCrc.h"
#include "platform/system.h"

namespace till::tillserver {
namespace {
namespace fs = std::filesystem;

// A served tree in a fresh temporary folder, removed afterwards.
class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs that run at the same time, and the counter separates
    // the tests of one process, so two fixtures do not share a folder.
    static std::atomic<int> counter{0};
    base_ = fs::temp_directory_path() /
            ("tillserver_files_" + std::to_string(plat::CurrentProcessId()) + "_" +
             std::to_string(counter++));
    // A folder left behind by an earlier process with the same id would otherwise mix its files
    // into this test.
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "apps");
  }
  void TearDown() override {
    // With an error_code a folder that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Replaces existing content. The temporary stream is closed at the end of its statement, so the
  // next step of a test sees the whole file.
  void Put(const fs::path& relative, const std::string& bytes) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }

  static std::string Bytes(std::size_t n, unsigned seed) {
    // mt19937 gives the same sequence for the same seed on every platform, so a failure can be
    // repeated; each output is cut to its low byte.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
  }

  // The refusal text, or the bytes served (prefixed by "data:").
  static std::string Outcome(TFileAnswer a) {
    if (a.refusal) return *a.refusal;
    EXPECT_TRUE(a.data);
    // The size counts from the requested offset: 100000 bytes asked from 40000 must give 60000,
    // and the extra read below finds any byte beyond that.
    std::string bytes(static_cast<std::size_t>(a.size), '\0');
    a.data->ReadBuffer(bytes.data(), a.size);
    char extra;
    EXPECT_EQ(a.data->Read(&extra, 1), 0) << "bytes beyond the count";
    return "data:" + bytes;
  }

  std::string Ask(TFileService& files, const std::string& name, std::int32_t offset = 0) {
    return Outcome(files.Answer(TFileRequest{kFileCommandSend, name, offset}));
  }

  fs::path base_, root_;
};

// The request block and the descriptor bytes: common/loader/filerequest_test.cpp and
// common/loader/upddescriptor_test.cpp.

TEST_F(FileServiceTest, ServesWholeFilesAndFromAnOffset) {
  const std::string big = Bytes(100000, 1);
  Put("apps/big.bin", big);
  Put("apps/empty.txt", "");
  TFileService files(root_, false);
  EXPECT_EQ(Ask(files, "apps\\big.bin"), "data:" + big);
  EXPECT_EQ(Ask(files, "apps\\big.bin", 40000), "data:" + big.substr(40000));
  // Position 99999 is the last byte of the file, so exactly one byte is served.
  EXPECT_EQ(Ask(files, "apps\\big.bin", 99999), "data:" + big.substr(99999));
  // At or beyond the end: nothing, and no refusal.
  EXPECT_EQ(Ask(files, "apps\\big.bin", 100000), "data:");
  // The plain difference would be negative here, 100000 - 2000000000, yet the answer must have
  // size 0.
  EXPECT_EQ(Ask(files, "apps\\big.bin", 2000000000), "data:");
  EXPECT_EQ(Ask(files, "apps\\empty.txt"), "data:");
  // The loader's form for files outside its folder, and the case of the name.
  EXPECT_EQ(Ask(files, "\\apps\\big.bin", 99990), "data:" + big.substr(99990));
  EXPECT_EQ(Ask(files, "APPS\\Big.BIN", 99990), "data:" + big.substr(99990));
}

TEST_F(FileServiceTest, RefusalsCarryAClearTextAndTheName) {
  Put("apps/x.exe", "x");
  Put("outside.txt", "secret");
  // The root is apps, so outside.txt really exists one level above it and its refusal is not just
  // that of a missing file.
  TFileService files(root_ / "apps", false);
  struct Case {
    std::string name;
    std::int32_t offset;
    std::string text;
  };
  // The texts are single-byte: \xE3 is one byte, and each escape is followed by a character that
  // is no hex digit, which would otherwise be drawn into it. The name with a zero byte needs its
  // explicit length, 5 + 1 + 4 = 10, or the string would end at "x.exe"; its refusal shows the
  // zero as '?'.
  const Case cases[] = {
      {"nope.exe", 0, "Arquivo n\xE3o encontrado no servidor: nope.exe"},
      {"..\\outside.txt", 0, "Nome de arquivo inv\xE1lido: ..\\outside.txt"},
      {"C:\\outside.txt", 0, "Nome de arquivo inv\xE1lido: C:\\outside.txt"},
      {"\\\\srv\\x.exe", 0, "Nome de arquivo inv\xE1lido: \\\\srv\\x.exe"},
      {std::string("x.exe\0.txt", 10), 0, "Nome de arquivo inv\xE1lido: x.exe?.txt"},
      {"x.exe", -1, "Posi\xE7\xE3o inicial inv\xE1lida para o arquivo: x.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(files, c.name, c.offset), c.text);
  }
  // A folder is not a file.
  fs::create_directories(root_ / "apps" / "sub");
  EXPECT_EQ(Ask(files, "sub"), "Arquivo n\xE3o encontrado no servidor: sub");
  // Only command 2 exists.
  EXPECT_EQ(Outcome(files.Answer(TFileRequest{3, "x.exe", 0})),
            "Comando de transfer\xEAncia desconhecido: 3");
}

TEST_F(FileServiceTest, LinksThatLeaveTheRootAreRefused) {
  Put("apps/inside.txt", "inside");
  Put("outside.txt", "secret");
  const fs::path served = root_ / "apps";
  std::error_code ec;
  fs::create_symlink(root_ / "outside.txt", served / "link_out.txt", ec);
  // Creating links can need a privilege or be unsupported, so the first one decides whether the
  // test can run.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(served / "inside.txt", served / "link_in.txt", ec);
  // This link leads to the parent of the served folder. "up\outside.txt" holds no "..", so only
  // resolving the link shows that the file lies outside.
  fs::create_directory_symlink(root_, served / "up", ec);
  TFileService files(served, false);
  EXPECT_EQ(Ask(files, "link_out.txt"), "Nome de arquivo inv\xE1lido: link_out.txt");
  EXPECT_EQ(Ask(files, "up\\outside.txt"), "Nome de arquivo inv\xE1lido: up\\outside.txt");
  EXPECT_EQ(Ask(files, "link_in.txt"), "data:inside");
}

TEST_F(FileServiceTest, GeneratesMissingDescriptorsOnlyWhenAsked) {
  Put("apps/tillprep.exe", "123456789");
  Put("apps/own.exe", "abc");
  Put("apps/own.exe.upd", "[Attributes]\r\nCheckSum=1\r\n");
  // With generation off, a missing .upd file is refused like any other missing file.
  TFileService plain(root_, false);
  EXPECT_EQ(Ask(plain, "apps\\tillprep.exe.upd"),
            "Arquivo n\xE3o encontrado no servidor: apps\\tillprep.exe.upd");

  TFileService files(root_, true);
  // The number is the checksum of the nine bytes put in tillprep.exe; the same content gives it
  // again in the tests below.
  const std::string descriptor = "[Attributes]\r\nCheckSum=873187033\r\n";
  EXPECT_EQ(Ask(files, "apps\\tillprep.exe.upd"), "data:" + descriptor);
  // "[Attributes]" and its line end take 12 + 2 = 14 bytes, so a generated descriptor served from
  // 14 begins at "CheckSum=".
  EXPECT_EQ(Ask(files, "apps\\TILLPREP.EXE.UPD", 14), "data:" + descriptor.substr(14));
  // A descriptor on disk wins.
  EXPECT_EQ(Ask(files, "apps\\own.exe.upd"), "data:[Attributes]\r\nCheckSum=1\r\n");
  // Nothing to describe.
  EXPECT_EQ(Ask(files, "apps\\ghost.exe.upd"),
            "Arquivo n\xE3o encontrado no servidor: apps\\ghost.exe.upd");
  // Without its ending the name is that of the folder apps, which exists but has no checksum.
  EXPECT_EQ(Ask(files, "apps.upd"), "Arquivo n\xE3o encontrado no servidor: apps.upd");
  EXPECT_EQ(Ask(files, "..\\x.upd"), "Nome de arquivo inv\xE1lido: ..\\x.upd");
}

TEST_F(FileServiceTest, ChecksumsAreCachedByPathSizeAndTime) {
  Put("apps/a.bin", "123456789");
  TFileService files(root_, true);
  // The direct calls use the resolved path so that they meet the descriptor request in one cache
  // entry; the count of 1 below depends on it.
  const fs::path a = fs::canonical(root_ / "apps" / "a.bin");
  EXPECT_EQ(files.FileChecksum(a), 873187033u);
  EXPECT_EQ(files.FileChecksum(a), 873187033u);
  EXPECT_EQ(Ask(files, "apps\\a.bin.upd"), "data:[Attributes]\r\nCheckSum=873187033\r\n");
  EXPECT_EQ(files.ChecksumsComputed(), 1);

  // Same size, new content and time.
  const auto stamp = fs::last_write_time(a);
  Put("apps/a.bin", "987654321");
  // Both contents have nine bytes, so only the time can show the change. It is set explicitly
  // because two quick writes may get the same time stamp.
  fs::last_write_time(a, stamp + std::chrono::seconds(5));
  const std::uint32_t changed = files.FileChecksum(a);
  EXPECT_NE(changed, 873187033u);
  EXPECT_EQ(files.ChecksumsComputed(), 2);
  // New size, whatever the time says.
  Put("apps/a.bin", "123456789");
  // The size falls from 9 to 0 while the time is put back to that of the cached entry, so the size
  // alone must force a new computation.
  Put("apps/a.bin", "");
  fs::last_write_time(a, stamp + std::chrono::seconds(5));
  EXPECT_EQ(files.FileChecksum(a), 0xFFFFFFFFu);
  EXPECT_EQ(files.ChecksumsComputed(), 3);
}

TEST_F(FileServiceTest, ThreadsAskingAtOnceShareOneComputation) {
  const std::string data = Bytes(4 << 20, 9);
  Put("apps/large.bin", data);
  TFileService files(root_, true);
  const fs::path file = fs::canonical(root_ / "apps" / "large.bin");
  // Computed from memory, so the threads' results are checked against a value that did not pass
  // through the file or the cache.
  const std::uint32_t expected = BufferChecksum(data.data(), data.size());
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (files.FileChecksum(file) == expected) ++right;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(right.load(), 8);
  EXPECT_EQ(files.ChecksumsComputed(), 1);
  // A file that vanished fails for the thread that asks, and is not remembered.
  fs::remove(file);
  // A checksum for this path was computed above, so the throw shows that a cached value does not
  // stand in for a missing file.
  EXPECT_THROW(files.FileChecksum(file), std::runtime_error);
  Put("apps/large.bin", "123456789");
  EXPECT_EQ(files.FileChecksum(file), 873187033u);
}

TEST_F(FileServiceTest, MissingRootIsAnError) {
  EXPECT_THROW(TFileService(root_ / "nothing", false), std::runtime_error);
  Put("file", "x");
  EXPECT_THROW(TFileService(root_ / "file", false), std::runtime_error);
}

TEST(CorruptingStreamTest, InvertsTheFirstByteAndEveryStrideAfterIt) {
  // The length is 12298, so the fourth inversion, at 12288, falls in the last, incomplete stride
  // of 10 bytes.
  const std::string data(3 * 4096 + 10, 'a');
  auto inner = std::make_unique<TMemoryStream>();
  inner->WriteBuffer(data.data(), static_cast<std::int32_t>(data.size()));
  // Writing left the position at the end, where a read would give nothing.
  inner->SetPosition(0);
  TCorruptingStream stream(std::move(inner));
  std::string out(data.size(), '\0');
  // In uneven pieces, so that positions are counted across reads.
  std::size_t done = 0;
  // The third piece covers 4095 to 4097 and so has position 4096 in its middle; the fourth covers
  // 4098 to 9097 with 8192 inside; the last is cut to the remaining 3200 bytes.
  for (std::int32_t piece : {1, 4094, 3, 5000, 100000}) {
    done += static_cast<std::size_t>(stream.Read(
        out.data() + done, std::min<std::int32_t>(piece, std::int32_t(out.size() - done))));
  }
  ASSERT_EQ(done, data.size());
  std::vector<std::size_t> flipped;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != 'a') {
      EXPECT_EQ(static_cast<unsigned char>(out[i]), static_cast<unsigned char>(~'a'));
      flipped.push_back(i);
    }
  }
  EXPECT_EQ(flipped, (std::vector<std::size_t>{0, 4096, 8192, 12288}));
}

}  // namespace
}  // namespace till::tillserver
