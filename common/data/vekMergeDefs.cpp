/*
 * Merges one record layout into another in four passes that share a table of display orders per
 * group name. Missing groups are copied first, so that the table can cover them; then each source
 * definition is either appended or reconciled with the target's definition of the same name. When
 * inheriting, a last pass moves the target's own fields behind their groups. Offsets are computed
 * once, after the definitions are in place.
 */
#include "common/data/vekMergeDefs.h"

#include <algorithm>
#include <map>

namespace till {

namespace {

// A text shorter than the prefix compares unequal, so an empty lookup is not an inline list.
bool IsInlineList(const std::string& lookup_source) {
  return lookup_source.compare(0, sizeof(kLookupListPrefix) - 1, kLookupListPrefix) == 0;
}

// Group name (upper-cased a-z) -> display order after which the group's next field goes.
class TGroupOrderTable {
 public:
  bool Has(const std::string& group) const { return values_.count(UpperAscii(group)) != 0; }
  // Throws std::out_of_range for a group without an entry, so callers ask Has first.
  std::int32_t Get(const std::string& group) const { return values_.at(UpperAscii(group)); }
  void Set(const std::string& group, std::int32_t value) { values_[UpperAscii(group)] = value; }

 private:
  std::map<std::string, std::int32_t> values_;
};

// Every definition of defs whose DisplayOrder is at least from moves one further, except skip.
void ShiftDisplayOrders(TVEKCustomSymbolDefs& defs, std::int32_t from, const TVEKSymbolDef* skip) {
  for (std::int32_t k = 0; k < defs.Count(); ++k) {
    TVEKSymbolDef& def = defs.Item(k);
    if (&def != skip && def.DisplayOrder() >= from) {
      def.SetDisplayOrder(static_cast<std::uint16_t>(def.DisplayOrder() + 1));
    }
  }
}

// The kind is not copied; the caller has already passed it to AddGroup.
void CopyGroup(const TVEKGroupDef& from, TVEKGroupDef& to) {
  to.name = from.name;
  to.order = from.order;
  to.group_attr = from.group_attr;
  to.attr_text2 = from.attr_text2;
  to.attr_byte = from.attr_byte;
  to.attr_text1 = from.attr_text1;
}

}  // namespace

void MergeDefinitions(TVEKCustomSymbolDefs& target, const TVEKCustomSymbolDefs& source, int mode,
                      const std::function<bool(const std::string& full_name)>& entry_exists) {
  const bool inherit = mode == kMergeInherit;
  const std::string source_name = source.FullName();
  const std::uint8_t source_kind = source.Kind();
  const std::uint8_t target_kind = target.Kind();

  // 1. Groups.
  for (std::int32_t g = 0; g < source.GroupCount(); ++g) {
    const TVEKGroupDef& group = source.Group(g);
    // The search includes the kind, so a target group with the same name but another kind does not
    // count as present.
    if (target.FindGroup(group.name, source_kind) == nullptr) {
      CopyGroup(group, target.AddGroup(source_kind));
    }
  }

  // 2. The group order table.
  TGroupOrderTable table;
  std::int32_t highest = 0;
  const TVEKCustomSymbolDefs& ordered = inherit ? source : target;
  for (std::int32_t k = 0; k < ordered.Count(); ++k) {
    const TVEKSymbolDef& def = ordered.Item(k);
    const std::string group = def.GroupName();
    const std::int32_t order = def.DisplayOrder();
    if (!table.Has(group) || table.Get(group) < order) table.Set(group, order);
    highest = std::max(highest, order);
  }
  std::int32_t c = highest;
  for (std::int32_t g = 0; g < target.GroupCount(); ++g) {
    const std::string& group = target.Group(g).name;
    if (!table.Has(group)) {
      // The gap is the same for each group: with 5 definitions and a highest order of 5, the first
      // such group gets 11 and the next 17.
      c = c + target.Count() + 1;
      table.Set(group, c);
    }
  }

  // 3. The source's definitions.
  const std::uint8_t target_is_local = target.IsLocal();
  for (std::int32_t i = 0; i < source.Count(); ++i) {
    const TVEKSymbolDef& s = source.Item(i);
    const std::int32_t at = target.IndexOf(s.Name());
    if (at < 0) {
      // CreateDef keeps the name index; the collection stays as local as it was.
      TVEKSymbolDef& def = target.CreateDef(s.Name());
      target.SetIsLocal(target_is_local);
      def.SetGroupKind(source_kind);
      def.Assign(s, false);
      if (inherit) {
        def.SetBaseOrigin(source_name);
      } else {
        const std::string group = def.GroupName();
        if (table.Has(group)) {
          // With order 1, table value 2 and position 0 the field lands on 3, and definitions from
          // 4 on move up. The table value stays as it is; the position i keeps successive fields
          // apart.
          const std::int32_t order = def.DisplayOrder() + table.Get(group) + i;
          def.SetDisplayOrder(static_cast<std::uint16_t>(order));
          ShiftDisplayOrders(target, order + 1, &def);
        } else {
          // Passes 1 and 2 gave an entry to every group the target has, so this is reached by a
          // field whose group name is not among them, such as a field with no group.
          TVEKGroupDef* own = target.FindGroup(group, target_kind);
          if (own == nullptr) {
            own = &target.AddGroup(target_kind);
            if (const TVEKGroupDef* from = source.FindGroup(group)) {
              CopyGroup(*from, *own);
            } else {
              own->name = group;
            }
          }
          def.SetGroup(own);
          const std::int32_t order = def.DisplayOrder() + c + i;
          def.SetDisplayOrder(static_cast<std::uint16_t>(order));
          // The entry sends the next field with this group name through the branch above.
          table.Set(group, order);
        }
        // This mark makes a repeated merge of the same source skip the field.
        def.SetExtensionOrigin(source_name);
      }
      // A lookup naming an entry of the source's library, written without the library.  A
      // field without a lookup keeps none.
      const std::string& lookup = def.LookupSource();
      // An empty entry_exists must not be called, as std::function would throw; without it every
      // lookup that is not inline gets the library in front.
      if (!lookup.empty() && !IsInlineList(lookup) && !(entry_exists && entry_exists(lookup))) {
        def.SetLookupSource(source.LibraryName() + "." + lookup);
      }
      continue;
    }
    TVEKSymbolDef& def = target.Item(at);
    if (def.ExtensionOrigin() == source_name) continue;
    if (inherit) def.SetDisplayOrder(s.DisplayOrder());
    if (IsInlineList(def.LookupSource())) {
      def.SetLookupSource(MergeLookupText(def.LookupSource(), s.LookupSource()));
    } else if (!inherit && def.LookupSource() != s.LookupSource()) {
      def.SetLookupSource(s.LookupSource());
      def.SetLookupParam1(s.LookupParam1());
      def.SetLookupParam2(s.LookupParam2());
      def.SetLookupParam3(s.LookupParam3());
    }
  }

  // 4. The entry's own fields go behind their groups.
  if (inherit) {
    for (std::int32_t k = 0; k < target.Count(); ++k) {
      TVEKSymbolDef& def = target.Item(k);
      // Fields shared with the source already have its display order, whether copied or matched
      // above.
      if (source.IndexOf(def.Name()) >= 0) continue;
      // A field inherited from some other base keeps its place, apart from being moved on by the
      // shifts below.
      if (!def.BaseOrigin().empty() && def.AttrText8().empty()) continue;
      const std::string group = def.GroupName();
      if (!table.Has(group)) {
        c = c + target.Count() + 1;
        table.Set(group, c);
      }
      // Room is made at the new place: the definitions from there on move one further.
      const std::int32_t order = table.Get(group) + 1;
      def.SetDisplayOrder(static_cast<std::uint16_t>(order));
      ShiftDisplayOrders(target, order, &def);
      table.Set(group, order);
    }
  }
  target.ComputeOffsets();
}

}  // namespace till
