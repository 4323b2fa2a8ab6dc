// TvekLoader against the reference server (TTillServer in-process) over loopback through the
// connection library: the request bytes, continued transfers, progress, failures mid-transfer
// with the connection's time-out and reconnection, and whole loads with faults.
//
// The loader's connection is a TClientConn wrapped in a recorder that keeps what the loader
// writes and the calls it makes on the connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/loader/HBCrc.h"
#include "common/loader/dmupd.h"
#include "common/loader/filerequest.h"
#include "common/loader/upddescriptor.h"
#include "common/transport/vekClientConn.h"
#include "common/transport/vekpack.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/library.h"
#include "platform/spawn.h"
#include "platform/system.h"
#include "tools/tillserver/fileservice.h"
#include "tools/tillserver/server.h"
#include "tests/support/expect_throw.h"
#include "tests/support/testdata.h"
#include "tests/support/files.h"

namespace till {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

constexpr char kModule[] = "tillprep.exe";
// The name as the request carries it: 17 characters with a backslash, answered from
// apps/tillprep.exe under the served folder.
constexpr char kRemoteModule[] = "apps\\tillprep.exe";

using till::test::Pattern;

// The checksum expected in generated descriptors and in the TMPD header, computed here from the
// bytes the test itself holds.
std::uint32_t Sum(const std::string& bytes) { return BufferChecksum(bytes.data(), bytes.size()); }

std::string Bytes(const TTmpdHeader& h) { return std::string(h.begin(), h.end()); }

// Takes the whole content from its start whatever the stream's position, so a stream that Fetch
// has just filled needs no rewind.
std::string Text(TMemoryStream& m) {
  return std::string(reinterpret_cast<const char*>(m.Memory()), std::size_t(m.Size()));
}

// A connection that passes everything to a TClientConn and notes what happens to it.
class TRecordingConn : public TCustomConn {
 public:
  // The event list is the loader's own, held by reference. Connection calls and progress reports
  // thus land in one sequence, and a test can check their order against each other.
  TRecordingConn(const std::string& address, std::vector<std::string>& events)
      : inner_(address, false), events_(events) {}

  std::int32_t Read(void* buffer, std::int32_t count) override {
    return inner_.Read(buffer, count);
  }
  // Keeps only the n bytes the connection accepted. After a short write the rest appears once the
  // caller sends it again, and a failed write adds nothing, so the record matches what was really
  // sent.
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    const std::int32_t n = inner_.Write(buffer, count);
    if (n > 0) written.append(static_cast<const char*>(buffer), std::size_t(n));
    return n;
  }
  // Noted before the call, so a reconnection that throws is still in the list.
  void Reconnect() override {
    events_.push_back("reconnect");
    inner_.Reconnect();
  }
  // The call comes first because the event text needs its result. Both values are kept, as in
  // "timeout 60000 was N", so that a test can later look for N being set again.
  std::int32_t SetTimeout(std::int32_t milliseconds) override {
    const std::int32_t previous = inner_.SetTimeout(milliseconds);
    events_.push_back("timeout " + std::to_string(milliseconds) + " was " +
                      std::to_string(previous));
    return previous;
  }

  std::string written;

 private:
  TClientConn inner_;
  std::vector<std::string>& events_;
};

// Notes the calls on their way into TvekLoader. Only Connect replaces the inherited behaviour, in
// order to put the recording connection in place; the other overrides pass the call on.
class TRecordingLoader : public TvekLoader {
 public:
  void Connect() override {
    auto conn = std::make_unique<TRecordingConn>(ServerAddress(), events);
    // The plain pointer is taken before the move, since conn is empty afterwards. The loader owns
    // the connection; recorder only looks at it.
    recorder = conn.get();
    SetConnection(std::move(conn));
  }
  void Disconnect() override {
    // Cleared first, so that it never points to a connection the loader has given up.
    recorder = nullptr;
    TvekLoader::Disconnect();
  }
  void DoProgress(const std::string& text, std::int32_t percent) override {
    events.push_back("progress " + text + " " + std::to_string(percent));
    percents.push_back(percent);
    TvekLoader::DoProgress(text, percent);
  }
  // Offset and size are noted before the transfer starts. Attempts that throw are therefore
  // counted too, and held_before shows what the destination contained before anything was
  // appended.
  void Fetch(const std::string& remote_name, const std::string& suffix, TStream& destination,
             std::int32_t start_offset, std::int32_t reserved) override {
    offsets.push_back(start_offset);
    held_before.push_back(destination.Size());
    TvekLoader::Fetch(remote_name, suffix, destination, start_offset, reserved);
  }

