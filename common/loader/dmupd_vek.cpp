// TvekLoader: the module loader's transfer over the package protocol.
#include <algorithm>
#include <cstring>
#include <exception>

#include "common/base/coding.h"
#include "common/loader/dmupd.h"
#include "common/config/vekClientCfg.h"
#include "common/transport/vekpack.h"

namespace till {

TFileRequestBlock MakeFileTransferRequest(std::string_view remote_name, std::int32_t start_offset) {
  TFileRequestBlock block{};
  const std::size_t n = std::min(remote_name.size(), kFileTransferNameMax);
  block[0] = kFileTransferCommand;
  block[1] = static_cast<std::uint8_t>(n);
  std::memcpy(block.data() + 2, remote_name.data(), n);
  EncodeInt32(block.data() + kFileTransferOffsetAt, start_offset);
  return block;
}

std::string TvekLoader::ServerAddress() const {
  return server_address_ ? *server_address_ : TvekClientCfg::GetServerAddress();
}

void TvekLoader::Connect() { SetConnection(std::make_unique<TClientConn>(ServerAddress(), false)); }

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
      writer.WriteFileRequest(MakeFileTransferRequest(remote_name, start_offset));
      destination.Seek(0, TSeekOrigin::soEnd);
      std::int32_t value = 0;
      std::int32_t size = 0;
      reader.ReceiveFile(destination, value, size, true);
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
