/*
 * Keeps four maps from element id to name and lets them grow with the names that events bring.
 * Resolve holds the lock for a whole request: it counts the events that named something unknown,
 * has Need and NeedItem add or note what is lacking, and returns a copy of the maps. ReadFile
 * builds the starting maps from JSON, while ToJson and DescribeMissing report what was added and
 * what was left out. The private methods take no lock themselves and rely on Resolve holding
 * m_mutex.
 */
#include "session/coding_scheme.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>

#include "recording/recording_error.h"
#include "recording/text_format.h"

namespace lumplg {
namespace {

// Add walks these names and uses MapNamed's result without a null check, so each one must be known
// there.
constexpr const char* kMapNames[] = {"first_names", "third_names", "items", "item_texts"};
// How many of the names a scheme lacked its problem quotes; the rest are counted.
constexpr std::size_t kMissingQuoted = 5;

// Missing names are noted under "first_names", "third_names" or "items" only, so the last return
// covers just items.
std::string MissingKind(const std::string& mapName) {
  if (mapName == "first_names") return "first name";
  if (mapName == "third_names") return "third name";
  return "item";
}

CodingScheme::ElementMap* MapNamed(CodingScheme::Maps& maps, const std::string& name) {
  if (name == "first_names") return &maps.firstNames;
  if (name == "third_names") return &maps.thirdNames;
  if (name == "items") return &maps.items;
  if (name == "item_texts") return &maps.itemTexts;
  return nullptr;
}

std::int32_t ParseId(const std::string& key, const std::string& where) {
  std::int32_t id = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
  // The whole key must be a number that fits: "12a" stops at the letter, "" has no digits and
  // "2147483648" is out of range. "-1" passes.
  if (error != std::errc() || end != key.data() + key.size()) {
    throw RecordingError(where + ": \"" + key + "\" is not an element id");
  }
  return id;
}

CodingScheme::ElementMap ParseMap(const nlohmann::json& object, const std::string& where) {
  if (!object.is_object()) throw RecordingError(where + " must be an object of id: name");
  CodingScheme::ElementMap map;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) throw RecordingError(where + "." + key + " must be a name (a string)");
    // Keys such as "1" and "01" give the same id, and the one visited later replaces the other.
    map[ParseId(key, where)] = Utf16(value.get<std::string>());
  }
  return map;
}

nlohmann::json MapToJson(const CodingScheme::ElementMap& map) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, name] : map) object[std::to_string(id)] = Utf8(name);
  return object;
}

bool Contains(const CodingScheme::ElementMap& map, const std::u16string& name) {
  return std::any_of(map.begin(), map.end(),
                     [&](const auto& entry) { return entry.second == name; });
}

// Whether the scheme settles an item of this name and text, as the mapping matches items.
bool HasItemElement(const CodingScheme::Maps& maps, const std::u16string& name,
                    const std::u16string& text) {
  for (const auto& [id, itemName] : maps.items) {
    // Id -1 stands for no element, so an entry under it cannot settle an item.
    if (itemName != name || id == -1) continue;
    const auto itemText = maps.itemTexts.find(id);
    // An element without a text hides every later one of its name: adding one cannot help.
    if (itemText == maps.itemTexts.end()) return true;
    // With two elements "Door", 1 with text "open" and 2 with "shut", a search for "Door" and
    // "shut" passes over 1 and ends at 2.
    if (itemText->second == text) return true;
  }
  return false;
}

// Whether the maps hold every element that the event names.
bool Knows(const CodingScheme::Maps& maps, const Plg::KACPluginEvent& event) {
  return Contains(maps.firstNames, event.firstName) && Contains(maps.thirdNames, event.thirdName) &&
         std::all_of(event.items.begin(), event.items.end(),
                     [&](const Plg::KACPluginEventItem& item) {
                       // A valued-by-text item needs two elements: one for its name and text, and
                       // one whose name is its text.
                       return HasItemElement(maps, item.itemName, item.itemText) &&
                              (item.itemType != Plg::eItemTypeValueByText ||
                               Contains(maps.items, item.itemText));
                     });
}

}  // namespace

CodingScheme::Maps CodingScheme::ReadFile(const std::filesystem::path& file) {
  const std::string where = "coding scheme " + file.string();
  std::ifstream in(file);
  if (!in) throw RecordingError("cannot read the " + where);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& error) {
    // Parser errors are turned into RecordingError, so a caller has one type to catch for a bad
    // file.
    throw RecordingError(where + " is no valid JSON: " + error.what());
  }
  if (!document.is_object()) throw RecordingError(where + " must be a JSON object");
  Maps maps;
  for (const auto& [key, value] : document.items()) {
    ElementMap* map = MapNamed(maps, key);
    // A misspelt key is an error, as its map would otherwise stay empty unnoticed. A key that is
    // left out does leave its map empty.
    if (map == nullptr) throw RecordingError(where + ": unknown key \"" + key + "\"");
    *map = ParseMap(value, where + ": " + key);
  }
  return maps;
}

