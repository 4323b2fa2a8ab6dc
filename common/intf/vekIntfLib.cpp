// One interface library: where its file is, its refresh through the module loader, the index
// load, entry lookup, the bodies and the reload after the file watcher saw a change.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "common/util/FilesCache.h"
#include "common/loader/dmupd.h"
#include "common/intf/vekFileWatcher.h"
#include "common/intf/vekIntf.h"
#include "common/intf/vekIntfIndex.h"
#include "common/intf/vekIntfPrivate.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/resource.h"
#include "platform/system.h"

namespace till {

// ---- lock and body guards -------------------------------------------------------------------

TVEKInterfaceLib::TLock::TLock(TVEKInterfaceLib& library) {
  // The registry's mutex is taken before the library's own, and each thread that needs both must
  // keep this order or two threads could wait on each other. Both mutexes are recursive, so a
  // method that holds a TLock may call another that takes one, as OpenLibrary does with LoadIndex.
  if (library.registry_ != nullptr) {
    registry_ = std::unique_lock<std::recursive_mutex>(library.registry_->Mutex());
  }
  own_ = std::unique_lock<std::recursive_mutex>(library.mutex_);
}

// group_ is declared before stream_, so it is already set when OpenBody reads it. When OpenBody
// throws, the destructor does not run, which is why OpenBody takes back its own open count on
// failure.
TVEKInterfaceLib::TBody::TBody(TVEKInterfaceLib& library, std::string group)
    : library_(library), group_(std::move(group)), stream_(library.OpenBody(group_)) {}

TVEKInterfaceLib::TBody::~TBody() { library_.CloseBody(group_, std::move(stream_)); }

// The pointer must be the same TVEKInterfaceLib* that was given to AddWatch. The watch is removed
// by path, this function and that pointer together.
void NoteLibraryChange(TFileWatcher&, void* library) {
  static_cast<TVEKInterfaceLib*>(library)->NoteChange();
}

// ---- paths ----------------------------------------------------------------------------------

namespace {

bool HasFolder(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return plat::IsPathDelimiter(c); });
}

// The file name without folder and extension.
std::string BaseName(const std::string& path) {
  std::string name = plat::ExtractFileName(path);
  const std::string ext = plat::ExtractFileExt(name);
  // The extension includes its dot, so "sample.vek" loses four characters and becomes "sample".
  name.resize(name.size() - ext.size());
  return name;
}

