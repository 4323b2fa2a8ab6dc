// TvekLoader: the module loader's transfer over the package protocol.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/config/vekClientCfg.h"
#include "common/loader/dmupd.h"
#include "common/loader/filerequest.h"
#include "common/loader/upddescriptor.h"
#include "common/transport/vekpack.h"

namespace till {

namespace {

// Passes a descriptor's bytes on to its destination and refuses them once they pass
// kMaxDescriptorSize, so that an answer too large to be taken is cut off before it fills the
// disk.
class TDescriptorSink : public TStream {
 public:
  TDescriptorSink(TStream& destination, std::string name)
      : destination_(destination), name_(std::move(name)) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    return destination_.Read(buffer, count);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    const std::int64_t at = destination_.Seek(0, TSeekOrigin::soCurrent);
    if (count > 0 && at + count > static_cast<std::int64_t>(kMaxDescriptorSize)) {
      throw EUpdDescriptorError(kErrDescriptorTooLarge + name_);
    }
    return destination_.Write(buffer, count);
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    return destination_.Seek(offset, origin);
  }

 private:
  TStream& destination_;
  std::string name_;
};

}  // namespace

std::string TvekLoader::ServerAddress() const {
  return server_address_ ? *server_address_ : TvekClientCfg::GetServerAddress();
}

void TvekLoader::Connect() {
  const std::string address = ServerAddress();
  const std::vector<std::string> servers = SplitServerList(address);
  // No address at all: the connection's own error says so.
  if (servers.empty()) {
    SetConnection(std::make_unique<TClientConn>(address, false));
    return;
  }
  std::exception_ptr error;
  for (const std::string& server : servers) {
    try {
      SetConnection(std::make_unique<TClientConn>(server, false));
      return;
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  // None connected: the first server's error, as the locator reports it.
  std::rethrow_exception(error);
}

void TvekLoader::Disconnect() { SetConnection(nullptr); }

void TvekLoader::Fetch(const std::string& remote_name, const std::string& suffix,
                       TStream& destination, std::int32_t start_offset, std::int32_t /*reserved*/) {
  SetCurrent(remote_name, suffix);
  TCustomConn* conn = Connection();
  if (conn == nullptr) {
    throw ENoConnectionError(ConnectError().empty() ? kErrNoConnection : ConnectError());
  }
  const std::string shown = remote_name + suffix;
  const std::int32_t previous_timeout = conn->SetTimeout(kFetchTimeoutMs);
  std::exception_ptr error;
  try {
    TvekPackage package(*conn);
    TvekPackageWriter writer(package);
    TvekPackageReader reader(package);
    try {
      DoProgress(shown, 0);
      // Descriptors report only the 0 and 100 around the transfer.
      if (!IsDescriptorName(remote_name)) {
        reader.OnProgress = [this](void* sender, std::int32_t percent, bool& abort) {
          ReaderProgress(sender, percent, abort);
        };
      }
      writer.WriteFileRequest(TFileRequest{kFileCommandSend, remote_name, start_offset}.Encode());
      destination.Seek(0, TSeekOrigin::soEnd);
      std::int32_t value = 0;
      std::int32_t size = 0;
      if (IsDescriptorName(remote_name)) {
        TDescriptorSink sink(destination, remote_name);
        reader.ReceiveFile(sink, value, size, true);
      } else {
        reader.ReceiveFile(destination, value, size, true);
      }
    } catch (...) {
      error = std::current_exception();
    }
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  conn->SetTimeout(previous_timeout);
  if (!error) {
    DoProgress(shown, 100);
    return;
  }
  try {
    DoProgress(shown, 100);
  } catch (...) {
    // The transfer's own error is the one that counts.
  }
  try {
    conn->Reconnect();
  } catch (...) {
  }
  std::rethrow_exception(error);
}

}  // namespace till
