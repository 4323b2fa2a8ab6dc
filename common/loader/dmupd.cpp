// The update algorithm of the module loader: descriptors, the update cache, the decision,
// patches, dependencies and post actions.  Downloads are in dmupd_download.cpp, the transfer
// over the package protocol in dmupd_vek.cpp.
#include "common/loader/dmupd.h"
#include "common/base/coding.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/loader/HBCrc.h"
#include "common/loader/aDiff.h"
#include "common/loader/pathnames.h"
#include "common/loader/procctrl.h"
#include "common/data/substre.h"
#include "common/loader/unzip.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/library.h"
#include "platform/namedmutex.h"
#include "platform/process.h"
#include "platform/text.h"

namespace till {

namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A name from a descriptor that starts with two backslashes names a server file outside the
// served "apps" folder; locally only the rest of it counts.
std::string_view LocalPart(std::string_view name) {
  if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') return name.substr(2);
  return name;
}

// The checked relative path with the platform's separators and without empty or "." parts.
// Throws ELoaderError kErrUnsafePath + shown for a name CheckRelativeName refuses.
std::string RequireSafe(std::string_view path, std::string_view shown) {
  const TRelativeName checked = CheckRelativeName(path);
  if (checked.verdict != TNameVerdict::kOk) {
    throw ELoaderError(kErrUnsafePath + std::string(shown));
  }
  std::string native;
  for (const std::string& part : checked.parts) {
    if (!native.empty()) native += plat::kPathSep;
    native += part;
  }
  return native;
}

// Whether the target path holds kNoDescriptorMarker, in any letter case: Windows names the
// same file in every case.
bool HoldsNoDescriptorMarker(const std::string& target) {
  return plat::UpperAscii(target).find(plat::UpperAscii(kNoDescriptorMarker)) != std::string::npos;
}

// Releases the update mutex on every path out of UpdateFile.
class TMutexOwnership {
 public:
  explicit TMutexOwnership(plat::TNamedMutex& mutex) : mutex_(mutex) {}
  ~TMutexOwnership() { mutex_.Release(); }
  TMutexOwnership(const TMutexOwnership&) = delete;
  TMutexOwnership& operator=(const TMutexOwnership&) = delete;

 private:
  plat::TNamedMutex& mutex_;
};

plat::File OpenForReading(const std::string& path) {
  plat::FileOpenOptions options;
  options.access = plat::FileAccess::kRead;
  options.share = plat::kShareRead;
  options.disposition = plat::FileDisposition::kOpenExisting;
  return plat::File::Open(path, options);
}

plat::File CreateEmpty(const std::string& path) {
  plat::FileOpenOptions options;
  options.access = plat::FileAccess::kReadWrite;
  options.share = plat::kShareRead;
  options.disposition = plat::FileDisposition::kCreateAlways;
  options.executable = true;  // the file it becomes may be a program
  return plat::File::Open(path, options);
}

// Replaces the file at path by one holding bytes: written beside it, flushed, then renamed
// over it.
// Throws plat::EOSError; the file stays as it was then.
void ReplaceFileContent(const std::string& path, const std::string& bytes) {
  const std::string temp = path + kVerifiedSuffix;
  try {
    plat::File file = CreateEmpty(temp);
    for (std::size_t done = 0; done < bytes.size();) {
      const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 20);
      file.Write(bytes.data() + done, static_cast<std::int32_t>(chunk));
      done += chunk;
    }
    file.Flush();
    file.Close();
  } catch (...) {
    plat::RemoveFile(temp);
    throw;
  }
  if (!plat::TryRenameReplaceDurably(temp, path)) {
    plat::RemoveFile(temp);
    throw plat::EOSError("Replacing the file failed for \"" + path + "\"");
  }
}

}  // namespace

// ---- names ----------------------------------------------------------------------------------

