// LoadLibrary behind platform/library.h.  Twin: platform/posix/library_posix.cpp.
#include "platform/library.h"
#include "platform/win32/win32.h"

namespace plat {

std::string ExecutablePath() {
  char buf[MAX_PATH * 2];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  return std::string(buf, n);
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

LibraryHandle LoadLibraryByName(const std::string& bare_name) {
  // The system appends ".dll" and searches the executable's folder first.
  return LoadLibraryA(bare_name.c_str());
}

LibraryHandle LoadLibraryFromFolder(const std::string& folder, const std::string& bare_name) {
  // A full path is loaded from there or not at all.
  std::string path = folder.empty() ? "." : folder;
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  path += bare_name + ".dll";
  return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void* BindExport(LibraryHandle library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeLibraryHandle(LibraryHandle library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace plat
