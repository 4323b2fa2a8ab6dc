// The recordset stream format (common/data/recordsetformat.h holds the layout): the writer and
// readers of TvekRecordset, and the embedded-recordset writers of the typed value stream.

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/base/coding.h"
#include "common/data/recordsetformat.h"
#include "common/data/vekRecordset.h"

namespace till {

namespace {

// Every length in the format is a signed 32-bit integer, so SaveWithFlags refuses a recordset
// whose total would pass this value before it writes a byte.
constexpr std::int64_t kMaxTotalLength = std::numeric_limits<std::int32_t>::max();
// Tags and definitions are read into memory; from a stream of unknown size (a connection) a
// block of either may not pass this.
constexpr std::int32_t kMaxMemoryBlock = 64 << 20;

// Bytes left in s, or -1 when s cannot tell (a connection reports size 0).
std::int64_t Available(TStream& s) {
  // A position past the end gives 0, not a negative number, so -1 keeps its single meaning of
  // "unknown". A stream of size 0 counts as unknown too.
  const std::int64_t size = s.Size();
  if (size <= 0) return -1;
  return std::max<std::int64_t>(0, size - s.Position());
}

// Exactly count bytes, over as many reads as the stream needs (a connection delivers a
// compressed section one block at a time).  Throws EReadError when the stream ends first.
void ReadAll(TStream& s, void* buffer, std::int32_t count) {
  if (!ReadExactly(s, buffer, count)) throw EReadError(kSReadError);
}

std::int32_t ReadLength(TStream& s) {
  std::uint8_t b[4];
  ReadAll(s, b, 4);
  return DecodeInt32(b);
}

// A block of length bytes must be there (known size) or stay under cap (unknown size); a
// negative length is refused as the framing's reader refuses it.
void CheckBlock(TStream& s, std::int32_t length, std::int64_t cap) {
  if (length < 0) throw ERecordsetFormatError(kErrRecordsetBlockLength);
  if (length == 0) return;
  const std::int64_t available = Available(s);
  // The cap matters only when the size is unknown. With size 100 and position 60 there are 40
  // bytes left: a length of 40 passes and 41 throws, whatever the cap.
  if (available >= 0 ? length > available : length > cap) {
    throw EvekStreamError(kErrStreamCopy);
  }
}

// Peels adapters and buffers off recursively until it reaches a temporary file whose name can be
// handed out. A stream that is not backed by one is copied into a new file, so the call may create
// a file on disk.
std::string FileNameOf(TStream& s) {
  if (auto* adapter = dynamic_cast<TvekStream*>(&s)) return FileNameOf(adapter->Inner());
  if (auto* buffered = dynamic_cast<TvekBufferedStream*>(&s)) {
    if (TStream* inner = buffered->InnerStream()) {
      // The reader opens the file by name and sees only what has reached it, so buffered bytes
      // must be written out before the name is given away.
      buffered->Flush();
      return FileNameOf(*inner);
    }
  }
  if (auto* temp = dynamic_cast<TTempStream*>(&s)) return temp->FileName();
  // Any other stream goes into a new temporary file, left for the reader to delete.
  const std::string name = MakeTempFileName();
  TTempStream file(name, false, fmOpenReadWrite | fmShareDenyNone);
  if (s.Size() > 0) CopyStreams(s, file, 0);
  return name;
}

void WriteFileName(TStream& out, const std::string& name) {
  // The length prefix has 16 bits. A longer name is cut to 65535 bytes, and prefix and bytes use
  // the same n, so the reader stays in step with the stream.
  const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 65535));
  std::uint8_t b[2];
  EncodeFixed16(b, n);
  out.WriteBuffer(b, 2);
  if (n > 0) out.WriteBuffer(name.data(), n);
}

std::string ReadFileName(TStream& in) {
  std::uint8_t b[2];
  ReadAll(in, b, 2);
  // A 16-bit length never passes the 102 400 bytes the text readers allow.
  const std::uint16_t n = DecodeFixed16(b);
  std::string name(n, '\0');
  if (n > 0) ReadAll(in, name.data(), n);
  return name;
}

