// Package protocol against raw TCP, side by side in one run, over loopback:
//   1. a 64 MiB file fetched with ReceiveFile from an in-process tillserver, against a raw TCP
//      copy of the same bytes (MB/s of both and the ratio; goal: at least 0.5);
//   2. the round trip of a small remote call (VEK1, header, end, RECVOK, reply, RECVOK) against
//      a raw ping-pong of the same messages (latency of both and the ratio; goal: below 2x).
//
// Usage: package_bench [--mib N] [--calls N] [--reps N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/rtlstream.h"
#include "common/loader/filerequest.h"
#include "common/transport/vekClientConn.h"
#include "common/transport/vekpack.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "tools/tillserver/connection.h"
#include "tools/tillserver/fileservice.h"
#include "tools/tillserver/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using till::TvekPackage;
using till::TvekPackageReader;
using till::TvekPackageWriter;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts what is written and keeps nothing.
class TSinkStream : public till::TStream {
 public:
  // A zero result is how a read reports that there is nothing to give, so the sink can only ever
  // be a destination.
  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void*, std::int32_t count) override {
    size_ += count;
    return count;
  }
  // Nothing moves here and the offset is ignored: seeking from the beginning answers 0, while any
  // other origin answers the bytes counted so far. Writes after a seek still add to the same
  // count.
  std::int64_t Seek(std::int64_t, till::TSeekOrigin origin) override {
    return origin == till::TSeekOrigin::soBeginning ? 0 : size_;
  }
  std::int64_t size_ = 0;
};

// Program-like content: the machine's own executables, repeated up to size bytes.
std::string ProgramBytes(std::size_t size) {
  std::string out;
  out.reserve(size);
  for (const auto& entry : fs::directory_iterator("/usr/bin")) {
    if (out.size() >= size) break;
    // Small files are passed over so that the content comes from sizeable files rather than many
    // tiny ones.
    if (!entry.is_regular_file() || entry.file_size() < 4096) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The check at the top of the loop guarantees that out is still shorter than size, so the
    // subtraction cannot wrap; it clips the last file to land exactly on size.
    out += data.substr(0, size - out.size());
  }
  while (out.size() < size) out += out.substr(0, size - out.size());
  return out;
}

