// KCPhyPhysfileReader: reads a physiological-data file (format in physfile.h) for the host and
// the tools: the header when the file is opened, the samples in pieces, so that memory does not
// grow with the length of a recording. Load reads them all at once for files known to be small.
//
// The file is outside input: only regular files are opened (a FIFO or a device would block or
// never end), and every number in the header is checked against the file before it is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/general/time.h"
#include "host/physfile/export.h"
#include "host/physfile/physfile.h"
#include "host/physfile/physfile_sample.h"

class PHYSFILEU_EXPORT KCPhyPhysfileReader {
 public:
  // Reads the header and keeps the file open for ReadSamples. False, the reader empty and
  // GetError saying why, when the path is not a regular file, cannot be read, is not a
  // physiological-data file of a known version, or holds fewer samples than its saved header
  // counts (damaged). A file whose writer never saved it opens with every whole sample it
  // holds; IsNeverSaved tells it apart.
  bool Open(const std::filesystem::path& path);
  // Open, and every sample into GetSamples.
  bool Load(const std::filesystem::path& path);

  // Appends to *out the samples from position first on, at most count of them; the number
  // appended, fewer than count only at the end of the file. -1, with GetError, when the file
  // cannot be read there (what was appended before stays) or the reader is not open.
  std::int64_t ReadSamples(std::int64_t first, std::int64_t count,
                           std::vector<KCPhysfileSample>* out);

  // The file was saved, and holds every sample its header counts.
  bool IsFinished() const { return m_finished; }
  // The file was opened, but its writer never saved it (it stopped or is still writing).
  bool IsNeverSaved() const { return m_neverSaved; }
  KCGenTime GetStartDateTime() const { return m_start; }
  // For a file that was never saved, its start time.
  KCGenTime GetEndDateTime() const { return m_end; }
  // As the header holds it, which may be any double.
  double GetSampleRate() const { return m_sampleRate; }
  // Seconds between two samples; false, *interval untouched, when the rate is not a finite
  // positive number or puts the file's last sample further from its first than a signed
  // 64-bit count of microseconds reaches.
  bool GetSampleInterval(double* interval) const;
  std::u16string GetField(KCPhyPhysfile::EPredefinedField field) const;
  // The samples that ReadSamples can give.
  std::int64_t GetNrOfSamples() const { return m_count; }
  // After Load; empty after Open alone.
  const std::vector<KCPhysfileSample>& GetSamples() const { return m_samples; }
  // Why the last Open, Load or ReadSamples failed.
  const std::u16string& GetError() const { return m_error; }

 private:
  // Empties the reader; takes the reason by value, as it may be the reader's own error.
  bool Refuse(std::u16string reason);
  bool OpenRegularFile(const std::filesystem::path& path);
  bool ReadHeader();
  bool ReadFields(std::uint64_t headerSize);
  bool ReadBytes(std::uint64_t offset, char* target, std::size_t size);
  void Clear();

  std::ifstream m_file;
  std::uint64_t m_fileSize = 0;
  std::uint64_t m_headerSize = 0;
  bool m_finished = false;
  bool m_neverSaved = false;
  KCGenTime m_start;
  KCGenTime m_end;
  double m_sampleRate = 0.0;
  std::u16string m_fields[KCPhyPhysfile::kFieldCount];
  std::int64_t m_count = 0;
  std::vector<KCPhysfileSample> m_samples;
  std::u16string m_error;
};
