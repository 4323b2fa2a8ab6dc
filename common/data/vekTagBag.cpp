/*
 * Keeps the tags in a vector sorted by name, so a name is found by binary search and the list is
 * written in name order without a sort. Locate serves lookup and insertion alike, and SetTag and
 * LoadFromStream insert only at the position it returns, which keeps names ordered and unique.
 * Loading searches for each name as it arrives, so the order of entries in the stream does not
 * matter.
 */
#include "common/data/vekTagBag.h"

#include <algorithm>

#include "common/data/vekStream.h"
#include "platform/text.h"

namespace till {

namespace {

// Names compare folding a-z onto A-Z, byte by byte.
int CompareNames(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(plat::UpperAscii(a[i]));
    const auto y = static_cast<unsigned char>(plat::UpperAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // When all shared bytes match, the shorter name comes first: "AB" sorts before "abc".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The least bytes one tag entry takes: two empty strings.
constexpr std::int64_t kMinEntryBytes = 8;

}  // namespace

std::size_t TvekTagBag::Locate(std::string_view name, bool& found) const {
  std::size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    // Among A, C, E a search for D probes C, then E, and ends at 2, the place where D must be
    // inserted.
    const std::size_t mid = (lo + hi) / 2;
    const int c = CompareNames(entries_[mid].name, name);
    if (c == 0) {
      found = true;
      return mid;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  found = false;
  return lo;
}

void TvekTagBag::SetTag(std::string_view name, std::string_view value) {
  bool found;
  const std::size_t at = Locate(name, found);
  if (found) {
    entries_[at].tag.value.assign(value);
    return;
  }
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                  TEntry{std::string(name), TTag{std::string(value)}});
}

const std::string* TvekTagBag::Find(std::string_view name) const {
  bool found;
  const std::size_t at = Locate(name, found);
  return found ? &entries_[at].tag.value : nullptr;
}

void TvekTagBag::SaveToStream(TStream& stream) const {
  TvekStream out(&stream, false);
  out.WriteInteger(Count());
  for (const TEntry& e : entries_) {
    out.WriteString(e.name);
    out.WriteDataString(e.tag.value);
  }
}

void TvekTagBag::LoadFromStream(TStream& stream) {
  Clear();
  TvekStream in(&stream, false);
  const std::int32_t count = in.ReadInteger();
  const std::int64_t left = stream.Size() - stream.Position();
  // With 20 bytes left, at most 20 / 8 = 2 entries can follow, so a count of 3 is refused.
  if (count < 0 || count > left / kMinEntryBytes) throw EvekStreamError(kErrTagCount);
  for (std::int32_t i = 0; i < count; ++i) {
    std::string name = in.ReadString();
    std::string value = in.ReadDataString();
    bool found;
    const std::size_t at = Locate(name, found);
    // Name and value are both read before this test, so skipping a repeated name still leaves the
    // stream at the next entry.
    if (found) continue;
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                    TEntry{std::move(name), TTag{std::move(value)}});
  }
}

}  // namespace till