std::string EscapeCacheName(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == ':' || c == '\\') {
      out += '_';
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeMutexName(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '.' || c == ':' || c == '\\') {
      out += '_';
    } else if (c == '_') {
      out += "__";
    } else {
      out += AsciiUpper(c);
    }
  }
  return out;
}

std::string RemoteFileName(std::string_view file_name) {
  if (file_name.size() >= 2 && file_name[0] == '\\' && file_name[1] == '\\') {
    return kRemoteRootPrefix + std::string(file_name.substr(2));
  }
  return kRemotePrefix + std::string(file_name);
}

bool IsSafeRelativePath(std::string_view path) {
  return CheckRelativeName(path).verdict == TNameVerdict::kOk;
}

bool PatchHeaderMatches(std::span<const std::uint8_t> head, std::uint32_t checksum) {
  if (head.size() < static_cast<std::size_t>(kPatchHeaderSize)) return false;
  std::string signature;
  for (std::int32_t i = 0; i < kPatchSignatureField && head[i] != 0; ++i) {
    signature += static_cast<char>(head[i]);
  }
  if (signature != kPatchSignature) return false;
  return DecodeFixed32(head.data() + kPatchChecksumOffset) == checksum;
}

// ---- TCustomLoader --------------------------------------------------------------------------

const std::string& TCustomLoader::ModuleBaseDir() {
  static const std::string dir = plat::IncludeTrailingPathDelimiter(plat::ExecutableDir());
  return dir;
}

TCustomLoader::TCustomLoader() : base_dir_(ModuleBaseDir()) {}

TCustomLoader::~TCustomLoader() {
  if (loaded_) {
    loaded_ = false;
    try {
      DoUnload();
    } catch (...) {
      // A destructor never throws.
    }
  }
}

void TCustomLoader::SetBaseDir(std::string folder) {
  base_dir_ = plat::IncludeTrailingPathDelimiter(folder);
}

void TCustomLoader::DoUnload() {
  if (OnUnload) OnUnload(*this);
}

void TCustomLoader::DoLoaded() {
  if (OnLoaded) OnLoaded(*this);
}

void TCustomLoader::DoProgress(const std::string& text, std::int32_t percent) {
  if (OnProgress) OnProgress(*this, text, percent);
}

TLoadResult TCustomLoader::Load(const std::string& file_name, const std::string& local_path,
                                bool force) {
  file_name_ = file_name;
  local_path_ = local_path;
  cancelled_ = false;
  const TLoadResult result = LoadModule(file_name, local_path, force);
  result_path_ = result.path;
  DoLoaded();
  return {result_path_, result.updated};
}

std::string TCustomLoader::LoadFile(const std::string& file_name, const std::string& local_path,
                                    bool force) {
  return Load(file_name, local_path, force).path;
}

TLoadResult TCustomLoader::LoadModule(const std::string& file_name, const std::string& local_path,
                                      bool force) {
  connect_error_.clear();
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    try {
      Connect();
      connect_error_.clear();
      break;
    } catch (const std::exception& e) {
      // Without a connection every transfer fails at once and counts as a failed attempt.
      connect_error_ = e.what();
      if (attempt < kConnectAttempts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(connect_retry_ms_));
      }
    }
  }
  struct TDisconnectOnExit {
    TCustomLoader& loader;
    ~TDisconnectOnExit() {
      try {
        loader.Disconnect();
      } catch (...) {
      }
    }
  } disconnect{*this};

  // The dependency list comes from the module's cached descriptor.  Without a local path the
  // module's own name names the cache file, the one NeedsUpdate refreshes for it too.
  const std::string cache_name = local_path.empty() ? file_name : plat::ExtractFileName(local_path);
  const std::vector<std::string> entries =
      OpenDescriptor(file_name, cache_name, true, std::string()).dependencies;

  // Every entry is checked before any is updated, so a hostile one writes nothing.
  struct TDependency {
    std::string name;
    std::string local_path;
  };
  std::vector<TDependency> dependencies;
  for (const std::string& entry : entries) {
    const TDependencyEntry parsed = TDependencyEntry::Parse(entry);
    TDependency d;
    d.name = parsed.name;
    if (!parsed.local) {
      RequireSafe(d.name, entry);
    } else {
      RequireSafe(LocalPart(d.name), entry);
      d.local_path = base_dir_ + RequireSafe(*parsed.local, entry);
    }
    dependencies.push_back(std::move(d));
  }
  for (const TDependency& d : dependencies) UpdateDependency(d.name, d.local_path, force);

  // A name the module file itself adds below is run by a later load on this loader.
  for (const std::string& path : exec_list_) RunAndWait(path);

  return UpdateFile(file_name, local_path, force);
}

