#include "host/physfile/physfile.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include "host/general/string_util.h"
#include "host/physfile/physfile_format.h"

namespace fmt = physfile_format;

struct KCPhyPhysfile::Stream {
  std::filebuf file;
};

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
  m_buffer = std::make_unique<std::uint64_t[]>(m_capacity);
  m_fill = 0;
  m_written = 0;
  m_writtenSoFar.store(0, std::memory_order_relaxed);
  m_state = eStateFilling;
  return true;
}

bool KCPhyPhysfile::AddMissingSamples(std::int64_t count) {
  if (count < 0) return false;
  while (count > 0) {
    if (m_fill == m_capacity && !Spill()) return false;
    const auto run = static_cast<std::size_t>(
        std::min<std::int64_t>(count, static_cast<std::int64_t>(m_capacity - m_fill)));
    std::fill_n(m_buffer.get() + m_fill, run, KCPhysfileSample::kValuelessBits);
    m_fill += run;
    count -= static_cast<std::int64_t>(run);
  }
  return true;
}

bool KCPhyPhysfile::Flush() {
  if (m_state != eStateFilling) return false;
  if (!WriteOut()) return false;
  if (m_headerDirty && !WriteHeader(fmt::kUnfinishedCount)) return false;
  if (m_stream->file.pubsync() != 0) {
    Fail();
    return false;
  }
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
  m_buffer.reset();
  m_state = eStateClosed;
}

bool KCPhyPhysfile::SaveToFile() {
  if (m_state == eStateNew && !Open(true)) return false;
  if (m_state == eStateFilling && !WriteOut()) return false;
  if (m_state != eStateNew && m_state != eStateFilling && m_state != eStateClosed) return false;
  if (!WriteHeader(m_written) || m_stream->file.close() == nullptr) {
    Fail();
    return false;
  }
  m_capacity = 0;
  m_buffer.reset();
  m_state = eStateSaved;
  return true;
}

bool KCPhyPhysfile::Open(bool overwrite) {
  if (m_mode != Phy::eFileModeCreate) return false;
  std::error_code error;
  if (!overwrite && std::filesystem::file_size(m_path, error) > 0 && !error) return false;
  // Unbuffered: the samples come in blocks of our own buffer, and go straight to the system.
  m_stream->file.pubsetbuf(nullptr, 0);
  if (m_stream->file.open(m_path, std::ios::binary | std::ios::out | std::ios::trunc) == nullptr) {
    Fail();
    return false;
  }
  if (!WriteHeader(fmt::kUnfinishedCount)) {
    Fail();
    return false;
  }
  return true;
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

  std::filebuf& file = m_stream->file;
  const auto size = static_cast<std::streamsize>(header.size());
  const bool written = file.pubseekpos(0, std::ios::out) == std::streampos(0) &&
                       file.sputn(header.data(), size) == size &&
                       file.pubseekoff(0, std::ios::end, std::ios::out) != std::streampos(-1);
  if (!written) {
    Fail();
    return false;
  }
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
  const auto bytes = static_cast<std::streamsize>(m_fill * fmt::kSampleSize);
  if (m_stream->file.sputn(reinterpret_cast<const char*>(m_buffer.get()), bytes) != bytes) {
    Fail();
    return false;
  }
  m_written += static_cast<std::int64_t>(m_fill);
  m_fill = 0;
  m_writtenSoFar.store(m_written, std::memory_order_relaxed);
  return true;
}

void KCPhyPhysfile::Fail() {
  m_state = eStateFailed;
  m_capacity = 0;
  m_fill = 0;
  CloseStream();
}

void KCPhyPhysfile::CloseStream() {
  if (m_stream->file.is_open()) m_stream->file.close();
}
