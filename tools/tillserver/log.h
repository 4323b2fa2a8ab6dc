#pragma once
// The request log of tillserver: one line per event on stderr, only with --verbose.  Lines are
// UTF-8; names from the network are converted from the station's code page with LogName.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace till::tillserver {

class TLog {
 public:
  // sink, when set, takes the lines instead of standard error.
  explicit TLog(bool verbose, std::function<void(const std::string&)> sink = nullptr)
      : verbose_(verbose), sink_(std::move(sink)) {}
  bool Verbose() const { return verbose_; }
  // Writes "tillserver: " + text + newline when verbose (or gives text to the sink).
  // Thread-safe; lines never interleave.
  void Line(const std::string& text);

 private:
  bool verbose_;
  std::function<void(const std::string&)> sink_;
  std::mutex mutex_;
};

// A name or text received from a client, made fit for a log line: control bytes become '?',
// the rest is converted from the station's code page to UTF-8, and it is cut at 300 bytes.
std::string LogName(std::string_view name);

}  // namespace till::tillserver
