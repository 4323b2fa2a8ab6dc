// tillserver end to end: the server runs in-process (TTillServer, the object main.cpp runs) or
// as the tillserver program beside this test, and is talked to through the client framework
// (TClientConn over linkpool, TvekPackage and its writer and reader) or raw loopback sockets
// where the exact bytes on the wire matter.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/data/vekRecordset.h"
#include "common/data/vekRecordset_testing.h"
#include "common/loader/HBCrc.h"
#include "common/loader/filerequest.h"
#include "common/transport/vekClientConn.h"
#include "common/transport/vekpack.h"
#include "platform/library.h"
#include "platform/socket.h"
#include "platform/spawn.h"
#include "platform/system.h"
#include "tools/tillserver/connection.h"
#include "tools/tillserver/fileservice.h"
#include "tools/tillserver/methods.h"
#include "tools/tillserver/server.h"
#include "tests/support/expect_throw.h"
#include "tests/support/testdata.h"
#include "tests/support/waituntil.h"

namespace till::tillserver {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The file is longer than the cut and resume points used below (5000, 20000 and 40000 bytes), so
// each of those falls inside it. A smaller value would let a cut come after the end of the file.
constexpr std::int32_t kBigSize = 100000;

using till::test::Pattern;

// Builds the integer as the wire carries it, least significant byte first: 133 becomes 85 00 00 00
// in hex. The cast to unsigned comes first so that the shifts are well defined for negative values
// too, and the braces make a string of exactly four chars even when some are zero.
std::string I32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {char(u), char(u >> 8), char(u >> 16), char(u >> 24)};
}

// Takes the length explicitly because the content is binary: a zero byte must not end the string
// early.
std::string Text(const TMemoryStream& m, std::int64_t size) {
  return std::string(reinterpret_cast<const char*>(m.Memory()), static_cast<std::size_t>(size));
}

// ---- client helpers over the framework ------------------------------------------------------

struct TFetched {
  std::string bytes;  // the destination's content after the transfer
  // Both numbers start at -1, so a transfer that reports 0 can be told from one that never set
  // them.
  std::int32_t value = -1;
  std::int32_t size = -1;
};

// One file request on conn, appended to prefix (the bytes the client already holds).
TFetched Fetch(TCustomConn& conn, const std::string& name, const std::string& prefix = "") {
  // The stream is seeded with the bytes already held, and their count goes out as the offset of
  // the request, so that what arrives completes the file. With 40000 of 100000 bytes held, 60000
  // are still to come and the stream ends up with the whole file.
  TMemoryStream destination;
  if (!prefix.empty()) destination.WriteBuffer(prefix.data(), std::int32_t(prefix.size()));
  TvekPackage package(conn);
  TvekPackageWriter writer(package);
  TvekPackageReader reader(package);
  writer.WriteFileRequest(
      TFileRequest{kFileCommandSend, name, std::int32_t(prefix.size())}.Encode());
  TFetched f;
  // The last two results come back through the references. A refusal by the server leaves here as
  // ERemoteFileError, so Fetch then returns nothing. The size is the count sent in this transfer,
  // not the length of the file.
  reader.ReceiveFile(destination, f.value, f.size, true);
  f.bytes = Text(destination, destination.Size());
  return f;
}

// Sends one query and returns the reply text. A server that has nothing to say to the query still
// replies over TCP, with an empty text, so the connection stays in step and can carry the next
// query.
std::string LocatorQuery(TCustomConn& conn, const std::string& text) {
  TvekPackage package(conn);
  TvekPackageWriter writer(package);
  TvekPackageReader reader(package);
  writer.WriteLocatorQuery(text);
  return reader.ReadText();
}

// Fills the raw header with 1, 2, 3 and so on before decoding it, so that fields no setter touches
// hold distinct non-zero values. A test that compares the echoed header with the request then
// notices a field that the server dropped or moved.
TCallHeader CallHeader(const std::string& method, bool compress) {
  TCallHeader::TBytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  TCallHeader h = TCallHeader::Decode(bytes);
  h.SetMethodName(method);
  h.SetStatus(0);
  h.SetCompress(compress);
  return h;
}

// An empty recordset stream saved with flags 0, and one with a definitions block and rows.
const std::string kEmptyRecordset(
    "\x01\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00",
    18);

// Two leading bytes and four blocks, each behind its own length: 2 + (4 + 4) + (4 + 700) + (4 +
// 9000) + (4 + 64) = 9786 bytes. The blocks hold pattern bytes instead of real rows, so this is
// sent only to servers started without --methods, which answer without needing the rows.
std::string RecordsetWithRows() {
  auto block = [](const std::string& b) { return I32(std::int32_t(b.size())) + b; };
  return std::string("\x01\x05", 2) + block(I32(0)) + block(Pattern(700, 3)) +
         block(Pattern(9000, 4)) + block(Pattern(64, 5));
}

// What one Call saw. The error text stays empty unless the reply has the error status, while the
// header text is read in either case.
struct TCallResult {
  int keepalives = 0;
  TCallHeader header;
  std::string header_text;
  std::string error_text;
};

// One remote call with a context text, a text section and a recordset section, answering
// keep-alives, reading the whole answer and acknowledging it.
TCallResult Call(TCustomConn& conn, const TCallHeader& request, const std::string& recordset) {
  TvekPackage package(conn);
  TvekPackageWriter writer(package);
  TvekPackageReader reader(package);
  // The order is fixed by the protocol: the header opens the request, the sections follow, and
  // EndWrite closes the content before EndSend completes the request and waits for its
  // acknowledgement.
  writer.WriteHeader(request, "contexto");
  writer.WriteText("par\xE2metro");
  writer.BeginRecordsetSection();
  writer.WriteBuffer(recordset.data(), std::int32_t(recordset.size()));
  writer.EndSection();
  writer.EndWrite();
  package.EndSend();  // pack_dt_eof and the server's "RECVOK"

  TCallResult r;
  for (;;) {
    // There is no deadline here, and the loop has no branch for kSigNone: anything but a
    // keep-alive or the start of the answer, a lost connection included, ends the call with an
    // exception that carries the signature's number.
    const std::int32_t sig = package.ReadSignature(0);
    if (sig == kSigRequest) break;
    if (sig != kSigKeepAlive) throw EPackageError("signature " + std::to_string(sig));
    ++r.keepalives;
    package.AnswerKeepAlive();
  }
  // Exactly one reply group is expected, hence one NextHeader that succeeds and, further down, one
  // that fails. These are non-fatal checks because the function returns a value, and the fatal
  // gtest macros work only in functions returning void.
  EXPECT_TRUE(reader.NextHeader());
  reader.ReadHeader(r.header, r.header_text);
  // The text section follows only an error status. Reading it on another status would take bytes
  // that belong to something else.
  if (r.header.Status() == kCallStatusErrorText) r.error_text = reader.ReadText();
  EXPECT_FALSE(reader.NextHeader());
  // The answer is read to its end and acknowledged before returning. On a pooled connection the
  // next call would otherwise meet the remains of this one.
  reader.EndRead();
  package.SendRecvOK();
  return r;
}

// ---- calls of canned answers (--methods) ----------------------------------------------------

struct TMethodResult {
  int keepalives = 0;
  bool timed_out = false;               // no "VEK1" within the client's wait
  std::vector<TCallHeader> groups;      // the header of each reply group
  // Keeps the tag itself because it is what tells a compressed section from a plain one once the
  // rows have been decoded.
  std::vector<std::int32_t> sections;   // the tag of each recordset section
  std::string error_text;               // of a status-2 group
  std::vector<std::string> rows;        // every row of every group: "v1|v2|..."
  // Can be shorter than the list of groups: a group with an error text or with the status for
  // nothing adds no entry here.
  std::vector<std::size_t> group_rows;  // rows per recordset section
};

