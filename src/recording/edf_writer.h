// One EDF+ or BDF+ file written through EDFlib, and what the export and the writer share of
// its header: the file's format, its channels as the file holds them, its annotations. Only the
// EDF export includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "recording/recording_content.h"

namespace lumplg::edf {

// EDFlib's range of data-record durations, in microseconds: below kMicroDurationsBelowUs it
// takes them to the microsecond.
inline constexpr std::int64_t kMaxDurationUs = 60'000'000;
inline constexpr std::int64_t kMicroDurationsBelowUs = 10'000;
// The longest annotation text EDFlib writes; it cuts a longer one.
inline constexpr std::size_t kAnnotationBytes = 40;

struct Format {
  int fileType;
  int digitalMin;
  int digitalMax;
  int sampleBytes;
};

struct Annotation {
  double onset;     // seconds from the file's start
  double duration;  // seconds; negative: a point in time
  std::string text;
};

// Samples [from, to) of a channel in the file, without a value.
struct Stretch {
  std::int64_t from;
  std::int64_t to;
};

struct Signal {
  const RecordingContent::Channel* channel;
  std::int64_t perRecord = 0;
  std::int64_t first = 0;   // the file's sample index of the channel's first sample
  std::string physicalMin;  // as the header holds them
  std::string physicalMax;
  double low = 0;  // the same as numbers
  double high = 0;
  std::string label;
  std::vector<Stretch> valueless;
};

// Header text: printable ASCII, anything else one '_' per character, cut to width.
std::string Ascii(const std::string& utf8, std::size_t width);

// One file open in EDFlib for writing; closed, whatever it holds, when it goes. Each call
// throws RecordingError naming the file when EDFlib refuses it or the write fails.
class Writer {
 public:
  Writer(const std::filesystem::path& path, const Format& format, int signals);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void SetUp(int index, const Signal& signal);
  // EDFlib's start is a whole second and an offset in units of 100 ns.
  void SetStart(std::int64_t startUs);
  void SetRecordDuration(std::int64_t us);
  void SetAnnotationSignals(int count);
  // One data record: every signal's samples, in the order of the signals, each as the file
  // holds it (little-endian, in the format's bytes), written as they are. A write that fails
  // (a full disk) is told by the system's reason that it left in errno.
  void WriteRecord(unsigned char* samples);
  // Starts the disk's writing of what was written so far, so that the sync at the end waits for
  // little more than the last of it.
  void StartWriteBack();
  // False when EDFlib refuses it.
  bool Annotate(const Annotation& annotation);
  // Reads the file back to see that it holds records data records.
  void Close(long long records);

 private:
  void Check(int result, const std::string& what) const;
  [[noreturn]] void Fail(const std::string& reason) const;
  std::int64_t UnitAtOrAfter(double seconds) const;

  std::string m_path;
  Format m_format;
  int m_handle = -1;
  int m_writeBack = -1;  // a descriptor of the file of its own
  std::int64_t m_subsecondUs = 0;
};

}  // namespace lumplg::edf
