#include <fstream>

#include "recording/event_table.h"
#include "recording/export_formats.h"
#include "recording/sample_grid.h"
#include "recording/staged_files.h"

namespace lumplg {

namespace {

namespace fs = std::filesystem;

void WriteTable(SampleGrid& grid, const fs::path& file, ReadFailures* failures) {
  std::ofstream out(file, std::ios::binary);
  out << "time_s";
  for (const std::string& name : grid.ColumnNames()) out << "," << CsvText(name);
  out << "\n";
  CheckWritten(out, file);
  // One text for every block, so that its room is made once.
  std::string rows;
  grid.ForEachBlock(failures, [&](std::int64_t first, const SampleGrid::Block& block) {
    rows.clear();
    for (std::size_t i = 0; i < block.front().size(); ++i) {
      AppendExactNumber(grid.Time(first + static_cast<std::int64_t>(i)), &rows);
      for (const std::vector<KCPhysfileSample>& column : block) {
        rows += ',';
        if (column[i].HasValue()) AppendExactNumber(column[i].GetValue(), &rows);
      }
      rows += '\n';
    }
    out << rows;
    CheckWritten(out, file);
  });
  out.close();
  CheckWritten(out, file);
}

void WriteEvents(RecordingContent& recording, const fs::path& file, ReadFailures* failures) {
  std::ofstream out(file, std::ios::binary);
  out << "time_s,duration_s,state,first,third,items,values,comment,generator\n";
  ForEachEventByTime(recording, failures, [&](const TimedEvent& event) {
    out << MicrosecondsText(event.us) << ","
        << (event.durationUs ? MicrosecondsText(*event.durationUs) : std::string()) << ","
        << StateText(event.state) << "," << CsvText(event.first) << "," << CsvText(event.third)
        << "," << CsvText(ItemsText(event)) << "," << CsvText(ValuesText(event)) << ","
        << CsvText(event.comment) << "," << CsvText(event.generator) << "\n";
    CheckWritten(out, file);
  });
  out.close();
  CheckWritten(out, file);
}

}  // namespace

void ExportCsvFolder(RecordingContent& recording, const fs::path& path, ReadFailures* failures) {
  std::error_code error;
  if (fs::exists(path, error) && !fs::is_directory(path, error)) {
    throw RecordingError(path.string() + " is no folder");
  }
  StagedFiles files(StagedFiles::MissingFolders::kMake);
  for (SampleGrid& grid : SampleGrid::Make(recording, SampleGrid::Grouping::kRate, failures)) {
    WriteTable(grid, files.Stage(path / (grid.RateText() + "Hz.csv")), failures);
  }
  WriteEvents(recording, files.Stage(path / "events.csv"), failures);
  files.Commit();
}

}  // namespace lumplg
