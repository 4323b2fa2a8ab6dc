// Block codec throughput and ratio against LZ4 and zlib level 1, on 4096-byte blocks cut from
// two corpora gathered from this machine: executables and shared libraries, and text (headers
// and documentation). Every codec compresses and decompresses each block on its own, as the
// transport does. Throughput counts uncompressed bytes; each 64-block slice counts with its
// fastest of several rounds.
//
//   codec_bench [--mib N] [--reps N]
//
// Also checks that the codec's blocks equal those of the plain byte-at-a-time codec and
// decompress to their input; exits 1 when they do not.
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/transport/fastlzw.h"
#include "common/transport/fastlzw_reference.h"

namespace {

namespace fs = std::filesystem;

// Builds two in-memory corpora from system directories, times a table of interchangeable codecs
// over them, then checks the project's own codec separately. File lists feed a gatherer that fills
// each corpus; the measuring routine cuts it into kBlock pieces and calls each codec through the
// same pair of function objects. Timing comes first, round trips are compared after the clocks
// stop, and the byte-for-byte check against the plain codec runs last. Results keep the order of
// the codec table, which the summary relies on. Everything runs on one thread, and the
// compressor's hash table is shared between calls.
constexpr std::size_t kBlock = till::kMaxBlockInput;

using Bytes = std::vector<uint8_t>;

// Regular files under root (recursively), sorted, that pass keep().
std::vector<fs::path> ListFiles(const fs::path& root,
                                const std::function<bool(const fs::path&)>& keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overloads report failure without a filesystem exception. A root that can't be
  // opened gives an empty list, and an error during the walk ends it with the files found so far.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code, so that one file whose status can't be read is skipped without ending
    // the walk.
    std::error_code sec;
    // symlink_status does not follow links, so a library reached through several link names enters
    // the corpus once, under its real file.
    if (fs::is_regular_file(it->symlink_status(sec)) && keep(it->path())) {
      out.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting makes the same set of files give the same corpus on
  // each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Text here means no zero byte within the first 4096 bytes. An empty file does not count as text.
bool LooksLikeText(const Bytes& data) {
  const std::size_t probe = std::min<std::size_t>(data.size(), 4096);
  return probe > 0 && std::find(data.begin(), data.begin() + probe, 0) == data.begin() + probe;
}

// A file that can't be opened yields an empty vector, which Gather appends as zero bytes.
Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends whole files from each list in turn until the corpus holds `limit` bytes, taking
// about the same share from each list.
Bytes Gather(const std::vector<std::vector<fs::path>>& lists, std::size_t limit, bool text_only) {
  Bytes corpus;
  // Index of the next unread file in each list; it survives from pass to pass, so no file is read
  // twice.
  std::vector<std::size_t> next(lists.size(), 0);
  bool progress = true;
  while (corpus.size() < limit && progress) {
    // A list's turn ends without an append only when that list has run out or the corpus is full.
    // A pass that leaves this false therefore means nothing is left to read.
    progress = false;
    for (std::size_t l = 0; l < lists.size() && corpus.size() < limit; ++l) {
      // Up to 256 KiB from this list before moving to the next.
      std::size_t taken = 0;
      // The share is tested before a file is read, not after, so a turn can overshoot: with 200
      // KiB taken, a 3 MiB file still goes in whole.
      while (next[l] < lists[l].size() && taken < (256u << 10) && corpus.size() < limit) {
        Bytes data = ReadFile(lists[l][next[l]++]);
        if (text_only && !LooksLikeText(data)) continue;
        // Cuts the last file so the corpus never exceeds limit. The loop condition guarantees room
        // is left, so the subtraction can't wrap.
        data.resize(std::min(data.size(), limit - corpus.size()));
        corpus.insert(corpus.end(), data.begin(), data.end());
        taken += data.size();
        progress = true;
      }
    }
  }
  return corpus;
}

bool HasSuffix(const fs::path& p, std::initializer_list<std::string_view> suffixes) {
  const std::string name = p.filename().string();
  for (std::string_view s : suffixes) {
    // The size test must come first: for a name shorter than the suffix the unsigned subtraction
    // would wrap.
    if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      return true;
    }
  }
  return false;
}

Bytes ExecutableCorpus(std::size_t limit) {
  const auto any = [](const fs::path&) { return true; };
  // Searches the whole name because shared libraries often carry a number after the extension, as
  // in libfoo.so.1, which a suffix test would miss.
  const auto shared_object = [](const fs::path& p) {
    return p.filename().string().find(".so") != std::string::npos;
  };
  return Gather({ListFiles("/usr/bin", any), ListFiles("/usr/lib/x86_64-linux-gnu", shared_object)},
                limit, false);
}

Bytes TextCorpus(std::size_t limit) {
  const auto header = [](const fs::path& p) { return HasSuffix(p, {".h", ".hpp", ".hxx"}); };
  // Drops compressed and image files by name before they are read; Gather's zero-byte probe then
  // filters what remains.
  const auto doc = [](const fs::path& p) {
    return !HasSuffix(p, {".gz", ".xz", ".bz2", ".png", ".jpg", ".gif", ".pdf", ".zip"});
  };
  return Gather({ListFiles("/usr/include", header), ListFiles("/usr/share/doc", doc)}, limit, true);
}

// One codec over blocks of at most kBlock bytes. compress returns the block length;
// decompress returns the number of bytes restored.
struct Codec {
  const char* name;
  std::size_t bound;  // room one compressed block may need
  int reps;           // repetitions; slow codecs get fewer
  std::function<std::size_t(const uint8_t*, std::size_t, uint8_t*)> compress;
  std::function<std::size_t(const uint8_t*, std::size_t, uint8_t*, std::size_t)> decompress;
};

struct Result {
  double ratio = 0;  // compressed bytes / input bytes
  double compress_mbs = 0;
  double decompress_mbs = 0;
};

// Blocks per timed slice: small enough that a slice is rarely preempted.
constexpr std::size_t kSliceBlocks = 64;

// Uses the steady clock, so an adjustment of the system time can't distort an interval.
template <typename Fn>
double Timed(Fn fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Times every codec on the corpus slice by slice, round after round, the codecs taking turns
// on each slice; each slice counts with its fastest round, so that a round disturbed by
// other work on the machine costs one slice and not the whole figure.
std::vector<Result> Measure(const std::vector<Codec>& codecs, const Bytes& corpus) {
  // Both counts round up. A corpus of 10000 bytes gives (10000 + 4095) / 4096 = 3 blocks, the last
  // of 1808 bytes, and one slice; 16 MiB gives 4096 blocks in 64 slices.
  const std::size_t blocks = (corpus.size() + kBlock - 1) / kBlock;
  const std::size_t slices = (blocks + kSliceBlocks - 1) / kSliceBlocks;
  struct Run {
    Bytes packed;
    std::vector<std::size_t> packed_len;
    Bytes restored;
    std::vector<double> best_compress, best_decompress;
  };
  std::vector<Run> runs(codecs.size());
  int rounds = 0;
  for (std::size_t k = 0; k < codecs.size(); ++k) {
    // Each block gets a fixed slot of bound bytes, so block b starts at b * bound whatever the
    // earlier blocks compressed to; packed_len holds the real sizes. Allocating here keeps that
    // cost out of the timings.
    runs[k].packed.resize(blocks * codecs[k].bound);
    runs[k].packed_len.resize(blocks);
    runs[k].restored.resize(blocks * kBlock);
    // Larger than any real slice time, so the first round replaces it.
    runs[k].best_compress.assign(slices, 1e30);
    runs[k].best_decompress.assign(slices, 1e30);
    rounds = std::max(rounds, codecs[k].reps);
  }
  // Just the last block can be short. Callers must keep b below blocks, or the subtraction wraps.
  const auto block_len = [&](std::size_t b) {
    return std::min(kBlock, corpus.size() - b * kBlock);
  };
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t s = 0; s < slices; ++s) {
      const std::size_t first = s * kSliceBlocks, end = std::min(blocks, first + kSliceBlocks);
      for (std::size_t k = 0; k < codecs.size(); ++k) {
        // Codecs with fewer reps sit out the later rounds.
        if (r >= codecs[k].reps) continue;
        const Codec& c = codecs[k];
        Run& run = runs[k];
        run.best_compress[s] = std::min(run.best_compress[s], Timed([&] {
                                          for (std::size_t b = first; b < end; ++b) {
                                            run.packed_len[b] =
                                                c.compress(corpus.data() + b * kBlock, block_len(b),
                                                           &run.packed[b * c.bound]);
                                          }
                                        }));
      }
    }
  }
  // Decompression needs the packed data and lengths left by the loops above, so each codec must
  // have run at least one round; main and Codecs keep reps at 1 or more.
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t s = 0; s < slices; ++s) {
      const std::size_t first = s * kSliceBlocks, end = std::min(blocks, first + kSliceBlocks);
      for (std::size_t k = 0; k < codecs.size(); ++k) {
        if (r >= codecs[k].reps) continue;
        const Codec& c = codecs[k];
        Run& run = runs[k];
        run.best_decompress[s] =
            std::min(run.best_decompress[s], Timed([&] {
                       for (std::size_t b = first; b < end; ++b) {
                         // The capacity is a full block even for a short last one, which fits
                         // because restored was sized in whole blocks.
                         c.decompress(&run.packed[b * c.bound], run.packed_len[b],
                                      &run.restored[b * kBlock], kBlock);
                       }
                     }));
      }
    }
  }
  std::vector<Result> results;
  // Millions of bytes, not MiB, to match the MB/s columns.
  const double mb = static_cast<double>(corpus.size()) / 1e6;
  for (std::size_t k = 0; k < codecs.size(); ++k) {
    Run& run = runs[k];
    // Drops the padding after a short last block, so that the comparison covers exactly the
    // corpus.
    run.restored.resize(corpus.size());
    if (run.restored != corpus) {
      std::fprintf(stderr, "%s: decompressed data differs from the input\n", codecs[k].name);
      std::exit(1);
    }
    double packed = 0, tc = 0, td = 0;
    for (std::size_t len : run.packed_len) packed += static_cast<double>(len);
    for (double t : run.best_compress) tc += t;
    for (double t : run.best_decompress) td += t;
    // Divides by the corpus size, so the corpus must not be empty; main skips empty ones.
    results.push_back({packed / static_cast<double>(corpus.size()), mb / tc, mb / td});
  }
  return results;
}

