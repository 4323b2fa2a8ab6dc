/*
 * Checks how a service name becomes a server address: the query text, the reply parsing, the
 * rewriting of TCP answers, the UDP messages and the complete lookup with its cache. The text
 * tests call pure functions with a fixed clock value. The fixture gives each test its own settings
 * key and folder, starts the locator and runs tillservers in-process, so a lookup goes through
 * real sockets. The last test starts this executable again in a network namespace to reach the
 * broadcast phase, which needs an empty address list.
 */
#include "common/remote/vekLocator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config/vekClientCfg.h"
#include "common/config/vekContingenciaUtils.h"
#include "common/transport/vekClientConn.h"
#include "platform/cmdline.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "tests/support/expect_throw.h"
#include "tools/tillserver/server.h"

namespace till {
namespace {

// ---- texts ---------------------------------------------------------------------------------

struct TQueryCase {
  // The input. The rewriting test uses the same struct with a raw TCP answer here and the
  // rewritten address in query.
  const char* service;
  const char* query;
};

TEST(LocatorTextTest, TheQueryNamesTheLibraryPartOfTheService) {
  // The name is cut at the first kind of separator found, so "a.b:c" keeps its dot. An '@' is no
  // separator here and stays in the query.
  const TQueryCase cases[] = {
      {"varanthus.eventos.lista_vendas", "SERVER_IMPLEMENTS_LIBRARY_3 varanthus"},
      {"varanthus", "SERVER_IMPLEMENTS_LIBRARY_3 varanthus"},
      {"loja:vendas.total", "SERVER_IMPLEMENTS_LIBRARY_3 loja"},  // ':' before '.'
      {"a.b:c", "SERVER_IMPLEMENTS_LIBRARY_3 a.b"},              // ':' wins over '.'
      {"varanthus@srv7", "SERVER_IMPLEMENTS_LIBRARY_3 varanthus@srv7"},
      {"", "SERVER_IMPLEMENTS_LIBRARY_3 "},
  };
  for (const TQueryCase& c : cases) EXPECT_EQ(LocatorQuery(c.service), c.query) << c.service;
}

struct TReplyCase {
  const char* name;
  std::string text;
  std::string address;
  // An absolute time in milliseconds: 1000 + 60000 gives 61000. 0 is reserved for "never", so
  // 0xFFFFFFF6 + 10, which wraps to 0, is stored as 1.
  std::uint32_t expiry;  // for now = 1000
};

TEST(LocatorTextTest, RepliesGiveTheAddressAndTheExpiry) {
  // Frame and suffix are parsed independently: a broken reply gives an empty address yet keeps its
  // expiry, 1000 + 100 = 1100. Unreadable digits give expiry 1000, which is now, and not 0, which
  // would last forever. "#RESPONSE#END#" has 14 characters where the two marks need 15, because
  // they may not share a '#'.
  const TReplyCase cases[] = {
      {"suffix of 60 s", "#RESPONSE#SERVER 10.0.0.5:6015#END##TIMEOUT060000#", "10.0.0.5:6015",
       61000},
      {"no suffix: never expires", "#RESPONSE#SERVER 10.0.0.5:6015#END#", "10.0.0.5:6015", 0},
      {"the last character is not examined", "#RESPONSE#S h#END##TIMEOUT000500x", "h", 1500},
      {"digits that are no number: lifetime 0", "#RESPONSE#S h#END##TIMEOUT12a456#", "h", 1000},
      {"payload without space: all of it", "#RESPONSE#srv:1#END#", "srv:1", 0},
      {"address after the first space only", "#RESPONSE#W a b#END#", "a b", 0},
      {"not framed: empty", "SERVER 10.0.0.5", "", 0},
      {"no end: empty", "#RESPONSE#SERVER x", "", 0},
      {"empty text", "", "", 0},
      {"suffix on a broken reply", "garbage#TIMEOUT000100#", "", 1100},
      {"too short to hold both marks", "#RESPONSE#END#", "", 0},
  };
  for (const TReplyCase& c : cases) {
    const TAddrCacheInfo info = ParseLocatorReply(c.text, 1000);
    EXPECT_EQ(info.address, c.address) << c.name;
    EXPECT_EQ(info.expiry, c.expiry) << c.name;
  }
  // An expiry that lands on 0 would read as "never": it is moved by one.
  EXPECT_EQ(ParseLocatorReply("#RESPONSE#S h#END##TIMEOUT000010#", 0xFFFFFFF6u).expiry, 1u);
}

TEST(LocatorTextTest, TcpAnswersLoseTheirPercentPrefixesAndLocalNamesBecomeLocalhost) {
  // The mixed case is deliberate: "CAIXA07" has to match "caixa07", so the comparison must ignore
  // case.
  const std::vector<std::string> local = {"caixa07", "192.168.0.7", "LOCALHOST", "127.0.0.1"};
  const TQueryCase cases[] = {
      {"x%10.0.0.9:6015", "10.0.0.9:6015"},
      {"a%b%10.0.0.9", "10.0.0.9"},
      {"10.0.0.9%", ""},
      {"CAIXA07", "localhost"},
      {"127.0.0.1", "localhost"},
      {"x%192.168.0.7", "localhost"},
      {"localhost", "localhost"},
      {"127.0.0.1:6015", "127.0.0.1:6015"},  // with a port it is not a local name
      {"server9", "server9"},
  };
  for (const TQueryCase& c : cases) {
    EXPECT_EQ(RewriteLocatedAddress(c.service, local), c.query) << c.service;
  }
}

TEST(LocatorStateTest, TheLocatorExistsBetweenStartAndStop) {
  // Needs a locator that is not running, so a test that leaves it started breaks this one.
  EXPECT_FALSE(LocatorStarted());
  EXPECT_THROW(LocateServer("varanthus"), std::logic_error);
  StartLocator();
  const std::vector<std::string> local = LocalAddresses();
  // Own name first, the two fixed names last, the machine's addresses between them. The size is
  // asserted because the index size() - 2 below would wrap on a shorter list.
  ASSERT_GE(local.size(), 3u);
  // The host name is held to at most 100 characters.
  EXPECT_EQ(local.front(), plat::LocalHostName().substr(0, 100));
  EXPECT_EQ(local[local.size() - 2], "LOCALHOST");
  EXPECT_EQ(local.back(), "127.0.0.1");
  StopLocator();
  EXPECT_FALSE(LocatorStarted());
  // A second stop must do nothing.
  StopLocator();
}

// ---- UDP -----------------------------------------------------------------------------------

TEST(UdpTest, AMessageTravelsAndTheReplyGoesBackToItsSender) {
  TUdp receiver;
  receiver.SetPort(0);
  // Short, because the first receive is expected to run into its timeout.
  receiver.SetReceiveTimeout(50);
  EXPECT_FALSE(receiver.Receive().has_value());  // binds an ephemeral port, nothing there
  // Known only after the receive above has bound the socket; port 0 merely asks the system to
  // choose one.
  const std::uint16_t port = receiver.LocalPort();
  ASSERT_NE(port, 0);

  TUdp sender;
  // For the sender this is the destination port; its own port is chosen by the system and read
  // with LocalPort().
  sender.SetPort(port);
  TUdpMsg out;
  out.host = "127.0.0.1";
  out.payload = "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 varanthus#END#";
  sender.Send(out);
  // A datagram is expected now, so the wait is generous and ends as soon as it arrives.
  receiver.SetReceiveTimeout(5000);
  std::optional<TUdpMsg> got = receiver.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->received);
  EXPECT_EQ(got->payload, out.payload);
  EXPECT_EQ(got->peer_addr, plat::kLoopback);
  // The peer fields are the return path that the reply below depends on.
  EXPECT_EQ(got->peer_port, sender.LocalPort());