  TRecordingConn* recorder = nullptr;
  std::vector<std::string> events;
  std::vector<std::int32_t> percents;
  std::vector<std::int32_t> offsets;
  std::vector<std::int64_t> held_before;
};

class LoaderServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at the same time, and the counter separates
    // the tests within one process, so no two share a folder.
    root_ = plat::TempDirectory() + "dmupd_server_test_" +
            std::to_string(plat::CurrentProcessId()) + "_" + std::to_string(counter++);
    // Ends with a separator because the tests build paths as base_ + kModule.
    base_ = plat::JoinPath(root_, "station") + plat::kPathSep;
    served_ = plat::JoinPath(root_, "served");
    ASSERT_TRUE(plat::ForceFolders(base_));
    data_ = Pattern(100000, 5);
    WriteFileBytes(ServedPath("apps/tillprep.exe"), data_);
    loader_.SetBaseDir(base_);
    // No pause between connection attempts, so tests that run through ten failures stay quick.
    loader_.SetConnectRetryWait(0);
  }
  void TearDown() override {
    // There is no server in a test that never called StartServer. Where there is one, it stops
    // before the folder it serves from is removed.
    if (server_) server_->Stop();
    server_.reset();
    plat::RemoveTree(root_);
  }

  std::string ServedPath(const std::string& rel) const {
    return plat::JoinPath(served_, plat::NativeSeparators(rel));
  }

  void StartServer(std::vector<std::string> faults = {}) {
    tillserver::TServerOptions options;
    options.root = served_;
    // Port 0 lets the system choose a free one, so the address is known only after Start and is
    // read back from the server below.
    options.port = 0;
    options.no_udp = true;
    // The server makes the descriptors itself: the tests fetch tillprep.exe.upd although no such
    // file is written to the served folder.
    options.generate_upd = true;
    options.faults = std::move(faults);
    server_ = std::make_unique<tillserver::TTillServer>(options);
    const auto error = server_->Start();
    ASSERT_FALSE(error.has_value()) << *error;
    loader_.SetServerAddress(server_->Address());
  }

  std::string root_;
  std::string base_;
  std::string served_;
  // What the server is expected to deliver. A test that changes it must also rewrite the served
  // file, because the expected checksums are computed from here.
  std::string data_;
  std::unique_ptr<tillserver::TTillServer> server_;
  TRecordingLoader loader_;
};

TEST_F(LoaderServerTest, RequestBlockAndAWholeTransfer) {
  StartServer();
  loader_.Connect();
  TMemoryStream destination;
  loader_.Fetch(kRemoteModule, "", destination, 0, 0);
  EXPECT_EQ(Text(destination), data_);

  std::string expected = "VEFT";
  // Zero-filled, so the comparison also covers the unused part of the name field and the offset,
  // which is 0 for a transfer from the start.
  std::string block(kFileRequestSize, '\0');
  block[0] = 2;
  // The length of the name, which follows from byte 2 on.
  block[1] = 17;
  block.replace(2, 17, kRemoteModule);
  expected += block;
  EXPECT_EQ(loader_.recorder->written, expected);
  loader_.Disconnect();
}

TEST_F(LoaderServerTest, AContinuedTransferAsksForTheRestAndAppendsIt) {
  StartServer();
  loader_.Connect();
  TMemoryStream destination;
  // The first 40000 of the 100000 bytes, as an interrupted attempt would have left them. The final
  // comparison fails if the rest is appended at a wrong place or the start is sent again.
  destination.WriteBuffer(data_.data(), 40000);
  destination.SetPosition(0);  // Fetch appends at the end whatever the position
  loader_.Fetch(kRemoteModule, " n. 2", destination, 40000, 0);
  EXPECT_EQ(Text(destination), data_);

  const std::string& written = loader_.recorder->written;
  ASSERT_EQ(written.size(), 4 + kFileRequestSize);
  // The offset stands at byte 260 of the block, lowest byte first: 40000 is 0x9C40, hence 40 9C.
  // The length 8 is given because the literal contains zero bytes, at which the string would
  // otherwise end.
  EXPECT_EQ(written.substr(4 + 260, 8), std::string("\x40\x9C\0\0\0\0\0\0", 8));
  TFileRequestBlock block{};
  std::memcpy(block.data(), written.data() + 4, kFileRequestSize);
  // The same bytes read through the decoder, so that encoding and decoding are held to one layout.
  const TFileRequest parsed = TFileRequest::Decode(block);
  EXPECT_EQ(parsed.name, kRemoteModule);
  EXPECT_EQ(parsed.offset, 40000);
  EXPECT_EQ(loader_.CurrentName(), kRemoteModule);
  EXPECT_EQ(loader_.CurrentSuffix(), " n. 2");
}