// Our blocks against the plain codec's, block by block.
bool MatchesReference(const Bytes& corpus) {
  uint16_t table[till::kHashTableSize];
  uint8_t ours[till::kMaxBlockOutput], plain[till::kMaxBlockOutput], back[kBlock];
  for (std::size_t off = 0; off < corpus.size(); off += kBlock) {
    const std::size_t len = std::min(kBlock, corpus.size() - off);
    const uint16_t a = till::CompressBlock(corpus.data() + off, len, ours, table);
    const uint16_t b = till::reference::CompressBlock(corpus.data() + off, len, plain, table);
    // Lengths are compared first, so memcmp sees two outputs of equal length.
    if (a != b || std::memcmp(ours, plain, a) != 0) {
      std::printf("block at offset %zu differs from the plain codec\n", off);
      return false;
    }
    const uint16_t n = till::DecompressBlock(ours, a, back, sizeof back);
    if (n != len || std::memcmp(back, corpus.data() + off, len) != 0) {
      std::printf("block at offset %zu does not decompress to its input\n", off);
      return false;
    }
  }
  return true;
}

// The order matters: main takes entry 0 as fastlzw and entry 1 as lz4 for its summary. The zlib
// entry runs a third of the rounds but at least one: 9 gives 3, and 2 gives 1.
std::vector<Codec> Codecs(int reps) {
  // Static because the capture-free lambdas below use it after this function has returned.
  // Compress calls share it, so they must not run concurrently.
  static uint16_t table[till::kHashTableSize];
  return {
      {"fastlzw", till::kMaxBlockOutput, reps,
       [](const uint8_t* in, std::size_t n, uint8_t* out) -> std::size_t {
         return till::CompressBlock(in, n, out, table);
       },
       [](const uint8_t* in, std::size_t n, uint8_t* out, std::size_t cap) -> std::size_t {
         return till::DecompressBlock(in, n, out, cap);
       }},
      {"lz4", static_cast<std::size_t>(LZ4_compressBound(kBlock)), reps,
       [](const uint8_t* in, std::size_t n, uint8_t* out) -> std::size_t {
         return static_cast<std::size_t>(
             LZ4_compress_default(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                                  static_cast<int>(n), LZ4_compressBound(kBlock)));
       },
       [](const uint8_t* in, std::size_t n, uint8_t* out, std::size_t cap) -> std::size_t {
         return static_cast<std::size_t>(
             LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                                 static_cast<int>(n), static_cast<int>(cap)));
       }},
      {"zlib-1", static_cast<std::size_t>(compressBound(kBlock)), std::max(1, reps / 3),
       [](const uint8_t* in, std::size_t n, uint8_t* out) -> std::size_t {
         // zlib reads len as the room available and overwrites it with the size produced;
         // uncompress below works the same way.
         uLongf len = compressBound(kBlock);
         compress2(out, &len, in, n, 1);
         return len;
       },
       [](const uint8_t* in, std::size_t n, uint8_t* out, std::size_t cap) -> std::size_t {
         uLongf len = cap;
         uncompress(out, &len, in, n);
         return len;
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 16;
  int reps = 9;
  // Options come in name and value pairs, so a lone last argument prints the usage and exits with
  // 2.
  for (int i = 1; i < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (i + 1 == argc) {
      std::fprintf(stderr, "usage: codec_bench [--mib N] [--reps N]\n");
      return 2;
    } else if (opt == "--mib") {
      // Text that is not a number becomes 0, which leaves both corpora empty and ends in exit code
      // 1.
      mib = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    } else if (opt == "--reps") {
      reps = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: codec_bench [--mib N] [--reps N]\n");
      return 2;
    }
  }
  const std::size_t limit = mib << 20;
  struct Corpus {
    const char* name;
    Bytes data;
  };
  // Both corpora are read into memory before any timing starts, so disk reads stay out of the
  // figures.
  Corpus corpora[] = {{"executables", ExecutableCorpus(limit)}, {"text", TextCorpus(limit)}};

  bool ok = true;
  std::printf("%-12s %-8s %7s %14s %16s\n", "corpus", "codec", "ratio", "compress MB/s",
              "decompress MB/s");
  std::vector<std::string> summary;
  for (const Corpus& c : corpora) {
    // An empty corpus fails the run, yet the other corpus is still measured.
    if (c.data.empty()) {
      std::printf("%-12s no files found\n", c.name);
      ok = false;
      continue;
    }
    const std::vector<Codec> codecs = Codecs(reps);
    const std::vector<Result> results = Measure(codecs, c.data);
    for (std::size_t k = 0; k < codecs.size(); ++k) {
      const Result& r = results[k];
      std::printf("%-12s %-8s %7.3f %14.1f %16.1f\n", c.name, codecs[k].name, r.ratio,
                  r.compress_mbs, r.decompress_mbs);
    }
    char line[200];
    // Above 1 means fastlzw is faster: 400 MB/s against 500 prints 0.80x. The goals are printed
    // for the reader and do not affect the exit code.
    std::snprintf(line, sizeof line,
                  "%-12s fastlzw/lz4: compress %.2fx (goal 0.80x), decompress %.2fx (goal 0.50x); "
                  "%.1f MiB",
                  c.name, results[0].compress_mbs / results[1].compress_mbs,
                  results[0].decompress_mbs / results[1].decompress_mbs,
                  static_cast<double>(c.data.size()) / (1 << 20));
    summary.push_back(line);
  }
  std::printf("\n");
  for (const std::string& s : summary) std::printf("%s\n", s.c_str());

  for (const Corpus& c : corpora) {
    const bool same = MatchesReference(c.data);
    std::printf("%-12s blocks equal to the plain codec: %s\n", c.name, same ? "OK" : "FAILED");
    // The check has already run by this point, so a failure in the first corpus does not skip the
    // second.
    ok = ok && same;
  }
  return ok ? 0 : 1;
}