std::string TCustomLoader::TargetPath(const std::string& file_name,
                                      const std::string& local_path) const {
  if (!local_path.empty()) {
    RequireSafe(LocalPart(file_name), file_name);
    return local_path;
  }
  return base_dir_ + RequireSafe(file_name, file_name);
}

std::string TCustomLoader::CacheFile(const std::string& cache_name) const {
  return base_dir_ + kUpdCacheFolder + plat::kPathSep + EscapeCacheName(DescriptorName(cache_name));
}

std::string TCustomLoader::InstalledDescriptor(const std::string& file_name) const {
  return base_dir_ + DescriptorName(plat::NativeSeparators(LocalPart(file_name)));
}

TLoadResult TCustomLoader::UpdateFile(const std::string& file_name, const std::string& local_path,
                                      bool force) {
  const std::string target = TargetPath(file_name, local_path);

  std::optional<plat::TNamedMutex> mutex;
  try {
    mutex.emplace(kMutexPrefix + EscapeMutexName(target));
  } catch (const plat::EOSError&) {
    throw ELoaderError(kErrWaitingForUpdate + file_name);
  }
  const plat::MutexWait wait = mutex->Wait(mutex_wait_ms_);
  // An abandoned mutex was held by a loader that died mid-update.  Files are only ever
  // replaced by a rename of a complete copy, so what it left is a resumable ".~tmp" file and
  // an intact target: the update goes on.
  if (wait != plat::MutexWait::kAcquired && wait != plat::MutexWait::kAbandoned) {
    throw ELoaderError(kErrWaitingForUpdate + file_name);
  }
  TMutexOwnership owned(*mutex);

  const TUpdateCheck check = NeedsUpdate(file_name, local_path);
  if (!check.out_of_date && !force) return {target, false};

  bool patched = false;
  if (!check.patch_name.empty()) {
    RequireSafe(check.patch_name, check.patch_name);
    patched = ApplyPatchFile(check.patch_name, target, check.server_checksum);
  }
  if (!patched) {
    // A missing file is fetched unverified, but the descriptor still says whether the
    // version has content: an empty answer then fails as it does for a verified one.
    const std::uint32_t announced =
        check.descriptor ? TUpdDescriptor::Decode(*check.descriptor).checksum : 0;
    DownloadFile(file_name, target, check.server_checksum,
                 announced != 0 && announced != kEmptyChecksum);
  }

  // Such a file never gets an installed descriptor and is fetched again by every load.  The
  // descriptor stored is the one read for the decision, never the cache file as it is now: a
  // process refreshing the cache meanwhile (under the descriptor's own mutex) may have put
  // another version's descriptor there.
  const bool keep_descriptor = !HoldsNoDescriptorMarker(target) && check.descriptor;
  // The post actions are those of the descriptor being installed (without one, of the
  // installed descriptor as it stands).
  const TUpdFlags flags = keep_descriptor
                              ? TUpdDescriptor::Decode(*check.descriptor).flags
                              : OpenDescriptor(file_name, std::string(), false, local_path).flags;
  // An archive counts as installed only once all its entries are in place: its descriptor
  // follows the extraction, so a failed one is tried again by the next load.
  if (keep_descriptor && !flags.is_unzip) StoreDescriptor(file_name, *check.descriptor);
  RunPostActions(file_name, local_path, flags);
  if (keep_descriptor && flags.is_unzip) StoreDescriptor(file_name, *check.descriptor);
  return {target, true};
}

