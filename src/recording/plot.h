// A recording drawn as SVG: every channel on one time axis with a value axis of its own,
// value-less stretches shaded by the cause of their gap, events on lanes of their own: points as
// marks, states as spans from their start to their end.
#pragma once

#include <string>

#include "recording/export.h"
#include "recording/recording_content.h"

namespace lumplg {

// The document for the seconds [from, to) since the recording's start (from < to); a file that
// cannot be read to its end is told to failures and drawn as far as it was read.
RECORDING_EXPORT std::string PlotSvg(RecordingContent& content, const std::string& title,
                                     double from, double to, ReadFailures* failures);

}  // namespace lumplg
