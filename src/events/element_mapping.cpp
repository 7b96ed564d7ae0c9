#include "events/element_mapping.h"

#include <algorithm>

namespace eventmapping {

namespace {

// An item matches only the element whose item text equals its own, so that elements sharing
// a name stay apart. An element without an item text ends the search: it cannot be told apart
// from the others. Id -1 stands for no element and never matches.
std::optional<std::int32_t> MatchItemElement(const Plg::KACPluginEventItem& item,
                                             const CodingScheme& scheme) {
  for (const auto& [id, name] : scheme.itemElements) {
    if (name != item.itemName || id == -1) continue;
    const auto text = scheme.itemTexts.find(id);
    if (text == scheme.itemTexts.end()) return std::nullopt;
    if (text->second == item.itemText) return id;
  }
  return std::nullopt;
}

void AddItem(const Plg::KACPluginEventItem& item, std::int32_t element, const CodingScheme& scheme,
             ResolvedEvent* resolved) {
  switch (item.itemType) {
    case Plg::eItemTypeValue:
      // The first value for an element stands.
      resolved->itemValues.emplace(element, item.itemValue);
      break;
    case Plg::eItemTypeValueByText: {
      // The matched element's item text names the element that receives the value.
      const std::optional<std::int32_t> target =
          FindElement(scheme.itemElements, scheme.itemTexts.at(element));
      if (target) resolved->itemValues.emplace(*target, item.itemValue);
      break;
    }
    default:
      resolved->itemElements.push_back(element);
      break;
  }
}

}  // namespace

std::optional<std::int32_t> FindElement(const ElementMap& elements, std::u16string_view name) {
  const auto found = std::find_if(elements.begin(), elements.end(),
                                  [name](const auto& entry) { return entry.second == name; });
  if (found == elements.end()) return std::nullopt;
  return found->first;
}

bool NamesKnown(const Plg::KACPluginEvent& event, const CodingScheme& scheme) {
  if (!FindElement(scheme.firstNameElements, event.firstName)) return false;
  if (!FindElement(scheme.thirdNameElements, event.thirdName)) return false;
  return std::all_of(event.items.begin(), event.items.end(), [&scheme](const auto& item) {
    return FindElement(scheme.itemElements, item.itemName).has_value();
  });
}

ResolvedEvent Resolve(const Plg::KACPluginEvent& event, const CodingScheme& scheme) {
  ResolvedEvent resolved;
  resolved.firstElement = FindElement(scheme.firstNameElements, event.firstName).value_or(-1);
  resolved.thirdElement = FindElement(scheme.thirdNameElements, event.thirdName).value_or(-1);
  for (const Plg::KACPluginEventItem& item : event.items) {
    if (const std::optional<std::int32_t> element = MatchItemElement(item, scheme)) {
      AddItem(item, *element, scheme, &resolved);
    }
  }
  return resolved;
}

}  // namespace eventmapping
