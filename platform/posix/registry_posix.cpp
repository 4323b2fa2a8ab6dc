// POSIX behind platform/registry.h: the per-user folder store described there.
// Twin: platform/win32/registry_win32.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/fileops.h"
#include "platform/posix/oserror_posix.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace plat {

// Keeps a registry key as a folder below a per-user root and the key's values as name=value lines
// in one file inside it. The opening functions go through KeyFolder, which splits the key path at
// backslashes, escapes the parts and finds their folders regardless of ASCII case. Reads parse the
// whole file; WriteString and DeleteValue go through UpdateValues, which locks the folder, edits
// the parsed list and replaces the file. An open key holds two strings and no descriptor, so a
// read sees the latest file. After Close or a move the reading and writing methods must not be
// called.
struct TRegistryKey::TImpl {
  std::string folder;  // native path of the key's folder
  std::string path;    // the key path as given, for messages
};

namespace {

constexpr char kValuesFile[] = ".values";

// ASCII only, whatever the locale: names that differ in the case of other letters are different
// names.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The store's root folder (native path).
std::string RootFolder() {
  // This folder is used as it stands, while the other sources get a suffix: HOME=/home/u leads to
  // /home/u/.config/tillkit/registry.
  if (const char* dir = NonEmptyEnv("TILL_REGISTRY_DIR")) return dir;
  std::string config;
  if (const char* xdg = NonEmptyEnv("XDG_CONFIG_HOME")) {
    config = xdg;
  } else {
    const char* home = NonEmptyEnv("HOME");
    if (home == nullptr) {
      const passwd* pw = getpwuid(getuid());
      if (pw == nullptr || pw->pw_dir == nullptr) {
        throw EOSError("Opening the registry store failed: no home folder");
      }
      home = pw->pw_dir;
    }
    config = std::string(home) + "/.config";
  }
  return config + "/tillkit/registry";
}

// A key name as a folder name: '%', '/' and a leading '.' are written as "%XX", so that no key
// can be ".", "..", or the values file.
std::string EscapeKeyName(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Escaping '%' itself keeps names distinct: a/b becomes a%2Fb, and a%2Fb becomes a%252Fb. A
    // dot further on, as in v1.2, stays.
    if (c == '%' || c == '/' || c == '\0' || (c == '.' && i == 0)) {
      static const char kHex[] = "0123456789ABCDEF";
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return AnsiToUtf8(out);
}

std::vector<std::string> SplitKeyPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The entry of folder whose name matches name without regard to case; name itself when none.
std::string MatchEntry(const std::string& folder, const std::string& name) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return name;
  std::string found = name;
  bool exact = false;
  while (dirent* entry = readdir(dir)) {
    const std::string candidate = entry->d_name;
    if (candidate == name) exact = true;
    // An exact match wins over one that differs in case, whatever order readdir returns them in.
    if (!exact && SameText(candidate, name)) found = candidate;
  }
  closedir(dir);
  return exact ? name : found;
}

bool MakeFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) == 0) return true;
  struct stat st;
  // An existing folder counts as made. errno is tested first because stat may overwrite it.
  return errno == EEXIST && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The key's folder; created (with the root) when create is set, otherwise nothing when missing.
std::optional<std::string> KeyFolder(const std::string& path, bool create) {
  std::string folder = RootFolder();
  if (create) {
    // The root and the folders above it.
    std::size_t slash = 0;
    // Results are ignored here, as folders such as /home normally exist; a real failure shows in
    // MakeFolder below. The search starts at index 1 to skip the leading slash.
    while ((slash = folder.find('/', slash + 1)) != std::string::npos) {
      mkdir(folder.substr(0, slash).c_str(), 0700);
    }
    if (!MakeFolder(folder)) ThrowErrno("Creating the registry store", folder, errno);
  }
  for (const std::string& part : SplitKeyPath(path)) {
    folder += "/" + MatchEntry(folder, EscapeKeyName(part));
    if (create) {
      if (!MakeFolder(folder)) ThrowErrno("Creating the registry key", path, errno);
    } else {
      struct stat st;
      if (stat(folder.c_str(), &st) != 0) {
        // A missing folder means no such key; other errors, such as denied access, throw so that
        // they are not taken for that.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        ThrowErrno("Opening the registry key", path, errno);
      }
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
    }
  }
  return folder;
}

struct TValue {
  std::string name;
  std::string value;
};

// A value takes one line, so line breaks are escaped. '=' is escaped in names alone, since
// ParseValues splits at the first bare one: name a=b with value c=d is stored as a\=b=c=d.
std::string Escape(const std::string& text, bool is_name) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '=':
        out += is_name ? "\\=" : "=";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<TValue> ParseValues(const std::string& content) {
  std::vector<TValue> values;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    TValue value;
    std::string* target = &value.name;
    bool has_equals = false;
    for (std::size_t i = start; i < end; ++i) {
      char c = content[i];
      // A backslash takes the next character with it, so an escaped backslash followed by n stays
      // two characters. An unknown escape yields the character itself.
      if (c == '\\' && i + 1 < end) {
        c = content[++i];
        if (c == 'n') c = '\n';
        if (c == 'r') c = '\r';
        *target += c;
      } else if (c == '=' && !has_equals) {
        has_equals = true;
        target = &value.value;
      } else {
        *target += c;
      }
    }
    // A line without a bare '=' is skipped, and so disappears at the next rewrite.
    if (has_equals) values.push_back(std::move(value));
    start = end + 1;
  }
  return values;
}

