#pragma once
// The module loader: brings one module file of the station, and the files it depends on, up to
// date from the application server before the module is used.
//
// For every file it serves, the server publishes an update descriptor, an ini file named after
// the file with ".upd" appended (its layout: common/loader/upddescriptor.h): the checksum of the
// current version, the post actions after an update (RunPostActions), patches from older
// versions and the files to update first.  The file request of a transfer is
// common/loader/filerequest.h.
//
// Files and folders (BaseDir is the executable's folder with a trailing separator):
//
// | path                                     | what                                         |
// |------------------------------------------|----------------------------------------------|
// | BaseDir + "_updcache" / EscapeCacheName  | fresh copies of server descriptors, trusted  |
// |   (name + ".upd")                        | for kDescriptorFreshness after each refresh  |
// | BaseDir + name + ".upd"                  | installed descriptor (beside BaseDir even    |
// |                                          | when the file went to another local path):   |
// |                                          | the bytes the file was verified against      |
// | BaseDir + patch name                     | downloaded patches, left after use           |
// | target + ".~tmp"                         | partial download, TMPD header (below) + data |
// | target + ".~new"                         | verified data on its way to the target       |
// | target + ".~pat"                         | patch output on its way to the target        |
// | "_new" / name (current directory)        | ready local copies, used when checksums match|
//
// Replacing files.  An installed file is only ever replaced by one rename-with-replace of a
// complete sibling file (the sibling is flushed to the disk first, the rename is
// plat::TryRenameReplaceDurably), never rewritten in place: a cut, failed, killed
// or corrupted transfer leaves the installed file exactly as it was.  A download with a known
// checksum is received into the ".~tmp" file (resumable), its data bytes are verified, copied
// to the ".~new" sibling, verified again and renamed over the target; the ".~tmp" file goes
// only after that rename, so a process killed at any point either left the old target or the
// new one, and the next run continues from the ".~tmp" it finds.  Without a checksum the
// ".~tmp" file holds the data only and is renamed over the target itself.  A patch is applied
// from the installed file into the ".~pat" sibling, checked against the server checksum and
// renamed over the target.
//
// Names from the server (dependency names and their local paths, patch names) and names given
// to Load become paths below BaseDir.  A name or local path that would land outside it, or
// that names a device or the same file under another spelling (the rule of
// common/loader/pathnames.h, shared with tillserver), is refused with ELoaderError
// kErrUnsafePath before anything is written.  Empty and "." parts are dropped from the path a
// name becomes, so that one file has one path and one update mutex.
//
// Threads: a loader object is used by one thread at a time; progress events run on it.  The
// update of one file is serialised across processes by the named mutex kMutexPrefix +
// EscapeMutexName(target path).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/rtlstream.h"
#include "common/loader/upddescriptor.h"
#include "common/transport/vekClientConn.h"
#include "common/transport/vekpack.h"

