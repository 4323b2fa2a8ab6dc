// tillkit rs dump FILE [--format tsv] [--filter EXPRESSION] / tillkit rs build SOURCE OUT:
// recordset stream files printed for people or as tab-separated values (rsdump.h, rstsv.h), and
// written from their text form (rstext.h); docs/recordsets.md.
//
// dump reads a file with the recordset model itself (TvekRecordset::LoadFromStream), after the
// framing has been checked whole (rsfile.h), with the recordset calculations started: calculated
// fields are evaluated as the programs evaluate them, and --filter keeps the rows the
// recordset's own FilterByExpression keeps.  build writes with TvekRecordset::SaveToStream.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "common/data/substre.h"
#include "common/data/vekRecordset.h"
#include "common/expr/vekCalcEngine.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/stdio.h"
#include "platform/text.h"
#include "tools/tillkit/commands.h"
#include "tools/tillkit/outputs.h"
#include "tools/tillkit/rsdump.h"
#include "tools/tillkit/rsfile.h"
#include "tools/tillkit/rstext.h"
#include "tools/tillkit/rstsv.h"

namespace till::tillkit {
namespace {

constexpr char kRsHelp[] =
    "usage: tillkit rs dump FILE [--format tsv] [--filter EXPRESSION]\n"
    "       tillkit rs build SOURCE OUT\n"
    "\n"
    "dump   prints the recordset stream FILE (with or without its leading total length):\n"
    "       version, flags, tags, field definitions and every row; with --format tsv a\n"
    "       header line of field names and one tab-separated line per row instead.\n"
    "       Calculated fields show their values; --filter prints only the rows for which\n"
    "       EXPRESSION is true, as the recordset's own filter keeps them, for example\n"
    "       --filter \"(QTD > 1) and (UF in ['SP', 'RJ'])\".\n"
    "build  writes the recordset described by the text SOURCE (flags, tags, fields, rows;\n"
    "       docs/recordsets.md) to the stream file OUT; 'dump --format tsv' of OUT prints\n"
    "       its rows as SOURCE gives them.\n"
    "\n"
    "Exit codes: 0 done, 1 a file cannot be read, written or understood (the message on\n"
    "standard error names it), 2 a wrong command line.\n";

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

int Fail(const char* command, const std::string& what, const std::string& message) {
  std::cout.flush();
  std::fflush(stdout);
  // Written by length: a message may carry a NUL byte taken from a damaged file.
  const std::string line =
      "tillkit rs " + std::string(command) + ": " + what + ": " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return kExitFailure;
}

int Usage(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "tillkit rs: %s\n\n", message.c_str());
  std::fputs(kRsHelp, stderr);
  return kExitUsage;
}

int Dump(const std::string& path, bool tsv, const std::optional<std::string>& filter) {
  StartRecordsetCalculations();
  TvekRecordset rs;
  TRsFileLayout layout;
  try {
    plat::FileOpenOptions options;
    options.access = plat::FileAccess::kRead;
    options.disposition = plat::FileDisposition::kOpenExisting;
    options.sequential_scan = true;
    THandleStream file(plat::File::Open(path, options));
    layout = LoadRecordsetFile(file, rs);
  } catch (const std::exception& e) {
    return Fail("dump", path, e.what());
  }
  if ((tsv || filter) && rs.Defs() == nullptr) return Fail("dump", path, kRsNoDefinitions);
  const std::int32_t unfiltered = rs.RecordCount();
  if (filter) {
    try {
      // The expression is given in UTF-8, the recordset's texts are Windows-1252; so are the
      // messages of the expression engine.
      rs.FilterByExpression(plat::Utf8ToAnsi(*filter), true);
    } catch (const std::exception& e) {
      return Fail("dump", path, "--filter: " + plat::AnsiToUtf8(e.what()));
    }
  }
  plat::SetBinaryStdio();
  try {
    if (tsv) {
      WriteTsv(rs, std::cout);
    } else {
      WriteListing(rs, layout, std::cout, filter ? &unfiltered : nullptr);
    }
  } catch (const std::exception& e) {
    return Fail("dump", path, e.what());
  }
  if (!std::cout.flush() || std::fflush(stdout) != 0) {
    return Fail("dump", path, "cannot write to standard output");
  }
  return kExitOk;
}

int Build(const std::string& source, const std::string& out) {
  // Calculated and aggregate fields are checked as the programs will read them.
  StartRecordsetCalculations();
  TvekRecordset rs;
  std::uint8_t flags = 0;
  try {
    flags = ParseRsText(plat::ReadWholeFile(source), rs);
  } catch (const std::exception& e) {
    return Fail("build", source, e.what());
  }
  try {
    RefuseInputAsOutput(out, {source});
  } catch (const EOutputIsInput& e) {
    Fail("build", out, e.what());
    return kExitUsage;
  }
  try {
    TOutputFile file(out);
    rs.SaveToStream(file, flags);
    file.Commit();
  } catch (const std::exception& e) {
    return Fail("build", out, e.what());
  }
  return kExitOk;
}

}  // namespace

int RunRs(std::span<const std::string_view> args) {
  if (args.size() == 1 && IsHelp(args[0])) {
    std::fputs(kRsHelp, stdout);
    return kExitOk;
  }
  if (args.size() == 3 && args[0] == "build") {
    return Build(std::string(args[1]), std::string(args[2]));
  }
  if (!args.empty() && args[0] == "dump") {
    std::string file;
    bool tsv = false;
    std::optional<std::string> filter;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--filter") {
        if (i + 1 >= args.size()) return Usage("--filter needs an EXPRESSION");
        if (filter) return Usage("--filter given twice");
        filter = std::string(args[++i]);
        if (filter->empty()) return Usage("--filter needs an EXPRESSION");
      } else if (args[i] == "--format") {
        if (i + 1 >= args.size()) return Usage("--format needs a value: tsv");
        if (args[++i] != "tsv") {
          return Usage("unknown format '" + std::string(args[i]) + "' (tsv)");
        }
        tsv = true;
      } else if (file.empty() && !args[i].empty() && args[i][0] != '-') {
        file = std::string(args[i]);
      } else {
        return Usage("unexpected argument '" + std::string(args[i]) + "'");
      }
    }
    if (file.empty()) return Usage("dump needs a FILE");
    return Dump(file, tsv, filter);
  }
  return Usage("");
}

}  // namespace till::tillkit
