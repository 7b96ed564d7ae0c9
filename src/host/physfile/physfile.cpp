#include "host/physfile/physfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>
#include <utility>

#include "host/general/durable_file.h"
#include "host/general/string_util.h"
#include "host/physfile/physfile_format.h"

namespace fmt = physfile_format;
namespace fs = std::filesystem;

namespace {

// A failing call that left errno at 0 still failed.
std::string SystemReason(int error) {
  return std::generic_category().message(error != 0 ? error : EIO);
}

std::u16string PathError(const fs::path& path, const std::string& reason) {
  return kstringutil::FromUtf8(path.string() + ": " + reason);
}

// What a header gives to complete its file, or why the file cannot be completed.
struct UnsavedHeader {
  std::size_t size = 0;
  std::int64_t start = 0;
  double rate = 0.0;
  std::int64_t count = 0;
  std::string refusal;  // empty: the header is sound
};

bool ReadAt(std::filebuf& file, std::size_t offset, std::string* bytes) {
  const auto size = static_cast<std::streamsize>(bytes->size());
  return file.pubseekpos(static_cast<std::streamoff>(offset), std::ios::in) ==
             std::streampos(static_cast<std::streamoff>(offset)) &&
         file.sgetn(bytes->data(), size) == size;
}

bool WriteAt(std::filebuf& file, std::size_t offset, std::int64_t value) {
  std::string bytes;
  fmt::Put<std::int64_t>(&bytes, 0, value);
  const auto size = static_cast<std::streamsize>(bytes.size());
  return file.pubseekpos(static_cast<std::streamoff>(offset), std::ios::out) ==
             std::streampos(static_cast<std::streamoff>(offset)) &&
         file.sputn(bytes.data(), size) == size;
}

// Every length is checked against the bytes that are there: the file is outside input.
UnsavedHeader ReadHeader(std::filebuf& file, std::uintmax_t fileSize) {
  UnsavedHeader header;
  std::string bytes(fmt::kFixedSize, '\0');
  if (fileSize < fmt::kFixedSize || !ReadAt(file, 0, &bytes) || !fmt::IsThisFormat(bytes)) {
    header.refusal = "not a physiological-data file";
    return header;
  }
  header.size = fmt::Get<std::uint32_t>(bytes, fmt::kHeaderSizeOffset);
  header.start = fmt::Get<std::int64_t>(bytes, fmt::kStartOffset);
  header.rate = fmt::Get<double>(bytes, fmt::kRateOffset);
  header.count = fmt::Get<std::int64_t>(bytes, fmt::kCountOffset);
  header.refusal = "damaged header";
  if (header.size < fmt::kFixedSize || header.size > fileSize ||
      header.size > fmt::kMaxHeaderSize || header.count < fmt::kUnfinishedCount) {
    return header;
  }
  bytes.resize(header.size);
  if (ReadAt(file, 0, &bytes) && fmt::FieldsFit(bytes)) header.refusal.clear();
  return header;
}

// Large buffers come page-aligned from the system, so the buffers of many files filled in turn
// (one per channel) would start at one offset in their pages and compete for the same cache
// sets; each starts a cache line further in than the one before, over 64 KiB.
std::size_t NextBufferStagger() {
  constexpr std::size_t kSamplesPerCacheLine = 64 / fmt::kSampleSize;
  constexpr std::size_t kStaggers = 1024;
  static std::atomic<std::size_t> buffers{0};
  return buffers.fetch_add(1, std::memory_order_relaxed) % kStaggers * kSamplesPerCacheLine;
}

}  // namespace

// The file is written through a descriptor of the system's own rather than a C stream: closing a
// C stream walks the list of every stream the process has open, so that with a file per channel
// the closes at the end of a recording cost the square of the channel count.
struct KCPhyPhysfile::Stream {
  ~Stream() { Close(); }
  bool IsOpen() const { return fd >= 0; }
  // Creates the file when it is missing and cuts one with content to nothing. An empty file,
  // such as a name reserved for it, is taken as it is: truncating it would have ext4 write the
  // whole file back at its close, once more beside the sync at the save.
  bool Open(const fs::path& path);
  // The bytes written: fewer than size only at a failure, which errno tells.
  std::size_t Write(const char* data, std::size_t size);
  bool Seek(std::int64_t offset, int whence);
  bool Close();

  int fd = -1;
};

#if defined(_WIN32)
bool KCPhyPhysfile::Stream::Open(const fs::path& path) {
  fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return false;
  struct _stat64 status {};
  if (_fstat64(fd, &status) == 0) {
    if ((status.st_mode & _S_IFMT) != _S_IFREG || status.st_size == 0) return true;
    errno = _chsize_s(fd, 0);
    if (errno == 0) return true;
  }
  const int error = errno;
  Close();
  errno = error;
  return false;
}