namespace till {

// ---- texts ----------------------------------------------------------------------------------

inline constexpr char kErrWaitingForUpdate[] = "Error waiting for file update of ";
inline constexpr char kErrLoadCancelled[] =
    "Carga de m\xF3"
    "dulo cancelada.";
inline constexpr char kErrCanNotCreateDir[] = "Can not create dir";
// "O arquivo " + target + kErrFileInUseTail: a verified file could not be put in place.
inline constexpr char kErrFileInUseHead[] = "O arquivo ";
inline constexpr char kErrFileInUseTail[] =
    " foi atualizado, mas est\xE1 sendo utilizado por algum programa.\r\n"
    "Feche o programa e abra-o novamente.\r\n"
    "Persistindo a mensagem reinicie o computador.";
// kErrUpdateFailedHead + target + kErrUpdateFailedAfter + "10" + kErrUpdateFailedTail + last
// error text: every attempt of a download failed.
inline constexpr char kErrUpdateFailedHead[] = "N\xE3o foi poss\xEDvel atualizar o arquivo ";
inline constexpr char kErrUpdateFailedAfter[] = " mesmo ap\xF3s ";
inline constexpr char kErrUpdateFailedTail[] =
    " tentativas. O arquivo pode estar corrompido no servidor, por favor contacte o "
    "administrador.\r\n\r\n\xDAltimo erro:";
// Followed by the remote name: the last error of an attempt whose answer held no byte of a
// file that the descriptor announces with content.
inline constexpr char kErrEmptyAnswer[] = "O servidor n\xE3o enviou nenhum byte de ";
// Followed by the archive's path, CR LF and the reason: an archive that could not be unpacked
// (the installed files stay as they were, the archive's descriptor is not stored).
inline constexpr char kErrExtractFailed[] = "N\xE3o foi poss\xEDvel extrair o arquivo ";
// Followed by the name: a name or local path from a descriptor that leaves BaseDir or that
// names a device (CheckRelativeName of common/loader/pathnames.h).
inline constexpr char kErrUnsafePath[] = "Caminho de arquivo inv\xE1lido na atualiza\xE7\xE3o: ";

// Errors of the loader's own (the texts above).  Carries only its message.
class ELoaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- places and limits ----------------------------------------------------------------------

inline constexpr char kUpdCacheFolder[] = "_updcache";
inline constexpr char kNewCopyFolder[] = "_new";
inline constexpr char kTempSuffix[] = ".~tmp";
inline constexpr char kVerifiedSuffix[] = ".~new";
inline constexpr char kPatchOutSuffix[] = ".~pat";
inline constexpr char kRemotePrefix[] = "apps\\";
inline constexpr char kRemoteRootPrefix[] = "\\apps\\";
inline constexpr char kMutexPrefix[] = "DMUPD_";
// A target whose path holds this (in any letter case) never gets an installed descriptor.
inline constexpr char kNoDescriptorMarker[] = "varanthus.vek.esp";
inline constexpr char kInstallerArgument[] = "/verysilent";

inline constexpr std::uint32_t kUpdateMutexWaitMs = 300000;
inline constexpr int kConnectAttempts = 3;
inline constexpr std::uint32_t kConnectRetryMs = 1000;
inline constexpr int kDownloadAttempts = 10;
inline constexpr std::uint32_t kInstallerWaitMs = 120000;
inline constexpr std::int32_t kFetchTimeoutMs = 60000;
// A cached descriptor is used without asking the server while its last change is at most this
// far from now, in either direction.
inline constexpr std::chrono::minutes kDescriptorFreshness{5};

// ---- partial download header ----------------------------------------------------------------
//
// With a known checksum the ".~tmp" file starts with this header, followed by the data bytes
// received so far (from offset 0 of the server's file):
//
// | offset | size | content                                        |
// |--------|------|------------------------------------------------|
// | 0      | 4    | "TMPD"                                         |
// | 4      | 2    | zero (byte 4 is checked)                       |
// | 6      | 2    | reserved, written as zero, never read          |
// | 8      | 4    | expected checksum, little-endian               |
// | 12     | ...  | data bytes                                     |
//
// Without a known checksum the file holds the data bytes only and is never continued.

inline constexpr char kTmpdSignature[] = "TMPD";
inline constexpr std::size_t kTmpdChecksumOffset = 8;
inline constexpr std::size_t kTmpdHeaderSize = 12;
static_assert(kTmpdChecksumOffset + 4 == kTmpdHeaderSize);

using TTmpdHeader = std::array<std::uint8_t, kTmpdHeaderSize>;

TTmpdHeader EncodeTmpdHeader(std::uint32_t checksum);

// Where a download continues from a leftover ".~tmp" file, given its first bytes (at most
// kTmpdHeaderSize are looked at) and its size: the number of data bytes it holds when its
// header is valid for checksum, nothing when the file must be emptied and started afresh (no
// valid header, checksum 0, or more data than a request can ask for).
std::optional<std::int32_t> ResumeOffset(std::span<const std::uint8_t> head, std::int64_t size,
                                         std::uint32_t checksum);

// True when the first kPatchHeaderSize bytes of a patch file (fewer: false) carry the patch
// signature and, at byte 12, the checksum of the version the patch produces.
bool PatchHeaderMatches(std::span<const std::uint8_t> head, std::uint32_t checksum);

// ---- names ----------------------------------------------------------------------------------

// Each ':' and '\' becomes '_', each '_' becomes "__".
std::string EscapeCacheName(std::string_view text);
// Each '.', ':' and '\' becomes '_', each '_' becomes "__", ASCII letters are upper-cased.
std::string EscapeMutexName(std::string_view text);
// The name the server is asked for: "apps\" + name, or "\apps\" + the rest of a name that
// starts with two backslashes.
std::string RemoteFileName(std::string_view file_name);

// True when path ("\" or "/" between parts) passes CheckRelativeName
// (common/loader/pathnames.h): it stays below the folder it is taken relative to and names an
// ordinary file there on every platform.
bool IsSafeRelativePath(std::string_view path);

// ---- the loader -----------------------------------------------------------------------------

// What a load, or the update of one file, gives back.
struct TLoadResult {
  // Where the file is placed.
  std::string path;
  // Whether the file itself was processed (found out of date or forced).
  bool updated = false;
};

// The update decision for one file.
struct TUpdateCheck {
  bool out_of_date = false;
  // The checksum of the server's version; 0 when unknown.
  std::uint32_t server_checksum = 0;
  // The patch from the installed version; empty when none applies.
  std::string patch_name;
  // The bytes of the cached server descriptor the decision was taken on, read once: the file
  // is verified against it and it becomes the installed descriptor.  Nothing for a descriptor
  // name, and when the cache holds no descriptor.
  std::optional<std::string> descriptor;
};

// The loader.  Subclasses supply the transfer (Connect, Fetch, Disconnect); TvekLoader does it
// over the package protocol.  Errors of a load reach the caller of Load as exceptions.
class TCustomLoader {
 public:
  using TNotifyEvent = std::function<void(TCustomLoader& sender)>;
  using TProgressEvent =
      std::function<void(TCustomLoader& sender, const std::string& text, std::int32_t percent)>;

