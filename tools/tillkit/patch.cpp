// tillkit patch make OLD NEW PATCH / tillkit patch apply OLD PATCH NEW.
//
// apply checks the header as the loader does ("UPDF" in bytes 0 to 5 up to the first zero),
// rebuilds the new version into a temporary beside NEW and puts it in NEW's place only when its
// checksum equals the one in the header.  Both write their output that way (outputs.h): on any
// failure nothing is left at the output's name (an existing one is kept as it was), and an
// output that is one of the inputs (also through a link or another spelling) is refused
// before anything is read.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/base/coding.h"
#include "common/data/substre.h"
#include "common/loader/HBCrc.h"
#include "common/loader/aDiff.h"
#include "common/loader/aDiffMake.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "tools/tillkit/commands.h"
#include "tools/tillkit/outputs.h"

namespace till::tillkit {
namespace {

constexpr char kPatchHelp[] =
    "usage: tillkit patch make OLD NEW PATCH\n"
    "       tillkit patch apply OLD PATCH NEW\n"
    "\n"
    "make   writes PATCH, a binary patch (\"UPDF\" header) that turns OLD into NEW; its header\n"
    "       carries the checksum of NEW (see 'tillkit checksum').\n"
    "apply  rebuilds NEW from OLD and PATCH, as the station loader does, and prints the\n"
    "       checksum and name of NEW.  A patch that does not fit OLD or is damaged, or a\n"
    "       result whose checksum differs from the header's, is an error and leaves no NEW.\n"
    "\n"
    "'tillkit patch make --help' and 'tillkit patch apply --help' show each form.\n";

constexpr char kMakeHelp[] =
    "usage: tillkit patch make OLD NEW PATCH\n"
    "\n"
    "Writes PATCH, which turns the file OLD into the file NEW.  Bytes 12 to 15 of its header\n"
    "hold the checksum of NEW, which the loader compares with the CheckSum of the update\n"
    "descriptor before it applies the patch.  Memory use stays bounded whatever the sizes.\n";

constexpr char kApplyHelp[] =
    "usage: tillkit patch apply OLD PATCH NEW\n"
    "\n"
    "Checks that PATCH starts with the \"UPDF\" header, rebuilds the new version from OLD,\n"
    "verifies its checksum against the one in the header and writes it to NEW; prints the\n"
    "checksum and NEW.  On any failure (\"CRC Error\" for a patch that does not fit OLD)\n"
    "the exit code is 1 and NEW is not written.\n";

// A failure this command finds itself, such as a wrong header or checksum. RunPatch reports it
// with exit code 1.
class ECommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// Opens only a file that exists, so a mistyped path is an error and does not create an empty
// input.
THandleStream OpenRead(const std::string& path) {
  return THandleStream(plat::File::Open(
      path, {plat::FileAccess::kRead, plat::kShareRead, plat::FileDisposition::kOpenExisting}));
}

void Make(const std::string& old_path, const std::string& new_path, const std::string& patch_path) {
  RefuseInputAsOutput(patch_path, {old_path, new_path});
  THandleStream old_file = OpenRead(old_path);
  THandleStream new_file = OpenRead(new_path);
  // Created only after both inputs are open. If MakePatch throws, this object is destroyed without
  // Commit and an existing PATCH keeps its content.
  TOutputFile patch(patch_path);
  MakePatch(old_file, new_file, patch);
  patch.Commit();
}

// Returns the checksum the new version must have, and leaves the stream just behind the header.
// Throws ECommandError when the file is too short or carries another signature.
std::uint32_t ReadHeader(TStream& patch, const std::string& patch_path) {
  std::uint8_t header[kPatchHeaderSize];
  std::int32_t got = 0;
  while (got < kPatchHeaderSize) {
    const std::int32_t n = patch.Read(header + got, kPatchHeaderSize - got);
    // Read may deliver less than asked, hence the loop. Zero or a negative count ends it, and a
    // header that is then incomplete is reported as not being a patch.
    if (n <= 0) break;
    got += n;
  }
  // The length is bounded by the field, as nothing guarantees a zero inside it. After a short read
  // the header bytes are partly unset, so they are not looked at.
  const std::size_t text_len =
      got < kPatchHeaderSize ? 0
                             : strnlen(reinterpret_cast<const char*>(header), kPatchSignatureField);
  // The text up to the first zero must match in full: UPDF followed by a zero passes, UPDFX does
  // not.
  if (got < kPatchHeaderSize ||
      std::string(reinterpret_cast<const char*>(header), text_len) != kPatchSignature) {
    throw ECommandError(patch_path + " is not a patch: it does not start with the UPDF header");
  }
  return DecodeFixed32(header + kPatchChecksumOffset);
}

// Works in a fixed order: header, rebuild, checksum, Commit. Until the last step the result exists
// only as a temporary, so a patch that turns out wrong half way costs nothing.
std::uint32_t Apply(const std::string& old_path, const std::string& patch_path,
                    const std::string& new_path) {
  RefuseInputAsOutput(new_path, {old_path, patch_path});
  THandleStream patch = OpenRead(patch_path);
  // Read before OLD is opened and before a temporary is made, so a file that is no patch is
  // refused early.
  const std::uint32_t expected = ReadHeader(patch, patch_path);
  THandleStream old_file = OpenRead(old_path);
  TOutputFile out(new_path);
  ApplyPatch(patch, old_file, out);
  // ApplyPatch has moved the position while writing, and the checksum must cover the file from its
  // first byte. It is taken from what was written, not from data in memory.
  out.SetPosition(0);
  const std::uint32_t checksum = StreamChecksum(out);
  if (checksum != expected) {
    // Leaving here destroys out without Commit, which removes the temporary and keeps an existing
    // NEW.
    throw ECommandError("the rebuilt file's checksum " + std::to_string(checksum) +
                        " differs from the patch header's " + std::to_string(expected));
  }
  out.Commit();
  return checksum;
}

int Usage(const char* help) {
  std::fputs(help, stderr);
  return kExitUsage;
}

}  // namespace

int RunPatch(std::span<const std::string_view> args) {
  if (args.size() == 1 && IsHelp(args[0])) {
    std::fputs(kPatchHelp, stdout);
    return kExitOk;
  }
  if (args.empty()) return Usage(kPatchHelp);
  const std::string_view verb = args[0];
  const auto rest = args.subspan(1);
  // A null help text marks an unknown verb, so the code below may treat whatever is not make as
  // apply.
  const char* help = verb == "make" ? kMakeHelp : verb == "apply" ? kApplyHelp : nullptr;
  if (help == nullptr) return Usage(kPatchHelp);
  if (rest.size() == 1 && IsHelp(rest[0])) {
    std::fputs(help, stdout);
    return kExitOk;
  }
  // Exactly three paths are needed; the usage shown is that of the chosen verb.
  if (rest.size() != 3) return Usage(help);
  // The meaning of b and c depends on the verb: make takes OLD NEW PATCH, apply takes OLD PATCH
  // NEW. The output is c in both.
  const std::string a(rest[0]), b(rest[1]), c(rest[2]);
  try {
    if (verb == "make") {
      Make(a, b, c);
    } else {
      const std::uint32_t checksum = Apply(a, b, c);
      // The cast fits %lu on platforms where a 32-bit unsigned is not an unsigned long.
      std::printf("%lu %s\n", static_cast<unsigned long>(checksum), c.c_str());
      // The flush brings out a write error while it can still change the exit code.
      if (std::fflush(stdout) != 0) throw ECommandError("cannot write to standard output");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tillkit patch %.*s: %s\n", static_cast<int>(verb.size()), verb.data(),
                 e.what());
    // Naming an input as the output is a mistake in the command line and gives the usage exit
    // code. Other failures, such as a missing file, a bad header or a checksum that differs, give
    // 1.
    return dynamic_cast<const EOutputIsInput*>(&e) != nullptr ? kExitUsage : kExitFailure;
  }
  return kExitOk;
}

}  // namespace till::tillkit
