// The quality of a recording as the table a researcher reads first: one line per channel and
// per event generator with its verdict, what each lacks and why, then the outages and the
// clocks of plug-ins on other machines.
#pragma once

#include <string>

#include "recording/recording_quality.h"

namespace lumplg {

// Each line goes through PrintableText, so that no plug-in's text moves the terminal's cursor.
void PrintQualityTable(const std::string& folder, const RecordingQuality& quality);

}  // namespace lumplg
