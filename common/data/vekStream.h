#pragma once
// The typed value stream: the stream adapter with length-prefixed strings (TvekStream), the
// stream base with transfer hooks (TvekRemoteStream), the bulk copy (CopyStreams) and the
// encoding of one field value by its type letter (VarToData / DataToVar).
//
// Every integer and double is little-endian.  i32 is a 4-byte signed integer, i16 a 2-byte
// signed integer, f64 an IEEE 754 double.  Strings are Windows-1252 byte strings, counted,
// without terminator unless an operation says otherwise.
//
// Failures throw EvekStreamError with one of the kErr* texts below, or the base stream's
// EReadError / EWriteError where a plain short read or write is the fault.
//
// Value encodings by field type letter (VarToData writes them, DataToVar reads them back from
// the raw bytes, that is without the length prefix):
//
// | letter  | condition      | bytes                                   | DataToVar gives        |
// |---------|----------------|-----------------------------------------|------------------------|
// | N, +    | decimals = 0   | i32                                     | Integer                |
// | N, +    | decimals > 0   | f64                                     | Float                  |
// | A, I, R | size = 0       | [i32 length] bytes                      | String of every byte   |
// | A, I, R | size > 0       | [i32 length] bytes                      | String up to first NUL |
// | B       |                | i16: -1 true, 0 false                   | Boolean (i16 != 0)     |
// | D       |                | i32 time stamp day, i32 0               | DateTime at 00:00      |
// | T       |                | i32 0, i32 time of day in milliseconds  | DateTime on day 0      |
// | H       |                | f64 time stamp millisecond count        | DateTime               |
// | M       |                | f64 amount                              | Currency (x 10000,     |
// |         |                |                                         | rounded half to even)  |
//
// Time stamp: (time = milliseconds of the day, date = day number with 0001-01-01 = 1 and
// 1899-12-30 = kDateDelta).  Its millisecond count is date x kMSecsPerDay + time.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/base/rtlstream.h"
#include "common/base/vekVariant.h"

namespace till {

// The general error of the stream module; carries only its message.
class EvekStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kErrStreamCopy[] = "Stream copy error at vekStreams.CopyStreams";
inline constexpr char kErrReadString[] =
    "Invalid string size reading string in TvekStream.ReadString";
inline constexpr char kErrReadDataString[] =
    "Invalid string size reading string in TvekStream.ReadDataString";
inline constexpr char kErrReadStringWithNullTerm[] =
    "Invalid string size reading string in TvekStream.ReadStringWithNullTerm";
inline constexpr char kErrUnsupportedInterface[] = "Unsuported interface at vekStream.VarToData.";
inline constexpr char kErrVarToStringOrInterface[] =
    "Error writing stream at vekStream.VarToData. Could not convert Variant to String or "
    "Interface";
inline constexpr char kErrReadingIStream[] = "Erro lendo stream em \"CopyStreams\"";
inline constexpr char kErrDatasetFieldType[] = "Field type not supported in output of ";
// Followed by the type letter.
inline constexpr char kErrNoEncoding[] = "No value encoding for field type ";
inline constexpr char kErrValueSize[] = "Value too short for its field type at vekStream.DataToVar";
inline constexpr char kErrTimeStamp[] = "Date and time out of range in a time stamp conversion";
inline constexpr char kErrBlockTooLarge[] = "Stream too large for a block at vekStream";
inline constexpr char kErrNullRecordset[] = "Null recordset reference at vekStream.VarToData";
inline constexpr char kErrNoEmbeddedWriter[] =
    "Embedded recordsets cannot be written: the recordset module has not installed its "
    "writers (vekStream.VarToData)";

// Strings longer than this are only read when the stream holds them.
inline constexpr std::int32_t kMaxUncheckedString = 65535;

// Buffer of CopyStreams for copies above kSmallCopyLimit bytes, and when neither side has a
// preferred block size.
inline constexpr std::int32_t kCopyBufferSize = 61440;
inline constexpr std::int64_t kSmallCopyLimit = 4096;
inline constexpr std::int32_t kDefaultTransferBlockSize = 4096;

// A stream that wants to see bulk copies into it (the package reader and writer).
class TvekRemoteStream : public TStream {
 public:
  // Called by CopyStreams before it writes the first byte into this stream.
  virtual void BeginTransfer() {}
  // Called by CopyStreams after the copy, whether it succeeded or failed.  Must not throw.
  virtual void EndTransfer() {}
  // The buffer size CopyStreams uses for copies of at most kSmallCopyLimit bytes that involve
  // this stream.
  virtual std::int32_t TransferBlockSize() { return kDefaultTransferBlockSize; }
};

// Progress of a bulk copy: (sender, percent 0..100, abort flag).  The sender is whatever object
// reports (CopyStreams passes nullptr).  CopyStreams sets the flag to false before each call
// and ignores it afterwards: a copy cannot be aborted from here.
using TCopyProgressEvent = std::function<void(void* sender, std::int32_t percent, bool& abort)>;

// Copies count bytes from source's current position to destination's; count 0 copies the
// whole source from position 0.  Reports each change of the percentage done to progress (when
// set).  Calls BeginTransfer / EndTransfer of a TvekRemoteStream destination, EndTransfer also
// when the copy fails.  Throws EvekStreamError kErrStreamCopy when the source ends early (bytes
// already written stay written), EWriteError on a short write.
void CopyStreams(TStream& source, TStream& destination, std::int64_t count,
                 const TCopyProgressEvent& progress = nullptr);

// The stream adapter: every Read, Write, Seek and SetSize goes to the inner stream unchanged;
// the typed operations below add the length-prefixed forms.  One thread at a time.
class TvekStream : public TStream {
 public:
  // Over a new memory stream that it owns.
  TvekStream();
  // Over inner (nullptr: a new memory stream, always owned); owns_inner: destroying this
  // stream destroys inner.
  TvekStream(TStream* inner, bool owns_inner);
  ~TvekStream() override;