// A parameter recordset of one row, with local definitions (so it travels with them): an
// integer field for an integer value, else a text field.
std::unique_ptr<TvekRecordset> Parameters(const std::string& name, const Variant& value) {
  auto rs = std::make_unique<TvekRecordset>();
  // An unassigned Variant is not an integer either, so it falls to the text field.
  const char letter = value.VarType() == TVarKind::kInteger ? 'N' : 'A';
  rs->SetDefs(test::Layout({{name.c_str(), letter}}, "teste.parametros.Filial"));
  rs->AppendValues({value});
  return rs;
}

// One call of method as the remote-call layer makes it: the header (mode 3 with packet_size
// rows per group when it is above 0), the parameter recordset, pack_dt_eof; then keep-alives
// are answered until "VEK1" or until wait_ms have passed, and every reply group is read, the
// result's rows appended in order; "RECVOK" closes the answer.
TMethodResult CallMethod(TCustomConn& conn, const std::string& method, TvekRecordset* parameters,
                         bool compress, std::int32_t packet_size = 0,
                         std::int32_t wait_ms = 30000) {
  // Starts from the same patterned header as Call, but mode, packet size and received count mean
  // something to a server with --methods, so all three are set explicitly. A packet size of 0
  // selects the plain mode, in which the result comes as one group.
  TCallHeader request = CallHeader(method, compress);
  request.SetMode(packet_size > 0 ? kCallModePacketSize : kCallModePlain);
  request.SetPacketSize(packet_size);
  request.SetReceived(0);
  TvekPackage package(conn);
  TvekPackageWriter writer(package);
  TvekPackageReader reader(package);
  writer.WriteHeader(request, "contexto");
  // A null pointer sends no recordset section at all, which is a different request from a
  // recordset with an unassigned value.
  if (parameters != nullptr) writer.WriteCommandAsRecordset(parameters, false, false);
  writer.EndWrite();
  package.EndSend();

  TMethodResult r;
  // One deadline covers the whole wait. If each read had its own, a server that sends nothing but
  // keep-alives would hold the client for ever.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The remainder is truncated to whole milliseconds, so less than one millisecond counts as
    // over. The check also ensures that ReadSignature is never given 0, the value Call passes when
    // it sets no deadline.
    if (left.count() <= 0) {
      r.timed_out = true;
      // Returns in the middle of the exchange, with the answer still owed on this connection. The
      // tests that expect a time-out therefore use an exclusive connection and drop it afterwards.
      return r;
    }
    const std::int32_t sig = package.ReadSignature(std::int32_t(left.count()));
    if (sig == kSigRequest) break;
    // Nothing arrived within the remaining time; the top of the loop then decides that the
    // deadline has passed.
    if (sig == kSigNone) continue;
    if (sig != kSigKeepAlive) throw ENoConnectionError(kErrNoConnection);
    ++r.keepalives;
    package.AnswerKeepAlive();
  }
  // A reply may hold several groups, each with its own header. EndRead closes a group before
  // NextHeader looks for the next one, and the acknowledgement goes out once, after the last.
  while (reader.NextHeader()) {
    TCallHeader header;
    std::string context;
    reader.ReadHeader(header, context);
    r.groups.push_back(header);
    if (header.Status() == kCallStatusErrorText) {
      r.error_text = reader.ReadText();
    } else if (header.Status() != kCallStatusNothing) {
      // ReadCommandAsRecordset, with the section's tag kept.
      const std::int32_t tag = reader.ReadTag();
      r.sections.push_back(tag);
      TvekRecordset part;
      reader.BeginSection(tag);
      // Both settings have to be made before the load. The first makes the load refuse a stream
      // that names files instead of carrying its contents, so that the rows can only come from the
      // bytes received.
      part.SetFileNameForm(TFileNameForm::kRefuse);
      part.SetLoadLargeValues(true);
      part.LoadFromStream(reader, false);
      reader.EndSection();
      r.group_rows.push_back(std::size_t(part.RecordCount()));
      // Flattens each row into one string so that tests can compare with plain literals: the
      // fields 1, 001 and Matriz become "1|001|Matriz". A separator goes before each field but the
      // first.
      for (part.First(); !part.Eof(); part.Next()) {
        std::string row;
        for (std::int32_t i = 0; i < part.FieldCount(); ++i) {
          row += (i ? "|" : "") + part.GetValue(i).AsString();
        }
        r.rows.push_back(row);
      }
    }
    reader.EndRead();
  }
  package.SendRecvOK();
  return r;
}

// ---- raw loopback sockets -------------------------------------------------------------------

class TRawClient {
 public:
  // Uses a non-fatal check because the fatal gtest macros cannot be used in a constructor. After a
  // failed connect the object still exists, and the sends and receives that follow report their
  // own failures.
  explicit TRawClient(std::uint16_t port) : socket_(plat::CreateTcpSocket()) {
    EXPECT_EQ(plat::Connect(socket_.Get(), plat::kLoopback, port), 0);
  }
  // The object owns its socket, so a copy is ruled out. The user-declared copy members also
  // suppress moving, which is why tests that keep several clients, or close one early, hold them
  // through unique_ptr.
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;
  void Send(const std::string& bytes) { EXPECT_EQ(SendSome(bytes), int(bytes.size())); }
  // Sends what the server takes: a server that refuses a request may close before reading it
  // all.  The count sent, or a negative error.
  int SendSome(const std::string& bytes) {
    return plat::Send(socket_.Get(), bytes.data(), int(bytes.size()));
  }
  // Everything that arrives until the server closes the connection (eof) or wait passes.
  std::string ReceiveUntilClosed(std::chrono::milliseconds wait, bool* eof = nullptr) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + wait;
    if (eof) *eof = false;
    // Waits in slices of 20 ms so that the deadline is checked often; the call overruns it by
    // about one slice at most. A connection that stays open costs the full wait, so callers pass a
    // short wait when they expect no close.
    while (std::chrono::steady_clock::now() < end) {
      if (plat::WaitSocket(socket_.Get(), false, 20) <= 0) continue;
      char buffer[8192];
      const int n = plat::Recv(socket_.Get(), buffer, sizeof buffer);
      // An orderly close (0) and an error such as a reset (negative) both count as the end. A
      // server that closes with unread request bytes may cause either.
      if (n <= 0) {
        if (eof) *eof = true;
        break;
      }
      got.append(buffer, std::size_t(n));
    }
    return got;
  }

 private:
  plat::OwnedSocket socket_;
};

// The same encoded request that Fetch sends, but as plain bytes, so that a test can count what
// comes back without the client framework consuming any of it.
std::string FileRequestBytes(const std::string& name, std::int32_t offset) {
  const TFileRequestBlock block = TFileRequest{kFileCommandSend, name, offset}.Encode();
  return std::string(kSignatureFileRequest) + std::string(block.begin(), block.end());
}

// A datagram to addr:port and the reply, if one arrives within wait.
std::optional<std::string> UdpAsk(std::uint32_t addr, std::uint16_t port, const std::string& text,
                                  int wait_ms) {
  const plat::OwnedSocket owned(plat::CreateUdpSocket());
  const plat::SocketHandle s = owned.Get();
  // The system refuses a datagram to a broadcast address unless the socket allows it. The bind to
  // port 0 then gives the socket a loopback address and a free port for the reply to come back to.
  plat::SetBroadcast(s, true);
  plat::Bind(s, plat::kLoopback, 0);
  plat::SendTo(s, text.data(), int(text.size()), addr, port);
  // Stays empty when no datagram comes. A reply of zero bytes would instead give an empty string,
  // so silence and an empty answer remain distinct.
  std::optional<std::string> reply;
  if (plat::WaitSocket(s, false, wait_ms) > 0) {
    char buffer[1024];
    const int n = plat::RecvFrom(s, buffer, sizeof buffer, nullptr, nullptr);
    if (n >= 0) reply = std::string(buffer, std::size_t(n));
  }
  return reply;
}

