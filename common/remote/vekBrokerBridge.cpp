/*
 * Runs one remote call inside the process through a bridge's C structures. ExecuteInBridge checks
 * the context, rewinds the request, lends it through a TBridgeStreamAdapter and wraps the stream
 * that comes back in a TBridgeResultStream, its owner from then on. The two classes face opposite
 * ways: the adapter turns our exceptions into result codes, the result stream turns the bridge's
 * codes into EBrokerBridgeError. The adapter lives on ExecuteInBridge's stack, so the lent
 * structure is valid only until Execute returns.
 */
#include "common/remote/vekBrokerBridge.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>

namespace till {

namespace {

// snprintf cuts the text at 255 characters and terminates it. A bridge's own error text may be
// longer and is thrown without passing through here.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The size and version fields of a structure a bridge made; throws for a mismatch.  Reads the
// version only once the size field shows it is there.
void CheckHeader(std::uint32_t size, const std::uint32_t& version, std::size_t needed,
                 const char* what) {
  if (size < needed) {
    throw EBrokerBridgeError(Format(kErrBridgeSizeFormat, what, static_cast<unsigned>(size),
                                    static_cast<unsigned>(needed)));
  }
  if (version != kBrokerBridgeVersion) {
    throw EBrokerBridgeError(Format(kErrBridgeVersionFormat, what, static_cast<unsigned>(version),
                                    static_cast<unsigned>(kBrokerBridgeVersion)));
  }
}

[[noreturn]] void StreamFailed(const char* action, std::int32_t code) {
  throw EBrokerBridgeError(Format(kErrBridgeStreamFormat, action, static_cast<int>(code)));
}

}  // namespace

// ---- the request: our stream lent to the bridge -------------------------------------------

TBridgeStreamAdapter::TBridgeStreamAdapter(TStream& stream) : c_{}, stream_(stream) {
  c_.size = sizeof(TvekBridgeStream);
  c_.version = kBrokerBridgeVersion;
  // Of() finds the adapter again through this pointer, which is why the class cannot be copied: a
  // copy's structure would still point at the first adapter.
  c_.state = this;
  c_.Read = &TBridgeStreamAdapter::Read;
  c_.Write = &TBridgeStreamAdapter::Write;
  c_.Seek = &TBridgeStreamAdapter::Seek;
  c_.Release = nullptr;
}

TBridgeStreamAdapter& TBridgeStreamAdapter::Of(TvekBridgeStream* s) {
  return *static_cast<TBridgeStreamAdapter*>(s->state);
}

// Must be called from a catch block: the inner throw raises the exception being handled once more
// to get at its text, and with none in flight it would end the program. The first text kept is not
// replaced by later failures.
void TBridgeStreamAdapter::Fail() noexcept {
  if (!failure_.empty()) return;
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  } catch (...) {
    // No text to keep (or no memory for it): the failure code alone says it.
  }
}

// Our streams move at most 2^31 - 1 bytes at a time; a larger count is served in pieces.
int32_t TBridgeStreamAdapter::Read(TvekBridgeStream* s, void* buffer, uint32_t count,
                                   uint32_t* done) {
  if (s == nullptr || done == nullptr || (buffer == nullptr && count > 0)) return kBridgeFailed;
  *done = 0;
  TBridgeStreamAdapter& self = Of(s);
  try {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (*done < count) {
      // A count of 3,000,000,000 goes as 2,147,483,647 and then 852,516,353 when the stream fills
      // each piece; a short read only makes more rounds.
      const std::uint32_t piece = std::min<std::uint32_t>(
          count - *done, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()));
      const std::int32_t n = self.stream_.Read(out + *done, static_cast<std::int32_t>(piece));
      // The end of our stream is no failure: the call returns kBridgeOk with the bytes gathered so
      // far in *done.
      if (n <= 0) break;
      *done += static_cast<std::uint32_t>(n);
    }
    return kBridgeOk;
  } catch (...) {
    self.Fail();
    return kBridgeFailed;
  }
}

int32_t TBridgeStreamAdapter::Write(TvekBridgeStream* s, const void* buffer, uint32_t count,
                                    uint32_t* done) {
  if (s == nullptr || (buffer == nullptr && count > 0)) return kBridgeFailed;
  uint32_t written = 0;
  TBridgeStreamAdapter& self = Of(s);
  try {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    while (written < count) {
      const std::uint32_t piece = std::min<std::uint32_t>(
          count - written, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()));
      const std::int32_t n = self.stream_.Write(in + written, static_cast<std::int32_t>(piece));
      if (n <= 0) break;
      written += static_cast<std::uint32_t>(n);
    }
  } catch (...) {
    self.Fail();
    if (done != nullptr) *done = written;
    return kBridgeFailed;
  }
  if (done != nullptr) *done = written;
  // A short write is a failure, unlike a short read; *done still tells how much went in.
  return written == count ? kBridgeOk : kBridgeFailed;
}

int32_t TBridgeStreamAdapter::Seek(TvekBridgeStream* s, int64_t offset, uint32_t origin,
                                   uint64_t* position) {
  if (s == nullptr || origin > kBridgeSeekEnd) return kBridgeFailed;
  TBridgeStreamAdapter& self = Of(s);
  try {
    const std::int64_t now = self.stream_.Seek(offset, static_cast<TSeekOrigin>(origin));
    // No exception is involved here, so Failure() gains no text and the bridge sees only the code.
    if (now < 0) return kBridgeFailed;
    if (position != nullptr) *position = static_cast<std::uint64_t>(now);
    return kBridgeOk;
  } catch (...) {
    self.Fail();
    return kBridgeFailed;
  }
}

