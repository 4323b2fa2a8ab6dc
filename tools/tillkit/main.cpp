// tillkit: the integrators' command-line tool. One subcommand per task; add a handler to
// commands.h and a row to kCommands.
#include <cstdio>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include "tools/tillkit/commands.h"

namespace till::tillkit {
namespace {

// A row of the command table. The handler gets the arguments after the command's name and returns
// the exit code of the process.
struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(std::span<const std::string_view> args);
};

// The usage text lists the commands in this order. Main runs the first row whose name matches, so
// names must be unique, and a row named help would not be reached.
constexpr Command kCommands[] = {
    {"compress", "compress stdin to stdout as length-prefixed 4096-byte blocks", RunCompress},
    {"decompress", "restore the output of 'compress' from stdin to stdout", RunDecompress},
    {"checksum", "print the module loader's checksum of each file", RunChecksum},
    {"patch", "make or apply a binary patch (UPDF) between two versions of a file", RunPatch},
    {"publish", "update descriptors and patches for a tree of served files", RunPublish},
    {"vek", "build an interface library file from its text form, or dump one as text", RunVek},
    {"rs", "print a recordset stream file (listing or tsv), or build one from its text form",
     RunRs},
    {"locate", "print the server address the locator finds for a service", RunLocate},
    {"call", "call a server method as a station would and print its result", RunCall},
    {"expr", "evaluate a filter or calculated-field expression with given variables", RunExpr},
};

void PrintUsage(std::FILE* to) {
  std::fprintf(to, "usage: tillkit <command> [arguments]\n\ncommands:\n");
  for (const Command& c : kCommands) {
    // A string_view need not end in a zero, so its length goes along as the precision, which
    // printf wants as an int. Names are padded to 12 columns; a longer one would push its summary
    // out of line.
    std::fprintf(to, "  %-12.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                 static_cast<int>(c.summary.size()), c.summary.data());
  }
}

int Main(std::span<const std::string_view> args) {
  if (args.empty()) {
    // A missing command is an error and goes to standard error with the usage exit code; help that
    // was asked for goes to standard output with success.
    PrintUsage(stderr);
    return kExitUsage;
  }
  const std::string_view name = args[0];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintUsage(stdout);
    return kExitOk;
  }
  for (const Command& c : kCommands) {
    if (c.name == name) return c.run(args.subspan(1));
  }
  std::fprintf(stderr, "tillkit: unknown command '%.*s'\n\n", static_cast<int>(name.size()),
               name.data());
  PrintUsage(stderr);
  return kExitUsage;
}

}  // namespace
}  // namespace till::tillkit

int main(int argc, char** argv) {
  try {
    // Skips the program's name, and gives an empty list when argc is 0. The views point into argv,
    // which lasts as long as the process.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return till::tillkit::Main(args);
  } catch (const std::exception& e) {
    // Catches the standard exceptions a handler lets through, so they end in an exit code instead
    // of terminating the program.
    std::fprintf(stderr, "tillkit: %s\n", e.what());
    return till::tillkit::kExitFailure;
  }
}