// A loopback listener on an ephemeral port with one accepted connection served by a thread.
class TRawPeer {
 public:
  // Listening starts before the thread does, so a client may connect at once, even if the thread
  // has not reached Accept yet. Port 0 lets the system choose a port, which LocalPort then reads
  // back. The callable is copied into the thread, but whatever it captures by reference must
  // outlive this object.
  template <typename F>
  explicit TRawPeer(F serve) {
    listener_ = plat::CreateTcpSocket();
    plat::Bind(listener_, plat::kLoopback, 0);
    plat::Listen(listener_, 1);
    port_ = plat::LocalPort(listener_);
    thread_ = std::thread([this, serve] {
      plat::SocketHandle s = plat::Accept(listener_, nullptr, nullptr);
      // Without this, Nagle's algorithm could hold back a small message while earlier data is
      // unacknowledged, and the ping-pong would measure that wait.
      plat::SetNoDelay(s, true);
      serve(s);
      plat::CloseSocket(s);
    });
  }
  ~TRawPeer() {
    // The join comes first because the thread uses listener_ until Accept returns. It also means
    // that each peer needs one client to connect, or the destructor waits on.
    thread_.join();
    plat::CloseSocket(listener_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  plat::SocketHandle listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

plat::SocketHandle RawConnect(std::uint16_t port) {
  plat::SocketHandle s = plat::CreateTcpSocket();
  plat::Connect(s, plat::kLoopback, port);
  plat::SetNoDelay(s, true);
  return s;
}

bool SendAll(plat::SocketHandle s, const char* p, std::size_t n) {
  while (n > 0) {
    // Send may take fewer bytes than offered, so the loop resumes from where it stopped. The 1 MiB
    // cap keeps the cast to int in range for large n.
    int sent = plat::Send(s, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool RecvAll(plat::SocketHandle s, char* p, std::size_t n) {
  while (n > 0) {
    int got = plat::Recv(s, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    // Zero means the other side closed. The caller then gets false, with the buffer possibly part
    // filled.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// ---- 1. bulk transfer -----------------------------------------------------------------------

double FetchSeconds(const std::string& address, std::int64_t expected) {
  till::TClientConn conn(address, false);
  TvekPackage package(conn);
  TvekPackageWriter writer(package);
  TvekPackageReader reader(package);
  TSinkStream sink;
  // The clock covers the request and the whole reception, but not the construction of the
  // connection and its helpers above.
  const auto start = Clock::now();
  // The path is relative to the server's root, where main writes the same file as apps/big.bin.
  writer.WriteFileRequest(till::TFileRequest{till::kFileCommandSend, "apps\\big.bin", 0}.Encode());
  std::int32_t value = 0, size = 0;
  reader.ReceiveFile(sink, value, size, true);
  const double s = Seconds(Clock::now() - start);
  // A short transfer would look like a fast one, so a wrong count ends the run instead of giving a
  // time.
  if (sink.size_ != expected) {
    std::fprintf(stderr, "received %lld bytes, expected %lld\n", (long long)sink.size_,
                 (long long)expected);
    std::exit(1);
  }
  return s;
}

double RawCopySeconds(const std::string& bytes) {
  TRawPeer peer([&](plat::SocketHandle s) { SendAll(s, bytes.data(), bytes.size()); });
  plat::SocketHandle c = RawConnect(peer.Port());
  std::vector<char> buf(1 << 16);
  std::size_t total = 0;
  const auto start = Clock::now();
  for (;;) {
    int got = plat::Recv(c, buf.data(), static_cast<int>(buf.size()));
    // No length is sent ahead: the end of the data is the peer closing its socket once SendAll
    // returns.
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  const double s = Seconds(Clock::now() - start);
  plat::CloseSocket(c);
  if (total != bytes.size()) {
    std::fprintf(stderr, "raw copy received %zu bytes\n", total);
    std::exit(1);
  }
  return s;
}

// ---- 2. small request round trip ------------------------------------------------------------

till::TCallHeader CallHeader(const std::string& method) {
  till::TCallHeader h;
  h.SetMethodName(method);
  return h;
}

// Mean seconds per call: request, RECVOK, the server's answer read to its end, RECVOK.
double CallSeconds(const std::string& address, int calls, std::size_t* request_bytes,
                   std::size_t* answer_bytes) {
  till::TClientConn conn(address, false);
  const till::TCallHeader header = CallHeader("bench.metodo.ping");
  auto one = [&] {
    // The package, writer and reader are made afresh for each call, while the connection is shared
    // by all of them, so connecting is not part of the mean.
    TvekPackage package(conn);
    TvekPackageWriter writer(package);
    TvekPackageReader reader(package);
    writer.WriteHeader(header, "ctx");
    writer.EndWrite();
    package.EndSend();
    if (package.ReadSignature(0) != till::kSigRequest) throw std::runtime_error("no answer");
    till::TCallHeader answer;
    std::string text;
    while (reader.NextHeader()) {
      reader.ReadHeader(answer, text);
      // An error status has its text following the header, which must be consumed before
      // NextHeader looks for the next one.
      if (answer.Status() == till::kCallStatusErrorText) reader.ReadText();
    }
    reader.EndRead();
    package.SendRecvOK();
  };
  one();  // warm up the connection and the server thread
  *request_bytes = 4 + 8 + 132 + 8 + 3 + 4;
  *answer_bytes = 4 + 8 + 132 + 8 + 60 + 8 + 60 + 4;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) one();
  return Seconds(Clock::now() - start) / calls;
}

// The same exchange as raw messages: request, 6-byte ack, answer, 6-byte ack.
double PingPongSeconds(int calls, std::size_t request_bytes, std::size_t answer_bytes) {
  TRawPeer peer([&](plat::SocketHandle s) {
    std::vector<char> req(request_bytes), ans(answer_bytes, 'a');
    char ack[6];
    // The bound is inclusive because the client makes one untimed warm-up exchange first: 2000
    // calls need 2001 rounds here.
    for (int i = 0; i <= calls; ++i) {
      if (!RecvAll(s, req.data(), req.size())) return;
      SendAll(s, "RECVOK", 6);
      SendAll(s, ans.data(), ans.size());
      if (!RecvAll(s, ack, 6)) return;
    }
  });
  plat::SocketHandle c = RawConnect(peer.Port());
  std::vector<char> req(request_bytes, 'r'), ans(answer_bytes);
  char ack[6];
  auto one = [&] {
    // The order and sizes mirror the peer's loop exactly; if either side expected more bytes than
    // the other sends, both would block.
    SendAll(c, req.data(), req.size());
    RecvAll(c, ack, 6);
    RecvAll(c, ans.data(), ans.size());
    SendAll(c, "RECVOK", 6);
  };
  one();
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) one();
  const double s = Seconds(Clock::now() - start) / calls;
  plat::CloseSocket(c);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 64, calls = 2000, reps = 3;
  // Options come in pairs, so a last option without a value is ignored, and an unknown one is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (opt == "--mib") mib = v;
    else if (opt == "--calls") calls = v;
    else if (opt == "--reps") reps = v;
  }
  plat::SocketStartup();

  const fs::path root = fs::temp_directory_path() / ("package_bench_" + std::to_string(plat::CurrentProcessId()));
  fs::create_directories(root / "apps");
  // Widening before the shift matters: 64 becomes 67,108,864 bytes, but 2048 shifted as an int
  // would overflow.
  const std::string bytes = ProgramBytes(static_cast<std::size_t>(mib) << 20);
  {
    // The inner scope closes the stream, flushing the file before the server is asked for it.
    std::ofstream out(root / "apps" / "big.bin", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  till::tillserver::TServerOptions options;
  options.root = root.string();
  // As with the raw peer, the system picks the port, so the address is only asked for after Start
  // has succeeded.
  options.port = 0;
  options.no_udp = true;
  till::tillserver::TTillServer server(options);
  if (auto err = server.Start()) {
    std::fprintf(stderr, "tillserver: %s\n", err->c_str());
    return 1;
  }
  const std::string address = server.Address();

  // Both start far above any real time, so the first round replaces them. Alternating the two
  // measurements exposes them to similar machine conditions.
  double fetch = 1e9, raw = 1e9;
  for (int r = 0; r < reps; ++r) {
    fetch = std::min(fetch, FetchSeconds(address, static_cast<std::int64_t>(bytes.size())));
    raw = std::min(raw, RawCopySeconds(bytes));
  }
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  std::printf("bulk transfer of %d MiB (program bytes) over loopback, best of %d\n", mib, reps);
  std::printf("  %-34s %10.1f MB/s\n", "ReceiveFile from tillserver", mb / fetch);
  std::printf("  %-34s %10.1f MB/s\n", "raw TCP copy", mb / raw);
  // Times divide the other way round from rates: a fetch of 0.10 s against a raw copy of 0.04 s
  // gives 0.40, short of the goal.
  std::printf("  ratio package / raw: %.2f (goal >= 0.50)\n\n", raw / fetch);

  // CallSeconds fills in these sizes (159 and 284 bytes by its sums) and PingPongSeconds uses
  // them, so the package call has to run first in each round.
  std::size_t request_bytes = 0, answer_bytes = 0;
  double call = 1e9, ping = 1e9;
  for (int r = 0; r < reps; ++r) {
    call = std::min(call, CallSeconds(address, calls, &request_bytes, &answer_bytes));
    ping = std::min(ping, PingPongSeconds(calls, request_bytes, answer_bytes));
  }
  std::printf("small request round trip, %d calls, best of %d\n", calls, reps);
  std::printf("  %-34s %10.1f us\n", "package call (VEK1 .. RECVOK)", call * 1e6);
  std::printf("  %-34s %10.1f us\n", "raw ping-pong, same messages", ping * 1e6);
  // Here latencies are compared directly, so lower is better: 90 us against 50 us prints 1.80x.
  std::printf("  ratio package / raw: %.2fx (goal < 2x)\n", call / ping);

  // The server stops before its root folder is deleted, and socket cleanup comes after both. The
  // error code overload keeps a failed deletion from throwing.
  server.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  plat::SocketCleanup();
  // A missed goal shows only in the printed ratios; it does not change the exit code.
  return 0;
}
