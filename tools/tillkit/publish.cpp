// tillkit publish: descriptors and patches for a tree of served files (publish.h).
#include "tools/tillkit/publish.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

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
namespace fs = std::filesystem;

namespace {

// Publish sorts names with this ending among its outputs, so such a file gets no descriptor and is
// deleted at the end of the run.
constexpr char kTempSuffix[] = ".publish-tmp";

// '\r' is dropped at the end only, which lets CR LF and LF manifests parse alike. The result is a
// view into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// FoldName also turns '/' into '\', so "sub/a" equals "sub\a" here. Folding keeps the length, so
// unequal sizes settle the matter before two strings are built.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && FoldName(a) == FoldName(b);
}

bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  // The size test must come first: for a shorter s the unsigned subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && EqualsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

// Throws in every case, so ParseManifest can go on after a check without an else branch. Lines
// count from 1.
[[noreturn]] void ManifestError(std::size_t line, const std::string& what) {
  throw EPublishError("manifest line " + std::to_string(line) + ": " + what);
}

// The name a dependency entry fetches: its name, without the two leading backslashes that ask
// the loader for a file outside its own folder.
std::string DependencyTarget(std::string_view entry) {
  // "\\sub\lib.dll;bin\lib.dll" gives "sub\lib.dll". A name of nothing but two backslashes is left
  // as it is, since cutting it would leave an empty name.
  std::string name = TDependencyEntry::Parse(entry).name;
  if (name.size() > 2 && name[0] == '\\' && name[1] == '\\') name.erase(0, 2);
  return name;
}

// Name below the tree, '\' between folders.
std::string TreeName(const fs::path& relative) {
  // generic_string separates folders with '/' on every platform, so this one replacement gives the
  // same name everywhere.
  std::string name = relative.generic_string();
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// The way back from TreeName. On POSIX systems '\' is an ordinary character in a file name, so it
// must become '/' before fs::path can see the folders.
fs::path TreePath(const fs::path& root, std::string_view name) {
  std::string generic(name);
  std::replace(generic.begin(), generic.end(), '\\', '/');
  return root / fs::path(generic);
}

// "NAME.<digits>.patch": the form of the patches publish writes.
bool IsPatchName(std::string_view name) {
  // For "a.exe.12345.patch" rest becomes "a.exe.12345", and the digits after its last dot make it
  // a patch. "notes.patch" leaves "notes", which has no dot, so it counts as a file to publish.
  if (!EndsWithIgnoreCase(name, kPatchSuffix)) return false;
  std::string_view rest = name.substr(0, name.size() - std::strlen(kPatchSuffix));
  const std::size_t dot = rest.rfind('.');
  // dot == 0 means an empty NAME. The last test rejects "a..patch", where no digits follow the
  // dot; all_of would accept that empty range.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  return std::all_of(rest.begin() + dot + 1, rest.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

THandleStream OpenRead(const fs::path& path) {
  plat::FileOpenOptions o;
  o.access = plat::FileAccess::kRead;
  o.share = plat::kShareRead;
  o.disposition = plat::FileDisposition::kOpenExisting;
  return THandleStream(plat::File::Open(path.string(), o));
}

// Reads the whole file through a stream of its own, which is closed again on return.
std::uint32_t FileChecksum(const fs::path& path) {
  THandleStream s = OpenRead(path);
  return StreamChecksum(s);
}

// The bytes take the place of the file at path in Commit. If the write throws, Commit is not
// reached and the old file stays.
void WriteFileAtomically(const fs::path& path, const std::string& bytes) {
  TOutputFile out(path.string());
  out.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  out.Commit();
}

// Counts and checksums what is written to it; keeps nothing.
class TChecksumSink : public TStream {
 public:
  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    // The checksum is carried from one write to the next, so the rebuilt file is checked without
    // being held in memory, however ApplyPatch divides its output.
    checksum_ = ExtendChecksum(checksum_, buffer, static_cast<std::size_t>(count));
    size_ += count;
    return count;
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    // Only questions about the position are answered. The sink is written front to back, so its
    // current position and its end are both the number of bytes so far.
    if (offset == 0 && (origin == TSeekOrigin::soCurrent || origin == TSeekOrigin::soEnd)) {
      return size_;
    }
    throw EStreamError("a checksum sink cannot seek");
  }
  std::uint32_t Checksum() const { return checksum_; }
  std::int64_t Bytes() const { return size_; }

 private:
  // Stays unchanged when nothing is written, so it has to agree with what StreamChecksum gives for
  // an empty file.
  std::uint32_t checksum_ = kEmptyChecksum;
  std::int64_t size_ = 0;
};

// Rebuilds the new version from old and the patch and compares it with what the patch is for.
void VerifyPatch(TStream& patch, const fs::path& old_path, std::uint32_t checksum,
                 std::int64_t size, const std::string& what) {
  // The patch has just been written and stands at its end, so it is rewound before the header is
  // read.
  patch.SetPosition(0);
  std::uint8_t header[kPatchHeaderSize];
  patch.ReadBuffer(header, kPatchHeaderSize);
  const std::uint32_t stated = DecodeFixed32(header + kPatchChecksumOffset);
  // Checked before applying: a patch whose header states another checksum is rejected even if its
  // body would rebuild the right bytes.
  if (std::memcmp(header, kPatchSignature, sizeof kPatchSignature) != 0 || stated != checksum) {
    throw EPublishError(what + ": the patch header does not name the new version");
  }
  // The patch now stands just behind its header, which is where ApplyPatch starts reading.
  THandleStream old_file = OpenRead(old_path);
  TChecksumSink rebuilt;
  try {
    ApplyPatch(patch, old_file, rebuilt);
  } catch (const EPatchError& e) {
    // Rethrown as EPublishError so that the message carries the patch name. Other exceptions, such
    // as read errors, pass through unchanged.
    throw EPublishError(what + ": the patch does not apply: " + e.what());
  }
  // The length is compared as well, because different contents can share a 32-bit checksum.
  if (rebuilt.Checksum() != checksum || rebuilt.Bytes() != size) {
    throw EPublishError(what + ": the patch does not rebuild the new version");
  }
}

// A null log means silence, so callers need not test for it.
void Note(std::FILE* log, const std::string& line) {
  if (log) std::fprintf(log, "%s\n", line.c_str());
}

}  // namespace

