// ZRSEvent::ElementNames: the names of coding-scheme elements by element id, as an event-data
// file carries them for the elements its events name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ZRSEvent {

struct ElementNames {
  struct Item {
    std::u16string name;
    std::optional<std::u16string> text;  // none: the element has no item text

    bool operator==(const Item&) const = default;
  };

  std::map<std::int32_t, std::u16string> firstNames;
  std::map<std::int32_t, std::u16string> thirdNames;
  std::map<std::int32_t, Item> items;

  bool empty() const { return firstNames.empty() && thirdNames.empty() && items.empty(); }
  void clear() { *this = ElementNames(); }
  bool operator==(const ElementNames&) const = default;
};

}  // namespace ZRSEvent
