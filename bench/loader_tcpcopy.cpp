// loader_tcpcopy: the baseline of the loader's transfer benchmark (bench/loader_bench.sh).
//
//   loader_tcpcopy FILE OUT
//
// Copies FILE to OUT over one TCP connection on loopback: a thread listens on 127.0.0.1,
// accepts one connection and sends the file in 64 KiB pieces; the main thread connects,
// receives to the end and writes OUT.  No protocol, no compression, no checksum: what moving
// the bytes costs on this machine.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/socket.h"

namespace {

constexpr int kPiece = 65536;

plat::File OpenFile(const std::string& path, bool write) {
  plat::FileOpenOptions o;
  o.access = write ? plat::FileAccess::kWrite : plat::FileAccess::kRead;
  o.disposition = write ? plat::FileDisposition::kCreateAlways : plat::FileDisposition::kOpenExisting;
  return plat::File::Open(path, o);
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: loader_tcpcopy FILE OUT\n");
    return 2;
  }
  try {
    Check(plat::SocketStartup() == 0, "socket start-up");
    const plat::SocketHandle listener = plat::CreateTcpSocket();
    Check(listener != plat::kInvalidSocket, "socket");
    Check(plat::Bind(listener, plat::kLoopback, 0) == 0, "bind");
    Check(plat::Listen(listener, 1) == 0, "listen");
    const std::uint16_t port = plat::LocalPort(listener);

    std::string sender_error;
    std::thread sender([&] {
      try {
        const plat::SocketHandle s = plat::Accept(listener, nullptr, nullptr);
        Check(s != plat::kInvalidSocket, "accept");
        plat::File in = OpenFile(argv[1], false);
        std::vector<char> buffer(kPiece);
        for (;;) {
          const std::int32_t n = in.Read(buffer.data(), kPiece);
          if (n <= 0) break;
          for (int sent = 0; sent < n;) {
            const int k = plat::Send(s, buffer.data() + sent, n - sent);
            Check(k > 0, "send");
            sent += k;
          }
        }
        plat::CloseSocket(s);
      } catch (const std::exception& e) {
        sender_error = e.what();
      }
    });

    const plat::SocketHandle c = plat::CreateTcpSocket();
    Check(plat::Connect(c, plat::kLoopback, port) == 0, "connect");
    plat::File out = OpenFile(argv[2], true);
    std::vector<char> buffer(kPiece);
    for (;;) {
      const int n = plat::Recv(c, buffer.data(), kPiece);
      Check(n >= 0, "recv");
      if (n == 0) break;
      out.Write(buffer.data(), n);
    }
    plat::CloseSocket(c);
    sender.join();
    plat::CloseSocket(listener);
    if (!sender_error.empty()) throw std::runtime_error(sender_error);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loader_tcpcopy: %s\n", e.what());
    return 1;
  }
}
