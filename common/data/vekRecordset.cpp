/*
 * Keeps a table of rows in two streams: a data stream with the encoded rows, and an index stream
 * with the offset and length of each row. Moving changes just the current row number; the row is
 * decoded when a value is first asked for, either as views over the bytes read or as strings per
 * field, and calculated fields are evaluated on reading. Appending writes at the end of the data,
 * while updating rewrites a row in place, shifts the bytes behind it and corrects the index.
 * Filtering leaves the data alone and swaps in a shorter index. Recordsets can share one data
 * stream, so a writer first makes dependents and open blob streams let go of it. Changing the
 * definitions rebuilds the per-field arrays and compiles expressions through hooks installed at
 * run time.
 */
#include "common/data/vekRecordset.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "common/base/coding.h"

namespace till {

// Installs the embedded-recordset writers of the typed value stream (vekRecordsetStream.cpp).
void InstallRecordsetWriters();

namespace {

// Both hooks are process-wide and may be null. Without a compiler, calculated fields read as null
// and FilterByExpression throws; without a recognizer, a field with an expression counts as
// calculated, not as an aggregate.
std::atomic<TRecordsetExpressionCompiler> g_compiler{nullptr};
std::atomic<TRecordsetAggregateRecognizer> g_aggregates{nullptr};

// A cycle of calculated fields (field: the one read again) or a nesting too deep (field -1).
class ECalcNesting : public EvekRecordsetError {
 public:
  ECalcNesting(const std::string& message, std::int32_t field)
      : EvekRecordsetError(message), field_(field) {}
  std::int32_t field() const { return field_; }

 private:
  std::int32_t field_;
};

// CompareRows is handed two rows and nothing else, so it finds its keys here. One list per thread
// lets two threads sort by different keys at the same time.
thread_local std::vector<TSortKey> t_sort_keys;

// An entry is a 32-bit data offset followed by a 32-bit row length, so the entry of row 3 starts
// at byte 24 of the index stream.
constexpr std::int32_t kEntrySize = 8;
// Offsets are stored as signed 32-bit numbers, so the data stream may not grow past 2147483647
// bytes. AppendRowBytes and UpdateRow check this before they write.
constexpr std::int64_t kMaxStreamOffset = std::numeric_limits<std::int32_t>::max();
// Rows up to this length are read whole and decoded in memory; longer ones (large values left
// in place) are decoded from the data stream.
constexpr std::int32_t kWholeRowLimit = 1 << 20;
// Must stay a multiple of kEntrySize, because ShiftEntries reads the index in chunks of this size
// and an entry must not be split: 65536 / 8 gives 8192 whole entries.
constexpr std::int32_t kMoveChunk = 1 << 16;
// Index entries read at a time.
constexpr std::int32_t kIndexBlock = 512;
// Bytes of the data stream a sequential scan reads at a time.
constexpr std::int64_t kReadAhead = 64 * 1024;

// Values of these letters are stored with a 32-bit length in front; the other letters have a width
// that follows from the field format.
bool IsBlobLetter(char letter) { return letter == 'A' || letter == 'I' || letter == 'R'; }

// Bytes of a fixed-width value by letter; -1 for A, I, R; 0 for letters without a width.
std::int32_t FixedWidth(const TvekFieldFormat& f) {
  // The widths for N must agree with StoreValue, which writes 4 bytes without decimals and 8 with
  // them; otherwise each later field of the row would be read from the wrong place. Clamping
  // f.size at 0 keeps a negative size from passing for the -1 of the length-prefixed letters.
  switch (f.type_letter) {
    case 'N':
    case '+':
      return f.decimals == 0 ? 4 : 8;
    case 'D':
    case 'T':
    case 'H':
    case 'M':
      return 8;
    case 'B':
      return 2;
    case 'A':
    case 'I':
    case 'R':
      return -1;
    default:
      return f.symbol != nullptr ? f.symbol->DataSize() : std::max<std::int32_t>(f.size, 0);
  }
}

void AppendInt32(std::string& out, std::int32_t v) {
  std::uint8_t b[4];
  EncodeFixed32(b, static_cast<std::uint32_t>(v));
  out.append(reinterpret_cast<const char*>(b), 4);
}

// A fixed-size A, I or R value as stored: the bytes up to the first NUL.
std::string_view UpToNul(const std::string& bytes) {
  // The result points into the argument, which must outlive it. Bytes "ab" with a NUL behind them
  // give a view of 2 characters; without a NUL the whole string is returned.
  const std::size_t n = bytes.find('\0');
  return std::string_view(bytes).substr(0, n == std::string::npos ? bytes.size() : n);
}

// A row's bytes in memory.
class TMemoryRow {
 public:
  // The row is bytes [start, n) of p; base is the data-stream offset of p[0].
  TMemoryRow(const std::uint8_t* p, std::size_t start, std::size_t n, std::int64_t base)
      : p_(p), n_(n), pos_(start), base_(base) {}
  std::size_t Left() const { return n_ - pos_; }
  // Position in the data stream, not in memory: with a base of 4096 and pos_ at 12 this is 4108.
  // DecodeFields records it as the place of a large value.
  std::int64_t Offset() const { return base_ + static_cast<std::int64_t>(pos_); }
  // Index into the buffer given to the constructor, which is what a TFieldView stores.
  std::size_t Local() const { return pos_; }
  bool Take(std::string& out, std::size_t count) {
    // The check comes before the position moves, so a refused read leaves the row where it was.
    // The other readers of this class do the same.
    if (count > Left()) return false;
    out.assign(reinterpret_cast<const char*>(p_ + pos_), count);
    pos_ += count;
    return true;
  }
  bool Int32(std::int32_t& v) {
    if (Left() < 4) return false;
    v = static_cast<std::int32_t>(DecodeFixed32(p_ + pos_));
    pos_ += 4;
    return true;
  }
  bool SkipBytes(std::size_t count) {
    if (count > Left()) return false;
    pos_ += count;
    return true;
  }
  bool NullMap(TBits& map) {
    // ReadFrom tells how many bytes it used; 0 means the map could not be read.
    const std::size_t used = map.ReadFrom(p_ + pos_, Left());
    pos_ += used;
    return used != 0;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_;
  std::int64_t base_;
};

// A row read from the data stream, bounded by the row's length.
class TStreamRow {
 public:
  TStreamRow(TStream& s, std::int64_t offset, std::int64_t length)
      : s_(s), offset_(offset), end_(offset + length) {
    // Each read goes on from the stream's own position, so nothing else may move the stream while
    // the row is being decoded.
    s_.SetPosition(offset);
  }
  std::size_t Left() const { return static_cast<std::size_t>(end_ - offset_); }
  std::int64_t Offset() const { return offset_; }
  // Views are only made over rows in memory; this one is never asked.
  std::size_t Local() const { return 0; }
  bool Take(std::string& out, std::size_t count) {
    if (count > Left()) return false;
    out.resize(count);
    if (count > 0 && !ReadExactly(s_, out.data(), static_cast<std::int32_t>(count))) return false;
    offset_ += static_cast<std::int64_t>(count);
    return true;
  }
  bool Int32(std::int32_t& v) {
    std::uint8_t b[4];
    if (Left() < 4 || !ReadExactly(s_, b, 4)) return false;
    v = static_cast<std::int32_t>(DecodeFixed32(b));
    offset_ += 4;
    return true;
  }
  bool SkipBytes(std::size_t count) {
    if (count > Left()) return false;
    offset_ += static_cast<std::int64_t>(count);
    // The skipped bytes are still unread in the stream, so it has to be moved along with offset_.
    s_.SetPosition(offset_);
    return true;
  }
  bool NullMap(TBits& map) {
    // The first byte counts the map bytes behind it and is at most 255, so 256 bytes hold the
    // largest map. offset_ moves last, which is why Left() is compared with the count byte
    // included.
    std::uint8_t bytes[256];
    if (Left() < 1 || !ReadExactly(s_, bytes, 1) || Left() < 1u + bytes[0]) return false;
    if (bytes[0] > 0 && !ReadExactly(s_, bytes + 1, bytes[0])) return false;
    offset_ += 1 + bytes[0];
    return map.ReadFrom(bytes, 1u + bytes[0]) != 0;
  }

