#pragma once
// Server methods called in one statement: the method name, the parameter names and their
// values inline, the result back as a client recordset (CallMethod) or as its first row
// (CallMethodRow).
//
//   auto events = CallMethod("varanthus.eventos.lista_vendas", {"ev_tipos"}, "", {'V'});
//
// Parameters are named (each value goes into the field of that name) or positional (names
// empty, or one empty name: value i goes into field i).

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/vekVariant.h"
#include "common/remote/vekClient.h"

namespace till {

// Named mode with a different number of names and values.
inline constexpr char kErrParamsDontMatch[] = "Parameter list and names don't match";

// One parameter value, converted to the variant the parameter record stores.  Only the kinds
// below convert; the others (64-bit integers, pointers, wide characters and texts) do not
// compile.
class TCallParam {
 public:
  TCallParam(std::int32_t v) : value_(Variant::FromInteger(v)) {}
  TCallParam(bool v) : value_(Variant::FromBoolean(v)) {}
  // The text of that one character.
  TCallParam(char v) : value_(Variant::FromString(std::string(1, v))) {}
  TCallParam(double v) : value_(Variant::FromFloat(v)) {}
  // An empty text is stored as an unassigned (empty) variant.
  TCallParam(const char* v) : TCallParam(std::string(v)) {}
  TCallParam(const std::string& v)
      : value_(v.empty() ? Variant() : Variant::FromString(v)) {}
  TCallParam(TCurrency v) : value_(Variant::FromCurrency(v)) {}
  // A copy of it.
  TCallParam(const Variant& v) : value_(v) {}

  TCallParam(std::int64_t) = delete;
  TCallParam(std::uint32_t) = delete;
  TCallParam(std::uint64_t) = delete;
  TCallParam(wchar_t) = delete;
  TCallParam(const wchar_t*) = delete;
  TCallParam(std::nullptr_t) = delete;
  TCallParam(const void*) = delete;

  const Variant& Value() const { return value_; }

 private:
  Variant value_;
};

// Calls method ([server@][datasource:]method) with the values and returns its result; the
// caller owns it.  server_address replaces any server part of the method text (empty: the
// server is located by the method's library).  Throws std::invalid_argument
// kErrParamsDontMatch before any network traffic, EvekRecordsetError for a name the method
// does not have, EvekRemoteError when the call fails, TVEKInterfaceError for an unknown
// method.  Nothing leaks on any path.
std::unique_ptr<TvekClientRecordset> CallMethod(const std::string& method,
                                                const std::vector<std::string>& names,
                                                const std::string& server_address,
                                                const std::vector<TCallParam>& values);

// CallMethod, and the first result record's values in field order into row (one element per
// field of the result layout, all empty when no record came).  True when a record came.
bool CallMethodRow(const std::string& method, const std::vector<std::string>& names,
                   const std::string& server_address, std::vector<Variant>& row,
                   const std::vector<TCallParam>& values);

}  // namespace till
