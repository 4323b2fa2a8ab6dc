#pragma once
// The canned answers of tillserver (--methods DIR): remote methods answered from the files of
// one folder, chosen by the method's name and, optionally, by the value of one parameter.
//
// For a call of method M (the call header's MethodName), names compared without regard to
// ASCII case, the folder's files are looked at in this order:
//
// | file                          | chosen when                                               |
// |-------------------------------|-----------------------------------------------------------|
// | M@PARAM=VALUE.rs / .err       | the parameter recordset has a field PARAM whose value in  |
// |                               |   its first row, as text (Variant::AsString), is VALUE    |
// |                               |   (VALUE compared exactly)                                |
// | M.rs / M.err                  | no file of the row above matches                          |
// | (none)                        | the answer is CallErrorText(M): the method is unknown     |
//
// Several files of one rank: the first in name order (so M.err before M.rs).  A ".rs" file
// is a recordset stream file as "tillkit rs build" writes it (docs/recordsets.md), with or
// without its leading total length; its recordset is the call's result.  A ".err" file holds
// the error reply's text as its bytes (the station's code page), at most kMaxTextLength bytes.
//
// The method's definitions come from the interface file of its library in the same folder
// ("amostra.vek" for amostra.testes.tipos, as "tillkit vek build" writes it), as a server knows
// the methods it implements: clients send parameters without definitions, so without that file
// the parameters cannot be read (no PARAM=VALUE file is chosen) and the answer is sent as the
// file holds it.  With it, an answer whose fields differ from the method's result layout (the
// names, and the letters and value sizes the client decodes the rows by) is refused with
// kCallAnswerLayout: the client would misread its rows.
//
// The folder is read at every call, so answers can be changed while the server runs.  A
// method name is only ever compared with the names the folder holds, never made into a path;
// still, a name that would leave the folder (CheckRelativeName of common/loader/pathnames.h:
// "..", separators, ":", control bytes, device names...) or that holds "@" is refused with
// kCallBadMethodName.  Only regular files count, and links that lead outside the folder are
// skipped.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/data/vekRecordset.h"
#include "common/intf/vekIntf.h"

namespace till::tillserver {

inline constexpr char kMethodAnswerRows[] = ".rs";
inline constexpr char kMethodAnswerError[] = ".err";
// Separates the method from PARAM=VALUE in a file name.
inline constexpr char kMethodParamMark = '@';

// Error reply texts, after kCallErrorPrefix + method (connection.h).
inline constexpr char kCallBadMethodName[] = ":nome de m\xE9todo inv\xE1lido";
// Followed by the file's name: a canned answer that cannot be read.
inline constexpr char kCallBadAnswerFile[] = ":resposta ileg\xEDvel no servidor: ";
// Followed by the file's name: a canned answer whose fields are not the method's result layout.
inline constexpr char kCallAnswerLayout[] =
    ":resposta com campos diferentes dos do m\xE9todo no servidor: ";

// The largest canned answer file read.
inline constexpr std::int64_t kMaxAnswerFileBytes = 512 * 1024 * 1024;

// The parameters of a call as (name, value as text) pairs, in field order, both in the
// station's code page: the fields of the first row.  Empty without a recordset, definitions
// or rows; a field whose value cannot be read or has no text is left out.
std::vector<std::pair<std::string, std::string>> ParameterValues(TvekRecordset* parameters);

// The answer for one call.
struct TMethodAnswer {
  enum class TKind {
    kRows,     // rows: the result recordset
    kError,    // error_text: an error reply
  };
  TKind kind = TKind::kError;
  std::unique_ptr<TvekRecordset> rows;
  // The whole text of an error reply (station code page).
  std::string error_text;
  // What was done, for the log: the file answered, "unknown method", "bad method name"...
  std::string note;
};

// Answers remote methods from the files of one folder.  Thread-safe (it keeps no state beyond
// the folder's path).
class TMethodService {
 public:
  // Throws std::runtime_error when folder is not an existing folder.
  explicit TMethodService(const std::filesystem::path& folder);
  ~TMethodService();
  TMethodService(const TMethodService&) = delete;
  TMethodService& operator=(const TMethodService&) = delete;

  // A copy of method's definitions of kind (kKindResult, or kKindRecord for the parameters)
  // from its library's interface file in the folder; nullptr when the folder has no such file
  // or entry, or the file does not read.
  std::unique_ptr<TVEKSymbolDefs> Definitions(const std::string& method, std::uint8_t kind) const;

  const std::filesystem::path& Folder() const { return folder_; }

  // The file that answers method with these parameters (table at the top); nothing for an
  // unknown method.  REQUIRES: method passed IsValidMethodName.
  std::optional<std::filesystem::path> Choose(
      const std::string& method,
      const std::vector<std::pair<std::string, std::string>>& parameters) const;

  // The answer to a call of method (station code page) with its parameter recordset (may be
  // null).  Never throws for what the folder holds: a file that cannot be read gives an error
  // reply kCallBadAnswerFile and a note with the cause.
  TMethodAnswer Answer(const std::string& method, TvekRecordset* parameters) const;

 private:
  std::filesystem::path folder_;
  // The interface files of the folder, read as a server reads its own: no loader.
  std::unique_ptr<TVEKInterfaces> interfaces_;
};

// False for a method name that would leave the folder or that holds kMethodParamMark.
bool IsValidMethodName(const std::string& method);

// Loads a recordset stream file into rs (definitions taken from the file, large values read in
// full, the file-name form refused).  The file starts with the stream's total length when its
// first 4 bytes, as i32, equal its size - 4, else at the version byte.  The framing is checked
// whole before the recordset reads anything.  Throws std::runtime_error when the file is
// empty, too large or has bytes after the stream, ERecordsetFormatError for a damaged
// framing, and what TvekRecordset::LoadFromStream throws.
void LoadAnswerFile(const std::filesystem::path& file, TvekRecordset& rs);

// A recordset with source's definitions, tags, name and stream flags and its rows first to
// first + count - 1 (those that exist).  REQUIRES: source has definitions.
std::unique_ptr<TvekRecordset> CopyRowRange(TvekRecordset& source, std::int32_t first,
                                            std::int32_t count);

}  // namespace till::tillserver
