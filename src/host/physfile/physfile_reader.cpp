#include "host/physfile/physfile_reader.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "host/general/string_util.h"
#include "host/physfile/physfile_format.h"

namespace fmt = physfile_format;

bool KCPhyPhysfileReader::Load(const std::filesystem::path& path) {
  Clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  const std::string bytes((std::istreambuf_iterator<char>(file)),
                          std::istreambuf_iterator<char>());
  if (file.bad()) return false;
  std::size_t headerSize = 0;
  std::int64_t count = 0;
  if (!ParseHeader(bytes, &headerSize, &count)) {
    Clear();
    return false;
  }
  // A torn last sample (the writer died in the middle of it) is left out.
  const auto available = static_cast<std::int64_t>((bytes.size() - headerSize) / fmt::kSampleSize);
  const std::int64_t n = count == fmt::kUnfinishedCount ? available : std::min(count, available);
  m_finished = count != fmt::kUnfinishedCount && count == n;
  m_samples.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::size_t offset = headerSize + static_cast<std::size_t>(i) * fmt::kSampleSize;
    m_samples.push_back(KCPhysfileSample::FromBits(fmt::Get<std::uint64_t>(bytes, offset)));
  }
  return true;
}

std::u16string KCPhyPhysfileReader::GetField(KCPhyPhysfile::EPredefinedField field) const {
  if (field < 0 || field >= KCPhyPhysfile::kFieldCount) return {};
  return m_fields[field];
}

// Every length is checked against the bytes that are there: the file is outside input.
bool KCPhyPhysfileReader::ParseHeader(const std::string& bytes, std::size_t* headerSize,
                                      std::int64_t* count) {
  if (bytes.size() < fmt::kFixedSize ||
      !std::equal(fmt::kMagic.begin(), fmt::kMagic.end(), bytes.begin()) ||
      fmt::Get<std::uint32_t>(bytes, fmt::kVersionOffset) != fmt::kVersion) {
    return false;
  }
  *headerSize = fmt::Get<std::uint32_t>(bytes, fmt::kHeaderSizeOffset);
  *count = fmt::Get<std::int64_t>(bytes, fmt::kCountOffset);
  if (*headerSize < fmt::kFixedSize || *headerSize > bytes.size() || *count < fmt::kUnfinishedCount) {
    return false;
  }
  m_start = KCGenTime::FromMicroseconds(fmt::Get<std::int64_t>(bytes, fmt::kStartOffset));
  m_end = KCGenTime::FromMicroseconds(fmt::Get<std::int64_t>(bytes, fmt::kEndOffset));
  m_sampleRate = fmt::Get<double>(bytes, fmt::kRateOffset);
  std::size_t offset = fmt::kFixedSize;
  for (std::u16string& field : m_fields) {
    if (offset + 4 > *headerSize) return false;
    const std::size_t length = fmt::Get<std::uint32_t>(bytes, offset);
    offset += 4;
    if (length > *headerSize - offset) return false;
    field = kstringutil::FromUtf8(std::string_view(bytes).substr(offset, length));
    offset += length;
  }
  return true;
}

void KCPhyPhysfileReader::Clear() { *this = KCPhyPhysfileReader(); }
