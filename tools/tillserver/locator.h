#pragma once
// The locator of tillserver: which server implements a method library.
//
// Messages (plain text, the same framing over TCP and UDP):
//
// | message              | form                                                          |
// |----------------------|---------------------------------------------------------------|
// | request over TCP     | "#COMMAND#" query " " server-as-listed-by-the-client "#END#"   |
// |   (after "VELS", as a pack_dt_text section)                                          |
// | request over UDP     | "#COMMAND#" query "#END#", one datagram                       |
// | reply                | "#RESPONSE#" word " " address "#END#" [suffix]               |
// | suffix (optional)    | "#TIMEOUT" + lifetime in ms as six digits + "#" (15 bytes)   |
//
// A query is "SERVER_IMPLEMENTS_LIBRARY_3 <library>".  tillserver answers every such query, for
// any library name, with the word "SERVER" and its announced address; over TCP any other
// request gets an empty reply text (the client then asks its next locator), over UDP none.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace till::tillserver {

class TFaultSet;
class TLog;

inline constexpr char kLocatorCommandOpen[] = "#COMMAND#";
inline constexpr char kLocatorResponseOpen[] = "#RESPONSE#";
inline constexpr char kLocatorEnd[] = "#END#";
inline constexpr char kLocatorQueryWord[] = "SERVER_IMPLEMENTS_LIBRARY_3";
inline constexpr char kLocatorReplyWord[] = "SERVER";
inline constexpr char kLocatorTimeoutMark[] = "#TIMEOUT";
inline constexpr char kLocatorTimeoutEnd = '#';
inline constexpr std::size_t kLocatorTimeoutDigits = 6;
inline constexpr std::size_t kLocatorSuffixSize = 15;
static_assert(sizeof kLocatorTimeoutMark - 1 + kLocatorTimeoutDigits + 1 == kLocatorSuffixSize);
// Datagrams longer than this are not locator requests and are dropped.
inline constexpr std::size_t kMaxLocatorDatagram = 1024;

// A request taken apart: the text between "#COMMAND#" and "#END#" split at its first two spaces.
struct TLocatorRequest {
  std::string query_word;  // "SERVER_IMPLEMENTS_LIBRARY_3"
  std::string library;     // the library asked for
  std::string rest;        // over TCP: the server as the client listed it
};

// Nothing when the text is not framed by "#COMMAND#" and "#END#".
std::optional<TLocatorRequest> ParseLocatorRequest(std::string_view text);

// "#RESPONSE#SERVER " + address + "#END#", with the "#TIMEOUT" suffix when a lifetime is given.
// REQUIRES: 0 <= *lifetime_ms <= 999999.
std::string FormatLocatorReply(std::string_view address, std::optional<std::int32_t> lifetime_ms);

// The answers of one server.  Immutable, so thread-safe.
class TLocatorService {
 public:
  TLocatorService(std::string announce, std::optional<std::int32_t> lifetime_ms)
      : announce_(std::move(announce)), lifetime_ms_(lifetime_ms) {}

  const std::string& Announce() const { return announce_; }

  // The reply to a request text, empty when it is not answered.  library receives the library
  // asked for (empty when the text is not a query), for faults and logs.
  std::string Answer(std::string_view request, std::string& library) const;

 private:
  std::string announce_;
  std::optional<std::int32_t> lifetime_ms_;
};

// Answers locator requests that arrive as UDP datagrams: on the server's own address, and on a
// broadcast address when one is given.  Replies always leave from the socket on the server's
// own address, to the sender of the request.  One thread per socket; threads poll stop.
class TUdpLocator {
 public:
  TUdpLocator(const TLocatorService& service, TFaultSet& faults, TLog& log,
              const std::atomic<bool>& stop);
  ~TUdpLocator();
  TUdpLocator(const TUdpLocator&) = delete;
  TUdpLocator& operator=(const TUdpLocator&) = delete;

  // Binds addr:port (required; an error text when it fails) and broadcast:port (when broadcast
  // is not 0; a failure only turns it off and is logged), then starts the threads.
  std::optional<std::string> Start(std::uint32_t addr, std::uint16_t port, std::uint32_t broadcast);
  // Joins the threads (after stop was set) and closes the sockets.  Idempotent.
  void Join();
  bool ListensOnBroadcast() const { return broadcast_socket_.IsValid(); }

 private:
  void Run(plat::SocketHandle socket);

  const TLocatorService& service_;
  TFaultSet& faults_;
  TLog& log_;
  const std::atomic<bool>& stop_;
  plat::OwnedSocket socket_;
  plat::OwnedSocket broadcast_socket_;
  std::vector<std::thread> threads_;
};

// Sleeps for ms milliseconds in short slices; returns false early when stop is set.
bool SleepUnlessStopped(std::int64_t ms, const std::atomic<bool>& stop);

}  // namespace till::tillserver