std::string ReadFileText(const std::string& path) {
  std::string content;
  const int fd = RetryEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  // A missing file reads as empty: a key has no values file until the first write.
  if (fd < 0) return content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = RetryEintr([&] { return read(fd, buffer, sizeof buffer); });
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

// Runs change over the key's values under an exclusive lock of its folder and stores the
// result atomically.  change returns false to leave the file as it is.
template <typename Change>
bool UpdateValues(const std::string& folder, const std::string& key_path, Change change) {
  // The lock is on the folder and not on the values file, because rename replaces that file: a
  // writer holding the old one would not keep out a writer that opened the new one.
  const int dir =
      RetryEintr([&] { return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir < 0) ThrowErrno("Opening the registry key", key_path, errno);
  if (RetryEintr([&] { return flock(dir, LOCK_EX); }) != 0) {
    const int err = errno;
    close(dir);
    ThrowErrno("Locking the registry key", key_path, err);
  }
  const std::string values_path = folder + "/" + kValuesFile;
  // Read under the lock, so that a change stored by another writer just before is kept.
  std::vector<TValue> values = ParseValues(ReadFileText(values_path));
  bool changed = false;
  int err = 0;
  if (change(values)) {
    changed = true;
    std::string text;
    for (const TValue& v : values)
      text += Escape(v.name, true) + "=" + Escape(v.value, false) + "\n";
    const std::string temp = values_path + ".tmp";  // only written under the lock
    const int fd = RetryEintr(
        [&] { return open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
    if (fd < 0) {
      err = errno;
    } else {
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n =
            RetryEintr([&] { return write(fd, text.data() + done, text.size() - done); });
        // write may take part of the text, hence the loop; a result of 0 becomes EIO, as it would
        // otherwise repeat without end.
        if (n <= 0) {
          err = n < 0 ? errno : EIO;
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      if (close(fd) != 0 && err == 0) err = errno;
      // Renamed after a complete write and close, so a failure before this leaves the old values
      // in place.
      if (err == 0 && rename(temp.c_str(), values_path.c_str()) != 0) err = errno;
      if (err != 0) unlink(temp.c_str());
    }
  }
  flock(dir, LOCK_UN);
  close(dir);
  if (err != 0) ThrowErrno("Writing the registry key", key_path, err);
  return changed;
}

}  // namespace

TRegistryKey::TRegistryKey(std::unique_ptr<TImpl> impl) : impl_(std::move(impl)) {}
TRegistryKey::TRegistryKey(TRegistryKey&& other) noexcept = default;
TRegistryKey& TRegistryKey::operator=(TRegistryKey&& other) noexcept = default;
TRegistryKey::~TRegistryKey() = default;

TRegistryKey TRegistryKey::OpenCurrentUser(const std::string& path) {
  auto impl = std::make_unique<TImpl>();
  impl->folder = *KeyFolder(path, true);
  impl->path = path;
  return TRegistryKey(std::move(impl));
}

std::optional<TRegistryKey> TRegistryKey::OpenCurrentUserExisting(const std::string& path) {
  std::optional<std::string> folder = KeyFolder(path, false);
  if (!folder) return std::nullopt;
  auto impl = std::make_unique<TImpl>();
  impl->folder = *folder;
  impl->path = path;
  return TRegistryKey(std::move(impl));
}

bool TRegistryKey::IsOpen() const { return impl_ != nullptr; }

std::optional<std::string> TRegistryKey::ReadString(const std::string& name) const {
  // Writers replace the file in one step, so a reader needs no lock.
  for (const TValue& v : ParseValues(ReadFileText(impl_->folder + "/" + kValuesFile))) {
    if (SameText(v.name, name)) return v.value;
  }
  return std::nullopt;
}

void TRegistryKey::WriteString(const std::string& name, const std::string& value) {
  UpdateValues(impl_->folder, impl_->path, [&](std::vector<TValue>& values) {
    for (TValue& v : values) {
      // An existing value keeps its stored spelling: writing "SIZE" over "Size" changes the value
      // and not the name.
      if (SameText(v.name, name)) {
        v.value = value;
        return true;
      }
    }
    values.push_back(TValue{name, value});
    return true;
  });
}

bool TRegistryKey::DeleteValue(const std::string& name) {
  return UpdateValues(impl_->folder, impl_->path, [&](std::vector<TValue>& values) {
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (SameText(it->name, name)) {
        values.erase(it);
        return true;
      }
    }
    // False makes UpdateValues leave the file alone, and becomes this method's result.
    return false;
  });
}

void TRegistryKey::Close() noexcept { impl_.reset(); }

bool DeleteCurrentUserKeyTree(const std::string& path) {
  // An empty path or a lone backslash has no parts, and KeyFolder would return the root for it.
  if (SplitKeyPath(path).empty()) return false;  // never the whole store
  std::optional<std::string> folder = KeyFolder(path, false);
  if (!folder) return false;
  if (!RemoveTree(Utf8ToAnsi(*folder))) {
    ThrowErrno("Deleting the registry key", path, errno);
  }
  return true;
}

}  // namespace plat
