#pragma once
// Test helpers for remote calls: a server on 127.0.0.1 that answers one call by the package
// protocol as a script says, and a call environment whose waits are short and whose locator,
// activity registry and connections can be watched.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/data/vekRecordset.h"
#include "common/data/vekRecordset_testing.h"
#include "common/remote/vekClient.h"
#include "common/transport/vekpack.h"
#include "platform/socket.h"
#include "tools/tillserver/connection.h"

namespace till::test {

// One reply group of the script.
struct TReplyGroup {
  std::uint8_t status = kCallStatusLast;
  std::string error_text;  // status 2
  // Rows of the result (status other than 2 and 3), appended with AppendValues.
  std::vector<std::vector<Variant>> rows;
};

// What the server does with the one call it serves.
struct TServerScript {
  std::int32_t keep_alives = 0;
  std::int32_t keep_alive_gap_ms = 0;  // before each keep-alive
  std::int32_t delay_ms = 0;  // before the answer (after the keep-alives)
  std::vector<TReplyGroup> groups{TReplyGroup{}};
  std::int32_t end_tag = pack_dt_eof;
  // The connection closes after this many bytes of the answer (after "RECVOK"); -1: never.
  std::int64_t cut_after = -1;
  // "VEKC" instead of an answer.
  bool send_close = false;
};

// What the server saw.
struct TServerLog {
  TCallHeader request;
  std::string context_text;
  std::int32_t section_tag = 0;  // the tag of the parameter section
  std::vector<std::vector<Variant>> parameters;
  std::vector<std::string> parameter_fields;
  std::int32_t alive_replies = 0;
  bool recvok = false;
  std::string failure;  // what broke the script
};

// The result layout the server sends: r_code N, r_name A.
inline std::unique_ptr<TVEKSymbolDefs> ResultLayout(const std::string& method) {
  return Layout({{"r_code", 'N'}, {"r_name", 'A', 40}}, method);
}

class TFakeCallServer {
 public:
  explicit TFakeCallServer(TServerScript script) : script_(std::move(script)) {
    plat::SocketStartup();
    // A port of its own: the connection pool keeps an idle connection to every address it
    // served, and hands it out again to a call to the same address text without noticing that
    // the server behind it has gone.  A server on a port an earlier one of this process had
    // would see that call arrive on a connection of its own, opened when the stale one failed,
    // without "VEK1", while the client waited out its time-out.
    for (;;) {
      listener_.Reset(plat::CreateTcpSocket());
      if (plat::Bind(listener_.Get(), plat::ParseDottedAddress("127.0.0.1"), 0) != 0) std::abort();
      if (ClaimPort(plat::LocalPort(listener_.Get()))) break;
    }
    if (plat::Listen(listener_.Get(), 4) != 0) std::abort();
    thread_ = std::thread([this] { Serve(); });
  }
  ~TFakeCallServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  TFakeCallServer(const TFakeCallServer&) = delete;
  TFakeCallServer& operator=(const TFakeCallServer&) = delete;

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(plat::LocalPort(listener_.Get()));
  }
  // Waits for the script to end (at most a few seconds) and returns what the server saw.
  TServerLog Finish() {
    for (int i = 0; i < 500 && !done_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  // True the first time port is seen in this process.
  static bool ClaimPort(std::uint16_t port) {
    static std::mutex lock;
    static std::set<std::uint16_t> claimed;
    std::lock_guard hold(lock);
    return claimed.insert(port).second;
  }

  void Serve() {
    plat::OwnedSocket socket;
    while (!stop_) {
      if (plat::WaitSocket(listener_.Get(), false, 20) <= 0) continue;
      std::uint32_t addr = 0;
      std::uint16_t port = 0;
      socket.Reset(plat::Accept(listener_.Get(), &addr, &port));
      if (socket.IsValid()) break;
    }
    if (!socket.IsValid()) return;
    tillserver::TServerConn conn(std::move(socket), stop_);
    TServerLog log;
    try {
      RunScript(conn, log);
    } catch (const std::exception& e) {
      log.failure = e.what();
    }
    {
      std::lock_guard lock(mutex_);
      log_ = log;
    }
    done_ = true;
    // Keep the connection until the test is done with it.
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void RunScript(tillserver::TServerConn& conn, TServerLog& log) {
    TvekPackage package(conn);
    if (package.ReadSignature(5000) != kSigRequest) throw std::runtime_error("no VEK1");
    TvekPackageReader reader(package);
    if (!reader.NextHeader()) throw std::runtime_error("no header");
    reader.ReadHeader(log.request, log.context_text);
    // The parameter section, read by hand to see its tag.
    TvekRecordset received;
    received.SetFileNameForm(TFileNameForm::kRefuse);
    log.section_tag = reader.ReadTag();
    reader.BeginSection(log.section_tag);
    received.LoadFromStream(reader, false);
    reader.EndSection();
    reader.EndRead();
    for (std::int32_t i = 0; i < received.FieldCount(); ++i) {
      log.parameter_fields.push_back(received.FieldDef(i).Name());
    }
    for (received.First(); !received.Eof(); received.Next()) {
      std::vector<Variant> row;
      for (std::int32_t i = 0; i < received.FieldCount(); ++i) row.push_back(received.GetValue(i));
      log.parameters.push_back(row);
    }
    package.ExpectInt(pack_dt_eof);
    package.WriteRaw(kRecvOK, kRecvOKSize, 0);
    package.Flush(0);

    for (std::int32_t i = 0; i < script_.keep_alives; ++i) {
      Sleep(script_.keep_alive_gap_ms);
      package.SendKeepAlive();
      package.ExpectInt(pack_dt_alive);
      ++log.alive_replies;
    }
    Sleep(script_.delay_ms);
    if (script_.send_close) {
      package.SendSignature(kSigClose);
      return;
    }
    if (script_.cut_after >= 0) conn.ArmCut(script_.cut_after);
    TvekPackageWriter writer(package);
    for (const TReplyGroup& group : script_.groups) {
      TCallHeader header = log.request;
      header.SetStatus(group.status);
      writer.WriteHeader(header, "ctx");
      if (group.status == kCallStatusErrorText) {
        writer.WriteText(group.error_text);
      } else if (group.status != kCallStatusNothing) {
        // Compressed (pack_dt_zrecordset) when the request was.
        TvekRecordset result;
        result.SetDefs(ResultLayout(log.request.MethodName()));
        for (const auto& row : group.rows) result.AppendValues(row);
        writer.WriteCommandAsRecordset(&result, true, false);
      }
      writer.EndWrite();
    }
    if (script_.end_tag == pack_dt_eof) {
      package.EndSend();  // pack_dt_eof, then the client's "RECVOK"
    } else {
      package.WriteInt(script_.end_tag);
      char ack[kRecvOKSize];
      if (!package.ReadRaw(ack, kRecvOKSize, 5000) ||
          std::string(ack, kRecvOKSize) != kRecvOK) {
        throw std::runtime_error("no RECVOK");
      }
    }
    log.recvok = true;
  }

  // Sleeps ms, or less when the test ends.
  void Sleep(std::int32_t ms) {
    for (std::int32_t slept = 0; slept < ms && !stop_; slept += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  TServerScript script_;
  plat::OwnedSocket listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  TServerLog log_;
  std::thread thread_;
};

// Short waits, a watched locator and activity registry, connections that can be refused.
class TTestCallEnv : public TRemoteCallEnv {
 public:
  std::string LocateServer(const std::string& service) override {
    located.push_back(service);
    if (address.empty()) return TRemoteCallEnv::LocateServer(service);
    return address;
  }
  void ForgetServer(const std::string& service) override { forgotten.push_back(service); }
  std::int32_t AddActivity(const std::string& text) override {
    activities.push_back(text);
    return 7;
  }
  std::int32_t ActivityPercent(std::int32_t) override { return stored_percent; }
  void UpdateActivity(std::int32_t, std::int32_t percent) override {
    updates.push_back(percent);
    stored_percent = percent;
  }
  void FinishActivity(std::int32_t number) override { finished.push_back(number); }
  std::string ProcessContextText() override { return context_text; }
  std::unique_ptr<TCustomConn> OpenConnection(const std::string& to) override {
    ++connect_attempts;
    if (refuse) throw std::runtime_error(kCouldNotConnect + to);
    return TRemoteCallEnv::OpenConnection(to);
  }
  TRemoteCallTimings Timings() override { return timings; }

  std::string address;  // what the locator answers (empty: the default locator)
  bool refuse = false;
  std::string context_text;
  TRemoteCallTimings timings{600, 300, 50, 1000, 30000};
  std::int32_t stored_percent = 0;
  std::int32_t connect_attempts = 0;
  std::vector<std::string> located, forgotten, activities;
  std::vector<std::int32_t> updates, finished;
};

}  // namespace till::test