std::size_t KCPhyPhysfile::Stream::Write(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(size - done, 1u << 30));
    const int written = _write(fd, data + done, chunk);
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  return done;
}

bool KCPhyPhysfile::Stream::Seek(std::int64_t offset, int whence) {
  return _lseeki64(fd, offset, whence) >= 0;
}

bool KCPhyPhysfile::Stream::Close() {
  if (fd < 0) return true;
  return _close(std::exchange(fd, -1)) == 0;
}
#else
bool KCPhyPhysfile::Stream::Open(const fs::path& path) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    if (!S_ISREG(status.st_mode) || status.st_size == 0 || ::ftruncate(fd, 0) == 0) return true;
  }
  const int error = errno;
  Close();
  errno = error;
  return false;
}

std::size_t KCPhyPhysfile::Stream::Write(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = ::write(fd, data + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  return done;
}

bool KCPhyPhysfile::Stream::Seek(std::int64_t offset, int whence) {
  return ::lseek(fd, static_cast<off_t>(offset), whence) >= 0;
}

// A close interrupted by a signal has closed the descriptor all the same on Linux.
bool KCPhyPhysfile::Stream::Close() {
  if (fd < 0) return true;
  return ::close(std::exchange(fd, -1)) == 0 || errno == EINTR;
}
#endif

KCPhyPhysfile::KCPhyPhysfile(std::filesystem::path path, Phy::EFileMode mode)
    : m_path(std::move(path)), m_mode(mode), m_stream(std::make_unique<Stream>()) {}

KCPhyPhysfile::~KCPhyPhysfile() {
  // What has been added stays on disk; the header keeps saying "unfinished".
  if (m_state == eStateFilling) Flush();
  CloseStream();
}

void KCPhyPhysfile::SetSampleRate(double samplesPerSecond) {
  m_sampleRate = samplesPerSecond;
  m_headerDirty = true;
}

bool KCPhyPhysfile::SetField(EPredefinedField field, const std::u16string& text) {
  if (field < 0 || field >= kFieldCount || m_state != eStateNew) return false;
  if (kstringutil::ToUtf8(text).size() > fmt::kMaxFieldBytes) return false;
  m_fields[field] = text;
  return true;
}

std::u16string KCPhyPhysfile::GetField(EPredefinedField field) const {
  if (field < 0 || field >= kFieldCount) return {};
  return m_fields[field];
}

void KCPhyPhysfile::SetStartDateTime(const KCGenTime& time) {
  m_start = time;
  m_headerDirty = true;
}

bool KCPhyPhysfile::SetEndDateTime(const KCGenTime& time) {
  if (m_state == eStateSaved) return false;
  m_end = time;
  m_headerDirty = true;
  return true;
}

bool KCPhyPhysfile::PrepareRawDataFilling(bool overwrite, int bufferSamples) {
  if (m_state != eStateNew || !Open(overwrite)) return false;
  m_capacity = bufferSamples > 0 ? static_cast<std::size_t>(bufferSamples)
                                 : static_cast<std::size_t>(kDefaultBufferSamples);
  // Not zeroed: the pages of a large buffer are touched only as far as samples come.
  const std::size_t stagger = NextBufferStagger();
  m_storage = std::make_unique_for_overwrite<std::uint64_t[]>(m_capacity + stagger);
  m_buffer = m_storage.get() + stagger;
  m_fill = 0;
  m_written = 0;
  m_writtenSoFar.store(0, std::memory_order_relaxed);
  m_backgroundSync = std::make_unique<KCGenBackgroundSync>(m_path);
  m_state = eStateFilling;
  return true;
}

bool KCPhyPhysfile::AddMissingSamples(std::int64_t count) {
  if (count < 0) return false;
  while (count > 0) {
    if (m_fill == m_capacity && !Spill()) return false;
    const auto run = static_cast<std::size_t>(
        std::min<std::int64_t>(count, static_cast<std::int64_t>(m_capacity - m_fill)));
    std::fill_n(m_buffer + m_fill, run, KCPhysfileSample::kValuelessBits);
    m_fill += run;
    count -= static_cast<std::int64_t>(run);
  }
  return true;
}

std::span<std::uint64_t> KCPhyPhysfile::GetFreeBuffer() {
  if (m_fill == m_capacity && !Spill()) return {};
  return {m_buffer + m_fill, m_capacity - m_fill};
}

void KCPhyPhysfile::CommitSamples(std::size_t count) {
  m_fill += std::min(count, m_capacity - m_fill);
}

// The header goes first: it only rewrites bytes that are there, so a start that moved reaches
// the file even when the disk has no room left for the samples.
bool KCPhyPhysfile::Flush() {
  if (m_state != eStateFilling) return false;
  if (m_headerDirty && !WriteHeader(fmt::kUnfinishedCount)) return false;
  if (!WriteOut()) return false;
  return true;
}

bool KCPhyPhysfile::GetSampleInterval(double* interval) const {
  if (interval == nullptr || !std::isfinite(m_sampleRate) || m_sampleRate <= 0.0) return false;
  const double seconds = 1.0 / m_sampleRate;
  if (!std::isfinite(seconds)) return false;  // a subnormal rate
  *interval = seconds;
  return true;
}

void KCPhyPhysfile::CloseRawDataFilling() {
  if (m_state != eStateFilling) return;
  if (!WriteOut()) return;
  m_capacity = 0;
  m_storage.reset();
  m_buffer = nullptr;
  m_state = eStateClosed;
}

std::int64_t KCPhyPhysfile::GetNrOfSamplesSynced() const {
  if (m_state == eStateSaved) return m_written;
  if (m_backgroundSync == nullptr) return 0;
  const auto samples = (m_backgroundSync->SyncedBytes() - static_cast<std::int64_t>(m_headerSize)) /
                       static_cast<std::int64_t>(fmt::kSampleSize);
  return std::clamp<std::int64_t>(samples, 0, m_written);
}

std::u16string KCPhyPhysfile::GetWriteError() const {
  std::lock_guard lock(m_errorMutex);
  return m_writeError;
}

// A file that failed before is finished too, with what reached it, and still gives false.
bool KCPhyPhysfile::SaveToFile() {
  if (m_state == eStateNew && !Open(true)) return false;
  if (m_state == eStateFilling) WriteOut();
  if (m_state == eStateSaved || !m_stream->IsOpen()) return false;
  const bool failedBefore = m_state == eStateFailed;
  const bool finished = Finish();
  m_capacity = 0;
  m_storage.reset();
  m_buffer = nullptr;
  if (!finished || failedBefore) return false;
  m_state = eStateSaved;
  m_backgroundSync.reset();
  return true;
}

// The end goes in before the count: until the count is there the file still reads as
// unsaved, so a completion cut short is simply done again.
bool KCPhyPhysfile::CompleteUnsaved(const fs::path& path, std::int64_t* samples,
                                    std::u16string* error) {
  const auto refuse = [&](const std::string& reason) {
    if (error != nullptr) *error = PathError(path, reason);
    return false;
  };
  std::error_code code;
  // Looked at before opening: opening a FIFO or a device could block or have effects.
  const fs::file_status status = fs::status(path, code);
  if (code) return refuse(code.message());
  if (!fs::is_regular_file(status)) return refuse("not a regular file");
  const std::uintmax_t fileSize = fs::file_size(path, code);
  if (code) return refuse(code.message());
  std::filebuf file;
  errno = 0;
  if (file.open(path, std::ios::binary | std::ios::in | std::ios::out) == nullptr) {
    return refuse(SystemReason(errno));
  }
  const UnsavedHeader header = ReadHeader(file, fileSize);
  if (!header.refusal.empty()) return refuse(header.refusal);
  std::int64_t count = header.count;
  if (count == fmt::kUnfinishedCount) {
    count = static_cast<std::int64_t>((fileSize - header.size) / fmt::kSampleSize);
    const std::uintmax_t wholeSize =
        header.size + static_cast<std::uintmax_t>(count) * fmt::kSampleSize;
    if (wholeSize < fileSize) fs::resize_file(path, wholeSize, code);
    if (code) return refuse(code.message());
    const KCGenTime end = KCGenTime::FromMicroseconds(header.start) +
                          KCGenTimeDiff(fmt::SpanMicroseconds(count, header.rate));
    errno = 0;
    if (!WriteAt(file, fmt::kEndOffset, end.GetMicroseconds()) ||
        !WriteAt(file, fmt::kCountOffset, count) || file.close() == nullptr) {
      return refuse(SystemReason(errno));
    }
    std::string syncError;
    if (!KCGenDurableFile::SyncFile(path, &syncError)) {
      if (error != nullptr) *error = kstringutil::FromUtf8(syncError);
      return false;
    }
  }
  if (samples != nullptr) *samples = count;
  return true;
}

bool KCPhyPhysfile::Open(bool overwrite) {
  if (m_mode != Phy::eFileModeCreate) return Fail(EINVAL);
  std::error_code error;
  if (!overwrite && std::filesystem::file_size(m_path, error) > 0 && !error) return Fail(EEXIST);
  // Unbuffered: the samples come in blocks of our own buffer, and go straight to the system.
  errno = 0;
  if (!m_stream->Open(m_path)) return Fail(errno);
  return WriteHeader(fmt::kUnfinishedCount);
}

bool KCPhyPhysfile::WriteHeader(std::int64_t count) {
  std::string header(fmt::kMagic.begin(), fmt::kMagic.end());
  fmt::Put<std::uint32_t>(&header, fmt::kVersionOffset, fmt::kVersion);
  fmt::Put<std::int64_t>(&header, fmt::kStartOffset, m_start.GetMicroseconds());
  // Until saved the end is not known; the start stands in.
  const KCGenTime end = count == fmt::kUnfinishedCount ? m_start : m_end;
  fmt::Put<std::int64_t>(&header, fmt::kEndOffset, end.GetMicroseconds());
  fmt::Put<double>(&header, fmt::kRateOffset, m_sampleRate);
  fmt::Put<std::int64_t>(&header, fmt::kCountOffset, count);
  for (const std::u16string& field : m_fields) {
    const std::string utf8 = kstringutil::ToUtf8(field);
    fmt::Put<std::uint32_t>(&header, header.size(), static_cast<std::uint32_t>(utf8.size()));
    header += utf8;
  }
  header.resize(fmt::PaddedHeaderSize(header.size()), '\0');
  fmt::Put<std::uint32_t>(&header, fmt::kHeaderSizeOffset,
                          static_cast<std::uint32_t>(header.size()));

  errno = 0;
  const bool written = m_stream->Seek(0, SEEK_SET) &&
                       m_stream->Write(header.data(), header.size()) == header.size() &&
                       m_stream->Seek(0, SEEK_END);
  if (!written) return Fail(errno);
  m_headerSize = header.size();
  m_headerDirty = false;
  return true;
}

bool KCPhyPhysfile::Spill() {
  if (m_state != eStateFilling) return false;
  return WriteOut();
}

bool KCPhyPhysfile::WriteOut() {
  if (m_fill == 0) return true;
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < m_fill; ++i) m_buffer[i] = fmt::ToLittleEndian(m_buffer[i]);
  }
  const std::size_t bytes = m_fill * fmt::kSampleSize;
  errno = 0;
  const std::size_t written = m_stream->Write(reinterpret_cast<const char*>(m_buffer), bytes);
  const int error = errno;
  // A write cut short leaves its whole samples in the file; they count.
  m_written += static_cast<std::int64_t>(written) / static_cast<std::int64_t>(fmt::kSampleSize);
  m_writtenSoFar.store(m_written, std::memory_order_relaxed);
  if (written != bytes) return Fail(error);
  m_fill = 0;
  return true;
}