 private:
  TStream& s_;
  std::int64_t offset_;
  std::int64_t end_;
};

// Carries no text: it stays inside loading, where LoadRow turns it into an EvekRecordsetError
// naming the type.
struct TRowDecodeError {};

}  // namespace

std::unique_ptr<TVEKSymbolDefs> CopyOfDefs(const TVEKCustomSymbolDefs& source) {
  // The result is a plain TVEKSymbolDefs whatever the concrete class of the source, and the caller
  // owns it. CopyFrom relies on this so that the two recordsets do not hold the same definitions
  // object.
  auto defs = std::make_unique<TVEKSymbolDefs>();
  defs->AssignDefs(source);
  defs->SetFullName(source.FullName());
  defs->SetLibraryName(source.LibraryName());
  defs->SetKind(source.Kind());
  defs->SetIsLocal(source.IsLocal());
  return defs;
}

void InstallRecordsetExpressionCompiler(TRecordsetExpressionCompiler compiler) {
  // Engines compiled earlier stay as they are; the new compiler is used from the next structure
  // rebuild or FilterByExpression on.
  g_compiler.store(compiler);
}

void InstallRecordsetAggregateRecognizer(TRecordsetAggregateRecognizer recognizer) {
  g_aggregates.store(recognizer);
}

// Puts the keys in place for the current thread and sets the earlier ones aside, so scopes can
// nest. Such an object must be destroyed on the thread that made it, inner scopes first.
TScopedSortKeys::TScopedSortKeys(std::vector<TSortKey> keys) : previous_(std::move(t_sort_keys)) {
  t_sort_keys = std::move(keys);
}

TScopedSortKeys::~TScopedSortKeys() { t_sort_keys = std::move(previous_); }

// ---- Construction ----------------------------------------------------------------------

TvekRecordset::TvekRecordset() {
  TvekRecordset::InitFields();
  InitStorage(std::make_unique<TvekBufferedTempStream>(kRecordsetWindow),
              std::make_unique<TvekBufferedTempStream>(kRecordsetWindow));
}

TvekRecordset::TvekRecordset(const std::string& file_name, const std::string& type_name,
                             std::int32_t storage_mode, bool is_result_layout) {
  TvekRecordset::InitFields();
  // Must be set before SetTypeName, which chooses between result and record definitions by it.
  is_result_layout_ = is_result_layout;
  InitStorage(std::make_unique<TvekBufferedTempStream>(kRecordsetWindow),
              std::make_unique<TvekBufferedTempStream>(kRecordsetWindow));
  // Needs storage in place already, because SetTypeName resets the recordset and that empties both
  // streams. This is why temporary streams are created first even when a file replaces them below.
  if (!type_name.empty()) SetTypeName(type_name);
  if (storage_mode == kStorageMapFile) {
    plat::FileOpenOptions options;
    options.access = plat::FileAccess::kRead;
    options.share = plat::kShareRead;
    options.disposition = plat::FileDisposition::kOpenExisting;
    auto file = std::make_unique<THandleStream>(plat::File::Open(file_name, options));
    MapStream(*file);
    // Released only once MapStream has returned: if mapping throws, the unique_ptr still closes
    // the file. After this the destructor deletes it.
    mapped_ = file.release();
    owns_mapped_ = true;
  } else if (!file_name.empty()) {
    std::string index_name = file_name;
    const std::size_t dot = index_name.find_last_of('.');
    const std::size_t slash = index_name.find_last_of("/\\");
    // The last dot counts as an extension only when it lies after the last separator.
    // "data/rows.dat" gives "data/rows.fdx", while "a.b/rows" gives "a.b/rows.fdx" and not
    // "a.fdx".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      index_name.resize(dot);
    }
    index_name += ".fdx";
    const std::uint32_t mode = fmOpenReadWrite | fmShareDenyNone;
    InitStorage(std::make_unique<TvekBufferedStream>(new TTempStream(file_name, true, mode),
                                                     kRecordsetWindow, true),
                std::make_unique<TvekBufferedStream>(new TTempStream(index_name, true, mode),
                                                     kRecordsetWindow, true));
  }
}

TvekRecordset::TvekRecordset(TStream* stream, bool map) {
  TvekRecordset::InitFields();
  // Without map the recordset takes over the stream as its data stream and starts with an empty
  // index in memory. With map the stream is only passed to MapStream, and no ownership is taken
  // here.
  if (map) {
    InitStorage(std::make_unique<TvekBufferedTempStream>(kRecordsetWindow),
                std::make_unique<TvekBufferedTempStream>(kRecordsetWindow));
    MapStream(*stream);
  } else {
    is_result_layout_ = false;
    InitStorage(std::unique_ptr<TStream>(stream), std::make_unique<TMemoryStream>());
  }
}

TvekRecordset::~TvekRecordset() {
  try {
    // Dependents read through this recordset's data stream, so they have to make their copies
    // while it still exists.
    ReleaseDependentsAndBlobs();
  } catch (...) {
    // A dependent that cannot copy keeps reading what it can; destructors never throw.
  }
  // Takes this object off its source's list; otherwise the source would later call UnshareData on
  // a destroyed recordset.
  LeaveDependents();
  data_.reset();
  index_.reset();
  saved_index_.reset();
  // Comes after the streams have been reset, and applies just to a file this recordset opened
  // itself.
  if (owns_mapped_) delete mapped_;
}

void TvekRecordset::InitFields() {
  InstallRecordsetWriters();
  tags_ = std::make_unique<TvekTagBag>();
  local_calc_defs_ = std::make_unique<TVEKSymbolDefs>();
  use_extensions_ = true;
  stream_version_ = 2;
  calculations_enabled_ = true;
  // -1 means no current row. RecountRows takes it as the sign to move to the first row when there
  // is one.
  current_ = -1;
}

void TvekRecordset::InitStorage(std::unique_ptr<TStream> data, std::unique_ptr<TStream> index) {
  // Blocks held in memory came from the old streams and would otherwise be served for the new
  // ones.
  InvalidateIndexCache();
  data_ = std::make_unique<TvekStream>(data.release(), true);
  index_ = std::make_unique<TvekStream>(index.release(), true);
}

// ---- Slots -----------------------------------------------------------------------------

std::int32_t TvekRecordset::CompareRows(const std::uint8_t* a, const std::uint8_t* b) {
  for (const TSortKey& key : t_sort_keys) {
    // Each key's offset points at a null flag byte with the value right behind it: for offset 10
    // the flag is byte 10 and the value starts at byte 11.
    const bool a_null = a[key.offset] != 0;
    const bool b_null = b[key.offset] != 0;
    std::int32_t c;
    if (a_null || b_null) {
      // Nulls come first in both directions, since key.direction is applied only to two present
      // values. Two nulls are equal here and leave the decision to the next key.
      c = a_null == b_null ? 0 : (a_null ? -1 : 1);
    } else {
      c = key.compare(a + key.offset + 1, b + key.offset + 1) * key.direction;
    }
    if (c != 0) return c;
  }
  return 0;
}

// An empty recordset is at its end although current_ is then -1. With rows present, -1 lies before
// the first row and is not the end.
bool TvekRecordset::Eof() { return row_count_ == 0 || current_ >= row_count_; }

void TvekRecordset::StructureChanged(std::int32_t value) {
  if (OnStructureChange) OnStructureChange(*this, value);
}

void TvekRecordset::Execute(TvekRecordset*) {
  error_flag_ = 0;
  error_text_.clear();
  RecountRows();
}

void TvekRecordset::RecountRows() {
  InvalidateIndexCache();
  row_loaded_ = false;
  // A partial entry at the end is not counted: an index of 20 bytes gives 2 rows.
  row_count_ = static_cast<std::int32_t>(
      std::min<std::int64_t>(index_->Size() / kEntrySize, kMaxStreamOffset));
  // Pulls the position back when rows have gone: at row 9 with 5 rows left it becomes 4, and with
  // none left -1.
  if (row_count_ - 1 < current_) current_ = row_count_ - 1;
  if (row_count_ > 0 && current_ == -1) First();
  append_position_ = row_count_ > 0 ? data_->Size() : 0;
}

void TvekRecordset::First() {
  GoTo(0);
  // GoTo takes any number, so on an empty recordset the position must be put back to -1.
  if (row_count_ == 0) current_ = -1;
}

void TvekRecordset::Last() { GoTo(row_count_ - 1); }
// Not limited to the last row: one step past it, current_ equals row_count_, Eof is true and the
// fields load as nulls.
void TvekRecordset::Next() { GoTo(current_ + 1); }
void TvekRecordset::Prior() { GoTo(current_ - 1); }

void TvekRecordset::GoTo(std::int32_t row) {
  // Going to the current row keeps the decoded values and any changes made to them.
  if (row == current_) return;
  // A new row that was given values is stored before leaving it; one left untouched is dropped.
  // Changes to an existing row are not stored here, so UpdateRow has to be called before moving
  // on.
  if (inserting_ && dirty_) Post();
  inserting_ = false;
  current_ = row;
  row_loaded_ = false;
  blob_positions_.clear();
}

// ---- Shape -----------------------------------------------------------------------------

std::int32_t TvekRecordset::FieldCount() const { return defs_ ? defs_->Count() : 0; }

TVEKSymbolDef& TvekRecordset::FieldDef(std::int32_t i) { return defs_->Item(i); }

std::int32_t TvekRecordset::FieldIndex(std::string_view name) const {
  return defs_ ? defs_->IndexOf(name) : -1;
}

std::string TvekRecordset::FieldNotFound(std::string_view name) const {
  return std::string(kErrNoFieldNamed) + "\"" + std::string(name) + "\" em " + type_name_;
}

std::string TvekRecordset::RowReadError() const {
  return std::string(kErrRowEofPrefix) + type_name_ + kErrRowEofSuffix;
}

std::int32_t TvekRecordset::RequireField(std::string_view name) const {
  const std::int32_t i = FieldIndex(name);
  if (i < 0) throw EvekRecordsetError(FieldNotFound(name));
  return i;
}

// ---- Loading the current row -----------------------------------------------------------

TvekRecordset::TIndexEntry TvekRecordset::ReadIndexEntry(std::int32_t row) {
  // Entries are read a block at a time: a scan makes one read per kIndexBlock rows.
  if (row < index_cache_first_ ||
      row >= index_cache_first_ + static_cast<std::int32_t>(index_cache_.size() / kEntrySize)) {
    index_cache_.clear();
    // Blocks start at multiples of kIndexBlock: row 1300 gives 1300 - 276 = 1024, so entries 1024
    // to 1535 are read, or fewer if the recordset ends sooner.
    const std::int32_t first = row - row % kIndexBlock;
    const std::int32_t count = std::min(kIndexBlock, row_count_ - first);
    if (row < 0 || count <= 0 || row >= row_count_) throw EReadError(kSReadError);
    index_cache_.resize(static_cast<std::size_t>(count) * kEntrySize);
    index_->SetPosition(static_cast<std::int64_t>(first) * kEntrySize);
    const std::int32_t got =
        ReadFully(*index_, index_cache_.data(), static_cast<std::int32_t>(index_cache_.size()));
    // A short read is cut to whole entries, so 20 bytes leave 2 entries. The request fails only
    // when the wanted row is not among them.
    index_cache_.resize(static_cast<std::size_t>(std::max(got, 0)) / kEntrySize * kEntrySize);
    index_cache_first_ = first;
    if (row >= first + static_cast<std::int32_t>(index_cache_.size() / kEntrySize)) {
      throw EReadError(kSReadError);
    }
  }
  const std::uint8_t* b = &index_cache_[static_cast<std::size_t>(row - index_cache_first_) * kEntrySize];
  return TIndexEntry{static_cast<std::int32_t>(DecodeFixed32(b)),
                     static_cast<std::int32_t>(DecodeFixed32(b + 4))};
}

void TvekRecordset::InvalidateIndexCache() {
  index_cache_.clear();
  index_cache_first_ = 0;
  // The data read ahead goes with it: every change of the storage passes here or through
  // PrepareWrite.  The bytes stay (the current row's values may still lie in them).
  data_cached_ = false;
}

void TvekRecordset::WriteIndexEntry(std::int32_t row, const TIndexEntry& entry) {
  // The cached block may contain the entry being replaced. Writing at row_count_ lengthens the
  // index by one entry, which is how AppendRowBytes uses this.
  InvalidateIndexCache();
  std::uint8_t b[kEntrySize];
  EncodeFixed32(b, static_cast<std::uint32_t>(entry.offset));
  EncodeFixed32(b + 4, static_cast<std::uint32_t>(entry.length));
  index_->SetPosition(static_cast<std::int64_t>(row) * kEntrySize);
  index_->WriteBuffer(b, kEntrySize);
}

namespace {

// Where a loaded field's bytes are: in the row's bytes (offset, length), or in the row buffer.
constexpr std::uint32_t kInBuffer = 0xFFFFFFFFu;

// Walks a stored row: the null map, then the values of the non-null fields in field order, with
// nothing stored for nulls. Given views, it only notes where each value lies; without them it
// copies the values into buffer. Both vectors must already have one element per format. It throws
// on the first thing that does not fit, and the caller has to discard what was filled in so far.
template <typename Row>
void DecodeFields(Row& row, const std::vector<TvekFieldFormat>& formats, TBits& map,
                  std::vector<std::string>& buffer, std::vector<TFieldView>* views,
                  bool load_large, std::vector<std::pair<std::int32_t, std::int64_t>>& blobs) {
  if (!row.NullMap(map)) throw TRowDecodeError{};
  const auto count = static_cast<std::int32_t>(formats.size());
  // A map may have more bits than there are fields, because it is padded, but each field needs a
  // bit of its own.
  if (map.Size() < count) throw TRowDecodeError{};
  for (std::int32_t i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(i);
    std::string& out = buffer[at];
    if (map.Get(i)) {
      // Without this the text of the previously loaded row would remain under a null field.
      out.clear();
      if (views != nullptr) (*views)[at] = TFieldView{kInBuffer, 0};
      continue;
    }
    const TvekFieldFormat& f = formats[at];
    const std::int32_t width = FixedWidth(f);
    if (width >= 0) {
      if (views != nullptr) {
        (*views)[at] = TFieldView{static_cast<std::uint32_t>(row.Local()),
                                  static_cast<std::uint32_t>(width)};
        if (!row.SkipBytes(static_cast<std::size_t>(width))) throw TRowDecodeError{};
      } else if (!row.Take(out, static_cast<std::size_t>(width))) {
        throw TRowDecodeError{};
      }
      continue;
    }
    // Taken before the length is read, because the recorded place of a large value is that of its
    // length prefix. UpdateRow records its places the same way.
    const std::int64_t at_offset = row.Offset();
    std::int32_t length = 0;
    // The length is checked before it sizes anything; a negative one would turn into a huge
    // unsigned count.
    if (!row.Int32(length) || length < 0 || static_cast<std::size_t>(length) > row.Left()) {
      throw TRowDecodeError{};
    }
    // A declared size marks a short value that is loaded with the row. Size 0 marks a large value,
    // which may be left in the stream.
    const bool fixed = f.size > 0;
    if (fixed && length > kMaxUncheckedString) throw TRowDecodeError{};
    if (!fixed) blobs.emplace_back(i, at_offset);
    if (fixed || load_large) {
      if (views != nullptr) {
        (*views)[at] = TFieldView{static_cast<std::uint32_t>(row.Local()),
                                  static_cast<std::uint32_t>(length)};
        if (!row.SkipBytes(static_cast<std::size_t>(length))) throw TRowDecodeError{};
      } else {
        if (!row.Take(out, static_cast<std::size_t>(length))) throw TRowDecodeError{};
        // Fixed-size values keep a terminating NUL in memory.
        if (fixed) out.push_back('\0');
      }
    } else {
      // The field is present but its buffer is empty; together with its entry in blobs that tells
      // OpenBlob to read it from the data stream.
      out.clear();
      if (views != nullptr) (*views)[at] = TFieldView{kInBuffer, 0};
      if (!row.SkipBytes(static_cast<std::size_t>(length))) throw TRowDecodeError{};
    }
  }
}

}  // namespace

void TvekRecordset::LoadRow() {
  blob_positions_.clear();
  try {
    // Positions before the first row or past the last one are not an error: they get an entry of
    // length 0 and load as all nulls.
    const bool in_range = current_ >= 0 && current_ < row_count_;
    const TIndexEntry e = in_range ? ReadIndexEntry(current_) : TIndexEntry{0, 0};
    current_entry_ = e;
    const std::int32_t fields = FieldCount();
    // Must come before row_bytes_ is refilled, or views of the previous row would point into the
    // new bytes.
    ClearViews();
    // An entry without a place or a length stands for a row whose fields are all null, and nothing
    // is read for it.
    if (e.offset < 0 || e.length < 1) {
      null_map_.SetSize(fields);
      null_map_.Fill(true);
      for (std::string& b : buffer_) b.clear();
    } else if (e.length <= kWholeRowLimit || load_large_values_) {
      const std::int64_t end = static_cast<std::int64_t>(e.offset) + e.length;
      // The whole row has to lie in the bytes held. If they cover offsets 1000 to 66536, a row at
      // 66500 of length 100 ends at 66600 and is read anew.
      if (!data_cached_ || e.offset < data_cache_start_ ||
          end > data_cache_start_ + static_cast<std::int64_t>(row_bytes_.size())) {
        // The length comes from the index: the row is read only when the data stream holds
        // it, before its buffer is sized.  A scan (the row after the last one read) reads
        // ahead, so that the rows that follow come from memory.
        const std::int64_t data_size = data_->Size();
        if (end > data_size) throw TRowDecodeError{};
        std::int64_t want = e.length;
        // For a 100-byte row in sequence this asks for 65536 bytes, or for 20000 if the data ends
        // after that many. A jump to another row reads just that row.
        if (current_ == last_loaded_ + 1) {
          want = std::min<std::int64_t>(std::max<std::int64_t>(want, kReadAhead),
                                        data_size - e.offset);
        }
        // Cleared before the buffer changes, so that a failed read does not leave half-filled
        // bytes marked as valid.
        data_cached_ = false;
        row_bytes_.resize(static_cast<std::size_t>(want));
        data_->SetPosition(e.offset);
        if (!ReadExactly(*data_, row_bytes_.data(), static_cast<std::int32_t>(want))) {
          throw TRowDecodeError{};
        }
        data_cache_start_ = e.offset;
        data_cached_ = true;
      }
      // Views count from the start of row_bytes_, not from the row: with the cache starting at
      // 1000, a row at offset 1200 begins at 200.
      const auto start = static_cast<std::size_t>(e.offset - data_cache_start_);
      TMemoryRow row(reinterpret_cast<const std::uint8_t*>(row_bytes_.data()), start,
                     start + static_cast<std::size_t>(e.length), data_cache_start_);
      // The values stay in row_bytes_ until a field is asked for as a string or changed.
      DecodeFields(row, formats_, null_map_, buffer_, &views_, load_large_values_,
                   blob_positions_);
    } else {
      // No views are passed, so the values are copied into buffer_, and row_bytes_ keeps what was
      // read ahead.
      TStreamRow row(*data_, e.offset, e.length);
      DecodeFields(row, formats_, null_map_, buffer_, nullptr, load_large_values_,
                   blob_positions_);
    }
  } catch (...) {
    // Fields decoded before the failure must not be used. row_loaded_ stays false, so the next
    // access tries the row again and reports the same error.
    blob_positions_.clear();
    ClearViews();
    throw EvekRecordsetError(RowReadError());
  }
  // Lets the next call see whether the row being loaded directly follows this one.
  last_loaded_ = current_;
  MarkCalcNotEvaluated();
  row_loaded_ = true;
}

void TvekRecordset::EnsureRow() {
  // While a row is being inserted the buffers are the only place its values exist; loading would
  // overwrite them.
  if (!row_loaded_ && !inserting_) LoadRow();
}

void TvekRecordset::MarkCalcNotEvaluated() {
  if (!calc_fields_.empty()) std::fill(calc_evaluated_.begin(), calc_evaluated_.end(), false);
}

// A field read again while it is evaluated throws ECalcNesting, which runs out through every
// evaluation in between (each field reads as null) up to the evaluation of the field read
// again; one too deep runs out through all of them.  At the outermost read nothing escapes.
void TvekRecordset::EvaluateCalc(std::int32_t i) {
  const auto at = static_cast<std::size_t>(i);
  // The busy flag is set for as long as the field's engine runs, so finding it set means that the
  // expression has come back to its own field.
  if (calc_busy_[at]) throw ECalcNesting(kErrCalcCycle + FieldDef(i).Name(), i);
  if (calc_nesting_ >= kMaxCalcNesting) throw ECalcNesting(kErrCalcTooDeep, -1);
  // No engine means that no compiler was installed or that the expression did not compile; null is
  // then stored.
  IRecordsetExpression* engine = calc_engines_[at].get();
  Variant value = Variant::Null();
  if (engine != nullptr) {
    calc_busy_[at] = true;
    ++calc_nesting_;
    try {
      value = engine->Evaluate();
    } catch (const ECalcNesting& e) {
      calc_busy_[at] = false;
      --calc_nesting_;
      StoreValue(i, Variant::Null());
      calc_evaluated_[at] = true;
      // Say Total reads Tax and Tax reads Total. The second read of Total throws with Total's
      // index; Tax becomes null and passes it on, as it is nested and not the field named. Total
      // then stops it, becomes null and returns normally.
      if (calc_nesting_ > 0 && e.field() != i) throw;
      return;
    } catch (...) {
      // Any other failure inside an expression makes this one field null and leaves the rest of
      // the row readable.
      value = Variant::Null();
    }
    calc_busy_[at] = false;
    --calc_nesting_;
  }
  try {
    StoreValue(i, value);
  } catch (...) {
    // The computed value may not convert to the field's format; the field then becomes null as
    // well.
    StoreValue(i, Variant::Null());
  }
  // After the store, which marks every calculated field as not evaluated.
  calc_evaluated_[at] = true;
}

// ---- Values ----------------------------------------------------------------------------

const std::string& TvekRecordset::GetRaw(std::int32_t i) {
  if (i < 0 || static_cast<std::size_t>(i) >= formats_.size()) {
    throw std::out_of_range("TvekRecordset field index");
  }
  EnsureRow();
  const auto at = static_cast<std::size_t>(i);
  // A calculated field is worked out at its first read after the row was loaded or changed. With
  // calculations disabled the value held for the field is returned as it is.
  if (!calc_fields_.empty() && calculations_enabled_ && is_calc_[at] && !calc_evaluated_[at]) {
    EvaluateCalc(i);
  }
  // The returned reference is to a string, so bytes still lying in row_bytes_ are copied out
  // first. The reference shows new content once another row is loaded or the field is set.
  Materialize(at);
  return buffer_[at];
}

std::string_view TvekRecordset::RawView(std::int32_t i) {
  if (i < 0 || static_cast<std::size_t>(i) >= formats_.size()) {
    throw std::out_of_range("TvekRecordset field index");
  }
  EnsureRow();
  const auto at = static_cast<std::size_t>(i);
  if (!calc_fields_.empty() && calculations_enabled_ && is_calc_[at] && !calc_evaluated_[at]) {
    EvaluateCalc(i);
  }
  // Unlike GetRaw this copies nothing: the view points into row_bytes_ or buffer_ and must not be
  // kept past the next load or change.
  return ViewOf(at);
}

std::string_view TvekRecordset::ViewOf(std::size_t at) const {
  const TFieldView v = views_[at];
  if (v.offset == kInBuffer) return buffer_[at];
  return std::string_view(row_bytes_.data() + v.offset, v.length);
}

void TvekRecordset::Materialize(std::size_t at) {
  const TFieldView v = views_[at];
  if (v.offset == kInBuffer) return;
  std::string& out = buffer_[at];
  out.assign(row_bytes_.data() + v.offset, v.length);
  const TvekFieldFormat& f = formats_[at];
  // Gives the value the same form DecodeFields uses when it fills the buffer directly.
  if (IsBlobLetter(f.type_letter) && f.size > 0) out.push_back('\0');
  // From here on the buffer is the value's home, so calling this again does nothing.
  views_[at] = TFieldView{kInBuffer, 0};
}

void TvekRecordset::MaterializeRow() {
  for (std::size_t at = 0; at < views_.size(); ++at) Materialize(at);
}

void TvekRecordset::ClearViews() {
  std::fill(views_.begin(), views_.end(), TFieldView{kInBuffer, 0});
}

bool TvekRecordset::IsNull(std::int32_t i) {
  // Called for its effects: it checks the index, loads the row and evaluates a calculated field,
  // which sets the null bit read below.
  RawView(i);
  return i >= null_map_.Size() || null_map_.Get(i);
}

Variant TvekRecordset::GetValue(std::int32_t i) {
  const std::string_view raw = RawView(i);
  if (i >= null_map_.Size() || null_map_.Get(i)) return Variant();
  const TvekFieldFormat& f = formats_[static_cast<std::size_t>(i)];
  // For a large value that was left in the data stream this is an empty string, not null; its
  // content is reached through OpenBlob.
  if (IsBlobLetter(f.type_letter) && f.size == 0) return Variant::FromString(std::string(raw));
  return DataToVar(raw, f);
}

Variant TvekRecordset::GetValueByName(std::string_view name) {
  return GetValue(RequireField(name));
}

void TvekRecordset::SetValueByName(std::string_view name, const Variant& value) {
  SetValue(RequireField(name), value);
}

void TvekRecordset::SetValue(std::int32_t i, const Variant& value) {
  if (i < 0 || i >= FieldCount()) throw std::out_of_range("TvekRecordset field index");
  // The row is loaded first because setting one field must keep the others, and they are written
  // back together.
  EnsureRow();
  StoreValue(i, value);
}

void TvekRecordset::StoreValue(std::int32_t i, const Variant& value) {
  const auto at = static_cast<std::size_t>(i);
  const std::string* text = value.StringPtr();
  // An empty string is stored as null, so the two cannot be told apart afterwards.
  if (value.IsEmpty() || value.IsNull() || (text != nullptr && text->empty())) {
    null_map_.Set(i, true);
    buffer_[at].clear();
    views_[at] = TFieldView{kInBuffer, 0};
    return;
  }
  // Without this, reads would still go to the old bytes in row_bytes_ instead of the new ones in
  // buffer_.
  views_[at] = TFieldView{kInBuffer, 0};
  const TvekFieldFormat& f = formats_[at];
  if (f.type_letter == 'N') {
    std::uint8_t b[8];
    std::string& out = buffer_[at];
    if (f.decimals == 0) {
      // An N without decimals is a 4-byte integer, otherwise the 8 bytes of a double, which are
      // the widths FixedWidth expects.
      EncodeFixed32(b, static_cast<std::uint32_t>(value.AsInteger()));
      out.assign(reinterpret_cast<const char*>(b), 4);
    } else {
      EncodeFixed64(b, std::bit_cast<std::uint64_t>(value.AsFloat()));
      out.assign(reinterpret_cast<const char*>(b), 8);
    }
    null_map_.Set(i, false);
  } else {
    std::string& out = buffer_[at];
    // The value is converted in the scratch string and swapped in, so the two strings trade their
    // memory from one store to the next.
    value_scratch_bytes_.clear();
    AppendVarToData(value, value_scratch_bytes_, f, false);
    out.swap(value_scratch_bytes_);
    null_map_.Set(i, out.empty());
    // The recorded place belongs to the old content. If it stayed, OpenBlob and UpdateRow could
    // pick up that content for an empty buffer.
    DropBlobPosition(i);
    MarkCalcNotEvaluated();
  }
  dirty_ = true;
  row_loaded_ = true;
}

void TvekRecordset::SetRaw(std::int32_t i, std::string_view bytes) {
  if (i < 0 || i >= FieldCount()) throw std::out_of_range("TvekRecordset field index");
  EnsureRow();
  views_[static_cast<std::size_t>(i)] = TFieldView{kInBuffer, 0};
  // The bytes must already have the form the field's letter requires, since nothing is converted
  // or checked. No bytes at all makes the field null.
  buffer_[static_cast<std::size_t>(i)].assign(bytes);
  null_map_.Set(i, bytes.empty());
  DropBlobPosition(i);
  dirty_ = true;
  row_loaded_ = true;
  MarkCalcNotEvaluated();
}

void TvekRecordset::DropBlobPosition(std::int32_t i) {
  if (blob_positions_.empty()) return;
  blob_positions_.erase(
      std::remove_if(blob_positions_.begin(), blob_positions_.end(),
                     [i](const auto& p) { return p.first == i; }),
      blob_positions_.end());
}

std::unique_ptr<TvekBlobStream> TvekRecordset::OpenBlob(std::string_view name) {
  const std::int32_t i = FieldIndex(name);
  if (i < 0) return nullptr;
  EnsureRow();
  // An empty field with a recorded place is a large value still in the data stream. The type of
  // the second argument selects the constructor: a 64-bit position opens the stored bytes, a
  // 32-bit field index opens the field itself.
  if (ViewOf(static_cast<std::size_t>(i)).empty()) {
    for (const auto& [field, position] : blob_positions_) {
      if (field == i) return std::make_unique<TvekBlobStream>(*this, position);
    }
  }
  return std::make_unique<TvekBlobStream>(*this, i);
}

std::unique_ptr<TvekRecordset> TvekRecordset::NestedRecordset(std::string_view name) {
  const std::int32_t i = FieldIndex(name);
  if (i < 0) {
    throw EvekRecordsetError(std::string(kErrFieldNotFoundPrefix) + std::string(name) +
                             kErrFieldNotFoundSuffix);
  }
  TVEKSymbolDefs& nested = FieldDef(i).NestedDefs();
  auto defs = std::make_unique<TVEKSymbolDefs>();
  defs->AssignDefs(nested);
  defs->SetFullName(nested.FullName());
  defs->SetLibraryName(nested.LibraryName());
  auto result = std::make_unique<TvekRecordset>();
  result->SetStreamVersion(stream_version_);
  result->SetLoadLargeValues(true);
  result->SetFileNameForm(file_name_form_);
  result->SetDefs(std::move(defs));
  // A null field gives a recordset with the right fields and no rows, never a null pointer.
  if (IsNull(i)) return result;
  std::string bytes = GetRaw(i);
  // Not null but empty in memory: the value may have been left in the data stream, so it is
  // fetched through a blob stream.
  if (bytes.empty()) {
    std::unique_ptr<TvekBlobStream> blob = OpenBlob(name);
    if (blob) {
      bytes.resize(static_cast<std::size_t>(blob->Size()));
      blob->SetPosition(0);
      if (!bytes.empty() && !ReadExactly(*blob, bytes.data(), static_cast<std::int32_t>(bytes.size()))) {
        throw EvekRecordsetError(RowReadError());
      }
    }
  }
  if (!bytes.empty()) {
    TMemoryStream in;
    in.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    in.SetPosition(0);
    result->LoadFromStream(in, nested.IsLocal() == 0);
  }
  return result;
}

// ---- Rows ------------------------------------------------------------------------------

void TvekRecordset::CheckWritable() const {
  if (read_only_) throw EvekRecordsetError(kErrReadOnlyRecordset);
}

void TvekRecordset::ReleaseDependentsAndBlobs() {
  // Walks a copy, because letting go changes the lists on the way: UnshareData, for one, takes the
  // dependent out of dependents_.
  const std::vector<TvekBlobStream*> blobs = open_blobs_;
  for (TvekBlobStream* blob : blobs) blob->Detach();
  open_blobs_.clear();
  const std::vector<TvekRecordset*> deps = dependents_;
  for (TvekRecordset* dep : deps) dep->UnshareData();
  dependents_.clear();
}

void TvekRecordset::PrepareWrite() {
  data_cached_ = false;
  // The order matters. A read-only recordset is refused before others are disturbed; then
  // dependents copy the data as it was; last, a recordset that borrows its data gets its own copy,
  // so the source's rows are not written to.
  CheckWritable();
  ReleaseDependentsAndBlobs();
  UnshareData();
}

void TvekRecordset::UnshareData() {
  if (share_source_ == nullptr) return;
  data_cached_ = false;
  // Open blob streams must detach while data_ is still the stream they were opened on.
  const std::vector<TvekBlobStream*> blobs = open_blobs_;
  for (TvekBlobStream* blob : blobs) blob->Detach();
  auto copy = std::make_unique<TvekBufferedTempStream>(kRecordsetWindow);
  // Copied before LeaveShareSource, which puts an empty stream in place of the shared one. The
  // last line then installs the copy.
  if (data_->Size() > 0) CopyStreams(*data_, *copy, 0);
  LeaveShareSource();
  data_ = std::make_unique<TvekStream>(copy.release(), true);
}

void TvekRecordset::LeaveDependents() {
  if (share_source_ == nullptr) return;
  auto& deps = share_source_->dependents_;
  deps.erase(std::remove(deps.begin(), deps.end(), this), deps.end());
  share_source_ = nullptr;
}

void TvekRecordset::LeaveShareSource() {
  if (share_source_ == nullptr) return;
  data_cached_ = false;
  LeaveDependents();
  // Drops the borrowed data without copying it, unlike UnshareData, so this fits callers that
  // discard their rows or are about to replace them.
  data_ = std::make_unique<TvekStream>(new TvekBufferedTempStream(kRecordsetWindow), true);
}

void TvekRecordset::BeginAppend() {
  // A second call during an insert keeps the values already entered.
  if (inserting_) return;
  null_map_.SetSize(FieldCount());
  null_map_.Fill(true);
  for (std::string& b : buffer_) b.clear();
  ClearViews();
  blob_positions_.clear();
  // GoTo stores a new row only when it is dirty, so a row begun and not filled in leaves no trace.
  dirty_ = false;
  inserting_ = true;
  row_loaded_ = true;
  MarkCalcNotEvaluated();
}

namespace {

// Appends the null map with the bits past the last field clear.
void AppendNullMap(const TBits& map, std::int32_t fields, std::string& out) {
  const std::size_t at = out.size();
  map.AppendTo(out);
  // Taken after AppendTo, because appending may have moved the string's memory.
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data() + at + 1);
  const std::size_t count = static_cast<std::uint8_t>(out[at]);
  // With 5 fields and 4 map bytes, bits 5 to 31 are cleared. Rows written by AppendValues have
  // zeros there too, as their map starts out zeroed.
  for (std::size_t bit = static_cast<std::size_t>(fields); bit < count * 8; ++bit) {
    bytes[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
  }
}

}  // namespace

void TvekRecordset::EncodeRow(std::string& out) {
  // The loop below reads buffer_ only, so values that still lie in row_bytes_ have to be copied
  // there first.
  MaterializeRow();
  out.clear();
  const std::int32_t fields = FieldCount();
  if (null_map_.Size() < fields) null_map_.SetSize(fields);
  AppendNullMap(null_map_, fields, out);
  for (std::int32_t i = 0; i < fields; ++i) {
    if (null_map_.Get(i)) continue;
    const std::string& value = buffer_[static_cast<std::size_t>(i)];
    const TvekFieldFormat& f = formats_[static_cast<std::size_t>(i)];
    if (IsBlobLetter(f.type_letter)) {
      // The terminating NUL of a fixed-size value is not stored. A large value may contain NULs of
      // its own and is kept whole: "abc" takes 4 bytes of length and 3 of text.
      const std::string_view bytes = f.size > 0 ? UpToNul(value) : std::string_view(value);
      if (bytes.size() > static_cast<std::size_t>(kMaxStreamOffset)) {
        throw EvekRecordsetError(kErrRowTooLarge);
      }
      AppendInt32(out, static_cast<std::int32_t>(bytes.size()));
      out.append(bytes);
    } else {
      out.append(value);
    }
  }
}

void TvekRecordset::AppendRowBytes(const std::uint8_t* row, std::size_t size) {
  // All limits are tested before the first write, so a refused row leaves both streams unchanged.
  if (size > static_cast<std::size_t>(kMaxStreamOffset) ||
      append_position_ + static_cast<std::int64_t>(size) > kMaxStreamOffset ||
      row_count_ == std::numeric_limits<std::int32_t>::max()) {
    throw EvekRecordsetError(kErrRowTooLarge);
  }
  // Data goes in before the index entry. If the index write fails, no row count has changed and
  // the next append writes over the same place.
  data_->SetPosition(append_position_);
  data_->WriteBuffer(row, static_cast<std::int32_t>(size));
  const TIndexEntry entry{static_cast<std::int32_t>(append_position_),
                          static_cast<std::int32_t>(size)};
  WriteIndexEntry(row_count_, entry);
  if (saved_index_) {
    // A row added while a filter is on stays when the filter goes.
    std::uint8_t b[kEntrySize];
    EncodeFixed32(b, static_cast<std::uint32_t>(entry.offset));
    EncodeFixed32(b + 4, static_cast<std::uint32_t>(entry.length));
    saved_index_->Seek(0, TSeekOrigin::soEnd);
    saved_index_->WriteBuffer(b, kEntrySize);
  }
  // The new row's number is the old count, so this has to come before the increment.
  current_ = row_count_;
  current_entry_ = entry;
  ++row_count_;
  append_position_ += static_cast<std::int64_t>(size);
  inserting_ = false;
  dirty_ = false;
}

void TvekRecordset::Post() {
  PrepareWrite();
  EncodeRow(row_scratch_);
  AppendRowBytes(reinterpret_cast<const std::uint8_t*>(row_scratch_.data()),
                 row_scratch_.size());
  // The buffers still hold exactly what was stored, so the row need not be read back.
  row_loaded_ = true;
  blob_positions_.clear();
}

void TvekRecordset::AppendValues(const std::vector<Variant>& values) {
  PrepareWrite();
  const std::int32_t fields = FieldCount();
  // The null map: a byte count, then the bits, set for missing, Empty and Null values.
  const std::size_t map_bytes = static_cast<std::size_t>((fields + 31) / 32) * 4;
  row_scratch_.assign(1 + map_bytes, '\0');
  row_scratch_[0] = static_cast<char>(map_bytes);
  for (std::int32_t i = 0; i < fields; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (at >= values.size() || values[at].IsEmpty() || values[at].IsNull()) {
      // Field 10 is bit 2 of the second map byte, which is row_scratch_[2] because of the count
      // byte in front. Values missing at the end of the list become null; surplus ones are
      // ignored.
      row_scratch_[1 + at / 8] = static_cast<char>(row_scratch_[1 + at / 8] | (1 << (at % 8)));
    }
  }
  for (std::int32_t i = 0; i < fields; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if ((static_cast<unsigned char>(row_scratch_[1 + at / 8]) >> (at % 8)) & 1) continue;
    const TvekFieldFormat& f = formats_[at];
    try {
      // Encodes straight into the row, while StoreValue passes false to get a value for the field
      // buffer.
      AppendVarToData(values[at], row_scratch_, f, true);
    } catch (const std::exception&) {
      throw EvekRecordsetError(std::string(kErrWriteFieldPrefix) + FieldDef(i).Name() + " at " +
                               type_name_ + " to " + std::string(1, f.type_letter));
    }
  }
  AppendRowBytes(reinterpret_cast<const std::uint8_t*>(row_scratch_.data()),
                 row_scratch_.size());
  // The field buffers were bypassed and still hold other values, so the first read must load the
  // new row from the stream.
  row_loaded_ = false;
  blob_positions_.clear();
}

void TvekRecordset::ShiftEntries(TvekStream& index, std::int64_t from, std::int64_t by,
                                 const TIndexEntry& rewritten) {
  InvalidateIndexCache();
  const std::int64_t size = index.Size() / kEntrySize * kEntrySize;
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(kMoveChunk));
  for (std::int64_t at = 0; at < size; at += kMoveChunk) {
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(kMoveChunk, size - at));
    index.SetPosition(at);
    if (!ReadExactly(index, chunk.data(), n)) throw EReadError(kSReadError);
    bool changed = false;
    for (std::int32_t e = 0; e < n; e += kEntrySize) {
      // Say the row at 100 grows from 40 to 50 bytes: from is 140 and by is 10. An entry at 140
      // moves to 150, and the entry at 100 keeps its offset and gets length 50. Negative offsets
      // have no place in the data and are not moved.
      const auto offset = static_cast<std::int32_t>(DecodeFixed32(&chunk[e]));
      if (offset >= 0 && offset >= from) {
        EncodeFixed32(&chunk[e], static_cast<std::uint32_t>(offset + by));
        changed = true;
      } else if (offset == rewritten.offset) {
        EncodeFixed32(&chunk[e + 4], static_cast<std::uint32_t>(rewritten.length));
        changed = true;
      }
    }
    if (changed) {
      index.SetPosition(at);
      index.WriteBuffer(chunk.data(), n);
    }
  }
}

