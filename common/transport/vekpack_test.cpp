/*
 * Checks the package protocol byte by byte: TvekPackage, its writer and its reader run over a
 * scripted connection, and the tests compare the bytes written, the time-outs set, the trace lines
 * and the reconnect count with exact expectations. Wire builds both the input a peer would send
 * and the output expected. A script is queued before the call that reads it, so a test describes a
 * whole conversation in advance. Later groups add recordset sections, locking between threads and
 * the server's half of the conversation, where one package's output becomes the other's input. The
 * last group repeats a call and a file transfer over a loopback server with a peer thread.
 */
#include "common/transport/vekpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/coding.h"
#include "common/data/recordsetformat.h"
#include "common/data/vekRecordset.h"
#include "common/data/vekSymbolDefs.h"
#include "common/transport/vekpack_testing.h"
#include "platform/file.h"
#include "tests/support/bytes.h"
#include "tests/support/expect_throw.h"
#include "tests/support/files.h"
#include "tests/support/loopback_server.h"

namespace till {
namespace {

using test::TFakeConn;
using test::Wire;

// Distinct values, so that a test can tell which time-out a step applied.
TPackageTimeouts ShortTimeouts() {
  TPackageTimeouts t;
  // The PackageSignature test depends on this size: 201 ms must be longer than one of its 120 ms
  // pieces and shorter than two of them.
  t.read = 201;
  t.signature_flush = 202;
  t.eof_flush = 203;
  t.stream_default = 204;
  t.request_flush = 205;
  // A stalled send sleeps this long between attempts, so 1 ms keeps the tests that run a send into
  // its time-out close to the time-out itself.
  t.retry_sleep = 1;
  return t;
}

// Fills the 132 bytes with a counter from 0xA0 that wraps to 0 at index 96, so all start out
// different and a shifted or dropped byte shows up in a comparison. The name and the Compress flag
// are set after Decode because they would otherwise be overwritten by the filler.
TCallHeader MakeHeader(bool compress, const std::string& name = "varanthus.eventos") {
  TCallHeader::TBytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  TCallHeader h = TCallHeader::Decode(bytes);
  h.SetMethodName(name);
  h.SetCompress(compress);
  return h;
}

// Where a request with an empty header text has its first section: "VEK1", 1002, 132, the
// header, 1003, 0.
constexpr std::size_t kHeaderSectionEnd = 4 + 4 + 4 + 132 + 4 + 4;

// The pointer may come from a temporary result of Encode; it stays valid until the end of the full
// return expression, and by then the string has copied the bytes. The explicit size is needed
// because the header may contain zero bytes.
std::string HeaderBytes(const TCallHeader& h) {
  return std::string(reinterpret_cast<const char*>(h.Encode().data()), h.Encode().size());
}

// Bytes that compress, but not into one run: a recordset-like mix of text and counters.
std::string Payload(std::size_t n) {
  // Row 0 is "row 0;" and row 1 is "row 919;" (7919 % 1000), each followed by 1, 2 and the low
  // byte of the row number. The content does not depend on n except for its length, so a shorter
  // payload is a prefix of a longer one; CompressedWrites relies on that to build consecutive
  // parts.
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i)
    s += "row " + std::to_string(i * 7919 % 1000) + ";\x01\x02" + char(i & 0xFF);
  s.resize(n);
  return s;
}

// Writer and reader share one package here, hence one send buffer and one stream: what the writer
// leaves unsent goes out before the reader's next read.
class PackageTest : public ::testing::Test {
 protected:
  // Declaration order matters: the package keeps a reference to the connection, and the writer and
  // the reader keep references to the package. Members are built in this order and destroyed in
  // reverse, so none outlives what it refers to.
  TFakeConn conn_;
  TvekPackage pack_{conn_, ShortTimeouts()};
  TvekPackageWriter writer_{pack_};
  TvekPackageReader reader_{pack_};

  // Gives the reader a kept header (with or without CompressFlag) through a header section.
  void ReadAHeader(bool compress) {
    // The script starts at the pack_dt_header tag, without "VEK1", because the signature is read
    // by the package and not by the reader.
    conn_.Deliver(Wire()
                      .Int(pack_dt_header)
                      .Int(132)
                      .Raw(HeaderBytes(MakeHeader(compress)))
                      .Int(pack_dt_header_text)
                      .Int(0));
    // Inside a helper this assertion leaves the helper alone; the calling test would go on.
    ASSERT_TRUE(reader_.NextHeader());
    TCallHeader h;
    std::string text;
    reader_.ReadHeader(h, text);
    // Gives up the lock taken by ReadHeader. The kept header stays, and the sections read
    // afterwards still follow its Compress flag.
    reader_.EndRead();
  }
};

// ---- requests -----------------------------------------------------------------------------

struct RequestCase {
  const char* name;
  std::string text;
  // kCompressed also decides the header's Compress flag in the test, since the writer makes blocks
  // only when the section and the kept header both ask for them.
  enum { kNone, kPlain, kCompressed } payload;
  std::size_t payload_size;
};

class RequestFraming : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestFraming, IsByteExact) {
  const RequestCase& c = GetParam();
  TFakeConn conn;
  // The acknowledgement is queued before anything is sent. Nothing reads the connection until
  // EndSend, so it waits there until it is due.
  conn.Deliver(kRecvOK);
  TvekPackage pack(conn, ShortTimeouts());
  TvekPackageWriter writer(pack);
  const TCallHeader h = MakeHeader(c.payload == RequestCase::kCompressed);
  const std::string payload = Payload(c.payload_size);

  // WriteHeader finds no open request and begins one itself, which is why the expected bytes start
  // with "VEK1" although the test does not call BeginSend.
  writer.WriteHeader(h, c.text);
  EXPECT_EQ(pack.State(), TvekPackage::kRequestOpen);
  if (c.payload != RequestCase::kNone) {
    writer.BeginRecordsetSection();
    EXPECT_EQ(writer.Write(payload.data(), std::int32_t(payload.size())),
              std::int32_t(payload.size()));
    writer.EndSection();
  }
  writer.EndWrite();
  // EndWrite has released the writer but the request is still open; EndSend adds pack_dt_eof,
  // waits for "RECVOK" and brings the state back to kIdle.
  pack.EndSend();

  Wire expected;
  expected.Raw("VEK1")
      .Int(pack_dt_header)
      .Int(132)
      .Raw(HeaderBytes(h))
      .Int(pack_dt_header_text)
      .Text(c.text);
  if (c.payload == RequestCase::kPlain) expected.Int(pack_dt_recordset).Raw(payload);
  if (c.payload == RequestCase::kCompressed) expected.Int(pack_dt_zrecordset).Blocks(payload);
  expected.Int(pack_dt_eof);
  EXPECT_EQ(conn.Written(), expected.str());
  EXPECT_EQ(pack.State(), TvekPackage::kIdle);
  EXPECT_EQ(conn.ReconnectCount(), 0);
  // Construction, "VEK1", pack_dt_eof and the "RECVOK" wait each apply their own time-out; a
  // payload that fills the send buffer is sent on the way with the default one.
  std::vector<std::int32_t> timeouts{204, 202};
  // With the text "ctx", 155 bytes wait in the buffer before the payload: tag 4, length 4, header
  // 132, tag 4, length 4, text 3, section tag 4. The 5000 plain bytes take it past the 4095
  // threshold, so a send happens inside Write with the default time-out. The cases without a
  // payload stay below the threshold until EndSend.
  if (c.payload != RequestCase::kNone) timeouts.push_back(201);
  timeouts.insert(timeouts.end(), {203, 201});
  EXPECT_EQ(conn.TimeoutsSet(), timeouts);
  EXPECT_EQ(conn.Traces(), (std::vector<std::string>{"sending signature", "sent signature OK",
                                                     "sending pack_dt_eof", "sent pack_dt_eof",
                                                     "recv ACK", "recv ACK OK"}));
}

