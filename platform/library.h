#pragma once
// Loading a shared library at run time and binding its exports by name.
// Implemented by platform/posix/library_posix.cpp and platform/win32/library_win32.cpp.

#include <string>

namespace plat {

using LibraryHandle = void*;

// Loads a library by its bare name ("linkpool"): linkpool.dll on Windows with the system's
// search order (the executable's folder first), liblinkpool.so on POSIX, looked for beside the
// running executable first and then through the dynamic loader's search path.
// Returns nullptr when it cannot be loaded.
LibraryHandle LoadLibraryByName(const std::string& bare_name);

// Loads a library by its bare name from that folder only, by its full path: folder +
// "linkpool.dll" on Windows (LoadLibraryEx with LOAD_WITH_ALTERED_SEARCH_PATH, so that its own
// dependencies are looked for in that folder first), folder + "/liblinkpool.so" on POSIX.  No
// search path is consulted for the library itself.  Returns nullptr when it is not there or
// cannot be loaded.
LibraryHandle LoadLibraryFromFolder(const std::string& folder, const std::string& bare_name);

// The address of an export, nullptr when the library has none by that name.
void* BindExport(LibraryHandle library, const char* name);

// Drops one reference to the library; the last one unloads it.
void FreeLibraryHandle(LibraryHandle library);

// The full path of the running executable and its folder (no trailing separator).
std::string ExecutablePath();
std::string ExecutableDir();

}  // namespace plat
