// libFuzzer target for patches.
//  - The input, split into an old file and patch blocks, is applied: ApplyPatch either
//    succeeds or throws EPatchError; ASan catches any access outside its buffers.
//  - The input, split into an old and a new file, goes through MakePatch (blocks of 256 and
//    of 4096 bytes, so that small inputs span many blocks and window moves) and back through
//    ApplyPatch to the new file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/loader/aDiff.h"
#include "common/loader/aDiffMake.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::uint8_t> Apply(std::span<const std::uint8_t> patch,
                                std::span<const std::uint8_t> old, bool* failed) {
  till::TMemoryStream p, o, out;
  if (!patch.empty()) p.WriteBuffer(patch.data(), static_cast<std::int32_t>(patch.size()));
  if (!old.empty()) o.WriteBuffer(old.data(), static_cast<std::int32_t>(old.size()));
  p.SetPosition(0);
  o.SetPosition(0);
  *failed = false;
  // Made once: four 2 MiB allocations per run would dominate the time under ASan.
  static till::TPatchBuffers buffers;
  try {
    till::ApplyPatch(p, o, out, buffers, [](std::int64_t n) { Require(n >= 0); });
  } catch (const till::EPatchError&) {
    *failed = true;
  }
  return std::vector<std::uint8_t>(out.Memory(), out.Memory() + out.Size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cut = (data[0] | data[1] << 8) % (size - 1);
  const std::span<const std::uint8_t> first(data + 2, cut);
  const std::span<const std::uint8_t> second(data + 2 + cut, size - 2 - cut);

  bool failed;
  Apply(second, first, &failed);

  for (const till::TPatchMakerOptions options :
       {till::TPatchMakerOptions{256, 1024}, till::TPatchMakerOptions{4096, 16384}}) {
    const std::vector<std::uint8_t> patch = till::MakePatch(first, second, options);
    Require(patch.size() >= static_cast<std::size_t>(till::kPatchHeaderSize));
    const std::vector<std::uint8_t> rebuilt =
        Apply(std::span(patch).subspan(till::kPatchHeaderSize), first, &failed);
    Require(!failed);
    Require(rebuilt.size() == second.size() &&
            std::equal(rebuilt.begin(), rebuilt.end(), second.begin()));
  }
  return 0;
}
