// tillkit vek build SOURCE OUT.vek / tillkit vek dump FILE.vek: interface library files from
// their text form (tools/tillkit/vektext.h, docs/vekfiles.md) and back.
//
// dump reads a file with the interface library itself (LoadLibraryModel) and prints what it
// loaded, so that what build writes is checked by the reader the programs use.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "common/intf/vekIntfWriter.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/stdio.h"
#include "tools/tillkit/commands.h"
#include "tools/tillkit/outputs.h"
#include "tools/tillkit/vektext.h"

namespace till::tillkit {
namespace {

constexpr char kVekHelp[] =
    "usage: tillkit vek build SOURCE OUT.vek\n"
    "       tillkit vek dump FILE.vek\n"
    "\n"
    "build  compiles the text description SOURCE of a library (docs/vekfiles.md) into the\n"
    "       interface file OUT.vek of the format it names; with split bodies the entry bodies\n"
    "       go to OUT.<group>.veko beside it.\n"
    "dump   prints the library FILE.vek (any format version, single-file or split bodies) in\n"
    "       the same text form, as the interface library reads it; 'build' of that text\n"
    "       writes the library again.\n";

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

int Fail(const char* command, const std::string& what, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "tillkit vek %s: %s: %s\n", command, what.c_str(), message.c_str());
  return kExitFailure;
}

int Build(const std::string& source, const std::string& out) {
  TVekLibraryModel model;
  try {
    model = ParseVekText(plat::ReadWholeFile(source));
  } catch (const std::exception& e) {
    return Fail("build", source, e.what());
  }
  try {
    for (const std::string& path : LibraryFilePaths(model, out)) {
      RefuseInputAsOutput(path, {source});
    }
  } catch (const EOutputIsInput& e) {
    Fail("build", out, e.what());
    return kExitUsage;
  }
  try {
    WriteLibraryFile(model, out);
  } catch (const std::exception& e) {
    return Fail("build", out, e.what());
  }
  return kExitOk;
}

int Dump(const std::string& path) {
  std::string text;
  try {
    // A bare file name would be looked for in the program's folder, as the programs look
    // for their libraries: the tool means the one in the current folder.
    const bool has_folder = std::any_of(path.begin(), path.end(), plat::IsPathDelimiter);
    text = PrintVekText(LoadLibraryModel(has_folder ? path : "./" + path));
  } catch (const std::exception& e) {
    return Fail("dump", path, e.what());
  }
  plat::SetBinaryStdio();
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Fail("dump", path, "cannot write to standard output");
  }
  return kExitOk;
}

}  // namespace

int RunVek(std::span<const std::string_view> args) {
  if (args.size() == 1 && IsHelp(args[0])) {
    std::fputs(kVekHelp, stdout);
    return kExitOk;
  }
  if (args.size() == 3 && args[0] == "build") {
    return Build(std::string(args[1]), std::string(args[2]));
  }
  if (args.size() == 2 && args[0] == "dump") return Dump(std::string(args[1]));
  std::fputs(kVekHelp, stderr);
  return kExitUsage;
}

}  // namespace till::tillkit