// file_name looked for in the current directory and then in every folder of PATH, as the
// system's search path has it; empty when not found.
std::string SearchPathFor(const std::string& file_name) {
  // The current directory goes in first, so a copy there wins over one in a PATH folder.
  std::vector<std::string> folders;
  try {
    folders.push_back(plat::CurrentDirectory());
  } catch (const std::exception&) {
    // A current directory that cannot be read is left out.
  }
  if (const char* path = std::getenv("PATH")) {
    const char separator = plat::kPathSep == '\\' ? ';' : ':';
    std::string_view rest(path);
    // Empty parts are passed over: with ':' as separator, "/a::/b" gives "/a" and "/b". The last
    // part has no separator behind it, so substr takes all that is left and the loop ends.
    while (!rest.empty()) {
      const std::size_t end = rest.find(separator);
      const std::string_view folder = rest.substr(0, end);
      if (!folder.empty()) folders.emplace_back(folder);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  for (const std::string& folder : folders) {
    const std::string candidate = plat::JoinPath(folder, file_name);
    if (plat::FileExists(candidate)) return candidate;
  }
  return std::string();
}

// The lookup uses the upper-case form of the name, so "sample" and "Sample" find the same copy. An
// empty name finds none.
std::optional<std::span<const std::uint8_t>> BuiltinCopy(const std::string& library_name) {
  if (library_name.empty()) return std::nullopt;
  return plat::FindBuiltinFile(kBuiltinFileType, UpperAscii(library_name));
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

TVEKInterfaceLib::TVEKInterfaceLib(TVEKInterfaces* registry)
    : registry_(registry), file_cache_(std::make_unique<TReadFileCache>(false)) {}

// The watch goes first, because it holds a raw pointer to this library. The entries are then
// marked, so that each one's destructor can tell that the whole library is going.
TVEKInterfaceLib::~TVEKInterfaceLib() {
  StopWatching();
  for (auto& [key, entry] : entries_) entry->destroying_ = true;
}

// Without a registry there is no refresh through the loader, no built-in copy and no file watch:
// the library is read from disk alone.
std::unique_ptr<TVEKInterfaceLib> TVEKInterfaceLib::OpenPath(const std::string& path) {
  auto library = std::make_unique<TVEKInterfaceLib>(nullptr);
  library->OpenLibrary(path);
  return library;
}

std::unique_ptr<TVEKInterfaceLib> TVEKInterfaceLib::OpenImage(const std::string& name,
                                                                std::string bytes) {
  auto library = std::make_unique<TVEKInterfaceLib>(nullptr);
  library->image_ = std::move(bytes);
  // This must be set before LoadIndex, since OpenBody looks at it to serve image_ instead of a
  // file. It also keeps ReloadIfChanged from replacing the index. Streams only view image_, so its
  // bytes must stay unchanged while one is open.
  library->image_fixed_ = true;
  library->requested_name_ = name;
  library->name_ = name;
  library->file_path_ = name;
  library->LoadIndex();
  return library;
}

// ---- opening --------------------------------------------------------------------------------

std::string BareLibraryName(const std::string& name) {
  // A name with a folder is kept whole, extension included, as ResolvePath uses it unchanged.
  // Otherwise "SAMPLE.VEK" becomes "SAMPLE"; the sizeof counts the terminating zero, hence the
  // minus one.
  if (HasFolder(name) || !EndsWithText(name, kLibraryExt)) return name;
  return name.substr(0, name.size() - (sizeof(kLibraryExt) - 1));
}

void TVEKInterfaceLib::OpenLibrary(const std::string& name) {
  const std::string bare = BareLibraryName(name);
  const bool has_folder = HasFolder(bare);
  // Either name means the library is already this one. After opening "/data/sample.vek",
  // requested_name_ is the full path and name_ is "sample", so both forms lead here and only a
  // noted change makes the index load again.
  if (!bare.empty() && (SameTextAscii(bare, requested_name_) || SameTextAscii(bare, name_))) {
    ReloadIfChanged();
    return;
  }

  TLock lock(*this);
  requested_name_ = bare;
  const bool serves_files = registry_ != nullptr && !registry_->ServerEnvironment();
  if (serves_files && !has_folder) {
    // The last argument is resolved before the refresh: it names the copy that would be read if
    // the loader fails, which may lie outside the program folder.
    RefreshFile(bare + kLibraryExt, registry_->ProgramFolder() + bare + kLibraryExt, bare,
                ResolvePath(bare, false));
  }
  // The path is resolved again because the refresh may just have put a file into the program
  // folder, and that one comes before a copy found elsewhere.
  const std::string path = ResolvePath(bare, has_folder);
  if (!SameTextAscii(path, file_path_)) {
    // LoadIndex opens the file through BodyPath, which reads file_path_, so the path and name must
    // be set before it.
    file_path_ = path;
    name_ = BaseName(path);
    LoadIndex();
    AddWatchFor(path);
  }
}

std::string TVEKInterfaceLib::ResolvePath(const std::string& name, bool has_folder) const {
  if (has_folder) return name;
  const std::string folder =
      registry_ != nullptr ? registry_->ProgramFolder() : TCustomLoader::ModuleBaseDir();
  const std::string in_program_folder = folder + name + kLibraryExt;
  if (plat::FileExists(in_program_folder)) return in_program_folder;
  std::string found = SearchPathFor(name + kLibraryExt);
  // When nothing is found the program folder's path is returned all the same, so the error raised
  // on opening names the place where the file was expected.
  return found.empty() ? in_program_folder : found;
}

std::string TVEKInterfaceLib::BodyPath(const std::string& group) const {
  // The index lives in the library file itself, and so do the bodies when single_file_ is set.
  // Otherwise "/data/sample.vek" with group "eventos" gives "/data/sample.eventos.veko".
  // ReadIndexFrom sets single_file_, so paths of groups are right only after the index was read.
  if (group.empty() || single_file_) return file_path_;
  const std::string ext = plat::ExtractFileExt(file_path_);
  return file_path_.substr(0, file_path_.size() - ext.size()) + "." + group + kBodyExt;
}

TCustomLoader& TVEKInterfaceLib::Loader() {
  // The loader is made on first use and kept. registry_ is not tested here: callers reach this
  // only with a registry.
  if (!loader_) loader_ = registry_->MakeLoader();
  return *loader_;
}

void TVEKInterfaceLib::RefreshFile(const std::string& file_name, const std::string& local_path,
                                   const std::string& library_name,
                                   const std::string& read_path) {
  try {
    Loader().LoadFile(file_name, local_path, false);
  } catch (const std::exception& e) {
    // Without a server (or with a server that lacks the file) the till goes on with the copy
    // it has; only a file it has no copy of at all makes the loader's error the caller's.
    if (!plat::FileExists(local_path) && !plat::FileExists(read_path) &&
        !BuiltinCopy(library_name)) {
      // The bare throw keeps the loader's own exception type for the caller.
      throw;
    }
    plat::DebugOutput("vekIntf: " + file_name + " not refreshed: " + e.what());
  }
}

// ---- bodies ---------------------------------------------------------------------------------

std::unique_ptr<TStream> TVEKInterfaceLib::OpenBody(const std::string& group) {
  const bool split = !group.empty() && !single_file_;
  // Only a split body is refreshed here; OpenLibrary has already seen to the library file. The
  // refresh is tried at each opening, before the open count is raised.
  if (split && registry_ != nullptr && !registry_->ServerEnvironment() && !image_fixed_) {
    const std::string file_name = name_ + "." + group + kBodyExt;
    RefreshFile(file_name, registry_->ProgramFolder() + file_name, name_, BodyPath(group));
  }
  // Counted before the file is acquired, so that another body closing meanwhile does not see
  // itself as the last and purge the cache. The outer catch takes the count back.
  open_count_.fetch_add(1);
  try {
    if (image_fixed_) {
      return std::make_unique<TBytesStream>(std::span(
          reinterpret_cast<const std::uint8_t*>(image_.data()), image_.size()));
    }
    if (registry_ != nullptr) {
      // With a registry, a built-in copy wins over the file on disk. It is handed out whole
      // whatever the group, as the image is.
      if (const auto builtin = BuiltinCopy(name_)) return std::make_unique<TBytesStream>(*builtin);
    }
    const std::string path = BodyPath(group);
    if (!plat::FileExists(path)) throw TVEKInterfaceError(kErrCannotAccessFile + path);
    plat::File* file = file_cache_->AcquireFile(path);
    if (file == nullptr) throw TVEKInterfaceError(kErrCannotOpenFile + path);
    try {
      return std::make_unique<TCachedFileStream>(file, path);
    } catch (...) {
      // The stream does not own the handle, so when its constructor throws the handle must be
      // given back here, or the cache would keep counting it as in use.
      file_cache_->Release(path, 0, false);
      throw;
    }
  } catch (...) {
    if (open_count_.fetch_sub(1) == 1) file_cache_->Purge();
    throw;
  }
}

void TVEKInterfaceLib::CloseBody(const std::string&, std::unique_ptr<TStream> stream) {
  if (auto* file = dynamic_cast<TCachedFileStream*>(stream.get())) {
    // The handle is released while the stream still exists, because the path comes from it.
    // Streams over memory fail the cast and have nothing to release.
    file_cache_->Release(file->Path(), 0, false);
  }
  stream.reset();
  // fetch_sub returns the count before the subtraction, so 1 means this was the last open body.
  if (open_count_.fetch_sub(1) == 1) file_cache_->Purge();
}

// ---- the index ------------------------------------------------------------------------------

void TVEKInterfaceLib::ClearEntries() {
  // All entries are marked before the first is destroyed. own_extensions_ holds raw pointers into
  // entries_ and is therefore emptied before it.
  for (auto& [key, entry] : entries_) entry->destroying_ = true;
  own_extensions_.clear();
  entries_.clear();
  descriptor_names_.clear();
}

void TVEKInterfaceLib::Renumber() {
  std::int32_t position = 0;
  // Positions follow the iteration order of entries_, the same order in which Entries() lists
  // them.
  for (auto& [key, entry] : entries_) entry->list_position_ = position++;
}

void TVEKInterfaceLib::LoadIndex() {
  TLock lock(*this);
  // While this is set AddEntry does not renumber, so a load numbers the entries once at the end
  // instead of once per entry.
  loading_ = true;
  // Whether the entries went: a file that cannot be opened leaves the library as it was.
  bool cleared = false;
  // The exception is kept rather than thrown at once, so that the numbering, the loading_ flag and
  // the extensions are put in order even after a load that broke off halfway.
  std::exception_ptr failure;
  try {
    // The file is opened before anything is cleared; a failure here leaves the old entries usable.
    TBody body(*this, std::string());
    TStream& file = body.Stream();
    ClearEntries();
    extensions_.Clear();
    extension_libraries_.clear();
    cleared = true;
    // Only a file on disk gives a TCachedFileStream, so this is also true for an image.
    builtin_ = dynamic_cast<TCachedFileStream*>(&file) == nullptr;
    ReadIndexFrom(file);
    // Set last: after a failed read the earlier date stays. ReloadIfChanged compares against this
    // value.
    file_date_ = builtin_ || image_fixed_ ? 0 : FileDateTicks(file_path_);
  } catch (const EReadError&) {
    failure = std::make_exception_ptr(DamagedFile(file_path_, kErrTruncatedHeader));
  } catch (...) {
    failure = std::current_exception();
  }
  Renumber();
  loading_ = false;
  if (cleared) {
    try {
      RegisterExtensions();
    } catch (...) {
      // An earlier failure from reading the index takes precedence over this one.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TVEKInterfaceLib::ReadIndexFrom(TStream& file) {
  const std::int64_t size = file.Size();
  // An empty file is a library without entries, not a damaged one.
  if (size == 0) return;
  if (size < static_cast<std::int64_t>(kIntfHeaderSize)) {
    throw DamagedFile(file_path_, kErrTruncatedHeader);
  }
  std::uint8_t head[kIntfHeaderSize];
  file.SetPosition(0);
  file.ReadBuffer(head, static_cast<std::int32_t>(kIntfHeaderSize));
  const TIntfFileHeader header = DecodeIntfHeader(head);
  if (header.format_version < 1) throw DamagedFile(file_path_, kErrBadFormatTag);
  format_version_ = header.format_version;
  single_file_ = header.single_file;

  std::unique_ptr<TVEKIntfIndex> index = NewIntfIndex(IndexVersionForFormat(format_version_), 0);
  index->ReadIndex(file);
  index->RequireEntries(header.entry_count);
  index_version_ = index->IndexVersion();

  for (std::int32_t i = 0; i < header.entry_count; ++i) {
    TIndexInfo info;
    index->GetEntry(i, info);
    // Files older than kFirstSkippingVersion may carry the flag too, but there it does not leave
    // the entry out.
    if (info.skip_flag != 0 && format_version_ >= kFirstSkippingVersion) continue;
    // The last dot divides the name: "a.b.c" is method "c" of group "a.b". Without a dot the group
    // is empty and AddEntry stores ".c", the same form FindEntry builds for an empty group.
    const std::size_t dot = info.name.rfind('.');
    const std::string group = dot == std::string::npos ? std::string() : info.name.substr(0, dot);
    const std::string method = dot == std::string::npos ? info.name : info.name.substr(dot + 1);
    TVEKInterface& entry = AddEntry(group, method);
    entry.offset_ = info.offset;
    entry.skip_flag_ = info.skip_flag;
    entry.extension_target_ = info.ext_target;
    entry.type_id_ = info.TypeId;
    entry.extension_mode_ = info.ext_mode;
    entry.kind_ = info.kind;
    entry.local_ = false;
    // emplace keeps the first descriptor of a group; later ones do not replace it.
    if (entry.kind_ == kKindDescriptor) descriptor_names_.emplace(IntfKey(group), entry.name_);
    if (!entry.extension_target_.empty() && entry.extension_mode_ == kExtendAddQualified) {
      own_extensions_.push_back(&entry);
    }
  }
}

TVEKInterface& TVEKInterfaceLib::AddEntry(const std::string& group, const std::string& method) {
  TLock lock(*this);
  std::string name = group + "." + method;
  std::string key = IntfKey(name);
  if (entries_.count(key) != 0) throw std::runtime_error(kErrDuplicatedInterface + name);
  auto entry = std::make_unique<TVEKInterface>(*this, std::move(name));
  // Taken before the pointer moves into the map. The entry itself stays where it is, so this
  // reference and the pointers in own_extensions_ hold until ClearEntries.
  TVEKInterface& added = *entry;
  entries_.emplace(std::move(key), std::move(entry));
  if (!loading_) Renumber();
  return added;
}

TVEKInterface* TVEKInterfaceLib::FindKey(std::string_view group_dot_method) const {
  const auto it = entries_.find(IntfKey(group_dot_method));
  return it == entries_.end() ? nullptr : it->second.get();
}

TVEKInterface& TVEKInterfaceLib::FindEntry(const std::string& name) {
  const TIntfName parts = SplitIntfName(name);
  // This comes before the lookup because it may load another index and destroy the present
  // entries. A name without a library part searches what is loaded, with no check for changes.
  if (!parts.library.empty()) OpenLibrary(parts.library);
  TLock lock(*this);
  const std::string key = parts.group + "." + parts.method;
  TVEKInterface* entry = FindKey(key);
  if (entry == nullptr) throw TVEKInterfaceError(kErrInterfaceNotFound + key);
  entry->last_access_ = plat::TickCount();
  return *entry;
}

std::vector<TVEKInterface*> TVEKInterfaceLib::Entries() const {
  std::vector<TVEKInterface*> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(entry.get());
  return out;
}

std::string TVEKInterfaceLib::DescriptorName(std::string_view group) const {
  const auto it = descriptor_names_.find(IntfKey(group));
  return it == descriptor_names_.end() ? std::string() : it->second;
}

// ---- watching and reloading -----------------------------------------------------------------

void TVEKInterfaceLib::AddWatchFor(const std::string& path) {
  if (registry_ == nullptr || !registry_->WatchFiles()) return;
  try {
    if (!watching_) {
      AcquireWatcher();
      // watching_ is set only after AcquireWatcher returned, so StopWatching releases the watcher
      // just when it was acquired. Later calls keep the watcher and move the watch to the new
      // path.
      watching_ = true;
    } else if (!watched_path_.empty()) {
      till::RemoveWatch(watched_path_, &NoteLibraryChange, this);
      watched_path_.clear();
    }
    // The path is remembered only when the watch was accepted, so RemoveWatch is called just for
    // watches that exist.
    if (till::AddWatch(path, &NoteLibraryChange, this)) watched_path_ = path;
  } catch (const std::exception& e) {
    // The library works without a watcher; it only misses replacements of its file.
    plat::DebugOutput(std::string("vekIntf: cannot watch ") + path + ": " + e.what());
  }
}

void TVEKInterfaceLib::StopWatching() {
  if (!watching_) return;
  if (!watched_path_.empty()) till::RemoveWatch(watched_path_, &NoteLibraryChange, this);
  watched_path_.clear();
  watching_ = false;
  ReleaseWatcher();
}

void TVEKInterfaceLib::ReloadIfChanged() {
  // Taking the whole count at once turns several notices into a single reload.
  if (change_count_.exchange(0) <= 0) return;
  if (image_fixed_) return;
  const std::uint32_t wait_ms = registry_ != nullptr ? registry_->ReloadWaitMs() : kReloadWaitMs;
  const std::uint32_t start = plat::TickCount();
  // A file being replaced can be missing for a moment. The wait comes before this method takes its
  // lock.
  while (!plat::FileExists(file_path_)) {
    if (plat::TickCount() - start >= wait_ms) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kReloadPollMs));
  }

  TLock lock(*this);
  if (busy_ > 0) {
    // An entry of this library is loading (an inheritance or extension lookup came back
    // here): the reload waits for the next lookup.
    change_count_.fetch_add(1);
    return;
  }
  // Cached handles may still refer to the replaced file, so they are dropped before LoadIndex
  // opens it again.
  file_cache_->Purge();
  const std::int64_t date = FileDateTicks(file_path_);
  const std::optional<std::int64_t> size = plat::FileSize(file_path_);
  // Any other date counts, an older one too. An empty or unreadable file is not loaded, and the
  // present index stays.
  if (date != file_date_ && size && *size > 0) {
    LoadIndex();
    // Called with the locks still held and only after a load that succeeded, since LoadIndex
    // throws otherwise.
    if (registry_ != nullptr && registry_->OnReload) registry_->OnReload(*this);
  }
}

}  // namespace till
