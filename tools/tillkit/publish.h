#pragma once
// tillkit publish: turns a folder of files into a tree that tillserver serves to the loader.
//
// The tree is the content of the server root's apps/ folder.  For every file X in it, publish
// writes the update descriptor X.upd beside it (TUpdDescriptor, common/loader/upddescriptor.h):
// the checksum of X, the attribute flags the manifest sets (and only those), one patch per
// earlier version that a patch turns into X, and the manifest's dependencies of X in its order.
//
// Given earlier versions of the tree (--previous DIR, repeatable), publish makes for each file
// whose earlier version differs a patch X.<old checksum>.patch beside X (aDiffMake.h), checks
// it by applying it to the old version, and lists it under [Diff_Files].  A patch that is not
// smaller than X itself is dropped: the loader would do better fetching X whole.
//
// Names are those the loader asks for: the path below the tree with '\' between folders
// ("sub\lib.dll").  Publish owns the files named *.upd and NAME.<digits>.patch in the tree:
// it rewrites them, and deletes those that no file of this run stands for.  The manifest
// (publish.ini at the top of the tree unless --manifest says otherwise) is not published.
//
// Manifest syntax, ini-like, one section per file that needs any of it:
//
//   ; comment
//   [tillprep.exe]
//   ExecWhenUpd=1
//   Depends=tillprep.dat
//   Depends=sub\lib.dll;bin\lib.dll      name, ';', local path below the station folder
//
// Keys: IsFont, IsCOMObj, IsUnZip, IsInstal, ExecWhenUpd (0 or 1) and Depends (repeatable).
// Sections and keys compare without regard to ASCII case; '/' in names reads as '\'.

#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/loader/upddescriptor.h"

namespace till::tillkit {

// A bad manifest, a tree that cannot be published, a patch that fails its check.
class EPublishError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kPatchSuffix[] = ".patch";
inline constexpr char kManifestName[] = "publish.ini";

// What the manifest says about one file: the descriptor's flags and its dependencies.
struct TFileAttributes : TUpdFlags {
  std::vector<std::string> dependencies;  // descriptor keys, in manifest order
};

// Key: the file's name as the loader asks for it, folded by FoldName.
using TManifest = std::map<std::string, TFileAttributes>;

// Reads manifest text.  Throws EPublishError naming the line for a key outside the list, a
// flag other than 0 or 1, a key before any section, or a line that is none of the forms above.
TManifest ParseManifest(std::string_view text);

// The name with '/' as '\' and ASCII letters in lower case: how manifest sections and the
// names of the tree are matched.
std::string FoldName(std::string_view name);

// The server name of the patch from the version with old_checksum to the current file name.
std::string PatchName(std::string_view name, std::uint32_t old_checksum);

struct TPublishOptions {
  std::string tree;
  std::vector<std::string> previous;  // earlier versions, each a folder laid out like tree
  std::string manifest;               // empty: tree/publish.ini when it exists
  bool verify = true;                 // apply every new patch to its old file and compare
};

struct TPublishedFile {
  std::string name;
  TUpdDescriptor descriptor;
};

struct TPublishResult {
  std::vector<TPublishedFile> files;  // in name order
  std::vector<std::string> removed;   // stale descriptors and patches deleted
  std::vector<std::string> skipped;   // patches dropped, with the reason
};

// Publishes the tree in place.  Progress lines go to log when it is not null.  Throws
// EPublishError (a manifest that names a file missing from the tree, a dependency on a missing
// file, a failed patch check) and what the file operations throw.  Patches and then
// descriptors are written, each through a temporary file renamed over the old one, so that a
// server running on the tree meanwhile serves either the old or the new descriptor.
TPublishResult Publish(const TPublishOptions& options, std::FILE* log);

}  // namespace till::tillkit