// ---- fixture --------------------------------------------------------------------------------

class TillServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(plat::SocketStartup(), 0);
    // The process id separates test programs running at the same time, and the counter separates
    // the tests within one process. A directory left by an earlier process with the same id is
    // removed below.
    static std::atomic<int> counter{0};
    base_ =
        fs::temp_directory_path() / ("tillserver_e2e_" + std::to_string(plat::CurrentProcessId()) +
                                     "_" + std::to_string(counter++));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "apps");
    big_ = Pattern(kBigSize, 7);
    Put("apps/big.bin", big_);
    Put("apps/tillprep.exe", "MZ tillprep");
    Put("apps/check.bin", "123456789");
    Put("secret.txt", "do not serve");  // beside the root, not in it
    // Put writes only below the root, so the file is made there and then moved out. It has to
    // exist: a request for "..\secret.txt" then names a real file, and its refusal cannot be
    // explained by the file being absent.
    fs::rename(base_ / "root" / "secret.txt", base_ / "secret.txt");
  }
  void TearDown() override {
    // The server goes first, since it still uses sockets and files that the next steps take away.
    // The removal uses the error_code form so that a file still in use does not throw out of
    // TearDown.
    server_.reset();
    plat::SocketCleanup();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when Put returns. Binary mode keeps line ends as given, and the directory has to
  // exist already.
  void Put(const std::string& relative, const std::string& bytes) {
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }

  TTillServer& Start(std::vector<std::string> extra = {}) {
    // Port 0 lets the system choose a free port, so tests can run side by side; Address and Port
    // report the one chosen. The extra options come after these.
    std::vector<std::string> args = {"--root", root_.string(), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The views point into args, which therefore has to stay unchanged until the options are
    // parsed.
    const std::vector<std::string_view> views(args.begin(), args.end());
    TServerOptions options;
    const auto err = ParseOptions(views, options);
    // Both steps report failure as an optional message, and an empty one means success. The checks
    // are non-fatal because the function returns a reference.
    EXPECT_FALSE(err) << err.value_or("");
    server_ = std::make_unique<TTillServer>(options);
    const auto start_err = server_->Start();
    EXPECT_FALSE(start_err) << start_err.value_or("");
    return *server_;
  }

  // Both accessors dereference the server pointer and are valid only after Start. The test that
  // runs the server as a child process must take its address from the child's output instead.
  std::string Address() const { return server_->Address(); }
  std::uint16_t Port() const { return server_->Port(); }

  fs::path base_, root_;
  std::string big_;
  std::unique_ptr<TTillServer> server_;
};

// ---- files ----------------------------------------------------------------------------------

TEST_F(TillServerE2E, FileWholeAndContinuedFromAnOffset) {
  Start();
  TClientConn conn(Address(), false);
  // Requests name files relative to the root with backslashes, while Put created them with forward
  // slashes, so the server has to map one to the other on each platform.
  const TFetched whole = Fetch(conn, "apps\\big.bin");
  EXPECT_EQ(whole.value, 0);
  EXPECT_EQ(whole.size, kBigSize);
  EXPECT_TRUE(whole.bytes == big_);

  // A transfer broken off after 40000 bytes continues where it stopped.
  const TFetched rest = Fetch(conn, "apps\\big.bin", big_.substr(0, 40000));
  // The reported size is the 60000 bytes sent this time; the comparison below shows that they were
  // joined at the right place.
  EXPECT_EQ(rest.size, kBigSize - 40000);
  EXPECT_TRUE(rest.bytes == big_);

  // Holding the whole file already: nothing more arrives.
  const TFetched nothing = Fetch(conn, "apps\\big.bin", big_);
  EXPECT_EQ(nothing.size, 0);
  EXPECT_TRUE(nothing.bytes == big_);
  EXPECT_EQ(Fetch(conn, "\\apps\\tillprep.exe").bytes, "MZ tillprep");
}

TEST_F(TillServerE2E, RefusalsReachTheClientAndTheConnectionStaysUsable) {
  Start();
  TClientConn conn(Address(), false);
  struct Case {
    std::string name;
    std::string text;
  };
  // Covers an absent file, climbing out directly and from a subdirectory, absolute, drive and
  // network paths, and a descriptor for an existing file when --generate-upd is off. The texts are
  // single-byte Latin-1, hence the escapes, and they repeat the name just as it was asked for.
  const Case cases[] = {
      {"apps\\missing.exe", "Arquivo n\xE3o encontrado no servidor: apps\\missing.exe"},
      {"..\\secret.txt", "Nome de arquivo inv\xE1lido: ..\\secret.txt"},
      {"apps\\..\\..\\secret.txt", "Nome de arquivo inv\xE1lido: apps\\..\\..\\secret.txt"},
      {(base_ / "secret.txt").generic_string(),
       "Nome de arquivo inv\xE1lido: " + (base_ / "secret.txt").generic_string()},
      {"C:\\secret.txt", "Nome de arquivo inv\xE1lido: C:\\secret.txt"},
      {"\\\\srv\\secret.txt", "Nome de arquivo inv\xE1lido: \\\\srv\\secret.txt"},
      {"apps\\check.bin.upd", "Arquivo n\xE3o encontrado no servidor: apps\\check.bin.upd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MESSAGE(Fetch(conn, c.name), ERemoteFileError, c.text);
  }
  // The same connection after all the refusals: a leftover byte from one of them would spoil this
  // transfer.
  EXPECT_EQ(Fetch(conn, "apps\\tillprep.exe").bytes, "MZ tillprep");
}

TEST_F(TillServerE2E, GeneratedDescriptorCarriesTheChecksum) {
  Start({"--generate-upd"});
  TClientConn conn(Address(), false);
  // The literal ties down the checksum of the nine digits without using the code under test; the
  // next check calls BufferChecksum to cover a larger file. The value is written in decimal with
  // CR LF line ends.
  EXPECT_EQ(Fetch(conn, "apps\\check.bin.upd").bytes, "[Attributes]\r\nCheckSum=873187033\r\n");
  const std::uint32_t big_sum = BufferChecksum(big_.data(), big_.size());
  EXPECT_EQ(Fetch(conn, "apps\\big.bin.upd").bytes,
            "[Attributes]\r\nCheckSum=" + std::to_string(big_sum) + "\r\n");
  EXPECT_THROW(Fetch(conn, "apps\\ghost.bin.upd"), ERemoteFileError);
}

// ---- locator --------------------------------------------------------------------------------

TEST_F(TillServerE2E, LocatorOverTcp) {
  Start({"--announce", "10.1.2.3:6015", "--locator-timeout", "60000"});
  TClientConn conn(Address(), true);
  // The reply carries the announced address instead of the one the server listens on, and the
  // time-out padded to six digits: 60000 becomes 060000.
  EXPECT_EQ(
      LocatorQuery(conn, "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 varanthus " + Address() + "#END#"),
      "#RESPONSE#SERVER 10.1.2.3:6015#END##TIMEOUT060000#");
  EXPECT_EQ(LocatorQuery(conn, "#COMMAND#WHO_ARE_YOU#END#"), "");
}

TEST_F(TillServerE2E, LocatorOverUdpDirectAndBroadcast) {
  TTillServer& server = Start();
  const std::string query = "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 varanthus#END#";
  const std::string expected = "#RESPONSE#SERVER " + Address() + "#END#";
  // The datagrams go to the same port number that accepts the TCP connections.
  EXPECT_EQ(UdpAsk(plat::kLoopback, Port(), query, 5000), expected);
  // An unknown command gets no datagram at all, unlike over TCP, where the reply is an empty text.
  // This line costs its full 300 ms when it passes.
  EXPECT_EQ(UdpAsk(plat::kLoopback, Port(), "#COMMAND#OTHER#END#", 300), std::nullopt);
  // Comes after the direct queries, so those have been checked even where the broadcast part is
  // skipped.
  if (!server.UdpBroadcast()) GTEST_SKIP() << "no loopback broadcast on this system";
  EXPECT_EQ(UdpAsk(plat::ParseDottedAddress("127.255.255.255"), Port(), query, 5000), expected);
}

// ---- remote calls ---------------------------------------------------------------------------

TEST_F(TillServerE2E, CallIsAcknowledgedAndAnsweredWithAnErrorReply) {
  Start();
  TClientConn conn(Address(), false);
  const std::string method = "varanthus.eventos.lista_vendas";
  // Spelled out here, while later tests compare with CallErrorText. This is the place that fixes
  // the wording, since a comparison with the server's own function would follow any change to it.
  const std::string expected =
      "Erro chamando " + method + ":m\xE9todo n\xE3o dispon\xEDvel neste servidor";
  // Compressed and plain recordset sections, twice on the same (pooled) connection.
  for (bool compress : {true, false, true}) {
    SCOPED_TRACE(compress);
    const TCallHeader request = CallHeader(method, compress);
    const TCallResult r = Call(conn, request, compress ? RecordsetWithRows() : kEmptyRecordset);
    EXPECT_EQ(r.keepalives, 0);
    EXPECT_EQ(r.header_text, expected);
    EXPECT_EQ(r.error_text, expected);
    // The reply header has to be the request's with only the status changed, so the patterned
    // bytes set by CallHeader must all come back. The text arrives twice, with the header and as a
    // section of its own.
    TCallHeader reply_expected = request;
    reply_expected.SetStatus(2);
    EXPECT_EQ(r.header, reply_expected);
  }
}

TEST_F(TillServerE2E, KeepAlivesBeforeTheAnswer) {
  Start({"--keepalives", "3", "--keepalive-interval", "10"});
  TClientConn conn(Address(), false);
  const TCallResult r = Call(conn, CallHeader("a.b.c", false), kEmptyRecordset);
  EXPECT_EQ(r.keepalives, 3);
  EXPECT_EQ(r.error_text, CallErrorText("a.b.c"));
}

TEST_F(TillServerE2E, KeepAliveOnlyNeverAnswersButTheServerCarriesOn) {
  Start({"--keepalive-interval", "5", "--fault", "keepalive-only:slow.*"});
  {
    // Exclusive, because this connection is abandoned with a call still unanswered and must not go
    // back to a pool for later use.
    TClientConn conn(Address(), true);
    TvekPackage package(conn);
    TvekPackageWriter writer(package);
    writer.WriteHeader(CallHeader("slow.method.x", false), "");
    writer.EndWrite();
    package.EndSend();
    // Twenty keep-alives, each answered, and no answer to the call among them. At an interval of 5
    // ms this takes about a tenth of a second.
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(package.ReadSignature(0), kSigKeepAlive) << i;
      package.AnswerKeepAlive();
    }
  }  // the client gives up and closes
  TClientConn conn(Address(), false);
  EXPECT_EQ(Call(conn, CallHeader("fast.method.x", false), kEmptyRecordset).error_text,
            CallErrorText("fast.method.x"));
}

TEST_F(TillServerE2E, AbandonedRequestIsDroppedAndTheNextOneAnswered) {
  Start();
  TClientConn conn(Address(), false);
  TvekPackage package(conn);
  TvekPackageWriter writer(package);
  writer.WriteHeader(CallHeader("first.x.y", false), "");
  // The content is closed but EndSend is not called, so the request is still open when the next
  // one begins.
  writer.EndWrite();
  package.BeginSend();  // abandons the open request with pack_dt_abort, then "VEK1"
  writer.WriteHeader(CallHeader("second.x.y", false), "");
  writer.EndWrite();
  package.EndSend();
  // The first thing to arrive after the acknowledgement is the answer to the second call; its
  // header text below proves that nothing was sent for the first.
  ASSERT_EQ(package.ReadSignature(0), kSigRequest);
  TvekPackageReader reader(package);
  ASSERT_TRUE(reader.NextHeader());
  TCallHeader header;
  std::string text;
  reader.ReadHeader(header, text);
  reader.EndRead();
  EXPECT_EQ(text, CallErrorText("second.x.y"));
}

// ---- faults ---------------------------------------------------------------------------------

TEST_F(TillServerE2E, CutCountsAnswerBytesOnTheWire) {
  // The fields after the name are the number of answer bytes let through and the number of
  // requests the rule applies to.
  Start({"--fault", "cut:apps\\big.bin:5000:1", "--fault", "cut:a.b.c:6:1"});
  {
    TRawClient raw(Port());
    raw.Send(FileRequestBytes("apps\\big.bin", 0));
    bool eof = false;
    EXPECT_EQ(raw.ReceiveUntilClosed(10s, &eof).size(), 5000u);
    EXPECT_TRUE(eof);
  }
  {
    // A call's answer starts with "RECVOK": six bytes of it, and the connection ends.
    TClientConn conn(Address(), true);
    TvekPackage package(conn);
    TvekPackageWriter writer(package);
    writer.WriteHeader(CallHeader("a.b.c", false), "");
    writer.EndWrite();
    package.EndSend();
    // EndSend has consumed the six bytes of the acknowledgement, so the cut shows up here as a
    // lost connection and not as a failed send.
    EXPECT_EQ(package.ReadSignature(2000), kSigNoConnection);
  }
  // The rules are used up: whole answers again.
  TClientConn conn(Address(), false);
  EXPECT_TRUE(Fetch(conn, "apps\\big.bin").bytes == big_);
  EXPECT_EQ(Call(conn, CallHeader("a.b.c", false), kEmptyRecordset).keepalives, 0);
}

TEST_F(TillServerE2E, CutConnectionForTheFirstRequestsThenSuccess) {
  // The rule spells the name in capitals and with a forward slash while the request uses neither,
  // so this also checks that both forms match.
  Start({"--fault", "cut:APPS/BIG.BIN:20000:2"});
  TClientConn conn(Address(), false);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // A refusal and a lost connection are told apart by the order of the handlers: the specific
    // type comes first and counts as a failure, and the general one accepts the cut. Getting the
    // whole file fails too.
    try {
      Fetch(conn, "apps\\big.bin");
      ADD_FAILURE() << "the whole file arrived";
    } catch (const ERemoteFileError& e) {
      ADD_FAILURE() << "refused: " << e.what();
    } catch (const std::runtime_error&) {
      // A lost connection; the package has reopened it.
    }
  }
  EXPECT_TRUE(Fetch(conn, "apps\\big.bin").bytes == big_);
}

