// lumplg quality DIR [--json]: whether a recording is whole, and what it lacks and why.
#include <iostream>
#include <memory>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "quality_table.h"
#include "recording/recording_quality.h"

namespace lumplg {
namespace {

namespace fs = std::filesystem;

// The command line is parsed into this after AddQualityCommand has returned, so it lives on the
// heap there, shared with the callback that reads it.
struct QualityRequest {
  std::string folder;
  bool json = false;
};

void Quality(const QualityRequest& request) {
  const fs::path folder = PathFromUtf8(request.folder);
  std::error_code error;
  // With an error_code the test gives false instead of throwing, so a path that is missing, is a
  // file or cannot be examined ends in this one message.
  if (!fs::is_directory(folder, error)) throw CommandError(request.folder + " is no folder");
  ReadFailures failures(TellReadFailure);
  const RecordingQuality quality = ComputeQuality(folder, &failures);
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8. With the default
  // handler a single bad byte in a name would make dump throw and no JSON would come out.
  if (request.json) {
    std::cout << QualityToJson(quality).dump(2, ' ', false,
                                             nlohmann::json::error_handler_t::replace)
              << "\n";
  } else {
    PrintQualityTable(request.folder, quality);
  }
  // Flushing first brings a failed write, such as one to a full disk, into the stream's state,
  // where the next line can see it.
  std::cout.flush();
  if (!std::cout) throw CommandError("cannot write the output");
  // The status follows the verdict alone and is the same for the table and the JSON. A verdict
  // other than kWhole gives kExitLost.
  SetExitStatus(OverallVerdict(quality) == QualityVerdict::kWhole ? kExitComplete : kExitLost);
}

}  // namespace

void AddQualityCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand(
      "quality",
      "Tell whether a recording is whole: per channel and event generator what it lacks and why, "
      "then the outages and how the clocks of plug-ins on other machines agreed");
  auto request = std::make_shared<QualityRequest>();
  command->add_option("DIR", request->folder, "The recording folder")->required();
  command->add_flag("--json", request->json, "Print recording.json's quality object instead");
  AddRegistryOption(*command);
  command->footer(
      "Exit status: 0 every line whole, 1 no recording could be read, 3 something lacks values "
      "or was lost (gaps, drops, an outage, a rate that is off, a file that cannot be read)");
  command->callback([request] { Quality(*request); });
}

}  // namespace lumplg
