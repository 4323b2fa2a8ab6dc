#pragma once
// Built-in files: files linked into the running program and looked up by a type and a name,
// such as the interface library's copies of its library files (type "VEKFILE", named after
// the library upper-cased).
//
// Windows: resources of the executable module (FindResource, LoadResource, SizeofResource),
// put there by an .rc file.  POSIX: a process-wide table that code generated at build time
// fills while the program starts (platform/posix/resource_posix.h).  The CMake function
// till_builtin_files (CMakeLists.txt, section "built-in files") does either for a program.
//
// Types and names are compared without regard to the case of ASCII letters, as the resource
// functions of Windows compare them.
//
// Implemented by platform/posix/resource_posix.cpp and platform/win32/resource_win32.cpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace plat {

// The bytes of the program's built-in file of that type and name; nothing when it has none.
// The bytes stay valid and unchanged for the life of the process.  Thread-safe once the
// program's static initialisation is over.  Never throws for a missing file.
std::optional<std::span<const std::uint8_t>> FindBuiltinFile(const std::string& type,
                                                             const std::string& name);

}  // namespace plat
