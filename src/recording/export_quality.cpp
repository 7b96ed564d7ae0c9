/*
 * Computes a recording's quality and turns single lines of it into JSON; an exporter computes it
 * once, then looks up each channel's line and asks for its figures.
 */
#include "recording/export_quality.h"

#include <string>

namespace lumplg {

RecordingQuality QualityForExport(RecordingContent& recording, const SampleWatch& watch) {
  // Dropped on return, so that a failure met here is not told twice.
  ReadFailures untold;
  return ComputeQuality(recording, &untold, watch);
}

// The result points into quality, so it is valid only while that object lives and its channels
// stay unchanged.
const ChannelQuality* QualityOf(const RecordingQuality& quality,
                                const RecordingContent::Channel& channel) {
  // Matched by file name alone, without the folder.
  const std::string file = channel.file.filename().string();
  for (const ChannelQuality& line : quality.channels) {
    if (line.file == file) return &line;
  }
  return nullptr;
}

// Through the whole object's own form, so that every export names each figure as
// recording.json does.
nlohmann::json FiguresOf(const ChannelQuality& channel) {
  RecordingQuality one;
  one.channels.push_back(channel);
  return QualityToJson(one)["channels"][0];
}

nlohmann::json FiguresOf(const EventQuality& events) {
  RecordingQuality one;
  one.events.push_back(events);
  return QualityToJson(one)["event_generators"][0];
}

nlohmann::json FiguresOf(const ClockQuality& clock) {
  RecordingQuality one;
  one.clocks.push_back(clock);
  return QualityToJson(one)["clocks"][0];
}

}  // namespace lumplg
