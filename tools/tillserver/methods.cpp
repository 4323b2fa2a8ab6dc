/*
 * Answers method calls from files in one folder. TMethodService::Answer checks the method name,
 * lets Choose pick a file by that name and the parameter values, and turns the file into a
 * recordset or an error text. Rows are compared with the method's result layout when Definitions
 * finds one in the library's interface file. An answer file that cannot be read becomes an error
 * answer with a note on the cause. Client text is in the ANSI code page and file names are handled
 * as UTF-8, so names are converted before they are compared.
 */
#include "tools/tillserver/methods.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "common/base/coding.h"
#include "common/data/recordsetformat.h"
#include "common/loader/pathnames.h"
#include "common/transport/vekpack.h"
#include "platform/text.h"
#include "tools/tillserver/connection.h"
#include "tools/tillserver/fileservice.h"

namespace till::tillserver {
namespace fs = std::filesystem;
namespace {

// Folds only A to Z. Bytes of UTF-8 sequences stay as they are, so accented letters must match in
// case.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldAscii(x) == FoldAscii(y);
         });
}

bool EndsWithNoCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && EqualNoCase(text.substr(text.size() - end.size()), end);
}

std::string Utf8Name(const fs::path& p) {
  const std::u8string u = p.filename().u8string();
  return std::string(u.begin(), u.end());
}

// True when path (canonical) is folder (canonical) or lies below it.
bool IsWithin(const fs::path& path, const fs::path& folder) {
  // Compared part by part and not as text: "/a/methods2" begins with the text "/a/methods" but
  // does not lie in it.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::string ReadErrorText(const fs::path& file) {
  TInputFile in(file);
  const std::int64_t size = in.Size();
  // Tested on the 64-bit size, before memory is taken and the size is narrowed for the read.
  if (size > kMaxTextLength) {
    throw std::runtime_error("the text is longer than " + std::to_string(kMaxTextLength) +
                             " bytes");
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  // An empty file is allowed here and gives an empty error text, while an empty file of rows is
  // refused by LoadAnswerFile.
  if (size > 0) in.ReadBuffer(text.data(), static_cast<std::int32_t>(size));
  return text;
}

}  // namespace

// Reads the first record only and returns names and values as the client sent them, not yet
// converted to UTF-8. A call without parameters is no error: the list is empty, and Choose can
// then find only the file of the method alone.
std::vector<std::pair<std::string, std::string>> ParameterValues(TvekRecordset* parameters) {
  std::vector<std::pair<std::string, std::string>> values;
  if (parameters == nullptr || parameters->Defs() == nullptr || parameters->RecordCount() <= 0) {
    return values;
  }
  // Variable-size texts are read only on demand otherwise.
  parameters->SetLoadLargeValues(true);
  parameters->First();
  for (std::int32_t i = 0; i < parameters->FieldCount(); ++i) {
    // The try is inside the loop so that one unreadable value does not lose the parameters after
    // it.
    try {
      values.emplace_back(parameters->FieldDef(i).Name(), parameters->GetValue(i).AsString());
    } catch (const std::exception&) {
      // A value a client sent that does not read, or has no text: it selects nothing.
    }
  }
  return values;
}

namespace {

std::string FieldText(const TVEKSymbolDef& def) {
  return plat::AnsiToUtf8(def.Name()) + " " + def.TypeLetter() + " " +
         std::to_string(def.Size()) + " " + std::to_string(def.Decimals());
}

// Empty when rows has fields of layout's names, letters and value sizes in its order; else what
// differs first.
std::string LayoutDifference(const TVEKCustomSymbolDefs& layout, TvekRecordset& rows) {
  const std::int32_t count = rows.FieldCount();
  // Runs to the larger count so that both kinds of surplus are found: with three fields in the
  // layout and two in the rows, i = 2 reports the third as missing.
  for (std::int32_t i = 0; i < std::max(count, layout.Count()); ++i) {
    if (i >= count) return "field " + FieldText(layout.Item(i)) + " missing";
    if (i >= layout.Count()) return "field " + FieldText(rows.FieldDef(i)) + " in excess";
    const TVEKSymbolDef& want = layout.Item(i);
    const TVEKSymbolDef& have = rows.FieldDef(i);
    // What the rows are decoded by: the letter and the bytes of the value (the decimals of a
    // number, the size of a fixed text); the names, so that a wrong file shows.
    if (!plat::SameTextAscii(want.Name(), have.Name()) || want.TypeLetter() != have.TypeLetter() ||
        want.DataSize() != have.DataSize()) {
      return "field " + FieldText(have) + " where the method has " + FieldText(want);
    }
  }
  return {};
}

}  // namespace