TEST_F(LoaderServerTest, ADescriptorAnswerIsCutOffPastItsLimit) {
  // A descriptor that cannot be taken is not written past the limit on its way in.
  std::string big = "[Attributes]\r\nCheckSum=1\r\n[Dependencies]\r\n";
  // Adds dependency lines until the text is more than 100000 bytes past the limit, well beyond a
  // small overrun.
  while (big.size() <= kMaxDescriptorSize + 100000)
    big += "d" + std::to_string(big.size()) + "=\r\n";
  WriteFileBytes(ServedPath("apps/big.exe.upd"), big);
  // The limit itself is still allowed; only a longer answer is refused.
  const std::string at_limit(kMaxDescriptorSize, ';');
  WriteFileBytes(ServedPath("apps/full.exe.upd"), at_limit);
  StartServer();
  loader_.Connect();
  TMemoryStream received;
  EXPECT_THROW_MESSAGE(loader_.Fetch("apps\\big.exe.upd", "", received, 0, 0), EUpdDescriptorError,
                       std::string(kErrDescriptorTooLarge) + "apps\\big.exe.upd");
  EXPECT_LE(received.Size(), static_cast<std::int64_t>(kMaxDescriptorSize));
  // One of exactly the limit still arrives whole, over the same loader.
  loader_.Connect();
  TMemoryStream full;
  loader_.Fetch("apps\\full.exe.upd", "", full, 0, 0);
  EXPECT_EQ(Text(full), at_limit);
}

TEST_F(LoaderServerTest, DescriptorsReportOnlyTheStartAndTheEnd) {
  StartServer();
  loader_.Connect();
  TMemoryStream descriptor;
  loader_.Fetch("apps\\tillprep.exe.upd", "", descriptor, 0, 0);
  EXPECT_EQ(Text(descriptor), TUpdDescriptor::Plain(Sum(data_)).Encode());
  EXPECT_EQ(loader_.percents, (std::vector<std::int32_t>{0, 100}));

  // Emptied so that the module's reports are judged apart from the descriptor's.
  loader_.percents.clear();
  TMemoryStream module;
  loader_.Fetch(kRemoteModule, "", module, 0, 0);
  // At least five reports, so three or more lie between the first and the last.
  EXPECT_GT(loader_.percents.size(), 4u);  // the reader's reports in between
  EXPECT_EQ(loader_.percents.front(), 0);
  EXPECT_EQ(loader_.percents.back(), 100);
}

TEST_F(LoaderServerTest, AFailureMidTransferRestoresTheTimeoutReportsTheEndAndReconnects) {
  // The fault breaks off the transfer of this file at 40000, and the final 1 limits it to one
  // answer, which is why the second request below succeeds.
  StartServer({"cut:apps\\tillprep.exe:40000:1"});
  loader_.Connect();
  TMemoryStream destination;
  // Drops what Connect may have noted, leaving only the events of the transfer.
  loader_.events.clear();
  EXPECT_ANY_THROW(loader_.Fetch(kRemoteModule, "", destination, 0, 0));
  EXPECT_GT(destination.Size(), 0);
  EXPECT_LT(destination.Size(), 40000);

  // The first time-out set is the transfer's; after the package is gone the previous one comes
  // back, then the 100 percent, then the reconnection.
  const auto& ev = loader_.events;
  ASSERT_GE(ev.size(), 4u);
  const std::string first_timeout = *std::find_if(
      ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("timeout ", 0) == 0; });
  // rfind with position 0 tests whether the text starts this way. The number after "was" is the
  // time-out in force before the transfer, taken out on the next line.
  EXPECT_EQ(first_timeout.rfind("timeout 60000 was ", 0), 0u) << first_timeout;
  const std::string previous = first_timeout.substr(std::strlen("timeout 60000 was "));
  // The closing " was " makes the whole number count: a previous value of 6000 would not match
  // "timeout 60000 was". The value being replaced is left open.
  EXPECT_EQ(ev[ev.size() - 3].rfind("timeout " + previous + " was ", 0), 0u) << ev[ev.size() - 3];
  EXPECT_EQ(ev[ev.size() - 2], "progress apps\\tillprep.exe 100");
  EXPECT_EQ(ev[ev.size() - 1], "reconnect");

  // The reconnected connection serves the next request.
  TMemoryStream again;
  // No Connect in between: this relies on the reconnection made by the failed Fetch.
  loader_.Fetch(kRemoteModule, " n. 2", again, 0, 0);
  EXPECT_EQ(Text(again), data_);
}

