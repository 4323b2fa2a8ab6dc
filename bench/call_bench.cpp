// Remote calls against raw TCP over loopback, side by side in one run:
//
// 1. Small call: CallMethod("lib.grupo.metodo", {"NAME"}, address, {value}) with the method's
//    definitions loaded once (an interface library in a temporary folder), the address given
//    (no locator) and the connection kept by the linkpool pool; one result row.  Baseline: a
//    raw TCP ping-pong of the same bytes on one kept connection (the request, the server's
//    "RECVOK", the reply, the client's "RECVOK"), each message in one send.  Goal: the call at
//    most 1.5x the raw round trip.  A second raw line (no goal) cuts the same bytes into the
//    sends the call made on each side ("VEK1" alone, the zero-byte probe after it, the rest,
//    "RECVOK" alone): what the protocol's sends cost with none of the code.
// 2. Large result: CallMethod of a method whose answer has 100 000 rows of about 200 bytes
//    (about 20 MB of recordset stream), received into its TvekClientRecordset, plain and with
//    REQUESTCOMPRESSION on.  Baseline: a raw TCP copy of the plain reply's bytes on a kept
//    connection.  MB/s count the bytes of the plain reply (the recordset stream and its
//    framing) for every line.  Goal: plain at least 0.5x the raw copy; the compressed rate is
//    reported (its ratio for information).
// 3. Peak RSS: a child process (this program with --peak-rss) calls a method whose answer has
//    1 000 000 rows (about 200 MB) and reports its peak resident set.  Goal: under 64 MiB.
//
// The server is a thread of this process (of the parent for part 3) that answers calls with
// the bytes tillserver sends (tools/tillserver/connection.cpp): the request's sections read
// with the package reader, the parameter recordset loaded, "RECVOK", then one reply group (the
// request's header with Status 1 and an empty text, the result written by
// WriteCommandAsRecordset, compressed when the request's Compress flag is set), pack_dt_eof
// and the client's "RECVOK".  Unlike tillserver it keeps one package per connection, reading
// ahead, so that its reads cost about what the raw peer's do.  The results are recordsets
// built once, with the method's layout from the same interface library, so the stream carries
// no definitions.  The bytes and sends of the raw baselines are those of one real call,
// recorded on both sides of its connection.
//
// Every figure is the best of several rounds, the call path's and the baseline's taking turns:
// 4 x --reps rounds of --calls / --reps small calls, 2 x --reps large results.  Results are
// checked against the rows sent (count and a sample of rows); a mismatch exits 1 (the bench
// then measured nothing).
//
//   call_bench [--calls N] [--rows N] [--rss-rows N] [--reps N]
//   call_bench --peak-rss ADDRESS FOLDER ROWS     (the child: one call, prints its peak)
//   call_bench --profile small|plain|compressed [--calls N] [--rows N] [--reps N]
//                   the calls of one part alone, --reps rounds, for a profiler
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/vekVariant.h"
#include "common/config/vekClientCfg.h"
#include "common/data/vekRecordset.h"
#include "common/intf/vekIntf.h"
#include "common/intf/vekIntfWriter.h"
#include "common/remote/vekCallMethod.h"
#include "common/remote/vekClient.h"
#include "common/transport/vekpack.h"
#include "bench/peakrss.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/socket.h"
#include "platform/spawn.h"
#include "platform/system.h"
#include "tools/tillserver/connection.h"

namespace {

using Clock = std::chrono::steady_clock;
using till::TCallHeader;
using till::TvekClientRecordset;
using till::TvekPackage;
using till::TvekPackageReader;
using till::TvekPackageWriter;
using till::TvekRecordset;
using till::Variant;

constexpr double kSmallCallGoal = 1.5;  // x the raw round trip, at most
constexpr double kLargeGoal = 0.5;      // x the raw copy's MB/s, at least
constexpr double kPeakRssGoalMiB = 64.0;

constexpr char kLibrary[] = "lib";
constexpr char kSmallMethod[] = "lib.grupo.metodo";
constexpr char kListMethod[] = "lib.grupo.lista";
constexpr char kBigListMethod[] = "lib.grupo.lista_grande";
// Settings read by the calls: none forced, so REQUESTCOMPRESSION is off unless the folder's
// vekclient.ini turns it on.
constexpr char kNoRegistryKey[] = "SOFTWARE\\till-call-bench-none";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The best (smallest) of the seconds a call or exchange took in several rounds.
struct TBest {
  double wall = 1e300;
  void Keep(double seconds) { wall = std::min(wall, seconds); }
};

class TMeter {
 public:
  TMeter() : start_(Clock::now()) {}
  // Seconds per item since construction.
  double Per(int n) const { return Seconds(Clock::now() - start_) / n; }

