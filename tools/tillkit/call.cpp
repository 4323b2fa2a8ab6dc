// tillkit call METHOD [NAME=VALUE]... [--station DIR] [--format tsv]: one remote call made as a
// program of the station folder DIR makes it, its result printed as a table or as tsv.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/config/vekClientCfg.h"
#include "common/data/vekRecordset.h"
#include "common/expr/vekCalcEngine.h"
#include "common/intf/vekIntf.h"
#include "common/remote/vekCallMethod.h"
#include "common/remote/vekStationEnv.h"
#include "platform/stdio.h"
#include "platform/text.h"
#include "tools/tillkit/commands.h"
#include "tools/tillkit/rstable.h"
#include "tools/tillkit/rstsv.h"

namespace till::tillkit {
namespace {

constexpr char kCallHelp[] =
    "usage: tillkit call METHOD [NAME=VALUE]... [--station DIR] [--format tsv]\n"
    "       tillkit call METHOD [=VALUE]... [--station DIR] [--format tsv]\n"
    "\n"
    "Calls the server method METHOD ([server@][datasource:]library.group.method) as a program\n"
    "of the station folder DIR (default: the current folder) would: with the settings of its\n"
    "vekclient.ini (FORCEADDRESS, TIMEOUT, REQUESTCOMPRESSION, ...), the method's definitions\n"
    "from the library's interface file in DIR, brought up to date through the module loader\n"
    "first, and the server found by the locator (or the server part of METHOD).\n"
    "\n"
    "NAME=VALUE sets the parameter NAME (the name ends at the first '=' and ignores case).\n"
    "=VALUE sets the parameters by position instead: the first =VALUE the first parameter, and\n"
    "so on; the two forms do not mix.  VALUE is written as a cell of the tsv form\n"
    "(docs/recordsets.md) for the parameter's type: 12, 2.5, 12345.6789, 1 or 0, 2024-02-29,\n"
    "13:45:07, 2024-02-29 13:45:07, texts in UTF-8 with \\t \\n \\\\ \\xNN escapes.  An empty\n"
    "VALUE is null.  A parameter the method does not have is refused before anything is sent.\n"
    "\n"
    "The result prints as a table, or with --format tsv in the tsv form of 'tillkit rs dump'.\n"
    "A failed call prints its error text on standard error and exits with 1; a wrong command\n"
    "line exits with 2.\n";

int Usage(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "tillkit call: %s\n\n", message.c_str());
  std::fputs(kCallHelp, stderr);
  return kExitUsage;
}

// Flushes both output layers first, so that what was already printed comes before the error on a
// shared terminal. Returns the exit code, which lets callers write return Fail(...).
int Fail(const std::string& message) {
  std::cout.flush();
  std::fflush(stdout);
  // The system's texts are Windows-1252; the terminal reads UTF-8, as in the tsv form.
  const std::string line = "tillkit call: " + plat::AnsiToUtf8(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return kExitFailure;
}

// The command line after parsing. With named parameters, names[i] belongs to values[i], so both
// lists must grow together; a call without parameters leaves both empty and counts as positional.
struct TCallArgs {
  std::string method;
  std::vector<std::string> names;   // empty: positional
  std::vector<std::string> values;  // the cells as given (UTF-8)
  std::string station = ".";
  bool tsv = false;
};

// The parameter values of the method typed by its parameter record: each cell read for the
// field it goes to.  A name that is no field keeps its text, so that the call refuses it with
// the system's own message before anything is sent.
std::vector<TCallParam> TypedValues(const TCallArgs& call) {
  // This record holds no data of its own here; it serves for its field definitions, which give the
  // number, names and types of the parameters.
  TvekRecordset parameters(new TMemoryStream, false);
  parameters.SetTypeName(SplitTypeName(call.method).method);
  const bool positional = call.names.empty();
  // Too many values must stop here, because the position is used as the field index: with 2
  // parameters, a third value would ask for field 2 when the last one is 1. Fewer values than
  // parameters are accepted.
  if (positional && call.values.size() > static_cast<std::size_t>(parameters.FieldCount())) {
    throw std::runtime_error(std::to_string(call.values.size()) + " values for the " +
                             std::to_string(parameters.FieldCount()) + " parameters of " +
                             call.method);
  }
  std::vector<TCallParam> values;
  for (std::size_t i = 0; i < call.values.size(); ++i) {
    const std::int32_t field =
        positional ? static_cast<std::int32_t>(i) : parameters.FieldIndex(call.names[i]);
    if (field < 0) {
      // An entry is added even for an unknown name. Leaving it out would shift the later values
      // onto the wrong names, as CallMethod gets names and values as two parallel lists.
      values.emplace_back(Variant::FromString(plat::Utf8ToAnsi(call.values[i])));
      continue;
    }
    TVEKSymbolDef& def = parameters.FieldDef(field);
    try {
      values.emplace_back(ParseCell(call.values[i], def.FieldFormat()));
    } catch (const EvekTsvError& e) {
      throw std::runtime_error("parameter " + plat::AnsiToUtf8(def.Name()) + ": " + e.what());
    }
  }
  return values;
}

// Brings up settings, interfaces, calculations and remote calls in that order, makes the call,
// prints the result and stops things again. Once remote calls have started, a failure sets result
// instead of returning, so that both stop calls below still run.
int Call(const TCallArgs& call) {
  std::error_code ec;
  // Made absolute so that the folder handed on does not depend on the current directory, which
  // matters for the default ".". The error_code forms turn a bad path into a message instead of an
  // exception.
  const std::filesystem::path station = std::filesystem::absolute(call.station, ec);
  if (ec || !std::filesystem::is_directory(station, ec)) {
    return Fail(call.station + ": not a folder");
  }
  // Loaded before anything is started, so that the parts started below find the station's settings
  // in place.
  TvekClientCfg::LoadSettingsFrom(kSettingsRegistryKey, station.string());
  StartInterfaces();
  TVEKInterfaces& interfaces = TVEKInterfaces::Instance();
  // The station folder stands in for the program's own folder, so the definitions come from there
  // and not from where tillkit is installed.
  interfaces.SetProgramFolder(station.string());
  // One call: nothing to reload while it runs.
  interfaces.SetWatchFiles(false);
  int result = kExitOk;
  // Results read with the station's definitions compute their calculated fields.
  StartRecordsetCalculations();
  try {
    StartRemoteCalls();
  } catch (const std::exception& e) {
    // Remote calls did not start, so the interfaces alone are stopped on this path.
    StopInterfaces();
    return Fail(e.what());
  }
  try {
    const std::vector<TCallParam> values = TypedValues(call);
    const std::string server = SplitTypeName(call.method).server;
    // The recordset and the values belong to this try block and are destroyed at its end, before
    // the remote calls and interfaces are stopped. Moving them out of the block would make them
    // outlive both.
    std::unique_ptr<TvekClientRecordset> rs = CallMethod(call.method, call.names, server, values);
    // Binary mode keeps the line ends as the writers produce them, also when the output goes to a
    // pipe or file on Windows.
    plat::SetBinaryStdio();
    if (call.tsv) {
      WriteTsv(*rs, std::cout);
    } else {
      WriteTable(*rs, std::cout);
    }
    // Output is buffered, so a full disk or closed pipe may show up no earlier than at these
    // flushes; without the check the command would report success for lost output.
    if (!std::cout.flush() || std::fflush(stdout) != 0) {
      result = Fail("cannot write to standard output");
    }
  } catch (const std::exception& e) {
    result = Fail(e.what());
  }
  // Stopped in the reverse of the order they were started.
  StopRemoteCalls();
  StopInterfaces();
  return result;
}

}  // namespace

// Parses in one pass and starts nothing until the whole line is accepted. Options may stand before
// or after METHOD, but parameters must follow it, since an argument with '=' is refused while the
// method is still empty.
int RunCall(std::span<const std::string_view> args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kCallHelp, stdout);
    return kExitOk;
  }
  TCallArgs call;
  bool named = false;
  bool positional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--station" || arg == "--format") {
      if (i + 1 >= args.size()) return Usage(std::string(arg) + " needs a value");
      // Steps over the value as well, so it is not looked at as an argument of its own. If an
      // option is repeated, the last --station wins.
      const std::string_view value = args[++i];
      if (arg == "--station") {
        if (value.empty()) return Usage("--station needs a folder");
        call.station = std::string(value);
      } else if (value == "tsv") {
        call.tsv = true;
      } else {
        return Usage("unknown format '" + std::string(value) + "' (tsv)");
      }
    } else if (arg == "-contingencia") {
      // Read by the contingency switch from the command line itself.
    } else if (call.method.empty() && !arg.empty() && arg[0] != '-' &&
               arg.find('=') == std::string_view::npos) {
      call.method = std::string(arg);
    } else if (!call.method.empty() && arg.find('=') != std::string_view::npos) {
      // The split is at the first '=', so NOTE=a=b gives the name NOTE and the value a=b, and =a=b
      // gives the positional value a=b.
      const std::size_t at = arg.find('=');
      if (at == 0) {
        positional = true;
      } else {
        named = true;
        // Names are converted here because they are compared with field names in the system's code
        // page; values stay UTF-8 until TypedValues reads them.
        call.names.emplace_back(plat::Utf8ToAnsi(std::string(arg.substr(0, at))));
      }
      call.values.emplace_back(arg.substr(at + 1));
    } else {
      return Usage("unexpected argument '" + std::string(arg) + "'");
    }
  }
  if (call.method.empty()) return Usage("call needs a METHOD");
  // A mix would leave fewer names than values: A=1 =2 gives one name and two values, and
  // TypedValues would read names[1] past the end.
  if (named && positional) return Usage("NAME=VALUE and =VALUE do not mix");
  return Call(call);
}

}  // namespace till::tillkit
