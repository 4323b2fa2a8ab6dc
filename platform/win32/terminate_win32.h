#pragma once
// The named event through which one of our programs asks another to end on Windows, where a
// process without a shared console cannot be sent Ctrl-Break.  signals_win32.cpp waits on it,
// spawn_win32.cpp sets it.

#include <cstdint>
#include <string>

namespace plat {

inline std::string TerminateEventName(std::uint32_t process_id) {
  return "Local\\TillTerminateRequest." + std::to_string(process_id);
}

}  // namespace plat
