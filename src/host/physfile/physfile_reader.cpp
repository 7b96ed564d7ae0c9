#include "host/physfile/physfile_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "host/general/string_util.h"
#include "host/physfile/physfile_format.h"

namespace fmt = physfile_format;

namespace {

// At 8 bytes a sample, one piece is 64 KiB; a request for 20000 samples is read as 8192, 8192 and
// 3616.
constexpr std::int64_t kChunkSamples = 8192;

std::u16string Text(std::string_view utf8) { return kstringutil::FromUtf8(utf8); }

std::u16string Number(std::int64_t value) { return Text(std::to_string(value)); }

// Room for a piece is made by copying these: a plain memory copy, where filling with one value
// sample by sample runs several times slower.
const std::vector<KCPhysfileSample>& PieceOfZeros() {
  static const std::vector<KCPhysfileSample> zeros(kChunkSamples, KCPhysfileSample::FromBits(0));
  return zeros;
}

}  // namespace

// Clearing first closes a file left from an earlier call, since opening a stream that is already
// open fails. The header check needs the file size that OpenRegularFile stores, so the order is
// fixed.
bool KCPhyPhysfileReader::Open(const std::filesystem::path& path) {
  Clear();
  return OpenRegularFile(path) && ReadHeader();
}

bool KCPhyPhysfileReader::Load(const std::filesystem::path& path) {
  if (!Open(path)) return false;
  // Collected in a local vector and moved over only on success, so GetSamples never shows part of
  // a file.
  std::vector<KCPhysfileSample> samples;
  if (ReadSamples(0, m_count, &samples) < 0) return Refuse(m_error);
  m_samples = std::move(samples);
  return true;
}

std::int64_t KCPhyPhysfileReader::ReadSamples(std::int64_t first, std::int64_t count,
                                              std::vector<KCPhysfileSample>* out) {
  if (!m_file.is_open() || out == nullptr || first < 0 || count < 0) {
    m_error = u"no samples to read there";
    return -1;
  }
  const std::int64_t n = first >= m_count ? 0 : std::min(count, m_count - first);
  // The samples are read straight into their place, a bounded piece at a time, so that a
  // count the file cannot back never becomes one large allocation.
  static_assert(sizeof(KCPhysfileSample) == fmt::kSampleSize &&
                std::is_trivially_copyable_v<KCPhysfileSample>);
  for (std::int64_t done = 0; done < n;) {
    const std::int64_t piece = std::min(n - done, kChunkSamples);
    const std::size_t start = out->size();
    out->insert(out->end(), PieceOfZeros().begin(), PieceOfZeros().begin() + piece);
    KCPhysfileSample* target = out->data() + start;
    const auto offset = m_headerSize + static_cast<std::uint64_t>(first + done) * fmt::kSampleSize;
    if (!ReadBytes(offset, reinterpret_cast<char*>(target),
                   static_cast<std::size_t>(piece) * fmt::kSampleSize)) {
      out->erase(out->begin() + static_cast<std::ptrdiff_t>(start), out->end());
      m_error = u"cannot read sample " + Number(first + done) + u" (the file has changed)";
      return -1;
    }
    if constexpr (std::endian::native == std::endian::big) {
      for (std::int64_t i = 0; i < piece; ++i) {
        target[i] = KCPhysfileSample::FromBits(fmt::FromLittleEndian(target[i].GetBits()));
      }
    }
    done += piece;
  }
  return n;
}

bool KCPhyPhysfileReader::GetSampleInterval(double* interval) const {
  if (interval == nullptr || !std::isfinite(m_sampleRate) || m_sampleRate <= 0.0) return false;
  const double seconds = 1.0 / m_sampleRate;
  // Whoever places the samples counts their times in signed 64-bit microseconds.
  const double lastUs = static_cast<double>(std::max<std::int64_t>(m_count - 1, 0)) * seconds * 1e6;
  // The last of n samples lies n - 1 intervals after the first: 5001 samples at 1000 per second
  // give 5000000 microseconds. The comparison is negated so that a NaN is refused too, as 0 times
  // an infinite interval gives for a single sample.
  if (!std::isfinite(seconds) || !(lastUs < 0x1p63)) return false;
  *interval = seconds;
  return true;
}

std::u16string KCPhyPhysfileReader::GetField(KCPhyPhysfile::EPredefinedField field) const {
  if (field < 0 || field >= KCPhyPhysfile::kFieldCount) return {};
  return m_fields[field];
}

bool KCPhyPhysfileReader::Refuse(std::u16string reason) {
  // Clear also wipes m_error, so the reason is stored after it.
  Clear();
  m_error = std::move(reason);
  return false;
}

