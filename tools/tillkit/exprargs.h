#pragma once
// The command-line side of "tillkit expr" (docs/expressions.md): the variables given as
// arguments, and the one result line.  Value texts are the cells of the tsv form (rstsv.h).
//
// | argument                  | value                                                        |
// |---------------------------|--------------------------------------------------------------|
// | NAME=TEXT                 | String: TEXT as a tsv text (UTF-8, \t \n \\ \xNN escapes)    |
// | NAME:N=NUMBER             | Integer (decimal, no "." and no exponent), else Float        |
// | NAME:M=AMOUNT             | Currency, up to four decimals                                |
// | NAME:B=1, NAME:B=0        | Boolean                                                      |
// | NAME:D=YYYY-MM-DD         | DateTime at midnight                                         |
// | NAME:D=YYYY-MM-DD HH:MM:SS[.mmm] | DateTime                                              |
// | NAME:E                    | Empty                                                        |
// | NAME:NULL                 | Null                                                         |
//
// The argument splits at its first "="; what comes before it is NAME, or NAME followed by ":"
// and one of the type words above (upper case), taken from the last ":".  So a NAME may itself
// hold ":" (t:f=x gives the String variable t:f), except before a type word.  The typed forms
// need a value that is not empty; NAME=, an empty String, is allowed.
//
// The result line: the value's kind (VarKindName), a tab, and the value as a tsv cell: Integer
// as N, Float as N with decimals, Currency as M, DateTime as H, Boolean as B, String as A;
// Empty and Null as "".  A set (an Interface value holding ISet) prints its elements in order,
// each as a tsv text, as "[a, b]"; any other object prints nothing after the tab.

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/base/vekVariant.h"

namespace till::tillkit {

// A variable argument or a command-line text that cannot be used; the message names the
// cause (UTF-8, the argument as given).
class EExprArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TExprVariable {
  std::string name;  // Windows-1252
  Variant value;
};

// The Windows-1252 bytes of a UTF-8 command-line text.  Throws EExprArgError naming what
// ("the expression", ...) when the text is not UTF-8 or holds a character Windows-1252 lacks.
std::string CommandLineText(std::string_view utf8, std::string_view what);

// The variable an argument gives (table above).  Throws EExprArgError "variable 'ARG': cause".
TExprVariable ParseExprVariable(std::string_view arg);

// "Kind\tvalue" of a result, without a line end.  Throws EvekTsvError for a DateTime outside
// the years 1 to 9999.
std::string ExprResultLine(const Variant& value);

}  // namespace till::tillkit
