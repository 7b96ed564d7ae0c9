// lumplg plot DIR|FILE -o FILE.svg [--from S] [--to S]: the recording drawn as SVG.
#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>

#include "cli_support.h"
#include "commands.h"
#include "recording/plot.h"
#include "recording/recording_content.h"
#include "recording/recording_folder.h"
#include "recording/staged_files.h"

namespace lumplg {
namespace {

namespace fs = std::filesystem;

// A given value cannot be told from a default by the number alone, hence the two flags. The
// default of from is a real start, 0, while that of to depends on the recording's length and is
// settled in WindowOf.
struct PlotRequest {
  std::string input;
  std::string output;
  double from = 0;
  double to = 0;
  bool hasFrom = false;
  bool hasTo = false;
};

// Default stream formatting, six significant digits without trailing zeros: 12.5 gives "12.5",
// 1234.5678 gives "1234.57". Fit for titles and messages, not for calculating.
std::string SecondsText(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

void CheckSeconds(const char* option, double seconds) {
  // Written as a negation because every comparison with NaN is false, so NaN is refused along with
  // negatives. Infinity passes the first test and needs the second.
  if (!(seconds >= 0) || !std::isfinite(seconds)) {
    throw CommandError(std::string(option) + " takes seconds since the recording's start, 0 or " +
                       "more, not " + SecondsText(seconds));
  }
}

// Before any file is read, so that a mistyped option is told at once.
void CheckWindow(const PlotRequest& request) {
  if (request.hasFrom) CheckSeconds("--from", request.from);
  if (request.hasTo) CheckSeconds("--to", request.to);
  if (request.hasFrom && request.hasTo && request.from >= request.to) {
    throw CommandError("--from " + SecondsText(request.from) + " is not before --to " +
                       SecondsText(request.to));
  }
}

// The whole recording unless the options say otherwise; a recording without length gets a
// second, so that the axis has one.
std::pair<double, double> WindowOf(const PlotRequest& request, double length) {
  // For a recording of 12.5 s the end is 12.5, or 20 with --to 20, as a given end is not cut to
  // the length. A length of 0 without --to ends at 1.
  const double to = request.hasTo ? request.to : length > 0 ? length : 1;
  // CheckWindow compares only when both options are given. A lone --from 15 on 12.5 s can fail
  // only here, where the length is known; a lone --to 0 ends here too, against the default start
  // of 0.
  if (request.from >= to) {
    throw CommandError("--from " + SecondsText(request.from) +
                       " is not before the recording's end at " + SecondsText(to) + " s");
  }
  return {request.from, to};
}

RecordingContent OpenInput(const fs::path& input, ReadFailures* failures) {
  std::error_code error;
  // With the error_code overload a path that does not exist gives false instead of throwing, and
  // is then judged by its extension.
  if (fs::is_directory(input, error)) return RecordingContent(input, failures);
  if (input.extension() != ".pbi" && input.extension() != ".zrs") {
    throw CommandError(input.string() + " is no recording folder, .pbi or .zrs file");
  }
  return RecordingContent::OfFile(input, failures);
}

// Takes the window already resolved, so the title names the times drawn and not the options:
// "run.zrs, 0 s to 12.5 s" when the report has no start.
std::string Title(const RecordingContent& content, const fs::path& input,
                  const std::pair<double, double>& window) {
  std::error_code error;
  std::string title = fs::is_directory(input, error) ? "Recording" : input.filename().string();
  if (content.Report().start.has_value()) title += " of " + *content.Report().start;
  return title + ", " + SecondsText(window.first) + " s to " + SecondsText(window.second) + " s";
}

// Through a side file renamed over the target, so that a failed write never leaves a half
// plot that looks whole.
void WriteFile(const fs::path& output, const std::string& text) {
  StagedFiles staged(StagedFiles::MissingFolders::kRefuse);
  std::ofstream out(staged.Stage(output), std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the last buffered bytes, and a failure there shows only in the stream's state
  // afterwards. So the check follows the close, and Commit, which replaces the target, follows the
  // check.
  out.close();
  CheckWritten(out, output);
  staged.Commit();
}

void Plot(const PlotRequest& request) {
  CheckWindow(request);
  // Declared before content, which is given its address, so that it is destroyed after it.
  ReadFailures failures(TellReadFailure);
  const fs::path input = PathFromUtf8(request.input);
  RecordingContent content = OpenInput(input, &failures);
  const fs::path output = PathFromUtf8(request.output);
  // Must precede WriteFile, whose commit would replace a file of the recording named as output.
  RefuseRecordingFileAsOutput(content.Folder(), output);
  const auto window = WindowOf(request, content.Length());
  WriteFile(output, PlotSvg(content, Title(content, input, window), window.first, window.second,
                            &failures));
  std::cout << "Wrote " << request.output << "\n";
  // Last, because opening the input and drawing the plot both get the collector and may still add
  // to it.
  failures.Finish();
}

}  // namespace

void AddPlotCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand("plot", "Draw a recording's channels and events as SVG");
  auto request = std::make_shared<PlotRequest>();
  command->add_option("INPUT", request->input, "A recording folder, or one .pbi or .zrs file")
      ->required();
  command->add_option("-o,--output", request->output, "The SVG file to write")->required();
  CLI::Option* from = command->add_option("--from", request->from,
                                          "Start of the time shown, in seconds since "
                                          "the recording's start (default 0)");
  CLI::Option* to = command->add_option(
      "--to", request->to, "End of the time shown, in seconds (default: the recording's end)");
  AddRegistryOption(*command);
  // The counts are known only once parsing is done, so they are read in the callback. The command
  // owns both options and this callback, which keeps the captured pointers valid.
  command->callback([request, from, to] {
    request->hasFrom = from->count() > 0;
    request->hasTo = to->count() > 0;
    Plot(*request);
  });
}

}  // namespace lumplg
