// One entry of an interface library: the lazy header and definition loads, the merging of
// extensions, and the definition lists that answer from their entry.

#include <string>
#include <vector>

#include "common/intf/vekIntf.h"
#include "common/intf/vekIntfPrivate.h"
#include "common/data/vekMergeDefs.h"
#include "platform/system.h"

namespace till {

// ---- the definition lists of an entry -------------------------------------------------------

TVEKInterfaceSymbolDefs::TVEKInterfaceSymbolDefs(TVEKInterface& entry, std::uint8_t kind)
    : TVEKCustomSymbolDefs(kind), entry_(entry) {}

std::string TVEKInterfaceSymbolDefs::FullName() const { return entry_.FullName(); }

std::string TVEKInterfaceSymbolDefs::LibraryName() const { return entry_.Library().Name(); }

std::uint16_t TVEKInterfaceSymbolDefs::TypeId() const { return entry_.TypeId(); }

std::uint8_t TVEKInterfaceSymbolDefs::EntryFlags() const { return entry_.Kind(); }

std::string TVEKInterfaceSymbolDefs::Caption() const {
  if (Kind() == kKindResult) {
    const std::string& caption = entry_.Caption();
    if (!caption.empty()) return caption;
  }
  return FullName();
}

// ---- the entry ------------------------------------------------------------------------------

TVEKInterface::TVEKInterface(TVEKInterfaceLib& library, std::string name)
    : library_(library), name_(std::move(name)) {}

TVEKInterface::~TVEKInterface() { destroying_ = true; }

std::string TVEKInterface::Group() const {
  const std::size_t dot = name_.rfind('.');
  return dot == std::string::npos ? std::string() : name_.substr(0, dot);
}

std::string TVEKInterface::Method() const {
  const std::size_t dot = name_.rfind('.');
  return dot == std::string::npos ? name_ : name_.substr(dot + 1);
}

std::string TVEKInterface::FullName() const { return library_.Name() + "." + name_; }

std::uint16_t TVEKInterface::TypeId() {
  if (library_.IndexVersion() == 1) LoadHeader();
  return type_id_;
}

const std::string& TVEKInterface::Caption() {
  LoadHeader();
  return caption_;
}

TVEKInterfaceSymbolDefs& TVEKInterface::ResultDefs() {
  LoadDefinitions();
  EnsureLists();
  return *result_defs_;
}

TVEKInterfaceSymbolDefs& TVEKInterface::ParamDefs() {
  LoadDefinitions();
  EnsureLists();
  return *param_defs_;
}

void TVEKInterface::EnsureLists() {
  if (!result_defs_) result_defs_ = std::make_unique<TVEKInterfaceSymbolDefs>(*this, kKindResult);
  if (!param_defs_) param_defs_ = std::make_unique<TVEKInterfaceSymbolDefs>(*this, kKindRecord);
  for (TVEKInterfaceSymbolDefs* defs : {result_defs_.get(), param_defs_.get()}) {
    defs->SetTypeId(type_id_);
    defs->SetLibraryName(library_.Name());
    defs->SetFullName(FullName());
    defs->SetEntryFlags(kind_);
    defs->SetFormatVersion(static_cast<std::uint16_t>(library_.FormatVersion()));
    defs->SetCaption(caption_);
  }
}

void TVEKInterface::ReadHeaderFrom(TStream& body) {
  const std::string& file = library_.FilePath();
  const int version = library_.FormatVersion();
  const std::int64_t size = body.Size();
  // The smallest header is a few bytes long; an offset that leaves less is outside the file.
  if (std::int64_t{offset_} + 2 > size) throw DamagedFile(file, kErrOffsetOutsideFile);
  body.SetPosition(offset_);
  TIntfEntryHeader h;
  if (version < kFirstChunkedVersion) {
    h = ReadEntryHeader(body, version, file);
    definitions_position_ = body.Position();
  } else {
    ExpandChunkSequence(body, library_.expanded_, library_.chunk_buffer_, file);
    definitions_position_ = body.Position();
    h = ReadEntryHeader(library_.expanded_, version, file);
  }
  if (IntfKey(h.full_name) != IntfKey(name_)) throw DamagedFile(file, kErrEntryNameMismatch);

  result_count_ = h.result_count;
  param_count_ = h.param_count;
  group_count_ = h.group_count;
  if (version > 2) kind_ = h.kind;
  // A version-2 index carries the type identifier; a version-1 index leaves it to the header.
  if (library_.IndexVersion() == 1 && h.type_id) type_id_ = *h.type_id;
  carried_text1_ = h.carried_text1;
  carried_text2_ = h.carried_text2;
  carried_byte1_ = h.carried_byte1;
  carried_byte2_ = h.carried_byte2;
  carried_byte3_ = h.carried_byte3;
  carried_byte4_ = h.carried_byte4;
  if (version > 10 && version <= 16) skip_flag_ = h.carried_byte3;
  caption_ = h.caption;
  changed_ = h.changed;
  header_loaded_ = true;
}

void TVEKInterface::LoadHeader() {
  TVEKInterfaceLib::TLock lock(library_);
  if (library_.loading_ || destroying_) return;
  if (local_ || header_loaded_) {
    EnsureLists();
    return;
  }
  TVEKInterfaceLib::TBusy busy(library_);
  {
    TVEKInterfaceLib::TBody body(library_, Group());
    try {
      ReadHeaderFrom(body.Stream());
    } catch (const EReadError&) {
      throw DamagedFile(library_.FilePath(), kErrTruncatedBody);
    }
  }
  EnsureLists();
}

void TVEKInterface::LoadDefinitions() {
  TVEKInterfaceLib::TLock lock(library_);
  if (library_.loading_ || destroying_) return;
  if (local_ || definitions_loaded_) {
    EnsureLists();
    return;
  }
  if (loading_definitions_) throw TVEKInterfaceError(kErrDefinitionCycle + FullName());
  loading_definitions_ = true;
  struct TReset {
    bool& flag;
    ~TReset() { flag = false; }
  } reset{loading_definitions_};
  TVEKInterfaceLib::TBusy busy(library_);

  EnsureLists();
  result_defs_->Clear();
  param_defs_->Clear();
  {
    TVEKInterfaceLib::TBody body(library_, Group());
    TStream& file = body.Stream();
    try {
      if (!header_loaded_ || changed_) ReadHeaderFrom(file);
      EnsureLists();
      file.SetPosition(definitions_position_);
      if (library_.FormatVersion() < kFirstChunkedVersion) {
        ReadDefinitions(file);
      } else {
        // A stream of this load's own: a damaged record can make the reader load another entry
        // of this library (a nested record type) before this one is read to its end.
        TMemoryStream part;
        ExpandChunkSequence(file, part, library_.chunk_buffer_, library_.FilePath());
        ReadDefinitions(part);
      }
    } catch (const EReadError&) {
      throw DamagedFile(library_.FilePath(), kErrTruncatedBody);
    }
  }

  ApplyExtensions();

  if (library_.FormatVersion() < 14) {
    for (TVEKInterfaceSymbolDefs* defs : {result_defs_.get(), param_defs_.get()}) {
      defs->LinkGroups();
      defs->PruneGroups();
    }
  }
  group_count_ =
      static_cast<std::uint16_t>(result_defs_->GroupCount() + param_defs_->GroupCount());
  result_defs_->SetIsLocal(0);
  param_defs_->SetIsLocal(0);
  result_count_ = static_cast<std::uint16_t>(result_defs_->Count());
  param_count_ = static_cast<std::uint16_t>(param_defs_->Count());
  definitions_loaded_ = true;
}

namespace {

// Bytes a group record and a definition record take at the least (a one-byte name length and
// the fixed fields every version has).
constexpr std::int64_t kMinGroupRecord = 3;
constexpr std::int64_t kMinDefinitionRecord = 5;

}  // namespace

void TVEKInterface::ReadDefinitions(TStream& part) {
  const int version = library_.FormatVersion();
  const auto v = static_cast<std::uint16_t>(version);
  const std::string& file = library_.FilePath();
  const std::int64_t left = part.Size() - part.Position();
  const std::int64_t groups = version > 8 ? group_count_ : 0;
  const std::int64_t fields = std::int64_t{result_count_} + param_count_;
  if (groups * kMinGroupRecord + fields * kMinDefinitionRecord > left) {
    throw DamagedFile(file, kErrTruncatedBody);
  }

  // The groups in the order read, each with the list it went to: definitions name their group
  // by its number here.  A group dropped as a repeated name stands for the one kept.
  struct TReadGroup {
    std::string name;
    const TVEKInterfaceSymbolDefs* owner;
    TVEKGroupDef* group;
  };
  std::vector<TReadGroup> read_groups;
  for (std::int64_t g = 0; g < groups; ++g) {
    TVEKGroupDef read;
    read.LoadRecord(part, v);
    TVEKInterfaceSymbolDefs& owner = read.kind != 0 ? *param_defs_ : *result_defs_;
    TVEKGroupDef* group = version <= 14 ? owner.FindGroup(read.name) : nullptr;
    if (group == nullptr) {
      group = &owner.AddGroup(read.kind);
      *group = read;
    }
    read_groups.push_back({read.name, &owner, group});
  }

  std::int32_t result_offset = 0;
  std::int32_t param_offset = 0;
  for (std::int64_t i = 0; i < fields; ++i) {
    const bool result = i < result_count_;
    TVEKInterfaceSymbolDefs& owner = result ? *result_defs_ : *param_defs_;
    auto def = std::make_unique<TVEKSymbolDef>(&owner, owner.Kind());
    const std::uint16_t group = def->LoadRecord(part, v, kModeFull, 2);
    if (version > 8) {
      if (group < read_groups.size()) {
        // The group itself when it is in this definition's list (by name it could be another:
        // a repeated name, or "Dados Gerais", which names no group); a group that went to the
        // other list is found or made here by its name.
        const TReadGroup& g = read_groups[group];
        if (g.owner == &owner) {
          def->SetGroup(g.group);
        } else {
          def->SetGroupName(g.name);
        }
      } else {
        plat::DebugOutput(kDebugGroupOutOfRange);
      }
    }
    std::int32_t& offset = result ? result_offset : param_offset;
    def->SetOffset(offset);
    offset = NextFieldOffset(offset, *def, owner.FullName());
    owner.Add(std::move(def));
  }
  result_defs_->RebuildIndex();
  param_defs_->RebuildIndex();
}

void TVEKInterface::ApplyExtensions() {
  TVEKInterfaces* registry = library_.Registry();
  const auto entry_exists = [registry](const std::string& full_name) {
    return registry != nullptr && registry->EntryExists(full_name);
  };

  // Inheritance: the target in the base library (this library's name up to its last "!").
  if (extension_mode_ == kExtendInherit && !extension_target_.empty() && registry != nullptr) {
    const std::string& library = library_.Name();
    const std::size_t mark = library.rfind(kExtensionMark);
    const std::string base_name =
        (mark == std::string::npos ? library : library.substr(0, mark)) + "." + extension_target_;
    if (registry->EntryExists(base_name)) {
      TVEKInterface& base = registry->FindEntry(base_name);
      if (&base != this) {
        MergeDefinitions(*param_defs_, base.ParamDefs(), 1, entry_exists);
        MergeDefinitions(*result_defs_, base.ResultDefs(), 1, entry_exists);
      }
    }
  }

  if (!use_extensions_) return;
  std::vector<TVEKInterface*> sources = library_.Extensions().Items(IntfKey(name_));
  const std::string kind_key = KindExtensionKey(kind_);
  if (!kind_key.empty()) {
    const std::vector<TVEKInterface*>& by_kind = library_.Extensions().Items(kind_key);
    sources.insert(sources.end(), by_kind.begin(), by_kind.end());
  }
  for (TVEKInterface* source : sources) {
    // An extension entry of the entry's own kind meets itself under the kind key.
    if (source == this) continue;
    MergeDefinitions(*param_defs_, source->ParamDefs(), 0, entry_exists);
    MergeDefinitions(*result_defs_, source->ResultDefs(), 0, entry_exists);
  }
  extended_ = true;
}

}  // namespace till
