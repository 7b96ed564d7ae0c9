// The coding-scheme mapping of the event generator thread: an event's names and items
// resolved against the element maps into element ids and values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/plugin_records.h"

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

// The lowest id whose name equals the text in every code unit (no folding, no trimming).
std::optional<std::int32_t> FindElement(const ElementMap& elements, std::u16string_view name);

// True when the first name, the third name and every item name are found. Item texts and
// types are not looked at.
bool NamesKnown(const Plg::KACPluginEvent& event, const CodingScheme& scheme);

// Items whose element cannot be found are dropped.
ResolvedEvent Resolve(const Plg::KACPluginEvent& event, const CodingScheme& scheme);

}  // namespace eventmapping
