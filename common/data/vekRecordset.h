#pragma once
// TvekRecordset: the table that carries every remote call's parameters and results.  Rows live
// one after another in a data stream and a fixed 8-byte index entry per row in an index stream;
// both are temporary files behind an 8192-byte write-back window, so memory does not grow with
// the row count.  Only the current row is decoded, into a row buffer with a null map.
//
// Row layout (data stream), little-endian:
//
// | field     | bytes                                                                     |
// |-----------|---------------------------------------------------------------------------|
// | null map  | 1 byte n = 4 x ceil(field count / 32), then n bytes; bit i set: field i   |
// |           | is null (bit i of the little-endian bit string, from bit 0 of byte 0)     |
// | values    | per field in definition order whose bit is clear, its value encoding      |
// |           | (common/data/vekStream.h) with the i32 length prefix for A, I and R;      |
// |           | fixed-size A, I and R are written up to their first NUL byte              |
//
// Index entry (index stream, one per row, in row order):
//
// | offset | size | meaning                                   |
// |--------|------|-------------------------------------------|
// | 0      | 4    | i32 offset of the row in the data stream  |
// | 4      | 4    | i32 length of the row in bytes            |
//
// The row count is the index size / 8.  An entry with a negative offset or a length below 1
// reads as a row whose fields are all null.  Rows need not be contiguous or in index order:
// filters and row rewrites leave unreferenced bytes behind.  A row holds at most
// TBits::kMaxBits (2016) fields, the most a one-byte map size can describe.
//
// The whole-recordset stream (tags, definitions and the two streams) is framed as
// common/data/recordsetformat.h describes; SaveToStream / LoadFromStream / MapStream here are its
// reader and writer, in vekRecordsetStream.cpp.
//
// A recordset is used by one thread at a time; it takes no locks.  A recordset that shares
// another's data (CopyFrom with share) must be used on the same thread as its source.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/rtlstream.h"
#include "common/base/vekVariant.h"
#include "common/data/substre.h"
#include "common/data/vekBlobStream.h"
#include "common/data/vekStream.h"
#include "common/data/vekSymbolDefs.h"
#include "common/data/vekTagBag.h"

