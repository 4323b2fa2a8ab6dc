#pragma once
// Reproducible test bytes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace till::test {

// n pseudo-random bytes (a linear congruential generator); the same seed gives the same bytes.
inline std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace till::test
