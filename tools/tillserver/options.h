#pragma once
// The command line of tillserver.  HelpText() is the reference for every option; docs/tillserver.md
// repeats it with examples.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace till::tillserver {

inline constexpr std::uint16_t kDefaultPort = 6015;
inline constexpr int kDefaultMaxConnections = 64;
inline constexpr int kMaxMaxConnections = 1000;
inline constexpr std::int32_t kDefaultIdleTimeoutMs = 60000;
inline constexpr std::int32_t kDefaultIoTimeoutMs = 30000;
inline constexpr std::int32_t kDefaultRequestTimeoutMs = 120000;
inline constexpr int kDefaultMaxSections = 256;
inline constexpr std::int64_t kDefaultMaxRequestBytes = 512 * 1024 * 1024;
inline constexpr std::int64_t kMinMaxRequestBytes = 1024;
inline constexpr int kDefaultMaxPerAddress = 16;
inline constexpr std::int32_t kDefaultKeepAliveIntervalMs = 1000;
inline constexpr std::int32_t kMaxLocatorTimeoutMs = 999999;  // six digits on the wire
inline constexpr int kMaxKeepAlives = 100000;

struct TServerOptions {
  std::string root;                      // --root (required)
  std::string methods;                   // --methods; empty: calls get an error reply
  std::uint16_t port = kDefaultPort;     // --port; 0 picks a free port
  std::string listen = "127.0.0.1";      // --listen, a dotted IPv4 address
  std::string announce;                  // --announce; empty: derived from listen and port
  std::optional<std::string> broadcast;  // --broadcast; nothing: derived from listen
  int max_connections = kDefaultMaxConnections;
  int max_per_address = kDefaultMaxPerAddress;  // connections from one client address at once
  std::int32_t idle_timeout_ms = kDefaultIdleTimeoutMs;
  std::int32_t io_timeout_ms = kDefaultIoTimeoutMs;
  // Reading one request, from the end of its signature to its last byte: at most this long, at
  // most this many sections (a call's header included) and this many bytes.
  std::int32_t request_timeout_ms = kDefaultRequestTimeoutMs;
  int max_sections = kDefaultMaxSections;
  std::int64_t max_request_bytes = kDefaultMaxRequestBytes;
  bool generate_upd = false;
  std::optional<std::int32_t> locator_timeout_ms;
  int keepalives = 0;
  std::int32_t keepalive_interval_ms = kDefaultKeepAliveIntervalMs;
  std::vector<std::string> faults;  // --fault, in order, checked by ParseFaultRule
  bool no_udp = false;
  bool verbose = false;
  bool help = false;
  // Not an option: with verbose, the log lines (without "tillserver: ") go here instead of to
  // standard error.  For tests and programs that run the server in-process.  Called from the
  // server's threads, one line at a time.
  std::function<void(const std::string&)> log_sink;
};

// Parses the arguments after the program name.  Options take their value as the next argument
// or after "=" (--port=0).  Returns an error text for the command line, or nothing with out
// filled in.  With --help nothing else is checked (not even --root).
std::optional<std::string> ParseOptions(const std::vector<std::string_view>& args,
                                        TServerOptions& out);

// The --help text.
std::string HelpText();

}  // namespace till::tillserver
