/*
 * Tests both directions of the bridge with hand-made structures in place of a real library.
 * TFakeBridgeStream plays the stream a bridge hands over and can be told to misbehave,
 * TBrokenStream a stream of ours that throws, and TFakeContext the context, with a lambda as the
 * body of Execute. The fakes outlive the TBridgeResultStream wrapped round them, so the release
 * count can be read after its destructor has run. The expected messages are written out instead of
 * taken from the header's constants, so a change of those texts has to be made here too.
 */
#include "common/remote/vekBrokerBridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/data/vekRecordset_testing.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace test {
namespace {

// A result stream as a bridge would make it, with the faults a bridge could have.
struct TFakeBridgeStream {
  TFakeBridgeStream() = default;
  // c.state points at the object itself, so the operations of a copy would work on the first one's
  // data.
  TFakeBridgeStream(const TFakeBridgeStream&) = delete;
  TFakeBridgeStream& operator=(const TFakeBridgeStream&) = delete;

  static TFakeBridgeStream& Of(TvekBridgeStream* s) {
    return *static_cast<TFakeBridgeStream*>(s->state);
  }
  static int32_t Read(TvekBridgeStream* s, void* buffer, uint32_t count, uint32_t* done) {
    TFakeBridgeStream& f = Of(s);
    // A position past the end leaves 0 bytes instead of wrapping the unsigned difference. At
    // position 9 of 10, a read of 4 gives n = 1.
    const std::uint64_t left = f.pos < f.data.size() ? f.data.size() - f.pos : 0;
    const uint32_t n = static_cast<uint32_t>(std::min<std::uint64_t>(left, count));
    std::memcpy(buffer, f.data.data() + f.pos, n);
    f.pos += n;
    *done = n + f.overread;
    // The bytes are copied and *done is set even when code is a failure, so the caller has to go
    // by the code.
    return f.code;
  }
  static int32_t Write(TvekBridgeStream* s, const void* buffer, uint32_t count, uint32_t* done) {
    TFakeBridgeStream& f = Of(s);
    // Overwrites in place: "ab" at position 7 of "0123456789" leaves "0123456ab9".
    f.data.replace(f.pos, count, static_cast<const char*>(buffer), count);
    f.pos += count;
    *done = count;
    return f.code;
  }
  static int32_t Seek(TvekBridgeStream* s, int64_t offset, uint32_t origin, uint64_t* position) {
    TFakeBridgeStream& f = Of(s);
    const std::int64_t base = origin == kBridgeSeekSet   ? 0
                              : origin == kBridgeSeekCur ? static_cast<std::int64_t>(f.pos)
                                                         : static_cast<std::int64_t>(f.data.size());
    // The real position is set first; huge_position falsifies only the one reported.
    f.pos = static_cast<std::uint64_t>(base + offset);
    *position = f.huge_position ? std::uint64_t{1} << 63 : f.pos;
    return f.code;
  }
  // Counts instead of freeing: the fake belongs to the test, and a second release would show as 2.
  static void Release(TvekBridgeStream* s) { ++Of(s).releases; }

