#pragma once
// The harness of the loader's end-to-end tests: the real tillserver program on loopback, a
// relay in front of it that records every file request the loader makes, a station folder
// holding the real tillboot program, and runs of tillboot in it.
//
// Where the programs are: tillboot, tillserver, tillmark and the connection library beside the
// test executable; the two builds of the sample program tillprep in ../demo/v1 and ../demo/v2
// from there (CMake's demo block).  The same code runs natively and, built for Windows, under
// wine, where it starts the .exe files directly.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/spawn.h"

namespace till::e2e {

namespace fs = std::filesystem;

// One file request seen on its way to the server: the name as sent and the start offset.
struct TRequest {
  std::string name;
  std::int32_t offset = 0;
  friend bool operator==(const TRequest&, const TRequest&) = default;
};

// A loopback TCP relay to 127.0.0.1:server_port.  Every connection is passed through byte for
// byte in both directions; the client's side is read as the loader writes it ("VEFT" and the
// 268-byte request block, or "VEKC") and each file request is recorded.  When either side ends
// its sending, the relay ends it towards the other side too, so a connection cut by the server
// reaches the client as it would directly.  Thread-safe.
class TRequestRelay {
 public:
  // Listens on 127.0.0.1 on a free port.  Throws std::runtime_error when it cannot.
  explicit TRequestRelay(std::uint16_t server_port);
  // Stops accepting, ends every connection and joins the threads.
  ~TRequestRelay();
  TRequestRelay(const TRequestRelay&) = delete;
  TRequestRelay& operator=(const TRequestRelay&) = delete;

  std::uint16_t Port() const { return port_; }
  // The file requests so far, in the order they arrived.
  std::vector<TRequest> Requests() const;
  // Names of the requests so far (in order).
  std::vector<std::string> RequestedNames() const;
  void Clear();

 private:
  struct TPair;
  void AcceptLoop();
  void Pump(const std::shared_ptr<TPair>& pair, bool from_client);
  void Parse(std::string& pending, bool& parsing);

  std::uint16_t server_port_;
  plat::SocketHandle listener_ = plat::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex mutex_;  // guards pumps_ and requests_
  std::list<std::thread> pumps_;
  std::vector<TRequest> requests_;
  mutable std::mutex requests_mutex_;
};

// The tillserver program over root (which holds apps/), listening on 127.0.0.1:port (0: a free
// port).  Stopped by the destructor with a terminate request (killed if that fails).
class TServerProcess {
 public:
  // Throws std::runtime_error when the program does not report that it listens.
  TServerProcess(const fs::path& root, std::uint16_t port, const std::vector<std::string>& extra);
  ~TServerProcess();
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  std::uint16_t Port() const { return port_; }
  // Stops the server now; true when it exited with 0.
  bool Stop();

 private:
  plat::TChildProcess child_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

// What one run of a program gave.
struct TRunResult {
  std::optional<int> exit_code;     // nothing: it did not end in time and was killed
  std::vector<std::string> output;  // its stdout lines (and those of what it started)
  // Its stderr, when the platform lets the harness capture it (POSIX: through /bin/sh);
  // nothing elsewhere.
  std::optional<std::string> error;
};

// The programs of the build, found from the test executable's folder.
struct TBuild {
  static fs::path BinDir();
  static fs::path Tillboot();
  static fs::path Tillserver();
  static fs::path Tillmark();
  static fs::path Linkpool();
  // The sample program tillprep, build 1 or 2.
  static fs::path Tillprep(int version);
};

// A running program, started with its stdout on a pipe (and on POSIX its stderr in a file).
class TRunning {
 public:
  // REQUIRES: work exists; it receives the stderr file.
  TRunning(const fs::path& program, const std::vector<std::string>& args, const fs::path& work);
  // Reads its output to the end, waits up to timeout_ms for it to exit (else kills it).
  TRunResult Finish(int timeout_ms);

 private:
  plat::TChildProcess child_;
  fs::path error_file_;
  bool captured_ = false;
};

// The whole of a file; empty when it does not exist.
std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);
// Deterministic bytes that do not compress.
std::string Pattern(std::size_t n, std::uint32_t seed);
// A ZIP archive of stored (uncompressed) entries, names with '/' between folders.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries);
// Sets the last-write time of every file below folder to minutes_ago in the past.
void AgeFiles(const fs::path& folder, int minutes_ago);
// Waits up to timeout_ms for the file to exist and be non-empty.
bool WaitForFile(const fs::path& path, int timeout_ms);
// True when 127.0.0.1:port can be bound now.
bool PortIsFree(std::uint16_t port);

}  // namespace till::e2e
