// KCPhyPhysfileReader: loads a physiological-data file (format in physfile.h), header and
// samples, for the host and the tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/general/time.h"
#include "host/physfile/physfile.h"
#include "host/physfile/physfile_sample.h"
#include "host/physfile/export.h"

class PHYSFILEU_EXPORT KCPhyPhysfileReader {
 public:
  // False, and the reader empty, when the file cannot be read or is not a physiological-data
  // file of a known version. A file whose writer never saved it loads with every whole
  // sample it holds.
  bool Load(const std::filesystem::path& path);

  // The file was saved, and holds every sample its header counts.
  bool IsFinished() const { return m_finished; }
  KCGenTime GetStartDateTime() const { return m_start; }
  // For a file that was never saved, its start time.
  KCGenTime GetEndDateTime() const { return m_end; }
  double GetSampleRate() const { return m_sampleRate; }
  std::u16string GetField(KCPhyPhysfile::EPredefinedField field) const;
  std::int64_t GetNrOfSamples() const { return static_cast<std::int64_t>(m_samples.size()); }
  const std::vector<KCPhysfileSample>& GetSamples() const { return m_samples; }

 private:
  bool ParseHeader(const std::string& header, std::uint64_t fileSize, std::int64_t* count);
  bool ReadSamples(std::istream& file, std::int64_t count);
  static bool Read(std::istream& file, char* target, std::size_t size);
  void Clear();

  bool m_finished = false;
  KCGenTime m_start;
  KCGenTime m_end;
  double m_sampleRate = 0.0;
  std::u16string m_fields[KCPhyPhysfile::kFieldCount];
  std::vector<KCPhysfileSample> m_samples;
};