 private:
  Clock::time_point start_;
};

[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "call_bench: %s\n", text.c_str());
  std::exit(1);
}

// ---- the method library ---------------------------------------------------------------------

constexpr char kWords[][12] = {"caneta", "caderno", "borracha", "lapis",    "mochila",
                               "regua",  "tesoura", "cola",     "estojo",   "agenda",
                               "grampo", "pasta",   "papel",    "marcador", "apontador"};

// One row of a list result, the same for the same i on every call.
struct TListRow {
  std::int32_t code;
  std::string sku;          // A 12
  std::string description;  // A, variable, 45 to 95 characters
  std::string brand;        // A 20
  double price;             // N, 2 decimals
  std::int32_t stock;       // N
  double valid_until;       // D
  double changed;           // H
  till::TCurrency cost;     // M
  bool active;              // B
  std::string notes;        // A, variable, 20 to 60 characters
};

// The next value of a row's pseudo-random sequence x.
std::uint64_t Next(std::uint64_t& x) {
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return x;
}

// length characters of words from x.
std::string Words(std::uint64_t& x, std::size_t length) {
  std::string text;
  while (text.size() < length) {
    if (!text.empty()) text += ' ';
    text += kWords[Next(x) % std::size(kWords)];
  }
  text.resize(length);
  return text;
}

TListRow MakeListRow(std::uint64_t i) {
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  auto next = [&x] { return Next(x); };
  TListRow r;
  r.code = static_cast<std::int32_t>(i);
  char sku[16];
  std::snprintf(sku, sizeof sku, "SKU%09llu", static_cast<unsigned long long>(i % 1000000000));
  r.sku = sku;
  r.description = Words(x, 45 + next() % 51);
  r.brand = Words(x, 8 + next() % 13);
  r.price = static_cast<double>(next() % 1000000) / 100.0;
  r.stock = static_cast<std::int32_t>(next() % 5000);
  r.valid_until = 45000.0 + static_cast<double>(next() % 2000);
  r.changed = 45000.0 + static_cast<double>(next() % 86400000) / 86400000.0;
  r.cost = till::TCurrency{static_cast<std::int64_t>(next() % 100000000) * 100};
  r.active = (next() & 1) != 0;
  r.notes = Words(x, 20 + next() % 41);
  return r;
}

std::vector<Variant> ListValues(const TListRow& r) {
  return {Variant::FromInteger(r.code),         Variant::FromString(r.sku),
          Variant::FromString(r.description),   Variant::FromString(r.brand),
          Variant::FromFloat(r.price),          Variant::FromInteger(r.stock),
          Variant::FromDateTime(r.valid_until), Variant::FromDateTime(r.changed),
          Variant::FromCurrency(r.cost),        Variant::FromBoolean(r.active),
          Variant::FromString(r.notes)};
}

bool SameListRow(TvekRecordset& rs, const TListRow& r) {
  return rs.GetValue(0).AsInteger() == r.code && rs.GetValue(1).AsString() == r.sku &&
         rs.GetValue(2).AsString() == r.description && rs.GetValue(3).AsString() == r.brand &&
         std::fabs(rs.GetValue(4).AsFloat() - r.price) < 1e-9 &&
         rs.GetValue(5).AsInteger() == r.stock &&
         std::fabs(rs.GetValue(6).AsDateTime() - r.valid_until) < 1e-9 &&
         std::fabs(rs.GetValue(7).AsDateTime() - r.changed) < 1e-9 &&
         rs.GetValue(8).AsCurrency() == r.cost && rs.GetValue(9).AsBoolean() == r.active &&
         rs.GetValue(10).AsString() == r.notes;
}

// The small method's one result row.
std::vector<Variant> SmallValues() {
  return {Variant::FromInteger(4711), Variant::FromString("Maria da Silva"),
          Variant::FromCurrency(till::TCurrency{12345600}), Variant::FromDateTime(46000.5)};
}

