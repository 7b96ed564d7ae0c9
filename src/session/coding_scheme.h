// The coding scheme a recording resolves event names against, read from a JSON file:
//   {"first_names": {"1": "Walk"}, "third_names": {...}, "items": {...}, "item_texts": {...}}
// with element ids as keys and names as values. item_texts gives, for an item element, the
// text an item must carry to match it.
//
// Unless strict, names that events carry and the scheme lacks get new elements: each new
// element takes the next id above the highest id in the whole scheme. A new item element gets
// the item's text as its item text, and a valued-by-text item's text becomes an item element
// too, so that every delivered item maps. Strict schemes never grow; such events then map
// with -1 elements and dropped items, and the names they lacked are kept to be told.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "com/plugin_records.h"
#include "session/export.h"

namespace lumplg {

class SESSION_EXPORT CodingScheme {
 public:
  using ElementMap = std::map<std::int32_t, std::u16string>;

  struct Maps {
    ElementMap firstNames;
    ElementMap thirdNames;
    ElementMap items;
    ElementMap itemTexts;
  };

  explicit CodingScheme(Maps maps = {}, bool strict = false)
      : m_strict(strict), m_maps(std::move(maps)) {}
  // Throws RecordingError naming the file and what is wrong with it.
  static Maps ReadFile(const std::filesystem::path& file);

  // [request thread] Adds what the events need (unless strict) and gives the maps to answer
  // with; *unknownEvents gets the events that named an element the scheme lacked until then.
  Maps Resolve(const std::vector<Plg::KACPluginEvent>& events, std::int64_t* unknownEvents);

  Maps Current() const;
  // The scheme as its file has it, plus the list of elements added during the recording.
  nlohmann::json ToJson() const;
  // What the events named that no element matched (strict, or no id left), counted and the
  // first few quoted; empty when every name matched.
  std::string DescribeMissing() const;

 private:
  struct Added {
    std::string map;
    std::int32_t id;
    std::u16string name;
  };

  // A name no element matched; text is an item's, which its element must carry too.
  struct Missing {
    std::string map;
    std::u16string name;
    std::u16string text;
    auto operator<=>(const Missing&) const = default;
  };

  void Need(const char* mapName, ElementMap& map, const std::u16string& name);
  void NoteMissing(Missing missing);
  void NeedItem(const Plg::KACPluginEventItem& item);
  void AddItem(const std::u16string& name, const std::u16string& text);
  // The new element's id, or -1 when no id is left.
  std::int32_t Add(const char* mapName, ElementMap& map, const std::u16string& name);

  mutable std::mutex m_mutex;
  bool m_strict;
  Maps m_maps;                          // (lock)
  std::vector<Added> m_added;           // (lock)
  std::set<Missing> m_missing;          // (lock)
  std::vector<Missing> m_firstMissing;  // (lock) the first few, in the order they came
};

}  // namespace lumplg