// The 9000 byte case needs three blocks, made from 4096, 4096 and 808 bytes. The empty text case
// fixes that a text without characters is four length bytes with nothing after them.
INSTANTIATE_TEST_SUITE_P(
    Package, RequestFraming,
    ::testing::Values(RequestCase{"HeaderOnly", "ctx=PDV01", RequestCase::kNone, 0},
                      RequestCase{"EmptyTextIsLengthZeroAlone", "", RequestCase::kNone, 0},
                      RequestCase{"PlainRecordset", "ctx", RequestCase::kPlain, 5000},
                      RequestCase{"CompressedRecordset", "ctx", RequestCase::kCompressed, 9000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageTest, SmallWritesStayBufferedUntilThresholdOrFlush) {
  const std::string data = Payload(10000);
  pack_.WriteInt(7);
  pack_.WriteRaw(data.data(), 4090, 0);  // 4094 buffered: below the threshold
  EXPECT_TRUE(conn_.WriteSizes().empty());
  pack_.WriteRaw(data.data() + 4090, 1, 0);  // 4095: sent
  EXPECT_EQ(conn_.WriteSizes(), (std::vector<std::int32_t>{4095}));
  // 5000 is below kSendDirectSize, so these bytes pass through the buffer although it is empty:
  // 4096 fill it and leave, and 5000 - 4096 = 904 remain.
  pack_.WriteRaw(data.data() + 4091, 5000, 0);  // one full buffer leaves, 904 stay
  EXPECT_EQ(conn_.WriteSizes(), (std::vector<std::int32_t>{4095, 4096}));
  pack_.Flush(0);
  EXPECT_EQ(conn_.WriteSizes(), (std::vector<std::int32_t>{4095, 4096, 904}));
  EXPECT_EQ(conn_.Written(), Wire().Int(7).Raw(std::string_view(data).substr(0, 9091)).str());
}

TEST_F(PackageTest, ABulkWriteLeavesInOneSendOnceTheBufferIsEmpty) {
  // 32768 bytes, enough for the 16384 + 5000 + 10 = 21394 that the writes below take from it.
  const std::string data = Payload(2 * kSendDirectSize);
  pack_.WriteInt(7);  // waits in the buffer
  // The buffer is filled and sent first; the 17292 bytes left go out in one send.
  pack_.WriteRaw(data.data(), kSendDirectSize + 5000, 0);
  // The integer's 4 bytes and the first 4092 of the payload make the full buffer of 4096. What is
  // left, 21384 - 4092 = 17292, is at least kSendDirectSize and so skips the buffer.
  EXPECT_EQ(conn_.WriteSizes(), (std::vector<std::int32_t>{4096, kSendDirectSize + 5000 - 4092}));
  pack_.WriteRaw(data.data() + kSendDirectSize + 5000, 10, 0);  // a small write is buffered again
  EXPECT_EQ(conn_.WriteSizes().size(), 2u);
  pack_.Flush(0);
  EXPECT_EQ(conn_.WriteSizes().back(), 10);
  EXPECT_EQ(conn_.Written(),
            Wire().Int(7).Raw(std::string_view(data).substr(0, kSendDirectSize + 5010)).str());
}

TEST_F(PackageTest, StalledAndPartialSendsAreRetriedUntilAllBytesLeave) {
  // A write accepts at most three bytes, so ten bytes need at least four accepted writes (3, 3, 3,
  // 1), with the queued results mixed in.
  conn_.SetWritePiece(3);
  // Both 0 and kConnTimedOut mean that nothing moved this time: the send goes on from the first
  // unsent byte, and neither result causes a reconnect as long as the overall time-out has not run
  // out.
  conn_.QueueWriteResults({0, kConnTimedOut, TFakeConn::kAccept, 0});
  pack_.WriteRaw("0123456789", 10, 0);
  pack_.Flush(0);
  EXPECT_EQ(conn_.Written(), "0123456789");
  EXPECT_EQ(conn_.ReconnectCount(), 0);
}

// ---- announcing and ending a request ------------------------------------------------------

TEST_F(PackageTest, BeginSendOnAnOpenRequestAbortsItFirst) {
  pack_.BeginSend();
  pack_.BeginSend();
  EXPECT_EQ(conn_.Written(), Wire().Raw("VEK1").Int(pack_dt_abort).Raw("VEK1").str());
  // Index 2 because the first BeginSend has already traced "sending signature" and "sent signature
  // OK".
  EXPECT_EQ(conn_.Traces()[2], "!ABORT SEND!");
  EXPECT_EQ(pack_.State(), TvekPackage::kRequestOpen);
  // The abort reaches the connection without a Flush in the test, and the state becomes kAborted,
  // not kIdle. The second call finds no open request and leaves the written bytes unchanged.
  pack_.SendAbort();
  EXPECT_EQ(pack_.State(), TvekPackage::kAborted);
  pack_.SendAbort();  // nothing open: nothing sent
  EXPECT_EQ(conn_.Written(),
            Wire().Raw("VEK1").Int(pack_dt_abort).Raw("VEK1").Int(pack_dt_abort).str());
}

struct BeginFailure {
  const char* name;
  // Results are taken in order by the writes of BeginSend. An empty list leaves the outcome to
  // stall.
  std::vector<std::int32_t> write_results;  // in order: the "VEK1" send, the probe
  bool stall;
  int reconnects;
};

class BeginSendFailure : public ::testing::TestWithParam<BeginFailure> {};

TEST_P(BeginSendFailure, IsReportedAsNoConnection) {
  const BeginFailure& c = GetParam();
  TFakeConn conn;
  for (std::int32_t r : c.write_results) conn.QueueWriteResults({r});
  if (c.stall) conn.Stall();
  TvekPackage pack(conn, ShortTimeouts());
  // A send that merely times out would raise kErrTimedOut from SendAll. BeginSend turns that into
  // the no-connection error as well, so a caller sees one kind of failure when a request cannot be
  // begun.
  EXPECT_THROW_MESSAGE(pack.BeginSend(), ENoConnectionError, kErrNoConnection);
  // One reconnect per failure: the failing send already reconnects, and BeginSend must not add a
  // second one.
  EXPECT_EQ(conn.ReconnectCount(), c.reconnects);
  // The state becomes kRequestOpen only once the announcement has succeeded, so after a failure
  // there is no open request to abort.
  EXPECT_EQ(pack.State(), TvekPackage::kIdle);
}

// In the probe case "VEK1" itself is accepted and the write after it reports the loss. A signature
// that was taken by the stream is therefore not enough for BeginSend to succeed.
INSTANTIATE_TEST_SUITE_P(
    Package, BeginSendFailure,
    ::testing::Values(BeginFailure{"LostWhileSending", {kConnLost}, false, 1},
                      BeginFailure{"SendTimesOut", {}, true, 1},
                      BeginFailure{
                          "ProbeFindsNoConnection", {TFakeConn::kAccept, kConnLost}, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct AckCase {
  const char* name;
  std::string delivered;  // empty: nothing arrives
  // The loss is queued behind the delivered bytes, so those are read first and the connection
  // breaks in the middle of the six.
  bool lost;
  bool no_connection;  // ENoConnectionError instead of kErrNotConfirmed
};

class Acknowledgement : public ::testing::TestWithParam<AckCase> {};

TEST_P(Acknowledgement, OtherThanRecvOKFailsAndReconnects) {
  const AckCase& c = GetParam();
  TFakeConn conn;
  if (!c.delivered.empty()) conn.Deliver(c.delivered);
  if (c.lost) conn.DeliverResult(kConnLost);
  TvekPackage pack(conn, ShortTimeouts());
  pack.BeginSend();
  // A lost connection throws out of the read itself, before EndSend can compare anything, and
  // keeps its own error. Wrong bytes and a time-out both reach the comparison and become
  // kErrNotConfirmed.
  if (c.no_connection) {
    EXPECT_THROW_MESSAGE(pack.EndSend(), ENoConnectionError, kErrNoConnection);
  } else {
    EXPECT_THROW_MESSAGE(pack.EndSend(), EPackageError, kErrNotConfirmed);
    // This trace line belongs to the comparison, so it is checked only where the comparison is
    // reached.
    EXPECT_EQ(conn.Traces().back(), "recv ACK !ERROR!");
  }
  EXPECT_EQ(conn.ReconnectCount(), 1);
  EXPECT_EQ(pack.State(), TvekPackage::kIdle);
}

// "RECV" is four of the six bytes and ends in a time-out, while "recvok" has the right length and
// fails on the letters: the match is exact.
INSTANTIATE_TEST_SUITE_P(Package, Acknowledgement,
                         ::testing::Values(AckCase{"SixWrongBytes", "RECVNO", false, false},
                                           AckCase{"LowerCase", "recvok", false, false},
                                           AckCase{"TooFewBytesInTime", "RECV", false, false},
                                           AckCase{"NothingInTime", "", false, false},
                                           AckCase{"ConnectionLost", "REC", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- reading ------------------------------------------------------------------------------

struct SignatureCase {
  const char* name;
  std::vector<std::string> pieces;  // delivered one read each
  std::int32_t result;              // delivered after the pieces (0: none)
  std::int32_t expected;
};

class Signatures : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(Signatures, AreNumbered) {
  const SignatureCase& c = GetParam();
  TFakeConn conn;
  // One read can hand out a complete signature, so these cases exercise the numbering; the split
  // ones follow below.
  conn.SetReadPiece(4);
  for (const std::string& p : c.pieces) conn.Deliver(p);
  if (c.result != 0) conn.DeliverResult(c.result);
  TvekPackage pack(conn, ShortTimeouts());
  EXPECT_EQ(pack.ReadSignature(0), c.expected);
  EXPECT_EQ(conn.TimeoutsSet().back(), 201);  // 0: the default read time-out
  // Unlike ReadRaw, ReadSignature returns a lost connection as a number and leaves reconnecting to
  // its caller.
  EXPECT_EQ(conn.ReconnectCount(), 0);
  // The line with the number is traced for a recognised signature. Otherwise the starting line
  // "recv signature" remains the last one, for an unknown signature as well as for silence or a
  // loss.
  if (c.expected != kSigNone && c.expected != kSigNoConnection)
    EXPECT_EQ(conn.Traces().back(), "recv signature OK - " + std::to_string(c.expected));
  else
    EXPECT_EQ(conn.Traces().back(), "recv signature");
}

// "VEK5" arrives complete and still gives kSigNone, so a caller cannot tell unknown bytes from a
// time-out by the result. "VEK" with a zero byte is built with an explicit length of 4, because a
// plain literal would end at the zero and deliver three bytes.
INSTANTIATE_TEST_SUITE_P(
    Package, Signatures,
    ::testing::Values(SignatureCase{"Request", {"VEK1"}, 0, kSigRequest},
                      SignatureCase{"Close", {"VEKC"}, 0, kSigClose},
                      SignatureCase{"KeepAlive", {"VEKF"}, 0, kSigKeepAlive},
                      SignatureCase{"FileRequest", {"VEFT"}, 0, kSigFileRequest},
                      SignatureCase{"Locator", {"VELS"}, 0, kSigLocator},
                      SignatureCase{"Unknown", {"VEK5"}, 0, kSigNone},
                      SignatureCase{"ShortRead", {"VE"}, 0, kSigNone},
                      SignatureCase{"EmbeddedZero", {std::string("VEK\0", 4)}, 0, kSigNone},
                      SignatureCase{"TimeOut", {}, kConnTimedOut, kSigNone},
                      SignatureCase{"LostConnection", {}, kConnLost, kSigNoConnection}),
    [](const auto& info) { return std::string(info.param.name); });

// TCP may split a signature anywhere; the pieces make one signature, and the next read starts
// after it.
struct SplitSignatureCase {
  const char* name;
  // One read each: bytes, or a result (kConnTimedOut, kConnLost) when result is not 0.
  struct Piece {
    std::string bytes;
    std::int32_t result = 0;
  };
  std::vector<Piece> pieces;
  std::int32_t expected;
};

class SplitSignatures : public ::testing::TestWithParam<SplitSignatureCase> {};

TEST_P(SplitSignatures, AreReadWhole) {
  const SplitSignatureCase& c = GetParam();
  TFakeConn conn;
  conn.SetReadPiece(4);
  for (const auto& p : c.pieces) {
    if (p.result != 0) {
      conn.DeliverResult(p.result);
    } else {
      conn.Deliver(p.bytes);
    }
  }
  // An integer right behind the signature shows whether exactly four bytes were taken: one byte
  // too many or too few would give another value.
  conn.Deliver(Wire().Int(pack_dt_eof));
  TvekPackage pack(conn, ShortTimeouts());
  EXPECT_EQ(pack.ReadSignature(0), c.expected);
  EXPECT_EQ(conn.ReconnectCount(), 0);
  // Starts at 1 because entry 0 is the 204 set by the constructor, which is longer than the limit
  // checked here.
  for (std::size_t i = 1; i < conn.TimeoutsSet().size(); ++i) {
    EXPECT_GT(conn.TimeoutsSet()[i], 0);
    EXPECT_LE(conn.TimeoutsSet()[i], 201);  // never a fresh time-out per piece
  }
  // After a loss there is nothing more to read in step, so the two checks below are left out for
  // that result.
  if (c.expected != kSigNoConnection) {
    EXPECT_EQ(conn.TimeoutsSet().back(), 201);  // left as a single read leaves it
    // In step: the integer after the signature is read as it was sent.
    EXPECT_EQ(pack.ReadInt(), pack_dt_eof);
  }
}

// In ReadTimedOutBetweenPieces one read reports a time-out after "V", yet the signature is
// completed: a single timed-out read ends nothing while part of the overall 201 ms is left.
INSTANTIATE_TEST_SUITE_P(
    Package, SplitSignatures,
    ::testing::Values(
        SplitSignatureCase{"OneThenThree", {{"V"}, {"EK1"}}, kSigRequest},
        SplitSignatureCase{"TwoThenTwo", {{"VE"}, {"KF"}}, kSigKeepAlive},
        SplitSignatureCase{"ThreeThenOne", {{"VEF"}, {"T"}}, kSigFileRequest},
        SplitSignatureCase{"ByteByByte", {{"V"}, {"E"}, {"L"}, {"S"}}, kSigLocator},
        SplitSignatureCase{
            "ReadTimedOutBetweenPieces", {{"V"}, {"", kConnTimedOut}, {"EK1"}}, kSigRequest},
        SplitSignatureCase{"LostMidSignature", {{"VE"}, {"", kConnLost}}, kSigNoConnection},
        SplitSignatureCase{"LostAfterThreeBytes", {{"VEK"}, {"", kConnLost}}, kSigNoConnection}),
    [](const auto& info) { return std::string(info.param.name); });

// Delivers its pieces slowly: each read that carries bytes takes delay_ms.
class TSlowConn : public TFakeConn {
 public:
  explicit TSlowConn(int delay_ms) : delay_ms_(delay_ms) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    const std::int32_t n = TFakeConn::Read(buffer, count);
    // The sleep comes after the bytes were fetched and before they are returned, so the caller
    // sees it as a slow read. Results without bytes return at once and add no delay.
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    return n;
  }

 private:
  int delay_ms_;
};

TEST(PackageSignature, PiecesThatOutlastTheTimeOutGiveNoSignature) {
  // Four pieces of 120 ms each: every one in time for a read of its own, but not all four
  // within the one 201 ms time-out.
  TSlowConn conn(120);
  conn.SetReadPiece(1);
  conn.Deliver("VEK1");
  TvekPackage pack(conn, ShortTimeouts());
  // After two pieces at least 240 ms have passed, more than the 201 allowed for the whole
  // signature. A time-out restarted for each piece would accept all four and return kSigRequest.
  EXPECT_EQ(pack.ReadSignature(0), kSigNone);
  EXPECT_FALSE(conn.AllDelivered());  // it stopped waiting before the last piece
  // While pieces are awaited the stream's time-out is cut to the time left. It must be put back to
  // the full value, or the next read would inherit the short rest.
  EXPECT_EQ(conn.TimeoutsSet().back(), 201);
}

TEST_F(PackageTest, EachKeepAliveIsAnswered) {
  conn_.SetReadPiece(4);
  for (int i = 0; i < 3; ++i) conn_.Deliver("VEKF");
  conn_.Deliver("VEK1");
  // Holds the signature that ends the loop, so a caller can see whether the answer began, or
  // nothing came, or the connection was lost.
  std::int32_t sig;
  while ((sig = pack_.ReadSignature(0)) == kSigKeepAlive) pack_.AnswerKeepAlive();
  EXPECT_EQ(sig, kSigRequest);
  // Three keep-alives give three replies of four bytes. No Flush is called here: the package
  // itself gets the replies out.
  EXPECT_EQ(conn_.Written(), Wire().Int(pack_dt_alive).Int(pack_dt_alive).Int(pack_dt_alive).str());
}

TEST_F(PackageTest, RecvOKLeavesAtOnce) {
  // SendRecvOK must flush by itself. It is the last thing a client sends in a call, so no later
  // write or read would push the six bytes out.
  pack_.SendRecvOK();
  EXPECT_EQ(conn_.Written(), "RECVOK");
  EXPECT_EQ(conn_.Traces(), (std::vector<std::string>{"sending RECVOK", "sent RECVOK"}));
}

TEST_F(PackageTest, ReadsAssembleSmallPiecesAndFlushOutputFirst) {
  // With one byte per read an integer takes four reads, which shows that ReadRaw goes on until the
  // count is complete.
  conn_.SetReadPiece(1);
  conn_.Deliver(Wire().Int(-123456789).Int(pack_dt_eof));
  // Without the flush before reading, both sides would wait: this one for the answer, the peer for
  // the bytes still lying in the buffer.
  pack_.WriteInt(42);  // buffered ...
  EXPECT_EQ(pack_.ReadInt(), -123456789);
  EXPECT_EQ(conn_.Written(), Wire().Int(42).str());  // ... and sent before the read
  pack_.ExpectInt(pack_dt_eof);
}

// ---- reading ahead --------------------------------------------------------------------------

// What one stream read hands over: everything that has arrived with read-ahead, four bytes
// without it; the reads after it give the same items either way.
TEST(PackageReadAhead, TakesWhatHasArrivedAndServesTheReadsAfterIt) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read-ahead" : "plain");
    TFakeConn conn;
    // Larger than the whole script, so the size of a read is limited by what the package asks for
    // and not by the connection.
    conn.SetReadPiece(1 << 20);
    TvekPackage pack(conn, ShortTimeouts());
    pack.SetReadAhead(ahead);
    conn.Deliver(Wire().Raw("VEK1").Int(pack_dt_text).Text("hello").Int(pack_dt_eof).str());
    EXPECT_EQ(pack.ReadSignature(0), kSigRequest);
    // The script has 4 + 4 + 4 + 5 + 4 = 21 bytes. With read-ahead the signature's read takes all
    // of them; without it four bytes go and 17 stay behind.
    EXPECT_EQ(conn.AllDelivered(), ahead);
    pack.ExpectInt(pack_dt_text);
    EXPECT_EQ(pack.ReadTextBlock(), "hello");
    pack.ExpectInt(pack_dt_eof);
    EXPECT_TRUE(conn.AllDelivered());
  }
}

TEST(PackageReadAhead, TakesAtMostItsBufferAndBulkReadsGoStraightThrough) {
  TFakeConn conn;
  conn.SetReadPiece(1 << 20);
  TvekPackage pack(conn, ShortTimeouts());
  pack.SetReadAhead(true);
  const std::string payload = Payload(3 * kReadAheadSize);
  conn.Deliver(Wire().Int(7).Raw(payload).str());
  // This read takes 16384 bytes from the connection: 4 for the integer, and 16380 of the payload
  // wait in the read-ahead buffer.
  EXPECT_EQ(pack.ReadInt(), 7);
  EXPECT_FALSE(conn.AllDelivered());  // kReadAheadSize bytes taken, the rest still waiting
  std::string got(payload.size(), '\0');
  // The 49152 bytes come from two places: first the 16380 already read ahead, then the remaining
  // 32772, which are at least kReadAheadSize and go from the stream into the caller's buffer.
  // Taking them in the other order would scramble the payload.
  ASSERT_TRUE(pack.ReadRaw(got.data(), static_cast<std::int32_t>(got.size()), 0));
  EXPECT_EQ(got, payload);
  EXPECT_TRUE(conn.AllDelivered());
}

// Bytes read ahead came from the connection that is closed: a reconnect drops them, and a lost
// connection behind them is still reported.
TEST(PackageReadAhead, AReconnectDropsWhatWasReadAhead) {
  TFakeConn conn;
  conn.SetReadPiece(1 << 20);
  TvekPackage pack(conn, ShortTimeouts());
  pack.SetReadAhead(true);
  conn.Deliver(Wire().Int(1).Int(2).str());
  // The read takes all eight bytes, so the integer 2 now lies in the package and no longer in the
  // connection.
  EXPECT_EQ(pack.ReadInt(), 1);
  pack.ReconnectStream();
  conn.Deliver(Wire().Int(3).Raw("ab").str());
  conn.DeliverResult(kConnLost);
  // Would give 2 if the bytes from before the reconnect had been kept.
  EXPECT_EQ(pack.ReadInt(), 3);
  // "ab" was read ahead together with the 3. The two bytes are used up first, then the stream is
  // asked for the missing two and reports the loss.
  EXPECT_THROW_MESSAGE(pack.ReadInt(), ENoConnectionError, kErrNoConnection);
  // One reconnect is the explicit call, the other comes from the failed ReadInt.
  EXPECT_EQ(conn.ReconnectCount(), 2);
}

TEST_F(PackageTest, LostConnectionRaisesNoConnectionAndReconnects) {
  conn_.Deliver("ab");
  conn_.DeliverResult(kConnLost);
  EXPECT_THROW_MESSAGE(pack_.ReadInt(), ENoConnectionError, kErrNoConnection);
  EXPECT_EQ(conn_.ReconnectCount(), 1);

  conn_.QueueWriteResults({kConnLost});
  // The write itself succeeds because four bytes merely go into the buffer. The queued loss
  // surfaces at the send in Flush.
  pack_.WriteInt(1);
  EXPECT_THROW_MESSAGE(pack_.Flush(0), ENoConnectionError, kErrNoConnection);
  EXPECT_EQ(conn_.ReconnectCount(), 2);
}

TEST_F(PackageTest, ReadTimeOutRaisesAndReconnects) {
  conn_.Deliver("ab");  // then nothing: each read times out
  char buf[4];
  EXPECT_FALSE(pack_.ReadRaw(buf, 4, 0));
  EXPECT_EQ(conn_.ReconnectCount(), 0);  // ReadRaw only reports

  // Three bytes are too few for an integer only because the "ab" of the failed ReadRaw is gone. A
  // partial read is consumed and not put back; otherwise "ab" and "abc" together would have
  // satisfied this one.
  conn_.Deliver("abc");
  EXPECT_THROW_MESSAGE(pack_.ReadInt(), EPackageError, kErrTimedOut);
  // ReadInt goes through ReadOrFail, which turns the plain false of ReadRaw into a reconnect and
  // an exception.
  EXPECT_EQ(conn_.ReconnectCount(), 1);
}

TEST_F(PackageTest, SendTimeOutRaisesReconnectsAndKeepsTheBytes) {
  pack_.WriteInt(pack_dt_eof);
  conn_.Stall();
  EXPECT_THROW_MESSAGE(pack_.Flush(0), EPackageError, kErrTimedOut);
  EXPECT_EQ(conn_.ReconnectCount(), 1);
  EXPECT_TRUE(conn_.Written().empty());
  conn_.Unstall();
  // The four bytes were still in the buffer after the failure, so this flush sends them without a
  // second WriteInt.
  pack_.Flush(0);
  EXPECT_EQ(conn_.Written(), Wire().Int(pack_dt_eof).str());
}

TEST_F(PackageTest, WriterCannotReadAndReaderCannotWrite) {
  char buf[4] = {};
  EXPECT_THROW_MESSAGE(writer_.Read(buf, 4), EPackageError, kErrWriterRead);
  EXPECT_THROW_MESSAGE(reader_.Write(buf, 4), EPackageError, kErrReaderWrite);
  // Both streams are sequential: Seek ignores its arguments and reports position 0 without an
  // error.
  EXPECT_EQ(writer_.Seek(10, TSeekOrigin::soBeginning), 0);
  EXPECT_EQ(reader_.Seek(10, TSeekOrigin::soBeginning), 0);
}

// ---- answers ------------------------------------------------------------------------------

TEST_F(PackageTest, AnswerWithHeadersTextAndCompressedRecordset) {
  // The first header forbids compression and the second allows it, so the reader must replace its
  // kept header between the sections and not hold on to the first one.
  const TCallHeader first = MakeHeader(false, "first");
  const TCallHeader second = MakeHeader(true, "second");
  const std::string data = Payload(9000);
  conn_.Deliver(Wire()
                    .Int(pack_dt_header)
                    .Int(132)
                    .Raw(HeaderBytes(first))
                    .Int(pack_dt_header_text)
                    .Text("t1")
                    .Int(pack_dt_text)
                    .Text("resultado")
                    .Int(pack_dt_header)
                    .Int(132)
                    .Raw(HeaderBytes(second))
                    .Int(pack_dt_header_text)
                    .Text("")
                    .Int(pack_dt_zrecordset)
                    .Blocks(data)
                    .Int(pack_dt_end));
  TCallHeader h;
  std::string text;
  // NextHeader consumes the pack_dt_header tag, and ReadHeader goes on with the length after it.
  // Calling ReadHeader alone would take the tag for the length.
  ASSERT_TRUE(reader_.NextHeader());
  reader_.ReadHeader(h, text);
  EXPECT_EQ(h, first);
  EXPECT_EQ(text, "t1");
  EXPECT_EQ(reader_.ReadText(), "resultado");
  reader_.EndRead();

  ASSERT_TRUE(reader_.NextHeader());
  reader_.ReadHeader(h, text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(reader_.Header().MethodName(), "second");
  reader_.BeginRecordsetSection();
  TMemoryStream got;
  // The 9000 bytes come in blocks of 4096, 4096 and 808, and one Read stops at the end of a block,
  // so the copy has to repeat the read until it has the full count.
  CopyStreams(reader_, got, std::int64_t(data.size()));
  reader_.EndSection();
  reader_.EndRead();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.Memory()), data.size()), data);

  // The answer ends with pack_dt_end here; it counts as an end just as pack_dt_eof does.
  EXPECT_FALSE(reader_.NextHeader());
  EXPECT_TRUE(conn_.AllDelivered());
}

TEST_F(PackageTest, UnexpectedTagOrHeaderLengthIsInconsistent) {
  conn_.Deliver(Wire().Int(pack_dt_text));
  EXPECT_THROW_MESSAGE(reader_.NextHeader(), EPackageError, kErrInconsistent);

  // One byte short of the required 132. The length is checked before the header is read, so no
  // header bytes need to follow.
  conn_.Deliver(Wire().Int(pack_dt_header).Int(131));
  ASSERT_TRUE(reader_.NextHeader());
  TCallHeader h;
  std::string text;
  EXPECT_THROW_MESSAGE(reader_.ReadHeader(h, text), EPackageError, kErrInconsistent);

  conn_.Deliver(Wire().Int(pack_dt_eof));
  EXPECT_THROW_MESSAGE(reader_.ReadText(), EPackageError, kErrInconsistent);
  // A wrong tag or length is reported without a reconnect, unlike a time-out or a loss, where the
  // stream itself has failed.
  EXPECT_EQ(conn_.ReconnectCount(), 0);
}

TEST_F(PackageTest, NegativeTextLengthReadsAsEmpty) {
  // A negative length takes no bytes from the stream, so the tag behind it is still found in its
  // place by NextHeader.
  conn_.Deliver(Wire().Int(pack_dt_text).Int(-5).Int(pack_dt_eof));
  EXPECT_EQ(reader_.ReadText(), "");
  EXPECT_FALSE(reader_.NextHeader());
}

// ---- compressed sections ------------------------------------------------------------------

struct ChunkCase {
  const char* name;
  // Sizes of the separate Write calls, in order.
  std::vector<std::size_t> writes;
  std::vector<std::size_t> blocks;  // uncompressed size of each block on the wire
};

class CompressedWrites : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(CompressedWrites, EachWriteIsCutInto4096ByteBlocks) {
  const ChunkCase& c = GetParam();
  TFakeConn conn;
  TvekPackage pack(conn, ShortTimeouts());
  TvekPackageWriter writer(pack);
  writer.WriteHeader(MakeHeader(true), "");
  writer.BeginRecordsetSection();
  std::string sent;
  for (std::size_t n : c.writes) {
    // Continues the payload where the previous part ended, so the parts joined together equal one
    // payload of the total size.
    const std::string part = Payload(sent.size() + n).substr(sent.size());
    // The result counts the uncompressed bytes taken, as a stream's caller expects, and not the
    // compressed bytes that went out.
    EXPECT_EQ(writer.Write(part.data(), std::int32_t(n)), std::int32_t(n));
    sent += part;
  }
  writer.EndSection();
  writer.EndWrite();
  // Flush is used instead of EndSend so that no pack_dt_eof follows the section and the rest of
  // the output consists of blocks alone.
  pack.Flush(0);
  ASSERT_EQ(conn.Written().substr(kHeaderSectionEnd, 4), Wire().Int(pack_dt_zrecordset).str());
  std::string data;
  EXPECT_EQ(
      test::SplitBlocks(std::string_view(conn.Written()).substr(kHeaderSectionEnd + 4), &data),
      c.blocks);
  EXPECT_EQ(data, sent);
}

// 10000 is cut into 4096 + 4096 + 1808. Two writes of 3000 stay two blocks although parts of both
// would fit into one chunk, because the writer keeps nothing back between calls. An empty write
// makes no block, since a block's length starts at 1.
INSTANTIATE_TEST_SUITE_P(
    Package, CompressedWrites,
    ::testing::Values(ChunkCase{"TenThousandBytes", {10000}, {4096, 4096, 1808}},
                      ChunkCase{"TwoOneByteWrites", {1, 1}, {1, 1}},
                      ChunkCase{"ExactlyOneChunk", {4096}, {4096}},
                      ChunkCase{"EmptyWrite", {0}, {}},
                      ChunkCase{"WritesAreNotJoined", {3000, 3000}, {3000, 3000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageTest, CompressedSectionNeedsTheHeadersCompressFlag) {
  writer_.WriteHeader(MakeHeader(false), "");
  // The section is chosen from the kept header: without the flag the tag is pack_dt_recordset and
  // the six bytes follow as they are, with no length in front.
  writer_.BeginRecordsetSection();
  writer_.Write("abcdef", 6);
  writer_.EndSection();
  writer_.EndWrite();
  pack_.Flush(0);
  EXPECT_EQ(conn_.Written().substr(kHeaderSectionEnd),
            Wire().Int(pack_dt_recordset).Raw("abcdef").str());
}

TEST_F(PackageTest, ReaderReadNeverCrossesABlock) {
  ReadAHeader(true);
  conn_.Deliver(Wire().Int(pack_dt_zrecordset).Blocks("abcde").Blocks("fgh"));
  reader_.BeginRecordsetSection();
  char buf[8];
  EXPECT_EQ(reader_.Read(buf, 2), 2);
  // Eight bytes are asked for but three are left of "abcde". The read returns those and does not
  // open the next block, so callers must accept short counts.
  EXPECT_EQ(reader_.Read(buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
  EXPECT_EQ(reader_.Read(buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "fgh");
  reader_.EndSection();
}

TEST_F(PackageTest, PlainReadWithoutCompressFlagReadsTheWholeCount) {
  ReadAHeader(false);
  conn_.Deliver(Wire().Int(pack_dt_zrecordset).Raw("abcdefgh"));
  reader_.BeginRecordsetSection();  // the tag asks for compression, the header does not allow it
  char buf[8];
  // Outside compression a read fills the whole count, with no block boundary to stop at.
  EXPECT_EQ(reader_.Read(buf, 8), 8);
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
}

// A compressed block with two runs of 4095 bytes: 8190 bytes from 9.
std::string OverlongBlock() {
  // The length 11 is passed explicitly because the bytes contain zeros, at which a plain literal
  // would be cut off.
  return std::string(
      "\x40\xC0\x00\x00\x0F\xEF"
      "x"
      "\x00\x0F\xEF"
      "y",
      11);
}

struct HostileCase {
  const char* name;
  std::string section;  // after the pack_dt_zrecordset tag
};

class HostileBlocks : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileBlocks, AreInconsistentAndNeverOverflow) {
  TFakeConn conn;
  conn.SetReadPiece(4096);
  conn.Deliver(Wire()
                   .Int(pack_dt_header)
                   .Int(132)
                   .Raw(HeaderBytes(MakeHeader(true)))
                   .Int(pack_dt_header_text)
                   .Int(0)
                   .Int(pack_dt_zrecordset)
                   .Raw(GetParam().section));
  // Once the script is used up the connection reports a loss. A reader that tried to fetch the
  // bytes a false length announces would therefore fail with the no-connection error and a
  // reconnect, and the checks below would notice.
  conn.SetIdleResult(kConnLost);
  TvekPackage pack(conn, ShortTimeouts());
  TvekPackageReader reader(pack);
  TCallHeader h;
  std::string text;
  ASSERT_TRUE(reader.NextHeader());
  reader.ReadHeader(h, text);
  reader.BeginRecordsetSection();
  // Twice the size of a chunk, so the caller's count does not limit what a block may deliver.
  std::vector<char> buf(8192);
  EXPECT_THROW_MESSAGE(reader.Read(buf.data(), 8192), EPackageError, kErrInconsistent);
  EXPECT_EQ(conn.ReconnectCount(), 0);
}

// The first four cases are refused by their length alone, beginning with 4098, one above the
// limit. The others have a valid length and fail while being decompressed; Text serves here simply
// to put a length in front of the bytes.
INSTANTIATE_TEST_SUITE_P(
    Package, HostileBlocks,
    ::testing::Values(HostileCase{"LengthBeyondAnyChunk", Wire().Int(kMaxCompressedBlock + 1)},
                      HostileCase{"HugeLength", Wire().Int(0x7FFFFFFF)},
                      HostileCase{"NegativeLength", Wire().Int(-1)},
                      HostileCase{"MostNegativeLength", Wire().Int(INT32_MIN)},
                      HostileCase{"DecompressesPast4096", Wire().Text(OverlongBlock())},
                      HostileCase{"BackReferenceBeforeStart",
                                  Wire().Text(std::string("\x40\x80\x00\x01\x00", 5))},
                      HostileCase{"EndsInsideAnItem",
                                  Wire().Text(std::string("\x40\x80\x00\x00\x0F", 5))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageTest, LargestConformingBlockIsAccepted) {
  // 4096 bytes that do not compress: a stored block of 4097 bytes.
  std::string data(4096, '\0');
  // A fixed seed gives the same noise in each run. The unsigned arithmetic wraps by definition,
  // and the top byte is taken because the low bits of such a generator repeat quickly.
  std::uint32_t x = 12345;
  for (char& ch : data) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::string wire = Wire().Blocks(data);
  // Four length bytes and 4097 block bytes, which is exactly kMaxCompressedBlock. This also
  // confirms that the data did not compress, without which the test would not reach the limit.
  ASSERT_EQ(wire.size(), 4u + 4097u);
  ReadAHeader(true);
  conn_.Deliver(Wire().Int(pack_dt_zrecordset).Raw(wire));
  reader_.BeginRecordsetSection();
  std::vector<char> buf(8192);
  ASSERT_EQ(reader_.Read(buf.data(), 8192), 4096);
  EXPECT_EQ(std::string(buf.data(), 4096), data);
}

TEST_F(PackageTest, TextLengthsBeyondTheBoundAreInconsistent) {
  for (std::int32_t length : {kMaxTextLength + 1, std::int32_t(0x7FFFFFFF)}) {
    // No text follows the length, so the error must come from the length itself, before memory is
    // set aside or bytes are awaited.
    conn_.Deliver(Wire().Int(pack_dt_text).Int(length));
    EXPECT_THROW_MESSAGE(reader_.ReadText(), EPackageError, kErrInconsistent);
    conn_.Deliver(Wire()
                      .Int(pack_dt_header)
                      .Int(132)
                      .Raw(HeaderBytes(MakeHeader(false)))
                      .Int(pack_dt_header_text)
                      .Int(length));
    ASSERT_TRUE(reader_.NextHeader());
    TCallHeader h;
    std::string text;
    EXPECT_THROW_MESSAGE(reader_.ReadHeader(h, text), EPackageError, kErrInconsistent);
  }
  EXPECT_EQ(conn_.ReconnectCount(), 0);
}

TEST_F(PackageTest, TextThatNeverArrivesEndsInLostConnection) {
  conn_.SetReadPiece(4096);
  // The largest permitted length passes the check, but nine bytes arrive. The error is then the
  // lost connection and not an inconsistent package.
  conn_.Deliver(Wire().Int(pack_dt_text).Int(kMaxTextLength).Raw("only this"));
  conn_.DeliverResult(kConnLost);
  EXPECT_THROW_MESSAGE(reader_.ReadText(), ENoConnectionError, kErrNoConnection);
}

// ---- files --------------------------------------------------------------------------------

TEST_F(PackageTest, ReceiveFileAppendsAndReportsProgress) {
  const std::string data = Payload(10000);
  // value and size travel in the first block with the first 4088 bytes of the file.
  const std::string body = Wire().Int(77).Int(10000).Raw(data).str();
  // The body has 8 + 10000 = 10008 bytes and travels in blocks of 4096, 4096 and 1816.
  conn_.Deliver(Wire().Int(pack_dt_file).Blocks(body));
  TMemoryStream dest;
  // Writing leaves the position at the end, where ReceiveFile appends. The six bytes already there
  // count in the progress, which is why its total is 10006 and not 10000.
  dest.Write("prefix", 6);
  std::vector<std::int32_t> percents;
  reader_.OnProgress = [&](void* sender, std::int32_t percent, bool& abort) {
    EXPECT_EQ(sender, &reader_);
    EXPECT_FALSE(abort);
    percents.push_back(percent);
  };
  std::int32_t value = 0, size = 0;
  // The reader has read no header, so its kept Compress flag is not set beforehand; the last
  // argument is what makes ReceiveFile decompress.
  reader_.ReceiveFile(dest, value, size, true);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(size, 10000);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dest.Memory()), 10006), "prefix" + data);
  // 0, each read ((6 + 4088) / 10006, (6 + 8184) / 10006, all), then 100.
  EXPECT_EQ(percents, (std::vector<std::int32_t>{0, 40, 81, 100, 100}));
  EXPECT_TRUE(conn_.AllDelivered());
}

TEST_F(PackageTest, ReceiveFileReadsValueAndSizeAcrossBlocks) {
  // A sender that writes the value and the size in blocks of their own, split oddly.
  conn_.Deliver(Wire().Int(pack_dt_file).Blocks(Wire().Int(5).Int(3).Raw("xyz").str(), 3));
  // The eleven bytes are cut into blocks of 3, 3, 3 and 2. The value takes the first block and one
  // byte of the second, the size the rest of the second and two bytes of the third, so one Read is
  // not enough for either integer.
  TMemoryStream dest;
  std::int32_t value = 0, size = 0;
  reader_.ReceiveFile(dest, value, size, true);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dest.Memory()), 3), "xyz");
}

TEST_F(PackageTest, ReceiveFileRefusalCarriesTheServersText) {
  const std::string refusal = "Arquivo n\xE3o encontrado: tillprep.exe";
  conn_.Deliver(Wire().Int(pack_dt_text).Text(refusal));
  TMemoryStream dest;
  std::int32_t value = 0, size = 0;
  EXPECT_THROW_MESSAGE(reader_.ReceiveFile(dest, value, size, true), ERemoteFileError, refusal);
  // A refusal is recognised by its tag before the destination is touched.
  EXPECT_EQ(dest.Size(), 0);
}

struct FileFailure {
  const char* name;
  std::string answer;
  std::string text;
};

class ReceiveFileFailure : public ::testing::TestWithParam<FileFailure> {};

TEST_P(ReceiveFileFailure, RaisesTheExpectedText) {
  TFakeConn conn;
  conn.Deliver(GetParam().answer);
  // Makes the missing bytes of DataEndsEarly show up as a lost connection instead of a time-out.
  conn.SetIdleResult(kConnLost);
  TvekPackage pack(conn, ShortTimeouts());
  TvekPackageReader reader(pack);
  TMemoryStream dest;
  std::int32_t value = 0, size = 0;
  // The cases raise different exception types, so the common base is named here and the message
  // tells them apart.
  EXPECT_THROW_MESSAGE(reader.ReceiveFile(dest, value, size, true), std::runtime_error,
                       GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Package, ReceiveFileFailure,
    ::testing::Values(
        FileFailure{"UnknownTag", Wire().Int(pack_dt_eof), kErrInconsistent},
        FileFailure{"NegativeSize", Wire().Int(pack_dt_file).Blocks(Wire().Int(1).Int(-1)),
                    kErrInconsistent},
        FileFailure{"EmptyBlockBeforeTheSize", Wire().Int(pack_dt_file).Int(1).Raw("\x80"),
                    kErrInconsistent},
        FileFailure{"DataEndsEarly",
                    Wire().Int(pack_dt_file).Blocks(Wire().Int(1).Int(100).Raw("abc")),
                    kErrNoConnection}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageTest, FileRequestIsSentUncompressed) {
  // Even right after a compressed section the request block travels as it is.
  writer_.WriteHeader(MakeHeader(true), "");
  writer_.BeginRecordsetSection();
  // EndSection is left out on purpose of the setup: the writer still has its compressed section
  // and a header with Compress set when the file request comes.
  writer_.EndWrite();
  pack_.Flush(0);
  // Taken after a flush, so the header section counts as earlier output and the comparison starts
  // exactly at "VEFT".
  const std::size_t before = conn_.Written().size();
  TFileRequestBlock request;
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i);
  writer_.WriteFileRequest(request);
  EXPECT_EQ(conn_.Written().substr(before), Wire().Raw("VEFT").Raw(request.data(), 268).str());
  EXPECT_EQ(conn_.TimeoutsSet().back(), 205);
  // The file request leaves the kept header without its Compress flag, and with it without a
  // reason to compress the 268 bytes.
  EXPECT_FALSE(writer_.Header().Compress());
}

TEST_F(PackageTest, LocatorQueryAndAnswer) {
  conn_.Deliver(Wire().Int(pack_dt_text).Text("10.0.0.7:6015"));
  writer_.WriteLocatorQuery("varanthus");
  EXPECT_EQ(conn_.Written(), Wire().Raw("VELS").Int(pack_dt_text).Text("varanthus").str());
  // Checked before the answer is read, because reading sets the default time-out and would replace
  // the 205.
  EXPECT_EQ(conn_.TimeoutsSet().back(), 205);
  EXPECT_EQ(reader_.ReadText(), "10.0.0.7:6015");
}

// ---- recordset sections -------------------------------------------------------------------

// A recordset of sales with locally made definitions (an A, an N and a D field) and rows rows.
void FillSales(TvekRecordset& rs, int rows) {
  auto defs = std::make_unique<TVEKSymbolDefs>();
  defs->CreateDef("produto").SetTypeLetter('A');
  defs->CreateDef("quantidade").SetTypeLetter('N');
  defs->CreateDef("data").SetTypeLetter('D');
  // The recordset takes over the definitions; defs is empty afterwards.
  rs.SetDefs(std::move(defs));
  for (int i = 0; i < rows; ++i) {
    // Rows 0, 5, 10 and so on have no quantity. The others run from -27 in row 1 over -1 in row 3
    // to 12 in row 4, so nulls, negative and positive numbers all pass through the stream.
    rs.AppendValues({Variant::FromString("produto " + std::to_string(i * 7919 % 1000)),
                     i % 5 == 0 ? Variant::Null() : Variant::FromInteger(i * 13 - 40),
                     Variant::FromDateTime(45000.0 + i)});
  }
}

// The recordset stream SaveToStream writes with flags.
std::string StreamOf(TvekRecordset& rs, std::uint8_t flags) {
  // Gives the expected section body: a writer's output must equal what the recordset itself saves
  // with the same flags.
  TMemoryStream out;
  rs.SaveToStream(out, flags);
  return test::MemoryText(out);
}

// The field names, then every row, as text: "name|name\nvalue|null|...".
std::string TableText(TvekRecordset& rs) {
  std::string text;
  for (std::int32_t i = 0; i < rs.FieldCount(); ++i) text += rs.FieldDef(i).Name() + "|";
  // Moves the recordset's current row to the end, so the position it had before the call is lost.
  for (rs.First(); !rs.Eof(); rs.Next()) {
    text += "\n";
    for (std::int32_t i = 0; i < rs.FieldCount(); ++i)
      text += (rs.IsNull(i) ? std::string("null") : rs.GetValue(i).AsString()) + "|";
  }
  return text;
}

struct SectionCase {
  const char* name;
  bool compress;
  std::int32_t tag;
};

class RecordsetSection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(RecordsetSection, CarriesTheRecordsetStreamAndReadsBackTheSameRows) {
  const SectionCase& c = GetParam();
  TvekRecordset sales;
  FillSales(sales, 300);  // more than one compressed block of rows
  // 0x05 is the pair of definition flags. The writer is called without with_definitions below and
  // must arrive at the same flags because the definitions were made locally.
  const std::string stream = StreamOf(sales, 0x05);
  // Guards the premise: a stream that fits into one chunk would not show how a recordset is spread
  // over several blocks.
  ASSERT_GT(stream.size(), std::size_t(kCompressChunk));

  TFakeConn conn;
  TvekPackage pack(conn, ShortTimeouts());
  TvekPackageWriter writer(pack);
  writer.WriteHeader(MakeHeader(c.compress), "");
  writer.WriteCommandAsRecordset(&sales, false, false);
  writer.Write("tail", 4);  // after the section: never compressed
  writer.EndWrite();
  pack.Flush(0);

  const std::string_view section = std::string_view(conn.Written()).substr(kHeaderSectionEnd);
  ASSERT_EQ(section.substr(0, 4), Wire().Int(c.tag).str());
  ASSERT_EQ(section.substr(section.size() - 4), "tail");
  // Leaves out the four tag bytes in front and the four bytes of "tail" behind.
  const std::string_view body = section.substr(4, section.size() - 8);
  if (c.compress) {
    std::string data;
    const std::vector<std::size_t> blocks = test::SplitBlocks(body, &data);
    EXPECT_EQ(data, stream);
    // Each write of the recordset is a block of its own: first the version and the flags.
    ASSERT_GT(blocks.size(), 2u);
    EXPECT_EQ(blocks.front(), 2u);
  } else {
    EXPECT_EQ(body, stream);
  }

  TFakeConn peer;
  // Small pieces make the package assemble headers and blocks from many reads.
  peer.SetReadPiece(64);
  // NextHeader expects a tag first, and a server would already have taken the signature with
  // ReadSignature.
  peer.Deliver(std::string_view(conn.Written()).substr(4));  // after "VEK1"
  TvekPackage peer_pack(peer, ShortTimeouts());
  TvekPackageReader reader(peer_pack);
  ASSERT_TRUE(reader.NextHeader());
  TCallHeader h;
  std::string text;
  reader.ReadHeader(h, text);
  TvekRecordset got;
  reader.ReadCommandAsRecordset(&got);
  char tail[4];
  // Shows that ReadCommandAsRecordset stopped exactly at the end of the stream and left the
  // compressed section: otherwise "tail" would be missing or be read as the length of a block.
  ASSERT_EQ(reader.Read(tail, 4), 4);
  EXPECT_EQ(std::string(tail, 4), "tail");
  reader.EndRead();
  EXPECT_EQ(got.RecordCount(), 300);
  EXPECT_EQ(TableText(got), TableText(sales));
  EXPECT_TRUE(peer.AllDelivered());
}

INSTANTIATE_TEST_SUITE_P(Package, RecordsetSection,
                         ::testing::Values(SectionCase{"Plain", false, pack_dt_recordset},
                                           SectionCase{"Compressed", true, pack_dt_zrecordset}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FlagsCase {
  const char* name;
  bool local_defs;
  std::uint8_t stored_flags;
  bool with_definitions;
  bool name_files;
  std::uint8_t written;  // the flags byte of the stream
};

class RecordsetSectionFlags : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(RecordsetSectionFlags, FollowTheDefinitionsAndTheOptions) {
  const FlagsCase& c = GetParam();
  std::string written;
  {
    // The recordset and the connection live in this inner block, so both are gone when the
    // temporary files are removed below. The bytes needed for the checks are copied to written
    // before that.
    TvekRecordset rs;
    FillSales(rs, 2);
    // Replaces what FillSales set up, so that a case can have definitions that do not count as
    // local.
    rs.Defs()->SetIsLocal(c.local_defs ? 1 : 0);
    rs.SetStreamFlags(c.stored_flags);
    TFakeConn conn;
    TvekPackage pack(conn, ShortTimeouts());
    TvekPackageWriter writer(pack);
    writer.WriteHeader(MakeHeader(false), "");
    writer.WriteCommandAsRecordset(&rs, c.with_definitions, c.name_files);
    writer.EndWrite();
    pack.Flush(0);
    // Skips the section tag, so that index 0 is the version and index 1 the flags.
    written = conn.Written().substr(kHeaderSectionEnd + 4);
    if (!c.name_files) {
      EXPECT_EQ(written, StreamOf(rs, c.written));
    }
  }
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[0], char(kRecordsetVersion));
  EXPECT_EQ(std::uint8_t(written[1]), c.written);
  if (c.name_files) {
    // Version, flags, the tags block, the definitions block when the flags say so, then the
    // two names; the files they name are ours to remove.
    const auto block_end = [&](std::size_t at) {
      // A block is a 32-bit length and that many bytes: a block at 2 with length 4 ends at 2 + 4 +
      // 4 = 10.
      return at + 4 + DecodeFixed32(reinterpret_cast<const std::uint8_t*>(&written[at]));
    };
    std::size_t at = block_end(2);
    if ((c.written & kRecordsetHasDefinitions) != 0) at = block_end(at);
    for (int i = 0; i < 2; ++i) {
      // Checked before decoding, because a short stream would otherwise be read past its end; the
      // name's length is checked in the same way below.
      ASSERT_LE(at + 2, written.size());
      const std::size_t n = DecodeFixed16(reinterpret_cast<const std::uint8_t*>(&written[at]));
      ASSERT_LE(at + 2 + n, written.size());
      const std::string name = written.substr(at + 2, n);
      EXPECT_TRUE(IsTempFileName(name)) << name;
      plat::RemoveFile(name);
      at += 2 + n;
    }
    // Nothing may follow the two names: the rows are in the files and not in the stream.
    EXPECT_EQ(at, written.size());
  }
}

// Definitions that are local or asked for give 0x05 whatever is stored, and otherwise the stored
// 0x11 passes unchanged. The file-name flag 0x08 is added on top of either result: 0x05 with 0x08
// gives 0x0D.
INSTANTIATE_TEST_SUITE_P(
    Package, RecordsetSectionFlags,
    ::testing::Values(
        FlagsCase{"LocalDefinitionsTravelWithTheRows", true, 0x00, false, false, 0x05},
        FlagsCase{"DefinitionsAskedFor", false, 0x00, true, false, 0x05},
        FlagsCase{"OtherwiseTheStoredFlags", false, 0x11, false, false, 0x11},
        FlagsCase{"NoStoredFlags", false, 0x00, false, false, 0x00},
        FlagsCase{"FileNamesAdded", false, 0x00, false, true, 0x08},
        FlagsCase{"FileNamesWithDefinitions", true, 0x00, false, true, 0x0D}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageTest, AnUnnamedRecordsetTakesTheMethodName) {
  TvekRecordset sales;
  FillSales(sales, 1);
  // Kept as a string because both rounds of the loop deliver the same section again; the first
  // read uses it up.
  const std::string section = Wire().Int(pack_dt_recordset).Raw(StreamOf(sales, 0x05));
  ReadAHeader(false);  // method "varanthus.eventos"
  const std::pair<std::string, std::string> cases[] = {{"", "varanthus.eventos"},
                                                        {"vendas", "vendas"}};
  for (const auto& [before, after] : cases) {
    TvekRecordset rs;
    // The empty name takes the MethodName of the kept header, while "vendas" is a name of its own
    // and must survive the load.
    rs.SetName(before);
    conn_.Deliver(section);
    reader_.ReadCommandAsRecordset(&rs);
    EXPECT_EQ(rs.Name(), after);
    EXPECT_EQ(rs.RecordCount(), 1);
  }
}

TEST_F(PackageTest, ReadingARecordsetReportsItsProgress) {
  TvekRecordset sales;
  FillSales(sales, 50);
  ReadAHeader(true);
  conn_.Deliver(Wire().Int(pack_dt_zrecordset).Blocks(StreamOf(sales, 0x05)));
  std::vector<std::int32_t> percents;
  // Declared before the handler, which captures it to check that the recordset, and not the
  // reader, is given as the sender.
  TvekRecordset rs;
  reader_.OnProgress = [&](void* sender, std::int32_t percent, bool&) {
    EXPECT_EQ(sender, &rs);
    percents.push_back(percent);
  };
  reader_.ReadCommandAsRecordset(&rs);
  ASSERT_FALSE(percents.empty());
  // Sorted allows repeats: the same percentage may be reported twice, but it must not go back.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(rs.RecordCount(), 50);
}

TEST_F(PackageTest, TagsOtherThanARecordsetSectionAreInconsistent) {
  for (std::int32_t tag : {pack_dt_text, pack_dt_eof, pack_dt_file, pack_dt_abort}) {
    TvekRecordset rs;
    FillSales(rs, 2);
    conn_.Deliver(Wire().Int(tag));
    EXPECT_THROW_MESSAGE(reader_.ReadCommandAsRecordset(&rs), EPackageError, kErrInconsistent);
    // The tag is checked before loading starts, so the old rows survive. An error inside the
    // stream is different and leaves the recordset empty.
    EXPECT_EQ(rs.RecordCount(), 2) << tag;  // not touched
  }
}

TEST_F(PackageTest, MissingRecordsetIsRefused) {
  writer_.WriteHeader(MakeHeader(true), "");
  // Sends the header section first, so that the size taken next would grow by any byte the refused
  // call had written.
  pack_.Flush(0);
  const std::size_t before = conn_.Written().size();
  EXPECT_THROW_MESSAGE(writer_.WriteCommandAsRecordset(nullptr, true, false), EPackageError,
                       kErrWriterNoRecordset);
  writer_.EndWrite();
  pack_.Flush(0);
  EXPECT_EQ(conn_.Written().size(), before);  // not even the tag

  ReadAHeader(true);
  // The reader differs from the writer here: it has consumed the tag before it reports the missing
  // recordset, so the tag alone is delivered.
  conn_.Deliver(Wire().Int(pack_dt_zrecordset));
  EXPECT_THROW_MESSAGE(reader_.ReadCommandAsRecordset(nullptr), EPackageError,
                       kErrReaderNoRecordset);
  // The section was left: the next bytes are read as they are.
  conn_.Deliver("abcd");
  char buf[4];
  ASSERT_EQ(reader_.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

struct DamagedCase {
  const char* name;
  bool compress;
  std::string section;  // tag and data
  std::string text;     // of the error
};

class DamagedRecordsetSection : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedRecordsetSection, LeavesTheRecordsetEmptyAndRaisesTheLoadError) {
  const DamagedCase& c = GetParam();
  TFakeConn conn;
  conn.SetReadPiece(4096);
  conn.Deliver(Wire()
                   .Int(pack_dt_header)
                   .Int(132)
                   .Raw(HeaderBytes(MakeHeader(c.compress)))
                   .Int(pack_dt_header_text)
                   .Int(0)
                   .Raw(c.section));
  // Truncated streams then end in a lost connection at once, with an error text that the cases can
  // name.
  conn.SetIdleResult(kConnLost);
  TvekPackage pack(conn, ShortTimeouts());
  TvekPackageReader reader(pack);
  ASSERT_TRUE(reader.NextHeader());
  TCallHeader h;
  std::string text;
  reader.ReadHeader(h, text);

  TvekRecordset rs;
  // Three old rows that must be gone after the failure, so that a caller cannot mistake them for a
  // partly loaded answer.
  FillSales(rs, 3);
  EXPECT_THROW_MESSAGE(reader.ReadCommandAsRecordset(&rs), std::runtime_error, c.text);
  EXPECT_EQ(rs.RecordCount(), 0);
  // The section was left also on failure: the next bytes are not taken for a block.
  conn.Deliver("abcd");
  char buf[4];
  ASSERT_EQ(reader.Read(buf, 4), 4);
  // Left in the section, the reader would take "abcd" for a length, 0x64636261, far beyond 4097,
  // and raise an error instead of returning the four bytes.
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

// A recordset stream of two rows, built once.
std::string SalesStream() {
  // The truncated cases take the first 40 bytes of this stream, so loading begins normally and
  // then runs out of data.
  TvekRecordset sales;
  FillSales(sales, 2);
  return StreamOf(sales, 0x05);
}

// The tags case announces a block of 0x7FFFFFFF bytes behind a valid version and flags, and it
// must fail on that length. OverlongBlock puts the damage below the recordset stream, in the block
// layer, whose own error comes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Package, DamagedRecordsetSection,
    ::testing::Values(
        DamagedCase{"VersionTwo", false,
                    Wire().Int(pack_dt_recordset).Raw(test::Bytes("02 00")),
                    kErrRecordsetVersion},
        DamagedCase{"VersionTwoCompressed", true,
                    Wire().Int(pack_dt_zrecordset).Blocks(test::Bytes("02 05")),
                    kErrRecordsetVersion},
        DamagedCase{"TruncatedPlain", false,
                    Wire().Int(pack_dt_recordset).Raw(SalesStream().substr(0, 40)),
                    kErrNoConnection},
        DamagedCase{"TruncatedCompressed", true,
                    Wire().Int(pack_dt_zrecordset).Blocks(SalesStream().substr(0, 40)),
                    kErrNoConnection},
        DamagedCase{"TagsLongerThanAnyConnectionMayCarry", true,
                    Wire().Int(pack_dt_zrecordset).Blocks(test::Bytes("01 00 FF FF FF 7F")),
                    kErrStreamCopy},
        DamagedCase{"BrokenCompressedBlock", true,
                    Wire().Int(pack_dt_zrecordset).Text(OverlongBlock()), kErrInconsistent}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageTest, FailedSaveLeavesTheSection) {
  TvekRecordset sales;
  FillSales(sales, 300);
  writer_.WriteHeader(MakeHeader(true), "");
  // Queued after WriteHeader because that call has already sent "VEK1"; set earlier, the loss
  // would hit the announcement and not the recordset.
  conn_.QueueWriteResults({kConnLost});  // the first send, half-way through the recordset
  EXPECT_THROW_MESSAGE(writer_.WriteCommandAsRecordset(&sales, false, false), ENoConnectionError,
                       kErrNoConnection);
  // Bytes buffered at the failure are still there. Sending them now keeps them out of the
  // comparison below.
  pack_.Flush(0);
  const std::size_t before = conn_.Written().size();
  EXPECT_EQ(writer_.Write("after", 5), 5);
  writer_.EndWrite();
  pack_.Flush(0);
  // Still inside the section, the five bytes would have gone out as a length and a block.
  EXPECT_EQ(conn_.Written().substr(before), "after");
}

TEST_F(PackageTest, ARecordsetFromAConnectionMayNotNameFiles) {
  // Two real temporary files of this station, named by the stream for the reader to open (and
  // delete): a connection's recordset must leave them alone.
  const std::string data_name = MakeTempFileName();
  const std::string index_name = MakeTempFileName();
  test::WriteFileBytes(data_name, "data");
  test::WriteFileBytes(index_name, std::string(8, '\0'));
  ASSERT_TRUE(plat::FileExists(data_name));
  // Version 1, flags 0x08 for file names, then a tags block of length 4 holding four zero bytes.
  // The loop adds the two names, each behind a 16-bit length.
  std::string stream = test::Bytes("01 08 04 00 00 00 00 00 00 00");
  for (const std::string& name : {data_name, index_name}) {
    std::uint8_t n[2];
    EncodeFixed16(n, std::uint16_t(name.size()));
    stream += std::string(reinterpret_cast<const char*>(n), 2) + name;
  }
  ReadAHeader(false);
  conn_.Deliver(Wire().Int(pack_dt_recordset).Raw(stream));
  {
    // The recordset is destroyed before the files are checked, so a deletion in its destructor
    // would be noticed too.
    TvekRecordset rs;
    FillSales(rs, 2);
    EXPECT_THROW_MESSAGE(reader_.ReadCommandAsRecordset(&rs), EvekRecordsetError,
                         kErrFileNamesRefused);
    EXPECT_EQ(rs.RecordCount(), 0);
    EXPECT_EQ(rs.FileNameForm(), TFileNameForm::kRefuse);
  }
  // The refusal comes after the names were taken from the stream, so the connection has no
  // leftover bytes of this section.
  EXPECT_TRUE(conn_.AllDelivered());
  EXPECT_TRUE(plat::FileExists(data_name));
  EXPECT_TRUE(plat::FileExists(index_name));
  EXPECT_EQ(test::ReadFileBytes(data_name), "data");
  plat::RemoveFile(data_name);
  plat::RemoveFile(index_name);
}

// ---- locks --------------------------------------------------------------------------------

TEST_F(PackageTest, WriterStaysLockedFromHeaderToEndWrite) {
  writer_.WriteHeader(MakeHeader(false), "a");
  std::atomic<bool> second_done{false};
  std::thread other([&] {
    writer_.WriteHeader(MakeHeader(false), "b");  // waits for EndWrite
    // Set after WriteHeader has returned, so it stays false for as long as the other thread waits
    // for the lock.
    second_done = true;
    writer_.EndWrite();
  });
  // Gives the second thread time to reach the lock. If it starts later than that, the flag is
  // still false and the check passes, so a slow machine does not make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_done);
  writer_.EndWrite();
  other.join();
  EXPECT_TRUE(second_done);
}

TEST_F(PackageTest, FailedReadHeaderReleasesTheReader) {
  conn_.Deliver(Wire().Int(pack_dt_header).Int(7));
  ASSERT_TRUE(reader_.NextHeader());
  TCallHeader h;
  std::string text;
  EXPECT_THROW(reader_.ReadHeader(h, text), EPackageError);

  // Begins with the length and not with the tag, because the other thread calls ReadHeader
  // directly, without NextHeader.
  conn_.Deliver(
      Wire().Int(132).Raw(HeaderBytes(MakeHeader(false))).Int(pack_dt_header_text).Text("ok"));
  std::atomic<bool> done{false};
  // A second thread is required: the lock is re-entrant, so the thread that failed could enter
  // again even if it had kept the lock.
  std::thread other([&] {
    TCallHeader h2;
    std::string t2;
    reader_.ReadHeader(h2, t2);
    done = true;
    reader_.EndRead();
  });
  // Waits at most 200 times 5 ms, about one second, instead of joining at once, which would hang
  // if the lock were still held.
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(done) << "the failed ReadHeader kept the reader locked";
  if (!done) reader_.EndRead();  // let the other thread finish
  other.join();
}

// ---- the server side ----------------------------------------------------------------------

TEST(PackageServer, ReadsARequestAndAnswersIt) {
  // The client's request, made by a client package.
  TFakeConn client_conn;
  // Queued for the client's EndSend. Its request is then complete in client_conn and can be handed
  // over as the server's input.
  client_conn.Deliver(kRecvOK);
  TvekPackage client(client_conn, ShortTimeouts());
  TvekPackageWriter client_writer(client);
  const std::string params = Payload(6000);
  client_writer.WriteHeader(MakeHeader(true, "call"), "ctx");
  client_writer.BeginRecordsetSection();
  client_writer.Write(params.data(), std::int32_t(params.size()));
  client_writer.EndSection();
  // Written after EndSection, so the text goes out plain although the header allows compression.
  client_writer.WriteText("note");
  client_writer.EndWrite();
  client.EndSend();

  TFakeConn server_conn;
  server_conn.SetReadPiece(4);
  server_conn.Deliver(client_conn.Written());
  // Both client replies are queued in the order in which the server asks for them: pack_dt_alive
  // after its keep-alive, "RECVOK" at the end of its answer.
  server_conn.Deliver(Wire().Int(pack_dt_alive).Raw(kRecvOK));
  TvekPackage server(server_conn, ShortTimeouts());
  TvekPackageReader reader(server);
  TvekPackageWriter writer(server);

  ASSERT_EQ(server.ReadSignature(0), kSigRequest);
  ASSERT_TRUE(reader.NextHeader());
  TCallHeader h;
  std::string text;
  reader.ReadHeader(h, text);
  EXPECT_EQ(h.MethodName(), "call");
  EXPECT_EQ(text, "ctx");
  // A server does not know in advance which sections a request holds. It reads the tag first and
  // passes it to BeginSection, which decides whether the 6000 bytes are read as blocks (4096 and
  // 1904 here).
  const std::int32_t tag = reader.ReadTag();
  EXPECT_EQ(tag, pack_dt_zrecordset);
  reader.BeginSection(tag);
  TMemoryStream got;
  CopyStreams(reader, got, std::int64_t(params.size()));
  reader.EndSection();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.Memory()), params.size()), params);
  EXPECT_EQ(reader.ReadTag(), pack_dt_text);
  // The tag is already consumed, so the package reads the text block directly; ReadText would look
  // for another tag.
  EXPECT_EQ(server.ReadTextBlock(), "note");
  EXPECT_EQ(reader.ReadTag(), pack_dt_eof);
  reader.EndRead();
  server.SendRecvOK();

  server.SendKeepAlive();
  server.ExpectInt(pack_dt_alive);
  const TCallHeader answer = MakeHeader(false, "call");
  writer.WriteHeader(answer, "");
  writer.WriteText("feito");
  writer.EndWrite();
  server.EndSend();  // pack_dt_eof, then the client's "RECVOK"
  EXPECT_EQ(server_conn.Written(), Wire()
                                       .Raw("RECVOK")
                                       .Raw("VEKF")
                                       .Raw("VEK1")
                                       .Int(pack_dt_header)
                                       .Int(132)
                                       .Raw(HeaderBytes(answer))
                                       .Int(pack_dt_header_text)
                                       .Int(0)
                                       .Int(pack_dt_text)
                                       .Text("feito")
                                       .Int(pack_dt_eof)
                                       .str());
  EXPECT_TRUE(server_conn.AllDelivered());
}

TEST(PackageServer, FileAnswerAndRefusalReachTheClient) {
  std::string content = Payload(9000);
  TMemoryStream source;
  source.Write(content.data(), std::int32_t(content.size()));
  // WriteFileAnswer reads from the current position, which is at the end after the Write above;
  // from there the source would end early.
  source.SetPosition(0);

  TFakeConn server_conn;
  server_conn.SetReadPiece(4);
  server_conn.Deliver(Wire().Raw("VEFT").Raw(std::string(268, '\x11')));
  TvekPackage server(server_conn, ShortTimeouts());
  TvekPackageReader server_reader(server);
  TvekPackageWriter server_writer(server);
  ASSERT_EQ(server.ReadSignature(0), kSigFileRequest);
  TFileRequestBlock request;
  server_reader.ReadFileRequest(request);
  TFileRequestBlock expected_request;
  expected_request.fill(0x11);
  EXPECT_EQ(request, expected_request);
  // Value and size go out as a block of eight bytes of their own, then the content in blocks of
  // 4096, 4096 and 808. ReceiveFile also accepts them in one block with the content, as an earlier
  // test shows.
  server_writer.WriteFileAnswer(9, source, std::int32_t(content.size()));
  server_writer.WriteFileRefusal("negado");
  EXPECT_EQ(server_conn.Written(), Wire()
                                       .Int(pack_dt_file)
                                       .Blocks(Wire().Int(9).Int(9000))
                                       .Blocks(content)
                                       .Int(pack_dt_text)
                                       .Text("negado")
                                       .str());

  TFakeConn client_conn;
  client_conn.Deliver(server_conn.Written());
  TvekPackage client(client_conn, ShortTimeouts());
  TvekPackageReader reader(client);
  TMemoryStream dest;
  std::int32_t value = 0, size = 0;
  reader.ReceiveFile(dest, value, size, true);
  EXPECT_EQ(value, 9);
  EXPECT_EQ(size, 9000);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dest.Memory()), 9000), content);
  // The same reader takes the second answer. Its text block must be read plain, so the file's
  // compressed section has to be over by then.
  EXPECT_THROW_MESSAGE(reader.ReceiveFile(dest, value, size, true), ERemoteFileError, "negado");
}

// ---- over the connection library ----------------------------------------------------------

// The peer plays the server from a thread: it waits for what the client must have sent, then
// answers.  Results are checked on the test thread after join.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(test::TLoopbackServer& server) : server_(server) {}
  // Destroying a thread that is still joinable ends the program, so the destructor joins also when
  // an assertion leaves the test early.
  ~ScriptedPeer() { Join(); }
  // Waits until connection 0 holds `total` bytes, then sends reply.
  void Step(std::size_t total, std::string reply) { steps_.push_back({total, std::move(reply)}); }
  // Call after the last Step: the thread walks steps_ without a lock, so the list must not change
  // while it runs.
  void Start() {
    thread_ = std::thread([this] {
      for (const auto& [total, reply] : steps_) {
        // The total counts from the start of the connection and not from the previous step, so the
        // values of successive steps grow.
        if (!server_.WaitForBytes(0, total)) {
          failed_step_ = true;
          return;
        }
        if (!reply.empty()) server_.Send(0, reply);
      }
    });
  }
  void Join() {
    // The check lets Join be called by the test and again by the destructor.
    if (thread_.joinable()) thread_.join();
  }
  bool Failed() const { return failed_step_; }

 private:
  test::TLoopbackServer& server_;
  std::vector<std::pair<std::size_t, std::string>> steps_;
  std::thread thread_;
  // A plain bool written by the thread. It is read after Join, which orders the write before the
  // read.
  bool failed_step_ = false;
};

TEST(PackageOverConnection, OneRemoteCall) {
  test::TLoopbackServer server;
  const TCallHeader call = MakeHeader(false, "varanthus.eventos.lista_vendas");
  const TCallHeader result = MakeHeader(false, "resultado");
  const std::string request = Wire()
                                  .Raw("VEK1")
                                  .Int(pack_dt_header)
                                  .Int(132)
                                  .Raw(HeaderBytes(call))
                                  .Int(pack_dt_header_text)
                                  .Text("ctx")
                                  .Int(pack_dt_eof);
  const std::string answer = Wire()
                                 .Raw("VEK1")
                                 .Int(pack_dt_header)
                                 .Int(132)
                                 .Raw(HeaderBytes(result))
                                 .Int(pack_dt_header_text)
                                 .Text("")
                                 .Int(pack_dt_text)
                                 .Text("V;1;Venda")
                                 .Int(pack_dt_eof);
  ScriptedPeer peer(server);
  // The request has 159 bytes: signature 4, header section 148, text 3, pack_dt_eof 4. The steps
  // therefore wait for 159, 163 and 169 bytes. The acknowledgement and the keep-alive are sent
  // together, so the client must stop after six bytes and find "VEKF" next.
  peer.Step(request.size(), std::string(kRecvOK) + "VEKF");
  peer.Step(request.size() + 4, answer);  // after the client's pack_dt_alive
  peer.Step(request.size() + 4 + 6, "");  // the client's "RECVOK"
  peer.Start();

  std::string text_out;
  {
    TClientConn conn(server.Address(), false);
    // Uses the default time-outs, since real network traffic and a second thread take part here.
    TvekPackage pack(conn);
    TvekPackageWriter writer(pack);
    TvekPackageReader reader(pack);
    writer.WriteHeader(call, "ctx");
    writer.EndWrite();
    pack.EndSend();
    std::int32_t sig;
    while ((sig = pack.ReadSignature(5000)) == kSigKeepAlive) pack.AnswerKeepAlive();
    ASSERT_EQ(sig, kSigRequest);
    ASSERT_TRUE(reader.NextHeader());
    TCallHeader h;
    std::string text;
    reader.ReadHeader(h, text);
    EXPECT_EQ(h, result);
    text_out = reader.ReadText();
    EXPECT_FALSE(reader.NextHeader());
    reader.EndRead();
    pack.SendRecvOK();
  }
  peer.Join();
  EXPECT_FALSE(peer.Failed()) << server.Received(0).size();
  EXPECT_EQ(text_out, "V;1;Venda");
  // The whole conversation from the client's side: the request, one keep-alive reply and the final
  // acknowledgement, with nothing in between.
  EXPECT_EQ(server.Received(0), request + Wire().Int(pack_dt_alive).str() + kRecvOK);
}

TEST(PackageOverConnection, FileRequest) {
  test::TLoopbackServer server;
  TFileRequestBlock request;
  request.fill(0x5A);
  const std::string content = Payload(20000);
  ScriptedPeer peer(server);
  // Waits for 272 bytes, the signature and the request block. The answer's 8 + 20000 bytes then
  // travel as four blocks of 4096 and one of 3624.
  peer.Step(4 + 268, Wire().Int(pack_dt_file).Blocks(Wire().Int(3).Int(20000).Raw(content)));
  peer.Start();

  TMemoryStream dest;
  std::int32_t value = 0, size = 0;
  {
    TClientConn conn(server.Address(), false);
    TvekPackage pack(conn);
    TvekPackageWriter writer(pack);
    TvekPackageReader reader(pack);
    // The request leaves within this call. Kept in the buffer, it would leave the peer waiting for
    // its 272 bytes.
    writer.WriteFileRequest(request);
    reader.ReceiveFile(dest, value, size, true);
  }
  peer.Join();
  EXPECT_FALSE(peer.Failed());
  EXPECT_EQ(server.Received(0), Wire().Raw("VEFT").Raw(request.data(), 268).str());
  EXPECT_EQ(value, 3);
  // Stops the test on a wrong size, because the next line reads 20000 bytes from the stream's
  // memory.
  ASSERT_EQ(size, 20000);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dest.Memory()), 20000), content);
}

}  // namespace
}  // namespace till