std::string TCustomLoader::UpdateDependency(const std::string& file_name,
                                            const std::string& local_path, bool force) {
  return UpdateFile(file_name, local_path, force).path;
}

bool TCustomLoader::ApplyPatchFile(const std::string& patch_name, const std::string& target,
                                   std::uint32_t server_checksum) {
  const std::string patch_path = base_dir_ + RequireSafe(patch_name, patch_name);
  const std::string output_path = target + kPatchOutSuffix;
  try {
    DownloadFile(patch_name, patch_path, 0);
    if (!plat::FileExists(patch_path)) return false;
    {
      THandleStream patch(OpenForReading(patch_path));
      std::array<std::uint8_t, kPatchHeaderSize> head{};
      if (patch.Read(head.data(), kPatchHeaderSize) != kPatchHeaderSize ||
          !PatchHeaderMatches(head, server_checksum)) {
        return false;
      }
      THandleStream old_file(OpenForReading(target));
      THandleStream output(CreateEmpty(output_path));
      ApplyPatch(patch, old_file, output);
      // The blocks carry their own CRCs; the whole result must also be the version the
      // descriptor announces before it replaces anything.
      output.SetPosition(0);
      if (StreamChecksum(output) != server_checksum) throw EPatchError(kErrCRC);
      output.Flush();
    }  // every handle is closed before the rename
    if (plat::TryRenameReplaceDurably(output_path, target)) return true;
  } catch (const std::exception&) {
  }
  // The whole file is fetched instead.
  plat::RemoveFile(output_path);
  return false;
}

TUpdateCheck TCustomLoader::NeedsUpdate(const std::string& file_name,
                                        const std::string& local_path) {
  TUpdateCheck check;
  if (IsDescriptorName(file_name)) {
    const std::string path = TargetPath(file_name, local_path);
    const std::optional<plat::TFileTime> changed = plat::FileWriteTime(path);
    if (!changed) {
      check.out_of_date = true;
      return check;
    }
    const auto age = std::chrono::system_clock::now() - *changed;
    check.out_of_date = age > kDescriptorFreshness || age < -kDescriptorFreshness;
    return check;
  }

  if (!plat::FileExists(TargetPath(file_name, local_path))) {
    // Fetched whole; with no installed version there is nothing to compare the server's
    // checksum with.
    check.descriptor = CachedDescriptor(file_name, file_name);
    check.out_of_date = true;
    return check;
  }
  const std::uint32_t old_checksum =
      OpenDescriptor(file_name, std::string(), false, local_path).checksum;
  check.descriptor = CachedDescriptor(file_name, file_name);
  const TUpdDescriptor server = TUpdDescriptor::Decode(check.descriptor.value_or(std::string()));
  check.patch_name = server.PatchFor(old_checksum);
  check.server_checksum = server.checksum;
  check.out_of_date = check.server_checksum != old_checksum;
  return check;
}

TUpdDescriptor TCustomLoader::OpenDescriptor(const std::string& file_name,
                                             const std::string& cache_name, bool cache_mode,
                                             const std::string& local_path) {
  if (cache_mode) {
    return TUpdDescriptor::Decode(CachedDescriptor(file_name, cache_name).value_or(std::string()));
  }
  const std::string installed = InstalledDescriptor(file_name);
  if (!plat::FileExists(TargetPath(file_name, local_path))) plat::RemoveFile(installed);
  return TUpdDescriptor::Decode(ReadDescriptorFile(installed).value_or(std::string()));
}

std::optional<std::string> TCustomLoader::CachedDescriptor(const std::string& file_name,
                                                           const std::string& cache_name) {
  const std::string descriptor_name = DescriptorName(file_name);
  const std::string cache_file = CacheFile(cache_name);
  if (NeedsUpdate(descriptor_name, cache_file).out_of_date) {
    UpdateDependency(descriptor_name, cache_file, true);
  }
  return ReadDescriptorFile(cache_file);
}

