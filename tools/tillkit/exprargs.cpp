// The arguments and the result line of "tillkit expr": exprargs.h.
#include "tools/tillkit/exprargs.h"

#include <memory>

#include "common/data/vekStream.h"
#include "common/expr/vekExprSet.h"
#include "platform/text.h"
#include "tools/tillkit/rstsv.h"

namespace till::tillkit {
namespace {

// For the letter N, decimals chooses the kind: 0 stands for an Integer cell, anything else for a
// Float. TypedValue and ExprResultLine both rely on this.
TvekFieldFormat Field(char letter, std::int32_t decimals = 0) {
  TvekFieldFormat field;
  field.type_letter = letter;
  field.decimals = decimals;
  return field;
}

// The value of a NAME:TYPE=VALUE argument, read as the tsv cell of TYPE's field.
Variant TypedValue(std::string_view type, std::string_view text) {
  if (type == "N") {
    // The spelling decides, not the size: 1e3 is a Float and 12 an Integer, while 2147483648 has
    // no point or exponent and so is refused as an Integer instead of turning into a Float.
    const bool real = text.find_first_of(".eE") != std::string_view::npos;
    return ParseCell(text, Field('N', real ? 1 : 0));
  }
  if (type == "M") return ParseCell(text, Field('M'));
  if (type == "B") return ParseCell(text, Field('B'));
  // D: a date alone, or a date and a time.
  return ParseCell(text, Field(text.size() == 10 ? 'D' : 'H'));
}

bool IsValueType(std::string_view type) {
  return type == "N" || type == "M" || type == "B" || type == "D";
}

bool IsBareType(std::string_view type) { return type == "E" || type == "NULL"; }

// Elements are escaped one by one, so a tab or line end inside one cannot break the single result
// line. An empty set gives [].
std::string SetText(ISet& set) {
  std::string text = "[";
  const std::int32_t count = set.Count();
  for (std::int32_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += EscapeText(set.GetItem(i).AsString());
  }
  return text + "]";
}

}  // namespace

std::string CommandLineText(std::string_view utf8, std::string_view what) {
  const std::string text(utf8);
  std::string ansi = plat::Utf8ToAnsi(text);
  // Loss is found by converting back: a character without a Windows-1252 code, or a byte that is
  // not UTF-8, does not return as it was. The right arrow fails this way, the euro sign passes.
  if (plat::AnsiToUtf8(ansi) != text) {
    throw EExprArgError(std::string(what) +
                        " is not UTF-8 or holds a character Windows-1252 lacks");
  }
  return ansi;
}

TExprVariable ParseExprVariable(std::string_view arg) {
  const auto fail = [arg](const std::string& cause) -> EExprArgError {
    return EExprArgError("variable '" + std::string(arg) + "': " + cause);
  };
  const std::size_t eq = arg.find('=');
  const bool has_value = eq != std::string_view::npos;
  // Without a "=", eq is npos and the whole argument becomes the name, which is how e:E gets to
  // the type check.
  std::string_view name = arg.substr(0, eq);
  const std::string_view text = has_value ? arg.substr(eq + 1) : std::string_view();
  std::string_view type;
  // Only the part before the "=" is searched, so the colons of a time such as d:D=2024-02-29
  // 13:45:07 do not count.
  const std::size_t colon = name.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view suffix = name.substr(colon + 1);
    if (IsValueType(suffix) || IsBareType(suffix)) {
      type = suffix;
      name = name.substr(0, colon);
    }
  }
  // Tested after the type word is cut off, so :N=1 is caught as well as =1.
  if (name.empty()) throw fail("the name is empty");
  if (!has_value && type.empty()) {
    throw fail("expected NAME=TEXT, NAME:N|M|B|D=VALUE, NAME:E or NAME:NULL");
  }
  if (has_value && IsBareType(type)) throw fail(":" + std::string(type) + " takes no value");
  // Past this check a value type has its "=" and a bare type has none, which the branches below
  // take for granted.
  if (!has_value && IsValueType(type)) throw fail(":" + std::string(type) + " needs =VALUE");
  TExprVariable variable;
  try {
    variable.name = CommandLineText(name, "the name");
    if (type.empty()) {
      variable.value = Variant::FromString(UnescapeText(text));
    } else if (type == "E") {
      variable.value = Variant();
    } else if (type == "NULL") {
      variable.value = Variant::Null();
    } else if (text.empty()) {
      // Thrown inside the try so that the handler below puts the argument in front of the cause,
      // as it does for the other errors.
      throw EExprArgError("the value is empty (NAME:NULL gives Null)");
    } else {
      variable.value = TypedValue(type, text);
    }
  } catch (const EExprArgError& e) {
    throw fail(e.what());
  } catch (const EvekTsvError& e) {
    // Cell and escape errors are turned into EExprArgError too, so RunExpr needs a single handler
    // for bad arguments.
    throw fail(e.what());
  }
  return variable;
}

// Uses the same field letters as TypedValue, except that a DateTime is always written as H: a date
// given alone prints with 00:00:00.
std::string ExprResultLine(const Variant& value) {
  std::string cell;
  switch (value.VarType()) {
    case TVarKind::kInteger:
      cell = FormatCell(value, Field('N'));
      break;
    case TVarKind::kFloat:
      cell = FormatCell(value, Field('N', 1));
      break;
    case TVarKind::kCurrency:
      cell = FormatCell(value, Field('M'));
      break;
    case TVarKind::kDateTime:
      cell = FormatCell(value, Field('H'));
      break;
    case TVarKind::kBoolean:
      cell = FormatCell(value, Field('B'));
      break;
    case TVarKind::kString:
      cell = FormatCell(value, Field('A'));
      break;
    case TVarKind::kInterface:
      if (const std::shared_ptr<ISet> set = value.Query<ISet>()) cell = SetText(*set);
      break;
    default:  // Empty, Null, a recordset reference
      break;
  }
  return std::string(VarKindName(value.VarType())) + "\t" + cell;
}

}  // namespace till::tillkit