namespace till {

// Every error a recordset raises; carries only its message.
class EvekRecordsetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kErrReadOnlyRecordset[] = "Can not write to a ReadOnly recordset";
// "Não existe um campo chamado \"" + name + "\" em " + type name (Windows-1252).
inline constexpr char kErrNoFieldNamed[] = "N\xe3o existe um campo chamado ";
// "Field " + name + " not found".
inline constexpr char kErrFieldNotFoundPrefix[] = "Field ";
inline constexpr char kErrFieldNotFoundSuffix[] = " not found";
inline constexpr char kErrInvalidGetSource[] = "Invalid source in TvekRecordset.Get";
// "EOF error trying to read a " + type name + " recordset".
inline constexpr char kErrRowEofPrefix[] = "EOF error trying to read a ";
inline constexpr char kErrRowEofSuffix[] = " recordset";
// "Error trying to write field " + name + " at " + type name + " to " + letter.
inline constexpr char kErrWriteFieldPrefix[] = "Error trying to write field ";
inline constexpr char kErrNoExpressionEngine[] =
    "No expression engine is installed: expression filters and calculated fields are not "
    "available";
inline constexpr char kErrTooManyFields[] = "A recordset holds at most 2016 fields";
inline constexpr char kErrRowTooLarge[] = "Recordset row or stream larger than 2 GiB";
// The file-name form of a recordset stream (two temporary files named instead of carried).
inline constexpr char kErrFileNamesRefused[] =
    "A recordset received from a connection may not name files";
// Followed by the name.
inline constexpr char kErrNotTempFile[] =
    "A recordset stream names a file that is not a temporary file of this station: ";

// A copy of source with its names, kind and locality: what a recordset that copies another's
// definitions holds.  The caller owns the result.
std::unique_ptr<TVEKSymbolDefs> CopyOfDefs(const TVEKCustomSymbolDefs& source);

// Whether a stream may use the file-name form (files the reader opens and deletes).
enum class TFileNameForm : std::uint8_t {
  kRefuse,          // anything that came through a connection
  kTempFilesOnly,   // only files our temporary-name scheme made (IsTempFileName)
};

// A compiled expression over a recordset's current row: calculated fields and expression
// filters.  Field names resolve through the recordset's GetValueByName.
class IRecordsetExpression {
 public:
  virtual ~IRecordsetExpression() = default;
  // Throws what the evaluation throws.
  virtual Variant Evaluate() = 0;
  // The expression as a filter's condition: true when it gives true (Null and Empty give
  // false).  Throws what the evaluation and the conversion to a boolean throw.  The default
  // evaluates it; an engine may decide without making the value.
  virtual bool Holds();
};
// Whether the value of a filter's condition keeps the row: true does; Null and Empty do not.
// Throws what AsBoolean throws.
bool ConditionHolds(const Variant& value);
// Compiles expression for recordset, or throws what parsing throws.  Installed by the
// expression engine; without one, expression filters throw kErrNoExpressionEngine and
// calculated fields read as null.
using TRecordsetExpressionCompiler = std::unique_ptr<IRecordsetExpression> (*)(
    TvekRecordset& recordset, const std::string& expression);
// Thread-safe; nullptr uninstalls.
void InstallRecordsetExpressionCompiler(TRecordsetExpressionCompiler compiler);

// What an aggregate field's expression describes (the engine's TOLAPDef); the recordset only
// keeps it.
class IRecordsetAggregateDef {
 public:
  virtual ~IRecordsetAggregateDef() = default;
};
// The aggregate definition of a field's expression, nullptr when the expression is not one of
// the aggregate forms; throws for a malformed aggregate or a syntax error.  Installed by the
// expression engine; without one, no field is an aggregate.
using TRecordsetAggregateRecognizer =
    std::unique_ptr<IRecordsetAggregateDef> (*)(const std::string& expression);
// Thread-safe; nullptr uninstalls.
void InstallRecordsetAggregateRecognizer(TRecordsetAggregateRecognizer recognizer);

// A calculated field read again while it is being evaluated (a cycle of calculated fields), or
// calculated fields that read each other more than kMaxCalcNesting deep.  Never escapes a read:
// every field whose evaluation it runs through reads as null.
inline constexpr char kErrCalcCycle[] = "A calculated field refers to itself: ";  // + name
inline constexpr int kMaxCalcNesting = 32;
inline constexpr char kErrCalcTooDeep[] = "Calculated fields read each other too deeply";

// One sort key of CompareRows: a field's offset in a fixed-layout row record (each value
// preceded by a null byte), the compare function of two values, and the direction +1 or -1.
struct TSortKey {
  std::int32_t offset = 0;
  std::function<std::int32_t(const std::uint8_t* a, const std::uint8_t* b)> compare;
  std::int32_t direction = 1;
};
// Installs the calling thread's sort keys for as long as it lives.
class TScopedSortKeys {
 public:
  explicit TScopedSortKeys(std::vector<TSortKey> keys);
  ~TScopedSortKeys();
  TScopedSortKeys(const TScopedSortKeys&) = delete;
  TScopedSortKeys& operator=(const TScopedSortKeys&) = delete;

 private:
  std::vector<TSortKey> previous_;
};

// (sender, value).
using TStructureChangeEvent = std::function<void(TvekRecordset& sender, std::int32_t value)>;

// Where a loaded field's bytes lie in the current row's bytes (an internal of TvekRecordset).
struct TFieldView {
  std::uint32_t offset;
  std::uint32_t length;
};

class TvekRecordset {
 public:
  // Storage modes of the file constructor.
  static constexpr std::int32_t kStorageTemp = 0;
  static constexpr std::int32_t kStorageMapFile = 1;

  // No definitions; rows in two buffered temporary streams that make a file only when they
  // outgrow their window.
  TvekRecordset();
  // is_result_layout chooses the definitions a type name loads.  type_name (when not empty)
  // goes through SetTypeName.  storage_mode kStorageMapFile opens file_name for reading (other
  // writers denied) and maps it (MapStream), owning the file; otherwise, with a file name, the
  // data stream is that file and the index stream the same name with the extension ".fdx",
  // both kept content, deleted when closed; without one, temporary streams as above.
  TvekRecordset(const std::string& file_name, const std::string& type_name,
                std::int32_t storage_mode, bool is_result_layout);
  // map: MapStream(stream), not owning it.  Otherwise stream becomes the data stream (owned)
  // and a new memory stream the index stream.
  TvekRecordset(TStream* stream, bool map);
  virtual ~TvekRecordset();

