#pragma once
// The interface library: the files that describe the server's method libraries to the client,
// the lazy loading of their entries and the process-wide registry of loaded libraries.
//
// One library file ("varanthus.vek") holds one library; an entry is one method or record type
// named group.method within it, with a kind, a type identifier and two definition lists (the
// result layout, kind 0, and the parameter record, kind 1).  A recordset named after a method
// ("varanthus.eventos.lista_vendas") gets its fields through TVEKSymbolDefs::CreateForType,
// which this module serves once StartInterfaces ran (or the registry was first used).
//
// Library file (integers little-endian):
//
// | offset | size | content                                                               |
// |--------|------|-----------------------------------------------------------------------|
// | 0      | 6    | format tag, e.g. "NYR37"; byte 0 == 'S': entry bodies are split       |
// | 3      | 2    |   (inside the tag) the format version as two decimal digits; an 'S'   |
// |        |      |   in byte 3 reads as '0'                                              |
// | 6      | 2    | entry count (unsigned)                                                |
// | 8      | ...  | entry bodies, at the offsets the index gives (in the library file, or |
// |        |      | with split bodies in "<library>.<group>.veko" beside it)              |
// | ...    | ...  | the index (common/intf/vekIntfIndex.h): version 1 below format 36, else 2  |
//
// Entry body of format V: below kFirstChunkedVersion the entry header and then the definition
// part, plain; from it on two chunk sequences, the first expanding to the entry header and the
// second to the definition part.  A chunk is an unsigned 16-bit length L (0 ends the sequence)
// and L bytes that DecompressBlock (common/transport/fastlzw.h) expands to at most kMaxChunkOutput bytes.
//
// Entry header of format V (W1: 4-byte length prefix below 8, else 1-byte; W2: 4-byte below
// 8, else 2-byte; see the text helpers of common/data/vekSymbolDefs.h):
//
// | #  | field                                        | present when     |
// |----|----------------------------------------------|------------------|
// | 1  | one skipped byte, then the full name (W1)    | V <= 2           |
// | 2  | group (W1)                                   | always           |
// | 3  | method (W1)                                  | always           |
// | 4  | a text with a 4-byte prefix, skipped         | always           |
// | 5  | first carried text (W1)                      | always           |
// | 6  | result count (2)                             | always           |
// | 7  | parameter count (2)                          | always           |
// | 8  | group count (2); ignored below 9             | always           |
// | 9  | kind (1); 0 when absent                      | V > 2            |
// | 10 | TypeId (2)                                   | V > 5            |
// | 11 | first carried byte; absent: 1, and changed   | V >= 7           |
// | 12 | second carried byte                          | V > 9            |
// | 13 | third carried byte                           | 10 < V <= 16     |
// | 14 | second carried text (W2)                     | V >= 20          |
// | 15 | fourth carried byte                          | V > 20           |
// | 16 | Caption (W2)                                 | V >= 30          |
//
// Definition part: from format 9 on, group-count group records and then result-count +
// parameter-count definition records (full mode, level 2); a group goes to the parameter list
// when its kind is not 0; each definition names its group by its index among the groups read.
// Below 9 there are no group records and the definitions carry group names.
//
// Hostile files: every count, length and offset read from a file is checked against the bytes
// the file has before it is used.  A damaged file gives the system's own texts where it has
// one (kErrInterfaceNotFound, the symbol definitions' "Bad string size..."), otherwise a
// TVEKInterfaceError with an English text that names the file; an expanded chunk sequence is
// bounded by kMaxExpandedSequence.
//
// Locks: every registry has one recursive lock; every library one recursive lock of its own.
// A library that belongs to a registry takes the registry's lock before its own (index loads,
// reloads, header and definition loads), so the two are always taken in that order and
// definitions are never copied from a library in the middle of a reload.  The file watcher's
// thread only increments a library's change count (NoteChange).  Entries and libraries stay
// where they are until their library reloads (entries) or the registry goes (libraries);
// references to them must not be kept across a reload.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/rtlstream.h"
#include "common/intf/vekIntfFormat.h"
#include "common/data/vekSymbolDefs.h"

