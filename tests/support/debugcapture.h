#pragma once
// Captures the lines the program writes to the debugger output while an object lives.  One at a
// time per process.

#include <mutex>
#include <string>
#include <vector>

#include "platform/system.h"

namespace till::test {

class TDebugCapture {
 public:
  TDebugCapture() {
    std::lock_guard lock(Mutex());
    Lines().clear();
    plat::SetDebugOutputSink(&Sink);
  }
  ~TDebugCapture() { plat::SetDebugOutputSink(nullptr); }
  TDebugCapture(const TDebugCapture&) = delete;
  TDebugCapture& operator=(const TDebugCapture&) = delete;

  // The lines written so far.
  std::vector<std::string> Taken() const {
    std::lock_guard lock(Mutex());
    return Lines();
  }
  // Whether a line holds text.
  bool Saw(const std::string& text) const {
    for (const std::string& line : Taken()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Sink(const std::string& text) {
    std::lock_guard lock(Mutex());
    Lines().push_back(text);
  }
};

}  // namespace till::test