  // A received message is answered to its sender, which receives on the port it sent from.
  got->payload = "#RESPONSE#SERVER here#END#";
  receiver.Send(*got);
  sender.SetReceiveTimeout(5000);
  const std::optional<TUdpMsg> reply = sender.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->payload, "#RESPONSE#SERVER here#END#");

  // A datagram longer than 512 bytes is cut to 512; an empty payload sends nothing.
  sender.Send(TUdpMsg{std::string(600, 'z'), 0, 0, "127.0.0.1", false});
  const std::optional<TUdpMsg> cut = receiver.Receive();
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->payload, std::string(512, 'z'));
  sender.Send(TUdpMsg{"", 0, 0, "127.0.0.1", false});
  // Silence is the expected result and costs the whole timeout, so it is shortened again.
  receiver.SetReceiveTimeout(100);
  EXPECT_FALSE(receiver.Receive().has_value());
}

TEST(UdpTest, ADottedHostThatIsNoAddressIsRefused) {
  TUdp udp;
  // Nothing reaches this port: the host is refused before a datagram is sent.
  udp.SetPort(9);
  for (const char* host : {"999.1.2.3", "1.2.3.4444"}) {
    EXPECT_THROW_MESSAGE(udp.Send(TUdpMsg{"x", 0, 0, host, false}), std::runtime_error,
                         std::string(kErrConvertIpPrefix) + host + kErrConvertIpSuffix);
  }
  // Checked before the payload: an empty message with a bad host fails as well.
  EXPECT_THROW_MESSAGE(udp.Send(TUdpMsg{"", 0, 0, "300.0.0.1", false}), std::runtime_error,
                       std::string(kErrConvertIpPrefix) + "300.0.0.1" + kErrConvertIpSuffix);
}

