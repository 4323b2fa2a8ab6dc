// Resources of the executable module behind platform/resource.h.
// Twin: platform/posix/resource_posix.cpp.
#include "platform/resource.h"
#include "platform/win32/win32.h"

namespace plat {

std::optional<std::span<const std::uint8_t>> FindBuiltinFile(const std::string& type,
                                                             const std::string& name) {
  // An empty text or one that starts with '#' would be read as a resource number.
  if (type.empty() || name.empty() || type[0] == '#' || name[0] == '#') return std::nullopt;
  HMODULE module = GetModuleHandleA(nullptr);
  HRSRC info = FindResourceA(module, name.c_str(), type.c_str());
  if (info == nullptr) return std::nullopt;
  const DWORD size = SizeofResource(module, info);
  HGLOBAL loaded = LoadResource(module, info);
  if (loaded == nullptr) return std::nullopt;
  // Resource memory belongs to the module and needs no unlocking or freeing.
  const void* data = LockResource(loaded);
  if (data == nullptr) {
    if (size != 0) return std::nullopt;
    return std::span<const std::uint8_t>();
  }
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size);
}

}  // namespace plat
