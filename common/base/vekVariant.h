#pragma once
// Variant: the tagged value in which field values, call parameters and expression results
// travel, and the small object interfaces an Interface value can carry.
//
// In memory a Variant is a std::variant over one alternative per kind, so the kind and the
// value can never disagree and copying is a plain value copy:
//
// | kind          | C++ alternative                 | notes                                   |
// |---------------|---------------------------------|-----------------------------------------|
// | kEmpty        | (no value)                      | a default Variant; a null field reads so |
// | kNull         | (no value)                      | SQL-style null                           |
// | kInteger      | std::int32_t                    |                                         |
// | kFloat        | double                          |                                         |
// | kCurrency     | TCurrency (int64, scale 10000)  | exact; never held as a double            |
// | kDateTime     | double                          | days since 1899-12-30, fraction = time   |
// | kBoolean      | bool                            |                                         |
// | kString       | std::string                     | Windows-1252 bytes, may hold NUL bytes   |
// | kInterface    | std::shared_ptr<IUnknownLike>   | shared ownership (reference counted)     |
// | kRecordsetRef | TvekRecordset*                  | not owned; the caller keeps it alive     |
//
// There is a single string kind: texts are byte strings in the station's code page, binary
// values are byte strings too.
//
// Conversions (AsInteger, AsFloat, ...) follow one table, documented on each operation.  A
// conversion that no value of the kind supports throws EVariantError; text that is not a
// number (or date, or boolean) throws EConvertError.  Both carry English messages.
//
// Text forms use '.' as the decimal separator; parsing accepts '.' or ',' as the decimal
// separator (one of them, no thousands separators) and blanks around the number.  Dates print
// as dd/mm/yyyy, followed by " hh:nn:ss" unless the time is exactly midnight.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "common/base/rtlstream.h"

namespace till {

class TvekRecordset;

// A value of a kind cannot be converted to another kind (also: out of range).
class EVariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text cannot be read as a number, boolean or date.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A money amount: a 64-bit integer scaled by 10000 (four decimal places, exact).
struct TCurrency {
  static constexpr std::int64_t kScale = 10000;
  std::int64_t scaled = 0;

  friend bool operator==(const TCurrency&, const TCurrency&) = default;
};

// The base of every object an Interface variant carries.  Objects are reference counted by
// std::shared_ptr; "asking an object for an interface" is a std::dynamic_pointer_cast.
class IUnknownLike {
 public:
  virtual ~IUnknownLike() = default;
};

// A byte stream object (the OLE structured-storage stream).
class IStreamLike : public virtual IUnknownLike {
 public:
  // Reads up to count bytes into buffer and stores how many arrived in got (0 at the end or
  // on failure).  May throw.
  virtual void Read(void* buffer, std::int32_t count, std::int32_t& got) = 0;
  // Moves the read position and returns the new one.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
};

enum class TVarKind : std::uint8_t {
  kEmpty,
  kNull,
  kInteger,
  kFloat,
  kCurrency,
  kDateTime,
  kBoolean,
  kString,
  kInterface,
  kRecordsetRef,
};

// The English name of a kind ("Integer", "RecordsetRef", ...), used in messages.
const char* VarKindName(TVarKind kind);

class Variant {
 public:
  // Empty.
  Variant() = default;

  static Variant Null() { return Variant(Storage(std::in_place_index<1>, TNullTag{})); }
  static Variant FromInteger(std::int32_t value) { return Variant(Storage(value)); }
  static Variant FromFloat(double value) { return Variant(Storage(TFloat{value})); }
  static Variant FromCurrency(TCurrency value);
  static Variant FromDateTime(double days);
  static Variant FromBoolean(bool value);
  static Variant FromString(std::string value);
  static Variant FromInterface(std::shared_ptr<IUnknownLike> object);
  // The recordset is not owned and must outlive every copy of the value.
  static Variant FromRecordset(TvekRecordset* recordset);

  TVarKind VarType() const { return static_cast<TVarKind>(value_.index()); }
  bool IsEmpty() const { return VarType() == TVarKind::kEmpty; }
  bool IsNull() const { return VarType() == TVarKind::kNull; }

