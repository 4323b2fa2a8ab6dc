// Win32 behind platform/registry.h: HKEY_CURRENT_USER.  Twin: platform/posix/registry_posix.cpp.
#include "platform/registry.h"
#include "platform/win32/oserror_win32.h"
#include "platform/win32/win32.h"

namespace plat {

// Opens keys below HKEY_CURRENT_USER and reads, writes and deletes their values through one owned
// handle. The two openers fill a TImpl and pass it to the constructor; OpenCurrentUser creates a
// missing key, while OpenCurrentUserExisting answers nullopt for it. ReadString reports failures
// as nullopt, whereas WriteString and DeleteValue throw, naming the key by the path kept in TImpl.
// These value methods use impl_ unchecked, so they need a key that was neither closed nor moved
// from.
struct TRegistryKey::TImpl {
  HKEY key = nullptr;
  std::string path;
  ~TImpl() {
    if (key != nullptr) RegCloseKey(key);
  }
};

TRegistryKey::TRegistryKey(std::unique_ptr<TImpl> impl) : impl_(std::move(impl)) {}
TRegistryKey::TRegistryKey(TRegistryKey&& other) noexcept = default;
TRegistryKey& TRegistryKey::operator=(TRegistryKey&& other) noexcept = default;
TRegistryKey::~TRegistryKey() = default;

TRegistryKey TRegistryKey::OpenCurrentUser(const std::string& path) {
  auto impl = std::make_unique<TImpl>();
  impl->path = path;
  // Opens the key if it exists and otherwise creates it, missing parent keys included. The
  // disposition argument is null, so callers cannot tell which of the two happened.
  const LSTATUS r =
      RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &impl->key, nullptr);
  if (r != ERROR_SUCCESS) ThrowWin32Error("Opening the registry key", path, static_cast<DWORD>(r));
  return TRegistryKey(std::move(impl));
}

std::optional<TRegistryKey> TRegistryKey::OpenCurrentUserExisting(const std::string& path) {
  auto impl = std::make_unique<TImpl>();
  impl->path = path;
  const LSTATUS r = RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &impl->key);
  // Only a missing key counts as a normal answer; other failures, such as denied access, throw on
  // the next line.
  if (r == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (r != ERROR_SUCCESS) ThrowWin32Error("Opening the registry key", path, static_cast<DWORD>(r));
  return TRegistryKey(std::move(impl));
}

bool TRegistryKey::IsOpen() const { return impl_ != nullptr; }

std::optional<std::string> TRegistryKey::ReadString(const std::string& name) const {
  DWORD type = 0;
  DWORD size = 0;
  // Without a buffer the call only reports type and size. A missing value already ends here.
  LSTATUS r = RegQueryValueExA(impl_->key, name.c_str(), nullptr, &type, nullptr, &size);
  if (r != ERROR_SUCCESS) return std::nullopt;
  std::string data;
  for (;;) {
    // size is both input and output: on ERROR_MORE_DATA it holds the size now needed, and the next
    // pass allocates that much.
    data.resize(size);
    r = RegQueryValueExA(impl_->key, name.c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(data.data()), &size);
    if (r == ERROR_MORE_DATA) continue;  // it grew in between
    if (r != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    break;
  }
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // Stored with its terminator, sometimes without; never part of the text.
      while (!data.empty() && data.back() == '\0') data.pop_back();
      return data;
    case REG_DWORD:
      if (data.size() == 4) {
        // The bytes are little-endian: 01 02 00 00 gives 1 + 2 * 256 and returns "513". Going
        // through BYTE keeps values from 0x80 up from being sign-extended.
        const DWORD value = static_cast<BYTE>(data[0]) | static_cast<BYTE>(data[1]) << 8 |
                            static_cast<BYTE>(data[2]) << 16 |
                            static_cast<DWORD>(static_cast<BYTE>(data[3])) << 24;
        return std::to_string(value);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void TRegistryKey::WriteString(const std::string& name, const std::string& value) {
  // The byte count includes the terminator, so "abc" is stored as 4 bytes.
  const LSTATUS r = RegSetValueExA(impl_->key, name.c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>(value.size() + 1));
  if (r != ERROR_SUCCESS) {
    ThrowWin32Error("Writing the registry value", impl_->path + "\\" + name, static_cast<DWORD>(r));
  }
}

bool TRegistryKey::DeleteValue(const std::string& name) {
  const LSTATUS r = RegDeleteValueA(impl_->key, name.c_str());
  if (r == ERROR_FILE_NOT_FOUND) return false;
  if (r != ERROR_SUCCESS) {
    ThrowWin32Error("Deleting the registry value", impl_->path + "\\" + name,
                    static_cast<DWORD>(r));
  }
  return true;
}

// ~TImpl closes the handle. A second call does nothing, and IsOpen answers false from here on.
void TRegistryKey::Close() noexcept { impl_.reset(); }

bool DeleteCurrentUserKeyTree(const std::string& path) {
  // An empty path or one of backslashes alone names no subkey, and gets the same answer as a key
  // that does not exist.
  if (path.find_first_not_of('\\') == std::string::npos) return false;  // never the hive
  // With a subkey named, RegDeleteTree removes that key itself too.
  const LSTATUS r = RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
  if (r == ERROR_FILE_NOT_FOUND) return false;
  if (r != ERROR_SUCCESS) ThrowWin32Error("Deleting the registry key", path, static_cast<DWORD>(r));
  return true;
}

}  // namespace plat
