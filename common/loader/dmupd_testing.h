#pragma once
// A TCustomLoader for tests: Fetch serves files from a map by remote name and fails, cuts,
// corrupts or refuses on demand; every request is recorded.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/loader/dmupd.h"
#include "common/transport/vekpack.h"

namespace till::test {

inline constexpr char kFakeNotFound[] = "Arquivo n\xE3o encontrado no servidor: ";
inline constexpr char kFakeRefused[] = "Arquivo recusado pelo servidor: ";
inline constexpr char kFakeLost[] = "connection lost";
inline constexpr char kFakeNoConnection[] = "no connection";
inline constexpr char kFakeConnectFailed[] = "connect failed";

class TFakeLoader : public TCustomLoader {
 public:
  enum class TFault {
    kCut,      // appends `bytes` bytes of the answer, then fails
    kCorrupt,  // the first byte of the answer is inverted
    kRefuse,   // ERemoteFileError
    kFail,     // fails before any byte arrives
  };
  struct TFaultSpec {
    TFault kind;
    std::int64_t bytes = 0;
  };
  struct TRequest {
    std::string remote_name;
    std::string suffix;
    std::int32_t offset;
  };

  // Files by remote name ("apps\tillprep.exe").
  std::map<std::string, std::string> files;
  // Faults by remote name, one taken per request in order.
  std::map<std::string, std::deque<TFaultSpec>> faults;
  // Connect fails this many times before it succeeds.
  int connect_failures = 0;
  int connects = 0;
  int disconnects = 0;
  std::vector<TRequest> requests;
  // Called by Fetch after recording the request, before anything is appended.
  std::function<void(const TRequest&)> on_fetch;

  bool Connected() const { return connected_; }

  // The steps and helpers the tests drive directly.
  using TCustomLoader::DownloadFile;
  using TCustomLoader::ForceDirs;
  using TCustomLoader::ReaderProgress;
  using TCustomLoader::RunAndWait;

  std::size_t RequestsFor(const std::string& remote_name) const {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(),
                      [&](const TRequest& r) { return r.remote_name == remote_name; }));
  }

  void Connect() override {
    ++connects;
    if (connect_failures > 0) {
      --connect_failures;
      throw std::runtime_error(kFakeConnectFailed);
    }
    connected_ = true;
  }

  void Disconnect() override {
    ++disconnects;
    connected_ = false;
  }

  void Fetch(const std::string& remote_name, const std::string& suffix, TStream& destination,
             std::int32_t start_offset, std::int32_t /*reserved*/) override {
    SetCurrent(remote_name, suffix);
    requests.push_back({remote_name, suffix, start_offset});
    if (on_fetch) on_fetch(requests.back());
    if (!connected_) throw std::runtime_error(kFakeNoConnection);
    DoProgress(remote_name + suffix, 0);

    std::optional<TFaultSpec> fault;
    auto queue = faults.find(remote_name);
    if (queue != faults.end() && !queue->second.empty()) {
      fault = queue->second.front();
      queue->second.pop_front();
    }
    if (fault && fault->kind == TFault::kRefuse) throw ERemoteFileError(kFakeRefused + remote_name);
    if (fault && fault->kind == TFault::kFail) throw std::runtime_error(kFakeLost);
    const auto file = files.find(remote_name);
    if (file == files.end()) throw ERemoteFileError(kFakeNotFound + remote_name);

    const std::string& content = file->second;
    std::string answer = content.substr(
        std::min<std::size_t>(std::size_t(std::max(start_offset, 0)), content.size()));
    if (fault && fault->kind == TFault::kCorrupt && !answer.empty()) answer[0] = char(~answer[0]);
    const bool cut = fault && fault->kind == TFault::kCut;
    if (cut) answer.resize(std::min<std::size_t>(answer.size(), std::size_t(fault->bytes)));

    destination.Seek(0, TSeekOrigin::soEnd);
    const std::size_t half = answer.size() / 2;
    destination.WriteBuffer(answer.data(), std::int32_t(half));
    bool abort = false;
    ReaderProgress(this, 50, abort);
    destination.WriteBuffer(answer.data() + half, std::int32_t(answer.size() - half));
    if (cut) throw std::runtime_error(kFakeLost);
    DoProgress(remote_name + suffix, 100);
  }

 private:
  bool connected_ = false;
};

}  // namespace till::test