  TStream& Inner() { return *inner_; }

  void SetSize(std::int64_t new_size) override { inner_->SetSize(new_size); }
  std::int32_t Read(void* buffer, std::int32_t count) override {
    return inner_->Read(buffer, count);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    return inner_->Write(buffer, count);
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    return inner_->Seek(offset, origin);
  }

  void WriteInteger(std::int32_t value);
  // Exactly four bytes; a short read throws EReadError.
  std::int32_t ReadInteger();
  // i32 length, then the bytes (none after a length of 0).
  void WriteString(std::string_view text);
  void WriteDataString(std::string_view text) { WriteString(text); }
  // i32 length (exact read: EReadError), then exactly that many bytes (EReadError).  Throws
  // EvekStreamError kErrReadDataString for a length above kMaxUncheckedString that runs past
  // the stream's end, EReadError for a negative length.
  std::string ReadDataString();
  // Every failure throws EvekStreamError kErrReadString: fewer than four length bytes, a
  // length above kMaxUncheckedString that runs past the stream's end, fewer bytes than the
  // length, or any error of the inner stream while reading them.  A length <= 0 gives "".
  std::string ReadString();
  // The bytes followed by one NUL byte (the result's size is length + 1).  Throws
  // EvekStreamError kErrReadStringWithNullTerm for a length above kMaxUncheckedString, below
  // 0, or past the stream's end; kErrReadString for fewer than four length bytes or fewer
  // bytes than the length.
  std::string ReadStringWithNullTerm();
  // The bytes alone.
  void WriteRaw(std::string_view bytes);
  // i32 source size, then that many bytes copied from source's position (callers set it to
  // 0).  Throws EvekStreamError kErrBlockTooLarge for a source of 2 GiB or more.
  void WriteStreamBlock(TStream& source);
  // Reads i32 n and copies the n bytes that follow to destination (nothing when n <= 0).
  // Throws as CopyStreams.
  void CopyBlockTo(TStream& destination);
  // Reads i32 n and moves past the n bytes that follow.  A negative n throws EReadError:
  // moving back would let a damaged stream send a reader round in circles.
  void SkipBlock();

