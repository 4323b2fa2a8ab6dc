#pragma once
// EExprError: the exception of the expression parser and evaluator (syntax errors, unknown
// variables and functions, empty expressions, nesting beyond the limit).

#include <stdexcept>

namespace till {

// Carries only its message.  Conversion failures of values keep their own types
// (EVariantError, EConvertError) and duplicated set elements raise EHashListError.
class EExprError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace till