  TCustomLoader();
  // With Loaded set: clears it and runs DoUnload (an exception from it is swallowed).
  virtual ~TCustomLoader();
  TCustomLoader(const TCustomLoader&) = delete;
  TCustomLoader& operator=(const TCustomLoader&) = delete;

  TNotifyEvent OnLoaded;
  TNotifyEvent OnUnload;
  TProgressEvent OnProgress;

  // ---- the update
  // Brings file_name (as the server names it, e.g. "tillprep.exe") and its hard dependencies
  // up to date; local_path empty means BaseDir + file_name.  force treats every file as out of
  // date.  The result's path is ResultPath; updated tells whether the module file itself was
  // processed.
  TLoadResult Load(const std::string& file_name, const std::string& local_path, bool force);
  // Load without the updated flag: returns ResultPath.
  std::string LoadFile(const std::string& file_name, const std::string& local_path, bool force);

  // ---- state
  const std::string& FileName() const { return file_name_; }
  const std::string& ResultPath() const { return result_path_; }
  const std::string& LocalPath() const { return local_path_; }
  bool Loaded() const { return loaded_; }
  void SetLoaded(bool on) { loaded_ = on; }
  TCustomConn* Connection() const { return connection_.get(); }
  const std::string& CurrentName() const { return current_name_; }
  const std::string& CurrentSuffix() const { return current_suffix_; }
  bool ResumeEnabled() const { return resume_enabled_; }
  void SetResumeEnabled(bool on) { resume_enabled_ = on; }
  bool Cancelled() const { return cancelled_; }
  // Paths of updated files whose descriptor asks for them to be run; run (in order) by every
  // later LoadModule, never cleared.
  const std::vector<std::string>& ExecList() const { return exec_list_; }
  // The executable's folder with a trailing separator; another folder for tests and tools.
  const std::string& BaseDir() const { return base_dir_; }
  void SetBaseDir(std::string folder);
  // Waits of the loader, shortened by tests.
  void SetUpdateMutexWait(std::uint32_t ms) { mutex_wait_ms_ = ms; }
  void SetConnectRetryWait(std::uint32_t ms) { connect_retry_ms_ = ms; }

  // The executable's folder with a trailing separator, taken once.
  static const std::string& ModuleBaseDir();

