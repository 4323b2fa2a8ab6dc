/*
 * Hands each line to the sink or to standard error under one lock, and makes received names fit
 * for such a line.
 */
#include "tools/tillserver/log.h"

#include <cstdio>

#include "platform/text.h"
#include "tools/tillserver/names.h"

namespace till::tillserver {

void TLog::Line(const std::string& text) {
  if (!verbose_) return;
  std::lock_guard lock(mutex_);
  if (sink_) {
    sink_(text);
    return;
  }
  std::fprintf(stderr, "tillserver: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string LogName(std::string_view name) {
  constexpr std::size_t kMax = 300;
  // Cut before the conversion, so the limit counts received bytes and no UTF-8 sequence is split.
  std::string shown = PrintableName(name.substr(0, kMax));
  if (name.size() > kMax) shown += "...";
  return plat::AnsiToUtf8(shown);
}

}  // namespace till::tillserver