TEST_F(LoaderServerTest, ALoadContinuesACutTransferAndVerifiesIt) {
  StartServer({"cut:apps\\tillprep.exe:40000:1"});
  // An older version is installed, so the server's checksum is known and checked.
  WriteFileBytes(base_ + kModule, "old version");
  // A checksum other than that of the served data, so the installed file counts as outdated and
  // the load has something to fetch.
  WriteFileBytes(base_ + "tillprep.exe.upd", "[Attributes]\r\nCheckSum=1\r\n");
  const bool updated = loader_.Load(kModule, "", false).updated;
  EXPECT_TRUE(updated);
  EXPECT_EQ(ReadFileBytes(base_ + kModule), data_);
  EXPECT_EQ(ReadFileBytes(base_ + "tillprep.exe.upd"), TUpdDescriptor::Plain(Sum(data_)).Encode());
  EXPECT_FALSE(plat::FileExists(base_ + kModule + kTempSuffix));

  // Descriptor, then the module twice: the second attempt starts after the data bytes the first
  // one left behind its header.
  ASSERT_EQ(loader_.offsets.size(), 3u);
  EXPECT_EQ(loader_.offsets[1], 0);
  EXPECT_GT(loader_.offsets[2], 0);
  // The destination is the ".~tmp" file with its header, so it is longer than the offset
  // requested. With 30000 data bytes kept, the request asks from 30000 while the file holds 30000
  // plus the header.
  EXPECT_EQ(loader_.held_before[2], std::int64_t(kTmpdHeaderSize) + loader_.offsets[2]);
}

TEST_F(LoaderServerTest, TenCorruptedAnswersLeaveTheInstalledFile) {
  // Ten bad answers use up the ten attempts of DownloadFile. Each one fails the checksum in
  // DownloadAttempt, which deletes the ".~tmp" file, so the next attempt starts from 0 instead of
  // continuing bad bytes.
  StartServer({"corrupt:apps\\tillprep.exe:10"});
  WriteFileBytes(base_ + kModule, "old version");
  WriteFileBytes(base_ + "tillprep.exe.upd", "[Attributes]\r\nCheckSum=1\r\n");
  try {
    loader_.LoadFile(kModule, "", false);
    FAIL() << "no exception";
  } catch (const ELoaderError& e) {
    // Only the start of the message is compared. \xF3 is a single byte, as the message is not
    // UTF-8.
    EXPECT_EQ(std::string(e.what()).rfind(
                  kErrUpdateFailedHead + base_ + kModule + " mesmo ap\xF3s 10 tentativas", 0),
              0u)
        << e.what();
  }
  EXPECT_EQ(ReadFileBytes(base_ + kModule), "old version");
  // The old descriptor must stay along with the old file. If it already named the new checksum,
  // the next load could take the old module for current.
  EXPECT_EQ(ReadFileBytes(base_ + "tillprep.exe.upd"), "[Attributes]\r\nCheckSum=1\r\n");
  // The eleventh answer is sound.
  loader_.LoadFile(kModule, "", false);
  EXPECT_EQ(ReadFileBytes(base_ + kModule), data_);
}

TEST_F(LoaderServerTest, ARefusedFileIsNotAskedForAgain) {
  StartServer({"refuse:apps\\tillprep.exe"});
  // DownloadAttempt rethrows ERemoteFileError instead of returning a failed attempt, so it leaves
  // the loop in DownloadFile at once.
  EXPECT_THROW_MESSAGE(loader_.LoadFile(kModule, "", false), ERemoteFileError,
                       std::string(tillserver::kRefuseFault) + kRemoteModule);
  EXPECT_EQ(loader_.offsets.size(), 2u);  // the descriptor and one module request
  EXPECT_FALSE(plat::FileExists(base_ + kModule));
}