  // Conversions.  Empty converts to 0, 0.0, false, "" and day 0; Null and the object kinds
  // convert to nothing (EVariantError), except that every conversion to the value's own kind
  // succeeds.
  //
  // Integer: Float, Currency and DateTime round half to even (EVariantError outside the i32
  //   range); Boolean true is -1; String must be a decimal integer (EConvertError).
  std::int32_t AsInteger() const;
  // Float: Currency is scaled down, DateTime is its day count, Boolean true is -1; String is
  //   parsed as a decimal number with optional exponent (EConvertError; "inf" and "nan" are
  //   not numbers).
  double AsFloat() const;
  // Currency: Float and DateTime × 10000 round half to even; String is parsed exactly to four
  //   decimals (further digits round half to even); EVariantError outside the range.
  TCurrency AsCurrency() const;
  // DateTime: numbers are day counts; String is "dd/mm/yyyy", "yyyy-mm-dd", either followed by
  //   a blank (or 'T') and "hh:nn[:ss[.zzz]]", or the time alone (EConvertError).
  double AsDateTime() const;
  // Boolean: numbers are true when not zero; String is "true" / "false" in any case, or a
  //   number (EConvertError).
  bool AsBoolean() const;
  // String: Integer in decimal; Float with up to 15 significant digits; Currency exact with
  //   up to four decimals; DateTime as described at the top; Boolean "True" / "False".
  std::string AsString() const;

  // The object of an Interface value, nullptr for any other kind.
  std::shared_ptr<IUnknownLike> AsInterface() const;
  // The object of an Interface value asked for interface I; nullptr when it has none or the
  // value is not an Interface.
  template <class I>
  std::shared_ptr<I> Query() const {
    return std::dynamic_pointer_cast<I>(AsInterface());
  }
  // The recordset of a RecordsetRef value, nullptr for any other kind.
  TvekRecordset* AsRecordset() const;
  // The text of a String value without a copy; nullptr for any other kind.
  const std::string* StringPtr() const { return std::get_if<std::string>(&value_); }
  // The number of an Integer or a Float value without a conversion; nullptr for any other kind.
  const std::int32_t* IntegerPtr() const { return std::get_if<std::int32_t>(&value_); }
  const double* FloatPtr() const {
    const TFloat* f = std::get_if<TFloat>(&value_);
    return f != nullptr ? &f->value : nullptr;
  }

  // Equal kinds compare their values (Interface and RecordsetRef by identity, strings byte by
  // byte, Float and DateTime as doubles); Integer, Float, Currency and DateTime also compare
  // across kinds by numeric value.  Any other pair of kinds is unequal.
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  struct TNullTag {
    friend bool operator==(TNullTag, TNullTag) { return true; }
  };
  struct TFloat {
    double value;
    friend bool operator==(TFloat, TFloat) = default;
  };
  struct TDateTime {
    double days;
    friend bool operator==(TDateTime, TDateTime) = default;
  };
  // Alternative order = TVarKind order.
  using Storage = std::variant<std::monostate, TNullTag, std::int32_t, TFloat, TCurrency, TDateTime,
                               bool, std::string, std::shared_ptr<IUnknownLike>, TvekRecordset*>;
  static_assert(std::variant_size_v<Storage> == 10);
  static_assert(std::is_same_v<std::variant_alternative_t<2, Storage>, std::int32_t>);
  static_assert(std::is_same_v<std::variant_alternative_t<7, Storage>, std::string>);
  static_assert(std::is_same_v<std::variant_alternative_t<9, Storage>, TvekRecordset*>);

  explicit Variant(Storage value) : value_(std::move(value)) {}
  [[noreturn]] void ThrowCannotConvert(TVarKind to) const;

  Storage value_;
};

// A table object (the dataset interface); the recordset module writes one as an embedded
// recordset.  Field indexes start at 0.
class IDataset : public virtual IUnknownLike {
 public:
  virtual std::int32_t FieldCount() = 0;
  // The dataset's field-type code of field i (only the low 7 bits are meaningful).
  virtual std::int32_t FieldType(std::int32_t i) = 0;
  virtual Variant FieldValue(std::int32_t i) = 0;
  virtual void First() = 0;
  virtual std::string FieldName(std::int32_t i) = 0;
  // -1 when there is no field of that name.
  virtual std::int32_t FieldIndex(const std::string& name) = 0;
  virtual bool Eof() = 0;
  virtual void Next() = 0;
  // The declared size of field i.
  virtual std::int32_t FieldSize(std::int32_t i) = 0;
};

// Calendar helpers of the DateTime kind.  Years 1 to 9999.  Throw EVariantError for a date
// outside that range or an impossible date or time.
double EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int millisecond = 0);
struct TDateTimeParts {
  int year, month, day, hour, minute, second, millisecond;
};
// A negative DateTime keeps its day part before 1899-12-30 and its time as the absolute
// fraction (-1.25 is 1899-12-29 06:00).
TDateTimeParts DecodeDateTime(double days);

}  // namespace till