// ---- against tillserver ----------------------------------------------------------------------

// Settings of the test's own (FORCEADDRESS through the settings file), the locator started, and
// tillservers in-process.
class LocatorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id separates test programs running at once, the counter separates tests within
    // one, as in "4321_0" and "4321_1".
    const std::string id =
        std::to_string(plat::CurrentProcessId()) + "_" + std::to_string(counter++);
    key_ = "SOFTWARE\\tillkit-locatortest-" + id;
    dir_ = plat::TempDirectory() + "till_locator_test_" + id;
    // A folder may remain from an earlier run that had the same process id.
    plat::RemoveTree(dir_);
    ASSERT_TRUE(plat::CreateFolder(dir_));
    // Pins the mode, so that the state of the machine does not decide which server is asked.
    SetContingencyForTest(false);
    // Comes before any lookup or ForceAddress, so that both work on the test's settings and not on
    // the user's.
    TvekClientCfg::LoadSettingsFrom(key_, dir_);
    StartLocator();
  }
  void TearDown() override {
    StopLocator();
    // The servers use dir_ as their root, so they go before the folder is removed.
    servers_.clear();
    SetContingencyForTest(std::nullopt);
    plat::DeleteCurrentUserKeyTree(key_);
    plat::RemoveTree(dir_);
  }

  // Entries are separated by ';' and tried from left to right.
  void ForceAddress(const std::string& list) { TvekClientCfg::SaveServerAddress(list); }

  // A tillserver answering the locator over TCP with announce; its "ADDR:PORT" (empty when
  // the fixed port asked for is taken).
  std::string Serve(const std::string& announce, std::optional<std::int32_t> lifetime = {},
                    std::vector<std::string> faults = {}, std::uint16_t port = 0) {
    tillserver::TServerOptions options;
    options.root = dir_;
    options.port = port;
    // Leaves TCP as the only way to get an answer, so a test cannot pass through the broadcast
    // phase.
    options.no_udp = true;
    options.announce = announce;
    // Without a value the reply carries no lifetime and the cached answer does not expire.
    options.locator_timeout_ms = lifetime;
    options.faults = std::move(faults);
    auto server = std::make_unique<tillserver::TTillServer>(options);
    if (auto error = server->Start()) {
      // Only a fixed port may be taken by another program; the caller skips then.
      if (port == 0) ADD_FAILURE() << *error;
      return "";
    }
    // The fixture owns the server, which therefore keeps answering until the test drops it or
    // TearDown runs.
    servers_.push_back(std::move(server));
    return servers_.back()->Address();
  }

  std::string key_;
  std::string dir_;
  // Destroying an element stops that server; tests use this to tell a cached answer from a fresh
  // one.
  std::vector<std::unique_ptr<tillserver::TTillServer>> servers_;
};

