// Whom and what a recording is of, as a study names them: kept in recording.json ("labels"),
// and taken by the BIDS export when it is not given them. Empty: not given.
#pragma once

#include <string>

namespace lumplg {

struct RecordingLabels {
  std::string subject;
  std::string task;
  std::string session;
};

}  // namespace lumplg