// The header with the count of the samples in the file, then closed and synced.
bool KCPhyPhysfile::Finish() {
  if (m_state == eStateFailed && !CutTornSample()) return false;
  if (!WriteHeader(m_written)) return false;
  errno = 0;
  if (!m_stream->Close()) return Fail(errno);
  return Sync();
}

// A write cut short may have left part of a sample behind the whole ones.
bool KCPhyPhysfile::CutTornSample() {
  const std::uintmax_t size =
      m_headerSize + static_cast<std::uintmax_t>(m_written) * fmt::kSampleSize;
  std::error_code error;
  if (fs::file_size(m_path, error) > size && !error) fs::resize_file(m_path, size, error);
  if (!error) return true;
  KeepFirstError(PathError(m_path, error.message()));
  return false;
}

// The folder holds the file's name: a power cut must not take that either.
bool KCPhyPhysfile::Sync() {
  std::string error;
  const fs::path folder = m_path.has_parent_path() ? m_path.parent_path() : fs::path(".");
  if (KCGenDurableFile::SyncFile(m_path, &error) && KCGenDurableFile::SyncFolder(folder, &error)) {
    return true;
  }
  KeepFirstError(kstringutil::FromUtf8(error));
  return false;
}

bool KCPhyPhysfile::Fail(int error) {
  KeepFirstError(PathError(m_path, SystemReason(error)));
  m_state = eStateFailed;
  m_capacity = 0;
  m_fill = 0;
  return false;
}

void KCPhyPhysfile::KeepFirstError(const std::u16string& error) {
  std::lock_guard lock(m_errorMutex);
  if (m_writeError.empty()) m_writeError = error;
}

void KCPhyPhysfile::CloseStream() { m_stream->Close(); }
