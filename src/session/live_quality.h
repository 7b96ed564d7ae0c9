// The quality of a recording as its recorder knows it without reading a file, for
// recording.json while it records and at its end: the data threads' figures of each channel,
// the element requests' of each event generator, the outages, and the clocks of plug-ins on
// other machines.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host/general/time.h"
#include "recording/clock_measurement.h"
#include "recording/recording_quality.h"
#include "session/outage_log.h"
#include "session/request_figures.h"
#include "session/session_plugins.h"

namespace lumplg {

// stop: none while it records. fileName gives a file's name in recording.json.
RecordingQuality LiveQuality(
    const SessionPlugins& plugins, const OutageLog& outages,
    const std::vector<PluginClocks>& clocks, const RequestFigures& requests, const KCGenTime& start,
    const std::optional<KCGenTime>& stop,
    const std::function<std::string(const std::filesystem::path&)>& fileName);

}  // namespace lumplg
