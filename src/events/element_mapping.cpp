#include "events/element_mapping.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace eventmapping {

// Each entry is what walking the map in ascending id finds first: the lowest id of a name.
SchemeIndex::NameIndex SchemeIndex::IndexNames(const ElementMap& elements) {
  NameIndex names;
  names.reserve(elements.size());
  for (const auto& [id, name] : elements) names.try_emplace(name, id);
  return names;
}

SchemeIndex::SchemeIndex(const CodingScheme& scheme)
    : m_firstNames(IndexNames(scheme.firstNameElements)),
      m_thirdNames(IndexNames(scheme.thirdNameElements)),
      m_itemNames(IndexNames(scheme.itemElements)) {
  IndexItemTexts(scheme);
}

std::size_t SchemeIndex::NameAndTextHash::operator()(const NameAndText& key) const {
  const std::hash<std::u16string_view> hash;
  return hash(key.name) * 31 + hash(key.text);
}

// An item matches only the element whose item text equals its own, so that elements sharing
// a name stay apart. An element without an item text ends the search: it cannot be told apart
// from the others, so the texts of later elements of its name are not indexed. Id -1 stands
// for no element and never matches.
void SchemeIndex::IndexItemTexts(const CodingScheme& scheme) {
  m_itemMatches.reserve(scheme.itemElements.size());
  for (const auto& [id, name] : scheme.itemElements) {
    if (id == -1 || m_shadowedItemNames.contains(name)) continue;
    const auto text = scheme.itemTexts.find(id);
    if (text == scheme.itemTexts.end()) {
      m_shadowedItemNames.insert(name);
      continue;
    }
    // The matched element's item text names the element that receives a type-2 value.
    const std::optional<std::int32_t> target = Find(m_itemNames, text->second);
    std::optional<std::u16string_view> targetText;
    if (target) {
      const auto found = scheme.itemTexts.find(*target);
      if (found != scheme.itemTexts.end()) targetText = found->second;
    }
    m_itemMatches.try_emplace(NameAndText{name, text->second}, ItemMatch{id, target, targetText});
  }
}

std::optional<std::int32_t> SchemeIndex::Find(const NameIndex& names, std::u16string_view name) {
  const auto found = names.find(name);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

const SchemeIndex::ItemMatch* SchemeIndex::MatchItem(const Plg::KACPluginEventItem& item) const {
  const auto match = m_itemMatches.find(NameAndText{item.itemName, item.itemText});
  return match == m_itemMatches.end() ? nullptr : &match->second;
}

bool SchemeIndex::ItemKnown(const Plg::KACPluginEventItem& item) const {
  const ItemMatch* match = MatchItem(item);
  if (match == nullptr) return m_shadowedItemNames.contains(item.itemName);
  return item.itemType != Plg::eItemTypeValueByText || match->valueTarget.has_value();
}

// An item known by its name alone may still carry a text that no element holds, and would be
// dropped without the host ever being asked for it.
bool SchemeIndex::NamesKnown(const Plg::KACPluginEvent& event) const {
  if (!Find(m_firstNames, event.firstName)) return false;
  if (!Find(m_thirdNames, event.thirdName)) return false;
  return std::all_of(event.items.begin(), event.items.end(),
                     [this](const auto& item) { return ItemKnown(item); });
}

// Names and texts match in every code unit, so the event's own texts are the elements' names.
ResolvedEvent SchemeIndex::Resolve(const Plg::KACPluginEvent& event,
                                   FileElementNames* names) const {
  ResolvedEvent resolved;
  resolved.firstElement = Find(m_firstNames, event.firstName).value_or(-1);
  resolved.thirdElement = Find(m_thirdNames, event.thirdName).value_or(-1);
  if (resolved.firstElement != -1) names->AddFirstName(resolved.firstElement, event.firstName);
  if (resolved.thirdElement != -1) names->AddThirdName(resolved.thirdElement, event.thirdName);
  for (const Plg::KACPluginEventItem& item : event.items) {
    const ItemMatch* match = MatchItem(item);
    if (match == nullptr) continue;
    switch (item.itemType) {
      case Plg::eItemTypeValue:
        // The first value for an element stands.
        resolved.itemValues.emplace(match->element, item.itemValue);
        names->AddItem(match->element, item.itemName, item.itemText);
        break;
      case Plg::eItemTypeValueByText:
        if (!match->valueTarget) break;
        resolved.itemValues.emplace(*match->valueTarget, item.itemValue);
        names->AddItem(*match->valueTarget, item.itemText, match->valueTargetText);
        break;
      default:
        resolved.itemElements.push_back(match->element);
        names->AddItem(match->element, item.itemName, item.itemText);
        break;
    }
  }
  return resolved;
}

}  // namespace eventmapping
