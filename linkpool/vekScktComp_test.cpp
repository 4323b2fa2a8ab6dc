/*
 * Checks the client socket component end to end over real TCP connections to loopback servers,
 * with no socket calls mocked. The fixture gives each of its tests a new server, a blocking client
 * aimed at it and a vector holding the notifications in the order they fired. A test usually opens
 * the client through Active, waits until the server has registered the connection, then drives the
 * socket object directly and compares return codes, messages and state. Those waits matter because
 * the client and the server progress independently. Tests outside the fixture cover message
 * formatting, name lookup and text comparison.
 */
#include "linkpool/vekScktComp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_server.h"

namespace till {
namespace {

using std::chrono::milliseconds;
using test::TLoopbackServer;
using Clock = std::chrono::steady_clock;

// The texts as the station shows them (Windows-1252), written out independently of the
// module's constants.
const std::string kAlreadyOpenText = "Socket j\xE1 aberto";
const std::string kNoAddressText = "N\xE3o foi especificado endere\xE7o";
const std::string kChangeWhileOpenText =
    "N\xE3o \xE9 poss\xEDvel mudar um valor enquanto o socket est\xE1 aberto";

// Takes the system text from the platform layer, so the expectation holds whatever text that layer
// returns for a code. For 10061 and "connect" the result ends in " (10061), na API 'connect'".
std::string ExpectedSocketError(int code, const std::string& api) {
  return "Erro de socket: " + plat::SocketErrorText(code) + " (" + std::to_string(code) +
         "), na API '" + api + "'";
}

// The message of the ESocketError that f throws, or "" when it throws none.
std::string ErrorOf(const std::function<void()>& f) {
  // Only ESocketError is turned into text. Any other exception type leaves this function and fails
  // the test instead of passing for a socket error.
  try {
    f();
  } catch (const ESocketError& e) {
    return e.what();
  }
  return "";
}

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// A blocking client component aimed at a loopback server, with every event it fires recorded.
class ClientSocketTest : public ::testing::Test {
 protected:
  ClientSocketTest() {
    // A new component starts as ctNonBlocking, where opening throws, so the type has to be
    // switched before a test activates it.
    client_.SetClientType(ctBlocking);
    client_.SetAddress("127.0.0.1");
    client_.SetPort(server_.Port());
    client_.OnLookup = Recorder(seLookup);
    client_.OnConnecting = Recorder(seConnecting);
    client_.OnConnect = Recorder(seConnect);
    client_.OnDisconnect = Recorder(seDisconnect);
  }

  TCustomSocket::TNotifyProc Recorder(TSocketEvent event) {
    // All four handlers append to the one vector, so it shows the order between different events
    // as well as their number. The lambda holds the fixture's this pointer.
    return [this, event](TCustomWinSocket&) { events_.push_back(event); };
  }

  TClientWinSocket& Sock() { return client_.Socket(); }

  // Polls the bytes waiting until there are at least n, for up to five seconds.
  std::int32_t WaitForWaiting(std::int32_t n) {
    // Needed because a server-side send can return before its bytes reach the client. The last
    // value read is returned even when the limit runs out, so callers must compare it with n. A
    // negative result such as kConnLost also counts as less than n and is polled until the limit.
    Clock::time_point start = Clock::now();
    std::int32_t waiting = Sock().BytesWaiting();
    while (waiting < n && MillisSince(start) < 5000) {
      std::this_thread::sleep_for(milliseconds(5));
      waiting = Sock().BytesWaiting();
    }
    return waiting;
  }