TEST_F(TillServerE2E, CorruptFlipsBytesOfTheFirstAnswersOnly) {
  Start({"--fault", "corrupt:apps\\big.bin:1"});
  TClientConn conn(Address(), false);
  // Starts at offset 100 to show that the damage is counted from the first byte sent and not from
  // the start of the file.
  const std::string damaged = Fetch(conn, "apps\\big.bin", big_.substr(0, 100)).bytes;
  ASSERT_EQ(damaged.size(), big_.size());
  std::vector<std::size_t> differ;
  for (std::size_t i = 0; i < big_.size(); ++i) {
    if (damaged[i] != big_[i]) differ.push_back(i);
  }
  // Offsets 100, 100 + 4096, ... of the file: the first byte sent and every 4096th after it.
  ASSERT_EQ(differ.size(), (big_.size() - 100 + 4095) / 4096);
  // Of the 99900 bytes sent, one in every 4096 is changed, starting with the first. Rounded up
  // that makes 25, the last at 100 + 4096 * 24 = 98404.
  for (std::size_t k = 0; k < differ.size(); ++k) EXPECT_EQ(differ[k], 100 + 4096 * k);
  EXPECT_NE(BufferChecksum(damaged.data(), damaged.size()),
            BufferChecksum(big_.data(), big_.size()));
  EXPECT_TRUE(Fetch(conn, "apps\\big.bin").bytes == big_);
}

