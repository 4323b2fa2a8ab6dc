/*
 * Turns the command line into a TServerOptions and holds the --help text. ParseOptions looks for a
 * help request first, then walks the arguments once, splitting off an inline value and handing
 * each option to small lambdas that fetch, check and store its value. Throughout, an optional
 * string that holds something is an error text, and an empty one means success. The first error
 * ends the parse, and the caller's object is written only at the end or for help.
 */
#include "tools/tillserver/options.h"

#include <charconv>
#include <functional>
#include <limits>
#include <memory>

#include "platform/socket.h"
#include "tools/tillserver/faults.h"

namespace till::tillserver {
namespace {

// Reads a whole decimal number and checks it against min and max, both included. std::from_chars
// takes a leading minus but no plus sign and no leading space, so "-1" is read and then judged by
// the range, while "+1" is no number at all.
std::optional<std::int64_t> ParseNumber(std::string_view text, std::int64_t min, std::int64_t max) {
  std::int64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Three kinds of failure meet here: no digits or a value too big for 64 bits (ec), text left
  // over (for "80x" the value is 80 but end points at the x), and a number out of range.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// Accepts four-part addresses only. The scan lets digits and dots through, so "localhost" fails at
// its first letter; "1.2.3" passes the scan but has two dots. ParseDottedAddress is asked last,
// and only about text with exactly three dots, to reject parts that are no address.
bool IsDottedAddress(std::string_view text) {
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3 && plat::ParseDottedAddress(std::string(text)) != plat::kAddrNone;
}

}  // namespace

// Everything is collected in the local o, so after an error out still holds what the caller put
// there. A repeated option overwrites the earlier value, except --fault, which adds to a list.
// Stored texts are copies, so the views in args need to live only for this call.
std::optional<std::string> ParseOptions(const std::vector<std::string_view>& args,
                                        TServerOptions& out) {
  TServerOptions o;
  // Help wins wherever it stands, even in the place of a value: "--root --help" asks for help.
  // Only the exact spellings count; "--help=1" ends below as an unknown option.
  for (std::string_view a : args) {
    if (a == "--help" || a == "-h") {
      out = TServerOptions{};
      out.help = true;
      return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    // Optional, so that "--broadcast=" (an empty value) differs from "--broadcast" (the value is
    // the next argument).
    std::optional<std::string_view> inline_value;
    // Only the first '=' splits, so a value may contain more of them. Names with a single dash are
    // not split: "-v=1" stays whole and is unknown.
    if (name.starts_with("--")) {
      const std::size_t eq = name.find('=');
      if (eq != std::string_view::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
    }
    // For options that are simply on when present; "--generate-upd=1" is an error rather than an
    // ignored value.
    auto flag = [&](bool& target) -> std::optional<std::string> {
      if (inline_value) return std::string(name) + " takes no value";
      target = true;
      return std::nullopt;
    };
    // The option's value: after '=' or the next argument.
    std::string_view value;
    // Moves i on when it uses the next argument, so that the loop does not read the value as an
    // option. That argument is taken whatever it looks like: "--root --port" makes the root
    // "--port".
    auto take = [&]() -> std::optional<std::string> {
      if (inline_value) {
        value = *inline_value;
        return std::nullopt;
      }
      if (i + 1 >= args.size()) return std::string(name) + " needs a value";
      value = args[++i];
      return std::nullopt;
    };
    // Calls store only after the range check, so the casts in the callers' lambdas see values
    // within min and max. For "--port 65536" the text is "--port must be a number from 0 to 65535,
    // not '65536'".
    auto number =
        [&](std::int64_t min, std::int64_t max,
            const std::function<void(std::int64_t)>& store) -> std::optional<std::string> {
      if (auto err = take()) return err;
      const auto v = ParseNumber(value, min, max);
      if (!v) {
        return std::string(name) + " must be a number from " + std::to_string(min) + " to " +
               std::to_string(max) + ", not '" + std::string(value) + "'";
      }
      store(*v);
      return std::nullopt;
    };

    std::optional<std::string> err;
    if (name == "--root") {
      // An empty err means that take() has set value; otherwise the error falls through to the
      // return after the chain.
      if (!(err = take())) {
        if (value.empty()) return std::string("--root needs a folder");
        o.root = std::string(value);
      }
    } else if (name == "--methods") {
      if (!(err = take())) {
        if (value.empty()) return std::string("--methods needs a folder");
        o.methods = std::string(value);
      }
    } else if (name == "--port") {
      err = number(0, 65535, [&](std::int64_t v) { o.port = static_cast<std::uint16_t>(v); });
    } else if (name == "--listen") {
      if (!(err = take())) {
        if (!IsDottedAddress(value)) {
          return "--listen needs a dotted IPv4 address, not '" + std::string(value) + "'";
        }
        o.listen = std::string(value);
      }
    } else if (name == "--announce") {
      if (!(err = take())) {
        // Locator replies have the form "#RESPONSE#SERVER <address>#END#", so a space or '#' in
        // the address would blur where it ends.
        if (value.empty() || value.find_first_of(" #") != std::string_view::npos) {
          return "--announce needs an address without spaces or '#'";
        }
        o.announce = std::string(value);
      }
    } else if (name == "--broadcast") {
      if (!(err = take())) {
        // An empty value is allowed and stored as an empty string, which turns broadcast off.
        // Leaving the option out keeps the optional unset, and the server then derives the address
        // from the listen address.
        if (!value.empty() && !IsDottedAddress(value)) {
          return "--broadcast needs a dotted IPv4 address or nothing, not '" + std::string(value) +
                 "'";
        }
        o.broadcast = std::string(value);
      }
    } else if (name == "--max-connections") {
      err = number(1, kMaxMaxConnections, [&](std::int64_t v) { o.max_connections = int(v); });
    } else if (name == "--max-per-address") {
      // Not compared with --max-connections: a value above that total has no effect, because the
      // server checks the total first.
      err = number(1, kMaxMaxConnections, [&](std::int64_t v) { o.max_per_address = int(v); });
    } else if (name == "--idle-timeout") {
      // The lower bound 1 means that 0 cannot be used to ask for no limit. The upper bound, 24
      // hours in milliseconds, fits the 32-bit field.
      err = number(1, 86400000, [&](std::int64_t v) { o.idle_timeout_ms = std::int32_t(v); });
    } else if (name == "--io-timeout") {
      err = number(1, 3600000, [&](std::int64_t v) { o.io_timeout_ms = std::int32_t(v); });
    } else if (name == "--request-timeout") {
      err = number(1, 86400000, [&](std::int64_t v) { o.request_timeout_ms = std::int32_t(v); });
    } else if (name == "--max-sections") {
      err = number(1, 1000000, [&](std::int64_t v) { o.max_sections = int(v); });
    } else if (name == "--max-request-bytes") {
      // At least what a file request (268 bytes) and a plain call need.
      err = number(kMinMaxRequestBytes, std::numeric_limits<std::int32_t>::max(),
                   [&](std::int64_t v) { o.max_request_bytes = v; });
    } else if (name == "--generate-upd") {
      err = flag(o.generate_upd);
    } else if (name == "--locator-timeout") {
      // The field is optional because 0 is a real setting; without the option it stays unset.
      err = number(0, kMaxLocatorTimeoutMs,
                   [&](std::int64_t v) { o.locator_timeout_ms = std::int32_t(v); });
    } else if (name == "--keepalives") {
      err = number(0, kMaxKeepAlives, [&](std::int64_t v) { o.keepalives = int(v); });
    } else if (name == "--keepalive-interval") {
      err = number(0, 600000, [&](std::int64_t v) { o.keepalive_interval_ms = std::int32_t(v); });
    } else if (name == "--fault") {
      if (!(err = take())) {
        std::unique_ptr<TFaultRule> rule;
        // The rule is built only to check the text and is dropped at once. The options keep the
        // text itself, and the TTillServer constructor parses it again in the same order.
        if (auto fault_err = ParseFaultRule(value, rule)) return fault_err;
        o.faults.emplace_back(value);
      }
    } else if (name == "--no-udp") {
      err = flag(o.no_udp);
    } else if (name == "--verbose" || name == "-v") {
      err = flag(o.verbose);
    } else {
      // No lambda has run on this path, so i is still at the option and the message shows the
      // argument as typed, with any "=value".
      return "unknown option '" + std::string(args[i]) + "' (see --help)";
    }
    if (err) return err;
  }
  // Checked after the loop because --root may stand anywhere; a bad option is therefore reported
  // before a missing root.
  if (o.root.empty()) return std::string("--root DIR is required (see --help)");
  out = std::move(o);
  return std::nullopt;
}

// A raw string, so the backslashes and the "\r\n" in it are printed as written, and a closing
// parenthesis directly followed by a double quote would end it. Defaults and limits are typed in
// by hand: a changed constant in options.h, such as kDefaultPort with its 6015, needs the same
// change here.
std::string HelpText() {
  return R"(usage: tillserver --root DIR [options]

A reference application server for the till: it serves the files below DIR to the loader,
answers locator queries over TCP and UDP, and answers remote calls from canned answers
(--methods), or with an error reply.  It prints "tillserver listening on ADDR:PORT" on stdout when
it is ready and runs until SIGTERM or Ctrl-C (Ctrl-Break on Windows), then closes every
connection and exits with code 0.

options:
  --root DIR              folder whose files are served (required).  A request for
                          "apps\x.exe" is answered with DIR/apps/x.exe; names that would leave
                          DIR (.., drive letters, absolute or network paths, control
                          characters, device names, links to outside DIR) are refused.
  --methods MDIR          answer remote calls from the files of MDIR.  For method M (compared
                          without regard to case):
                            M@PARAM=VALUE.rs / .err  when the call's parameter PARAM (first
                                                     row) has the value VALUE, as text
                            M.rs / M.err             otherwise
                          .rs: a recordset stream file ("tillkit rs build") answered as the
                          result; .err: a text answered as an error reply.  No file: the
                          error reply "Erro chamando M:metodo nao disponivel neste servidor"
                          (accented).  Several files of one kind: the first in name order.
                          A method name that is not one plain file name (.., separators, :,
                          @, control characters, device names) gets an error reply.
                          Results go in reply groups of PacketSize rows when the call asks
                          for them (mode 3), compressed when its header asks.
  --port N                TCP port, and UDP port of the locator (default 6015; 0 picks a free
                          port, shown in the ready line).
  --listen ADDR           IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 for all).
  --announce ADDR         address given in locator replies (default: the listen address and
                          port, e.g. 127.0.0.1:6015; with --listen 0.0.0.0 the host name and
                          port).
  --broadcast ADDR        also answer UDP queries sent to this broadcast address (default
                          127.255.255.255 when listening on a 127.x.x.x address, none
                          otherwise; an empty ADDR turns it off).
  --no-udp                do not answer locator queries over UDP.
  --max-connections N     connections served at once (default 64, at most 1000).  A connection
                          beyond the limit receives "VEKC" and is closed at once.
  --max-per-address N     connections served at once from one client address (default 16),
                          so that one address cannot take every place; one more from that
                          address receives "VEKC" and is closed at once.
  --idle-timeout MS       close a connection that sends no request for MS milliseconds
                          (default 60000).
  --io-timeout MS         limit for each read and write inside a request, and for the client's
                          "RECVOK" (default 30000).
  --request-timeout MS    limit for reading a whole request, from its signature to its last
                          byte, however the bytes trickle in (default 120000).
  --max-sections N        sections one remote-call request may carry, its header included
                          (default 256).
  --max-request-bytes N   bytes one request may carry after its signature (default 536870912,
                          512 MiB; at least 1024).  A request beyond any of these three limits is refused: a
                          call gets "REFUSE" instead of "RECVOK", and the connection is closed.
  --generate-upd          answer a request for X.upd that has no file on disk with a generated
                          descriptor "[Attributes]\r\nCheckSum=<checksum of X>\r\n" (refused
                          when X does not exist either).  Checksums are cached by path, size
                          and modification time.
  --locator-timeout MS    add "#TIMEOUT" + MS as six digits + "#" to locator replies, so that
                          clients keep the answer for MS milliseconds (0 to 999999).
  --keepalives N          send N "VEKF" keep-alives before each remote-call answer, reading the
                          client's 1007 after each (default 0).
  --keepalive-interval MS pause before each keep-alive (default 1000).
  --fault SPEC            inject a fault; repeatable, applied in the order given:
                            cut:TARGET:BYTES[:COUNT]      send BYTES bytes of the answer, then
                                                          close the connection
                            delay:TARGET:MS[:COUNT]       wait MS ms before the answer
                            refuse:TARGET[:COUNT]         refuse the request: a file gets
                                                          "Arquivo recusado pelo servidor: NAME",
                                                          a call gets "REFUSE" instead of
                                                          "RECVOK", a TCP locator query an empty
                                                          reply, a UDP one no reply
                            corrupt:TARGET[:COUNT]        invert the first byte of the file data
                                                          sent and every 4096th byte after it
                            keepalive-only:TARGET[:COUNT] answer a call with keep-alives only
                          TARGET is a file name as requested (apps\x.exe), a method name, a
                          located library name, with * and ? as wildcards and no regard to
                          case; or @file, @call, @locator for every request of that kind.
                          COUNT limits the fault to the first COUNT matching requests (default:
                          all).  Cut bytes are counted on the wire from the first byte after the
                          request; a call's answer begins with "RECVOK".
  -v, --verbose           log every request and connection to stderr.
  -h, --help              show this text.

file answers: pack_dt_file, then compressed 4096-byte chunks carrying the value 0, the count N
and the N bytes of the file from the requested offset.  An offset at or beyond the end of the
file gives N = 0.  Refusals are pack_dt_text with a text (accented in the station's code page,
Windows-1252): "Arquivo nao encontrado no servidor: NAME" (missing or not a file), "Nome de
arquivo invalido: NAME" (a name that leaves DIR), and a few rarer ones (docs/tillserver.md).

locator: "SERVER_IMPLEMENTS_LIBRARY_3 <name>" queries are answered for every name with
"#RESPONSE#SERVER <announce address>#END#"; other queries get an empty reply over TCP and no
reply over UDP.

remote calls: the request (header section, text and recordset sections, pack_dt_eof) is read
and acknowledged with "RECVOK".  Without --methods the answer is one header section, a copy of
the request's header with the status byte (offset 116) set to 2, carrying the text "Erro
chamando <method>:metodo nao disponivel neste servidor" (accented) as header text and as a
text section, then pack_dt_eof.  With --methods the first recordset section is read as the
parameters, and the answer is such an error reply with the chosen text, or the result rows:
header sections with status 1 (last group) or 0 (more follow), each followed by a recordset
section.
)";
}

}  // namespace till::tillserver