till::TVekLibraryModel MakeLibrary() {
  using till::TVekFieldModel;
  till::TVekLibraryModel lib;
  lib.format_version = till::kNewLibraryFormatVersion;
  {
    till::TVekEntryModel& e = lib.entries.emplace_back();
    e.name = "grupo.metodo";
    e.kind = 6;
    e.TypeId = 1;
    e.params.push_back(TVekFieldModel::Make("NAME", 'A', 40));
    e.result.push_back(TVekFieldModel::Make("CODIGO", 'N', 10));
    e.result.push_back(TVekFieldModel::Make("NOME", 'A', 40));
    e.result.push_back(TVekFieldModel::Make("SALDO", 'M', 0));
    e.result.push_back(TVekFieldModel::Make("ATUALIZADO", 'H', 0));
  }
  for (const char* name : {"grupo.lista", "grupo.lista_grande"}) {
    till::TVekEntryModel& e = lib.entries.emplace_back();
    e.name = name;
    e.kind = 6;
    e.TypeId = static_cast<std::uint16_t>(lib.entries.size());
    e.params.push_back(TVekFieldModel::Make("LIMITE", 'N', 10));
    e.result.push_back(TVekFieldModel::Make("CODIGO", 'N', 10));
    e.result.push_back(TVekFieldModel::Make("SKU", 'A', 12));
    e.result.push_back(TVekFieldModel::Make("DESCRICAO", 'A', 0));
    e.result.push_back(TVekFieldModel::Make("MARCA", 'A', 20));
    e.result.push_back(TVekFieldModel::Make("PRECO", 'N', 12, 2));
    e.result.push_back(TVekFieldModel::Make("ESTOQUE", 'N', 10));
    e.result.push_back(TVekFieldModel::Make("VALIDADE", 'D', 0));
    e.result.push_back(TVekFieldModel::Make("ALTERADO", 'H', 0));
    e.result.push_back(TVekFieldModel::Make("CUSTO", 'M', 0));
    e.result.push_back(TVekFieldModel::Make("ATIVO", 'B', 0));
    e.result.push_back(TVekFieldModel::Make("OBS", 'A', 0));
  }
  return lib;
}

// The process's interface registry over the library in folder (written there by the parent),
// with no server to refresh it from and nothing to watch; and the client settings of folder.
void StartLibrary(const std::string& folder) {
  till::StartInterfaces();
  till::TVEKInterfaces& registry = till::TVEKInterfaces::Instance();
  registry.SetServerEnvironment(true);
  registry.SetWatchFiles(false);
  registry.SetProgramFolder(folder + "/");
  till::TvekClientCfg::LoadSettingsFrom(kNoRegistryKey, folder);
}

// REQUESTCOMPRESSION on or off for the calls that follow.
void SetRequestCompression(const std::string& folder, bool on) {
  const std::string ini = plat::JoinPath(folder, till::kSettingsFileName);
  std::ofstream(ini, std::ios::binary | std::ios::trunc)
      << "[CLIENT]\r\n"
      << till::kRequestCompressionKey << "=" << (on ? 1 : 0) << "\r\n";
  till::TvekClientCfg::LoadSettingsFrom(kNoRegistryKey, folder);
  if (till::TvekClientCfg::GetRequestCompression() != on) Fail("REQUESTCOMPRESSION not taken");
}

// A result recordset of method holding rows, as a server holds it before it answers.
std::unique_ptr<TvekRecordset> MakeResult(const std::string& method,
                                          const std::vector<std::vector<Variant>>& rows) {
  auto rs = std::make_unique<TvekRecordset>();
  rs->SetIsResultLayout(true);
  rs->SetTypeName(method);
  for (const auto& row : rows) rs->AppendValues(row);
  return rs;
}

std::unique_ptr<TvekRecordset> MakeListResult(const std::string& method, std::int64_t rows) {
  auto rs = std::make_unique<TvekRecordset>();
  rs->SetIsResultLayout(true);
  rs->SetTypeName(method);
  for (std::int64_t i = 0; i < rows; ++i) {
    rs->AppendValues(ListValues(MakeListRow(static_cast<std::uint64_t>(i))));
  }
  return rs;
}

// ---- recording -------------------------------------------------------------------------------

// What went each way on a connection: the bytes, and each Write on its own (one send each).
struct TTraffic {
  std::string sent;
  std::string received;
  std::vector<std::string> writes;
};

