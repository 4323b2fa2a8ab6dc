/*
 * Runs a server method in one call. The values are packed into a one-record parameter recordset,
 * which a new client recordset sends when it executes; the row variant builds on this and copies
 * out the first record. Unequal counts and unknown names throw while the parameter record is still
 * being filled, before the client recordset exists.
 */
#include "common/remote/vekCallMethod.h"

namespace till {

std::unique_ptr<TvekClientRecordset> CallMethod(const std::string& method,
                                                const std::vector<std::string>& names,
                                                const std::string& server_address,
                                                const std::vector<TCallParam>& values) {
  // The parameter record of the method (its server and data-source parts name no record).
  TvekRecordset parameters(new TMemoryStream, false);
  parameters.SetTypeName(SplitTypeName(method).method);
  parameters.BeginAppend();
  // One empty name also counts as positional, so {""} with one value fills field 0 instead of
  // looking for a field named "".
  const bool positional = names.empty() || (names.size() == 1 && names.front().empty());
  if (positional) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      parameters.SetValue(static_cast<std::int32_t>(i), values[i].Value());
    }
  } else {
    if (names.size() != values.size()) throw std::invalid_argument(kErrParamsDontMatch);
    for (std::size_t i = 0; i < values.size(); ++i) {
      parameters.SetValueByName(names[i], values[i].Value());
    }
  }
  parameters.Post();

  auto result = std::make_unique<TvekClientRecordset>();
  result->SetRaiseErrors(true);
  result->SetTypeName(method);
  // Has to follow SetTypeName, which stores the server part of the method text; the argument wins,
  // even when empty.
  result->SetServerAddress(server_address);
  result->SetLoadLargeValues(true);
  result->Execute(&parameters);
  return result;
}

bool CallMethodRow(const std::string& method, const std::vector<std::string>& names,
                   const std::string& server_address, std::vector<Variant>& row,
                   const std::vector<TCallParam>& values) {
  std::unique_ptr<TvekClientRecordset> result =
      CallMethod(method, names, server_address, values);
  // Sized before the end test, so an empty result still replaces old contents with one empty
  // variant per field.
  row.assign(static_cast<std::size_t>(result->FieldCount()), Variant());
  if (result->Eof()) return false;
  for (std::int32_t i = 0; i < result->FieldCount(); ++i) {
    row[static_cast<std::size_t>(i)] = result->GetValue(i);
  }
  return true;
}

}  // namespace till