void TvekRecordset::UpdateRow() {
  // Nothing was read or set, so there is nothing to write back.
  if (!row_loaded_) return;
  if (inserting_) {
    // The buffer holds a new row: it is stored as one, never over the row before it.
    Post();
    return;
  }
  if (current_ < 0 || current_ >= row_count_) return;
  MaterializeRow();
  PrepareWrite();
  const std::int32_t fields = FieldCount();
  std::string row;
  if (null_map_.Size() < fields) null_map_.SetSize(fields);
  AppendNullMap(null_map_, fields, row);
  // Places of the large values, counted from the start of the new row at first because its final
  // offset is not yet known; they are made absolute after the write.
  std::vector<std::pair<std::int32_t, std::int64_t>> notes;
  for (std::int32_t i = 0; i < fields; ++i) {
    if (null_map_.Get(i)) continue;
    std::string& value = buffer_[static_cast<std::size_t>(i)];
    const TvekFieldFormat& f = formats_[static_cast<std::size_t>(i)];
    if (IsBlobLetter(f.type_letter) && f.size == 0) {
      notes.emplace_back(i, static_cast<std::int64_t>(row.size()));
      if (!value.empty()) {
        AppendInt32(row, static_cast<std::int32_t>(value.size()));
        row.append(value);
        // Without LoadLargeValues the value is reached through its new place from now on.
        if (!load_large_values_) value.clear();
        continue;
      }
      std::int64_t position = -1;
      for (const auto& [field, at] : blob_positions_) {
        // The buffer is empty, so the content may still be in the data stream under the place
        // recorded at load time.
        if (field == i) position = at;
      }
      if (position < 0) {
        // A present value with nothing stored keeps the row readable as an empty value.
        AppendInt32(row, 0);
        continue;
      }
      // Reads from the row's old place. The complete new row is therefore put together in memory
      // before any byte of the data stream moves.
      TvekBlobStream blob(*this, position);
      const std::int64_t n = blob.Size();
      AppendInt32(row, static_cast<std::int32_t>(n));
      const std::size_t at = row.size();
      row.resize(at + static_cast<std::size_t>(n));
      blob.SetPosition(0);
      if (n > 0 && !ReadExactly(blob, row.data() + at, static_cast<std::int32_t>(n))) {
        throw EvekRecordsetError(RowReadError());
      }
    } else if (IsBlobLetter(f.type_letter)) {
      const std::string_view bytes = UpToNul(value);
      AppendInt32(row, static_cast<std::int32_t>(bytes.size()));
      row.append(bytes);
    } else {
      row.append(value);
    }
  }
  if (row.size() > static_cast<std::size_t>(kMaxStreamOffset)) {
    throw EvekRecordsetError(kErrRowTooLarge);
  }
  TIndexEntry e = ReadIndexEntry(current_);
  const auto new_length = static_cast<std::int32_t>(row.size());
  const std::int64_t data_size = data_->Size();
  if (e.offset < 0 || e.length < 1) {
    // A row stored as all nulls has no place yet: it goes at the end.
    e = TIndexEntry{static_cast<std::int32_t>(data_size), 0};
  }
  // An entry that reaches past the end of the data is refused before anything is moved.
  if (static_cast<std::int64_t>(e.offset) + e.length > data_size) {
    throw EvekRecordsetError(RowReadError());
  }
  // Positive when the row grows: 40 bytes becoming 50 gives 10, and the bytes from tail_from on
  // must move by that much.
  const std::int64_t diff = static_cast<std::int64_t>(new_length) - e.length;
  if (data_size + diff > kMaxStreamOffset) throw EvekRecordsetError(kErrRowTooLarge);
  const std::int64_t tail_from = static_cast<std::int64_t>(e.offset) + e.length;
  if (diff != 0) {
    const std::int64_t tail = data_size - tail_from;
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(kMoveChunk));
    if (diff > 0) {
      for (std::int64_t done = 0; done < tail;) {
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(kMoveChunk, tail - done));
        // Growing moves the tail from its end backwards, or the first chunk would overwrite bytes
        // not yet copied. With 100000 bytes and a tail from 10000, the first chunk is read at
        // 34464 and the second, of 24464 bytes, at 10000.
        const std::int64_t src = data_size - done - n;
        data_->SetPosition(src);
        if (!ReadExactly(*data_, chunk.data(), n)) throw EReadError(kSReadError);
        data_->SetPosition(src + diff);
        data_->WriteBuffer(chunk.data(), n);
        done += n;
      }
    } else {
      for (std::int64_t done = 0; done < tail;) {
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(kMoveChunk, tail - done));
        // Shrinking moves the tail towards the front, so here the chunks go from first to last;
        // each lands on bytes that were already copied or belong to the old row.
        data_->SetPosition(tail_from + done);
        if (!ReadExactly(*data_, chunk.data(), n)) throw EReadError(kSReadError);
        data_->SetPosition(tail_from + done + diff);
        data_->WriteBuffer(chunk.data(), n);
        done += n;
      }
    }
    // After shrinking this cuts off the leftover copy of the last bytes.
    data_->SetSize(data_size + diff);
  }
  data_->SetPosition(e.offset);
  data_->WriteBuffer(row.data(), new_length);
  for (auto& note : notes) note.second += e.offset;
  blob_positions_ = std::move(notes);
  if (diff != 0 || current_entry_.length != new_length) {
    e.length = new_length;
    WriteIndexEntry(current_, e);
    if (diff != 0) {
      // Only rows that lay after the old row move (none when it was the last one).
      const std::int64_t from =
          tail_from < data_size ? tail_from : std::numeric_limits<std::int64_t>::max();
      ShiftEntries(*index_, from, diff, e);
      if (saved_index_) ShiftEntries(*saved_index_, from, diff, e);
    }
    append_position_ = row_count_ > 0 ? data_->Size() : 0;
  }
  current_entry_ = e;
  row_loaded_ = true;
  inserting_ = false;
  dirty_ = false;
}

