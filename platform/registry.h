#pragma once
// The current user's registry hive: open (creating) a key by its path, read and write text
// values.  Key paths are backslash-separated, e.g. "SOFTWARE\KORVALD\NYRA\CLIENT"; key and
// value names compare without regard to ASCII case, as on Windows.  Texts are Windows-1252.
//
// Windows: HKEY_CURRENT_USER, opened with KEY_ALL_ACCESS.
// POSIX: a per-user folder tree that keeps the same key paths and text values.  The root is
// $TILL_REGISTRY_DIR when set and not empty (tests point it at a scratch folder), otherwise
// $XDG_CONFIG_HOME/tillkit/registry, otherwise ~/.config/tillkit/registry.  Each key is a
// folder (the key path with "\" as folder separators; an existing folder whose name matches
// without regard to case is reused); its values are in the file ".values" inside it, one
// line per value: name, "=", value, with "\" written as "\\", LF as "\n", CR as "\r" and, in
// names, "=" as "\=".  Writes replace the file atomically under an flock on the key folder,
// so concurrent writers of one key from several processes do not lose each other's values.
//
// Implemented by platform/posix/registry_posix.cpp and platform/win32/registry_win32.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file.h"  // EOSError

namespace plat {

// An open key of the current user's hive; closed by the destructor.  Movable, not copyable.
// One object is used by one thread at a time; distinct objects may be used from any threads.
class TRegistryKey {
 public:
  TRegistryKey() = default;
  TRegistryKey(TRegistryKey&& other) noexcept;
  TRegistryKey& operator=(TRegistryKey&& other) noexcept;
  TRegistryKey(const TRegistryKey&) = delete;
  TRegistryKey& operator=(const TRegistryKey&) = delete;
  ~TRegistryKey();

  // Opens the key with full access, creating it and any missing parent keys.
  // Throws EOSError when it can be neither opened nor created.
  static TRegistryKey OpenCurrentUser(const std::string& path);
  // Opens an existing key with full access; nothing when it does not exist.
  // Throws EOSError for other failures (no rights, damaged store).
  static std::optional<TRegistryKey> OpenCurrentUserExisting(const std::string& path);

  bool IsOpen() const;

  // The value as text; nothing when it is absent.  Windows: REG_SZ and REG_EXPAND_SZ values
  // as stored (not expanded), REG_DWORD as its unsigned decimal text, other types as absent.
  // REQUIRES: IsOpen().  Never throws.
  std::optional<std::string> ReadString(const std::string& name) const;

  // Stores the value as text (REG_SZ on Windows), replacing one of any type with that name.
  // REQUIRES: IsOpen().  Throws EOSError.
  void WriteString(const std::string& name, const std::string& value);

  // Removes the value; false when there was none.  REQUIRES: IsOpen().  Throws EOSError for
  // other failures.
  bool DeleteValue(const std::string& name);

  // Never throws.
  void Close() noexcept;

 private:
  struct TImpl;
  explicit TRegistryKey(std::unique_ptr<TImpl> impl);
  std::unique_ptr<TImpl> impl_;
};

// Deletes the key with all its subkeys and values; false when it did not exist.  Meant for
// tests and tools that clean up a key of their own.  Throws EOSError for other failures.
bool DeleteCurrentUserKeyTree(const std::string& path);

}  // namespace plat
