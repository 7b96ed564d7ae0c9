/*
 * Turns a request body into a RecordingRequest or a Marker, or throws at the first thing that does
 * not fit. Both parsers go through ParseObject first, which leaves them an object with known
 * fields only. The helpers then fetch one field each from that document and treat a missing field
 * and an explicit null alike. Limits are checked along the way, so a struct is returned only when
 * all checks have passed.
 */
#include "request_body.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "request_refused.h"

namespace lumplg {

namespace {

using nlohmann::json;

constexpr unsigned kBadRequest = 400;
// The refusal in CheckRecordingName spells out 200 bytes and the one in Plugins 256 plug-ins:
// change number and text together.
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxPlugins = 256;
constexpr std::size_t kMaxLabelBytes = 64;
// As long as record takes.
constexpr double kLongestRecording = 30 * 24 * 3600.0;

[[noreturn]] void Refuse(const std::string& message) { throw RequestRefused(kBadRequest, message); }

json ParseObject(const std::string& body, const std::set<std::string>& fields) {
  json document;
  try {
    document = json::parse(body);
  } catch (const json::parse_error& error) {
    Refuse(std::string("the body is no valid JSON: ") + error.what());
  }
  if (!document.is_object()) Refuse("the body must be a JSON object");
  // A misspelt field is refused rather than ignored: {"second": 5} would otherwise ask for a
  // recording without a time limit.
  for (const auto& [key, value] : document.items()) {
    if (!fields.contains(key)) Refuse("unknown field \"" + key + "\"");
  }
  return document;
}

// The field's text; empty when it is missing or null.
std::string Text(const json& document, const char* field) {
  // contains comes first because operator[] on a const document is undefined for a missing key.
  if (!document.contains(field) || document[field].is_null()) return "";
  if (!document[field].is_string()) Refuse(std::string("\"") + field + "\" must be a string");
  return document[field].get<std::string>();
}

std::optional<double> Number(const json& document, const char* field) {
  if (!document.contains(field) || document[field].is_null()) return std::nullopt;
  if (!document[field].is_number()) Refuse(std::string("\"") + field + "\" must be a number");
  return document[field].get<double>();
}

// A BIDS label: letters and digits only.
std::string Label(const json& document, const char* field) {
  std::string label = Text(document, field);
  // all_of is true for an empty string, so a missing label passes and comes back empty. The
  // parameter is unsigned char because isalnum is undefined for most negative values.
  const bool plain =
      std::all_of(label.begin(), label.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  if (!plain || label.size() > kMaxLabelBytes) {
    Refuse(std::string("\"") + field + "\" must be letters and digits only, at most " +
           std::to_string(kMaxLabelBytes));
  }
  return label;
}

std::vector<std::string> Plugins(const json& document) {
  if (!document.contains("plugins") || document["plugins"].is_null()) {
    Refuse("\"plugins\" is missing: name the plug-ins to record with (CLSID or ProgID)");
  }
  const json& plugins = document["plugins"];
  if (!plugins.is_array()) Refuse("\"plugins\" must be an array of CLSIDs or ProgIDs");
  if (plugins.empty()) Refuse("\"plugins\" is empty: name the plug-ins to record with");
  if (plugins.size() > kMaxPlugins) Refuse("\"plugins\" names more than 256 plug-ins");
  std::vector<std::string> ids;
  for (const json& id : plugins) {
    if (!id.is_string() || id.get<std::string>().empty()) {
      Refuse("\"plugins\" must hold CLSIDs or ProgIDs, as non-empty strings");
    }
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

std::vector<std::pair<std::string, Marker::ItemValue>> Items(const json& document) {
  std::vector<std::pair<std::string, Marker::ItemValue>> items;
  if (!document.contains("items") || document["items"].is_null()) return items;
  if (!document["items"].is_object()) Refuse("\"items\" must be an object of names and values");
  // json keeps its objects sorted by key, so the items come out by name, not in the order the
  // client sent them. Integers become doubles too; booleans, null, arrays and nested objects are
  // refused.
  for (const auto& [name, value] : document["items"].items()) {
    if (value.is_number()) {
      items.emplace_back(name, value.get<double>());
    } else if (value.is_string()) {
      items.emplace_back(name, value.get<std::string>());
    } else {
      Refuse("the item \"" + name + "\" must have a number or a string");
    }
  }
  return items;
}

}  // namespace

RecordingRequest ParseRecordingRequest(const std::string& body) {
  const json document =
      ParseObject(body, {"plugins", "seconds", "name", "subject", "task", "session"});
  RecordingRequest request;
  request.plugins = Plugins(document);
  request.seconds = Number(document, "seconds");
  // 0 is refused and 2592000 (30 days) is still taken. A missing or null value skips the check and
  // stays unset.
  if (request.seconds && !(*request.seconds > 0 && *request.seconds <= kLongestRecording)) {
    Refuse("\"seconds\" must be above 0 and at most 30 days, or null for until stopped");
  }
  request.name = Text(document, "name");
  // Text gives "" both for a missing name and for "name": "", so the document is asked again: the
  // first is allowed, the second is refused.
  if (document.contains("name") && !document["name"].is_null()) CheckRecordingName(request.name);
  request.subject = Label(document, "subject");
  request.task = Label(document, "task");
  request.session = Label(document, "session");
  return request;
}

Marker ParseMarker(const std::string& body) {
  const json document = ParseObject(body, {"name", "third", "items", "comment", "time"});
  Marker marker;
  marker.name = Text(document, "name");
  if (marker.name.empty()) Refuse("\"name\" is missing: a marker needs a name");
  marker.third = Text(document, "third");
  marker.items = Items(document);
  marker.comment = Text(document, "comment");
  marker.seconds = Number(document, "time");
  return marker;
}

void CheckRecordingName(const std::string& name) {
  // Where char is signed, the bytes of UTF-8 letters beyond ASCII would be negative, count as
  // below 0x20 and be refused; hence unsigned char.
  const bool control =
      std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  // empty() must be tested before front(), which is undefined on an empty string. size() counts
  // bytes, not letters: 100 letters of two bytes each just fit.
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.' || control ||
      name.find_first_of("/\\") != std::string::npos) {
    Refuse("\"" + name +
           "\" is no plain folder name under the out root (no separators, no leading dot, no "
           "control characters, at most 200 bytes)");
  }
}

}  // namespace lumplg