bool IsValidMethodName(const std::string& method) {
  // In file names the mark separates the method from its parameter, so it cannot be part of a
  // method name.
  if (method.find(kMethodParamMark) != std::string::npos) return false;
  const TRelativeName name = CheckRelativeName(method);
  // One part means no folders, and the comparison refuses a name that the check would have
  // changed.
  return name.verdict == TNameVerdict::kOk && name.parts.size() == 1 && name.parts[0] == method;
}

TMethodService::TMethodService(const fs::path& folder) {
  std::error_code ec;
  // Resolved once here, because IsWithin needs canonical paths on both sides when files are looked
  // up later.
  folder_ = fs::canonical(folder, ec);
  // A plain file passes canonical, so the folder test is needed as well.
  if (ec || !fs::is_directory(folder_, ec)) {
    const std::u8string u = folder.u8string();
    throw std::runtime_error("methods folder '" + std::string(u.begin(), u.end()) +
                             "' does not exist");
  }
  interfaces_ = std::make_unique<TVEKInterfaces>();
  interfaces_->SetProgramFolder(folder_.string());
  interfaces_->SetServerEnvironment(true);
}

TMethodService::~TMethodService() = default;

// Null stands for every kind of failure, from a bad name to an unreadable interface file. Answer
// takes it as having no layout to compare with, not as an error.
std::unique_ptr<TVEKSymbolDefs> TMethodService::Definitions(const std::string& method,
                                                           std::uint8_t kind) const {
  if (!IsValidMethodName(method)) return nullptr;
  // The library's file, its name compared without regard to case as stations do.
  const TIntfName name = SplitIntfName(method);
  const std::string wanted = plat::AnsiToUtf8(name.library) + ".vek";
  std::optional<fs::path> library;
  std::error_code ec;
  // The error_code forms do not throw; a failure while listing ends the loop as the end of the
  // folder would.
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!EqualNoCase(Utf8Name(it->path()), wanted)) continue;
    std::error_code file_ec;
    const fs::path real = fs::canonical(it->path(), file_ec);
    // The match was on the entry's own name; a link counts only when its target is a regular file
    // inside the folder.
    if (!file_ec && IsWithin(real, folder_) && fs::is_regular_file(real, file_ec)) {
      library = real;
      break;
    }
  }
  if (!library || name.group.empty()) return nullptr;
  try {
    // Held until EntryDefs has built its result, since lib and entry belong to the shared
    // interfaces_.
    std::lock_guard lock(interfaces_->Mutex());
    TVEKInterfaceLib* lib = interfaces_->GetLibrary(library->string());
    if (lib == nullptr) return nullptr;
    TVEKInterface& entry = lib->FindEntry(name.group + "." + name.method);
    return EntryDefs(entry, kind);
  } catch (const std::exception&) {
    // No interface file, no such entry, or a file that does not read: no definitions.
    return nullptr;
  }
}

