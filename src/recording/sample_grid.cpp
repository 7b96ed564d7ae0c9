/*
 * Sorts a recording's channels into groups of equal rate, lays each group on a common grid of rows
 * and hands the grid out in blocks. Make forms the groups and OnOneGrid fixes the row at which
 * each column starts; ForEachBlock then has ReadColumn fill one reused block with samples and
 * value-less padding. The grids point to the recording's channels rather than copying them, so the
 * recording must outlive them.
 */
#include "recording/sample_grid.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace lumplg {

namespace {

constexpr std::int64_t kBlockRows = 4096;
// Rows beyond this would not even be counted exactly by a double.
constexpr double kMostRows = 9e15;

KCPhysfileSample Valueless() {
  return KCPhysfileSample::FromBits(KCPhysfileSample::kValuelessBits);
}

std::string BaseName(const RecordingContent::Channel& channel) {
  std::string name = channel.generator;
  if (!channel.label.empty()) name += ": " + channel.label;
  if (!channel.unit.empty()) name += " (" + channel.unit + ")";
  return name;
}

}  // namespace

std::vector<SampleGrid> SampleGrid::Make(RecordingContent& recording, Grouping grouping,
                                         ReadFailures* failures) {
  struct Group {
    std::string generator;  // empty when grouped by rate alone
    double rate;
    std::vector<RecordingContent::Channel*> channels;
  };
  std::vector<Group> groups;
  for (RecordingContent::Channel& channel : recording.Channels()) {
    if (channel.interval <= 0) {
      failures->Add(channel.file.string() + ": no usable sample rate (" +
                    ExactNumber(channel.rate) + " Hz); left out of the export");
      continue;
    }
    const std::string generator = grouping == Grouping::kRate ? "" : channel.generator;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      // Rates are compared exactly: channels at 256 Hz and 256.001 Hz get separate grids, since on
      // a shared one their rows would drift apart.
      return g.generator == generator && g.rate == channel.rate;
    });
    if (group == groups.end()) group = groups.insert(groups.end(), {generator, channel.rate, {}});
    group->channels.push_back(&channel);
  }
  std::vector<SampleGrid> grids;
  for (const Group& group : groups) {
    SampleGrid grid = OnOneGrid(group.rate, group.channels, failures);
    if (!grid.m_columns.empty()) grids.push_back(std::move(grid));
  }
  return grids;
}

SampleGrid SampleGrid::OnOneGrid(double rate,
                                 const std::vector<RecordingContent::Channel*>& channels,
                                 ReadFailures* failures) {
  SampleGrid grid;
  grid.m_rate = rate;
  // channels must not be empty, as the result of min_element is dereferenced; Make opens a group
  // only for a channel it then adds.
  grid.m_start = (*std::min_element(channels.begin(), channels.end(), [](auto* a, auto* b) {
                   return a->offset < b->offset;
                 }))->offset;
  for (RecordingContent::Channel* channel : channels) {
    const double rows = (channel->offset - grid.m_start) * rate;
    // Negated so that a NaN is refused too. What passes is small enough for llround and for the
    // sum of rows below.
    if (!(rows + static_cast<double>(channel->count) < kMostRows)) {
      failures->Add(channel->file.string() +
                    ": starts too far from the other channels of its grid; left out of the export");
      continue;
    }
    // At 256 Hz a channel starting 0.01 s after the grid gives 2.56 and so begins at row 3.
    const Column column{channel, std::llround(rows), false};
    grid.m_rows = std::max(grid.m_rows, column.firstRow + channel->count);
    grid.m_columns.push_back(column);
  }
  return grid;
}

std::string SampleGrid::RateText() const {
  // Fixed notation needs 309 digits for the largest double and fewer than 330 characters for the
  // smallest, so the conversion always fits.
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, m_rate, std::chars_format::fixed);
  return std::string(text, written.ptr);
}

std::vector<std::string> SampleGrid::ColumnNames() const {
  std::vector<std::string> names;
  for (const Column& column : m_columns) names.push_back(BaseName(*column.channel));
  std::vector<std::string> unique = names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Counted in names, which stays unaltered, so that every column sharing a name gets its file
    // added, the first one included.
    if (std::count(names.begin(), names.end(), names[i]) > 1) {
      unique[i] += " [" + m_columns[i].channel->file.filename().string() + "]";
    }
  }
  return unique;
}

void SampleGrid::ForEachBlock(ReadFailures* failures,
                              const std::function<void(std::int64_t, const Block&)>& visit) {
  Block block(m_columns.size());
  for (std::int64_t first = 0; first < m_rows; first += kBlockRows) {
    // The last block may be shorter: 10000 rows come as 4096, 4096 and 1808.
    const std::int64_t rows = std::min(kBlockRows, m_rows - first);
    for (std::size_t c = 0; c < m_columns.size(); ++c) {
      ReadColumn(m_columns[c], first, rows, &block[c], failures);
    }
    visit(first, block);
  }
}

void SampleGrid::ReadColumn(Column& column, std::int64_t first, std::int64_t rows,
                            std::vector<KCPhysfileSample>* cells, ReadFailures* failures) const {
  // The samples are read straight into the cells, whose room the blocks before made.
  const std::int64_t from = column.failed ? 0 : std::max<std::int64_t>(0, first - column.firstRow);
  const std::int64_t to =
      column.failed ? 0 : std::min(column.channel->count, first + rows - column.firstRow);
  // Value-less rows before the channel's first sample in this block. With firstRow 5000, count
  // 3000 and the block at 4096, from is 0, to is 3000 and lead is 904; the samples follow, and the
  // resize below adds 192 value-less rows. Where the channel has nothing in the block, from is not
  // below to and lead fills it whole.
  const std::int64_t lead = from < to ? column.firstRow + from - first : rows;
  cells->assign(static_cast<std::size_t>(lead), Valueless());
  if (from < to && column.channel->data->ReadSamples(from, to - from, cells) < 0) {
    column.failed = true;
    failures->Add("cannot read " + column.channel->file.string() + ": " +
                  Utf8(column.channel->data->GetError()) + "; its column is empty from " +
                  std::to_string(from) + " samples on");
  }
  cells->resize(static_cast<std::size_t>(rows), Valueless());
}

}  // namespace lumplg
