#pragma once
// The file service of tillserver: answers to file requests (the block after "VEFT", read with
// TFileRequest of common/loader/filerequest.h), name resolution below the served root,
// generated update descriptors (TUpdDescriptor, common/loader/upddescriptor.h) and the checksum
// cache.
//
// The answer (written by the connection) is pack_dt_file with the value 0, the count N of the
// bytes that follow and the file from the start offset, or pack_dt_text with one of the
// kRefuse* texts followed by the name.  A start offset at or beyond the end of the file gives
// N = 0; a negative one is refused.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/rtlstream.h"
#include "common/loader/filerequest.h"
#include "common/transport/vekpack.h"

namespace till::tillserver {

// The value sent before the count in every file answer.
inline constexpr std::int32_t kFileAnswerValue = 0;

// Refusal texts (station code page); each is followed by the requested name.
inline constexpr char kRefuseNotFound[] = "Arquivo n\xE3o encontrado no servidor: ";
inline constexpr char kRefuseBadName[] = "Nome de arquivo inv\xE1lido: ";
inline constexpr char kRefuseUnreadable[] = "N\xE3o foi poss\xEDvel ler o arquivo no servidor: ";
inline constexpr char kRefuseTooLarge[] = "Arquivo grande demais para transfer\xEAncia: ";
inline constexpr char kRefuseBadOffset[] = "Posi\xE7\xE3o inicial inv\xE1lida para o arquivo: ";
inline constexpr char kRefuseFault[] = "Arquivo recusado pelo servidor: ";
// Followed by the command number in decimal instead of a name.
inline constexpr char kRefuseBadCommand[] = "Comando de transfer\xEAncia desconhecido: ";

// The outcome of one file request.
struct TFileAnswer {
  // Set for a refusal: the whole text to send.
  std::optional<std::string> refusal;
  // Otherwise: the bytes to send, positioned at the start offset, and their count.
  std::unique_ptr<TStream> data;
  std::int32_t size = 0;
  // What happened, for the log ("42 bytes of DIR/apps/x from 0", "'..' part").
  std::string note;
};

// Answers file requests for the files below one root folder.  Thread-safe.
class TFileService {
 public:
  // Throws std::runtime_error when root is not an existing folder.
  TFileService(const std::filesystem::path& root, bool generate_upd);

  const std::filesystem::path& Root() const { return root_; }

  TFileAnswer Answer(const TFileRequest& request);

  // The file that a requested name stands for: a regular file below the root, reached
  // through no link that leads outside it.  A part that does not exist with the requested case
  // is looked up without regard to ASCII case.  Nothing when there is none (the note says why).
  std::optional<std::filesystem::path> Locate(std::string_view name, std::string& note,
                                              bool& bad_name) const;

  // StreamChecksum of a file, cached by path, size and modification time.  Threads that ask
  // for the same file at once share one computation.  Throws on read errors.
  std::uint32_t FileChecksum(const std::filesystem::path& file);
  // Checksums computed (not taken from the cache) so far.
  std::int64_t ChecksumsComputed() const;

 private:
  struct TCacheEntry {
    std::uintmax_t size;
    std::filesystem::file_time_type mtime;
    std::uint32_t checksum;
  };

  TFileAnswer Serve(const std::filesystem::path& file, const TFileRequest& request);
  TFileAnswer ServeDescriptor(const std::filesystem::path& subject, const TFileRequest& request);

  std::filesystem::path root_;
  bool generate_upd_;
  mutable std::mutex cache_mutex_;
  std::map<std::string, TCacheEntry> cache_;
  std::map<std::string, std::shared_future<std::uint32_t>> in_flight_;
  std::int64_t computed_ = 0;
};

// A read-only stream over a file.  Throws std::runtime_error when the file cannot be opened.
class TInputFile : public TStream {
 public:
  explicit TInputFile(const std::filesystem::path& file);
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;  // throws EWriteError
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

 private:
  std::ifstream file_;
};

// Passes the bytes of an inner stream through, inverting the first one and every 4096th byte
// after it (the corrupt fault).  Owns the inner stream.
class TCorruptingStream : public TStream {
 public:
  static constexpr std::int64_t kStride = 4096;
  explicit TCorruptingStream(std::unique_ptr<TStream> inner) : inner_(std::move(inner)) {}
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;  // throws EWriteError
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

 private:
  std::unique_ptr<TStream> inner_;
  std::int64_t done_ = 0;
};

}  // namespace till::tillserver