TEST_F(LocatorServerTest, TheListedLocatorAnswersAndTheAnswerIsCachedUntilForgotten) {
  ForceAddress(Serve("appserver:7001"));
  EXPECT_EQ(LocateServer("varanthus.eventos.lista_vendas"), "appserver:7001");
  // Cached without expiry: answered with the server gone, for any method of the library.
  servers_.clear();
  // The cache is keyed by the library part, so "varanthus.produtos.busca" finds the answer stored
  // for "varanthus.eventos.lista_vendas".
  EXPECT_EQ(LocateServer("varanthus.produtos.busca"), "appserver:7001");
  EXPECT_EQ(LocateServer("VARANTHUS.x"), "appserver:7001");  // the cache ignores case
  // Any method name drops the entry of the whole library. The failure below proves it, since no
  // server is left to answer.
  ForgetServer("varanthus.qualquer");
  const std::string listed = TvekClientCfg::GetServerAddress();
  EXPECT_THROW_MESSAGE(LocateServer("varanthus.eventos.lista_vendas"), std::runtime_error,
                       kCouldNotConnect + listed);
}

TEST_F(LocatorServerTest, AnAnswerWithALifetimeExpires) {
  ForceAddress(Serve("short:1", 300));
  // Taken before the lookup, so the measured time is never shorter than the age of the cache
  // entry. Below 250 ms the 300 ms entry must still be alive; a slower machine skips that check.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(LocateServer("varanthus"), "short:1");
  servers_.clear();
  // Within its lifetime the cache answers; after it the locator is asked again (and is gone).
  if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(250)) {
    EXPECT_EQ(LocateServer("varanthus"), "short:1");
  }
  // 400 ms exceeds the 300 ms lifetime whatever time has already passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_THROW(LocateServer("varanthus"), std::runtime_error);
}

TEST_F(LocatorServerTest, TcpAnswersAreRewritten) {
  struct {
    const char* announce;
    const char* located;
  } const cases[] = {
      {"x%10.1.2.3:7001", "10.1.2.3:7001"},
      {"127.0.0.1", "localhost"},
      {"a%LOCALHOST", "localhost"},
  };
  for (const auto& c : cases) {
    ForceAddress(Serve(c.announce));
    EXPECT_EQ(LocateServer("varanthus"), c.located) << c.announce;
    ForgetServer("varanthus");
  }
  // The local host's own name is local too.
  const std::string host = LocalAddresses().front();
  // A blank or '#' in the name would collide with the marks of the reply format, so such a host
  // name is not tried.
  if (!host.empty() && host.find_first_of(" #") == std::string::npos) {
    ForceAddress(Serve(host));
    EXPECT_EQ(LocateServer("varanthus"), "localhost");
  }
}

TEST_F(LocatorServerTest, AnAtInTheServiceAnswersWithoutTraffic) {
  ForceAddress("127.0.0.1:1");  // would fail to connect
  EXPECT_EQ(LocateServer("varanthus@srv7.loja"), "srv7");
  EXPECT_EQ(LocateServer("vendas@10.0.0.1:6015"), "10.0.0.1");  // the port is cut with ':'
  // Cached: still there after the list changes.
  TLocator locator;
  // TLocator takes the full query text, whereas LocateServer takes a service name and builds the
  // query itself.
  ASSERT_TRUE(locator.Locate("SERVER_IMPLEMENTS_LIBRARY_3 varanthus@srv7"));
  EXPECT_EQ(*locator.Results().begin(), "srv7");
}