// Bytes outside ASCII are left alone, so the result does not depend on the locale and UTF-8 names
// stay intact. Each character maps to one character: "Sub/Fonts.zip" becomes "sub\fonts.zip".
std::string FoldName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

TManifest ParseManifest(std::string_view text) {
  TManifest manifest;
  // Points into manifest. std::map does not move its elements on insertion, so the pointer stays
  // good while later sections are added.
  TFileAttributes* current = nullptr;
  std::size_t line_number = 0;
  while (!text.empty()) {
    // A last line without '\n' gives npos: substr then takes the rest, and text is set empty,
    // which ends the loop.
    const std::size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank lines and comments are skipped, so that error messages give the line an
    // editor shows.
    ++line_number;
    // A comment needs a line of its own. A ';' further along is data, as in
    // "Depends=sub\lib.dll;bin\lib.dll".
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) ManifestError(line_number, "a bad section line");
      // A repeated section goes on with the same entry: its flags overwrite earlier ones and its
      // dependencies are added behind them.
      current = &manifest[FoldName(Trim(line.substr(1, line.size() - 2)))];
      continue;
    }
    // The line is split at the first '=', so a value may itself contain one.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) ManifestError(line_number, "expected KEY=VALUE");
    if (!current) ManifestError(line_number, "a key before the first [file] section");
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    if (EqualsIgnoreCase(key, "Depends")) {
      // A leading ';' would give a local path with no file to fetch for it.
      if (value.empty() || value.front() == ';') {
        ManifestError(line_number, "Depends needs a file name");
      }
      // Kept as written, not folded, because the entry goes into the descriptor. Folding happens
      // only when Publish looks the name up.
      current->dependencies.emplace_back(value);
      continue;
    }
    // The manifest's flags are the descriptor's.
    const auto flag =
        std::find_if(std::begin(kUpdFlagKeys), std::end(kUpdFlagKeys),
                     [&](const TUpdFlagKey& f) { return EqualsIgnoreCase(f.key, key); });
    // Valid keys come from kUpdFlagKeys, but the message below spells them out, so a new flag must
    // be added there too.
    if (flag == std::end(kUpdFlagKeys)) {
      ManifestError(line_number,
                    "unknown key '" + std::string(key) +
                        "' (IsFont, IsCOMObj, IsUnZip, IsInstal, ExecWhenUpd, Depends)");
    }
    if (value != "0" && value != "1") ManifestError(line_number, "a flag is 0 or 1");
    // field is a pointer to a member of TUpdFlags, so one assignment serves all flags. When a key
    // is repeated, the last line wins.
    current->*(flag->field) = value == "1";
  }
  return manifest;
}