void TvekRecordset::ClearRows() {
  CheckWritable();
  ReleaseDependentsAndBlobs();
  // Must come before the streams are emptied: truncating a shared stream would take the source's
  // rows away.
  LeaveShareSource();
  null_map_.Fill(true);
  for (std::string& b : buffer_) b.clear();
  ClearViews();
  row_loaded_ = false;
  dirty_ = false;
  if (named_files_) {
    // Files named by a loaded stream were opened for reading: they go (and are deleted).
    InitStorage(std::make_unique<TvekBufferedTempStream>(kRecordsetWindow),
                std::make_unique<TvekBufferedTempStream>(kRecordsetWindow));
    named_files_ = false;
  }
  data_->SetSize(0);
  index_->SetSize(0);
  InvalidateIndexCache();
  row_count_ = 0;
  current_ = -1;
  blob_positions_.clear();
}

void TvekRecordset::Reset() {
  ReleaseDependentsAndBlobs();
  CheckWritable();
  // Tags go with the rows, while the definitions stay, so the recordset can be filled again with
  // the same fields.
  tags_->Clear();
  ClearRows();
  inserting_ = false;
  append_position_ = 0;
}

void TvekRecordset::ResetForAppend() {
  Reset();
  BeginAppend();
}

// ---- Structure -------------------------------------------------------------------------