TEST_F(TillServerE2E, RefuseAndDelayFaults) {
  Start({"--fault", "refuse:apps\\tillprep.exe:1", "--fault", "refuse:locked.*", "--fault",
         "delay:apps\\check.bin:300", "--fault", "refuse:@locator:1"});
  TClientConn conn(Address(), false);
  EXPECT_THROW_MESSAGE(Fetch(conn, "apps\\tillprep.exe"), ERemoteFileError,
                       "Arquivo recusado pelo servidor: apps\\tillprep.exe");
  EXPECT_EQ(Fetch(conn, "apps\\tillprep.exe").bytes, "MZ tillprep");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Fetch(conn, "apps\\check.bin").bytes, "123456789");
  // Slightly less than the 300 ms of the rule, to allow for the granularity of timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);

  {
    TClientConn exclusive(Address(), true);
    const std::string query = "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 varanthus x#END#";
    // A refused locator query comes back as an empty text. The rule applies to one request, so the
    // same query is answered the second time on the same connection.
    EXPECT_EQ(LocatorQuery(exclusive, query), "");
    EXPECT_EQ(LocatorQuery(exclusive, query), "#RESPONSE#SERVER " + Address() + "#END#");
  }
  {
    // A refused call gets six bytes other than "RECVOK".
    TClientConn exclusive(Address(), true);
    TvekPackage package(exclusive);
    TvekPackageWriter writer(package);
    writer.WriteHeader(CallHeader("locked.x.y", false), "");
    writer.EndWrite();
    EXPECT_THROW_MESSAGE(package.EndSend(), EPackageError, kErrNotConfirmed);
  }
}

// ---- request limits -------------------------------------------------------------------------

// A call request after its "VEK1": the header section (empty header text), text sections of the
// given lengths, pack_dt_eof.  148 bytes, 8 + length per text, 4.
std::string CallRequestBody(const std::vector<std::size_t>& texts) {
  // The encoded header is 132 bytes long: with its tag and length (8) and the tag and zero length
  // of the empty header text (8) it makes the 148 mentioned above.
  const TCallHeader::TBytes header = CallHeader("limits.x", false).Encode();
  std::string body = I32(pack_dt_header) + I32(std::int32_t(header.size())) +
                     std::string(header.begin(), header.end()) + I32(pack_dt_header_text) + I32(0);
  for (std::size_t length : texts) {
    body += I32(pack_dt_text) + I32(std::int32_t(length)) + std::string(length, 't');
  }
  return body + I32(pack_dt_eof);
}

TEST_F(TillServerE2E, SlowDripRequestIsCutAtItsDeadline) {
  // Every read is served well within the I/O time-out, but the request never ends: an empty
  // text section (8 bytes) every 100 ms, at most 60 of them (6 s).
  TTillServer& server = Start({"--io-timeout", "300", "--request-timeout", "1000"});
  const std::string body = CallRequestBody({});
  const std::string empty_text = I32(pack_dt_text) + I32(0);
  TRawClient drip(Port());
  // Leaves out the last four bytes, the end mark, so the server has to keep reading. The empty
  // sections sent below are valid and arrive often enough never to trip the 300 ms I/O time-out;
  // only the limit on the whole request can end it.
  drip.Send("VEK1" + body.substr(0, body.size() - 4));  // all but pack_dt_eof
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  bool eof = false;
  // Each round waits up to 100 ms for a close, and that wait is also the pause between two
  // sections.
  for (int i = 0; i < 60 && !eof; ++i) {
    drip.SendSome(empty_text);  // the server may have cut the connection already
    got += drip.ReceiveUntilClosed(100ms, &eof);
  }
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(eof) << "the server still reads the request";
  // The lower bound shows that the request was given its second, less some timer slack. The upper
  // bound lies below the 6 s the loop can last, so a pass means that the server ended the
  // exchange.
  EXPECT_GE(held, 900ms);
  EXPECT_LT(held, 5s);
  EXPECT_EQ(got.find("RECVOK"), std::string::npos);
  // Polled, because the client can see the close before the server has counted the refusal.
  EXPECT_TRUE(test::WaitUntil([&] { return server.RefusedRequests() == 1; }, 5s));
  // A request that arrives whole is still served.
  TRawClient whole(Port());
  whole.Send("VEK1" + body);
  EXPECT_EQ(whole.ReceiveUntilClosed(500ms).substr(0, kRecvOKSize), kRecvOK);
}

TEST_F(TillServerE2E, RequestsBeyondTheSectionOrByteLimitAreRefused) {
  // Header plus one text of 864 bytes: 148 + 872 + 4 = 1024 bytes after the signature.
  TTillServer& server = Start({"--max-sections", "3", "--max-request-bytes", "1024"});
  struct Case {
    const char* what;
    std::vector<std::size_t> texts;
    bool served;
  };
  // The header with its text counts as one section, so two texts reach the limit of three. In the
  // last case the length alone exceeds the byte limit. The 200 empty texts take 1752 bytes and so
  // break both limits.
  const Case cases[] = {
      {"three sections, at the limit", {1, 1}, true},
      {"four sections", {1, 1, 1}, false},
      {"many sections", std::vector<std::size_t>(200, 0), false},
      {"1024 bytes, at the limit", {864}, true},
      {"1025 bytes", {865}, false},
      {"a text that promises 1 MiB", {1 << 20}, false},
  };
  std::int64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRawClient client(Port());
    const std::string request = "VEK1" + CallRequestBody(c.texts);
    if (c.served) {
      // An accepted request must be taken whole. For a refused one the result of the send is
      // ignored, since the server may close while bytes are still on their way.
      client.Send(request);
    } else {
      client.SendSome(request);
    }
    bool eof = false;
    // A served connection stays open, so its wait runs to the end and is kept short. A refused one
    // returns as soon as the server closes, and the 5 s are only an upper bound.
    const std::string got = client.ReceiveUntilClosed(c.served ? 500ms : 5s, &eof);
    if (c.served) {
      EXPECT_EQ(got.substr(0, kRecvOKSize), kRecvOK);
      EXPECT_FALSE(eof);
    } else {
      // "REFUSE" when it arrives before the close (unread request bytes may reset the
      // connection first); never "RECVOK".
      EXPECT_TRUE(got.empty() || got == kRefusedAck) << got;
      EXPECT_TRUE(eof);
      ++refused;
      EXPECT_TRUE(test::WaitUntil([&] { return server.RefusedRequests() == refused; }, 5s));
    }
  }
  // A file request is short enough and is served on a refused client's heels.
  TClientConn conn(Address(), true);
  EXPECT_EQ(Fetch(conn, "apps\\check.bin").bytes, "123456789");
}