// ---- the result: the bridge's stream seen as ours -----------------------------------------

TBridgeResultStream::TBridgeResultStream(TvekBridgeStream* stream) : stream_(stream) {
  try {
    CheckHeader(stream->size, stream->version, sizeof(TvekBridgeStream), kBridgeResultName);
  } catch (...) {
    // Release is not known to be there: the stream is left to the bridge.
    stream_ = nullptr;
    throw;
  }
  if (stream->Read == nullptr || stream->Seek == nullptr || stream->Release == nullptr) {
    // The destructor does not run when a constructor throws, so the release has to happen here.
    if (stream->Release != nullptr) stream->Release(stream);
    stream_ = nullptr;
    throw EBrokerBridgeError(kErrBridgeResultOps);
  }
}

TBridgeResultStream::~TBridgeResultStream() {
  if (stream_ != nullptr) stream_->Release(stream_);
}

std::int32_t TBridgeResultStream::Read(void* buffer, std::int32_t count) {
  // Also keeps a negative count from the cast below, which would turn -1 into 4294967295.
  if (count <= 0) return 0;
  std::uint32_t done = 0;
  const std::int32_t code =
      stream_->Read(stream_, buffer, static_cast<std::uint32_t>(count), &done);
  if (code != kBridgeOk) StreamFailed("reading", code);
  // Passing this check also means that the count fits the signed return value.
  if (done > static_cast<std::uint32_t>(count)) throw EBrokerBridgeError(kErrBridgeOverread);
  return static_cast<std::int32_t>(done);
}

std::int32_t TBridgeResultStream::Write(const void* buffer, std::int32_t count) {
  // Tested before the count, so that even an empty write to a read-only stream throws.
  if (stream_->Write == nullptr) throw EBrokerBridgeError(kErrBridgeReadOnly);
  if (count <= 0) return 0;
  std::uint32_t done = 0;
  const std::int32_t code =
      stream_->Write(stream_, buffer, static_cast<std::uint32_t>(count), &done);
  if (code != kBridgeOk) StreamFailed("writing", code);
  if (done > static_cast<std::uint32_t>(count)) throw EBrokerBridgeError(kErrBridgeOverread);
  return static_cast<std::int32_t>(done);
}

std::int64_t TBridgeResultStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::uint64_t position = 0;
  const std::int32_t code =
      stream_->Seek(stream_, offset, static_cast<std::uint32_t>(origin), &position);
  if (code != kBridgeOk) StreamFailed("seeking", code);
  // 2^63 is the first value refused: as a signed number it would come out negative.
  if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw EBrokerBridgeError(kErrBridgeBadPosition);
  }
  return static_cast<std::int64_t>(position);
}

// ---- one execution ------------------------------------------------------------------------

TvekBridgeContext* BridgeContext(TvekGetContextFunc get_context) {
  if (get_context == nullptr) return nullptr;
  void* context = nullptr;
  get_context(&context);
  return static_cast<TvekBridgeContext*>(context);
}

std::unique_ptr<TStream> ExecuteInBridge(TvekBridgeContext* context, const std::string& method,
                                         const std::string& context_text, TStream& request) {
  if (context == nullptr) throw EBrokerBridgeError(kErrBridgeNoContext);
  CheckHeader(context->size, context->version, sizeof(TvekBridgeContext), kBridgeContextName);
  if (context->Execute == nullptr) throw EBrokerBridgeError(kErrBridgeNoExecute);

  // The caller may have left the request anywhere, while the bridge expects it at 0.
  request.SetPosition(0);
  TBridgeStreamAdapter adapter(request);
  TvekBridgeStream* answer = nullptr;
  // Filled with zeros, so a bridge that fails without touching the buffer leaves an empty text.
  std::string error(kBridgeErrorCapacity, '\0');
  const std::int32_t code = context->Execute(
      context, method.c_str(), context_text.data(), static_cast<std::uint32_t>(context_text.size()),
      adapter.Get(), &answer, error.data(), kBridgeErrorCapacity);
  if (code != kBridgeOk) {
    // At most the capacity is read, terminated or not.
    error.resize(std::min<std::size_t>(error.find('\0'), kBridgeErrorCapacity));
    // The order decides which message wins: the bridge's own text, then the exception our stream
    // threw while the bridge used it, then the bare code.
    if (!error.empty()) throw EBrokerBridgeError(error);
    if (!adapter.Failure().empty()) throw EBrokerBridgeError(adapter.Failure());
    throw EBrokerBridgeError(Format(kErrBridgeFailedFormat, static_cast<int>(code)));
  }
  if (answer == nullptr) throw EBrokerBridgeError(kErrBridgeNoResult);
  // Taken over at once: no allocation between Execute and the owner of the answer.
  std::unique_ptr<TBridgeResultStream> result(new (std::nothrow) TBridgeResultStream(answer));
  // Only a failed allocation gives null; a malformed answer throws from the constructor, which has
  // then dealt with it. No owner exists yet, so the answer is released by hand, if its size shows
  // that Release is there.
  if (!result) {
    if (answer->size >= sizeof(TvekBridgeStream) && answer->Release != nullptr) {
      answer->Release(answer);
    }
    throw std::bad_alloc();
  }
  // The bridge may have left its stream at the end. If this seek fails, result releases the answer
  // as the exception leaves.
  result->SetPosition(0);
  return result;
}

}  // namespace till