// The value of field i with large values read in full, whatever LoadLargeValues says.
Variant FullValue(TvekRecordset& rs, std::int32_t i) {
  if (rs.IsNull(i)) return Variant();
  Variant v = rs.GetValue(i);
  // An empty string may stand for a large value that was not loaded, so the blob is asked for its
  // size. A value that really is empty has size 0 and is returned as it is.
  if (v.VarType() == TVarKind::kString && v.AsString().empty()) {
    std::unique_ptr<TvekBlobStream> blob = rs.OpenBlob(rs.FieldDef(i).Name());
    if (blob && blob->Size() > 0) {
      std::string bytes(static_cast<std::size_t>(blob->Size()), '\0');
      blob->SetPosition(0);
      // The string is cut to the count actually read, so a short read leaves no trailing zero
      // bytes in the value.
      bytes.resize(static_cast<std::size_t>(
          ReadFully(*blob, bytes.data(), static_cast<std::int32_t>(bytes.size()))));
      v = Variant::FromString(std::move(bytes));
    }
  }
  return v;
}

// Writes rs as an embedded value: with_length_flags / raw_flags, or (no rows and definitions
// from the interface library) an i32 0 with a length and nothing without.
void WriteEmbedded(TvekRecordset& rs, TStream& destination, bool write_length,
                   std::uint8_t with_length_flags, std::uint8_t raw_flags) {
  // Definitions local to the recordset are written even when there are no rows, because a reader
  // could not get that layout from the interface library.
  if (rs.RecordCount() > 0 || (rs.Defs() != nullptr && rs.Defs()->IsLocal() != 0)) {
    rs.SaveToStream(destination, write_length ? with_length_flags : raw_flags);
  } else if (write_length) {
    std::uint8_t zero[4] = {0, 0, 0, 0};
    destination.WriteBuffer(zero, 4);
  }
}

// With no declared record type, or with the recordset's own type, rs is written as it stands.
// Otherwise its rows are first copied, field by field and matched by name, into a second
// recordset, and that one is written.
void WriteRecordsetValue(TvekRecordset& rs, TStream& destination, const TvekFieldFormat& field,
                         bool write_length) {
  const std::string& target = field.record_type_name;
  if (target.empty() || SameTextAscii(target, rs.TypeName())) {
    WriteEmbedded(rs, destination, write_length, 0x13, 0x11);
    return;
  }
  TvekRecordset converted;
  // A recordset with local definitions keeps a copy of its own layout here. Only one without them
  // takes the layout of the declared type.
  if (rs.Defs() != nullptr && rs.Defs()->IsLocal() != 0) {
    converted.SetDefs(CopyOfDefs(*rs.Defs()));
  } else {
    converted.SetTypeName(target);
  }
  const std::int32_t fields = converted.FieldCount();
  std::vector<std::int32_t> source_field(static_cast<std::size_t>(fields));
  for (std::int32_t j = 0; j < fields; ++j) {
    // The name lookup is done once per field, not once per row. If the target has A, B, C and the
    // source has C, A, the map is 1, -1, 0, and B is written as null in each row.
    source_field[static_cast<std::size_t>(j)] = rs.FieldIndex(converted.FieldDef(j).Name());
  }
  // The copy loop moves the cursor of the caller's recordset, so the current row is remembered
  // here and restored after the loop.
  const std::int32_t saved = rs.CurrentRow();
  std::vector<Variant> values(static_cast<std::size_t>(fields));
  rs.First();
  while (!rs.Eof()) {
    for (std::int32_t j = 0; j < fields; ++j) {
      const std::int32_t from = source_field[static_cast<std::size_t>(j)];
      values[static_cast<std::size_t>(j)] = from >= 0 ? FullValue(rs, from) : Variant::Null();
    }
    converted.AppendValues(values);
    rs.Next();
  }
  rs.GoTo(saved);
  WriteEmbedded(converted, destination, write_length, 0x03, 0x01);
}