namespace till {

class TCustomLoader;
class TFileWatcher;
class TReadFileCache;
class TVEKInterface;
class TVEKInterfaceLib;
class TVEKInterfaces;

// ---- texts ----------------------------------------------------------------------------------

// + path: the library or body file does not exist / cannot be opened.
inline constexpr char kErrCannotAccessFile[] = "N\xe3o foi poss\xedvel acessar arquivo ";
inline constexpr char kErrCannotOpenFile[] = "N\xe3o foi poss\xedvel abrir o arquivo ";
// + name: the registry cannot produce the library.
inline constexpr char kErrCouldNotGetItem[] =
    "Error at TVEKInterfaces.InternalGetItem. Could not get item to ";
// + group.method
inline constexpr char kErrInterfaceNotFound[] = "Interface n\xe3o encontrada:";
// + group.method: two index entries with the same key (a plain std::runtime_error).
inline constexpr char kErrDuplicatedInterface[] = "Interface duplicada ";
// Message box when freeing the registry fails at the end of the program.
inline constexpr char kErrFreeingInterfaces[] = "Erro liberando lista de interfaces";
// Debugger output: a definition names a group index outside the groups read.
inline constexpr char kDebugGroupOutOfRange[] = "IIIGGGGGG!!!";

// English texts of TVEKInterfaceError for damaged files and misuse.  The file's path follows
// kErrDamagedFile, then ": " and one of the details.
inline constexpr char kErrDamagedFile[] = "Damaged interface file ";
inline constexpr char kErrTruncatedHeader[] = "the file is shorter than its header";
inline constexpr char kErrBadFormatTag[] = "the format tag holds no version number";
inline constexpr char kErrEntryCountBeyondIndex[] =
    "the header counts more entries than the index holds";
inline constexpr char kErrOffsetOutsideFile[] = "an entry body lies outside the file";
inline constexpr char kErrTruncatedBody[] = "an entry body ends before its last field";
inline constexpr char kErrSequenceTooLong[] = "an entry body expands beyond the size limit";
inline constexpr char kErrBadChunk[] = "an entry body holds a damaged chunk";
inline constexpr char kErrEntryNameMismatch[] = "an entry header names another entry";
// + name: a library beyond kMaxLibraries.
inline constexpr char kErrTooManyLibraries[] =
    "Too many interface libraries loaded (at most 255); cannot load ";
// + full name: an entry whose definitions need themselves (inheritance or extension cycle).
inline constexpr char kErrDefinitionCycle[] =
    "Interface definitions refer back to themselves while loading: ";

// ---- the format -----------------------------------------------------------------------------

// The most bytes one chunk sequence may expand to (a hostile file could otherwise make a few
// bytes expand a thousandfold).
inline constexpr std::size_t kMaxExpandedSequence = std::size_t{16} << 20;
// The registry's library count is one byte.
inline constexpr std::size_t kMaxLibraries = 255;

// Entry kinds and the extension keys that apply to every entry of a kind.
inline constexpr std::uint8_t kKindCreate = 1;
inline constexpr std::uint8_t kKindUpdate = 2;
inline constexpr std::uint8_t kKindDelete = 3;
inline constexpr std::uint8_t kKindRead = 6;
inline constexpr std::uint8_t kKindDescriptor = 10;
inline constexpr char kKeyCreate[] = "[create]";
inline constexpr char kKeyUpdate[] = "[update]";
inline constexpr char kKeyDelete[] = "[delete]";
inline constexpr char kKeyRead[] = "[read]";
inline constexpr char kKeyDescriptor[] = "[descriptor]";

// Extension modes of an entry with an extension target.
inline constexpr std::uint8_t kExtendAdd = 0;      // adds its fields to the target
inline constexpr std::uint8_t kExtendInherit = 1;  // inherits the target's fields
inline constexpr std::uint8_t kExtendAddQualified = 2;  // adds, target is lib.group.method

// Type of the built-in copies of library files (Windows resources; a table linked into the
// program elsewhere, platform/resource.h).
inline constexpr char kBuiltinFileType[] = "VEKFILE";
// Extension files are "<library>!<suffix>.vek".
inline constexpr char kExtensionMark = '!';

// ReloadIfChanged waits for a replaced library file to reappear.
inline constexpr std::uint32_t kReloadWaitMs = 10000;
inline constexpr std::uint32_t kReloadPollMs = 100;

// ---- pieces of the format, for tools and tests ----------------------------------------------

// The 8-byte header, decoded.
struct TIntfFileHeader {
  int format_version = -1;  // -1: the digits are not a number
  bool single_file = true;  // false: byte 0 is kSplitBodiesMark
  std::uint16_t entry_count = 0;
};

// REQUIRES: bytes holds kIntfHeaderSize bytes.
TIntfFileHeader DecodeIntfHeader(const std::uint8_t* bytes);

// One entry header as read (fields by the table at the top).
struct TIntfEntryHeader {
  std::string full_name;  // group + "." + method from format 3 on
  std::string group;
  std::string method;
  std::string carried_text1;
  std::string carried_text2;
  std::string caption;
  std::uint16_t result_count = 0;
  std::uint16_t param_count = 0;
  std::uint16_t group_count = 0;
  std::uint8_t kind = 0;
  std::optional<std::uint16_t> type_id;  // absent below format 6
  std::uint8_t carried_byte1 = 1;
  std::uint8_t carried_byte2 = 0;
  std::uint8_t carried_byte3 = 0;
  std::uint8_t carried_byte4 = 0;
  bool changed = false;  // the first carried byte was absent
};

// Reads an entry header of format version from stream's position.  Throws TVEKInterfaceError
// (the symbol definitions' kErrBadStringSize; kErrDamagedFile + file + ": " + kErrTruncatedBody
// when the stream ends inside it).
TIntfEntryHeader ReadEntryHeader(TStream& stream, int version, const std::string& file);

// Expands the chunk sequence at source's position into out (emptied first, left positioned at
// 0); source ends positioned after the sequence's terminating 0.  Throws TVEKInterfaceError
// kErrDamagedFile + file + ": " + kErrTruncatedBody, kErrBadChunk or kErrSequenceTooLong.
// buffer is scratch space (resized to kMaxChunkOutput).
void ExpandChunkSequence(TStream& source, TMemoryStream& out, std::vector<std::uint8_t>& buffer,
                         const std::string& file);
// Moves source past one chunk sequence without expanding it.  Throws as ExpandChunkSequence.
void SkipChunkSequence(TStream& source, const std::string& file);

// Splits a full name: the library before the first ".", the method after the last ".", the
// group between them.  A name with a single "." has no library part.
struct TIntfName {
  std::string library;
  std::string group;
  std::string method;
};
TIntfName SplitIntfName(std::string_view full_name);

// ASCII upper case: the entry keys ("GROUP.METHOD") and extension keys.
std::string IntfKey(std::string_view text);

// ---- definitions of an entry ----------------------------------------------------------------

// A definition list of an interface entry: kind 0 (result layout) or 1 (parameter record).
// Its name, library, type and caption come from the entry.
class TVEKInterfaceSymbolDefs : public TVEKCustomSymbolDefs {
 public:
  TVEKInterfaceSymbolDefs(TVEKInterface& entry, std::uint8_t kind);