 protected:
  // ---- virtual operations, in slot order
  // Fires OnUnload.
  virtual void DoUnload();
  // Fires OnLoaded.
  virtual void DoLoaded();
  // Fires OnProgress (text, percent 0..100).  An exception from the handler cancels the load.
  virtual void DoProgress(const std::string& text, std::int32_t percent);
  // Opens the connection to the server; throws when it cannot.
  virtual void Connect() = 0;
  // Appends the remote file's bytes from start_offset on to destination (positioned at its
  // end).  Throws ERemoteFileError when the server refuses the file, anything else for other
  // failures.  reserved is always 0.
  virtual void Fetch(const std::string& remote_name, const std::string& suffix,
                     TStream& destination, std::int32_t start_offset, std::int32_t reserved) = 0;
  // Releases the connection; never throws.
  virtual void Disconnect() = 0;

  // ---- the steps of a load
  // Connects (kConnectAttempts tries), updates the dependencies, runs ExecList, updates the
  // module; disconnects in every case.
  TLoadResult LoadModule(const std::string& file_name, const std::string& local_path, bool force);
  // Updates one file under its update mutex.
  TLoadResult UpdateFile(const std::string& file_name, const std::string& local_path, bool force);
  // UpdateFile without the updated flag: returns the path the file is placed at.
  std::string UpdateDependency(const std::string& file_name, const std::string& local_path,
                               bool force);
  // Whether file_name is out of date, with the server checksum and the patch name as the
  // descriptors say.  For a descriptor name the question is the freshness of the file at
  // local_path (BaseDir + name when empty); the checksum and the patch stay empty.
  TUpdateCheck NeedsUpdate(const std::string& file_name, const std::string& local_path);
  // Cache mode: the cached server descriptor named after cache_name, refreshed first when it
  // is not fresh.  Installed mode: the installed descriptor BaseDir + file_name + ".upd"; when
  // the installed file (local_path, or BaseDir + file_name when empty) is missing, the stale
  // descriptor beside it is deleted first.  A missing descriptor reads as empty.  Throws
  // EUpdDescriptorError for a descriptor file larger than kMaxDescriptorSize.
  TUpdDescriptor OpenDescriptor(const std::string& file_name, const std::string& cache_name,
                                bool cache_mode, const std::string& local_path);
  // Writes bytes (the descriptor the update was verified against) to the installed
  // descriptor of file_name, replacing it in one step; failures are ignored.
  void StoreDescriptor(const std::string& file_name, const std::string& bytes);
  // The post actions flags asks for (those of the descriptor being installed), on the file
  // at local_path (BaseDir + file_name when empty).
  void RunPostActions(const std::string& file_name, const std::string& local_path,
                      const TUpdFlags& flags);
  // Replaces target by the server's file "apps\" + file_name (see the header comment), with up
  // to kDownloadAttempts attempts.  checksum 0: not verified, not resumed.  An answer without
  // any byte fails the attempt (last error kErrEmptyAnswer) when checksum names a non-empty
  // version, or with checksum 0 when data_required (the descriptor announces a non-empty
  // version that is fetched unverified); otherwise it leaves the target as it is.
  void DownloadFile(const std::string& file_name, const std::string& target,
                    std::uint32_t checksum, bool data_required = false);
  // Appends "_new" / file_name (current directory) from start_offset on to destination when its
  // StreamChecksum equals checksum (never for checksum 0).  Returns whether it did.
  bool TakeNewCopy(const std::string& file_name, TStream& destination, std::int32_t start_offset,
                   std::uint32_t checksum);
  // The package reader's progress handler: raises kErrLoadCancelled once cancelled, otherwise
  // reports CurrentName + CurrentSuffix; a failing report sets Cancelled.
  void ReaderProgress(void* sender, std::int32_t percent, bool& abort);

