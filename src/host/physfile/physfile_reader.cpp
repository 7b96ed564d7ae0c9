#include "host/physfile/physfile_reader.h"

#include <algorithm>
#include <fstream>

#include "host/general/string_util.h"
#include "host/physfile/physfile_format.h"

namespace fmt = physfile_format;

bool KCPhyPhysfileReader::Load(const std::filesystem::path& path) {
  Clear();
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  const auto fileSize = static_cast<std::uint64_t>(file.tellg());
  std::string header(fmt::kFixedSize, '\0');
  if (fileSize < fmt::kFixedSize || !file.seekg(0) || !Read(file, header.data(), header.size())) {
    return false;
  }
  const std::size_t headerSize = fmt::Get<std::uint32_t>(header, fmt::kHeaderSizeOffset);
  if (headerSize > fmt::kFixedSize && headerSize <= fileSize) {
    header.resize(headerSize);
    if (!Read(file, header.data() + fmt::kFixedSize, headerSize - fmt::kFixedSize)) return false;
  }
  std::int64_t count = 0;
  if (!ParseHeader(header, fileSize, &count)) {
    Clear();
    return false;
  }
  // A torn last sample (the writer died in the middle of it) is left out.
  const auto available = static_cast<std::int64_t>((fileSize - headerSize) / fmt::kSampleSize);
  const std::int64_t n = count == fmt::kUnfinishedCount ? available : std::min(count, available);
  if (!ReadSamples(file, n)) {
    Clear();
    return false;
  }
  m_finished = count != fmt::kUnfinishedCount && count == n;
  return true;
}

std::u16string KCPhyPhysfileReader::GetField(KCPhyPhysfile::EPredefinedField field) const {
  if (field < 0 || field >= KCPhyPhysfile::kFieldCount) return {};
  return m_fields[field];
}

// Every length is checked against the bytes that are there: the file is outside input.
bool KCPhyPhysfileReader::ParseHeader(const std::string& header, std::uint64_t fileSize,
                                      std::int64_t* count) {
  if (header.size() < fmt::kFixedSize ||
      !std::equal(fmt::kMagic.begin(), fmt::kMagic.end(), header.begin()) ||
      fmt::Get<std::uint32_t>(header, fmt::kVersionOffset) != fmt::kVersion ||
      fmt::Get<std::uint32_t>(header, fmt::kHeaderSizeOffset) != header.size() ||
      header.size() > fileSize) {
    return false;
  }
  *count = fmt::Get<std::int64_t>(header, fmt::kCountOffset);
  if (*count < fmt::kUnfinishedCount) return false;
  m_start = KCGenTime::FromMicroseconds(fmt::Get<std::int64_t>(header, fmt::kStartOffset));
  m_end = KCGenTime::FromMicroseconds(fmt::Get<std::int64_t>(header, fmt::kEndOffset));
  m_sampleRate = fmt::Get<double>(header, fmt::kRateOffset);
  std::size_t offset = fmt::kFixedSize;
  for (std::u16string& field : m_fields) {
    if (offset + 4 > header.size()) return false;
    const std::size_t length = fmt::Get<std::uint32_t>(header, offset);
    offset += 4;
    if (length > header.size() - offset) return false;
    field = kstringutil::FromUtf8(std::string_view(header).substr(offset, length));
    offset += length;
  }
  return true;
}

bool KCPhyPhysfileReader::ReadSamples(std::istream& file, std::int64_t count) {
  constexpr std::size_t kChunkSamples = 8192;
  std::vector<std::uint64_t> chunk(kChunkSamples);
  m_samples.reserve(static_cast<std::size_t>(count));
  for (auto left = static_cast<std::size_t>(count); left > 0;) {
    const std::size_t n = std::min(left, kChunkSamples);
    if (!Read(file, reinterpret_cast<char*>(chunk.data()), n * fmt::kSampleSize)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      m_samples.push_back(KCPhysfileSample::FromBits(fmt::FromLittleEndian(chunk[i])));
    }
    left -= n;
  }
  return true;
}

bool KCPhyPhysfileReader::Read(std::istream& file, char* target, std::size_t size) {
  return static_cast<bool>(file.read(target, static_cast<std::streamsize>(size)));
}

void KCPhyPhysfileReader::Clear() { *this = KCPhyPhysfileReader(); }