std::optional<fs::path> TMethodService::Choose(
    const std::string& method,
    const std::vector<std::pair<std::string, std::string>>& parameters) const {
  // Converted once before the scan, so the loop compares UTF-8 with UTF-8.
  const std::string wanted = plat::AnsiToUtf8(method);
  std::vector<std::pair<std::string, std::string>> utf8_parameters;
  for (const auto& [name, value] : parameters) {
    utf8_parameters.emplace_back(plat::AnsiToUtf8(name), plat::AnsiToUtf8(value));
  }
  // Rank 0: chosen by a parameter; rank 1: the method alone.  (file name, path) of the first
  // in name order of each rank.
  std::optional<std::pair<std::string, fs::path>> best[2];
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = Utf8Name(it->path());
    std::string_view base = name;
    if (EndsWithNoCase(base, kMethodAnswerRows)) {
      // sizeof counts the terminating zero of the constant, hence the 1 taken off.
      base.remove_suffix(sizeof kMethodAnswerRows - 1);
    } else if (EndsWithNoCase(base, kMethodAnswerError)) {
      base.remove_suffix(sizeof kMethodAnswerError - 1);
    } else {
      continue;
    }
    // What is left is the method alone, or method, mark and "param=value". Without a mark find
    // gives npos, and substr then takes the whole text.
    const std::size_t mark = base.find(kMethodParamMark);
    if (!EqualNoCase(base.substr(0, mark), wanted)) continue;
    int rank = 1;
    if (mark != std::string_view::npos) {
      const std::string_view selector = base.substr(mark + 1);
      // Split at the first '=', so a value may hold others: "a=b=c" asks for parameter a with the
      // value "b=c". A selector without '=' is passed over.
      const std::size_t eq = selector.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view param = selector.substr(0, eq);
      const std::string_view value = selector.substr(eq + 1);
      // Parameter names match without regard to ASCII case but values byte for byte: "id=ab" is
      // chosen by ID with the value "ab", not "AB".
      const bool selected = std::any_of(
          utf8_parameters.begin(), utf8_parameters.end(),
          [&](const auto& p) { return EqualNoCase(p.first, param) && p.second == value; });
      if (!selected) continue;
      rank = 0;
    }
    // The order of a directory listing is unspecified; keeping the smallest name makes the choice
    // the same on every run. The order is by bytes, so "Z" comes before "a".
    if (best[rank] && best[rank]->first <= name) continue;
    // Only regular files inside the folder, also through links.
    std::error_code file_ec;
    const fs::path real = fs::canonical(it->path(), file_ec);
    if (file_ec || !IsWithin(real, folder_) || !fs::is_regular_file(real, file_ec)) continue;
    best[rank] = std::make_pair(name, real);
  }
  // Rank 0 is looked at first, so a file chosen by a parameter wins over the plain one whatever
  // their names.
  for (const auto& b : best) {
    if (b) return b->second;
  }
  return std::nullopt;
}

TMethodAnswer TMethodService::Answer(const std::string& method, TvekRecordset* parameters) const {
  TMethodAnswer answer;
  if (!IsValidMethodName(method)) {
    answer.error_text = kCallErrorPrefix + method + kCallBadMethodName;
    answer.note = "refused: a method name that is not a file name";
    return answer;
  }
  const std::optional<fs::path> file = Choose(method, ParameterValues(parameters));
  if (!file) {
    answer.error_text = CallErrorText(method);
    answer.note = "unknown method";
    return answer;
  }
  const std::string name = Utf8Name(*file);
  try {
    if (EndsWithNoCase(name, kMethodAnswerError)) {
      answer.error_text = ReadErrorText(*file);
      answer.note = "error reply from " + name;
    } else {
      auto rows = std::make_unique<TvekRecordset>();
      LoadAnswerFile(*file, *rows);
      // Without definitions the rows go out unchecked, so a method with no interface file can
      // still be answered.
      if (const std::unique_ptr<TVEKSymbolDefs> layout = Definitions(method, kKindResult)) {
        if (const std::string differs = LayoutDifference(*layout, *rows); !differs.empty()) {
          answer.error_text =
              kCallErrorPrefix + method + kCallAnswerLayout + plat::Utf8ToAnsi(name);
          answer.note = name + " does not fit the method's result layout: " + differs;
          return answer;
        }
      }
      // Built before the move on the next line, which leaves rows null.
      answer.note = std::to_string(rows->RecordCount()) + " rows from " + name;
      answer.rows = std::move(rows);
      answer.kind = TMethodAnswer::TKind::kRows;
    }
  } catch (const std::exception& e) {
    // The failure can come from any step above, so the kind, rows and texts are all set again.
    answer.kind = TMethodAnswer::TKind::kError;
    answer.rows.reset();
    answer.error_text = kCallErrorPrefix + method + kCallBadAnswerFile + plat::Utf8ToAnsi(name);
    answer.note = name + " cannot be read: " + e.what();
  }
  return answer;
}