TEST_F(LocatorServerTest, AConnectionFailureToAListedLocatorEndsTheLookup) {
  const std::string good = Serve("appserver:7001");
  // The dead entry stands first. A refused connection does not move on to the next locator, unlike
  // an empty answer, and the message names only the entry that failed.
  ForceAddress("127.0.0.1:1; " + good);
  EXPECT_THROW_MESSAGE(LocateServer("varanthus"), std::runtime_error,
                       std::string(kCouldNotConnect) + "127.0.0.1:1");
  // Nothing was cached: with the dead server last, the good one answers.
  ForceAddress(good + ";127.0.0.1:1");
  EXPECT_EQ(LocateServer("varanthus"), "appserver:7001");
}

TEST_F(LocatorServerTest, LocatorsWithEmptyAnswersAreNotResponding) {
  // With this fault the server accepts the connection but its locator answer is empty, which
  // counts as silence and not as a connection failure.
  const std::string a = Serve("unused:1", {}, {"refuse:@locator"});
  const std::string b = Serve("unused:2", {}, {"refuse:@locator"});
  const std::string list = a + " ;\t" + b;  // blanks around entries are skipped
  ForceAddress(list);
  // The message quotes the list exactly as saved, with its blank and tab.
  EXPECT_THROW_MESSAGE(
      LocateServer("varanthus"), std::runtime_error,
      std::string(kErrLocatorsSilentPrefix) + "\"" + list + "\"" + kErrLocatorsSilentSuffix);
  // An empty answer moves on to the next locator.
  const std::string c = Serve("third:3");
  ForceAddress(a + ";" + c);
  EXPECT_EQ(LocateServer("varanthus"), "third:3");
}

TEST_F(LocatorServerTest, ContingencyModeAsksTheLocalServerWhateverIsListed) {
  const std::string listed = Serve("listed:1");
  ForceAddress(listed);
  // The listed server stays up, so getting "contingency:9" shows that the list was ignored.
  SetContingencyForTest(true);
  // The contingency server's port; skipped when another program holds it.
  const std::string local = Serve("contingency:9", {}, {}, 6188);
  if (local.empty()) GTEST_SKIP() << "port 6188 is taken on this machine";
  EXPECT_EQ(LocateServer("varanthus"), "contingency:9");
  ForgetServer("varanthus");
  // Removes the contingency server, which was added last. The listed one still runs, so the error
  // also shows that there is no fallback to it.
  servers_.pop_back();
  EXPECT_THROW_MESSAGE(LocateServer("varanthus"), std::runtime_error,
                       std::string(kCouldNotConnect) + "127.0.0.1:6188");
}

