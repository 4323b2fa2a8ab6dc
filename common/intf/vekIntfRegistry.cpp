// The registry of loaded libraries, the process's registry with its start and stop, and the
// CreateForType factory over it.

#include <mutex>

#include "common/loader/dmupd.h"
#include "common/intf/vekIntf.h"
#include "common/intf/vekIntfPrivate.h"
#include "common/intf/vekServerEnv.h"
#include "platform/fileops.h"
#include "platform/system.h"

namespace till {

// ---- a registry -----------------------------------------------------------------------------

TVEKInterfaces::TVEKInterfaces()
    : program_folder_(TCustomLoader::ModuleBaseDir()),
      server_environment_(InServerEnvironment()) {}

// Goes through Clear so that the libraries are freed last loaded first; the vector's own
// destructor promises no order.
TVEKInterfaces::~TVEKInterfaces() { Clear(); }

// MakeLoader reads the folder each time it creates a TvekLoader, so loaders already made keep the
// base directory they were given.
void TVEKInterfaces::SetProgramFolder(const std::string& folder) {
  program_folder_ = plat::IncludeTrailingPathDelimiter(folder);
}

// A set loader_factory_ replaces the default completely: its loader is returned as it comes,
// without program_folder_ being applied here.
std::unique_ptr<TCustomLoader> TVEKInterfaces::MakeLoader() const {
  if (loader_factory_) return loader_factory_();
  auto loader = std::make_unique<TvekLoader>();
  loader->SetBaseDir(program_folder_);
  return loader;
}

void TVEKInterfaces::Clear() {
  std::lock_guard lock(mutex_);
  // last_ points at an element of libraries_, so it is dropped before the first library is freed.
  last_ = nullptr;
  // The last loaded first: a library may have been opened while another loaded.
  while (!libraries_.empty()) libraries_.pop_back();
}

std::size_t TVEKInterfaces::Count() const {
  std::lock_guard lock(mutex_);
  return libraries_.size();
}

// An index past the end throws std::out_of_range. The lock covers the lookup alone; the reference
// stays usable until Clear, since later loads move the owning pointers and not the libraries.
TVEKInterfaceLib& TVEKInterfaces::Library(std::size_t i) const {
  std::lock_guard lock(mutex_);
  return *libraries_.at(i);
}

namespace {

bool NamesLibrary(const TVEKInterfaceLib& library, const std::string& name) {
  return SameTextAscii(library.Name(), name) || SameTextAscii(library.RequestedName(), name);
}

}  // namespace

TVEKInterfaceLib* TVEKInterfaces::GetLibrary(const std::string& name) {
  // FindEntry and EntryExists already hold this mutex when they get here, so it has to be one the
  // same thread can lock again.
  std::lock_guard lock(mutex_);
  if (name.empty()) return nullptr;
  const std::string bare = BareLibraryName(name);
  if (last_ != nullptr && NamesLibrary(*last_, bare)) return last_;
  for (const auto& library : libraries_) {
    if (NamesLibrary(*library, bare)) {
      last_ = library.get();
      return last_;
    }
  }
  // Checked after the search, so a full registry still finds what it has loaded and refuses new
  // names alone.
  if (libraries_.size() >= kMaxLibraries) throw TVEKInterfaceError(kErrTooManyLibraries + name);
  auto library = std::make_unique<TVEKInterfaceLib>(this);
  // Opened before it is added: if opening throws, libraries_ and last_ do not take up the
  // half-open library, and the next lookup tries again.
  library->OpenLibrary(name);
  libraries_.push_back(std::move(library));
  last_ = libraries_.back().get();
  return last_;
}

TVEKInterfaceLib& TVEKInterfaces::GetLibraryOrFail(const std::string& name) {
  TVEKInterfaceLib* library = GetLibrary(name);
  // GetLibrary returns null for an empty name; a library that cannot be loaded has already thrown
  // there.
  if (library == nullptr) throw TVEKInterfaceError(kErrCouldNotGetItem + name);
  return *library;
}

TVEKInterface& TVEKInterfaces::FindEntry(const std::string& full_name) {
  std::lock_guard lock(mutex_);
  return GetLibraryOrFail(SplitIntfName(full_name).library).FindEntry(full_name);
}

// Loads the library if it is not loaded yet. Any failure on the way, such as a missing file,
// counts as "does not exist".
bool TVEKInterfaces::EntryExists(const std::string& full_name) {
  try {
    std::lock_guard lock(mutex_);
    const TIntfName name = SplitIntfName(full_name);
    TVEKInterfaceLib* library = GetLibrary(name.library);
    return library != nullptr && library->FindKey(name.group + "." + name.method) != nullptr;
  } catch (...) {
    return false;
  }
}

// ---- the process's registry -----------------------------------------------------------------

namespace {

// The process's registry and the lock it is made under.  Made on first use; its destructor
// stops the interface module at the end of the program unless StopInterfaces ran before.
struct TProcessRegistry {
  ~TProcessRegistry() { Stop(); }

  // Frees the registry; a failure is shown in a message box (the program is ending).
  void Stop() {
    std::lock_guard lock(mutex);
    if (!registry) return;
    // Uninstalled first, because CreateTypeDefs calls Instance, which would make a registry anew.
    InstallTypeDefsFactory(nullptr);
    try {
      registry->Clear();
    } catch (...) {
      plat::ShowMessageBox(kErrFreeingInterfaces, "");
    }
    // Reached after a failed Clear too, so a later Instance starts with a new registry.
    registry.reset();
  }

  std::mutex mutex;
  std::unique_ptr<TVEKInterfaces> registry;
};

TProcessRegistry& ProcessRegistry() {
  static TProcessRegistry process;
  return process;
}

}  // namespace

TVEKInterfaces& TVEKInterfaces::Instance() {
  TProcessRegistry& process = ProcessRegistry();
  std::lock_guard lock(process.mutex);
  if (!process.registry) {
    process.registry = std::make_unique<TVEKInterfaces>();
    // Installed together with the registry, so CreateForType works from the first Instance call
    // until Stop.
    InstallTypeDefsFactory(&CreateTypeDefs);
  }
  return *process.registry;
}

void StartInterfaces() { TVEKInterfaces::Instance(); }

void StopInterfaces() { ProcessRegistry().Stop(); }

std::unique_ptr<TVEKSymbolDefs> CreateTypeDefs(const std::string& type_name, bool use_extensions,
                                               std::uint8_t kind) {
  TVEKInterfaces& registry = TVEKInterfaces::Instance();
  // Held from the lookup to the end of the copy, so that a reload by another thread cannot replace
  // the entry in between.
  std::lock_guard lock(registry.Mutex());
  TVEKInterface& entry = registry.FindEntry(type_name);
  entry.SetUseExtensions(use_extensions);
  return EntryDefs(entry, kind);
}

std::unique_ptr<TVEKSymbolDefs> EntryDefs(TVEKInterface& entry, std::uint8_t kind) {
  auto defs = std::make_unique<TVEKSymbolDefs>(kind);
  defs->SetFormatVersion(static_cast<std::uint16_t>(entry.Library().FormatVersion()));
  defs->AssignDefs(kind == kKindResult ? static_cast<TVEKCustomSymbolDefs&>(entry.ResultDefs())
                                       : entry.ParamDefs());
  // AssignDefs has brought both names by now: "eventos.lista_vendas" of the library "sample"
  // becomes "sample.eventos.lista_vendas".
  defs->SetFullName(QualifyName(defs->FullName(), defs->LibraryName()));
  return defs;
}

}  // namespace till
