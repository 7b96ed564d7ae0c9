// The coding-scheme mapping of the event generator thread: an event's names and items
// resolved against the element maps into element ids and values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "com/plugin_records.h"
#include "events/file_element_names.h"

namespace eventmapping {

using ElementMap = std::map<std::int32_t, std::u16string>;

// The four maps that one mapping pass reads.
struct CodingScheme {
  const ElementMap& firstNameElements;
  const ElementMap& thirdNameElements;
  const ElementMap& itemElements;
  const ElementMap& itemTexts;
};

struct ResolvedEvent {
  std::int32_t firstElement = -1;  // -1: the name is not in its map
  std::int32_t thirdElement = -1;
  std::vector<std::int32_t> itemElements;
  std::map<std::int32_t, double> itemValues;
};

// The answers of a coding scheme, looked up by name, so that mapping an event costs the same
// however many elements the maps hold. Names and texts compare in every code unit (no
// folding, no trimming). It refers to the texts in the maps: they must outlive it, and may
// gain entries meanwhile (which it does not see), but no entry may change or go.
class SchemeIndex {
 public:
  explicit SchemeIndex(const CodingScheme& scheme);

  // True when the first name and the third name are found and every item finds its element
  // by name and text (a type-2 item also its value's element): what asking the host could
  // still add. An item whose name an element without an item text shadows counts as known,
  // as no element added later can match it.
  bool NamesKnown(const Plg::KACPluginEvent& event) const;
  // Items whose element cannot be found are dropped. Adds to *names the name (and item text)
  // of each element it gives, as the maps have it.
  ResolvedEvent Resolve(const Plg::KACPluginEvent& event, FileElementNames* names) const;

 private:
  using NameIndex = std::unordered_map<std::u16string_view, std::int32_t>;
  struct NameAndText {
    std::u16string_view name;
    std::u16string_view text;
    bool operator==(const NameAndText&) const = default;
  };
  struct NameAndTextHash {
    std::size_t operator()(const NameAndText& key) const;
  };
  // The item element that an item's name and text pick, and the element that receives a
  // type-2 value through it, with that element's own item text.
  struct ItemMatch {
    std::int32_t element;
    std::optional<std::int32_t> valueTarget;
    std::optional<std::u16string_view> valueTargetText;
  };

  static NameIndex IndexNames(const ElementMap& elements);
  static std::optional<std::int32_t> Find(const NameIndex& names, std::u16string_view name);
  void IndexItemTexts(const CodingScheme& scheme);
  const ItemMatch* MatchItem(const Plg::KACPluginEventItem& item) const;
  bool ItemKnown(const Plg::KACPluginEventItem& item) const;

  NameIndex m_firstNames;
  NameIndex m_thirdNames;
  NameIndex m_itemNames;
  std::unordered_map<NameAndText, ItemMatch, NameAndTextHash> m_itemMatches;
  std::unordered_set<std::u16string_view> m_shadowedItemNames;
};

}  // namespace eventmapping
