// A marker that a program outside the recording sends while it runs, e.g. when a stimulus
// appears: it lands as an event of the host's own event source, "Markers".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lumplg {

struct Marker {
  // An item's value: a number is a value of the item's element, a text names the element
  // (the coding scheme's item text).
  using ItemValue = std::variant<double, std::string>;

  std::string name;   // the event's first name; not empty
  std::string third;  // its third name; may be empty
  std::vector<std::pair<std::string, ItemValue>> items;
  std::string comment;
  // Seconds since the recording's start; none: the moment the marker arrived.
  std::optional<double> seconds;
};

}  // namespace lumplg
