// What the exports and the plot tell of a recording's quality: each channel's figures and the
// cause of each of its gaps, as lumplg quality gives them.
#pragma once

#include <nlohmann/json.hpp>

#include "recording/recording_content.h"
#include "recording/recording_quality.h"

namespace lumplg {

// The quality of what the recording's files hold, watch seeing the samples as they are read.
// What cannot be read is left untold: the export that reads the same files tells it.
RecordingQuality QualityForExport(RecordingContent& recording, const SampleWatch& watch = nullptr);

// The line of a channel; null when the quality has none.
const ChannelQuality* QualityOf(const RecordingQuality& quality,
                                const RecordingContent::Channel& channel);

// The figures of one line as recording.json's "quality" holds them.
nlohmann::json FiguresOf(const ChannelQuality& channel);
nlohmann::json FiguresOf(const EventQuality& events);
nlohmann::json FiguresOf(const ClockQuality& clock);

}  // namespace lumplg