CodingScheme::Maps CodingScheme::Resolve(const std::vector<Plg::KACPluginEvent>& events,
                                         std::int64_t* unknownEvents) {
  std::lock_guard lock(m_mutex);
  // A request is rare; the maps as they were tell apart what an earlier event of it added.
  const Maps before = m_maps;
  *unknownEvents = 0;
  for (const Plg::KACPluginEvent& event : events) {
    // Two events that both bring the new first name "Run" count as two unknown events but add one
    // element: the count looks at the old maps, Need at the growing ones.
    if (!Knows(before, event)) ++*unknownEvents;
    Need("first_names", m_maps.firstNames, event.firstName);
    Need("third_names", m_maps.thirdNames, event.thirdName);
    for (const Plg::KACPluginEventItem& item : event.items) NeedItem(item);
  }
  return m_maps;
}

CodingScheme::Maps CodingScheme::Current() const {
  std::lock_guard lock(m_mutex);
  // A copy made under the lock, so the caller can use it while requests go on adding.
  return m_maps;
}

nlohmann::json CodingScheme::ToJson() const {
  std::lock_guard lock(m_mutex);
  nlohmann::json json = {{"first_names", MapToJson(m_maps.firstNames)},
                         {"third_names", MapToJson(m_maps.thirdNames)},
                         {"items", MapToJson(m_maps.items)},
                         {"item_texts", MapToJson(m_maps.itemTexts)},
                         {"strict", m_strict}};
  nlohmann::json added = nlohmann::json::array();
  for (const Added& element : m_added) {
    added.push_back({{"map", element.map}, {"id", element.id}, {"name", Utf8(element.name)}});
  }
  json["added"] = added;
  return json;
}

std::string CodingScheme::DescribeMissing() const {
  std::lock_guard lock(m_mutex);
  if (m_missing.empty()) return "";
  std::string text = std::to_string(m_missing.size()) + " names that the coding scheme lacks " +
                     (m_strict ? "(--strict)" : "(it has no element id left)") +
                     " were left out, first and third names as element -1 and items dropped:";
  for (std::size_t i = 0; i < m_firstMissing.size(); ++i) {
    const Missing& missing = m_firstMissing[i];
    text += (i == 0 ? " " : ", ") + MissingKind(missing.map) + " \"" + Utf8(missing.name) + "\"";
    if (!missing.text.empty()) text += " (\"" + Utf8(missing.text) + "\")";
  }
  // The set counts distinct names, so with 7 missing the text quotes five and ends in ", and 2
  // more".
  if (m_missing.size() > m_firstMissing.size()) {
    text += ", and " + std::to_string(m_missing.size() - m_firstMissing.size()) + " more";
  }
  return text;
}

void CodingScheme::Need(const char* mapName, ElementMap& map, const std::u16string& name) {
  if (Contains(map, name)) return;
  // In strict mode the condition is settled before Add is called, so the map stays untouched.
  if (m_strict || Add(mapName, map, name) == -1) NoteMissing({mapName, name, u""});
}

void CodingScheme::NoteMissing(Missing missing) {
  // A name seen before is not inserted again and so not quoted twice. The set gets a copy, which
  // leaves missing free to be moved into the list.
  if (m_missing.insert(missing).second && m_firstMissing.size() < kMissingQuoted) {
    m_firstMissing.push_back(std::move(missing));
  }
}

// A valued-by-text item "Speed" with text "km/h" can add two elements: "Speed" with that text,
// then "km/h" with an empty one. The second check runs after the first addition, so an item whose
// text equals its name adds just one.
void CodingScheme::NeedItem(const Plg::KACPluginEventItem& item) {
  if (!HasItemElement(m_maps, item.itemName, item.itemText)) {
    AddItem(item.itemName, item.itemText);
  }
  // A valued-by-text item puts its value on the item element that its text names. That element
  // gets an empty text: without one it would hide every later element of its name, and a plain
  // item of that name would be dropped.
  if (item.itemType == Plg::eItemTypeValueByText && !Contains(m_maps.items, item.itemText)) {
    AddItem(item.itemText, u"");
  }
}

void CodingScheme::AddItem(const std::u16string& name, const std::u16string& text) {
  const std::int32_t id = m_strict ? -1 : Add("items", m_maps.items, name);
  if (id == -1) return NoteMissing({"items", name, text});
  // The text goes under the id its name just got, which ties the two maps together. It is not
  // listed in m_added, which holds the name alone.
  m_maps.itemTexts[id] = text;
}

std::int32_t CodingScheme::Add(const char* mapName, ElementMap& map, const std::u16string& name) {
  // Starting from 0 gives an empty scheme 1 as its first id, and also one whose ids are all
  // negative.
  std::int32_t highest = 0;
  for (const char* other : kMapNames) {
    const ElementMap& entries = *MapNamed(m_maps, other);
    // The maps are ordered by id, so the last entry has the highest. With first names up to 3 and
    // items up to 10, a new first name gets 11: ids stay unique across all four maps.
    if (!entries.empty()) highest = std::max(highest, entries.rbegin()->first);
  }
  // A scheme that already uses the highest id cannot grow; its events map as in strict mode.
  if (highest == std::numeric_limits<std::int32_t>::max()) return -1;
  const std::int32_t id = highest + 1;
  map[id] = name;
  m_added.push_back({mapName, id, name});
  return id;
}

}  // namespace lumplg