TEST_F(LocatorServerTest, ManyThreadsLocateAtOnce) {
  // Entries expire after 50 ms, so the threads mix cache hits, expiries, removals and fresh
  // lookups.
  ForceAddress(Serve("appserver:7001", 50));
  std::vector<std::thread> threads;
  // One slot per thread, sized in advance: no two threads write the same string and the vector
  // never reallocates, so no lock is needed.
  std::vector<std::string> found(4);
  for (std::size_t t = 0; t < found.size(); ++t) {
    threads.emplace_back([&found, t] {
      for (int i = 0; i < 20; ++i) {
        // An exception leaving a thread function would terminate the program. Its text goes into
        // the slot instead and shows up in the final comparison.
        try {
          found[t] = LocateServer("varanthus");
          // Runs in rounds 0, 3, 6 up to 18, that is 7 times in 20.
          if (i % 3 == 0) ForgetServer("varanthus");
        } catch (const std::exception& e) {
          found[t] = e.what();
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : found) EXPECT_EQ(f, "appserver:7001");
}

// The UDP phase for real needs a network of its own: as root, the test runs itself again in a
// new network namespace (loopback up, the default route through it), where a broadcast to
// 255.255.255.255:6015 reaches a tillserver bound to 0.0.0.0:6015.
constexpr char kNetnsVariable[] = "TILL_LOCATOR_NETNS";

// A file that cannot be opened gives an empty text, and an error midway gives what was read so
// far; nothing is thrown for either.
std::string ReadWholeFile(const std::string& path) {
  std::string text;
  try {
    plat::FileOpenOptions options;
    options.access = plat::FileAccess::kRead;
    options.disposition = plat::FileDisposition::kOpenExisting;
    plat::File file = plat::File::Open(path, options);
    char buffer[4096];
    for (std::int32_t n; (n = file.Read(buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  } catch (const plat::EOSError&) {
  }
  return text;
}

TEST_F(LocatorServerTest, TheUdpPhaseBroadcastsAndTakesTheFirstReply) {
  const char* inside = std::getenv(kNetnsVariable);
  // Without the variable this is the outer run, which only starts the inner one and judges its
  // output.
  if (inside == nullptr || *inside == '\0') {
    const std::string filter =
        "--gtest_filter=LocatorServerTest.TheUdpPhaseBroadcastsAndTakesTheFirstReply";
    // sh -c takes the argument after the script as $0, here the path of this executable. exec
    // replaces the shell, so the exit code is that of the test program.
    const std::string script = "ip link set lo up && ip route add default dev lo && " +
                               std::string(kNetnsVariable) + "=1 exec \"$0\" " + filter;
    const std::string line = "unshare -n sh -c " + plat::QuoteArgument(script) + " " +
                             plat::QuoteArgument(plat::ExecutablePath());
    plat::TProcessOptions options;
    options.std_output_path = plat::JoinPath(dir_, "netns.out");
    plat::TProcess child;
    try {
      child = plat::TProcess::Create(line, options);
    } catch (const plat::EOSError& e) {
      GTEST_SKIP() << "no network namespace for the UDP broadcast (unshare: " << e.what() << ")";
    }
    ASSERT_EQ(child.Wait(120000), plat::ProcessWait::kSignalled);
    const std::string out = ReadWholeFile(options.std_output_path);
    const std::optional<std::uint32_t> code = child.ExitCode();
    // Without a "[ RUN" line the inner test never began, so the namespace could not be set up and
    // the test is skipped. A failure after that line counts as a real one.
    if (code != 0u && out.find("[ RUN      ]") == std::string::npos) {
      GTEST_SKIP() << "no network namespace for the UDP broadcast (needs root and unshare -n); "
                   << "exit code " << code.value_or(0) << ": " << out;
    }
    EXPECT_EQ(code, 0u) << out;
    // Exit code 0 is not enough: a filter that matches nothing, or a skipped test, also ends with
    // 0.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }

  // The broadcast is used only when no locator is listed.
  ASSERT_EQ(TvekClientCfg::GetServerAddress(), "");
  tillserver::TServerOptions options;
  options.root = dir_;
  options.listen = "0.0.0.0";
  options.port = kLocatorPort;
  options.announce = "x%10.9.8.7:7001";
  options.broadcast = "";
  options.locator_timeout_ms = 60000;
  // Kept outside servers_ so that the test can stop it by itself halfway through.
  auto server = std::make_unique<tillserver::TTillServer>(options);
  const auto error = server->Start();
  ASSERT_FALSE(error.has_value()) << *error;

  // No rewriting in the UDP phase: the lookup keeps the "%"; LocateServer cuts before it.
  TLocator locator;
  ASSERT_TRUE(locator.Locate(LocatorQuery("varanthus")));
  ASSERT_EQ(locator.Results().size(), 1u);
  EXPECT_EQ(*locator.Results().begin(), "x%10.9.8.7:7001");
  EXPECT_EQ(LocateServer("varanthus.eventos.lista_vendas"), "10.9.8.7:7001");

  // With the responder gone the cache answers (60 s); forgotten, the broadcast gets nothing
  // within 5000 ms.
  server.reset();
  EXPECT_EQ(LocateServer("varanthus"), "10.9.8.7:7001");
  ForgetServer("varanthus");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_THROW_MESSAGE(LocateServer("varanthus.eventos"), std::runtime_error,
                       std::string(kErrServerNotFoundPrefix) + "varanthus.eventos" +
                           kErrServerNotFoundSuffix);
  // 100 ms below the 5000 ms wait, to allow for timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(4900));
}

}  // namespace
}  // namespace till