void TvekRecordset::SetTypeName(const std::string& name) {
  std::string n = name;
  const std::size_t colon = n.find(':');
  // Everything up to the first colon is dropped, so "x:Customer" selects the type "Customer".
  if (colon != std::string::npos) n.erase(0, colon + 1);
  // The same name, even in other letter case, changes nothing and keeps the rows.
  if (SameTextAscii(n, type_name_)) return;
  type_name_ = n;
  // The stored rows can be decoded only with the old definitions, so they go before those do.
  Reset();
  defs_.reset();
  if (!n.empty()) {
    std::unique_ptr<TVEKSymbolDefs> defs = TVEKSymbolDefs::CreateForType(
        n, use_extensions_, is_result_layout_ ? kKindResult : kKindRecord);
    defs_ = std::move(defs);
  }
  // An expression error is held back until listeners have been told of the new structure, which is
  // complete and usable apart from the failed field.
  const std::exception_ptr error = TryRebuildStructure();
  StructureChanged(0);
  if (error) std::rethrow_exception(error);
}

void TvekRecordset::SetDefs(std::unique_ptr<TVEKCustomSymbolDefs> defs) {
  Reset();
  // Calculated fields added for the earlier definitions are dropped here, whereas SetTypeName
  // keeps them and adds them to the new type.
  local_calc_defs_->Clear();
  defs_ = std::move(defs);
  type_name_ = defs_ ? defs_->FullName() : std::string();
  is_result_layout_ = defs_ && defs_->Kind() != kKindRecord;
  if (defs_) {
    for (std::int32_t i = 0; i < defs_->Count(); ++i) {
      const TVEKSymbolDef& def = defs_->Item(i);
      // Fields with an expression are also copied to local_calc_defs_, from which
      // TryRebuildStructure marks them as calculated.
      if (def.Expression().empty()) continue;
      auto copy = std::make_unique<TVEKSymbolDef>(local_calc_defs_.get(), def.GroupKind());
      copy->Assign(def, true);
      local_calc_defs_->Add(std::move(copy));
    }
  }
  const std::exception_ptr error = TryRebuildStructure();
  StructureChanged(0);
  if (error) std::rethrow_exception(error);
}

