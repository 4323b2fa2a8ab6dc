#pragma once
// The time-out value that means "wait without limit" for the waits of the platform layer
// (INFINITE on Windows).

#include <cstdint>

namespace plat {

inline constexpr std::uint32_t kWaitInfinite = 0xFFFFFFFF;

}  // namespace plat
