#include "recording/recording_report.h"

#include "host/general/durable_file.h"

namespace lumplg {

std::filesystem::path ReportPath(const std::filesystem::path& folder) {
  return folder / "recording.json";
}

bool WriteReport(const std::filesystem::path& folder, const nlohmann::json& report,
                 std::string* error) {
  // Invalid UTF-8 from a plug-in's texts is replaced rather than refused.
  const std::string text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return KCGenDurableFile::Replace(ReportPath(folder), text + "\n", error);
}

}  // namespace lumplg