  // The entry's library name, ".", the entry's name.
  std::string FullName() const override;
  std::string LibraryName() const override;
  // The entry's type identifier (its header loads first when the index does not carry it).
  std::uint16_t TypeId() const override;
  // The entry's kind byte.
  std::uint8_t EntryFlags() const override;
  // Kind 0: the entry's caption when not empty; otherwise FullName.
  std::string Caption() const override;

  TVEKInterface& Entry() const { return entry_; }

 private:
  TVEKInterface& entry_;
};

// ---- one entry ------------------------------------------------------------------------------

class TVEKInterface {
 public:
  // Made by TVEKInterfaceLib::AddEntry.
  TVEKInterface(TVEKInterfaceLib& library, std::string name);
  ~TVEKInterface();
  TVEKInterface(const TVEKInterface&) = delete;
  TVEKInterface& operator=(const TVEKInterface&) = delete;

  // Reads the entry header (once; never for a local entry), under the library's lock; skipped
  // while the library loads its index.  Throws TVEKInterfaceError for a damaged file and the
  // file errors of TVEKInterfaceLib::OpenBody.
  void LoadHeader();
  // Reads the definition part (once; never for a local entry), merges extensions, under the
  // library's lock.  Throws as LoadHeader, and kErrDefinitionCycle.
  void LoadDefinitions();