  // After the server closed connection 0, sends a byte at a time until the reset that answers
  // the data makes a send fail or close the socket.  Returns the failure's message ("" when
  // none was thrown).
  std::string SendUntilReset() {
    // The first send after the peer's close normally succeeds, since the system only queues the
    // byte; the reset comes back later. One send therefore proves nothing and the loop repeats it.
    for (Clock::time_point start = Clock::now(); MillisSince(start) < 5000;) {
      std::string error = ErrorOf([&] { Sock().SendBytes("x", 1); });
      // There are two ways out: an exception gives its text, while an error handler that cleared
      // the code gives "" with the socket already closed. Checking the text alone would miss the
      // second.
      if (!error.empty() || !Sock().Connected()) return error;
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "no send failed";
    return "";
  }

  TLoopbackServer server_;
  TClientSocket client_;
  std::vector<TSocketEvent> events_;
};

TEST(SocketErrorText, FormatNamesTheSystemTextTheCodeAndTheCall) {
  // The expected side uses literal numbers, which also pins the platform constants to 10061 and
  // 10060.
  EXPECT_EQ(SocketErrorMessage(plat::kWsaEConnRefused, "connect"),
            ExpectedSocketError(10061, "connect"));
  EXPECT_EQ(SocketErrorMessage(plat::kWsaETimedOut, "recv"), ExpectedSocketError(10060, "recv"));
}

TEST(SocketErrorText, CheckSocketResultPassesZeroAndWouldBlockOnly) {
  // The test makes raw platform calls before any socket object exists to start the library, so it
  // starts the library itself and pairs that with the cleanup at the end.
  ASSERT_EQ(plat::SocketStartup(), 0);
  EXPECT_EQ(CheckSocketResult(0, "connect"), 0);

  // Leave "would block" as the last error of this thread: a receive on an idle non-blocking
  // socket.
  {
    TLoopbackServer server;
    plat::SocketHandle s = plat::CreateTcpSocket();
    ASSERT_EQ(plat::Connect(s, plat::kLoopback, server.Port()), 0);
    ASSERT_EQ(plat::SetBlocking(s, false), 0);
    char byte;
    ASSERT_EQ(plat::Recv(s, &byte, 1), plat::kSocketError);
    ASSERT_EQ(plat::LastSocketError(), plat::kWsaEWouldBlock);
    // The outcome depends on the last socket error, not on the -1 itself, so no other socket call
    // may come between the failed receive and this check.
    EXPECT_EQ(CheckSocketResult(-1, "recv"), -1);
    plat::CloseSocket(s);
  }

  // Any other failure throws with the call's name.
  plat::SocketHandle s = plat::CreateTcpSocket();
  TLoopbackServer refusing(test::TServerMode::kCollect, /*listening=*/false);
  int r = plat::Connect(s, plat::kLoopback, refusing.Port());
  ASSERT_EQ(r, plat::kSocketError);
  EXPECT_EQ(ErrorOf([&] { CheckSocketResult(r, "connect"); }),
            ExpectedSocketError(plat::kWsaEConnRefused, "connect"));
  plat::CloseSocket(s);
  plat::SocketCleanup();
}

TEST(SocketNames, ResolveHostAndService) {
  // The resolver functions are static and start nothing themselves; this component's socket object
  // keeps the library running while they are called.
  TClientSocket keeps_the_library_started;
  EXPECT_EQ(TCustomWinSocket::ResolveHost("localhost"), plat::kLoopback);
  // Not a valid host name: fails without asking a name server.
  EXPECT_EQ(TCustomWinSocket::ResolveHost("no such host"), 0u);
  EXPECT_EQ(TCustomWinSocket::ResolveService("http"), 80);
  EXPECT_EQ(TCustomWinSocket::ResolveService("no-such-service-here"), 0);
}

TEST(SocketTexts, AnsiSameTextFoldsWindows1252Letters) {
  EXPECT_TRUE(AnsiSameText("Server.Example", "SERVER.example"));
  EXPECT_TRUE(AnsiSameText("S\xC3O PAULO", "s\xE3o paulo"));  // SÃO / são
  EXPECT_FALSE(AnsiSameText("server", "server2"));
  // These two bytes differ by 0x20, just like the letter pair 0xC3 and 0xE3 above, so folding case
  // by that bit alone would wrongly make them equal.
  EXPECT_FALSE(AnsiSameText("\xF7", "\xD7"));  // division and multiplication signs are no pair
  // Comparing raw bytes would give the opposite sign, as 'a' (97) is above 'A' (65). With case
  // ignored, the third letter decides: c comes before d.
  EXPECT_LT(AnsiCompareText("abc", "ABD"), 0);
  EXPECT_GT(AnsiCompareText("b", "A"), 0);
}

TEST_F(ClientSocketTest, OpensAndClosesThroughActiveFiringEventsInOrder) {
  client_.SetActive(true);
  EXPECT_TRUE(client_.Active());
  EXPECT_TRUE(Sock().Connected());
  EXPECT_NE(Sock().SocketHandle(), plat::kInvalidSocket);
  EXPECT_EQ(Sock().RemoteAddress(), plat::kLoopback);
  EXPECT_EQ(Sock().RemotePort(), plat::HostToNet16(server_.Port()));
  ASSERT_TRUE(server_.WaitForConnections(1));
  EXPECT_EQ(events_, (std::vector<TSocketEvent>{seLookup, seConnecting, seConnect}));

  client_.SetActive(false);
  EXPECT_FALSE(client_.Active());
  EXPECT_FALSE(Sock().Connected());
  EXPECT_EQ(Sock().SocketHandle(), plat::kInvalidSocket);
  EXPECT_EQ(events_.back(), seDisconnect);
  EXPECT_TRUE(server_.WaitForPeerClose(0));

  // The same component opens again, and its time-out survives.
  Sock().SetReadTimeout(250);
  // The time-out belongs to the socket object, not to the handle, which is a new one after this
  // open.
  client_.SetActive(true);
  EXPECT_TRUE(server_.WaitForConnections(2));
  EXPECT_EQ(Sock().ReadTimeout(), 250);
}

TEST_F(ClientSocketTest, OpeningAnOpenSocketFails) {
  client_.SetActive(true);
  // Calls the socket object directly, because SetActive(true) on an active component does nothing
  // and would never reach this check.
  EXPECT_EQ(ErrorOf([&] { Sock().OpenConnection("", "127.0.0.1", server_.Port(), ""); }),
            kAlreadyOpenText);
  EXPECT_TRUE(Sock().Connected());  // the open connection is untouched
  client_.SetActive(true);          // already active: nothing happens
  EXPECT_FALSE(server_.WaitForConnections(2, milliseconds(200)));
}

TEST_F(ClientSocketTest, NoHostAndNoAddressFailsAndLeavesNoSocket) {
  client_.SetAddress("");
  EXPECT_EQ(ErrorOf([&] { client_.SetActive(true); }), kNoAddressText);
  EXPECT_FALSE(client_.Active());
  EXPECT_FALSE(Sock().Connected());
  EXPECT_EQ(Sock().SocketHandle(), plat::kInvalidSocket);
}

TEST_F(ClientSocketTest, HostWinsOverAddress) {
  // Nothing listens on 127.0.0.2: only the host name reaches the server.
  client_.SetAddress("127.0.0.2");
  client_.SetHost("localhost");
  client_.SetActive(true);
  EXPECT_EQ(Sock().RemoteAddress(), plat::kLoopback);
  EXPECT_TRUE(server_.WaitForConnections(1));
}

TEST_F(ClientSocketTest, ServiceWinsOverPort) {
  // 127.0.0.2 refuses every port, so this never reaches anything; the address record shows
  // which port was used.
  client_.SetAddress("127.0.0.2");
  client_.SetService("http");
  // The refusal is expected and its text is dropped. The address record is filled before the
  // connect, so it can still be read after the failure.
  ErrorOf([&] { client_.SetActive(true); });
  EXPECT_EQ(plat::NetToHost16(Sock().RemotePort()), 80);
}

TEST_F(ClientSocketTest, UnresolvedHostFailsInConnect) {
  // The name gives 0.0.0.0, which must not reach the server listening on this port.
  client_.SetHost("no such host");
  EXPECT_EQ(ErrorOf([&] { client_.SetActive(true); }),
            ExpectedSocketError(plat::kWsaEAddrNotAvail, "connect"));
  EXPECT_FALSE(Sock().Connected());
  EXPECT_EQ(Sock().SocketHandle(), plat::kInvalidSocket);
  EXPECT_FALSE(server_.WaitForConnections(1, milliseconds(200)));
}

TEST_F(ClientSocketTest, RefusedConnectReportsConnectAndClosesTheNewSocket) {
  TLoopbackServer refusing(test::TServerMode::kCollect, /*listening=*/false);
  client_.SetPort(refusing.Port());
  EXPECT_EQ(ErrorOf([&] { client_.SetActive(true); }),
            ExpectedSocketError(plat::kWsaEConnRefused, "connect"));
  EXPECT_FALSE(client_.Active());
  EXPECT_EQ(Sock().SocketHandle(), plat::kInvalidSocket);
  // seDisconnect arrives although seConnect never did, because closing the newly created socket
  // fires it too. Handlers can't assume that the two come in pairs.
  EXPECT_EQ(events_, (std::vector<TSocketEvent>{seLookup, seConnecting, seDisconnect}));
}

TEST_F(ClientSocketTest, NonBlockingModeCannotOpen) {
  // The fixture's client has already been switched to blocking, so the initial type can only be
  // seen on a new component.
  TClientSocket fresh;
  EXPECT_EQ(fresh.ClientType(), ctNonBlocking);
  EXPECT_EQ(fresh.Socket().AsyncStyles(), kAllAsyncStyles);
  fresh.SetAddress("127.0.0.1");
  fresh.SetPort(server_.Port());
  EXPECT_FALSE(ErrorOf([&] { fresh.SetActive(true); }).empty());
  EXPECT_EQ(fresh.Socket().SocketHandle(), plat::kInvalidSocket);
  // The failed open left the socket unconnected, so the type may still be changed.
  fresh.SetClientType(ctBlocking);
  EXPECT_EQ(fresh.Socket().AsyncStyles(), 0u);
}

// One row per property: an assignment that must pass even while active, and one that must be
// refused then.
struct PropertyChange {
  const char* name;
  std::function<void(TClientSocket&)> same_value;  // equal, texts ignoring case
  std::function<void(TClientSocket&)> new_value;
};

TEST_F(ClientSocketTest, PropertiesCannotChangeWhileActive) {
  // Gives the "LocalHost" row a stored value that differs from it only in letter case.
  client_.SetHost("localhost");
  client_.SetService("");
  const PropertyChange cases[] = {
      {"Host", [](TClientSocket& c) { c.SetHost("LocalHost"); },
       [](TClientSocket& c) { c.SetHost("otherhost"); }},
      {"Address", [](TClientSocket& c) { c.SetAddress("127.0.0.1"); },
       [](TClientSocket& c) { c.SetAddress("127.0.0.3"); }},
      {"Port", [this](TClientSocket& c) { c.SetPort(server_.Port()); },
       [this](TClientSocket& c) { c.SetPort(server_.Port() + 1); }},
      {"Service", [](TClientSocket& c) { c.SetService(""); },
       [](TClientSocket& c) { c.SetService("http"); }},
      {"ClientType", [](TClientSocket& c) { c.SetClientType(ctBlocking); },
       [](TClientSocket& c) { c.SetClientType(ctNonBlocking); }},
  };
  client_.SetActive(true);
  for (const PropertyChange& change : cases) {
    SCOPED_TRACE(change.name);
    EXPECT_EQ(ErrorOf([&] { change.same_value(client_); }), "");
    // ClientType is refused by the socket object and the other four by the component, yet the text
    // is the same.
    EXPECT_EQ(ErrorOf([&] { change.new_value(client_); }), kChangeWhileOpenText);
  }
  // A refused assignment must leave the old value in place, not merely throw.
  EXPECT_EQ(client_.Host(), "localhost");
  EXPECT_EQ(client_.Port(), server_.Port());
  EXPECT_EQ(client_.ClientType(), ctBlocking);

  client_.SetActive(false);
  // The same assignments now succeed, which shows that the open connection was the only obstacle.
  // They leave the client non-blocking and aimed elsewhere, so it can't be reopened after this
  // loop.
  for (const PropertyChange& change : cases) {
    SCOPED_TRACE(change.name);
    EXPECT_EQ(ErrorOf([&] { change.new_value(client_); }), "");
  }
  EXPECT_EQ(client_.Host(), "otherhost");
  EXPECT_EQ(client_.Port(), server_.Port() + 1);
}

TEST_F(ClientSocketTest, LoadingDefersActiveAndAllowsChanges) {
  client_.SetActive(true);
  client_.BeginLoading();
  client_.SetPort(server_.Port());  // no error while loading, even when active
  client_.SetActive(false);
  EXPECT_TRUE(client_.Active());  // only recorded
  client_.SetActive(false);
  client_.EndLoading();
  EXPECT_TRUE(client_.Active());  // a streamed false does not close

  TClientSocket loaded;
  loaded.BeginLoading();
  loaded.SetClientType(ctBlocking);
  loaded.SetAddress("127.0.0.1");
  loaded.SetPort(server_.Port());
  loaded.SetActive(true);
  EXPECT_FALSE(loaded.Active());
  // The fixture's client already holds the first connection, so a second one would mean that the
  // loading component had opened too early.
  EXPECT_FALSE(server_.WaitForConnections(2, milliseconds(100)));
  // The recorded true takes effect here, once type, address and port are all in place.
  loaded.EndLoading();
  EXPECT_TRUE(loaded.Active());
  EXPECT_TRUE(server_.WaitForConnections(2));
}

TEST_F(ClientSocketTest, ClosedSocketReportsMinusTwo) {
  char buf[8];
  EXPECT_EQ(Sock().SendBytes("x", 1), kConnLost);
  EXPECT_EQ(Sock().ReceiveBytes(buf, sizeof buf), kConnLost);
  // The closed state is reported before the special meaning of -1 comes into play.
  EXPECT_EQ(Sock().ReceiveBytes(buf, -1), kConnLost);
  EXPECT_EQ(Sock().BytesWaiting(), kConnLost);
}

TEST_F(ClientSocketTest, SendAndReceiveOneCallEach) {
  client_.SetActive(true);
  ASSERT_TRUE(server_.WaitForConnections(1));
  EXPECT_EQ(Sock().SendBytes("VEK1", 4), 4);
  // An empty send gives 0, which stays distinct from both negative results.
  EXPECT_EQ(Sock().SendBytes("", 0), 0);
  ASSERT_TRUE(server_.WaitForBytes(0, 4));
  EXPECT_EQ(server_.Received(0), "VEK1");

  // ReadTimeout is still 0 here, so a receive that waited for data would hang; asking for the
  // waiting bytes must return at once.
  EXPECT_EQ(Sock().BytesWaiting(), 0);
  ASSERT_TRUE(server_.Send(0, "RECVOK"));
  // Having all six bytes present first makes the split below certain: 4, then the remaining 2.
  // Asking for the count consumes nothing.
  EXPECT_EQ(WaitForWaiting(6), 6);
  char buf[4];
  EXPECT_EQ(Sock().ReceiveBytes(buf, 4), 4);  // no more than asked for
  EXPECT_EQ(std::string(buf, 4), "RECV");
  EXPECT_EQ(Sock().ReceiveBytes(buf, 4), 2);  // what there is, not what was asked for
  EXPECT_EQ(std::string(buf, 2), "OK");
}

TEST_F(ClientSocketTest, ReceiveTimesOutWithMinusOne) {
  client_.SetActive(true);
  Sock().SetReadTimeout(200);
  char buf[4];
  Clock::time_point start = Clock::now();
  EXPECT_EQ(Sock().ReceiveBytes(buf, sizeof buf), kConnTimedOut);
  long long took = MillisSince(start);
  // The bounds are loose on purpose: 150 allows for a timer that fires a little early, and 5000
  // for a busy machine.
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 5000);
  EXPECT_TRUE(Sock().Connected());
}

TEST_F(ClientSocketTest, ChangedTimeoutAppliesToTheNextReceive) {
  client_.SetActive(true);
  ASSERT_TRUE(server_.WaitForConnections(1));
  char buf[4];
  Sock().SetReadTimeout(100);
  EXPECT_EQ(Sock().ReceiveBytes(buf, sizeof buf), kConnTimedOut);

  // Without a limit the receive waits for the data that comes later.
  Sock().SetReadTimeout(0);
  // The data comes after 400 ms, well past the earlier limit of 100, so a limit left on the handle
  // would show up as kConnTimedOut.
  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(400));
    server_.Send(0, "late");
  });
  EXPECT_EQ(Sock().ReceiveBytes(buf, sizeof buf), 4);
  later.join();

  // A reopened socket gets the time-out again, although it did not change.
  Sock().SetReadTimeout(100);
  // Leaves 100 as the value last applied. After the reopen the wanted value is still 100, so
  // comparing those two numbers without noting the new handle would leave the new socket without a
  // limit.
  EXPECT_EQ(Sock().ReceiveBytes(buf, sizeof buf), kConnTimedOut);
  client_.SetActive(false);
  client_.SetActive(true);
  ASSERT_TRUE(server_.WaitForConnections(2));
  // Serves as a stop: if the new socket had no limit, the receive would end with 4 bytes after two
  // seconds and fail the check instead of hanging.
  std::thread much_later([&] {
    std::this_thread::sleep_for(milliseconds(2000));
    server_.Send(1, "late");
  });
  EXPECT_EQ(Sock().ReceiveBytes(buf, sizeof buf), kConnTimedOut);
  much_later.join();
}