// Copies the dataset into a temporary recordset and writes that. The layout comes from the
// declared record type, else from the field's nested definitions, else from the dataset's own
// fields. The dataset is left at its end, since its cursor is not put back.
void WriteDatasetValue(IDataset& dataset, TStream& destination, const TvekFieldFormat& field,
                       bool write_length) {
  TvekRecordset rs;
  if (!field.record_type_name.empty()) {
    rs.SetTypeName(field.record_type_name);
  } else {
    if (field.type_letter != 'R') throw TVEKInterfaceError(kErrNotRecordType);
    std::unique_ptr<TVEKSymbolDefs> defs;
    if (field.symbol != nullptr) {
      defs = CopyOfDefs(const_cast<TVEKSymbolDef*>(field.symbol)->NestedDefs());
    } else {
      defs = std::make_unique<TVEKSymbolDefs>();
    }
    if (defs->Count() == 0) {
      for (std::int32_t i = 0; i < dataset.FieldCount(); ++i) {
        const std::string name = dataset.FieldName(i);
        // Values are matched to fields by name further down, so a field without a name could not
        // be found again and gets no definition.
        if (name.empty()) continue;
        TvekFieldFormat format;
        if (!DatasetFieldFormat(dataset.FieldType(i), dataset.FieldSize(i), format)) {
          throw EvekStreamError(std::string(kErrDatasetFieldType) + name);
        }
        TVEKSymbolDef& def = defs->CreateDef(name);
        def.SetTypeLetter(format.type_letter);
        // Sizes are held in 16 bits and decimals in 8. Clamping keeps a value from wrapping in the
        // cast: a size of 70000 becomes 65535 and -1 becomes 0.
        def.SetSize(static_cast<std::uint16_t>(std::clamp<std::int32_t>(format.size, 0, 65535)));
        def.SetDecimals(static_cast<std::uint8_t>(std::clamp<std::int32_t>(format.decimals, 0, 255)));
      }
      // Offsets and the name index depend on the complete list of fields, so they are worked out
      // after the last definition is added and before the recordset takes the collection over.
      defs->ComputeOffsets();
      defs->RebuildIndex();
    }
    rs.SetDefs(std::move(defs));
  }
  const std::int32_t fields = rs.FieldCount();
  std::vector<std::int32_t> source_field(static_cast<std::size_t>(fields));
  for (std::int32_t j = 0; j < fields; ++j) {
    source_field[static_cast<std::size_t>(j)] = dataset.FieldIndex(rs.FieldDef(j).Name());
  }
  std::vector<Variant> values(static_cast<std::size_t>(fields));
  dataset.First();
  while (!dataset.Eof()) {
    for (std::int32_t j = 0; j < fields; ++j) {
      const std::int32_t from = source_field[static_cast<std::size_t>(j)];
      values[static_cast<std::size_t>(j)] = from >= 0 ? dataset.FieldValue(from) : Variant::Null();
    }
    rs.AppendValues(values);
    dataset.Next();
  }
  WriteEmbedded(rs, destination, write_length, 0x03, 0x01);
}

}  // namespace

// May be called repeatedly and from several threads: call_once registers the two writers a single
// time, and concurrent callers wait until that is done.
void InstallRecordsetWriters() {
  static std::once_flag once;
  std::call_once(once, [] { InstallEmbeddedWriters(WriteRecordsetValue, WriteDatasetValue); });
}

// ---- Writer ----------------------------------------------------------------------------

void TvekRecordset::SaveToStream(TStream& stream, std::uint8_t flags) {
  // Zero means "use the flags kept in the recordset", such as those of the last stream read, with
  // bits 1 to 3 cleared: a stored 0x13 is written as 0x11.
  if (flags == 0) flags = stream_flags_ & 0xF1;
  SaveWithFlags(stream, flags);
}