  TvekBridgeStream c{
      sizeof(TvekBridgeStream), kBrokerBridgeVersion, this, &Read, &Write, &Seek, &Release};
  std::string data = "0123456789";
  std::uint64_t pos = 0;
  std::int32_t code = kBridgeOk;  // what every operation returns
  std::uint32_t overread = 0;     // added to the count Read reports
  bool huge_position = false;     // Seek reports 2^63
  int releases = 0;
};

TEST(BrokerBridgeResultTest, ReadsWritesAndSeeksThroughTheBridgeAndReleasesOnce) {
  TFakeBridgeStream fake;
  {
    TBridgeResultStream s(&fake.c);
    EXPECT_EQ(s.Size(), 10);
    s.SetPosition(3);
    char buffer[4] = {};
    EXPECT_EQ(s.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    EXPECT_EQ(s.Write("ab", 2), 2);
    // Started at 3, then 4 bytes read and 2 written: reads and writes share one position.
    EXPECT_EQ(s.Position(), 9);
    EXPECT_EQ(s.Read(buffer, 4), 1);  // short at the end
    EXPECT_EQ(s.Read(buffer, 4), 0);
    EXPECT_EQ(fake.releases, 0);
  }
  EXPECT_EQ(fake.data, "0123456ab9");
  EXPECT_EQ(fake.releases, 1);
}

// Each fault of a working-looking stream shows in the operation that meets it.
TEST(BrokerBridgeResultTest, FaultsOfTheBridgeAreErrorsNotCrashes) {
  // fault changes the fake before it is wrapped, and op is the call expected to throw. The
  // constructor accepts each of these streams: the header stays intact, and Write is the one
  // operation that may be missing.
  const struct {
    const char* name;
    std::function<void(TFakeBridgeStream&)> fault;
    std::function<void(TStream&)> op;
    const char* message;
  } cases[] = {
      {"read code", [](auto& f) { f.code = 3; },
       [](TStream& s) {
         char b[4];
         s.Read(b, 4);
       },
       "Broker bridge: reading the result stream failed with code 3"},
      {"seek code", [](auto& f) { f.code = -1; }, [](TStream& s) { s.SetPosition(2); },
       "Broker bridge: seeking the result stream failed with code -1"},
      {"write code", [](auto& f) { f.code = 8; }, [](TStream& s) { s.Write("x", 1); },
       "Broker bridge: writing the result stream failed with code 8"},
      {"read-only", [](auto& f) { f.c.Write = nullptr; }, [](TStream& s) { s.Write("x", 1); },
       "Broker bridge: the result stream is read-only"},
      {"overread", [](auto& f) { f.overread = 1; },
       [](TStream& s) {
         // The fake fills all 4 bytes and reports 5, one above the count asked.
         char b[4];
         s.Read(b, 4);
       },
       "Broker bridge: the result stream read more bytes than asked"},
      {"position", [](auto& f) { f.huge_position = true; }, [](TStream& s) { s.Size(); },
       "Broker bridge: the result stream reported a position beyond 2^63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeBridgeStream fake;
    c.fault(fake);
    {
      TBridgeResultStream s(&fake.c);
      EXPECT_THROW_MESSAGE(c.op(s), EBrokerBridgeError, c.message);
    }
    // After a failed operation the wrapper still owns the stream, and its destructor releases it.
    EXPECT_EQ(fake.releases, 1);
  }
}

// A stream whose header does not match is refused; it is released only when its Release can be
// trusted (the header matched, the operation is there).
TEST(BrokerBridgeResultTest, AMalformedStreamIsRefused) {
  // Built from sizeof because it depends on the pointer width: 8 + 5 * 4 = 28 or 8 + 5 * 8 = 48.
  // The case one pointer short then has 24 or 40, which leaves just Release outside.
  const std::string size = std::to_string(sizeof(TvekBridgeStream));
  const struct {
    const char* name;
    std::function<void(TvekBridgeStream&)> damage;
    std::string message;
    int releases;
  } cases[] = {
      {"small", [](auto& c) { c.size = 4; },
       "Broker bridge: the result stream has size 4; at least " + size + " expected", 0},
      {"one pointer short", [](auto& c) { c.size -= sizeof(void*); },
       "Broker bridge: the result stream has size " +
           std::to_string(sizeof(TvekBridgeStream) - sizeof(void*)) + "; at least " + size +
           " expected",
       0},
      {"version", [](auto& c) { c.version = 0; },
       "Broker bridge: the result stream has version 0; version 1 expected", 0},
      {"no Read", [](auto& c) { c.Read = nullptr; },
       "Broker bridge: the result stream lacks Read, Seek or Release", 1},
      {"no Seek", [](auto& c) { c.Seek = nullptr; },
       "Broker bridge: the result stream lacks Read, Seek or Release", 1},
      {"no Release", [](auto& c) { c.Release = nullptr; },
       "Broker bridge: the result stream lacks Read, Seek or Release", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeBridgeStream fake;
    c.damage(fake.c);
    EXPECT_THROW_MESSAGE(TBridgeResultStream{&fake.c}, EBrokerBridgeError, c.message);
    // The 1 for a missing Read or Seek shows that the constructor releases the stream itself, as
    // no destructor runs after it throws.
    EXPECT_EQ(fake.releases, c.releases);
  }
}

// A stream of ours whose reads fail after some bytes.
class TBrokenStream : public TMemoryStream {
 public:
  std::int32_t Read(void* buffer, std::int32_t count) override {
    // Only reads that start at positions 0 to 3 succeed, with 2 bytes at most: from 0, two calls
    // bring 4 bytes and the third throws.
    if (Position() >= 4) throw EReadError("disco falhou");
    return TMemoryStream::Read(buffer, std::min(count, 2));
  }
};

TEST(BrokerBridgeAdapterTest, TheBridgeReadsWritesAndSeeksOurStream) {
  auto stream = StreamOf("abcdefgh");
  TBridgeStreamAdapter adapter(*stream);
  TvekBridgeStream* s = adapter.Get();
  EXPECT_EQ(s->size, sizeof(TvekBridgeStream));
  EXPECT_EQ(s->version, kBrokerBridgeVersion);
  EXPECT_EQ(s->Release, nullptr);  // lent, not handed over

  std::uint64_t position = 99;
  EXPECT_EQ(s->Seek(s, 0, kBridgeSeekEnd, &position), kBridgeOk);
  EXPECT_EQ(position, 8u);
  // From 8 back by 6 to 2, with nullptr because the new position is not wanted. Then "cde" is read
  // from 2 to 4, "XY" replaces "fg" at 5 and 6, and "h" is left at 7.
  EXPECT_EQ(s->Seek(s, -6, kBridgeSeekCur, nullptr), kBridgeOk);
  char buffer[16] = {};
  std::uint32_t done = 99;
  EXPECT_EQ(s->Read(s, buffer, 3, &done), kBridgeOk);
  EXPECT_EQ(std::string(buffer, done), "cde");
  EXPECT_EQ(s->Write(s, "XY", 2, &done), kBridgeOk);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(s->Read(s, buffer, 16, &done), kBridgeOk);  // short at the end
  EXPECT_EQ(std::string(buffer, done), "h");
  EXPECT_EQ(s->Read(s, buffer, 16, &done), kBridgeOk);
  // A read at the end succeeds with 0 bytes; done is reset and does not keep the 1 of the read
  // before.
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(AllBytes(*stream), "abcdeXYh");

  // These three calls are refused on their arguments alone, before our stream is touched.
  EXPECT_EQ(s->Seek(s, 0, 3, &position), kBridgeFailed);  // no such origin
  EXPECT_EQ(s->Read(s, nullptr, 4, &done), kBridgeFailed);
  EXPECT_EQ(s->Read(s, buffer, 4, nullptr), kBridgeFailed);
}

TEST(BrokerBridgeAdapterTest, OurExceptionsBecomeAFailureCode) {
  TBrokenStream stream;
  stream.WriteBuffer("abcdefgh", 8);
  // Writing left the position at 8, where the first read would throw.
  stream.SetPosition(0);
  TBridgeStreamAdapter adapter(stream);
  TvekBridgeStream* s = adapter.Get();
  char buffer[8];
  std::uint32_t done = 0;
  // Pieces of 2 are gathered into the count asked; the throw ends the read.
  EXPECT_EQ(s->Read(s, buffer, 4, &done), kBridgeOk);
  EXPECT_EQ(done, 4u);
  // At position 4 the first piece throws already; the adapter returns the code and keeps the text.
  EXPECT_EQ(s->Read(s, buffer, 4, &done), kBridgeFailed);
  EXPECT_EQ(adapter.Failure(), "disco falhou");
}

// A context made in the test; Execute runs `run`.
struct TFakeContext {
  using TRun = std::function<int32_t(TvekBridgeStream* request, TvekBridgeStream** result,
                                     char* error, uint32_t capacity)>;
  // The method name and the context text are dropped: run sees only the request, the result and
  // the room for the error.
  static int32_t Execute(TvekBridgeContext* context, const char*, const char*, uint32_t,
                         TvekBridgeStream* request, TvekBridgeStream** result, char* error,
                         uint32_t capacity) {
    return static_cast<TFakeContext*>(context->state)->run(request, result, error, capacity);
  }
  TvekBridgeContext c{sizeof(TvekBridgeContext), kBrokerBridgeVersion, this, &Execute};
  TRun run;
};

TEST(BrokerBridgeExecuteTest, TheRequestIsLentFromItsStartAndTheResultReadFromItsStart) {
  auto request = StreamOf("pedido");
  // Without the rewind in ExecuteInBridge, seen would be "do" instead of the whole text.
  request->SetPosition(4);
  // Declared outside the inner block, since result releases it when that block ends and the count
  // is read after that.
  TFakeBridgeStream answer;
  TFakeContext context;
  std::string seen;
  context.run = [&](TvekBridgeStream* r, TvekBridgeStream** result, char*, uint32_t) {
    char buffer[16];
    std::uint32_t done = 0;
    r->Read(r, buffer, sizeof buffer, &done);
    seen.assign(buffer, done);
    answer.pos = 7;  // the bridge left its stream at the end
    *result = &answer.c;
    return kBridgeOk;
  };
  {
    std::unique_ptr<TStream> result = ExecuteInBridge(&context.c, "lib.m", "", *request);
    EXPECT_EQ(seen, "pedido");
    char buffer[3];
    ASSERT_EQ(result->Read(buffer, 3), 3);
    // Read from position 7, where the bridge left the stream, this would be "789".
    EXPECT_EQ(std::string(buffer, 3), "012");
  }
  EXPECT_EQ(answer.releases, 1);
}

// The error text is read within its room, terminated by the bridge or not; without a text, what
// broke on our side or the code is the message.
TEST(BrokerBridgeExecuteTest, AFailureCarriesTheBridgesTextOrWhatIsKnown) {
  TFakeContext context;
  context.run = [](TvekBridgeStream*, TvekBridgeStream**, char* error, uint32_t capacity) {
    // The search for a terminator finds none in the 4096 bytes, so the text is cut at the
    // capacity.
    std::memset(error, 'x', capacity);  // no terminator
    return 2;
  };
  auto request = StreamOf("p");
  EXPECT_THROW_MESSAGE(ExecuteInBridge(&context.c, "lib.m", "", *request), EBrokerBridgeError,
                       std::string(kBridgeErrorCapacity, 'x'));

  TBrokenStream broken;
  broken.WriteBuffer("abcdefgh", 8);
  context.run = [](TvekBridgeStream* r, TvekBridgeStream**, char* error, uint32_t) {
    char buffer[8];
    std::uint32_t done = 0;
    // ExecuteInBridge rewinds the request from 8 to 0, so the adapter gathers 4 bytes before the
    // stream throws. The bridge then fails with an empty text, and the stream's own exception
    // becomes the message. Had the read succeeded, kBridgeOk without a result would give another
    // message.
    if (r->Read(r, buffer, 8, &done) == kBridgeOk) return kBridgeOk;
    error[0] = '\0';
    return 4;
  };
  EXPECT_THROW_MESSAGE(ExecuteInBridge(&context.c, "lib.m", "", broken), EBrokerBridgeError,
                       "disco falhou");

  // Each execution makes its own adapter, so the text of the broken stream does not carry over and
  // only the code is left to report.
  context.run = [](TvekBridgeStream*, TvekBridgeStream**, char* error, uint32_t) {
    error[0] = '\0';
    return -7;
  };
  EXPECT_THROW_MESSAGE(ExecuteInBridge(&context.c, "lib.m", "", *request), EBrokerBridgeError,
                       "Broker bridge: Execute failed with code -7 and no error text");
  // The context is checked before anything else, so run is not reached.
  EXPECT_THROW_MESSAGE(ExecuteInBridge(nullptr, "lib.m", "", *request), EBrokerBridgeError,
                       "Broker bridge: no server context");
}

}  // namespace
}  // namespace test
}  // namespace till