  // The definition lists after LoadDefinitions.  The lists belong to the entry.
  TVEKInterfaceSymbolDefs& ResultDefs();
  TVEKInterfaceSymbolDefs& ParamDefs();
  // The lists as they are (nullptr before the first header or definition load).
  TVEKInterfaceSymbolDefs* ResultDefsIfAny() const { return result_defs_.get(); }
  TVEKInterfaceSymbolDefs* ParamDefsIfAny() const { return param_defs_.get(); }

  // TypeId loads the header first when the index does not carry it (index version 1).
  std::uint16_t TypeId();
  // Loads the header first.
  const std::string& Caption();

  TVEKInterfaceLib& Library() const { return library_; }
  // group.method as written in the file.
  const std::string& Name() const { return name_; }
  std::string Group() const;
  std::string Method() const;
  // The library's name, ".", Name().
  std::string FullName() const;

  // The fields as they are, without loading anything.
  std::uint8_t Kind() const { return kind_; }
  std::uint16_t ResultCount() const { return result_count_; }
  std::uint16_t ParamCount() const { return param_count_; }
  std::uint16_t GroupCount() const { return group_count_; }
  std::uint16_t StoredTypeId() const { return type_id_; }
  const std::string& StoredCaption() const { return caption_; }
  std::uint8_t SkipFlag() const { return skip_flag_; }
  std::uint32_t Offset() const { return offset_; }
  std::int64_t DefinitionsPosition() const { return definitions_position_; }
  std::int32_t ListPosition() const { return list_position_; }
  bool IsLocal() const { return local_; }
  bool HeaderLoaded() const { return header_loaded_; }
  bool DefinitionsLoaded() const { return definitions_loaded_; }
  bool Changed() const { return changed_; }
  std::uint32_t LastAccess() const { return last_access_; }
  const std::string& CarriedText1() const { return carried_text1_; }
  const std::string& CarriedText2() const { return carried_text2_; }
  std::uint8_t CarriedByte1() const { return carried_byte1_; }
  std::uint8_t CarriedByte2() const { return carried_byte2_; }
  std::uint8_t CarriedByte3() const { return carried_byte3_; }
  std::uint8_t CarriedByte4() const { return carried_byte4_; }
  const std::string& ExtensionTarget() const { return extension_target_; }
  std::uint8_t ExtensionMode() const { return extension_mode_; }
  bool UseExtensions() const { return use_extensions_; }
  bool Extended() const { return extended_; }

  // Set by CreateForType before the definitions load.
  void SetUseExtensions(bool on) { use_extensions_ = on; }
  // For entries made at run time (tools): the entry's attributes.
  void SetKind(std::uint8_t kind) { kind_ = kind; }
  void SetTypeId(std::uint16_t type_id) { type_id_ = type_id; }
  void SetCaption(std::string caption) { caption_ = std::move(caption); }

 private:
  friend class TVEKInterfaceLib;

  // REQUIRES: the library's lock.
  void ReadHeaderFrom(TStream& body);
  void EnsureLists();
  void ReadDefinitions(TStream& part);
  void ApplyExtensions();

  TVEKInterfaceLib& library_;
  bool destroying_ = false;
  bool loading_definitions_ = false;
  std::uint8_t kind_ = 0;
  std::uint16_t result_count_ = 0;
  std::uint16_t param_count_ = 0;
  std::uint16_t group_count_ = 0;
  std::unique_ptr<TVEKInterfaceSymbolDefs> result_defs_;
  std::unique_ptr<TVEKInterfaceSymbolDefs> param_defs_;
  std::string name_;
  std::int32_t list_position_ = -1;
  std::uint16_t type_id_ = 0xFFFF;
  std::uint8_t skip_flag_ = 0;
  std::uint32_t offset_ = 0;
  std::int64_t definitions_position_ = 0;
  bool local_ = true;
  bool header_loaded_ = false;
  bool definitions_loaded_ = false;
  bool changed_ = false;
  std::uint32_t last_access_ = 0;
  std::string caption_;
  std::string carried_text1_;
  std::string carried_text2_;
  std::uint8_t carried_byte1_ = 1;
  std::uint8_t carried_byte2_ = 0;
  std::uint8_t carried_byte3_ = 0;
  std::uint8_t carried_byte4_ = 0;
  std::string extension_target_;
  std::uint8_t extension_mode_ = 0;
  bool use_extensions_ = false;
  bool extended_ = false;
};

// ---- extensions -----------------------------------------------------------------------------

// Extension entries of one library by key: an entry key "GROUP.METHOD" or a kind key
// ("[READ]"...), upper-cased.  The entries belong to their own libraries.
class TVEKExtensions {
 public:
  void Add(std::string_view key, TVEKInterface* entry);
  // The entries registered under key, in registration order (empty when none).
  const std::vector<TVEKInterface*>& Items(std::string_view key) const;
  std::size_t KeyCount() const { return items_.size(); }
  void Clear() { items_.clear(); }