// Tags and definitions go to memory first, because each block's length, and the optional total,
// stand in the stream ahead of the contents.
void TvekRecordset::SaveWithFlags(TStream& stream, std::uint8_t flags) {
  const TRecordsetHead head{kRecordsetVersion, flags};
  TMemoryStream tags;
  tags_->SaveToStream(tags);
  TMemoryStream defs;
  if (head.HasDefinitions()) {
    const std::uint8_t mode = (flags & kRecordsetFullDefinitions) != 0 ? kModeFull : kModeCompact;
    if (defs_) {
      defs_->SaveDefs(defs, mode, stream_version_);
    } else {
      // The flags promise a definitions block, so a recordset without definitions writes an empty
      // collection and the block is still there for the reader.
      TVEKSymbolDefs().SaveDefs(defs, mode, stream_version_);
    }
  }
  const std::int64_t data_size = data_->Size();
  const std::int64_t index_size = index_->Size();
  // The 14 covers the head and the 4-byte lengths of tags, data and index; definitions bring 4
  // more for their own length. With 10 bytes of tags, 100 of data and 20 of index the total is
  // 144, and 50 bytes of definitions make it 198. The total does not count its own 4 bytes.
  std::int64_t total = tags.Size() + data_size + index_size + 14;
  if (head.HasDefinitions()) total += defs.Size() + 4;
  if (total > kMaxTotalLength) throw EvekRecordsetError(kErrRowTooLarge);

  // Lengths go through this adapter and contents straight to the stream, so the order of the
  // statements below is the byte order of the format.
  TvekStream out(&stream, false);
  if ((flags & kRecordsetTotalLength) != 0) out.WriteInteger(static_cast<std::int32_t>(total));
  const auto head_bytes = head.Encode();
  out.WriteBuffer(head_bytes.data(), static_cast<std::int32_t>(head_bytes.size()));
  out.WriteInteger(static_cast<std::int32_t>(tags.Size()));
  if (tags.Size() > 0) CopyStreams(tags, stream, 0);
  if (head.HasDefinitions()) {
    out.WriteInteger(static_cast<std::int32_t>(defs.Size()));
    if (defs.Size() > 0) CopyStreams(defs, stream, 0);
  }
  // In this form the two names take the place of the data and index blocks, lengths included, so
  // nothing follows them.
  if (head.FileNames()) {
    WriteFileName(stream, FileNameOf(*data_));
    WriteFileName(stream, FileNameOf(*index_));
    return;
  }
  out.WriteInteger(static_cast<std::int32_t>(data_size));
  if (data_size > 0) CopyStreams(*data_, stream, 0);
  out.WriteInteger(static_cast<std::int32_t>(index_size));
  if (index_size > 0) CopyStreams(*index_, stream, 0);
}

void TvekRecordset::SaveToString(std::string& text) {
  TMemoryStream out;
  // Calls SaveWithFlags directly because the masked flags may be 0, which SaveToStream would
  // replace. A stored 0x01 is written as 0x00 here.
  SaveWithFlags(out, stream_flags_ & 0xF0);
  text.assign(reinterpret_cast<const char*>(out.Memory()), static_cast<std::size_t>(out.Size()));
}

void TvekRecordset::LoadFromString(const std::string& text) {
  ClearRows();
  // An empty text just means no rows. Passed on to the reader, it would fail with EReadError for
  // want of a head.
  if (text.empty()) return;
  TMemoryStream in;
  in.WriteBuffer(text.data(), static_cast<std::int32_t>(
                                  std::min<std::size_t>(text.size(), kMaxTotalLength)));
  // Writing left the position at the end, so without this the reader would find no bytes.
  in.SetPosition(0);
  LoadFromStream(in, true);
}

// ---- Readers ---------------------------------------------------------------------------

TCopyProgressEvent TvekRecordset::ProgressBand(std::int32_t base, std::int32_t span) {
  // Maps one copy's 0 to 100 percent onto its part of the whole load: with base 30 and span 60, 25
  // percent is reported as 45. The handler's abort flag goes back to the copy by reference. The
  // returned function holds this, so it must not outlive the recordset.
  if (!OnProgress) return nullptr;
  return [this, base, span](void*, std::int32_t percent, bool& abort) {
    const auto mapped = base + static_cast<std::int32_t>(std::lround(percent / 100.0 * span));
    OnProgress(this, mapped, abort);
  };
}