void TvekRecordset::AddCalcField(const TVEKSymbolDef& def) {
  // Without definitions an empty set is created, so a recordset may consist of calculated fields
  // alone.
  if (!defs_) SetDefs(std::make_unique<TVEKSymbolDefs>());
  auto copy = std::make_unique<TVEKSymbolDef>(local_calc_defs_.get(), def.GroupKind());
  copy->Assign(def, true);
  local_calc_defs_->Add(std::move(copy));
  const std::exception_ptr error = TryRebuildStructure();
  RecountRows();
  StructureChanged(0);
  if (error) std::rethrow_exception(error);
}

void TvekRecordset::RebuildStructure() {
  if (const std::exception_ptr error = TryRebuildStructure()) std::rethrow_exception(error);
}

std::exception_ptr TvekRecordset::TryRebuildStructure() {
  if (defs_ && defs_->Count() > TBits::kMaxBits) {
    defs_.reset();
    type_name_.clear();
    // Runs without definitions, so it cannot come back here. It leaves an empty structure behind,
    // and then the error is thrown rather than returned.
    RebuildStructure();
    throw EvekRecordsetError(kErrTooManyFields);
  }
  if (defs_) {
    bool added = false;
    for (std::int32_t c = 0; c < local_calc_defs_->Count(); ++c) {
      const TVEKSymbolDef& calc = local_calc_defs_->Item(c);
      std::int32_t at = defs_->IndexOf(calc.Name());
      // A calculated field the definitions already have is only flagged; a new one is created in
      // them, after which offsets and the name lookup must be brought up to date.
      if (at < 0) {
        TVEKSymbolDef& field = defs_->CreateDef(calc.Name());
        field.AssignAndRecompute(calc, false);
        at = field.Ordinal();
        added = true;
      }
      TVEKSymbolDef& field = defs_->Item(at);
      field.SetFlags(static_cast<std::uint16_t>(field.Flags() | kFlagCalculated));
    }
    if (added) {
      defs_->ComputeOffsets();
      defs_->RebuildIndex();
    }
  }
  const std::int32_t fields = FieldCount();
  calc_fields_.clear();
  calc_engines_.clear();
  calc_engines_.resize(static_cast<std::size_t>(fields));
  calc_evaluated_.assign(static_cast<std::size_t>(fields), false);
  is_calc_.assign(static_cast<std::size_t>(fields), false);
  calc_busy_.assign(static_cast<std::size_t>(fields), false);
  calc_nesting_ = 0;
  aggregate_fields_.clear();
  aggregate_defs_.clear();
  aggregate_defs_.resize(static_cast<std::size_t>(fields));
  formats_.clear();
  buffer_.assign(static_cast<std::size_t>(fields), std::string());
  views_.assign(static_cast<std::size_t>(fields), TFieldView{kInBuffer, 0});
  const TRecordsetExpressionCompiler compiler = g_compiler.load();
  const TRecordsetAggregateRecognizer recognizer = g_aggregates.load();
  // The first error of an expression, thrown once the structure is complete.
  std::exception_ptr error;
  for (std::int32_t i = 0; i < fields; ++i) {
    TVEKSymbolDef& def = defs_->Item(i);
    const auto at = static_cast<std::size_t>(i);
    formats_.push_back(def.FieldFormat());
    // Only a starting capacity, kept between 0 and 4096: a field of 100000 bytes reserves 4096 and
    // grows when needed.
    buffer_[at].reserve(
        static_cast<std::size_t>(std::clamp<std::int32_t>(def.DataSize(), 0, 4096)));
    if (def.Expression().empty()) continue;
    try {
      // Asked before the compiler: an expression recognized as an aggregate is kept in
      // aggregate_defs_ and gets no engine.
      if (recognizer != nullptr) aggregate_defs_[at] = recognizer(def.Expression());
    } catch (...) {
      if (!error) error = std::current_exception();
    }
    if (aggregate_defs_[at] != nullptr) {
      aggregate_fields_.push_back(i);
      continue;
    }
    calc_fields_.push_back(i);
    is_calc_[at] = true;
    if (compiler == nullptr) continue;
    try {
      // The compiler receives this recordset while it is still being built: names can be looked
      // up, but formats_ ends at the current field, so reading a later one throws.
      calc_engines_[at] = compiler(*this, def.Expression());
    } catch (...) {
      // The field reads as null.
      if (!error) error = std::current_exception();
    }
  }
  null_map_.SetSize(fields);
  null_map_.Fill(true);
  row_loaded_ = false;
  blob_positions_.clear();
  return error;
}