TEST_F(ClientSocketTest, PeerCloseGivesMinusTwoAndLeavesTheSocketOpen) {
  client_.SetActive(true);
  ASSERT_TRUE(server_.WaitForConnections(1));
  // With a limit set, a peer close that goes unnoticed ends as kConnTimedOut rather than blocking
  // the test.
  Sock().SetReadTimeout(5000);
  server_.Close(0);
  char buf[4];
  EXPECT_EQ(Sock().ReceiveBytes(buf, sizeof buf), kConnLost);
  // The result is repeatable: the socket keeps reporting the loss until the caller closes it.
  EXPECT_EQ(Sock().ReceiveBytes(buf, sizeof buf), kConnLost);
  EXPECT_TRUE(Sock().Connected());
  EXPECT_TRUE(client_.Active());
}

TEST_F(ClientSocketTest, SocketErrorClosesTheSocketAndThrowsNamingTheCall) {
  client_.SetActive(true);
  ASSERT_TRUE(server_.WaitForConnections(1));
  std::vector<std::pair<TErrorEvent, int>> errors;
  // The handler receives the code by reference and leaves it unchanged, so the exception still
  // follows.
  client_.OnError = [&](TCustomWinSocket&, TErrorEvent kind, int& code) {
    errors.emplace_back(kind, code);
  };
  server_.Close(0);
  EXPECT_EQ(SendUntilReset(), ExpectedSocketError(plat::kWsaEConnReset, "send"));
  EXPECT_FALSE(Sock().Connected());
  EXPECT_FALSE(client_.Active());
  EXPECT_EQ(Sock().SocketHandle(), plat::kInvalidSocket);
  EXPECT_EQ(events_.back(), seDisconnect);
  // Exactly one report for the whole failure: closing the socket afterwards adds none.
  EXPECT_EQ(errors, (std::vector<std::pair<TErrorEvent, int>>{{eeSend, 10054}}));
}

