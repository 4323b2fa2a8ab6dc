#pragma once
// The peak-RSS measurement the benchmarks share: the bench runs itself again as a child that
// does one large piece of work and reports, on standard output, one "key value" line each:
//
//   rows N          the rows the work ended with
//   bytes N         the bytes the rows take in the recordset's streams
//   seconds S       how long the work took
//   before_kib N    the child's peak resident size before the work (VmHWM), -1 when unknown
//   peak_kib N      the peak after it
//
// WritePeakReport writes that report in the child; RunPeakChild starts the child and reads it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.h"

namespace till::bench {

struct TPeakReport {
  long rows = -1;
  long long bytes = 0;
  double seconds = 0;
  long before_kib = -1;
  long peak_kib = -1;
};

// The process's peak resident size (VmHWM of /proc/self/status) in KiB; -1 where the system has
// no such file.
inline long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

inline void WritePeakReport(const TPeakReport& r) {
  std::printf("rows %ld\nbytes %lld\nseconds %.3f\nbefore_kib %ld\npeak_kib %ld\n", r.rows, r.bytes,
              r.seconds, r.before_kib, r.peak_kib);
  std::fflush(stdout);
}

// Starts self with args and reads its report, waiting up to read_timeout_ms for each line.
// Nothing when the child cannot be started or does not end with exit code 0.
inline std::optional<TPeakReport> RunPeakChild(const char* self,
                                               const std::vector<std::string>& args,
                                               int read_timeout_ms) {
  plat::TChildProcess child;
  if (!child.Start(self, args)) return std::nullopt;
  TPeakReport r;
  std::string line;
  while (child.ReadLine(line, read_timeout_ms)) {
    std::sscanf(line.c_str(), "rows %ld", &r.rows);
    std::sscanf(line.c_str(), "bytes %lld", &r.bytes);
    std::sscanf(line.c_str(), "seconds %lf", &r.seconds);
    std::sscanf(line.c_str(), "before_kib %ld", &r.before_kib);
    std::sscanf(line.c_str(), "peak_kib %ld", &r.peak_kib);
  }
  const std::optional<int> rc = child.Wait(60000);
  if (!rc || *rc != 0) return std::nullopt;
  return r;
}

}  // namespace till::bench