// ---- connections ----------------------------------------------------------------------------

TEST_F(TillServerE2E, ManyConcurrentClients) {
  Start({"--generate-upd"});
  constexpr int kClients = 16;
  constexpr int kRounds = 6;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      try {
        TClientConn conn(Address(), true);
        for (int round = 0; round < kRounds; ++round) {
          // Gives the clients and rounds varied resume points: client 1 in round 2 starts at 997 +
          // 12226 = 13223. The largest, 15 * 997 + 5 * 6113 = 45520, is still inside the file.
          const std::size_t offset = std::size_t(c * 997 + round * 6113) % big_.size();
          const bool file_ok = Fetch(conn, "apps\\big.bin", big_.substr(0, offset)).bytes == big_;
          const bool upd_ok =
              Fetch(conn, "apps\\check.bin.upd").bytes == "[Attributes]\r\nCheckSum=873187033\r\n";
          // Each client uses a method name of its own, so an answer delivered to the wrong
          // connection would show in the error text.
          const std::string method = "m" + std::to_string(c) + ".x";
          const bool call_ok =
              Call(conn, CallHeader(method, round % 2 == 0), RecordsetWithRows()).error_text ==
              CallErrorText(method);
          if (file_ok && upd_ok && call_ok) ++good;
        }
      } catch (const std::exception& e) {
        // Has to be caught inside the thread: an exception that leaves a thread's function ends
        // the whole program.
        ADD_FAILURE() << "client " << c << ": " << e.what();
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRounds);
  // The descriptor is asked for 96 times, partly at the same moment, but the checksum may be
  // computed only once. A second computation would mean that two first requests did not share
  // their work.
  EXPECT_EQ(server_->Files().ChecksumsComputed(), 1);
}

TEST_F(TillServerE2E, ConnectionsBeyondTheLimitGetVekc) {
  TTillServer& server = Start({"--max-connections", "2"});
  // Held by pointer so that its connection can be closed in the middle of the test.
  auto first = std::make_unique<TRawClient>(Port());
  TRawClient second(Port());
  // Both are being served once a request of theirs is answered.
  first->Send(FileRequestBytes("apps\\check.bin", 9));
  // Offset 9 is the whole length of the file, so the answer has no file content, yet it is not
  // empty. That is enough to show that the connection holds a place.
  second.Send(FileRequestBytes("apps\\check.bin", 9));
  EXPECT_FALSE(first->ReceiveUntilClosed(300ms).empty());
  EXPECT_FALSE(second.ReceiveUntilClosed(300ms).empty());
  {
    TRawClient third(Port());
    bool eof = false;
    EXPECT_EQ(third.ReceiveUntilClosed(5s, &eof), "VEKC");
    EXPECT_TRUE(eof);
  }
  EXPECT_EQ(server.TurnedAway(), 1);
  first.reset();  // frees a place
  // The server notices the close in its own time, so the place is awaited for up to 2 s.
  // Connecting at once could still be turned away.
  for (int i = 0; i < 200 && server.ActiveConnections() > 1; ++i) std::this_thread::sleep_for(10ms);
  TClientConn conn(Address(), true);
  EXPECT_EQ(Fetch(conn, "apps\\check.bin").bytes, "123456789");
}

TEST_F(TillServerE2E, OneAddressCannotTakeEveryPlace) {
  // The whole of 127.0.0.0/8 is loopback on Linux; a client bound to 127.0.0.2 is another
  // address to the server.
  const std::uint32_t other = plat::ParseDottedAddress("127.0.0.2");
  // Bound before the server starts, so that a system without this address skips the test early.
  // The connection itself is made further down, during the flood.
  plat::OwnedSocket socket(plat::CreateTcpSocket());
  if (plat::Bind(socket.Get(), other, 0) != 0) {
    GTEST_SKIP() << "127.0.0.2 cannot be bound on this system: "
                 << plat::SocketErrorText(plat::LastSocketError());
  }
  TTillServer& server = Start({"--max-connections", "4", "--max-per-address", "2"});
  // A flood from 127.0.0.1: six connections that each begin a request and stall.
  std::vector<std::unique_ptr<TRawClient>> flood;
  for (int i = 0; i < 6; ++i) {
    flood.push_back(std::make_unique<TRawClient>(Port()));
    flood.back()->Send("VEK1");
  }
  // Two of the six are let in under the limit per address and four are turned away. That leaves
  // two of the four places in total free for the other address.
  ASSERT_TRUE(test::WaitUntil([&] { return server.TurnedAway() == 4; }, 5s));
  EXPECT_EQ(server.ActiveConnections(), 2);
  int vekc = 0;
  for (auto& client : flood) {
    bool eof = false;
    // Both conditions are needed: the two connections that were let in stay open and receive
    // nothing, so they give an empty text without an end.
    if (client->ReceiveUntilClosed(200ms, &eof) == kSignatureClose && eof) ++vekc;
  }
  EXPECT_EQ(vekc, 4);

  // Another address is served meanwhile, file and all.
  if (plat::Connect(socket.Get(), plat::kLoopback, Port()) != 0) {
    GTEST_SKIP() << "cannot connect from 127.0.0.2: "
                 << plat::SocketErrorText(plat::LastSocketError());
  }
  const std::atomic<bool> never{false};
  // The flag is declared first and so outlives the connection that is given it. The socket is
  // moved in, and Fetch can use the result because it asks only for a TCustomConn.
  TServerConn from_other(std::move(socket), never);  // a stream over a connected socket
  const TFetched fetched = Fetch(from_other, "apps\\big.bin");
  EXPECT_EQ(fetched.size, kBigSize);
  EXPECT_TRUE(fetched.bytes == big_);
  EXPECT_EQ(server.TurnedAway(), 4);
}

TEST_F(TillServerE2E, IdleGarbageAndVekcEndOnlyTheirOwnConnection) {
  Start({"--idle-timeout", "200"});
  TRawClient idle(Port());
  TRawClient garbage(Port());
  TRawClient closing(Port());
  garbage.Send("GET / HTTP/1.0\r\n\r\n");
  closing.Send("VEKC");
  // Reused for all the checks below, which works because ReceiveUntilClosed resets it at the start
  // of each call.
  bool eof = false;
  EXPECT_EQ(garbage.ReceiveUntilClosed(5s, &eof), "");
  EXPECT_TRUE(eof);
  EXPECT_EQ(closing.ReceiveUntilClosed(5s, &eof), "");
  EXPECT_TRUE(eof);
  EXPECT_EQ(idle.ReceiveUntilClosed(5s, &eof), "");
  EXPECT_TRUE(eof);
  // A request header that promises more than the server accepts.
  TRawClient hostile(Port());
  // One byte more than the 132 of a real header, which is the smallest excess. The length alone
  // has to be enough for the refusal, as no header bytes follow it.
  hostile.Send(std::string("VEK1") + I32(pack_dt_header) + I32(133));
  EXPECT_EQ(hostile.ReceiveUntilClosed(5s, &eof), "");
  EXPECT_TRUE(eof);
  TClientConn conn(Address(), true);
  EXPECT_EQ(Fetch(conn, "apps\\check.bin").bytes, "123456789");
}

TEST_F(TillServerE2E, StopClosesOpenConnectionsAndReturns) {
  Start();
  TRawClient idle(Port());
  TRawClient waiting(Port());
  waiting.Send("VEK1");  // half a request
  // Gives the server time to accept both connections and to start reading the half request, so
  // that Stop meets one connection at rest and one in the middle of a read.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  bool eof = false;
  // What was received is ignored; only the end of the connection matters here.
  idle.ReceiveUntilClosed(2s, &eof);
  EXPECT_TRUE(eof);
  waiting.ReceiveUntilClosed(2s, &eof);
  EXPECT_TRUE(eof);
  EXPECT_EQ(server_->ActiveConnections(), 0);
}