TEST_F(ClientSocketTest, ErrorHandlerThatClearsTheCodeSuppressesTheException) {
  client_.SetActive(true);
  ASSERT_TRUE(server_.WaitForConnections(1));
  int calls = 0;
  client_.OnError = [&](TCustomWinSocket&, TErrorEvent, int& code) {
    ++calls;
    code = 0;
  };
  server_.Close(0);
  // The empty text comes from the loop's second exit: no exception, but a socket that is no longer
  // connected.
  EXPECT_EQ(SendUntilReset(), "");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Sock().Connected());
  EXPECT_EQ(Sock().SendBytes("x", 1), kConnLost);
}

TEST_F(ClientSocketTest, NegativeCountsNeverReachTheSystem) {
  client_.SetActive(true);
  char buf[4];
  // A bad count is handled like a failed send, so it costs the connection as well.
  EXPECT_EQ(ErrorOf([&] { Sock().SendBytes(buf, -5); }),
            ExpectedSocketError(plat::kWsaEInval, "send"));
  EXPECT_FALSE(Sock().Connected());
  // Opens a new connection, since the failure above cleared Active; otherwise this call would do
  // nothing.
  client_.SetActive(true);
  // Uses -2 because -1 is a valid count for a receive, asking for the bytes waiting.
  EXPECT_EQ(ErrorOf([&] { Sock().ReceiveBytes(buf, -2); }),
            ExpectedSocketError(plat::kWsaEInval, "recv"));
  EXPECT_FALSE(Sock().Connected());
}

