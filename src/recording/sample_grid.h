// The channels of one sample rate (and of one plug-in, where the grouping asks so) on one time
// grid, as the exports write them: row k lies at Start() + k / Rate() seconds from the
// recording's start, and each channel fills a column of its own from the row nearest its first
// sample on. The rows are read block by block, so that memory stays the same whatever the
// length of the recording.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recording/export.h"
#include "recording/recording_content.h"

namespace lumplg {

class RECORDING_EXPORT SampleGrid {
 public:
  // cells[c][i]: the sample of column c at row first + i, value-less where the channel has none.
  using Block = std::vector<std::vector<KCPhysfileSample>>;

  enum class Grouping { kRate, kGeneratorAndRate };

  // One grid per group, in the order of their first channels, the channels in the recording's
  // order; a channel without a usable rate, or too far from the others of its group to share
  // their grid, is told to failures and left out.
  static std::vector<SampleGrid> Make(RecordingContent& recording, Grouping grouping,
                                      ReadFailures* failures);

  double Rate() const { return m_rate; }
  // The rate as the shortest decimal that reads back as it ("256", "25.6"): names made of it
  // stay apart for any two rates.
  std::string RateText() const;
  // Seconds from the recording's start to row 0: the first sample of its earliest channel.
  double Start() const { return m_start; }
  double Time(std::int64_t row) const { return m_start + static_cast<double>(row) / m_rate; }
  std::int64_t Rows() const { return m_rows; }
  std::size_t Columns() const { return m_columns.size(); }
  const RecordingContent::Channel& ChannelOf(std::size_t column) const {
    return *m_columns[column].channel;
  }
  // "generator: label (unit)", with the file's name added where two columns would share one.
  std::vector<std::string> ColumnNames() const;

  // visit(first, block) for every block of rows in order. A channel that cannot be read is told
  // to failures once and value-less from there on, so that the others are still written.
  void ForEachBlock(ReadFailures* failures,
                    const std::function<void(std::int64_t, const Block&)>& visit);

 private:
  struct Column {
    RecordingContent::Channel* channel;
    std::int64_t firstRow;  // of the channel's first sample
    bool failed;
  };

  static SampleGrid OnOneGrid(double rate, const std::vector<RecordingContent::Channel*>& channels,
                              ReadFailures* failures);
  // cells becomes the column's rows rows from first on.
  void ReadColumn(Column& column, std::int64_t first, std::int64_t rows,
                  std::vector<KCPhysfileSample>* cells, ReadFailures* failures) const;

  double m_rate = 0;
  double m_start = 0;
  std::int64_t m_rows = 0;
  std::vector<Column> m_columns;
};

}  // namespace lumplg
