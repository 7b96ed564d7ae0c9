#include <algorithm>
#include <fstream>

#include "recording/event_table.h"
#include "recording/export_formats.h"
#include "recording/sample_grid.h"
#include "recording/side_by_side.h"
#include "recording/staged_files.h"

namespace lumplg {

namespace {

namespace fs = std::filesystem;

// Rows that one thread makes text of at a time.
constexpr std::size_t kRowsPerPiece = 256;

void AppendRows(const SampleGrid& grid, std::int64_t first, const SampleGrid::Block& block,
                std::size_t from, std::size_t to, std::string* piece) {
  // Made on this thread's stack: texts side by side in a vector share cache lines, and each
  // number written would take the line from the other threads.
  std::string rows;
  rows.swap(*piece);
  rows.clear();
  for (std::size_t i = from; i < to; ++i) {
    AppendExactNumber(grid.Time(first + static_cast<std::int64_t>(i)), &rows);
    for (const std::vector<KCPhysfileSample>& column : block) {
      rows += ',';
      if (column[i].HasValue()) AppendExactNumber(column[i].GetValue(), &rows);
    }
    rows += '\n';
  }
  rows.swap(*piece);
}

void WriteTable(SampleGrid& grid, const fs::path& file, ReadFailures* failures) {
  std::ofstream out(file, std::ios::binary);
  out << "time_s";
  for (const std::string& name : grid.ColumnNames()) out << "," << CsvText(name);
  out << "\n";
  CheckWritten(out, file);
  // The exact decimals are most of the work: a block's rows are made text of side by side, in
  // texts whose room is made once.
  std::vector<std::string> pieces;
  grid.ForEachBlock(failures, [&](std::int64_t first, const SampleGrid::Block& block) {
    const std::size_t rows = block.front().size();
    pieces.resize((rows + kRowsPerPiece - 1) / kRowsPerPiece);
    SideBySide(pieces.size(), [&](std::size_t p) {
      AppendRows(grid, first, block, p * kRowsPerPiece, std::min(rows, (p + 1) * kRowsPerPiece),
                 &pieces[p]);
    });
    for (const std::string& piece : pieces) out << piece;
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