 private:
  std::map<std::string, std::vector<TVEKInterface*>> items_;
};

// The kind key of a kind ("[read]" for 6...), empty for a kind without one.
std::string KindExtensionKey(std::uint8_t kind);

// The process-wide list of extension files found so far (full paths, in the order found).
std::vector<std::string> ExtensionFiles();
// Empties it.  For tests.
void ClearExtensionFiles();

// ---- one library ----------------------------------------------------------------------------

class TVEKInterfaceLib {
 public:
  // A library of registry (which may be nullptr: no loader, no watch, no extension files, no
  // inheritance across libraries).  It holds nothing until OpenLibrary.
  explicit TVEKInterfaceLib(TVEKInterfaces* registry);
  // Removes its watch.  Never throws.
  ~TVEKInterfaceLib();
  TVEKInterfaceLib(const TVEKInterfaceLib&) = delete;
  TVEKInterfaceLib& operator=(const TVEKInterfaceLib&) = delete;

  // A library file opened by its path, outside any registry, without the loader, the program
  // folder, the built-in copies or the file watcher: what a tool that inspects files needs.
  // The index is read; entries load lazily.  Throws as OpenLibrary.
  static std::unique_ptr<TVEKInterfaceLib> OpenPath(const std::string& path);
  // A library read from bytes held in memory (as a built-in copy is), outside any registry.
  // Every body is read from those bytes.  For tools and tests.
  static std::unique_ptr<TVEKInterfaceLib> OpenImage(const std::string& name, std::string bytes);

  // Opens (or refreshes) the library name: a bare name ("varanthus", "varanthus.vek") is
  // looked for in the program folder and then on the search path; a name with a folder is used
  // as it is.  Outside a server environment the module loader refreshes the file first; a
  // loader failure is written to the debugger output and the local file is used when there is
  // one (else the loader's error goes on).  Throws TVEKInterfaceError kErrCannotAccessFile /
  // kErrCannotOpenFile, kErrDuplicatedInterface (std::runtime_error) and damaged-file errors.
  void OpenLibrary(const std::string& name);
  // Reads the index again.  Throws as OpenLibrary.
  void LoadIndex();
  // The entry of name ("group.method", or "lib.group.method", which opens lib first through
  // OpenLibrary and so reloads a changed file).  Throws TVEKInterfaceError
  // kErrInterfaceNotFound.
  TVEKInterface& FindEntry(const std::string& name);
  // The entry of key GROUP.METHOD, nullptr when absent; nothing is opened.
  TVEKInterface* FindKey(std::string_view group_dot_method) const;
  // A new local entry.  Throws std::runtime_error kErrDuplicatedInterface when the key exists.
  TVEKInterface& AddEntry(const std::string& group, const std::string& method);

  // A stream over the file that holds group's bodies (empty group: the library file).  The
  // caller gives it back with CloseBody.  Throws kErrCannotAccessFile / kErrCannotOpenFile.
  std::unique_ptr<TStream> OpenBody(const std::string& group);
  void CloseBody(const std::string& group, std::unique_ptr<TStream> stream);

  // Reloads the index when the file watcher saw the file change (change count above 0): waits
  // up to kReloadWaitMs for the file to exist, then, when its date differs from the one of the
  // last load and it is not empty, loads the index again under the registry's lock and tells
  // the registry (TVEKInterfaces::OnReload).  A file that stays away keeps the index loaded.
  void ReloadIfChanged();
  // Registers this library's extensions: its own mode-2 entries and the entries of the
  // extension files found for it.  Runs at the end of every index load.
  void RegisterExtensions();

