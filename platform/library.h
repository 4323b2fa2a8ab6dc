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

// The address of an export, nullptr when the library has none by that name.
void* BindExport(LibraryHandle library, const char* name);

// Drops one reference to the library; the last one unloads it.
void FreeLibraryHandle(LibraryHandle library);

// The full path of the running executable and its folder (no trailing separator).
std::string ExecutablePath();
std::string ExecutableDir();

}  // namespace plat
