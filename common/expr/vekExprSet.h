#pragma once
// ISet and TSetImpl: the value of a set literal such as ['A', 'B'] in an expression, and the
// membership test of the "in" operator.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/vekVariant.h"

namespace till {

class THashList;

// The interface identifier the set interface is known by.
inline constexpr char kISetGuid[] = "{E0D7AF5F-8BE6-485E-B87B-81EB290BE5C1}";

// A set of texts carried in an Interface variant.  Not thread-safe.
class ISet : public virtual IUnknownLike {
 public:
  // Whether text is an element (byte-exact, case-sensitive).  Throws EHashListError
  // ("Duplicated item: " + element) when the set holds an element twice.
  virtual bool Contains(std::string_view text) = 0;
  virtual std::int32_t Count() = 0;
  // The element at index as a String value.  Throws EExprError for an index out of range.
  virtual Variant GetItem(std::int32_t index) = 0;
};

// The elements in the order written.  The first Contains builds a case-sensitive hash list
// of them, which answers every later test.
class TSetImpl : public ISet {
 public:
  explicit TSetImpl(std::vector<std::string> elements);
  ~TSetImpl() override;

  bool Contains(std::string_view text) override;
  std::int32_t Count() override;
  Variant GetItem(std::int32_t index) override;

 private:
  std::vector<std::string> elements_;
  std::unique_ptr<THashList> index_;
};

// The message of GetItem with an index out of range.
inline constexpr char kErrSetIndex[] = "Set index out of range";

}  // namespace till