// PatchName("a.exe", 12345) gives "a.exe.12345.patch". IsPatchName must accept this form, or the
// next run would publish the patches as files.
std::string PatchName(std::string_view name, std::uint32_t old_checksum) {
  return std::string(name) + "." + std::to_string(old_checksum) + kPatchSuffix;
}

// Works in a fixed order: sort the tree into files and old outputs, check the manifest against the
// files, write patches, write descriptors, delete old outputs that were not rewritten. The
// manifest checks come before the first write, so a wrong manifest leaves the tree as it was. A
// later failure can leave new patches behind, but they are not listed until the descriptors are
// written.
TPublishResult Publish(const TPublishOptions& options, std::FILE* log) {
  const fs::path root(options.tree);
  if (!fs::is_directory(root)) throw EPublishError("not a folder: " + options.tree);

  fs::path manifest_path =
      options.manifest.empty() ? root / kManifestName : fs::path(options.manifest);
  TManifest manifest;
  if (fs::exists(manifest_path)) {
    std::string text;
    THandleStream in = OpenRead(manifest_path);
    const std::int64_t size = in.Size();
    text.resize(static_cast<std::size_t>(size));
    if (size > 0) in.ReadBuffer(text.data(), static_cast<std::int32_t>(size));
    // Without a manifest the map stays empty and files get neither flags nor dependencies. Only a
    // manifest named in the options has to exist.
    manifest = ParseManifest(text);
  } else if (!options.manifest.empty()) {
    throw EPublishError("no manifest " + options.manifest);
  }
  // Canonical paths are compared, so the manifest is recognised in the walk below even when it was
  // given by another spelling or through a link. If --manifest names a file elsewhere, a
  // publish.ini in the tree is published like any other file.
  const std::optional<fs::path> manifest_in_tree =
      fs::exists(manifest_path) ? std::optional(fs::weakly_canonical(manifest_path)) : std::nullopt;

  // Sort the tree into the files to publish and publish's own outputs.
  std::vector<std::string> names;
  std::vector<std::string> outputs;
  // The walk ends before anything is written, so this run's own outputs cannot turn up among the
  // names.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    if (manifest_in_tree && fs::weakly_canonical(e.path()) == *manifest_in_tree) continue;
    const std::string name = TreeName(fs::relative(e.path(), root));
    if (EndsWithIgnoreCase(name, kTempSuffix) || plat::TFileReplacement::IsTemporaryName(name)) {
      outputs.push_back(name);
    } else if (IsDescriptorName(name) || IsPatchName(name)) {
      outputs.push_back(name);
    } else {
      names.push_back(name);
    }
  }
  // The directory iterator gives no fixed order; sorting makes the results and the log repeatable.
  std::sort(names.begin(), names.end());
  std::set<std::string> folded;
  for (const std::string& n : names) folded.insert(FoldName(n));

  for (const auto& [section, attributes] : manifest) {
    // section is already folded by ParseManifest, so it can be looked up directly.
    if (!folded.count(section)) {
      throw EPublishError("the manifest names " + section + ", which is not in the tree");
    }
    for (const std::string& entry : attributes.dependencies) {
      // Only the name to fetch must exist in the tree; the local path behind ';' is not looked at.
      if (!folded.count(FoldName(DependencyTarget(entry)))) {
        throw EPublishError(section + " depends on " + DependencyTarget(entry) +
                            ", which is not in the tree");
      }
    }
  }

  // The manifest is read already, but an output must not take its place.
  std::vector<std::string> inputs;
  if (fs::exists(manifest_path)) inputs.push_back(manifest_path.string());
  for (const std::string& name : names) {
    // With --manifest TREE/a.exe.upd, for example, the descriptor of a.exe would overwrite the
    // manifest. This is a separate pass so that a refusal comes before any write. Patch names
    // depend on the old checksums and are checked when they are made.
    RefuseInputAsOutput(TreePath(root, DescriptorName(name)).string(), inputs);
  }

  TPublishResult result;
  // Folded names of the outputs made in this run; the last loop spares them.
  std::set<std::string> written;
  for (const std::string& name : names) {
    const fs::path path = TreePath(root, name);
    TPublishedFile file;
    file.name = name;
    file.descriptor.checksum = FileChecksum(path);
    if (auto it = manifest.find(FoldName(name)); it != manifest.end()) {
      // Copies only the TUpdFlags part of the attributes, so the dependencies need the line after
      // it.
      file.descriptor.flags = it->second;
      file.descriptor.dependencies = it->second.dependencies;
    }
    const std::int64_t size = static_cast<std::int64_t>(fs::file_size(path));

    // Starting with the current checksum means an unchanged earlier version gets no patch. Two
    // earlier versions with equal content share one, so a checksum is listed once in the
    // descriptor.
    std::set<std::uint32_t> seen{file.descriptor.checksum};
    for (const std::string& previous : options.previous) {
      const fs::path old_path = TreePath(fs::path(previous), name);
      if (!fs::is_regular_file(old_path)) continue;
      const std::uint32_t old_checksum = FileChecksum(old_path);
      if (!seen.insert(old_checksum).second) continue;
      const std::string patch_name = PatchName(name, old_checksum);
      const fs::path patch_path = TreePath(root, patch_name);
      RefuseInputAsOutput(patch_path.string(), inputs);
      TOutputFile patch(patch_path.string());
      {
        // The inner scope closes both files before the check opens the old one again and before
        // the patch is committed.
        THandleStream old_file = OpenRead(old_path);
        THandleStream new_file = OpenRead(path);
        MakePatch(old_file, new_file, patch);
      }
      const std::int64_t patch_size = patch.Size();
      // An equal size is dropped too. For an empty file size is 0, so no patch can qualify.
      if (patch_size >= size) {
        result.skipped.push_back(patch_name + ": " + std::to_string(patch_size) +
                                 " bytes, not smaller than the file");
        Note(log, "  " + result.skipped.back());
        // Leaves patch without Commit, so nothing appears under its name. A patch of that name
        // from an earlier run is not in written and is deleted below.
        continue;
      }
      // Done before Commit, so a patch that fails does not reach its final name.
      if (options.verify) {
        VerifyPatch(patch, old_path, file.descriptor.checksum, size, patch_name);
      }
      patch.Commit();
      written.insert(FoldName(patch_name));
      // Patches are listed in the order of the --previous options.
      file.descriptor.patches.push_back({old_checksum, patch_name});
      Note(log, "  " + patch_name + ": " + std::to_string(patch_size) + " bytes for " +
                    std::to_string(size));
    }
    result.files.push_back(std::move(file));
  }

  // Descriptors after every patch, so that no descriptor names a patch not yet there.
  for (const TPublishedFile& file : result.files) {
    const std::string upd = DescriptorName(file.name);
    WriteFileAtomically(TreePath(root, upd), file.descriptor.Encode());
    written.insert(FoldName(upd));
    std::string line = file.name + ": CheckSum=" + std::to_string(file.descriptor.checksum);
    if (!file.descriptor.patches.empty()) {
      line += ", " + std::to_string(file.descriptor.patches.size()) + " patch(es)";
    }
    if (!file.descriptor.dependencies.empty()) {
      line += ", " + std::to_string(file.descriptor.dependencies.size()) + " dependency(ies)";
    }
    Note(log, line);
  }

  // Deleting comes last: by now the new descriptors are in place, and none of them lists a patch
  // that goes away here.
  for (const std::string& name : outputs) {
    if (written.count(FoldName(name))) continue;
    std::error_code ec;
    // A file that has already gone sets no error, so it does not stop the run.
    fs::remove(TreePath(root, name), ec);
    if (ec) throw EPublishError("cannot remove " + name + ": " + ec.message());
    result.removed.push_back(name);
    Note(log, "removed " + name);
  }
  return result;
}