// ---- canned answers (--methods) -------------------------------------------------------------

#ifdef TILL_METHODS_DIR
constexpr char kSample[] = TILL_METHODS_DIR;
constexpr char kBig[] = "amostra.testes.grande";
constexpr std::int32_t kBigRows = 5000;

// Row i of the 5000-row sample result.
std::string BigRow(int i) {
  // Gives each row an amount with varied decimals. Row 1 ends in 1.37, row 19 in 19.03 (703 % 100
  // = 3, padded to two digits), and row 100 in plain 100, because 3700 % 100 = 0 drops the
  // fraction.
  const int cents = i * 37 % 100;
  return std::to_string(i) + "|Item " + std::to_string(i) + "|" + std::to_string(i) +
         (cents ? "." + std::string(cents < 10 ? "0" : "") + std::to_string(cents) : "");
}

TEST_F(TillServerE2E, MethodsPlainAndCompressedCallsReturnTheRows) {
  Start({"--methods", kSample});
  TClientConn conn(Address(), false);
  // The settings editor sends one unassigned text.
  auto params = Parameters("FILIAL", Variant());
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    const TMethodResult r =
        CallMethod(conn, "VARANTHUS.filiais.LISTA_SIMPLES", params.get(), compress);
    ASSERT_EQ(r.groups.size(), 1u);
    EXPECT_EQ(r.groups[0].Status(), kCallStatusLast);
    EXPECT_EQ(r.groups[0].Compress(), compress);
    // The method is found whatever the case of its name, but the reply repeats the name as the
    // client wrote it.
    EXPECT_EQ(r.groups[0].MethodName(), "VARANTHUS.filiais.LISTA_SIMPLES");
    EXPECT_EQ(r.sections,
              std::vector<std::int32_t>{compress ? pack_dt_zrecordset : pack_dt_recordset});
    EXPECT_EQ(r.rows, (std::vector<std::string>{"1|001|Matriz", "2|002|Filial Centro",
                                                "3|003|Filial sem endere\xE7o de nota"}));
    const TMethodResult big = CallMethod(conn, kBig, nullptr, compress);
    // Fatal, because the lines below index into the rows.
    ASSERT_EQ(big.rows.size(), std::size_t(kBigRows));
    EXPECT_EQ(big.rows.front(), BigRow(1));
    EXPECT_EQ(big.rows[2499], BigRow(2500));
    EXPECT_EQ(big.rows.back(), BigRow(kBigRows));
  }
  const TMethodResult events = CallMethod(conn, "varanthus.eventos.lista_vendas",
                                          Parameters("ev_tipos", Variant::FromString("V")).get(),
                                          false);
  EXPECT_EQ(events.rows.size(), 3u);
}

constexpr char kBranch1[] = "SP|12.345.678/0001-90|110.042.490.114|S\xE3o Paulo";
constexpr char kBranch2[] = "RJ|12.345.678/0002-71|86.123.456|Rio de Janeiro";

TEST_F(TillServerE2E, MethodsChosenByAParameterValue) {
  Start({"--methods", kSample});
  TClientConn conn(Address(), false);
  struct TCase {
    const char* what;
    std::unique_ptr<TvekRecordset> params;
    std::vector<std::string> rows;
  } cases[] = {
      {"branch 1", Parameters("FILIAL", Variant::FromInteger(1)), {kBranch1}},
      {"branch 2, name in another case", Parameters("filial", Variant::FromInteger(2)),
       {kBranch2}},
      {"a branch without a file", Parameters("FILIAL", Variant::FromInteger(3)), {}},
      // The server reads the values with the method's own definitions (varanthus.vek in the
      // folder), whatever the client's say.
      {"another parameter name", Parameters("LOJA", Variant::FromInteger(2)), {kBranch2}},
      {"no parameters", nullptr, {}},
  };
  for (const TCase& c : cases) {
    // A call with no matching rows is still a successful call: one group with the final status and
    // an empty result, not an error text.
    const TMethodResult r = CallMethod(conn, "Varanthus.Filiais.DadosParaMovimentacao",
                                       c.params.get(), false);
    ASSERT_EQ(r.groups.size(), 1u) << c.what;
    EXPECT_EQ(r.groups[0].Status(), kCallStatusLast) << c.what;
    EXPECT_EQ(r.rows, c.rows) << c.what;
  }
}

TEST_F(TillServerE2E, MethodsErrorRepliesKeepTheConnection) {
  // The sample folder inside base_, with a file beside it that no name may reach.
  const fs::path methods = base_ / "methods";
  // Copied so that the test can put a file beside the folder without touching the sample data.
  // That file would be what "../fora" finds if the name were used as a path, so the expected
  // refusal cannot come from its absence.
  fs::copy(kSample, methods);
  std::ofstream(base_ / "fora.err", std::ios::binary) << "fora";
  Start({"--methods", methods.string()});
  TClientConn conn(Address(), false);
  const std::string bad = std::string(kCallBadMethodName);
  struct TCase {
    std::string method;
    std::string text;
  } cases[] = {
      {"amostra.testes.falha", "Falha simulada pelo servidor de exemplo"},
      {"amostra.testes.nada", CallErrorText("amostra.testes.nada")},
      {"../fora", kCallErrorPrefix + std::string("../fora") + bad},
      {"..\\fora", kCallErrorPrefix + std::string("..\\fora") + bad},
      {"..", kCallErrorPrefix + std::string("..") + bad},
      {"Varanthus.Filiais.DadosParaMovimentacao@FILIAL=1",
       kCallErrorPrefix + std::string("Varanthus.Filiais.DadosParaMovimentacao@FILIAL=1") + bad},
  };
  for (const TCase& c : cases) {
    // All the calls share one connection, so each error reply also has to leave it ready for the
    // next call.
    const TMethodResult r = CallMethod(conn, c.method, nullptr, false);
    ASSERT_EQ(r.groups.size(), 1u) << c.method;
    EXPECT_EQ(r.groups[0].Status(), kCallStatusErrorText) << c.method;
    EXPECT_EQ(r.error_text, c.text) << c.method;
    EXPECT_TRUE(r.rows.empty()) << c.method;
  }
  EXPECT_EQ(CallMethod(conn, "varanthus.filiais.lista_simples", nullptr, false).rows.size(), 3u);
}

TEST_F(TillServerE2E, MethodsReplyGroupsOfThePacketSize) {
  Start({"--methods", kSample});
  TClientConn conn(Address(), false);
  struct TCase {
    const char* method;
    std::int32_t packet_size;
    bool compress;
    std::vector<std::size_t> group_rows;
  } cases[] = {
      {kBig, 1000, false, {1000, 1000, 1000, 1000, 1000}},
      {kBig, 3000, true, {3000, 2000}},
      {kBig, 0, false, {5000}},
      {kBig, 7000, false, {5000}},
      {"varanthus.filiais.lista_simples", 1, false, {1, 1, 1}},
      {"Varanthus.Filiais.DadosParaMovimentacao", 10, false, {0}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.packet_size));
    const TMethodResult r = CallMethod(conn, c.method, nullptr, c.compress, c.packet_size);
    EXPECT_EQ(r.group_rows, c.group_rows);
    ASSERT_EQ(r.groups.size(), c.group_rows.size());
    // Counts the rows of the groups before the current one, which is what the received field of a
    // header must state. For 5000 rows in packets of 3000 the two groups report 0 and 3000.
    std::int32_t before = 0;
    for (std::size_t g = 0; g < r.groups.size(); ++g) {
      const bool last = g + 1 == r.groups.size();
      EXPECT_EQ(r.groups[g].Status(), last ? kCallStatusLast : kCallStatusMore) << g;
      EXPECT_EQ(r.groups[g].PacketSize(), c.packet_size) << g;
      if (c.packet_size > 0) {
        EXPECT_EQ(r.groups[g].Received(), before) << g;
      }
      before += std::int32_t(c.group_rows[g]);
    }
    if (std::string(c.method) == kBig) {
      ASSERT_EQ(r.rows.size(), std::size_t(kBigRows));
      // Picks the rows on both sides of the group boundaries at 1000 and 3000, where a lost or
      // repeated row would show first, along with the two ends.
      for (int i : {1, 1000, 1001, 3000, 3001, 5000}) EXPECT_EQ(r.rows[i - 1], BigRow(i));
    }
  }
}