const IRecordsetAggregateDef* TvekRecordset::AggregateDef(std::int32_t i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= aggregate_defs_.size()) return nullptr;
  // Null also for a field that is no aggregate. The recordset owns the object, and the next
  // rebuild destroys it.
  return aggregate_defs_[static_cast<std::size_t>(i)].get();
}

// ---- Copying ---------------------------------------------------------------------------

void TvekRecordset::CopyFrom(TvekRecordset& source, bool share, bool copy_defs) {
  if (&source == this) return;
  ReleaseDependentsAndBlobs();
  LeaveShareSource();
  Reset();
  tags_->Assign(*source.tags_);
  // Rows are copied as bytes, without conversion. When the definitions are not copied, the present
  // ones must describe the same row layout.
  if (copy_defs) {
    defs_.reset();
    if (source.defs_) defs_ = CopyOfDefs(*source.defs_);
    type_name_ = source.type_name_;
    is_result_layout_ = source.is_result_layout_;
    StructureChanged(0);
  }
  index_->SetSize(0);
  // This is the index in use, so copying a filtered source takes over just the rows that passed
  // its filter.
  if (source.index_->Size() > 0) CopyStreams(*source.index_, *index_, 0);
  if (share) {
    // The wrapper does not own the source's stream. Being on the source's dependents list gets
    // this recordset its own copy before the source writes or is destroyed.
    data_ = std::make_unique<TvekStream>(source.data_.get(), false);
    source.dependents_.push_back(this);
    share_source_ = &source;
  } else if (source.data_->Size() > 0) {
    CopyStreams(*source.data_, *data_, 0);
  }
  const std::exception_ptr error = TryRebuildStructure();
  RecountRows();
  if (error) std::rethrow_exception(error);
}