// Reads the definitions as well as head and tags, and leaves the stream at the data length or the
// first file name. With force_defs false, definitions that already have fields are kept and those
// in the stream are passed over. The flags are stored for later saves.
std::uint8_t TvekRecordset::ReadHeadAndTags(TStream& source, bool force_defs,
                                            bool check_version) {
  std::array<std::uint8_t, kRecordsetHeadSize> head_bytes{};
  ReadAll(source, head_bytes.data(), static_cast<std::int32_t>(head_bytes.size()));
  if (check_version) TRecordsetHead::Decode(head_bytes);
  const std::uint8_t flags = head_bytes[1];
  stream_flags_ = flags;

  const std::int32_t tags_length = ReadLength(source);
  CheckBlock(source, tags_length, kMaxMemoryBlock);
  if (tags_length > 0) {
    TMemoryStream tags;
    CopyStreams(source, tags, tags_length, ProgressBand(0, 20));
    tags.SetPosition(0);
    if (tags.Size() > 0) tags_->LoadFromStream(tags);
  }
  if ((flags & kRecordsetHasDefinitions) != 0) {
    const std::int32_t defs_length = ReadLength(source);
    CheckBlock(source, defs_length, kMaxMemoryBlock);
    TMemoryStream defs;
    // The block is read even when its definitions will not be used, since the data that follows
    // can only be reached past it.
    if (defs_length > 0) CopyStreams(source, defs, defs_length, ProgressBand(20, 30));
    // A collection without fields (a nested record declared without its layout) counts as no
    // definitions: the stream's describe the rows.
    if (defs.Size() > 0 && (force_defs || !defs_ || defs_->Count() == 0)) {
      if (!defs_) defs_ = std::make_unique<TVEKSymbolDefs>();
      defs.SetPosition(0);
      try {
        defs_->LoadDefs(defs, true, stream_version_);
        defs_->ComputeOffsets();
        defs_->RebuildIndex();
      } catch (...) {
        // Half-read definitions describe no row: the recordset is left without any.
        defs_.reset();
        type_name_.clear();
        RebuildStructure();
        throw;
      }
    }
    if (defs_) {
      type_name_ = defs_->FullName();
      is_result_layout_ = defs_->Kind() == kKindResult;
    }
    // An error from the rebuild is held back so that StructureChanged still runs for the new
    // layout, and is thrown only afterwards.
    const std::exception_ptr error = TryRebuildStructure();
    StructureChanged(0);
    if (error) std::rethrow_exception(error);
  }
  return flags;
}

void TvekRecordset::ReadFileNames(TStream& source) {
  const std::string data_name = ReadFileName(source);
  const std::string index_name = ReadFileName(source);
  if (file_name_form_ == TFileNameForm::kRefuse) throw EvekRecordsetError(kErrFileNamesRefused);
  for (const std::string* name : {&data_name, &index_name}) {
    // The names come out of the stream, so both must pass this check before either file is opened.
    if (!IsTempFileName(*name)) throw EvekRecordsetError(std::string(kErrNotTempFile) + *name);
  }
  const std::uint32_t mode = fmOpenRead | fmShareDenyNone;
  // Each buffer owns its file stream. Both are built before InitStorage, so if the second file
  // cannot be opened the current storage is untouched and the first is released.
  auto data = std::make_unique<TvekBufferedStream>(new TTempStream(data_name, true, mode), 0, true);
  auto index =
      std::make_unique<TvekBufferedStream>(new TTempStream(index_name, true, mode), 0, true);
  InitStorage(std::move(data), std::move(index));
  named_files_ = true;
}