namespace {

// Keys, default manifest name and patch form are written out here, so changes to kUpdFlagKeys,
// kManifestName or PatchName must be carried over by hand.
constexpr char kPublishHelp[] =
    "usage: tillkit publish [options] TREE\n"
    "\n"
    "Writes the update descriptor X.upd beside every file X of TREE, the folder that\n"
    "tillserver serves as ROOT/apps, and with --previous the patches from earlier versions.\n"
    "\n"
    "  --previous DIR    an earlier version of TREE (same layout); for each of its files that\n"
    "                    differs, a patch X.<old checksum>.patch is made beside X and listed in\n"
    "                    X.upd under [Diff_Files].  Repeatable.\n"
    "  --manifest FILE   attributes and dependencies (default: TREE/publish.ini if present)\n"
    "  --no-verify       do not check each new patch by applying it to its old version\n"
    "  -q, --quiet       print errors only\n"
    "  -h, --help        this text\n"
    "\n"
    "Descriptor (CR LF lines):\n"
    "  [Attributes]        CheckSum=<unsigned decimal>, and IsFont, IsCOMObj, IsUnZip,\n"
    "                      IsInstal, ExecWhenUpd =1 when the manifest sets them\n"
    "  [Diff_Files]        <old checksum>=<patch name>, one per patch\n"
    "  [hard_dependencies] <entry>= for each Depends of the manifest, in order\n"
    "\n"
    "Manifest, one section per file named as the loader asks for it ('\\' or '/'):\n"
    "  [tillprep.exe]\n"
    "  ExecWhenUpd=1\n"
    "  Depends=tillprep.dat\n"
    "  Depends=sub\\lib.dll;bin\\lib.dll     (fetched as sub\\lib.dll, placed at bin\\lib.dll)\n"
    "\n"
    "Publish owns *.upd and NAME.<digits>.patch in TREE: it rewrites them and deletes those\n"
    "that no file stands for.  Patches not smaller than their file are dropped.\n"
    "See docs/publishing.md.\n";

}  // namespace

