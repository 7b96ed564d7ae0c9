#include "recording/edf_writer.h"

#include <edflib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>

#include "recording/recording_error.h"

namespace lumplg::edf {

namespace fs = std::filesystem;

namespace {

// Widths of the header fields that the writer fills.
constexpr std::size_t kUnitWidth = 8;
constexpr std::size_t kTextWidth = 80;
// EDFlib's unit of annotation times.
constexpr std::int64_t kOnsetUnitUs = 100;

// At most bytes bytes of utf8, never half a character.
std::string Utf8Prefix(const std::string& utf8, std::size_t bytes) {
  if (utf8.size() <= bytes) return utf8;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

// EDFlib prints a header number by truncating its binary value; pushed a little away from
// zero, it prints the decimal text it came from.
double ForEdflibPrinting(const std::string& text) {
  const double value = std::stod(text);
  if (value == std::trunc(value)) return value;
  return value + std::copysign(std::abs(value) * 4e-15 + 1e-12, value);
}

std::string OpenError(int code) {
  switch (code) {
    case EDFLIB_MALLOC_ERROR:
      return "out of memory";
    case EDFLIB_NO_SUCH_FILE_OR_DIRECTORY:
      return "cannot create the file";
    case EDFLIB_MAXFILES_REACHED:
      return "too many files open";
    case EDFLIB_FILE_ALREADY_OPENED:
      return "the file is already open";
    case EDFLIB_NUMBER_OF_SIGNALS_INVALID:
      return "too many channels";
    case EDFLIB_FILE_CONTAINS_FORMAT_ERRORS:
      return "the file does not hold what was written (format errors, or cut short)";
    case EDFLIB_FILE_READ_ERROR:
      return "the file cannot be read";
    default:
      return "error " + std::to_string(code);
  }
}

}  // namespace

std::string Ascii(const std::string& utf8, std::size_t width) {
  std::string text;
  for (unsigned char c : utf8) {
    if (text.size() == width) break;
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      text += '_';
    }
  }
  return text;
}

Writer::Writer(const fs::path& path, const Format& format, int signals)
    : m_path(path.string()), m_format(format) {
  m_handle = edfopen_file_writeonly(m_path.c_str(), format.fileType, signals);
  if (m_handle < 0) Fail(OpenError(m_handle));
}

Writer::~Writer() {
  if (m_handle >= 0) edfclose_file(m_handle);
  if (m_writeBack >= 0) ::close(m_writeBack);
}

void Writer::SetUp(int index, const Signal& signal) {
  const RecordingContent::Channel& channel = *signal.channel;
  const bool filter = channel.detail.starts_with("HP:") || channel.detail.starts_with("LP:") ||
                      channel.detail.starts_with("N:");
  const std::string detail = Ascii(channel.detail, kTextWidth);
  const std::string unit = Ascii(channel.unit, kUnitWidth);
  const int h = m_handle;
  Check(edf_set_samplefrequency(h, index, static_cast<int>(signal.perRecord)), "sample count");
  Check(edf_set_physical_minimum(h, index, ForEdflibPrinting(signal.physicalMin)), "minimum");
  Check(edf_set_physical_maximum(h, index, ForEdflibPrinting(signal.physicalMax)), "maximum");
  Check(edf_set_digital_minimum(h, index, m_format.digitalMin), "digital minimum");
  Check(edf_set_digital_maximum(h, index, m_format.digitalMax), "digital maximum");
  Check(edf_set_label(h, index, signal.label.c_str()), "label");
  Check(edf_set_physical_dimension(h, index, unit.c_str()), "physical dimension");
  Check(filter ? edf_set_prefilter(h, index, detail.c_str())
               : edf_set_transducer(h, index, detail.c_str()),
        "detail text");
}

void Writer::SetStart(std::int64_t startUs) {
  using namespace std::chrono;
  const sys_time<microseconds> start{microseconds(startUs)};
  const sys_days day = floor<days>(start);
  const year_month_day date(day);
  const hh_mm_ss time(floor<seconds>(start - day));
  Check(edf_set_startdatetime(m_handle, static_cast<int>(date.year()),
                              static_cast<int>(static_cast<unsigned>(date.month())),
                              static_cast<int>(static_cast<unsigned>(date.day())),
                              static_cast<int>(time.hours().count()),
                              static_cast<int>(time.minutes().count()),
                              static_cast<int>(time.seconds().count())),
        "start (EDF holds 1985 to 2084)");
  m_subsecondUs = (start - floor<seconds>(start)).count();
  Check(edf_set_subsecond_starttime(m_handle, static_cast<int>(m_subsecondUs * 10)),
        "start's fraction of a second");
}

void Writer::SetRecordDuration(std::int64_t us) {
  Check(us < kMicroDurationsBelowUs
            ? edf_set_micro_datarecord_duration(m_handle, static_cast<int>(us))
            : edf_set_datarecord_duration(m_handle, static_cast<int>(us / 10)),
        "data-record duration");
}

void Writer::SetAnnotationSignals(int count) {
  Check(edf_set_number_of_annotation_signals(m_handle, count), "annotation signals");
}

void Writer::WriteRecord(unsigned char* samples) {
  errno = 0;
  // With the full digital range of EDF, EDFlib writes the samples as they are.
  const int written =
      m_format.sampleBytes == 3
          ? edf_blockwrite_digital_3byte_samples(m_handle, samples)
          : edf_blockwrite_digital_short_samples(m_handle, reinterpret_cast<short*>(samples));
  if (written == 0) return;
  Fail(errno != 0 ? std::generic_category().message(errno) : "EDFlib refused the samples");
}

// Only started, never waited for: a failure shows in the sync at the end.
void Writer::StartWriteBack() {
  if (m_writeBack < 0) m_writeBack = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_writeBack >= 0) ::sync_file_range(m_writeBack, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// EDFlib writes an onset in its units after the start's whole second, adding the start's
// fraction cut to a unit, while a reader counts from the start to the microsecond; an onset
// rounded to the nearest unit could read up to half a unit early, before the first sample,
// where readers drop it. Each end of an annotation goes on the first unit not before it: it
// reads at its time or less than a unit after.
bool Writer::Annotate(const Annotation& annotation) {
  const long long onset = UnitAtOrAfter(annotation.onset);
  const long long duration =
      annotation.duration < 0 ? -1 : UnitAtOrAfter(annotation.onset + annotation.duration) - onset;
  const std::string text = Utf8Prefix(annotation.text, kAnnotationBytes);
  return edfwrite_annotation_utf8(m_handle, onset - m_subsecondUs / kOnsetUnitUs, duration,
                                  text.c_str()) == 0;
}

// EDFlib says nothing of a failed write while it closes; reading the file back does, and the
// system's reason is what its stream's last failed write left in errno.
void Writer::Close(long long records) {
  const int handle = m_handle;
  m_handle = -1;
  errno = 0;
  Check(edfclose_file(handle), "closing");
  const int writeError = errno;
  auto header = std::make_unique<edf_hdr_struct>();
  const bool readBack =
      edfopen_file_readonly(m_path.c_str(), header.get(), EDFLIB_DO_NOT_READ_ANNOTATIONS) >= 0;
  if (readBack) edfclose_file(header->handle);
  const bool whole = readBack && (records == 0 || header->datarecords_in_file == records);
  if (whole) return;
  if (writeError != 0) Fail(std::generic_category().message(writeError));
  Fail(readBack ? "the file was cut short" : OpenError(header->filetype));
}

void Writer::Check(int result, const std::string& what) const {
  if (result < 0) Fail("EDFlib refused the " + what);
}

void Writer::Fail(const std::string& reason) const {
  throw RecordingError("cannot write " + m_path + ": " + reason);
}

// The first unit, counted from the start's whole second, that is not before seconds after the
// start.
std::int64_t Writer::UnitAtOrAfter(double seconds) const {
  const std::int64_t us = std::llround(seconds * 1e6) + m_subsecondUs;
  const std::int64_t unit = us / kOnsetUnitUs;
  return unit * kOnsetUnitUs < us ? unit + 1 : unit;
}

}  // namespace lumplg::edf
