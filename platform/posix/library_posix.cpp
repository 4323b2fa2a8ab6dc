// dlopen behind platform/library.h.  Twin: platform/win32/library_win32.cpp.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "platform/library.h"

namespace plat {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length; failure
  // gives an empty string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  std::size_t slash = path.rfind('/');
  // An empty path has no slash and yields "."; "/opt/app/run" yields "/opt/app".
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

LibraryHandle LoadLibraryByName(const std::string& bare_name) {
  const std::string file = "lib" + bare_name + ".so";
  if (void* h = dlopen((ExecutableDir() + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  // Reached only when the copy beside the executable did not load; without a slash, dlopen uses
  // its own search. Null when this fails too.
  return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

LibraryHandle LoadLibraryFromFolder(const std::string& folder, const std::string& bare_name) {
  // A path with a '/' is opened as it is; dlopen searches only for a bare file name.
  std::string path = folder.empty() ? "." : folder;
  // An empty folder has become ".", so back() is valid and the name always holds a slash.
  if (path.back() != '/') path += '/';
  return dlopen((path + "lib" + bare_name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* BindExport(LibraryHandle library, const char* name) { return dlsym(library, name); }

void FreeLibraryHandle(LibraryHandle library) {
  // A null handle from a failed load is accepted here.
  if (library) dlclose(library);
}

}  // namespace plat