TEST_F(LoaderServerTest, WithoutAServerEveryTransferFailsAtOnce) {
  loader_.SetServerAddress("127.0.0.1:1");
  try {
    loader_.LoadFile(kModule, "", false);
    FAIL() << "no exception";
  } catch (const ELoaderError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind(kErrUpdateFailedHead, 0), 0u) << text;
    // The last error says why.
    EXPECT_NE(text.find(kCouldNotConnect), std::string::npos) << text;
  }
  // The ten attempts of a single file: a connection that cannot be made uses up an attempt like
  // any other failure, and the load ends there without going on to another file.
  EXPECT_EQ(loader_.offsets.size(), 10u);
}

// FORCEADDRESS may list several servers: the first that connects serves the load.
TEST_F(LoaderServerTest, AServerListIsTriedInOrder) {
  StartServer();
  // A plain TvekLoader, because the Connect of TRecordingLoader hands the address to one
  // connection and would bypass the choice among servers.
  TvekLoader loader;
  loader.SetBaseDir(base_);
  loader.SetConnectRetryWait(0);
  // The first entry does not answer. The blank, the line break and the closing semicolon check
  // that the list is split without regard to them.
  loader.SetServerAddress("127.0.0.1:1 ;\r\n" + server_->Address() + ";");
  EXPECT_EQ(loader.LoadFile(kModule, "", false), base_ + kModule);
  EXPECT_EQ(ReadFileBytes(base_ + kModule), data_);
}

TEST_F(LoaderServerTest, ALoaderKilledMidTransferLeavesTheInstalledFileAndIsContinued) {
  // Thirty times the usual size, so that the child can be stopped while much of the file is still
  // to come.
  data_ = Pattern(3000000, 11);
  WriteFileBytes(ServedPath("apps/tillprep.exe"), data_);
  StartServer();
  WriteFileBytes(base_ + kModule, "old version");
  WriteFileBytes(base_ + "tillprep.exe.upd", "[Attributes]\r\nCheckSum=1\r\n");

  // Another loader process gets a fifth of the file, then dies at once.
  plat::TChildProcess child;
  ASSERT_TRUE(child.Start(
      plat::JoinPath(plat::ExecutableDir(), std::string("dmupd_killchild") + TILL_EXE_SUFFIX),
      {server_->Address(), base_, kModule}));
  for (int percent = 0; percent < 20;) {
    std::string line;
    ASSERT_TRUE(child.ReadLine(line, 30000));
    // A "done" would mean the load had finished before the kill, and the test would show nothing.
    ASSERT_NE(line, "done");
    // The number follows the nine characters of "progress ", so "progress 20" gives 20 and ends
    // the loop. Other lines leave percent as it is.
    if (line.rfind("progress ", 0) == 0) percent = std::stoi(line.substr(9));
  }
  child.Kill();
  // The child must have ended before its files are examined, otherwise the ".~tmp" file could
  // still be open or growing.
  child.Wait(30000);

  EXPECT_EQ(ReadFileBytes(base_ + kModule), "old version");
  EXPECT_EQ(ReadFileBytes(base_ + "tillprep.exe.upd"), "[Attributes]\r\nCheckSum=1\r\n");
  const std::string partial = ReadFileBytes(base_ + kModule + kTempSuffix);
  ASSERT_GT(partial.size(), kTmpdHeaderSize);
  ASSERT_LT(partial.size(), kTmpdHeaderSize + data_.size());
  // The header is written before the first data byte, so even a killed loader leaves the checksum
  // by which ResumeOffset recognises the bytes.
  EXPECT_EQ(partial.substr(0, kTmpdHeaderSize), Bytes(EncodeTmpdHeader(Sum(data_))));
  EXPECT_TRUE(partial.compare(kTmpdHeaderSize, std::string::npos, data_, 0,
                              partial.size() - kTmpdHeaderSize) == 0);

  // The next run takes over the dead loader's update and continues where it stopped.
  loader_.LoadFile(kModule, "", false);
  EXPECT_EQ(ReadFileBytes(base_ + kModule), data_);
  ASSERT_EQ(loader_.offsets.size(), 1u);  // the descriptor in the cache is still fresh
  // The offset is the file's size less the header. Were it 0, the load would still succeed, but by
  // fetching everything again.
  EXPECT_EQ(std::size_t(loader_.offsets[0]), partial.size() - kTmpdHeaderSize);
}

}  // namespace
}  // namespace till
