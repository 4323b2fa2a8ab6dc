/*
 * Takes framed text requests apart, forms the replies and serves the exchange over UDP. A datagram
 * read by a TUdpLocator thread goes to TLocatorService::Answer, which parses it, compares the
 * query word and formats the reply; the fault plan can then drop or delay that reply before it is
 * sent. The stop flag must be set before Join or the destructor runs, because the receive loops
 * end on nothing else.
 */
#include "tools/tillserver/locator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tools/tillserver/faults.h"
#include "tools/tillserver/log.h"

namespace till::tillserver {
namespace {

// A thread on an idle socket looks at the stop flag this often, which bounds how long Join waits
// for it.
constexpr int kPollSliceMs = 50;

}  // namespace

bool SleepUnlessStopped(std::int64_t ms, const std::atomic<bool>& stop) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // The flag is tested before the time, so a set flag gives false even when ms is 0 or the time
    // has just run out.
    if (stop.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    // A sleep of 50 ms runs as slices of about 20, 20 and 10.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
  }
}

std::optional<TLocatorRequest> ParseLocatorRequest(std::string_view text) {
  const std::string_view open = kLocatorCommandOpen;
  const std::string_view end = kLocatorEnd;
  // The length test keeps the two marks from sharing a '#': "#COMMAND#END#" begins and ends
  // correctly but has 13 characters where 9 + 5 = 14 are needed.
  if (text.size() < open.size() + end.size() || !text.starts_with(open) || !text.ends_with(end)) {
    return std::nullopt;
  }
  std::string_view inner = text.substr(open.size(), text.size() - open.size() - end.size());
  TLocatorRequest request;
  const std::size_t first = inner.find(' ');
  request.query_word = std::string(inner.substr(0, first));
  if (first != std::string_view::npos) {
    inner.remove_prefix(first + 1);
    // Only two spaces split, so rest keeps later ones: "Q lib a b" gives "Q", "lib" and "a b". Two
    // spaces in a row give an empty library.
    const std::size_t second = inner.find(' ');
    request.library = std::string(inner.substr(0, second));
    if (second != std::string_view::npos) request.rest = std::string(inner.substr(second + 1));
  }
  return request;
}

std::string FormatLocatorReply(std::string_view address, std::optional<std::int32_t> lifetime_ms) {
  std::string reply = std::string(kLocatorResponseOpen) + kLocatorReplyWord + " " +
                      std::string(address) + kLocatorEnd;
  if (lifetime_ms) {
    char digits[16];
    // Padding keeps the suffix at a fixed length: 1500 becomes "001500". A lifetime above 999999
    // would take a seventh digit and break it.
    std::snprintf(digits, sizeof digits, "%06d", static_cast<int>(*lifetime_ms));
    reply += kLocatorTimeoutMark;
    reply += digits;
    reply += kLocatorTimeoutEnd;
  }
  return reply;
}

std::string TLocatorService::Answer(std::string_view request, std::string& library) const {
  // Cleared first, so a request that is not answered does not leave the library of an earlier call
  // behind.
  library.clear();
  const auto parsed = ParseLocatorRequest(request);
  if (!parsed || parsed->query_word != kLocatorQueryWord) return {};
  library = parsed->library;
  return FormatLocatorReply(announce_, lifetime_ms_);
}

// ---- TUdpLocator ----------------------------------------------------------------------------

TUdpLocator::TUdpLocator(const TLocatorService& service, TFaultSet& faults, TLog& log,
                         const std::atomic<bool>& stop)
    : service_(service), faults_(faults), log_(log), stop_(stop) {}

// Destroying a joinable std::thread terminates the program, so the threads are joined here even
// when the owner did not call Join.
TUdpLocator::~TUdpLocator() { Join(); }

std::optional<std::string> TUdpLocator::Start(std::uint32_t addr, std::uint16_t port,
                                              std::uint32_t broadcast) {
  socket_.Reset(plat::CreateUdpSocket());
  if (!socket_.IsValid() || plat::Bind(socket_.Get(), addr, port) != 0) {
    // Read before Join, since closing the socket could replace the last error.
    const int err = plat::LastSocketError();
    Join();
    return "cannot bind UDP " + plat::FormatDottedAddress(addr) + ":" + std::to_string(port) +
           ": " + plat::SocketErrorText(err);
  }
  plat::SetBroadcast(socket_.Get(), true);
  if (broadcast != 0) {
    broadcast_socket_.Reset(plat::CreateUdpSocket());
    if (!broadcast_socket_.IsValid() || plat::Bind(broadcast_socket_.Get(), broadcast, port) != 0) {
      log_.Line("UDP broadcast " + plat::FormatDottedAddress(broadcast) + ":" +
                std::to_string(port) +
                " not available: " + plat::SocketErrorText(plat::LastSocketError()));
      // The invalid socket is what keeps the second thread from starting and makes
      // ListensOnBroadcast false.
      broadcast_socket_.Reset();
    }
  }
  threads_.emplace_back([this] { Run(socket_.Get()); });
  if (broadcast_socket_.IsValid()) {
    threads_.emplace_back([this] { Run(broadcast_socket_.Get()); });
  }
  return std::nullopt;
}

void TUdpLocator::Join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Closed only after the threads have ended, because Run works on the raw handles.
  socket_.Reset();
  broadcast_socket_.Reset();
}

void TUdpLocator::Run(plat::SocketHandle socket) {
  // The extra byte tells a datagram over the limit from one of exactly 1024 bytes, which would
  // otherwise look the same once cut.
  std::string buffer(kMaxLocatorDatagram + 1, '\0');
  while (!stop_.load()) {
    const int ready = plat::WaitSocket(socket, false, kPollSliceMs);
    if (ready <= 0) {
      // A failing wait may return at once; the pause keeps the loop from spinning.
      if (ready < 0) SleepUnlessStopped(kPollSliceMs, stop_);
      continue;
    }
    std::uint32_t from = 0;
    std::uint16_t from_port = 0;
    const int n =
        plat::RecvFrom(socket, buffer.data(), static_cast<int>(buffer.size()), &from, &from_port);
    // Errors such as a port-unreachable report of an earlier reply are not about this server.
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxLocatorDatagram) continue;
    const std::string_view request(buffer.data(), static_cast<std::size_t>(n));
    std::string library;
    std::string reply = service_.Answer(request, library);
    const std::string peer = plat::FormatDottedAddress(from) + ":" + std::to_string(from_port);
    const TFaultPlan plan = faults_.Plan(TRequestKind::kLocatorUdp, library);
    // Logged before the reply is dropped or delayed, so refused and unanswered requests show too.
    log_.Line(peer + " UDP locator '" + LogName(request) + "'" +
              (reply.empty() ? ": not answered" : ": " + service_.Announce()) +
              (plan.Any() ? " [" + plan.Describe() + "]" : ""));
    if (reply.empty() || plan.refuse) continue;
    // The delay holds up this socket's thread, so later datagrams on the same socket wait behind
    // it.
    if (plan.delay_ms > 0 && !SleepUnlessStopped(plan.delay_ms, stop_)) break;
    plat::SendTo(socket_.Get(), reply.data(), static_cast<int>(reply.size()), from, from_port);
  }
}

}  // namespace till::tillserver