 private:
  TStream* inner_;
  bool owns_inner_;
};

// Copies the content of an IStream object to destination: count bytes from the object's
// position, or (count 0) the whole object from its start.  With write_length, count comes
// first as i32.  Returns count.  Throws EvekStreamError kErrReadingIStream when the object
// delivers nothing (or more than asked) before count bytes.
std::int64_t CopyFromIStream(IStreamLike& source, TStream& destination, std::int64_t count,
                             bool write_length);

// What the value encodings need to know about a field.  The symbol definition
// (TVEKSymbolDef) provides it; symbol points back to that definition when there is one, so that
// the embedded-recordset writers can reach its nested definitions.
class TVEKSymbolDef;
struct TvekFieldFormat {
  char type_letter = 'A';
  std::int32_t size = 0;      // A, I, R: 0 variable, else the fixed size
  std::int32_t decimals = 0;  // N, +: 0 integer, else double
  std::string record_type_name;
  const TVEKSymbolDef* symbol = nullptr;  // not owned; may be null
};

// Writes value in the encoding of field's type letter.  write_length selects the i32 length
// prefix of the A, I and R forms.  Throws EVariantError / EConvertError when the value does
// not convert (a String that is not a number, a Null), EvekStreamError with
// kErrUnsupportedInterface, kErrVarToStringOrInterface, kErrNoEncoding (a letter without an
// encoding), kErrNullRecordset, kErrNoEmbeddedWriter, kErrTimeStamp; and what the destination
// throws.
void VarToData(const Variant& value, TStream& destination, const TvekFieldFormat& field,
               bool write_length);
// VarToData appending the same bytes to out (the recordset's rows are built in memory).  The
// plain kinds are encoded in place; interfaces and recordsets go through VarToData.  Throws as
// VarToData; out then holds what was appended before the failure.
void AppendVarToData(const Variant& value, std::string& out, const TvekFieldFormat& field,
                     bool write_length);
// Reads one value from its raw bytes (no length prefix).  Throws EvekStreamError kErrValueSize
// when the bytes are fewer than the letter needs, kErrNoEncoding, kErrTimeStamp, and
// EVariantError for a money amount out of the Currency range.
Variant DataToVar(std::string_view bytes, const TvekFieldFormat& field);

// Writers of embedded recordsets, installed by the recordset module when it starts (the
// recordset stream format lives there).  Until they are installed, VarToData of a RecordsetRef
// or of a dataset object throws EvekStreamError kErrNoEmbeddedWriter.
using TEmbeddedRecordsetWriter = void (*)(TvekRecordset& recordset, TStream& destination,
                                          const TvekFieldFormat& field, bool write_length);
using TEmbeddedDatasetWriter = void (*)(IDataset& dataset, TStream& destination,
                                        const TvekFieldFormat& field, bool write_length);
// Thread-safe; nullptr uninstalls.
void InstallEmbeddedWriters(TEmbeddedRecordsetWriter recordset_writer,
                            TEmbeddedDatasetWriter dataset_writer);

// The field format of a dataset field for an embedded recordset, from the dataset's field-type
// code (low 7 bits used) and declared size.  False for a code with no format; the writer then
// fails with kErrDatasetFieldType followed by the field's name.
bool DatasetFieldFormat(std::int32_t type_code, std::int32_t declared_size, TvekFieldFormat& out);

// Time stamps.
inline constexpr std::int32_t kDateDelta = 693594;  // day number of 1899-12-30
inline constexpr std::int32_t kMSecsPerDay = 86400000;
struct TTimeStamp {
  std::int32_t time = 0;  // milliseconds of the day
  std::int32_t date = 0;  // day number, 0001-01-01 = 1
};
// total = DateTime x kMSecsPerDay rounded half to even; a negative total is split on its
// absolute value, the day count negated and the milliseconds kept positive (-1.25 gives day
// kDateDelta - 1 at 06:00).  Throws EvekStreamError kErrTimeStamp when the day number does not
// fit an i32 or days is not a number.
TTimeStamp DateTimeToTimeStamp(double days);
// The inverse: a day before kDateDelta counts its time backwards from the day's start, as a
// negative DateTime does.
double TimeStampToDateTime(const TTimeStamp& stamp);
double TimeStampToMSecs(const TTimeStamp& stamp);
// Throws EvekStreamError kErrTimeStamp for a count that is not a number or beyond 2^53.
TTimeStamp MSecsToTimeStamp(double msecs);

// A new temporary file name: the temporary-files folder, "vekSTR", the process tag, "%" and
// the next value of a process-wide counter (the first name of a process ends in "%0").  The
// file is not created.  Thread-safe.
std::string MakeTempFileName();
// True when path names a temporary file of the MakeTempFileName scheme, made by any process:
// the temporary-files folder byte for byte as plat::TempDirectory() gives it (on Windows,
// where the platform takes '\' and '/' alike, either may stand for the other), then "vekSTR",
// digits, ".", digits, "%", digits and nothing else.  The text alone decides; the file need
// not exist.  Where a stream names files its reader is to open and delete, only such names
// are accepted.
bool IsTempFileName(const std::string& path);
// The process tag: the decimal process id, ".", the decimal module instance handle
// (plat::ModuleInstanceHandle).  Made when the stream module starts, on first use.
std::string ProcessTag();

}  // namespace till
