/*
 * Reads and counts a set's elements straight from the vector and tests membership through a
 * separate hash index, so a set with a duplicate can still be counted and read although Contains
 * throws on it.
 */
#include "common/expr/vekExprSet.h"

#include <algorithm>
#include <limits>

#include "common/expr/vekExprError.h"
#include "common/util/GHash.h"

namespace till {

TSetImpl::TSetImpl(std::vector<std::string> elements) : elements_(std::move(elements)) {}

// Defined here because the header only forward-declares THashList, and unique_ptr needs the
// complete type to delete it.
TSetImpl::~TSetImpl() = default;

bool TSetImpl::Contains(std::string_view text) {
  if (index_ == nullptr) {
    // Built apart and kept only when complete: a duplicate fails every test alike.
    auto index = std::make_unique<THashList>(static_cast<std::int32_t>(
        std::min<std::size_t>(elements_.size(), std::numeric_limits<std::int32_t>::max() / 2)));
    for (const std::string& element : elements_) index->Add(element, nullptr);
    index_ = std::move(index);
  }
  return index_->Contains(text);
}

std::int32_t TSetImpl::Count() { return static_cast<std::int32_t>(elements_.size()); }

Variant TSetImpl::GetItem(std::int32_t index) {
  // With two elements, 0 and 1 pass while -1 and 2 throw; an empty set rejects every index.
  if (index < 0 || static_cast<std::size_t>(index) >= elements_.size()) {
    throw EExprError(kErrSetIndex);
  }
  return Variant::FromString(elements_[static_cast<std::size_t>(index)]);
}

}  // namespace till