// A connection that passes everything through to inner and, while slot points at a TTraffic,
// keeps there a copy of what went each way.
class TTapConn : public till::TCustomConn {
 public:
  // owned, when given, is inner and goes with the tap.
  TTapConn(till::TCustomConn& inner, std::unique_ptr<till::TCustomConn> owned,
           const std::atomic<TTraffic*>& slot)
      : inner_(inner), owned_(std::move(owned)), slot_(slot) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    const std::int32_t n = inner_.Read(buffer, count);
    TTraffic* traffic = slot_.load();
    if (traffic != nullptr && n > 0) {
      traffic->received.append(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return n;
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    const std::int32_t n = inner_.Write(buffer, count);
    TTraffic* traffic = slot_.load();
    if (traffic != nullptr && n >= 0) {
      traffic->writes.emplace_back(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
      traffic->sent += traffic->writes.back();
    }
    return n;
  }
  void Reconnect() override { inner_.Reconnect(); }
  std::int32_t SetTimeout(std::int32_t ms) override { return inner_.SetTimeout(ms); }
  void Trace(const std::string& text) override { inner_.Trace(text); }

 private:
  till::TCustomConn& inner_;
  std::unique_ptr<till::TCustomConn> owned_;
  const std::atomic<TTraffic*>& slot_;
};

// Calls through pooled connections, each tapped.
class TTapEnv : public till::TRemoteCallEnv {
 public:
  explicit TTapEnv(TTraffic& traffic) : slot_(&traffic) {}
  std::unique_ptr<till::TCustomConn> OpenConnection(const std::string& address) override {
    std::unique_ptr<till::TCustomConn> conn = TRemoteCallEnv::OpenConnection(address);
    till::TCustomConn& inner = *conn;
    return std::make_unique<TTapConn>(inner, std::move(conn), slot_);
  }

 private:
  std::atomic<TTraffic*> slot_;
};

// ---- the server -------------------------------------------------------------------------------

// Answers calls on 127.0.0.1 from a thread per connection, each method from a recordset given
// beforehand (SetAnswer); other methods get tillserver's error reply.  Answers are not to be
// changed while calls run.
class TCallServer {
 public:
  TCallServer() {
    listener_.Reset(plat::CreateTcpSocket());
    plat::SetReuseAddress(listener_.Get(), true);
    if (plat::Bind(listener_.Get(), plat::ParseDottedAddress("127.0.0.1"), 0) != 0 ||
        plat::Listen(listener_.Get(), 8) != 0) {
      Fail("cannot listen on 127.0.0.1");
    }
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~TCallServer() {
    stop_ = true;
    accept_.join();
    for (std::thread& t : workers_) t.join();
  }
  TCallServer(const TCallServer&) = delete;
  TCallServer& operator=(const TCallServer&) = delete;

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(plat::LocalPort(listener_.Get()));
  }
  // The server does not own rows; nullptr takes the answer away.
  void SetAnswer(const std::string& method, TvekRecordset* rows) {
    std::lock_guard lock(answers_mutex_);
    answers_[method] = rows;
  }
  // Calls that ended in an error on the server's side.
  int Failures() const { return failures_.load(); }
  // From now on the traffic of the server's connections goes to traffic too (nullptr: no
  // longer).  The caller keeps traffic alive until then.
  void Tap(TTraffic* traffic) { tap_ = traffic; }
  // Calls answered to their end (the client's "RECVOK" read).
  int CallsServed() const { return calls_served_.load(); }

 private:
  void AcceptLoop() {
    while (!stop_) {
      if (plat::WaitSocket(listener_.Get(), false, 20) <= 0) continue;
      plat::OwnedSocket socket(plat::Accept(listener_.Get(), nullptr, nullptr));
      if (!socket.IsValid()) continue;
      plat::SetNoDelay(socket.Get(), true);
      workers_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  // Requests one after the other until the client closes the connection or the server stops.
  void Serve(plat::OwnedSocket socket) {
    till::tillserver::TServerConn conn(std::move(socket), stop_);
    TTapConn tap(conn, nullptr, tap_);
    // One package for the whole connection: it may then read ahead, the bytes of a request
    // that follows the client's "RECVOK" at once staying in it for the next call.
    TvekPackage package(tap);
    package.SetReadAhead(true);
    try {
      while (!stop_) {
        char signature[till::kSignatureSize];
        if (!package.ReadRaw(signature, till::kSignatureSize, 100)) continue;
        if (std::memcmp(signature, till::kSignatureRequest, till::kSignatureSize) != 0) break;
        ServeCall(package);
        ++calls_served_;
      }
    } catch (const std::exception& e) {
      // A client that goes away (the pool closing at exit, the child ending) ends here too;
      // only a failure inside a call counts.
      if (in_call_) {
        ++failures_;
        std::fprintf(stderr, "server: %s\n", e.what());
      }
    }
    conn.Close();
  }

  void ServeCall(TvekPackage& package) {
    struct TInCall {
      std::atomic<bool>& flag;
      ~TInCall() { flag = false; }
    } in_call{in_call_};
    in_call_ = true;
    TvekPackageReader reader(package);
    TvekPackageWriter writer(package);
    TCallHeader header;
    bool have_header = false;
    std::unique_ptr<TvekRecordset> parameters;
    for (;;) {
      const std::int32_t tag = reader.ReadTag();
      if (tag == till::pack_dt_eof) break;
      if (tag == till::pack_dt_header) {
        std::string text;
        reader.ReadHeaderBody(header, text);
        have_header = true;
      } else if (!have_header) {
        throw till::EPackageError(till::kErrInconsistent);
      } else if (tag == till::pack_dt_text) {
        package.ReadTextBlock();
      } else if ((tag == till::pack_dt_recordset || tag == till::pack_dt_zrecordset) &&
                 !parameters) {
        parameters = std::make_unique<TvekRecordset>();
        parameters->SetFileNameForm(till::TFileNameForm::kRefuse);
        reader.BeginSection(tag);
        try {
          parameters->LoadFromStream(reader, false);
        } catch (...) {
          reader.EndSection();
          throw;
        }
        reader.EndSection();
      } else {
        throw till::EPackageError(till::kErrInconsistent);
      }
    }
    if (!have_header) throw till::EPackageError(till::kErrInconsistent);
    package.SendRecvOK();

    const std::string method = header.MethodName();
    TvekRecordset* rows = nullptr;
    {
      std::lock_guard lock(answers_mutex_);
      const auto answer = answers_.find(method);
      if (answer != answers_.end()) rows = answer->second;
    }
    if (rows != nullptr) {
      TCallHeader reply = header;
      reply.SetStatus(till::kCallStatusLast);
      writer.WriteHeader(reply, "");
      try {
        writer.WriteCommandAsRecordset(rows, false, false);
      } catch (...) {
        writer.EndWrite();
        throw;
      }
    } else {
      const std::string text = till::tillserver::CallErrorText(method);
      writer.WriteHeader(till::tillserver::CallErrorHeader(header), text);
      try {
        writer.WriteText(text);
      } catch (...) {
        writer.EndWrite();
        throw;
      }
    }
    writer.EndWrite();
    package.EndSend();
  }

  plat::OwnedSocket listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> in_call_{false};
  std::atomic<int> failures_{0};
  std::atomic<int> calls_served_{0};
  std::atomic<TTraffic*> tap_{nullptr};
  std::mutex answers_mutex_;
  std::map<std::string, TvekRecordset*> answers_;
  std::thread accept_;
  std::vector<std::thread> workers_;  // touched by the accept thread, then by the destructor
};

// One call: the client's request and the server's reply (without the "RECVOK"s around it),
// and the sends of each side ("RECVOK"s included), as the call made them.
struct TCallBytes {
  std::string request;
  std::string reply;
  std::vector<std::string> client_sends;
  std::vector<std::string> server_sends;
};

template <typename Call>
TCallBytes Record(TCallServer& server, Call call) {
  TTraffic client, peer;
  TTapEnv env(client);
  till::InstallRemoteCallEnv(&env);
  const int served = server.CallsServed();
  server.Tap(&peer);
  call();
  for (int i = 0; i < 1000 && server.CallsServed() == served; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server.Tap(nullptr);
  till::InstallRemoteCallEnv(nullptr);
  const std::size_t ok = till::kRecvOKSize;
  if (client.writes.empty() || client.writes.back() != till::kRecvOK ||
      client.received.compare(0, ok, till::kRecvOK) != 0 || peer.sent != client.received) {
    Fail("the recorded call is not request, RECVOK, reply, RECVOK");
  }
  return {client.sent.substr(0, client.sent.size() - ok), client.received.substr(ok), client.writes,
          peer.writes};
}

// ---- the raw baseline -------------------------------------------------------------------------

bool SendAll(plat::SocketHandle s, const char* p, std::size_t n) {
  while (n > 0) {
    const int sent = plat::Send(s, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Receives n bytes through buffer (overwritten as they come).
bool RecvAll(plat::SocketHandle s, std::vector<char>& buffer, std::size_t n) {
  while (n > 0) {
    const int got = plat::Recv(s, buffer.data(), static_cast<int>(std::min(n, buffer.size())));
    if (got <= 0) return false;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The raw baseline of a call: a peer thread on one kept loopback connection, as the call has a
// pooled connection and a server thread.  In each exchange the client sends the request, the
// peer reads it and sends "RECVOK" and the reply, the client reads both and sends "RECVOK",
// which the peer reads.  as_call: each side cuts what it sends into the sends the call made
// (the zero-byte ones too); else each message goes in one send.
class TRawPeer {
 public:
  TRawPeer(const TCallBytes& bytes, bool as_call) : bytes_(bytes), as_call_(as_call) {
    listener_.Reset(plat::CreateTcpSocket());
    plat::Bind(listener_.Get(), plat::ParseDottedAddress("127.0.0.1"), 0);
    plat::Listen(listener_.Get(), 1);
    peer_ = std::thread([this] { Serve(); });
    client_.Reset(plat::CreateTcpSocket());
    if (plat::Connect(client_.Get(), plat::ParseDottedAddress("127.0.0.1"),
                      plat::LocalPort(listener_.Get())) != 0) {
      Fail("raw connect failed");
    }
    plat::SetNoDelay(client_.Get(), true);
    Exchange();  // the connection and the peer's thread warmed up
  }
  ~TRawPeer() {
    plat::ShutdownSend(client_.Get());
    peer_.join();
  }
  TRawPeer(const TRawPeer&) = delete;
  TRawPeer& operator=(const TRawPeer&) = delete;

  // Seconds per exchange over calls exchanges.
  double Round(int calls) {
    const TMeter meter;
    for (int i = 0; i < calls; ++i) Exchange();
    return meter.Per(calls);
  }

 private:
  bool Send(plat::SocketHandle s, const std::vector<std::string>& pieces, std::size_t count) {
    bool ok = true;
    if (as_call_) {
      for (std::size_t i = 0; i < count; ++i) {
        ok = (pieces[i].empty() ? plat::Send(s, "", 0) == 0
                                : SendAll(s, pieces[i].data(), pieces[i].size())) &&
             ok;
      }
    } else {
      std::string whole;
      for (std::size_t i = 0; i < count; ++i) whole += pieces[i];
      ok = SendAll(s, whole.data(), whole.size());
    }
    return ok;
  }

  void Exchange() {
    const std::vector<std::string>& out = bytes_.client_sends;
    if (!Send(client_.Get(), out, out.size() - 1) ||
        !RecvAll(client_.Get(), buffer_, till::kRecvOKSize + bytes_.reply.size()) ||
        !SendAll(client_.Get(), till::kRecvOK, till::kRecvOKSize)) {
      Fail("raw exchange failed");
    }
  }

  void Serve() {
    plat::OwnedSocket s(plat::Accept(listener_.Get(), nullptr, nullptr));
    plat::SetNoDelay(s.Get(), true);
    std::vector<char> buffer(1 << 16);
    const std::vector<std::string>& out = bytes_.server_sends;
    while (RecvAll(s.Get(), buffer, bytes_.request.size())) {
      if (as_call_) {
        Send(s.Get(), out, out.size());
      } else {
        SendAll(s.Get(), till::kRecvOK, till::kRecvOKSize);
        SendAll(s.Get(), bytes_.reply.data(), bytes_.reply.size());
      }
      if (!RecvAll(s.Get(), buffer, till::kRecvOKSize)) break;
    }
  }

  const TCallBytes& bytes_;
  const bool as_call_;
  plat::OwnedSocket listener_;
  plat::OwnedSocket client_;
  std::thread peer_;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
};

// ---- the calls --------------------------------------------------------------------------------

void CheckSmall(TvekClientRecordset& rs) {
  const std::vector<Variant> want = SmallValues();
  if (rs.RecordCount() != 1 || rs.GetValue(0).AsInteger() != want[0].AsInteger() ||
      rs.GetValue(1).AsString() != want[1].AsString()) {
    Fail("the small call's result differs from the row sent");
  }
}

void CheckList(TvekClientRecordset& rs, std::int64_t rows, const char* what) {
  if (rs.RecordCount() != rows) {
    Fail(std::string(what) + ": " + std::to_string(rs.RecordCount()) + " rows, " +
         std::to_string(rows) + " sent");
  }
  std::vector<std::int64_t> picks;
  for (std::int64_t r = 0; r < rows; r += 997) picks.push_back(r);
  picks.push_back(rows - 1);
  for (const std::int64_t r : picks) {
    rs.GoTo(static_cast<std::int32_t>(r));
    if (!SameListRow(rs, MakeListRow(static_cast<std::uint64_t>(r)))) {
      Fail(std::string(what) + ": row " + std::to_string(r) + " differs from the row sent");
    }
  }
}

std::unique_ptr<TvekClientRecordset> SmallCall(const std::string& address) {
  return till::CallMethod(kSmallMethod, {"NAME"}, address, {"Maria"});
}

std::unique_ptr<TvekClientRecordset> ListCall(const std::string& address, const char* method,
                                              std::int32_t rows) {
  return till::CallMethod(method, {"LIMITE"}, address, {rows});
}

// The cost of one small call, over calls calls.
double SmallCalls(const std::string& address, int calls) {
  std::size_t rows = 0;
  const TMeter meter;
  for (int i = 0; i < calls; ++i) {
    rows += static_cast<std::size_t>(SmallCall(address)->RecordCount());
  }
  const double cost = meter.Per(calls);
  if (rows != static_cast<std::size_t>(calls)) Fail("a small call returned no row");
  return cost;
}

double ListCallCost(const std::string& address, std::int32_t rows) {
  const TMeter meter;
  std::unique_ptr<TvekClientRecordset> rs = ListCall(address, kListMethod, rows);
  const double cost = meter.Per(1);
  if (rs->RecordCount() != rows) Fail("a list call returned " + std::to_string(rs->RecordCount()));
  return cost;
}

// ---- reporting --------------------------------------------------------------------------------

const char* Verdict(bool met) { return met ? "MET" : "MISSED"; }

// ---- peak RSS ---------------------------------------------------------------------------------

int RunPeakRssChild(const std::string& address, const std::string& folder, std::int32_t rows) {
  plat::SocketStartup();
  StartLibrary(folder);
  till::bench::TPeakReport report;
  report.before_kib = till::bench::PeakRssKiB();
  const auto start = Clock::now();
  std::unique_ptr<TvekClientRecordset> rs = ListCall(address, kBigListMethod, rows);
  report.seconds = Seconds(Clock::now() - start);
  report.peak_kib = till::bench::PeakRssKiB();
  report.rows = rs->RecordCount();
  report.bytes = static_cast<long long>(rs->DataStream().Size() + rs->IndexStream().Size());
  till::bench::WritePeakReport(report);
  return rs->RecordCount() == rows ? 0 : 1;
}

bool ReportPeakRss(const char* self, const std::string& address, const std::string& folder,
                   std::int32_t rows) {
  const std::optional<till::bench::TPeakReport> r =
      till::bench::RunPeakChild(self, {"--peak-rss", address, folder, std::to_string(rows)}, 120000);
  if (!r || r->rows != rows) {
    std::printf("peak RSS: the child receiving %d rows failed\n", rows);
    return false;
  }
  if (r->peak_kib < 0) {
    std::printf("peak RSS: this system has no /proc/self/status; not measured\n");
    return true;
  }
  const long peak = r->peak_kib, before = r->before_kib, count = r->rows;
  const long long bytes = r->bytes;
  const double seconds = r->seconds;
  const double peak_mib = peak / 1024.0;
  const bool met = peak_mib < kPeakRssGoalMiB;
  const std::string what = "receive a " + std::to_string(rows) + "-row result, child";
  std::printf("%-42s peak RSS %.1f MiB, goal < %.0f MiB  ratio %.2fx the goal  %s\n", what.c_str(),
              peak_mib, kPeakRssGoalMiB, peak_mib / kPeakRssGoalMiB, Verdict(met));
  std::printf(
      "%-42s %ld rows, %.0f MB stored, %.2f s; the child's peak before the call %.1f "
      "MiB\n",
      "", count, static_cast<double>(bytes) / 1e6, seconds, before / 1024.0);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && !std::strcmp(argv[1], "--peak-rss")) {
    return RunPeakRssChild(argv[2], argv[3], std::atoi(argv[4]));
  }
  int calls = 2000, reps = 5;
  std::int32_t rows = 100000, rss_rows = 1000000;
  std::string profile;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--calls")) calls = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--rows")) rows = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--rss-rows")) rss_rows = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--reps")) reps = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--profile")) profile = argv[i + 1];
  }
  if (!profile.empty() && profile != "small" && profile != "plain" && profile != "compressed") {
    Fail("--profile takes small, plain or compressed, not \"" + profile + "\"");
  }
  plat::SocketStartup();

  const std::string folder = plat::JoinPath(
      plat::TempDirectory(), "call_bench_" + std::to_string(plat::CurrentProcessId()));
  plat::CreateFolder(folder);
  till::WriteLibraryFile(MakeLibrary(), plat::JoinPath(folder, std::string(kLibrary) + ".vek"));
  SetRequestCompression(folder, false);
  StartLibrary(folder);

  TCallServer server;
  const std::string address = server.Address();
  std::unique_ptr<TvekRecordset> small = MakeResult(kSmallMethod, {SmallValues()});
  std::unique_ptr<TvekRecordset> list = MakeListResult(kListMethod, rows);
  server.SetAnswer(kSmallMethod, small.get());
  server.SetAnswer(kListMethod, list.get());

  if (!profile.empty()) {
    if (profile == "compressed") SetRequestCompression(folder, true);
    for (int r = 0; r < reps; ++r) {
      if (profile == "small") {
        SmallCalls(address, calls);
      } else {
        ListCallCost(address, rows);
      }
    }
    std::printf("%s done\n", profile.c_str());
    plat::RemoveTree(folder);
    return server.Failures() == 0 ? 0 : 1;
  }

  bool met = true;

  // 1. Small call: rounds of calls / reps calls each, the call path's and the raw exchange's
  // taking turns, so that both see the same machine.
  const TCallBytes small_bytes = Record(server, [&] { CheckSmall(*SmallCall(address)); });
  const int small_rounds = 4 * reps;
  const int per_round = std::max(1, calls / reps);
  TBest call, raw, raw_as_call;
  SmallCalls(address, 100);  // the pooled connection and the server's thread warmed up
  {
    TRawPeer plain_peer(small_bytes, false), cut_peer(small_bytes, true);
    for (int r = 0; r < small_rounds; ++r) {
      call.Keep(SmallCalls(address, per_round));
      raw.Keep(plain_peer.Round(per_round));
      raw_as_call.Keep(cut_peer.Round(per_round));
    }
  }
  std::printf("small call: CallMethod(\"%s\", {\"NAME\"}, address, {value}), one result row\n",
              kSmallMethod);
  std::printf(
      "  request %zu bytes, reply %zu bytes, and a RECVOK each way; best of %d rounds of "
      "%d calls\n",
      small_bytes.request.size(), small_bytes.reply.size(), small_rounds, per_round);
  {
    const double ratio = call.wall / raw.wall;
    const bool ok = ratio <= kSmallCallGoal;
    met = ok && met;
    std::printf("%-42s %9.1f us  raw ping-pong %7.1f us  ratio %5.2fx  goal <= %.2fx  %s\n",
                "CallMethod, pooled connection", call.wall * 1e6, raw.wall * 1e6, ratio,
                kSmallCallGoal, Verdict(ok));
    const std::string cut = "  raw, cut into the call's sends (" +
                            std::to_string(small_bytes.client_sends.size()) + " and " +
                            std::to_string(small_bytes.server_sends.size()) + ")";
    std::printf("%-42s %9.1f us  raw ping-pong %7.1f us  ratio %5.2fx  (no goal)\n", cut.c_str(),
                raw_as_call.wall * 1e6, raw.wall * 1e6, raw_as_call.wall / raw.wall);
  }

  // 2. Large result, plain and compressed.
  TCallBytes plain_bytes =
      Record(server, [&] { CheckList(*ListCall(address, kListMethod, rows), rows, "plain"); });
  SetRequestCompression(folder, true);
  const TCallBytes z_bytes =
      Record(server, [&] { CheckList(*ListCall(address, kListMethod, rows), rows, "compressed"); });
  const int large_rounds = 2 * reps;
  TBest plain, zipped, copy;
  {
    TRawPeer copy_peer(plain_bytes, false);
    for (int r = 0; r < large_rounds; ++r) {
      SetRequestCompression(folder, false);
      plain.Keep(ListCallCost(address, rows));
      SetRequestCompression(folder, true);
      zipped.Keep(ListCallCost(address, rows));
      copy.Keep(copy_peer.Round(1));
    }
  }
  SetRequestCompression(folder, false);
  const double mb = static_cast<double>(plain_bytes.reply.size()) / 1e6;
  std::printf(
      "\n%d-row result: reply %.1f MB plain, %.1f MB compressed (%.1f bytes a row "
      "plain); best of %d\n",
      rows, mb, static_cast<double>(z_bytes.reply.size()) / 1e6,
      static_cast<double>(plain_bytes.reply.size()) / rows, large_rounds);
  {
    const double ratio = copy.wall / plain.wall;
    const bool ok = ratio >= kLargeGoal;
    met = ok && met;
    std::printf("%-42s %9.1f MB/s  raw copy %9.1f MB/s  ratio %5.2fx  goal >= %.2fx  %s\n",
                "CallMethod into TvekClientRecordset, plain", mb / plain.wall, mb / copy.wall,
                ratio, kLargeGoal, Verdict(ok));
    std::printf("%-42s %9.1f MB/s  raw copy %9.1f MB/s  ratio %5.2fx  (no goal)\n",
                "  the same, REQUESTCOMPRESSION on", mb / zipped.wall, mb / copy.wall,
                copy.wall / zipped.wall);
  }
  plain_bytes = {};

  // 3. Peak RSS of a child receiving a large result.
  std::printf("\n");
  std::fflush(stdout);
  server.SetAnswer(kListMethod, nullptr);
  list.reset();
  std::unique_ptr<TvekRecordset> big = MakeListResult(kBigListMethod, rss_rows);
  server.SetAnswer(kBigListMethod, big.get());
  met = ReportPeakRss(argv[0], address, folder, rss_rows) && met;

  plat::RemoveTree(folder);
  if (server.Failures() != 0) {
    std::printf("the server failed %d calls\n", server.Failures());
    return 1;
  }
  std::printf("\n%s\n", met ? "every goal met" : "goals missed: see bench/README.md");
  return 0;
}