TEST_F(TillServerE2E, MethodsUnderFaults) {
  Start({"--methods", kSample, "--keepalive-interval", "20", "--fault",
         std::string("cut:") + kBig + ":20000:1", "--fault", "delay:*.lista_simples:1500:1",
         "--fault", "keepalive-only:*.lista_vendas:1", "--fault",
         "refuse:amostra.testes.falha:1"});
  {
    // The answer breaks off after 20000 bytes (RECVOK included).
    TClientConn conn(Address(), true);
    // The cut can fall anywhere in the recordset, so the loss comes up while the answer is being
    // read. The exception leaves the connection unusable, hence an exclusive one.
    EXPECT_THROW(CallMethod(conn, kBig, nullptr, false), ENoConnectionError);
  }
  {
    // The answer comes later than the client waits.
    TClientConn conn(Address(), true);
    // Waits 400 ms for an answer delayed by 1500 ms, and during the delay the server sends no
    // keep-alives.
    const TMethodResult r =
        CallMethod(conn, "varanthus.filiais.lista_simples", nullptr, false, 0, 400);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.keepalives, 0);
  }
  {
    // Only keep-alives, every 20 ms, each answered.
    TClientConn conn(Address(), true);
    const TMethodResult r =
        CallMethod(conn, "varanthus.eventos.lista_vendas", nullptr, false, 0, 600);
    EXPECT_TRUE(r.timed_out);
    // About thirty keep-alives fit into the 600 ms; asking for two leaves room for a slow machine.
    EXPECT_GE(r.keepalives, 2);
    EXPECT_TRUE(r.groups.empty());
  }
  {
    TClientConn conn(Address(), true);
    EXPECT_THROW_MESSAGE(CallMethod(conn, "amostra.testes.falha", nullptr, false),
                         EPackageError, kErrNotConfirmed);
  }
  // Every rule is used up: whole answers again.
  TClientConn conn(Address(), false);
  EXPECT_EQ(CallMethod(conn, kBig, nullptr, true).rows.size(), std::size_t(kBigRows));
  EXPECT_EQ(CallMethod(conn, "varanthus.filiais.lista_simples", nullptr, false).rows.size(), 3u);
  EXPECT_EQ(CallMethod(conn, "varanthus.eventos.lista_vendas", nullptr, false).rows.size(), 3u);
  EXPECT_EQ(CallMethod(conn, "amostra.testes.falha", nullptr, false).error_text,
            "Falha simulada pelo servidor de exemplo");
}

TEST_F(TillServerE2E, MethodsParametersThatNameFilesEndTheConnection) {
  Start({"--methods", kSample});
  {
    TClientConn conn(Address(), true);
    TvekPackage package(conn);
    TvekPackageWriter writer(package);
    writer.WriteHeader(CallHeader("varanthus.filiais.lista_simples", false), "");
    writer.BeginRecordsetSection();
    // The length is given because the bytes contain zeros, which would otherwise end the string
    // after the second one.
    const std::string names("\x01\x08\x00\x00\x00\x00\x00\x00\x00\x00", 10);
    writer.WriteBuffer(names.data(), std::int32_t(names.size()));
    writer.EndSection();
    writer.EndWrite();
    // No acknowledgement comes, so the failure shows already when the request is completed. The
    // general exception type is accepted because only the end of this connection matters, and the
    // call below shows that others are still served.
    EXPECT_THROW(package.EndSend(), std::runtime_error);
  }
  TClientConn conn(Address(), false);
  EXPECT_EQ(CallMethod(conn, "varanthus.filiais.lista_simples", nullptr, false).rows.size(), 3u);
}

TEST_F(TillServerE2E, MethodsFolderMustExist) {
  TServerOptions options;
  // The options are filled in directly, without the parser, since the check belongs to the
  // constructor: the server must fail before Start is ever called.
  options.root = root_.string();
  options.methods = (base_ / "nowhere").string();
  EXPECT_THROW_MESSAGE(TTillServer server(options), std::runtime_error,
                       "methods folder '" + options.methods + "' does not exist");
}
#endif  // TILL_METHODS_DIR

// ---- the program ----------------------------------------------------------------------------

TEST_F(TillServerE2E, ProgramServesUntilTerminated) {
  const std::string program = plat::ExecutableDir() + "/tillserver" + TILL_EXE_SUFFIX;
  // The server is a separate process here, so the fixture supplies only the files, and its own
  // server pointer stays null throughout.
  plat::TChildProcess child;
  std::vector<std::string> args = {"--root", root_.string(), "--port", "0"};
#ifdef TILL_METHODS_DIR
  args.insert(args.end(), {"--methods", TILL_METHODS_DIR});
#endif
  ASSERT_TRUE(child.Start(program, args)) << program;
  std::string line;
  // The line doubles as the signal that the server is ready, so connecting before it has been read
  // could fail.
  ASSERT_TRUE(child.ReadLine(line, 20000));
  const std::string ready = "tillserver listening on ";
  ASSERT_EQ(line.substr(0, ready.size() + 10), ready + "127.0.0.1:") << line;
  const std::string address = line.substr(ready.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(10)));
  ASSERT_NE(port, 0);

  {
    TClientConn conn(address, true);
    EXPECT_TRUE(Fetch(conn, "apps\\big.bin", big_.substr(0, 40000)).bytes == big_);
    EXPECT_THROW_MESSAGE(Fetch(conn, "..\\secret.txt"), ERemoteFileError,
                         "Nome de arquivo inv\xE1lido: ..\\secret.txt");
    EXPECT_EQ(UdpAsk(plat::kLoopback, port, "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 x#END#", 5000),
              "#RESPONSE#SERVER " + address + "#END#");
#ifdef TILL_METHODS_DIR
    EXPECT_EQ(CallMethod(conn, "Varanthus.Filiais.DadosParaMovimentacao",
                         Parameters("FILIAL", Variant::FromInteger(1)).get(), true)
                  .rows,
              std::vector<std::string>{kBranch1});
#endif
  }
  // A client still connected does not hold the server up.
  TRawClient idle(port);
  // Asks for an orderly end, which the exit code 0 below depends on. Where the platform offers no
  // such request, the child is killed so that it does not outlive the test.
  if (!child.RequestTerminate()) {
    child.Kill();
    GTEST_SKIP() << "cannot ask the child to end on this platform";
  }
  // An empty result means that the child was still running after 20 s, which is reported
  // separately from a wrong exit code.
  const std::optional<int> code = child.Wait(20000);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0);
  bool eof = false;
  idle.ReceiveUntilClosed(2s, &eof);
  EXPECT_TRUE(eof);
}

}  // namespace
}  // namespace till::tillserver
