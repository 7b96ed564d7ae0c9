// The quality of a recording, the first thing a researcher reads: per data channel what its
// file holds and lacks, each stretch without values with what made it; per event generator what
// it delivered and what was lost; per plug-in its outages, and for one on another machine how
// its clock agreed with the recorder's. It is worked out from what a folder's files and
// recording.json hold, so that a recovered folder or one from an older recorder gets it too;
// what only the recorder could see (how late each fetch came, the samples it dropped and why,
// element requests) it takes from recording.json's "quality", where the recorder keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "recording/clock_measurement.h"
#include "recording/export.h"
#include "recording/quality_model.h"
#include "recording/recording_content.h"
#include "recording/recording_files.h"

namespace lumplg {

// The worst verdict of any line; kWhole when there is none.
RECORDING_EXPORT QualityVerdict OverallVerdict(const RecordingQuality& quality);

RECORDING_EXPORT const char* VerdictName(QualityVerdict verdict);
RECORDING_EXPORT const char* GapCauseName(GapCause cause);
RECORDING_EXPORT const char* DropReasonName(DropReason reason);

// Sees every piece of a channel's samples (the channel by its index in the recording's
// channels, first the position of the piece's first sample) as the quality reads them, so that
// whoever needs them too reads them only once; called on the channel's reading thread, one
// channel on one thread, the pieces in order.
using SampleWatch = std::function<void(std::size_t channel, std::int64_t first,
                                       const std::vector<KCPhysfileSample>& piece)>;

// The quality of what recording's files hold, with the recorder's figures from its
// recording.json. A file that cannot be read is told to failures and its line is lost.
RECORDING_EXPORT RecordingQuality ComputeQuality(RecordingContent& recording,
                                                 ReadFailures* failures,
                                                 const SampleWatch& watch = nullptr);
// The same of a folder; throws RecordingError when it holds no readable recording.
RECORDING_EXPORT RecordingQuality ComputeQuality(const std::filesystem::path& folder,
                                                 ReadFailures* failures);

// Sets the channel's run and effective rate from its samples and gaps, the channel's first
// sample lying offset seconds after the start of a recording that has run length seconds.
// Once it has ended, a channel whose samples end well before its length gets a last gap to it
// (a cause for ExplainQuality).
RECORDING_EXPORT void FinishChannel(ChannelQuality* channel, double offset, double length,
                                    bool ended);

// Names each gap's cause from the outages and the drops, where the gap rule alone made it a
// jump of the plug-in's times, and sets every verdict.
RECORDING_EXPORT void ExplainQuality(RecordingQuality* quality);

// The line of the quality of a plug-in on another machine.
RECORDING_EXPORT ClockQuality ClockQualityOf(const PluginClocks& clocks);
// recording.json's "clocks" list.
RECORDING_EXPORT nlohmann::json ClocksToJson(const std::vector<PluginClocks>& clocks);

// recording.json's "quality" object, and back; what the object lacks or holds of the wrong kind
// is left at its default.
RECORDING_EXPORT nlohmann::json QualityToJson(const RecordingQuality& quality);
RECORDING_EXPORT RecordingQuality QualityFromJson(const nlohmann::json& json);

}  // namespace lumplg