bool KCPhyPhysfileReader::OpenRegularFile(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return Refuse(Text(error.message()));
  // Opening a FIFO blocks until a writer comes, and a device may never end.
  if (!std::filesystem::is_regular_file(status)) return Refuse(u"not a regular file");
  m_file.open(path, std::ios::binary);
  // A failed open leaves the stream in a failed state, so the seek fails as well and one test
  // covers both.
  if (!m_file.seekg(0, std::ios::end)) return Refuse(u"cannot be opened for reading");
  // The size is taken once, here; if the file shrinks later, ReadSamples finds out through a
  // failed read.
  m_fileSize = static_cast<std::uint64_t>(static_cast<std::streamoff>(m_file.tellg()));
  return true;
}

// Every number is checked against the bytes that are there: the file is outside input.
bool KCPhyPhysfileReader::ReadHeader() {
  std::string fixed(fmt::kFixedSize, '\0');
  if (m_fileSize < fmt::kFixedSize || !ReadBytes(0, fixed.data(), fixed.size())) {
    return Refuse(u"too short for a physiological-data file");
  }
  if (!std::equal(fmt::kMagic.begin(), fmt::kMagic.end(), fixed.begin())) {
    return Refuse(u"not a physiological-data file");
  }
  const auto version = fmt::Get<std::uint32_t>(fixed, fmt::kVersionOffset);
  if (version != fmt::kVersion) return Refuse(u"format version " + Number(version) + u", not 1");
  const std::uint64_t headerSize = fmt::Get<std::uint32_t>(fixed, fmt::kHeaderSizeOffset);
  // This must precede the subtraction for the available samples, which would otherwise wrap
  // around. A header size below the fixed part is caught by ReadFields.
  if (headerSize > m_fileSize) return Refuse(u"damaged: its header is larger than the file");
  if (!ReadFields(headerSize)) return false;
  const auto count = fmt::Get<std::int64_t>(fixed, fmt::kCountOffset);
  // The division drops an incomplete sample: 1101 bytes with an 80-byte header leave 1021, which
  // is 127 samples and 5 spare bytes. A saved count below 127 is accepted and limits what can be
  // read.
  const auto available = static_cast<std::int64_t>((m_fileSize - headerSize) / fmt::kSampleSize);
  if (count < fmt::kUnfinishedCount) return Refuse(u"damaged: a negative sample count");
  if (count > available) {
    return Refuse(u"damaged: its header counts " + Number(count) + u" samples, the file holds " +
                  Number(available));
  }
  m_headerSize = headerSize;
  m_start = KCGenTime::FromMicroseconds(fmt::Get<std::int64_t>(fixed, fmt::kStartOffset));
  m_end = KCGenTime::FromMicroseconds(fmt::Get<std::int64_t>(fixed, fmt::kEndOffset));
  m_sampleRate = fmt::Get<double>(fixed, fmt::kRateOffset);
  m_neverSaved = count == fmt::kUnfinishedCount;
  m_finished = !m_neverSaved;
  // A torn last sample (the writer died in the middle of it) is left out.
  m_count = m_neverSaved ? available : count;
  return true;
}

// Each field is a length and that many bytes, within the header; the writer never makes one
// longer than kMaxFieldBytes, so a longer one is not a file of ours.
bool KCPhyPhysfileReader::ReadFields(std::uint64_t headerSize) {
  std::uint64_t offset = fmt::kFixedSize;
  for (std::u16string& field : m_fields) {
    std::string length(4, '\0');
    if (offset + length.size() > headerSize || !ReadBytes(offset, length.data(), length.size())) {
      return Refuse(u"damaged: its header is too small for its fields");
    }
    offset += length.size();
    const std::uint64_t size = fmt::Get<std::uint32_t>(length, 0);
    // The check above keeps offset within headerSize, so the subtraction cannot wrap. In a 64-byte
    // header the first text starts at 52 and may take at most 12 bytes. Testing before the string
    // is made also bounds its allocation.
    if (size > fmt::kMaxFieldBytes || size > headerSize - offset) {
      return Refuse(u"damaged: a field runs past its header");
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!ReadBytes(offset, bytes.data(), bytes.size())) return Refuse(u"cannot read its header");
    field = Text(bytes);
    offset += bytes.size();
  }
  return true;
}

bool KCPhyPhysfileReader::ReadBytes(std::uint64_t offset, char* target, std::size_t size) {
  // An earlier read past the end leaves the stream failed, and every later seek would fail with
  // it. A short read counts as failure, so true means that all size bytes arrived.
  m_file.clear();
  return m_file.seekg(static_cast<std::streamoff>(offset)) &&
         m_file.read(target, static_cast<std::streamsize>(size));
}

// Assigning a fresh reader closes the stream and returns each member to its initializer, so a
// member added later is reset too.
void KCPhyPhysfileReader::Clear() { *this = KCPhyPhysfileReader(); }