  // The watcher's callback: counts one change.  Any thread.
  void NoteChange() { change_count_.fetch_add(1); }
  int ChangeCount() const { return change_count_.load(); }

  // Base file name without extension ("varanthus").
  const std::string& Name() const { return name_; }
  const std::string& RequestedName() const { return requested_name_; }
  const std::string& FilePath() const { return file_path_; }
  int IndexVersion() const { return index_version_; }
  int FormatVersion() const { return format_version_; }
  bool SingleFile() const { return single_file_; }
  // Modification date of the file at the last index load, in the ticks of plat::TFileTime
  // since its epoch; 0 for a built-in copy or an image.
  std::int64_t FileDate() const { return file_date_; }
  bool Loading() const { return loading_; }
  bool Builtin() const { return builtin_; }

  std::size_t EntryCount() const { return entries_.size(); }
  // The entries in key order.
  std::vector<TVEKInterface*> Entries() const;
  // The name of the descriptor entry (kind 10) of group, empty when none.
  std::string DescriptorName(std::string_view group) const;
  const TVEKExtensions& Extensions() const { return extensions_; }
  const std::vector<std::unique_ptr<TVEKInterfaceLib>>& ExtensionLibraries() const {
    return extension_libraries_;
  }
  TVEKInterfaces* Registry() const { return registry_; }

  // The lock of this library alone (see the top for the order with the registry's lock).
  std::recursive_mutex& Mutex() { return mutex_; }

 private:
  friend class TVEKInterface;
  friend class TVEKInterfaces;
  class TLock;
  class TBody;
  class TBusy;

  std::string ResolvePath(const std::string& name, bool has_folder) const;
  std::string BodyPath(const std::string& group) const;
  // The loader's LoadFile; a failure is only the caller's when there is no copy to go on with:
  // none at local_path, none at read_path (where the file will be read from) and no built-in
  // copy of library_name.
  void RefreshFile(const std::string& file_name, const std::string& local_path,
                   const std::string& library_name, const std::string& read_path);
  TCustomLoader& Loader();
  // The header and the index of the library file (LoadIndex).
  void ReadIndexFrom(TStream& file);
  void ClearEntries();
  void Renumber();
  void AddWatchFor(const std::string& path);
  void StopWatching();
  void OpenExtensionLibrary(const std::string& path);

  TVEKInterfaces* registry_;
  bool loading_ = false;
  std::recursive_mutex mutex_;
  std::string name_;
  int index_version_ = 2;
  std::map<std::string, std::unique_ptr<TVEKInterface>> entries_;
  std::string file_path_;
  std::string requested_name_;
  std::int64_t file_date_ = 0;
  int format_version_ = kNewLibraryFormatVersion;
  bool single_file_ = true;
  std::vector<std::uint8_t> chunk_buffer_;
  TMemoryStream expanded_;
  std::map<std::string, std::string> descriptor_names_;
  TVEKExtensions extensions_;
  std::vector<std::unique_ptr<TVEKInterfaceLib>> extension_libraries_;
  // The entries with an extension target of mode 2, in the order of the index, from the
  // index load to the registration that ends it.
  std::vector<TVEKInterface*> own_extensions_;
  std::unique_ptr<TReadFileCache> file_cache_;
  std::atomic<int> open_count_{0};
  std::unique_ptr<TCustomLoader> loader_;
  std::atomic<int> change_count_{0};
  // A built-in copy (or an image) read instead of files.
  bool builtin_ = false;
  std::string image_;
  bool image_fixed_ = false;
  bool watching_ = false;
  std::string watched_path_;
  // Entry loads in progress (TBusy).
  int busy_ = 0;
};

// ---- the registry ---------------------------------------------------------------------------

class TVEKInterfaces {
 public:
  // A registry of its own (tests, tools).  Programs use Instance().  The server environment is
  // InServerEnvironment(), the program folder the executable's.
  TVEKInterfaces();
  ~TVEKInterfaces();
  TVEKInterfaces(const TVEKInterfaces&) = delete;
  TVEKInterfaces& operator=(const TVEKInterfaces&) = delete;