  // ---- module-level helpers
  // Adds the file's fonts; reports nothing.
  static void RegisterFont(const std::string& path);
  // Calls the library's DllRegisterServer with the library's folder as current directory (the
  // previous one is restored).  Throws plat::EOleError, or ELoaderError when the folder cannot
  // be entered.
  static void RegisterComServer(const std::string& path);
  // Unpacks the ZIP archive into its own folder as one step (InstallArchive of
  // common/loader/unzip.h): every entry or none.  Nothing when it is missing.  Throws
  // ELoaderError kErrExtractFailed + path + CR LF + the reason; the files in the folder are
  // then as they were.
  static void ExtractArchive(const std::string& path);
  // Runs the installer with kInstallerArgument and waits up to kInstallerWaitMs.  Throws
  // plat::EOSError when it cannot be started.
  static void RunSilentInstaller(const std::string& path);
  // Runs the program without arguments and waits for it to end.  Nothing when it is missing.
  static void RunAndWait(const std::string& path);
  // Creates the folder and its parents.  Throws ELoaderError kErrCanNotCreateDir for an empty
  // text.  Returns whether the folder exists afterwards.
  static bool ForceDirs(const std::string& folder);

  void SetConnection(std::unique_ptr<TCustomConn> connection) {
    connection_ = std::move(connection);
  }
  void SetCurrent(const std::string& name, const std::string& suffix) {
    current_name_ = name;
    current_suffix_ = suffix;
  }
  // The message of the last failed Connect of this load, empty when it succeeded.
  const std::string& ConnectError() const { return connect_error_; }

 private:
  // How one attempt of DownloadFile ended: done, or not, with the text of the error it failed
  // with (none when the bytes did not verify).
  struct TAttempt {
    bool done = false;
    std::optional<std::string> error;
  };

  // The path a file is placed at.  Throws ELoaderError kErrUnsafePath for a name that would
  // land outside BaseDir.
  std::string TargetPath(const std::string& file_name, const std::string& local_path) const;
  std::string CacheFile(const std::string& cache_name) const;
  std::string InstalledDescriptor(const std::string& file_name) const;
  // The bytes of the cached server descriptor named after cache_name, refreshed first when it
  // is not fresh; nothing when there is none.  Throws EUpdDescriptorError.
  std::optional<std::string> CachedDescriptor(const std::string& file_name,
                                              const std::string& cache_name);
  TAttempt DownloadAttempt(const std::string& file_name, const std::string& remote_name,
                           const std::string& suffix, const std::string& target,
                           std::uint32_t checksum, bool data_required);
  // Downloads and applies the patch; true when target now holds the new version.
  bool ApplyPatchFile(const std::string& patch_name, const std::string& target,
                      std::uint32_t server_checksum);

  std::string file_name_;
  std::string result_path_;
  bool loaded_ = false;
  std::unique_ptr<TCustomConn> connection_;
  std::string local_path_;
  std::string current_name_;
  std::string current_suffix_;
  bool resume_enabled_ = true;
  bool cancelled_ = false;
  std::vector<std::string> exec_list_;
  std::string base_dir_;
  std::uint32_t mutex_wait_ms_ = kUpdateMutexWaitMs;
  std::uint32_t connect_retry_ms_ = kConnectRetryMs;
  std::string connect_error_;
};

// ---- the loader over the package protocol ---------------------------------------------------

// The loader program's loader: one pooled TClientConn to the configured server per load, one
// package conversation per Fetch.
class TvekLoader : public TCustomLoader {
 public:
  TvekLoader() = default;

  // The server address: the one set here, else TvekClientCfg::GetServerAddress (in
  // contingency mode the local contingency server).
  std::string ServerAddress() const;
  void SetServerAddress(std::string address) { server_address_ = std::move(address); }

 protected:
  // A TClientConn (not exclusive) to the first entry of ServerAddress() that connects, the
  // entries taken in order as SplitServerList (common/config/vekClientCfg.h) gives them (the
  // contingency address is a list of one).  Throws the first entry's connection error when
  // none connects.
  void Connect() override;
  // Sends the file request (common/loader/filerequest.h) and appends the answer to
  // destination, with the connection's read time-out at kFetchTimeoutMs meanwhile.  Reports 0
  // and 100 percent around it, and the reader's progress in between unless the name is a
  // descriptor's.  A failure reconnects the connection and goes on to the caller.  Without a
  // connection it fails at once with the connect error.
  void Fetch(const std::string& remote_name, const std::string& suffix, TStream& destination,
             std::int32_t start_offset, std::int32_t reserved) override;
  void Disconnect() override;

 private:
  std::optional<std::string> server_address_;
};

}  // namespace till
