#pragma once
// The subcommands of tillkit. Each handler gets the arguments that follow its name and
// returns the process exit code; main.cpp lists them in its command table.

#include <span>
#include <string_view>

namespace till::tillkit {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// stdin to stdout, cut into 4096-byte chunks; each chunk is written as its block length
// (32-bit little-endian) followed by its compressed block.
int RunCompress(std::span<const std::string_view> args);

// The inverse of RunCompress. A damaged or truncated stream is reported on stderr and gives
// kExitFailure; what was decoded before the damage has already been written.
int RunDecompress(std::span<const std::string_view> args);

// The module loader's checksum (StreamChecksum) of each file, as "<unsigned decimal> <name>"
// lines; kExitFailure after the others when a file cannot be read.
int RunChecksum(std::span<const std::string_view> args);

// patch make OLD NEW PATCH / patch apply OLD PATCH NEW: builds and applies UPDF patches.
int RunPatch(std::span<const std::string_view> args);

// Update descriptors and patches for a tree of served files (publish.h, docs/publishing.md).
int RunPublish(std::span<const std::string_view> args);

// vek build SOURCE OUT.vek / vek dump FILE.vek: interface library files from their text form
// and back (vektext.h, docs/vekfiles.md).
int RunVek(std::span<const std::string_view> args);

// rs dump FILE [--format tsv] / rs build SOURCE OUT: recordset stream files printed as a
// listing or tab-separated values, and written from their text form (docs/recordsets.md).
int RunRs(std::span<const std::string_view> args);

// locate SERVICE --station DIR: the server address the locator finds for SERVICE with the
// settings of station folder DIR (its vekclient.ini).
int RunLocate(std::span<const std::string_view> args);

// call METHOD [NAME=VALUE]... [--station DIR] [--format tsv]: one remote call made with the
// settings and interface files of station folder DIR; the result as a table or tsv.
int RunCall(std::span<const std::string_view> args);

// expr EXPRESSION [VARIABLE]... [--null-safe]: one expression parsed and evaluated as filters
// and calculated fields do; its result as "Kind\tvalue" (exprargs.h, docs/expressions.md).
int RunExpr(std::span<const std::string_view> args);

}  // namespace till::tillkit