void TvekRecordset::Get(TvekRecordset& source) {
  if (&source == this) return;
  if (!source.data_ || !source.index_ || !source.defs_) {
    throw EvekRecordsetError(kErrInvalidGetSource);
  }
  ReleaseDependentsAndBlobs();
  LeaveShareSource();
  // Dependents hold a plain pointer to the stream about to be moved, so they copy first.
  // UnshareData then makes sure that what is moved belongs to the source and is not borrowed.
  source.ReleaseDependentsAndBlobs();
  source.UnshareData();
  data_ = std::move(source.data_);
  index_ = std::move(source.index_);
  tags_ = std::move(source.tags_);
  defs_ = std::move(source.defs_);
  // A saved index describes rows that are no longer here. The source's own is dropped too, so a
  // filtered source hands over its filtered rows only.
  saved_index_.reset();
  type_name_ = source.type_name_;
  is_result_layout_ = source.is_result_layout_;
  read_only_ = source.read_only_;
  // The source stays usable: empty storage, no tags, no definitions.
  source.tags_ = std::make_unique<TvekTagBag>();
  source.InitStorage(std::make_unique<TvekBufferedTempStream>(kRecordsetWindow),
                     std::make_unique<TvekBufferedTempStream>(kRecordsetWindow));
  source.saved_index_.reset();
  source.type_name_.clear();
  source.read_only_ = false;
  source.row_count_ = 0;
  source.current_ = -1;
  source.inserting_ = false;
  source.append_position_ = 0;
  source.RebuildStructure();
  // Makes RecountRows below go to the first row of the data taken over.
  current_ = -1;
  inserting_ = false;
  const std::exception_ptr error = TryRebuildStructure();
  StructureChanged(0);
  RecountRows();
  if (error) std::rethrow_exception(error);
}

// ---- Filters ---------------------------------------------------------------------------

void TvekRecordset::ResetAfterFilter() {
  blob_positions_.clear();
  row_loaded_ = false;
  // Row 0 is tried first; RecountRows turns it into -1 when no row is left.
  current_ = 0;
  RecountRows();
}

void TvekRecordset::Filter(const std::function<bool(TvekRecordset&)>& accept,
                           bool keep_full_index) {
  // With the full index restored first, a new filter replaces the one before. Without it, the
  // filter narrows the rows now visible, and those become the saved index.
  if (keep_full_index) RestoreIndex();
  auto kept = std::make_unique<TvekStream>(new TvekBufferedTempStream(kRecordsetWindow), true);
  try {
    for (std::int32_t r = 0; r < row_count_; ++r) {
      // Makes the row current, so that accept can read its fields in the usual way.
      GoTo(r);
      if (!accept(*this)) continue;
      const TIndexEntry e = ReadIndexEntry(r);
      std::uint8_t b[kEntrySize];
      EncodeFixed32(b, static_cast<std::uint32_t>(e.offset));
      EncodeFixed32(b + 4, static_cast<std::uint32_t>(e.length));
      kept->WriteBuffer(b, kEntrySize);
    }
  } catch (...) {
    // index_ has not been touched yet, so after an error the rows visible when the loop began are
    // still there.
    kept.reset();
    ResetAfterFilter();
    throw;
  }
  if (keep_full_index) {
    if (!saved_index_) saved_index_ = std::move(index_);
  } else {
    saved_index_ = std::move(index_);
  }
  index_ = std::move(kept);
  ResetAfterFilter();
}

void TvekRecordset::FilterByPredicate() {
  Filter(
      [](TvekRecordset& rs) {
        Variant result;
        rs.AcceptRow(result);
        return result.AsBoolean();
      },
      true);
}

bool ConditionHolds(const Variant& value) {
  // A missing value does not meet a condition, and it is sorted out before being converted to a
  // boolean.
  return !value.IsNull() && !value.IsEmpty() && value.AsBoolean();
}

bool IRecordsetExpression::Holds() { return ConditionHolds(Evaluate()); }

void TvekRecordset::FilterByExpression(const std::string& expression, bool keep_full_index) {
  if (expression.empty()) {
    // An empty expression means no filter: the full index comes back if asked for, and otherwise
    // the recordset just returns to its first row.
    if (keep_full_index) RestoreIndex();
    ResetAfterFilter();
    return;
  }
  const TRecordsetExpressionCompiler compiler = g_compiler.load();
  if (compiler == nullptr) throw EvekRecordsetError(kErrNoExpressionEngine);
  // Compiled before Filter touches the index, so a bad expression throws and leaves an existing
  // filter in force. The engine is bound to this recordset and sees whichever row Filter has made
  // current.
  std::unique_ptr<IRecordsetExpression> condition = compiler(*this, expression);
  Filter([&condition](TvekRecordset&) { return condition->Holds(); }, keep_full_index);
}

void TvekRecordset::RestoreIndex() {
  if (!saved_index_) return;
  // The move leaves saved_index_ null, which marks that no filter is on. Filtering did not change
  // the data stream, so the old entries still fit.
  index_ = std::move(saved_index_);
  ResetAfterFilter();
}

// ---- Blob registration -----------------------------------------------------------------

void TvekRecordset::RegisterBlob(TvekBlobStream* blob) { open_blobs_.push_back(blob); }

void TvekRecordset::UnregisterBlob(TvekBlobStream* blob) {
  // Removing a stream that is no longer listed does nothing, which matters after
  // ReleaseDependentsAndBlobs has emptied the list.
  open_blobs_.erase(std::remove(open_blobs_.begin(), open_blobs_.end(), blob), open_blobs_.end());
}

}  // namespace till