  TvekRecordset(const TvekRecordset&) = delete;
  TvekRecordset& operator=(const TvekRecordset&) = delete;

  // ---- Virtual operations, in slot order ------------------------------------------------
  // Compares two fixed-layout row records with the calling thread's sort keys: a null orders
  // before a value whatever the direction, two nulls are equal, the first non-zero wins.
  virtual std::int32_t CompareRows(const std::uint8_t* a, const std::uint8_t* b);
  // Creates the owned helpers; every constructor runs the base one first.
  virtual void InitFields();
  virtual std::int32_t CustomStatus() { return 0; }
  // The condition of FilterByPredicate; the base keeps every row.
  virtual void AcceptRow(Variant& result) { result = Variant::FromBoolean(true); }
  virtual void SetCommandText(const std::string& text) { command_text_ = text; }
  virtual TvekRecordset& SetOption(std::uint8_t option) {
    option_ = option;
    return *this;
  }
  // True when there are no rows or the current row is at or past the row count.
  virtual bool Eof();
  // A leading "x:" part is dropped; the same name in any case changes nothing; otherwise
  // Reset, and the definitions of the type (CreateForType) replace the old ones.
  virtual void SetTypeName(const std::string& name);
  // The recordset without definitions, stored flags masked with 0xF0.
  virtual void SaveToString(std::string& text);
  // ClearRows, then for a non-empty text LoadFromStream with force.
  virtual void LoadFromString(const std::string& text);
  virtual void StructureChanged(std::int32_t value);
  virtual void Cancel() {}
  // Ignores the parameters, clears the error state, recounts the rows.
  virtual void Execute(TvekRecordset* parameters);
  virtual void RecountRows();
  // Keeps the rows for which expression yields true (through the installed expression
  // compiler; none: EvekRecordsetError kErrNoExpressionEngine).  An empty expression with
  // keep_full_index restores the saved index.
  virtual void FilterByExpression(const std::string& expression, bool keep_full_index);
  // Keeps the rows AcceptRow accepts, keeping the full index for RestoreIndex.
  virtual void FilterByPredicate();
  virtual void First();
  virtual void Last();
  virtual void Next();
  virtual void Prior();
  // No bounds check: an out-of-range row reads as all nulls.
  virtual void GoTo(std::int32_t row);

  // ---- Shape --------------------------------------------------------------------------
  std::int32_t FieldCount() const;
  // REQUIRES: 0 <= i < FieldCount().
  TVEKSymbolDef& FieldDef(std::int32_t i);
  // Any case; -1 when absent or without definitions.
  std::int32_t FieldIndex(std::string_view name) const;
  std::int32_t RecordCount() const { return row_count_; }
  std::int32_t CurrentRow() const { return current_; }
  const std::string& TypeName() const { return type_name_; }
  // Null without definitions.
  TVEKCustomSymbolDefs* Defs() { return defs_.get(); }
  bool IsResultLayout() const { return is_result_layout_; }
  void SetIsResultLayout(bool v) { is_result_layout_ = v; }

  // ---- Values of the current row --------------------------------------------------------
  // The field's bytes without length prefix (a calculated field is evaluated first).  Throws
  // EvekRecordsetError kErrRowEof* when the row cannot be read.
  // REQUIRES: 0 <= i < FieldCount() (else std::out_of_range).
  const std::string& GetRaw(std::int32_t i);
  // GetRaw without a copy: the bytes stay valid until the row changes or the recordset moves
  // (fixed-size A, I and R without the terminating NUL GetRaw adds).
  std::string_view RawView(std::int32_t i);
  // Empty for a null field; DataToVar of the bytes otherwise, except that variable-size A, I
  // and R give their bytes as a String.
  Variant GetValue(std::int32_t i);
  // Throws EvekRecordsetError kErrNoFieldNamed... for a name that is not a field.
  Variant GetValueByName(std::string_view name);
  bool IsNull(std::int32_t i);
  // Empty, Null and "" make the field null.  Throws what VarToData throws.
  void SetValue(std::int32_t i, const Variant& value);
  void SetValueByName(std::string_view name, const Variant& value);
  // Empty bytes make the field null.
  void SetRaw(std::int32_t i, std::string_view bytes);
  // A read stream over a variable-size A, I or R value of the current row (from its place in
  // the data stream, or from the row buffer); nullptr when the name is not a field.  The
  // caller owns the stream; it keeps its bytes when the recordset changes.
  std::unique_ptr<TvekBlobStream> OpenBlob(std::string_view name);
  // The nested recordset held by R field name (a new recordset the caller owns).  Throws
  // EvekRecordsetError "Field " + name + " not found".
  std::unique_ptr<TvekRecordset> NestedRecordset(std::string_view name);
  bool LoadLargeValues() const { return load_large_values_; }
  void SetLoadLargeValues(bool v) { load_large_values_ = v; }