  // The process's registry, made on first use under a process-wide lock (which also installs
  // the CreateForType factory).  Lives until StopInterfaces or the end of the program.
  static TVEKInterfaces& Instance();

  // The loaded library named name (without regard to case), else a new one opened with
  // OpenLibrary and appended.  nullptr for an empty name.  A library that fails to open is not
  // kept and its error goes on; the 256th library is refused with kErrTooManyLibraries.
  TVEKInterfaceLib* GetLibrary(const std::string& name);
  // As GetLibrary; nullptr becomes TVEKInterfaceError kErrCouldNotGetItem + name.
  TVEKInterfaceLib& GetLibraryOrFail(const std::string& name);
  // GetLibraryOrFail(library part).FindEntry(full_name).
  TVEKInterface& FindEntry(const std::string& full_name);
  // Whether the library (GetLibrary) holds GROUP.METHOD; any failure gives false.
  bool EntryExists(const std::string& full_name);

  // The registry's lock; CreateForType holds it while it copies definitions.
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  std::recursive_mutex& Mutex() { return mutex_; }

  std::size_t Count() const;
  // REQUIRES: i < Count().
  TVEKInterfaceLib& Library(std::size_t i) const;

  // Called, under the registry's lock, after a library reloaded its index (ReloadIfChanged).
  std::function<void(TVEKInterfaceLib&)> OnReload;

  // ---- settings for tests and tools
  // The folder library names are looked for in (with a trailing separator).
  const std::string& ProgramFolder() const { return program_folder_; }
  void SetProgramFolder(const std::string& folder);
  // Whether files are fetched through the loader (false) or extension files are found by
  // scanning (true).  Decided by InServerEnvironment() unless set.
  bool ServerEnvironment() const { return server_environment_; }
  void SetServerEnvironment(bool on) { server_environment_ = on; }
  // Makes the libraries' loaders (default: a TvekLoader with ProgramFolder() as its BaseDir).
  using TLoaderFactory = std::function<std::unique_ptr<TCustomLoader>()>;
  void SetLoaderFactory(TLoaderFactory factory) { loader_factory_ = std::move(factory); }
  std::unique_ptr<TCustomLoader> MakeLoader() const;
  // How long ReloadIfChanged waits for a replaced file (default kReloadWaitMs).
  std::uint32_t ReloadWaitMs() const { return reload_wait_ms_; }
  void SetReloadWaitMs(std::uint32_t ms) { reload_wait_ms_ = ms; }
  // Whether libraries watch their files (default true).
  bool WatchFiles() const { return watch_files_; }
  void SetWatchFiles(bool on) { watch_files_ = on; }
  // Frees every library (the registry stays usable).
  void Clear();

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<std::unique_ptr<TVEKInterfaceLib>> libraries_;
  TVEKInterfaceLib* last_ = nullptr;
  std::string program_folder_;
  bool server_environment_;
  TLoaderFactory loader_factory_;
  std::uint32_t reload_wait_ms_ = kReloadWaitMs;
  bool watch_files_ = true;
};

// The CreateForType of common/data/vekSymbolDefs.h over the process's registry: the entry's
// definitions of kind (0 result, 1 parameters) copied into a new collection, under the
// registry's lock.  Throws the registry's errors for an unknown library or entry.
std::unique_ptr<TVEKSymbolDefs> CreateTypeDefs(const std::string& type_name, bool use_extensions,
                                               std::uint8_t kind);

// A copy of entry's definitions of kind (0 result, 1 parameters) as CreateTypeDefs makes it, for
// a registry of one's own.  REQUIRES: the entry's registry lock is held.
std::unique_ptr<TVEKSymbolDefs> EntryDefs(TVEKInterface& entry, std::uint8_t kind);

// Start-up of the interface module: makes the registry and installs CreateTypeDefs as the
// CreateForType factory.  Programs call it first thing in main; later calls do nothing.
void StartInterfaces();
// Frees the registry and uninstalls the factory.  A failure shows the message box
// kErrFreeingInterfaces.  Runs at the end of the program unless called before.
void StopInterfaces();

}  // namespace till
