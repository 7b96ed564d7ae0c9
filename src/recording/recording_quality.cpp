#include "recording/recording_quality.h"

namespace lumplg {

QualityVerdict OverallVerdict(const RecordingQuality&) { return QualityVerdict::kWhole; }

const char* VerdictName(QualityVerdict) { return "whole"; }
const char* GapCauseName(GapCause) { return "plug-in's times jumped"; }
const char* DropReasonName(DropReason) { return "too far ahead of the clock"; }

RecordingQuality ComputeQuality(RecordingContent&, ReadFailures*) { return {}; }
RecordingQuality ComputeQuality(const std::filesystem::path&, ReadFailures*) { return {}; }
void ExplainQuality(RecordingQuality*) {}

nlohmann::json QualityToJson(const RecordingQuality&) { return nlohmann::json::object(); }
RecordingQuality QualityFromJson(const nlohmann::json&) { return {}; }

}  // namespace lumplg