  // ---- Rows ---------------------------------------------------------------------------
  void BeginAppend();
  // Stores the row being appended.  Throws kErrReadOnlyRecordset on a read-only recordset.
  void Post();
  // Rewrites the current row from the row buffer (nothing when it is not loaded), moving the
  // rows after it when its length changes.
  void UpdateRow();
  // Appends one row: field i takes values[i]; missing, Empty and Null values are null.
  // Throws EvekRecordsetError "Error trying to write field ..." when a value does not convert
  // (the row is then not added).
  void AppendValues(const std::vector<Variant>& values);
  void ClearRows();
  // ClearRows, tags removed, append position 0.  Throws kErrReadOnlyRecordset.
  void Reset();
  void ResetForAppend();
  bool Inserting() const { return inserting_; }
  bool ReadOnly() const { return read_only_; }

  // ---- Structure ------------------------------------------------------------------------
  // Every change of the definitions (SetTypeName, SetDefs, AddCalcField, definitions read by
  // LoadFromStream) ends by sorting the fields with an expression into aggregate fields and
  // calculated fields through the installed engine.  An expression that does not parse, or a
  // malformed aggregate, throws what the engine throws after the structure is complete (the
  // field is then a calculated field that reads as null).
  // Takes ownership; Reset first.  Throws EvekRecordsetError kErrTooManyFields above 2016.
  void SetDefs(std::unique_ptr<TVEKCustomSymbolDefs> defs);
  // A calculated field of this recordset only (a copy of def).
  void AddCalcField(const TVEKSymbolDef& def);
  std::int32_t StreamVersion() const { return stream_version_; }
  void SetStreamVersion(std::int32_t n) { stream_version_ = n; }
  bool UseExtensions() const { return use_extensions_; }
  void SetUseExtensions(bool v) { use_extensions_ = v; }
  bool CalculationsEnabled() const { return calculations_enabled_; }
  void SetCalculationsEnabled(bool v) { calculations_enabled_ = v; }
  // Positions of the calculated fields.
  const std::vector<std::int32_t>& CalcFields() const { return calc_fields_; }
  // Positions of the aggregate fields (their values are the stored ones), and the aggregate
  // definition of field i (nullptr for any other field).
  const std::vector<std::int32_t>& AggregateFields() const { return aggregate_fields_; }
  const IRecordsetAggregateDef* AggregateDef(std::int32_t i) const;

  // ---- Error state, tags, misc ----------------------------------------------------------
  void SetErrorState(std::uint8_t flag, std::string text) {
    error_flag_ = flag;
    error_text_ = std::move(text);
  }
  std::uint8_t ErrorFlag() const { return error_flag_; }
  const std::string& ErrorText() const { return error_text_; }
  TvekTagBag& Tags() { return *tags_; }
  void CopyTags(const TvekRecordset& source) { tags_->Assign(*source.tags_); }
  std::uint8_t Option() const { return option_; }
  const std::string& CommandText() const { return command_text_; }
  bool RaiseErrors() const { return raise_errors_; }
  void SetRaiseErrors(bool v) { raise_errors_ = v; }
  // The recordset's own name (a remote call's answer takes its method name when it has none).
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  std::uint8_t StreamFlags() const { return stream_flags_; }
  void SetStreamFlags(std::uint8_t flags) { stream_flags_ = flags; }

