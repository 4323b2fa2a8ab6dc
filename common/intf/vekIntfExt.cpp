// Extensions of a library: its own entries that extend others of it (mode 2), and the entries
// of the extension files "<library>!<suffix>.vek" found beside it in a server environment.

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/intf/vekIntf.h"
#include "common/intf/vekIntfPrivate.h"
#include "platform/fileops.h"
#include "platform/text.h"

namespace till {

namespace {

std::filesystem::path ToFsPath(const std::string& ansi) {
  const std::string utf8 = plat::AnsiToUtf8(ansi);
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string FromFsPath(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return plat::Utf8ToAnsi(std::string(utf8.begin(), utf8.end()));
}

// The files of folder that match "*!*.vek", in name order.
std::vector<std::string> ScanExtensionFiles(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  std::filesystem::directory_iterator it(ToFsPath(folder.empty() ? "." : folder), error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error)) continue;
    const std::string name = FromFsPath(it->path().filename());
    if (name.find(kExtensionMark) == std::string::npos || !EndsWithText(name, kLibraryExt)) {
      continue;
    }
    found.push_back(plat::JoinPath(folder, name));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Whether the extension file at path belongs to the library named library: its base name cut
// before its last "!" (again and again while it holds one) meets the library's name.
bool ExtendsLibrary(const std::string& path, const std::string& library) {
  std::string name = plat::ExtractFileName(path);
  name.resize(name.size() - plat::ExtractFileExt(name).size());
  for (std::size_t mark = name.rfind(kExtensionMark); mark != std::string::npos;
       mark = name.rfind(kExtensionMark)) {
    name.resize(mark);
    if (SameTextAscii(name, library)) return true;
  }
  return false;
}

// "lib.group.method" without its library part.
std::string WithoutLibrary(const TIntfName& name) { return name.group + "." + name.method; }

}  // namespace

void TVEKInterfaceLib::RegisterExtensions() {
  if (registry_ != nullptr) {
    if (registry_->ServerEnvironment()) {
      AddExtensionFiles(ScanExtensionFiles(plat::ExtractFileDir(file_path_)));
    } else {
      Loader();
    }
  }

  // This library's own mode-2 entries, in the order of its index.
  for (TVEKInterface* entry : own_extensions_) {
    extensions_.Add(WithoutLibrary(SplitIntfName(entry->extension_target_)), entry);
  }
  own_extensions_.clear();

  if (registry_ == nullptr || name_.empty()) return;
  for (const std::string& path : ExtensionFiles()) {
    if (ExtendsLibrary(path, name_)) OpenExtensionLibrary(path);
  }
}

void TVEKInterfaceLib::OpenExtensionLibrary(const std::string& path) {
  auto library = std::make_unique<TVEKInterfaceLib>(registry_);
  library->OpenLibrary(path);
  for (const auto& [key, entry] : library->entries_) {
    const std::string& target = entry->extension_target_;
    if (target.empty()) continue;
    switch (entry->extension_mode_) {
      case kExtendAdd:
        extensions_.Add(target, entry.get());
        break;
      case kExtendAddQualified: {
        const TIntfName name = SplitIntfName(target);
        if (SameTextAscii(name.library, name_)) extensions_.Add(WithoutLibrary(name), entry.get());
        break;
      }
      default:
        // Inheriting entries (mode 1) take their base's fields when they load.
        break;
    }
  }
  extension_libraries_.push_back(std::move(library));
}

}  // namespace till
