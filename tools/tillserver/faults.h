#pragma once
// Fault injection: rules given with --fault that make tillserver misbehave on purpose, so that
// tests can watch clients cope.
//
// Syntax of one rule, fields separated by ':':
//
//   cut:TARGET:BYTES[:COUNT]       send only BYTES bytes of the answer, then close the connection
//   delay:TARGET:MS[:COUNT]        wait MS milliseconds before answering
//   refuse:TARGET[:COUNT]          refuse the request (see below)
//   corrupt:TARGET[:COUNT]         invert bytes of the file data that is sent
//   keepalive-only:TARGET[:COUNT]  answer a remote call with keep-alives only, never the answer
//
// COUNT, when given (1 or more), limits the rule to the first COUNT requests it matches; without
// it the rule applies to every matching request.  The counters are per rule and shared by all
// connections.
//
// TARGET selects requests: a file name as requested ("apps\tillprep.exe"), a remote method
// name ("varanthus.eventos.lista_vendas") or a located library name ("varanthus"), compared
// without regard to ASCII case, "/" equal to "\", with the wildcards "*" (any run of characters)
// and "?" (one character); or one of the kinds "@file", "@call", "@locator" for every request
// of that kind.  "*" alone matches every request.
//
// What each fault does to each kind of request (file request "VEFT", remote call "VEK1",
// locator query over TCP "VELS" or as a UDP datagram):
//
//   cut             file, call, TCP locator: the answer is sent up to BYTES bytes, counted on
//                   the wire from the first byte after the request was read (a call's answer
//                   starts with "RECVOK"), then the connection is closed; an answer of BYTES
//                   bytes or fewer goes out whole and the connection is closed after it.
//                   UDP locator: not applied.
//   delay           file, TCP and UDP locator: before the answer.  Call: after "RECVOK",
//                   before the keep-alives and the answer.
//   refuse          file: pack_dt_text "Arquivo recusado pelo servidor: " + name.  Call: the six
//                   bytes "REFUSE" instead of "RECVOK", then the connection is closed.  TCP
//                   locator: an empty reply text.  UDP locator: no reply.
//   corrupt         file only: inverts the first byte of the file data sent and every 4096th
//                   byte after it; the count and the length stay right.
//   keepalive-only  call only: after "RECVOK", a "VEKF" every keep-alive interval (each
//                   answered by the client with 1007) until the client or the server ends the
//                   connection; the answer never comes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace till::tillserver {

enum class TRequestKind { kFile, kCall, kLocatorTcp, kLocatorUdp };

enum class TFaultKind { kCut, kDelay, kRefuse, kCorrupt, kKeepAliveOnly };

// One rule.  Rules are created by ParseFaultRule and shared by the connection threads; Claim is
// the only member that changes state.
class TFaultRule {
 public:
  TFaultKind Kind() const { return kind_; }
  const std::string& Target() const { return target_; }
  // BYTES of cut, MS of delay; 0 for the other kinds.
  std::int64_t Amount() const { return amount_; }
  // 0: unlimited.
  std::int64_t Count() const { return count_; }
  // The original text, for logs.
  const std::string& Spec() const { return spec_; }

  // True when the rule's fault exists for the kind of request and its target matches name.
  bool Matches(TRequestKind kind, std::string_view name) const;
  // Takes one of the COUNT uses; false once they are used up.  Thread-safe: of many threads
  // that claim at once, exactly COUNT succeed.
  bool Claim();
  // Uses taken so far.
  std::int64_t Claimed() const { return claimed_.load(); }

 private:
  friend std::optional<std::string> ParseFaultRule(std::string_view, std::unique_ptr<TFaultRule>&);

  TFaultKind kind_ = TFaultKind::kDelay;
  std::string target_;
  std::int64_t amount_ = 0;
  std::int64_t count_ = 0;
  std::string spec_;
  std::atomic<std::int64_t> claimed_{0};
};

// Parses one rule.  Returns an error text (English, for the command line) or nothing, storing
// the rule in out.
std::optional<std::string> ParseFaultRule(std::string_view spec, std::unique_ptr<TFaultRule>& out);

// True when target (a TARGET of the syntax above, kinds excluded) matches name.
bool TargetMatches(std::string_view target, std::string_view name);

// What the rules do to one request; made once per request by TFaultSet::Plan.
struct TFaultPlan {
  std::optional<std::int64_t> cut_after;  // bytes of the answer before the connection is closed
  std::int64_t delay_ms = 0;
  bool refuse = false;
  bool corrupt = false;
  bool keepalive_only = false;

  bool Any() const { return cut_after || delay_ms > 0 || refuse || corrupt || keepalive_only; }
  // "cut after 100 bytes, delay 50 ms", for logs.
  std::string Describe() const;
};

// All rules of a server.  Thread-safe once built.
class TFaultSet {
 public:
  void Add(std::unique_ptr<TFaultRule> rule) { rules_.push_back(std::move(rule)); }
  bool Empty() const { return rules_.empty(); }
  const std::vector<std::unique_ptr<TFaultRule>>& Rules() const { return rules_; }

  // For each fault kind, the first rule in command-line order that matches the request and
  // still has a use left takes effect and uses one up; the other rules of that kind are left
  // untouched.
  TFaultPlan Plan(TRequestKind kind, std::string_view name);

 private:
  std::vector<std::unique_ptr<TFaultRule>> rules_;
};

}  // namespace till::tillserver
