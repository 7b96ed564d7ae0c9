/*
 * Sorts the element names for one file into pending ones, still to be written, and written ones. A
 * name enters the pending maps through the Add calls, and Written moves it on once the file has
 * it. When records must go into a fresh file instead, ForNewFile draws their names back out of
 * both groups.
 */
#include "events/file_element_names.h"

#include <string>
#include <utility>

namespace eventmapping {

namespace {

// Moves the entry of element from one of the maps into target, where target lacks it.
template <typename Map>
void TakeEntry(std::int32_t element, Map& written, Map& pending, Map* target) {
  for (Map* from : {&pending, &written}) {
    // Extracting moves the map node, so no string is copied. If two records name element 7, the
    // second call finds it in neither map and changes nothing.
    auto node = from->extract(element);
    if (!node.empty()) {
      target->insert(std::move(node));
      return;
    }
  }
}

}  // namespace

void FileElementNames::AddFirstName(std::int32_t element, std::u16string_view name) {
  if (m_firstNamed.insert(element).second) m_pending.firstNames.emplace(element, name);
}

void FileElementNames::AddThirdName(std::int32_t element, std::u16string_view name) {
  if (m_thirdNamed.insert(element).second) m_pending.thirdNames.emplace(element, name);
}

void FileElementNames::AddItem(std::int32_t element, std::u16string_view name,
                               std::optional<std::u16string_view> text) {
  if (!m_itemsNamed.insert(element).second) return;
  ZRSEvent::ElementNames::Item item{std::u16string(name), std::nullopt};
  if (text) item.text = std::u16string(*text);
  m_pending.items.emplace(element, std::move(item));
}

void FileElementNames::Written() {
  // merge would leave behind any key the target already has; the Add calls admit an element once,
  // so the pending maps end up empty.
  m_written.firstNames.merge(m_pending.firstNames);
  m_written.thirdNames.merge(m_pending.thirdNames);
  m_written.items.merge(m_pending.items);
}

void FileElementNames::ForNewFile(const std::vector<ZRSEvent::Event>& records) {
  // Names that no record mentions stay in these locals and are dropped on return.
  ZRSEvent::ElementNames written = std::exchange(m_written, {});
  ZRSEvent::ElementNames pending = std::exchange(m_pending, {});
  for (const ZRSEvent::Event& record : records) {
    TakeEntry(record.firstElement, written.firstNames, pending.firstNames, &m_pending.firstNames);
    TakeEntry(record.details.thirdElement, written.thirdNames, pending.thirdNames,
              &m_pending.thirdNames);
    for (const std::int32_t element : record.details.itemElements) {
      TakeEntry(element, written.items, pending.items, &m_pending.items);
    }
    for (const auto& [element, value] : record.details.itemValues) {
      TakeEntry(element, written.items, pending.items, &m_pending.items);
    }
  }
  const auto keys = [](const auto& map, std::unordered_set<std::int32_t>* set) {
    set->clear();
    for (const auto& entry : map) set->insert(entry.first);
  };
  // The sets must shrink with the maps, or a dropped element named again later would be refused
  // and the new file would lack its name.
  keys(m_pending.firstNames, &m_firstNamed);
  keys(m_pending.thirdNames, &m_thirdNamed);
  keys(m_pending.items, &m_itemsNamed);
}

}  // namespace eventmapping
