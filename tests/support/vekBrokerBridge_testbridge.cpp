// A broker bridge that runs calls, for the tests of the in-process leg.  Built like a bridge
// from outside the system: it takes the structures from vekBrokerBridge.h and links nothing of
// ours.
//
// GetContext stores a context whose Execute answers by the last part of the method name:
//   "falha"        fails with the text kFailureText + method
//   "semtexto"     fails with code 7 and an empty text
//   "semresultado" succeeds without a result stream
//   "contexto"     answers the method, a line feed and the context text
//   "fluxoantigo"  answers a stream of version 0 (never released: it is static)
//   "fluxomudo"    answers a stream without Read (released by the caller)
//   anything else  answers the request's bytes, read through its Seek and Read (a parameter
//                  recordset stream is a recordset stream: the result is the parameters)
// The other exports make what the tests need besides: no context, malformed contexts, and the
// count of result streams not yet released.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/remote/vekBrokerBridge.h"

namespace {

constexpr char kFailureText[] = "Ponte: falha simulada em ";

std::atomic<std::int32_t> g_live_streams{0};

// A result stream over a block of bytes, owned by whoever receives it.
struct TAnswer {
  TvekBridgeStream c;
  std::string data;
  std::uint64_t pos = 0;
};

TAnswer& Of(TvekBridgeStream* s) { return *static_cast<TAnswer*>(s->state); }

int32_t AnswerRead(TvekBridgeStream* s, void* buffer, uint32_t count, uint32_t* done) {
  TAnswer& a = Of(s);
  const std::uint64_t left = a.pos < a.data.size() ? a.data.size() - a.pos : 0;
  const uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
  if (n > 0) std::memcpy(buffer, a.data.data() + a.pos, n);
  a.pos += n;
  *done = n;
  return till::kBridgeOk;
}

int32_t AnswerWrite(TvekBridgeStream* s, const void* buffer, uint32_t count, uint32_t* done) {
  TAnswer& a = Of(s);
  if (a.data.size() < a.pos + count) a.data.resize(a.pos + count);
  std::memcpy(a.data.data() + a.pos, buffer, count);
  a.pos += count;
  if (done != nullptr) *done = count;
  return till::kBridgeOk;
}

int32_t AnswerSeek(TvekBridgeStream* s, int64_t offset, uint32_t origin, uint64_t* position) {
  TAnswer& a = Of(s);
  const int64_t base = origin == till::kBridgeSeekSet   ? 0
                       : origin == till::kBridgeSeekCur ? static_cast<int64_t>(a.pos)
                       : origin == till::kBridgeSeekEnd ? static_cast<int64_t>(a.data.size())
                                                        : -1;
  if (base < 0 || base + offset < 0) return till::kBridgeFailed;
  a.pos = static_cast<std::uint64_t>(base + offset);
  if (position != nullptr) *position = a.pos;
  return till::kBridgeOk;
}

void AnswerRelease(TvekBridgeStream* s) {
  delete &Of(s);
  --g_live_streams;
}

TvekBridgeStream* NewAnswer(std::string data) {
  auto* a = new TAnswer;
  a->c = TvekBridgeStream{sizeof(TvekBridgeStream),
                          till::kBrokerBridgeVersion,
                          a,
                          &AnswerRead,
                          &AnswerWrite,
                          &AnswerSeek,
                          &AnswerRelease};
  a->data = std::move(data);
  ++g_live_streams;
  return &a->c;
}

// All of the request, through its own operations.
bool ReadRequest(TvekBridgeStream* request, std::string& out) {
  uint64_t size = 0;
  if (request->Seek(request, 0, till::kBridgeSeekEnd, &size) != till::kBridgeOk ||
      request->Seek(request, 0, till::kBridgeSeekSet, nullptr) != till::kBridgeOk) {
    return false;
  }
  out.resize(static_cast<std::size_t>(size));
  std::size_t at = 0;
  while (at < out.size()) {
    // Small pieces, as a bridge copying into its own buffers would ask.
    const uint32_t want = static_cast<uint32_t>(std::min<std::size_t>(out.size() - at, 1000));
    uint32_t done = 0;
    if (request->Read(request, out.data() + at, want, &done) != till::kBridgeOk || done == 0) {
      return false;
    }
    at += done;
  }
  return true;
}

void SetError(char* error, uint32_t capacity, const std::string& text) {
  if (capacity == 0) return;
  const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

int32_t Execute(TvekBridgeContext*, const char* method, const char* context_text,
                uint32_t context_length, TvekBridgeStream* request, TvekBridgeStream** result,
                char* error, uint32_t error_capacity) {
  const std::string name = method;
  const std::string last = name.substr(name.rfind('.') + 1);
  if (last == "falha") {
    SetError(error, error_capacity, kFailureText + name);
    return 5;
  }
  if (last == "semtexto") {
    SetError(error, error_capacity, "");
    return 7;
  }
  if (last == "semresultado") {
    *result = nullptr;
    return till::kBridgeOk;
  }
  if (last == "contexto") {
    *result = NewAnswer(name + "\n" + std::string(context_text, context_length));
    return till::kBridgeOk;
  }
  if (last == "fluxoantigo") {
    static TvekBridgeStream old{
        sizeof(TvekBridgeStream), 0, nullptr, nullptr, nullptr, nullptr, nullptr};
    *result = &old;
    return till::kBridgeOk;
  }
  if (last == "fluxomudo") {
    TvekBridgeStream* mute = NewAnswer("");
    mute->Read = nullptr;
    *result = mute;
    return till::kBridgeOk;
  }
  std::string bytes;
  if (!ReadRequest(request, bytes)) {
    SetError(error, error_capacity,
             "Ponte: o pedido n\xE3o p\xF4"
             "de ser lido");
    return 9;
  }
  *result = NewAnswer(std::move(bytes));
  return till::kBridgeOk;
}

TvekBridgeContext g_context{sizeof(TvekBridgeContext), till::kBrokerBridgeVersion, nullptr,
                            &Execute};
TvekBridgeContext g_small{4, till::kBrokerBridgeVersion, nullptr, &Execute};
TvekBridgeContext g_newer{sizeof(TvekBridgeContext), till::kBrokerBridgeVersion + 1, nullptr,
                          &Execute};
TvekBridgeContext g_no_execute{sizeof(TvekBridgeContext), till::kBrokerBridgeVersion, nullptr,
                               nullptr};

}  // namespace

extern "C" {

void GetContext(void** context) { *context = &g_context; }

int GetInServerEnv() { return 1; }

// Like GetContext: no context; a size field of 4; the next version; no Execute.
void TestBridgeNoContext(void** context) { *context = nullptr; }
void TestBridgeSmallContext(void** context) { *context = &g_small; }
void TestBridgeNewerContext(void** context) { *context = &g_newer; }
void TestBridgeContextWithoutExecute(void** context) { *context = &g_no_execute; }

// Result streams handed out and not released yet.
int32_t TestBridgeLiveStreams() { return g_live_streams.load(); }

}  // extern "C"
