#pragma once
// Connection streams: a server connection seen as a byte stream.
//
// TCustomConn is the abstract connection stream that the package protocol talks to; it adds
// Reconnect, SetTimeout and a Trace hook after the stream's own virtual operations, and its
// Seek always returns 0 (a connection has no position).  TClientConn implements it over one
// pooled connection of the linkpool library, which the first TClientConn of the process loads
// by name and binds by export name.
//
// Read and Write pass the library's results through unchanged: a byte count, 0, kConnTimedOut
// or kConnLost (include/linkpool.h).  They do not throw.

#include <cstdint>
#include <string>

#include "common/base/rtlstream.h"
#include "linkpool.h"

namespace till {

inline constexpr char kCouldNotLoadLinkpool[] = "Could not load linkpool.dll";
inline constexpr char kCouldNotConnect[] = "N\xE3o foi poss\xEDvel contectar a ";

class TCustomConn : public TStream {
 public:
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  // Closes and reopens the underlying connection.
  virtual void Reconnect() = 0;
  // Sets how long reads may wait, in milliseconds (0: no limit); returns the previous value.
  virtual std::int32_t SetTimeout(std::int32_t milliseconds) = 0;
  // Diagnostic hook for protocol steps; does nothing here.
  virtual void Trace(const std::string& text);
};

// The seven entry points of the connection library, bound by name.
struct TLinkpoolEntries {
  TUseConnFunc UseConn = nullptr;
  TReleaseConnFunc ReleaseConn = nullptr;
  TWriteConnFunc WriteConn = nullptr;
  TReadConnFunc ReadConn = nullptr;
  TSetConnTimeoutFunc SetConnTimeout = nullptr;
  TConnReconnectFunc ConnReconnect = nullptr;
  TConnSetPoolSizeFunc ConnSetPoolSize = nullptr;
};

// Loads and binds the connection library once per process (thread-safe) and returns the
// entries.  When the library cannot be loaded, shows "Could not load linkpool.dll" and ends the
// process with exit code 1.  Every entry the library lacks is a null pointer.
const TLinkpoolEntries& BindLinkpool();

class TClientConn : public TCustomConn {
 public:
  // Acquires a pooled connection to address ("host[:port]").  Throws std::runtime_error
  // "Não foi possível contectar a " + address when none can be had.
  TClientConn(const std::string& address, bool exclusive);
  ~TClientConn() override;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  void Reconnect() override;
  std::int32_t SetTimeout(std::int32_t milliseconds) override;

 private:
  const TLinkpoolEntries& lib_;
  TConnHandle handle_ = nullptr;
};

}  // namespace till