  // ---- Copying --------------------------------------------------------------------------
  // Takes source's rows and tags (and with copy_defs its definitions); with share, reads
  // source's data stream in place until either changes (copy on write).
  void CopyFrom(TvekRecordset& source, bool share, bool copy_defs);
  // Takes over source's storage, tags and definitions; source is left empty.  Throws
  // EvekRecordsetError kErrInvalidGetSource when source lacks any of them.
  void Get(TvekRecordset& source);

  // ---- Streams (the recordset stream format, vekRecordsetStream.cpp) ---------------------
  // flags 0: the stored flags masked with 0xF1.
  void SaveToStream(TStream& stream, std::uint8_t flags);
  // Reads a recordset stream from its version byte on (a leading total length is the caller's
  // to consume).  Every length is checked against the bytes the stream holds before anything
  // is allocated.  Throws ERecordsetFormatError kErrRecordsetVersion, EvekStreamError
  // kErrStreamCopy, TVEKInterfaceError, EReadError, EvekRecordsetError kErrFileNames* /
  // kErrNotTempFile.
  void LoadFromStream(TStream& stream, bool force_defs);
  // A read-only recordset over stream's bytes without copying them.  The stream (not owned)
  // must outlive the recordset; it is left just after the recordset.
  void MapStream(TStream& stream);
  // What the file-name form may open; a recordset read from a connection refuses it (and so do
  // the recordsets nested in its rows).
  TFileNameForm FileNameForm() const { return file_name_form_; }
  void SetFileNameForm(TFileNameForm form) { file_name_form_ = form; }

  // ---- Filters --------------------------------------------------------------------------
  // Keeps the rows for which accept returns true (as FilterByPredicate with keep_full_index).
  void Filter(const std::function<bool(TvekRecordset&)>& accept, bool keep_full_index);
  void RestoreIndex();
  bool HasSavedIndex() const { return saved_index_ != nullptr; }

  // ---- Events ---------------------------------------------------------------------------
  // Progress of LoadFromStream, with this recordset as sender (0 to 100 over the whole load).
  TCopyProgressEvent OnProgress;
  TStructureChangeEvent OnStructureChange;

  // Storage, for the blob streams, the stream format and tests.
  TvekStream& DataStream() { return *data_; }
  TvekStream& IndexStream() { return *index_; }

 protected:
  // Throws EvekRecordsetError kErrReadOnlyRecordset on a read-only recordset.
  void CheckWritable() const;

 private:
  friend class TvekBlobStream;
  struct TIndexEntry {
    std::int32_t offset = 0;
    std::int32_t length = 0;
  };

  void InitStorage(std::unique_ptr<TStream> data, std::unique_ptr<TStream> index);
  void ReleaseDependentsAndBlobs();
  // Before this recordset writes: read-only check, blobs and dependents released, and shared
  // data copied into a private stream.
  void PrepareWrite();
  // Stops sharing the source's data, copying it into a private stream first.
  void UnshareData();
  // Stops sharing the source's data and starts over with an empty private stream.
  void LeaveShareSource();
  // Leaves the dependents of the recordset it shares (the data stream stays as it is).
  void LeaveDependents();
  void LoadRow();
  void EnsureRow();
  void StoreValue(std::int32_t i, const Variant& value);
  // Throws the first error of an expression once the structure is complete; the Try form
  // returns it.
  void RebuildStructure();
  std::exception_ptr TryRebuildStructure();
  void MarkCalcNotEvaluated();
  void EvaluateCalc(std::int32_t i);
  // Throws EReadError when the index does not hold the row.
  TIndexEntry ReadIndexEntry(std::int32_t row);
  void InvalidateIndexCache();
  std::string_view ViewOf(std::size_t at) const;
  // The field's value moves from row_bytes_ into its row-buffer string.
  void Materialize(std::size_t at);
  void MaterializeRow();
  void ClearViews();
  void DropBlobPosition(std::int32_t i);
  void WriteIndexEntry(std::int32_t row, const TIndexEntry& entry);
  void AppendRowBytes(const std::uint8_t* row, std::size_t size);
  // The null map and every non-null field of the row buffer (Post's row).
  void EncodeRow(std::string& out);
  void ResetAfterFilter();
  // Moves every entry at or after from by `by`, and gives the entries of the rewritten row
  // its new length.
  void ShiftEntries(TvekStream& index, std::int64_t from, std::int64_t by,
                    const TIndexEntry& rewritten);
  std::string FieldNotFound(std::string_view name) const;
  std::string RowReadError() const;
  std::int32_t RequireField(std::string_view name) const;
  void RegisterBlob(TvekBlobStream* blob);
  void UnregisterBlob(TvekBlobStream* blob);
  // The recordset stream reader's parts (vekRecordsetStream.cpp).
  void SaveWithFlags(TStream& stream, std::uint8_t flags);
  // Fields 2 to 5 of the stream; returns the flags.
  std::uint8_t ReadHeadAndTags(TStream& source, bool force_defs, bool check_version);
  void ReadFileNames(TStream& source);
  TCopyProgressEvent ProgressBand(std::int32_t base, std::int32_t span);