void TvekRecordset::LoadFromStream(TStream& stream, bool force_defs) {
  // Inline blocks are copied into the recordset's own storage, so the source is not needed after
  // the call. On failure a second Reset drops whatever was half loaded before the error is passed
  // on.
  Reset();
  try {
    const std::uint8_t flags = ReadHeadAndTags(stream, force_defs, true);
    if ((flags & kRecordsetFileNames) != 0) {
      ReadFileNames(stream);
    } else {
      const std::int32_t data_length = ReadLength(stream);
      CheckBlock(stream, data_length, kMaxTotalLength);
      // A length of 0 must not reach CopyStreams, because the writer uses 0 there to ask for the
      // whole stream.
      if (data_length > 0) CopyStreams(stream, *data_, data_length, ProgressBand(30, 60));
      const std::int32_t index_length = ReadLength(stream);
      CheckBlock(stream, index_length, kMaxTotalLength);
      if (index_length > 0) CopyStreams(stream, *index_, index_length, ProgressBand(90, 10));
    }
    RecountRows();
  } catch (...) {
    try {
      Reset();
    } catch (...) {
      // The first error is the one that matters.
    }
    throw;
  }
  if (calculations_enabled_ && !calc_fields_.empty()) {
    bool any_engine = false;
    // Without at least one engine there is nothing to calculate, and the pass over all rows is
    // skipped.
    for (const auto& engine : calc_engines_) any_engine = any_engine || engine != nullptr;
    if (any_engine) {
      for (std::int32_t r = 0; r < row_count_; ++r) {
        GoTo(r);
        // The result is dropped on purpose: the call is there to have the calculated field worked
        // out for this row before UpdateRow stores it.
        for (const std::int32_t f : calc_fields_) IsNull(f);
        UpdateRow();
      }
      First();
    }
  }
}

void TvekRecordset::MapStream(TStream& stream) {
  // Unlike LoadFromStream, this lays windows over the caller's stream and copies no data or index.
  // The stream stays the caller's and must outlive the mapping.
  ReleaseDependentsAndBlobs();
  read_only_ = false;
  LeaveShareSource();
  // Fresh storage goes in before the previous mapped stream may be deleted below, because the old
  // windows read from that stream.
  InitStorage(std::make_unique<TvekBufferedTempStream>(kRecordsetWindow),
              std::make_unique<TvekBufferedTempStream>(kRecordsetWindow));
  saved_index_.reset();
  named_files_ = false;
  Reset();
  if (owns_mapped_) delete mapped_;
  mapped_ = &stream;
  owns_mapped_ = false;
  try {
    const std::uint8_t flags = ReadHeadAndTags(stream, true, false);
    if ((flags & kRecordsetFileNames) != 0) {
      ReadFileNames(stream);
    } else {
      std::unique_ptr<TStream> windows[2];
      for (auto& window : windows) {
        const std::int32_t length = ReadLength(stream);
        const std::int64_t available = Available(stream);
        if (length < 0) throw ERecordsetFormatError(kErrRecordsetBlockLength);
        // A stream of unknown size is refused here, where CheckBlock would apply a cap: a window
        // has to seek back into the stream, which a connection cannot offer.
        if (available < 0 || length > available) throw EvekStreamError(kErrStreamCopy);
        const std::int64_t start = stream.Position();
        if (length > 0) {
          window = std::make_unique<TSubStream>(&stream, false, length, start);
        } else {
          window = std::make_unique<TMemoryStream>();
        }
        // Skips the contents to reach the next length. If a length stands at position 100 and
        // holds 500, the window starts at 104 and the next length is read at 604.
        stream.SetPosition(start + length);
      }
      InitStorage(std::move(windows[0]), std::move(windows[1]));
    }
  } catch (...) {
    // The stream belongs to the caller, so it is forgotten and not deleted. Empty temporary
    // storage replaces any windows, and the recordset stays writable because read_only_ is still
    // false.
    mapped_ = nullptr;
    InitStorage(std::make_unique<TvekBufferedTempStream>(kRecordsetWindow),
                std::make_unique<TvekBufferedTempStream>(kRecordsetWindow));
    named_files_ = false;
    RecountRows();
    throw;
  }
  // The windows share this stream, so counting rows may move its position. The end is saved first
  // and restored last, which lets the caller read on right after the recordset.
  const std::int64_t end = stream.Position();
  RecountRows();
  read_only_ = true;
  stream.SetPosition(end);
}

}  // namespace till