// Later arguments are not looked at once one is refused or help is asked for. Publish runs only
// after the whole command line has been read.
int RunPublish(std::span<const std::string_view> args) {
  TPublishOptions options;
  bool quiet = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the value from the next argument and moves i past it, so the loop does not read it as
    // TREE. "--previous=DIR" in one argument is not understood.
    auto value = [&](std::string_view option) -> std::optional<std::string> {
      if (a == option) {
        if (i + 1 < args.size()) return std::string(args[++i]);
        std::fprintf(stderr, "tillkit publish: %.*s needs a value\n",
                     static_cast<int>(option.size()), option.data());
        return std::nullopt;
      }
      return std::nullopt;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kPublishHelp, stdout);
      return kExitOk;
    } else if (a == "-q" || a == "--quiet") {
      quiet = true;
    } else if (a == "--no-verify") {
      options.verify = false;
    } else if (a == "--previous" || a == "--manifest") {
      const std::optional<std::string> v = value(a);
      if (!v) return kExitUsage;
      if (a == "--previous") {
        options.previous.push_back(*v);
      } else {
        // A second --manifest replaces the first, while --previous adds up.
        options.manifest = *v;
      }
    } else if (!a.empty() && a.front() == '-') {
      std::fprintf(stderr, "tillkit publish: unknown option %.*s (see --help)\n",
                   static_cast<int>(a.size()), a.data());
      return kExitUsage;
    } else if (options.tree.empty()) {
      options.tree = std::string(a);
    } else {
      std::fprintf(stderr, "tillkit publish: one TREE only (see --help)\n");
      return kExitUsage;
    }
  }
  if (options.tree.empty()) {
    std::fputs(kPublishHelp, stderr);
    return kExitUsage;
  }
  try {
    const TPublishResult r = Publish(options, quiet ? nullptr : stdout);
    if (!quiet) std::printf("published %zu file(s) in %s\n", r.files.size(), options.tree.c_str());
    return kExitOk;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tillkit publish: %s\n", e.what());
    // An output that would overwrite an input comes from the paths the user chose, so it counts as
    // a usage error; other exceptions give kExitFailure.
    return dynamic_cast<const EOutputIsInput*>(&e) != nullptr ? kExitUsage : kExitFailure;
  }
}

}  // namespace till::tillkit