  // Fields, in the order the object keeps them.
  std::uint8_t option_ = 0;
  bool raise_errors_ = false;
  std::vector<std::string> buffer_;
  bool row_loaded_ = false;
  bool is_result_layout_ = false;
  std::unique_ptr<TVEKCustomSymbolDefs> defs_;
  std::string type_name_;
  std::int32_t current_ = -1;
  std::int32_t row_count_ = 0;
  TIndexEntry current_entry_;
  std::int64_t append_position_ = 0;
  bool inserting_ = false;
  bool dirty_ = false;
  std::unique_ptr<TvekStream> data_;
  std::unique_ptr<TvekStream> index_;
  std::unique_ptr<TvekTagBag> tags_;
  // The value encodings of the fields, made when the definitions change.
  std::vector<TvekFieldFormat> formats_;
  // (field index, data-stream offset of its length prefix) of the current row's
  // variable-size values, in field order.
  std::vector<std::pair<std::int32_t, std::int64_t>> blob_positions_;
  TBits null_map_;
  bool load_large_values_ = false;
  bool owns_mapped_ = false;
  TStream* mapped_ = nullptr;
  TvekRecordset* share_source_ = nullptr;
  bool read_only_ = false;
  std::int32_t progress_base_ = 0;
  std::int32_t progress_span_ = 100;
  std::string command_text_;
  std::unique_ptr<TvekStream> saved_index_;
  std::vector<std::int32_t> calc_fields_;
  std::unique_ptr<TVEKSymbolDefs> local_calc_defs_;
  std::vector<std::unique_ptr<IRecordsetExpression>> calc_engines_;
  std::vector<bool> calc_evaluated_;
  std::vector<bool> is_calc_;
  // Calculated fields under evaluation, and how many are.
  std::vector<bool> calc_busy_;
  std::int32_t calc_nesting_ = 0;
  std::vector<std::int32_t> aggregate_fields_;
  std::vector<std::unique_ptr<IRecordsetAggregateDef>> aggregate_defs_;
  std::uint8_t stream_flags_ = 0;
  std::vector<TvekBlobStream*> open_blobs_;
  std::vector<TvekRecordset*> dependents_;
  std::uint8_t error_flag_ = 0;
  std::string error_text_;
  bool use_extensions_ = true;
  std::int32_t stream_version_ = 2;
  bool calculations_enabled_ = true;
  TFileNameForm file_name_form_ = TFileNameForm::kTempFilesOnly;
  // The streams are files named by a loaded stream (opened for reading): emptying the
  // recordset replaces them instead of cutting them.
  bool named_files_ = false;
  std::string name_;
  // Scratch space of row reads and writes.
  std::string row_scratch_;
  std::string value_scratch_bytes_;
  // The current row's bytes as read, and where each field's value lies in them (a loaded row
  // is not copied field by field until a field is asked for as a string or changed).
  std::string row_bytes_;
  std::vector<TFieldView> views_;
  // row_bytes_ holds the data stream's bytes from data_cache_start_ on (when data_cached_).
  bool data_cached_ = false;
  std::int64_t data_cache_start_ = 0;
  std::int32_t last_loaded_ = -2;
  // A block of index entries from index_cache_first_ on (every index change empties it).
  std::vector<std::uint8_t> index_cache_;
  std::int32_t index_cache_first_ = 0;
};

}  // namespace till
