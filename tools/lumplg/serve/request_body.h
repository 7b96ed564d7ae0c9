// The JSON bodies that the control API takes, checked field by field: unknown fields, wrong
// types and values out of range are refused (RequestRefused, 400) naming the field.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session/marker.h"

namespace lumplg {

struct RecordingRequest {
  std::vector<std::string> plugins;  // never empty: there is no implicit "all"
  std::optional<double> seconds;     // none: until stopped
  std::string name;                  // a folder directly under the out root; empty: by the time
  std::string subject;
  std::string task;
  std::string session;
};

RecordingRequest ParseRecordingRequest(const std::string& body);
Marker ParseMarker(const std::string& body);

// Refuses (400) a name that is not one plain folder name: empty, ".", "..", a separator, a
// control character, a leading dot, or longer than 200 bytes, so that no name leaves the out
// root or takes the place of the server's own files.
void CheckRecordingName(const std::string& name);

}  // namespace lumplg