// Throws with the reason when the file is empty, too large, damaged or followed by extra bytes;
// Answer turns that into an error reply.
void LoadAnswerFile(const fs::path& file, TvekRecordset& rs) {
  TInputFile in(file);
  const std::int64_t size = in.Size();
  if (size <= 0) throw std::runtime_error("the file is empty");
  if (size > kMaxAnswerFileBytes) {
    throw std::runtime_error("the file is larger than " + std::to_string(kMaxAnswerFileBytes) +
                             " bytes");
  }
  std::int64_t start = 0;
  if (size >= 4) {
    std::uint8_t first[4];
    in.ReadBuffer(first, 4);
    // A leading length is optional and is recognised only when it fits exactly: in a file of 104
    // bytes the first four must decode to 100. With any other value the stream starts at 0.
    if (DecodeInt32(first) == size - 4) start = 4;
  }
  // The framing first: its reader names what is wrong with a damaged file.
  in.SetPosition(start);
  // Walks the stream once without filling rs, so that its end is known and extra bytes are refused
  // before anything is loaded.
  SkipRecordsetStream(in, std::numeric_limits<std::int32_t>::max());
  const std::int64_t end = in.Position();
  if (end != size) {
    throw std::runtime_error(std::to_string(size - end) +
                             " bytes follow the end of the recordset stream");
  }
  in.SetPosition(start);
  rs.SetFileNameForm(TFileNameForm::kRefuse);
  // Large values must be read now, because the file they would be fetched from on demand is gone
  // when this function returns.
  rs.SetLoadLargeValues(true);
  rs.LoadFromStream(in, true);
}

// Copies the rows from first up to count further on, clipped to those that exist: of 10 rows,
// first 8 and count 5 give rows 8 and 9. The source must have definitions, and its current row
// moves. A range outside the source gives a recordset with fields but no rows.
std::unique_ptr<TvekRecordset> CopyRowRange(TvekRecordset& source, std::int32_t first,
                                            std::int32_t count) {
  auto target = std::make_unique<TvekRecordset>();
  const TVEKCustomSymbolDefs& from = *source.Defs();
  auto defs = std::make_unique<TVEKSymbolDefs>();
  defs->AssignDefs(from);
  defs->SetFullName(from.FullName());
  defs->SetLibraryName(from.LibraryName());
  defs->SetKind(from.Kind());
  defs->SetIsLocal(from.IsLocal());
  target->SetDefs(std::move(defs));
  target->CopyTags(source);
  target->SetName(source.Name());
  target->SetStreamFlags(source.StreamFlags());
  const std::int32_t fields = source.FieldCount();
  // Added in 64 bits, since first + count can exceed the 32-bit range when a caller passes a very
  // large count.
  const std::int32_t end =
      static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t(first) + count,
                                                       source.RecordCount()));
  // A negative first skips the rows before 0 but does not lengthen the range: first -2 and count 5
  // give rows 0 to 2.
  for (std::int32_t row = std::max(first, 0); row < end; ++row) {
    source.GoTo(row);
    target->BeginAppend();
    // Every field is written: the row buffer keeps the previous row's values.
    for (std::int32_t i = 0; i < fields; ++i) {
      target->SetRaw(i, source.IsNull(i) ? std::string_view() : source.RawView(i));
    }
    target->Post();
  }
  return target;
}

}  // namespace till::tillserver