TEST_F(ClientSocketTest, CloseWaitsForAReceiveInProgress) {
  client_.SetActive(true);
  ASSERT_TRUE(server_.WaitForConnections(1));
  Sock().SetReadTimeout(600);
  std::int32_t result = 0;
  Clock::time_point start = Clock::now();
  std::thread reader([&] {
    char buf[4];
    result = Sock().ReceiveBytes(buf, sizeof buf);
  });
  // Gives the reader time to enter its receive and take the lock; if the close came first, the
  // receive would report kConnLost.
  std::this_thread::sleep_for(milliseconds(150));
  // The close is requested at about 150 ms but has to wait for the lock, which the reader gives up
  // at about 600. A close that did not wait would finish near 150, far below the 500 checked.
  Sock().CloseConnection(Sock().SocketHandle());
  long long closed_after = MillisSince(start);
  // result is written by the reader thread without a lock, so it may only be read after the join.
  reader.join();
  EXPECT_EQ(result, kConnTimedOut);  // the close did not cut the receive short ...
  EXPECT_GE(closed_after, 500) << "... because it waited for the receive to time out";
  EXPECT_FALSE(Sock().Connected());
}

TEST_F(ClientSocketTest, CloseIgnoresAForeignHandle) {
  client_.SetActive(true);
  Sock().CloseConnection(Sock().SocketHandle() + 1);
  Sock().CloseConnection(plat::kInvalidSocket);
  EXPECT_TRUE(Sock().Connected());
  // No seDisconnect was recorded, so the ignored calls did not reach the component either.
  EXPECT_EQ(events_.back(), seConnect);
}

}  // namespace
}  // namespace till