void TCustomLoader::StoreDescriptor(const std::string& file_name, const std::string& bytes) {
  const std::string to = InstalledDescriptor(file_name);
  try {
    // A name with folders keeps its descriptor in the same folders below BaseDir.
    ForceDirs(plat::ExtractFileDir(to));
    ReplaceFileContent(to, bytes);
  } catch (const std::exception&) {
    // The next load finds the old descriptor and updates the file again.
  }
}

void TCustomLoader::RunPostActions(const std::string& file_name, const std::string& local_path,
                                   const TUpdFlags& flags) {
  // The actions work on the file just placed, wherever the current directory is.
  const std::string path = TargetPath(file_name, local_path);
  if (flags.is_font) RegisterFont(path);
  if (flags.is_com_obj) RegisterComServer(path);
  if (flags.is_unzip) ExtractArchive(path);
  if (flags.is_instal) RunSilentInstaller(path);
  if (flags.exec_when_upd) exec_list_.push_back(path);
}

void TCustomLoader::ReaderProgress(void* /*sender*/, std::int32_t percent, bool& /*abort*/) {
  if (cancelled_) throw ELoaderError(kErrLoadCancelled);
  try {
    DoProgress(current_name_ + current_suffix_, percent);
  } catch (...) {
    cancelled_ = true;
    throw;
  }
}

// ---- module-level helpers -------------------------------------------------------------------

void TCustomLoader::RegisterFont(const std::string& path) { plat::AddFontResourceNotify(path); }

void TCustomLoader::RegisterComServer(const std::string& path) {
  const std::string folder = plat::ExtractFileDir(path);
  if (folder.empty()) {
    plat::RegisterComServerLibrary(path);
    return;
  }
  // The library's own folder is current while it registers, so that what it loads from there
  // is found; the loader's current directory (where "_new" lives) comes back afterwards.
  const std::string previous = plat::CurrentDirectory();
  if (!plat::ChangeDirectory(folder)) throw ELoaderError("Can not change directory to " + folder);
  struct TRestore {
    const std::string& folder;
    ~TRestore() { plat::ChangeDirectory(folder); }
  } restore{previous};
  plat::RegisterComServerLibrary(path);
}

void TCustomLoader::ExtractArchive(const std::string& path) {
  if (!plat::FileExists(path)) return;
  try {
    InstallArchive(path, plat::ExtractFilePath(path));
  } catch (const std::exception& e) {
    throw ELoaderError(kErrExtractFailed + path + "\r\n" + e.what());
  }
}

void TCustomLoader::RunSilentInstaller(const std::string& path) {
  if (!plat::FileExists(path)) return;
  plat::TProcess installer = plat::ShellStart(
      path, "open", kInstallerArgument, plat::ExtractFileDir(path), plat::ShowMode::kShowNormal);
  if (!installer.IsValid()) return;
  installer.Wait(kInstallerWaitMs);
  // Read (and so checked) but not used: an installer's own result does not fail the load.
  (void)installer.ExitCode();
}

void TCustomLoader::RunAndWait(const std::string& path) {
  if (!plat::FileExists(path)) return;
  TProcess process(path, {}, false);
  process.WaitFor(plat::kWaitInfinite);
}

bool TCustomLoader::ForceDirs(const std::string& folder) {
  if (folder.empty()) throw ELoaderError(kErrCanNotCreateDir);
  std::string dir = folder;
  if (plat::IsPathDelimiter(dir.back())) dir.pop_back();
  if (dir.size() < 3 || plat::FolderExists(dir)) return true;
  const std::string parent = plat::ExtractFileDir(dir);
  if (!parent.empty() && parent != dir) ForceDirs(parent);
  // Another process may have made it meanwhile.
  return plat::CreateFolder(dir) || plat::FolderExists(dir);
}

}  // namespace till
