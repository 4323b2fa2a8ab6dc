#pragma once
// Waiting in tests for something another thread or process does: poll a condition with a
// deadline instead of sleeping a fixed time.

#include <chrono>
#include <thread>

namespace till::test {

// Polls cond every few milliseconds until it holds or limit has passed; returns whether it
// holds.
template <typename Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace till::test
