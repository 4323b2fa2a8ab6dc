#pragma once
// Merging one record layout into another: the fields an extension entry adds to an entry
// (mode 0), and the fields an entry inherits from its base entry (mode 1).

#include <functional>
#include <string>

#include "common/data/vekSymbolDefs.h"

namespace till {

inline constexpr int kMergeAddFields = 0;
inline constexpr int kMergeInherit = 1;

// Merges source into target:
// 1. Every group of source that target lacks (same name, any case, and source's Kind) is copied
//    into target with source's Kind.
// 2. A table gives each group name the highest DisplayOrder of its definitions (those of
//    source in mode 1, of target in mode 0); counting on from the highest DisplayOrder, every
//    target group without an entry gets the count plus target's Count() plus 1.
// 3. A source definition that target lacks (by name) is appended as a copy.  Mode 0: it is
//    placed after its group (DisplayOrder + table value + position in source, later target
//    definitions move one on) or, for a group without an entry, behind every group; its
//    ExtensionOrigin becomes source's FullName.  Mode 1: its BaseOrigin becomes source's
//    FullName.  A LookupSource that is not an inline list ("list:") and for which entry_exists
//    answers false gets source's LibraryName and "." in front.
//    A definition target has, unless it came from this very source (ExtensionOrigin): mode 1
//    takes source's DisplayOrder; an inline list gets source's items appended; otherwise mode 0
//    takes a different LookupSource with its three parameters.
// 4. Mode 1: every target definition that source lacks and that is target's own (no
//    BaseOrigin) or carries AttrText8 is moved behind its group.
// Offsets of target are recomputed; its name index stays valid; IsLocal is not changed.
// entry_exists answers whether a text is the full name of an existing interface entry (may be
// empty: no name exists).  Throws what the lookup-list merge and entry_exists throw.
void MergeDefinitions(TVEKCustomSymbolDefs& target, const TVEKCustomSymbolDefs& source, int mode,
                      const std::function<bool(const std::string& full_name)>& entry_exists);

}  // namespace till
