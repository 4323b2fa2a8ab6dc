/*
 * Gives the end to end tests their real processes, a recording relay and their test data. A loader
 * connects to the relay, which opens its own connection to the server for each client and runs two
 * threads, one per direction; the client's direction is also parsed so that file requests land in
 * a log the tests read. The accept loop, the pump threads and the destructor share a stop flag,
 * and separate mutexes guard the thread list and the log. Server and loader run as child
 * processes: the server must print its ready line before its port is known, and a loader's output
 * is drained before its exit code is collected.
 */
#include "tests/e2e/tillboot_harness.h"

#include <zlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/base/coding.h"
#include "common/loader/filerequest.h"
#include "common/transport/vekpack.h"
#include "platform/library.h"

#ifndef TILL_EXE_SUFFIX
#error "the build sets TILL_EXE_SUFFIX"
#endif
#ifndef TILL_LINKPOOL_FILE
#error "the build sets TILL_LINKPOOL_FILE"
#endif
#ifndef TILL_E2E_SHELL
#error "the build sets TILL_E2E_SHELL (empty where stderr is not captured)"
#endif

namespace till::e2e {
namespace {

constexpr char kReady[] = "tillserver listening on ";
// Longest wait on a socket before the stop flag is looked at again, so it bounds how long an idle
// relay thread delays the destructor.
constexpr int kSliceMs = 50;

void StoreI32(std::string& out, std::uint32_t v) {
  std::uint8_t bytes[4];
  EncodeFixed32(bytes, v);
  out.append(reinterpret_cast<const char*>(bytes), 4);
}

void StoreI16(std::string& out, std::uint16_t v) {
  std::uint8_t bytes[2];
  EncodeFixed16(bytes, v);
  out.append(reinterpret_cast<const char*>(bytes), 2);
}

// Send may take only part of the data, so the rest is offered again until nothing is left. False
// means the connection can't be written to any more.
bool SendAll(plat::SocketHandle s, const char* data, int count) {
  while (count > 0) {
    const int n = plat::Send(s, data, count);
    if (n <= 0) return false;
    data += n;
    count -= n;
  }
  return true;
}

}  // namespace

// ---- relay ----------------------------------------------------------------------------------

struct TRequestRelay::TPair {
  plat::SocketHandle client;
  plat::SocketHandle server;
  // One count per direction. The pump that brings it to 0 closes both sockets, so neither handle
  // is closed while the other pump still uses it.
  std::atomic<int> open{2};
};

// Binds to port 0 so that the system picks a free port, then reads it back. The thread starts last
// because it uses the listener at once.
TRequestRelay::TRequestRelay(std::uint16_t server_port) : server_port_(server_port) {
  plat::SocketStartup();
  listener_ = plat::CreateTcpSocket();
  if (listener_ == plat::kInvalidSocket || plat::Bind(listener_, plat::kLoopback, 0) != 0 ||
      plat::Listen(listener_, 16) != 0) {
    throw std::runtime_error("relay: cannot listen on loopback");
  }
  port_ = plat::LocalPort(listener_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TRequestRelay::~TRequestRelay() {
  stop_ = true;
  // The accept thread must end first: it is the one that adds pumps, so after this join the list
  // can't grow and no pump is missed below.
  accept_thread_.join();
  std::list<std::thread> pumps;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
  plat::CloseSocket(listener_);
  plat::SocketCleanup();
}

std::vector<TRequest> TRequestRelay::Requests() const {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  return requests_;
}

std::vector<std::string> TRequestRelay::RequestedNames() const {
  std::vector<std::string> names;
  for (const TRequest& r : Requests()) names.push_back(r.name);
  return names;
}

void TRequestRelay::Clear() {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  requests_.clear();
}

void TRequestRelay::AcceptLoop() {
  while (!stop_) {
    // Waiting in slices rather than blocking in Accept lets the loop notice the stop flag when
    // nobody connects.
    if (plat::WaitSocket(listener_, false, kSliceMs) <= 0) continue;
    const plat::SocketHandle client = plat::Accept(listener_, nullptr, nullptr);
    if (client == plat::kInvalidSocket) continue;
    const plat::SocketHandle server = plat::CreateTcpSocket();
    if (server == plat::kInvalidSocket ||
        plat::Connect(server, plat::kLoopback, server_port_) != 0) {
      if (server != plat::kInvalidSocket) plat::CloseSocket(server);
      plat::CloseSocket(client);
      continue;
    }
    // Both pump threads hold a reference, so the pair lives until the later of them has finished.
    // The threads stay in the list until the destructor joins them, even after their connection
    // has ended.
    auto pair = std::make_shared<TPair>();
    pair->client = client;
    pair->server = server;
    std::lock_guard<std::mutex> lock(mutex_);
    pumps_.emplace_back([this, pair] { Pump(pair, true); });
    pumps_.emplace_back([this, pair] { Pump(pair, false); });
  }
}

void TRequestRelay::Pump(const std::shared_ptr<TPair>& pair, bool from_client) {
  const plat::SocketHandle from = from_client ? pair->client : pair->server;
  const plat::SocketHandle to = from_client ? pair->server : pair->client;
  std::string pending;
  bool parsing = from_client;
  std::vector<char> buffer(65536);
  while (!stop_) {
    const int ready = plat::WaitSocket(from, false, kSliceMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    const int n = plat::Recv(from, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) break;
    // Parsing comes before forwarding, so a request is in the log before the server can answer it.
    // A test that has received the answer therefore finds the request recorded.
    if (parsing) {
      pending.append(buffer.data(), std::size_t(n));
      Parse(pending, parsing);
    }
    if (!SendAll(to, buffer.data(), n)) break;
  }
  // Passes the end of the stream on in this direction only; the other pump can still deliver what
  // remains of an answer.
  plat::ShutdownSend(to);
  if (--pair->open == 0) {
    plat::CloseSocket(pair->client);
    plat::CloseSocket(pair->server);
  }
}

// Takes complete messages off the front of pending and leaves an incomplete one for the next call.
// TCP may split a request anywhere: if the signature and half the block arrive first, nothing is
// recorded until the rest has been appended. One read may also hold several requests, hence the
// loop.
void TRequestRelay::Parse(std::string& pending, bool& parsing) {
  while (parsing && pending.size() >= kSignatureSize) {
    const std::string signature = pending.substr(0, kSignatureSize);
    if (signature == kSignatureClose) {
      pending.erase(0, kSignatureSize);
      continue;
    }
    if (signature != kSignatureFileRequest) {
      parsing = false;  // not a loader's connection: pass it on unread
      break;
    }
    if (pending.size() < kSignatureSize + kFileRequestSize) break;
    TFileRequestBlock block;
    std::memcpy(block.data(), pending.data() + kSignatureSize, kFileRequestSize);
    const TFileRequest request = TFileRequest::Decode(block);
    TRequest r;
    r.name = request.name;
    r.offset = request.offset;
    {
      std::lock_guard<std::mutex> lock(requests_mutex_);
      requests_.push_back(r);
    }
    pending.erase(0, kSignatureSize + kFileRequestSize);
  }
}

// ---- server ---------------------------------------------------------------------------------

TServerProcess::TServerProcess(const fs::path& root, std::uint16_t port,
                               const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--root", root.string(), "--port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!child_.Start(TBuild::Tillserver().string(), args)) {
    throw std::runtime_error("cannot start " + TBuild::Tillserver().string());
  }
  // The ready line doubles as the sign that connections are accepted and as the source of the
  // port, which matters when port 0 was asked for. A line ending in ":6188" gives 6188, taken
  // after the last colon.
  std::string line;
  if (!child_.ReadLine(line, 30000) || line.rfind(kReady, 0) != 0) {
    child_.Kill();
    throw std::runtime_error("tillserver did not report ready: '" + line + "'");
  }
  const std::size_t colon = line.rfind(':');
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

TServerProcess::~TServerProcess() { Stop(); }

// True when the server ended by itself with code 0 after being asked to. It is killed if the
// request fails or 20 seconds pass. Only the first call reports the outcome; later ones, such as
// the destructor's, return true without doing anything.
bool TServerProcess::Stop() {
  if (stopped_) return true;
  stopped_ = true;
  if (child_.RequestTerminate()) {
    if (const std::optional<int> code = child_.Wait(20000)) return *code == 0;
  }
  child_.Kill();
  return false;
}

// ---- programs -------------------------------------------------------------------------------

fs::path TBuild::BinDir() { return fs::path(plat::ExecutableDir()); }
fs::path TBuild::Tillboot() { return BinDir() / (std::string("tillboot") + TILL_EXE_SUFFIX); }
fs::path TBuild::Tillserver() { return BinDir() / (std::string("tillserver") + TILL_EXE_SUFFIX); }
fs::path TBuild::Tillmark() { return BinDir() / (std::string("tillmark") + TILL_EXE_SUFFIX); }
fs::path TBuild::Linkpool() { return BinDir() / TILL_LINKPOOL_FILE; }
// Sample builds lie beside the program folder, not in it: version 2 is ../demo/v2/tillprep plus
// the suffix.
fs::path TBuild::Tillprep(int version) {
  return BinDir().parent_path() / "demo" / ("v" + std::to_string(version)) /
         (std::string("tillprep") + TILL_EXE_SUFFIX);
}

TRunning::TRunning(const fs::path& program, const std::vector<std::string>& args,
                   const fs::path& work) {
  const std::string shell = TILL_E2E_SHELL;
  bool started = false;
  if (!shell.empty()) {
    // sh -c 'e=$1; shift; exec "$@" 2>"$e"' sh ERRORFILE PROGRAM ARGS...
    error_file_ = work / "stderr.txt";
    // The shell takes the error file as $1, shifts it away and replaces itself with the program,
    // so the exit code is the program's own. The quoted "$@" keeps an argument like "arg two" in
    // one piece. Runs that overlap need different work folders, since the error file's name is
    // fixed.
    std::vector<std::string> wrapped = {"-c", "e=$1; shift; exec \"$@\" 2>\"$e\"", "sh",
                                        error_file_.string(), program.string()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    started = child_.Start(shell, wrapped);
    captured_ = true;
  } else {
    started = child_.Start(program.string(), args);
  }
  if (!started) throw std::runtime_error("cannot start " + program.string());
}

// Reads lines until the output ends or the time is up, then allows 5 more seconds for the exit. An
// empty exit_code means the program had to be killed; an empty error means stderr was not
// captured, which differs from captured but blank.
TRunResult TRunning::Finish(int timeout_ms) {
  TRunResult r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string line;
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The deadline can pass between the loop's test and this subtraction, so the wait is kept at 1
    // ms or more.
    if (!child_.ReadLine(line, static_cast<int>(std::max<std::int64_t>(left.count(), 1)))) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.output.push_back(line);
  }
  r.exit_code = child_.Wait(5000);
  if (!r.exit_code) child_.Kill();
  if (captured_) r.error = ReadFile(error_file_);
  return r;
}

// ---- files ----------------------------------------------------------------------------------

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Repeatable xorshift bytes: the same seed gives the same data, and a shorter result is a prefix
// of a longer one. A state of 0 would stay 0 for ever; the added 1 makes seed 0 start from 1.
std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Builds the archive in memory without compression, so each entry's data appears verbatim and a
// test can find and damage it. Local headers and data go to out while the matching directory
// entries collect in central, which is appended at the end.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  std::string central;
  for (const auto& [name, data] : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before the local header is written, because the directory must point at that header.
    // After a first entry "top.txt" holding "topo", the next offset is 30 + 7 + 4 = 41.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(data.size());
    StoreI32(out, 0x04034b50);  // local file header
    StoreI16(out, 10);          // version needed
    StoreI16(out, 0);           // flags
    StoreI16(out, 0);           // stored
    StoreI16(out, 0);           // time
    StoreI16(out, 0x21);        // date 1980-01-01
    StoreI32(out, crc);
    StoreI32(out, size);
    StoreI32(out, size);
    StoreI16(out, static_cast<std::uint16_t>(name.size()));
    StoreI16(out, 0);
    out += name;
    out += data;
    StoreI32(central, 0x02014b50);  // central directory entry
    StoreI16(central, 20);
    StoreI16(central, 10);
    StoreI16(central, 0);
    StoreI16(central, 0);
    StoreI16(central, 0);
    StoreI16(central, 0x21);
    StoreI32(central, crc);
    StoreI32(central, size);
    StoreI32(central, size);
    StoreI16(central, static_cast<std::uint16_t>(name.size()));
    StoreI16(central, 0);  // extra
    StoreI16(central, 0);  // comment
    StoreI16(central, 0);  // disk
    StoreI16(central, 0);  // internal attributes
    StoreI32(central, 0);  // external attributes
    StoreI32(central, offset);
    central += name;
  }
  // The end record needs the directory's start, so this is read before central is appended.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  StoreI32(out, 0x06054b50);  // end of central directory
  StoreI16(out, 0);
  StoreI16(out, 0);
  StoreI16(out, static_cast<std::uint16_t>(entries.size()));
  StoreI16(out, static_cast<std::uint16_t>(entries.size()));
  StoreI32(out, static_cast<std::uint32_t>(central.size()));
  StoreI32(out, central_offset);
  StoreI16(out, 0);
  return out;
}

void AgeFiles(const fs::path& folder, int minutes_ago) {
  // A station that has not run yet may have no such folder, and then there is nothing to age.
  if (!fs::exists(folder)) return;
  const auto when = fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) fs::last_write_time(e.path(), when);
  }
}

bool WaitForFile(const fs::path& path, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::error_code ec;
    // On failure file_size returns the largest value, which is above 0, so ec must be checked too.
    // An empty file counts as not there yet, but a non-empty one may still be growing.
    if (fs::file_size(path, ec) > 0 && !ec) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Tries the bind and lets go again, so the answer holds only for that moment.
bool PortIsFree(std::uint16_t port) {
  plat::SocketStartup();
  const plat::SocketHandle s = plat::CreateTcpSocket();
  const bool free = s != plat::kInvalidSocket && plat::Bind(s, plat::kLoopback, port) == 0;
  if (s != plat::kInvalidSocket) plat::CloseSocket(s);
  plat::SocketCleanup();
  return free;
}

}  // namespace till::e2e
