// KCPhyPhysfile: writes one channel of samples to a physiological-data file (.pbi).
//
// File format, version 1. All numbers little-endian; times count microseconds since
// 1970-01-01 00:00:00 UTC.
//
//   offset  size  type     content
//   0       8     bytes    magic "LUMPBI\r\n"
//   8       4     uint32   format version, 1
//   12      4     uint32   header size H: offset of the first sample, a multiple of 8
//   16      8     int64    start time: the time of the first sample
//   24      8     int64    end time (equal to the start time until the file is saved)
//   32      8     float64  sample rate in samples per second, as the channel reported it
//   40      8     int64    sample count n; -1 while the file is being written
//   48      ...   fields   three texts, fields 0, 1 and 2 in order, each a uint32 byte length
//                          and that many bytes of UTF-8 (no terminator)
//   ...           zeros    padding up to H
//   H       8*n   float64  the samples, one sample interval (1 / sample rate) apart
//
// A value-less sample (one that the source skipped) is the NaN 0x7FF00000000007A2, whose
// payload is that of R's NA. A NaN value that the source delivered is written as the quiet
// NaN 0x7FF8000000000000, so the two never mix; tools that know nothing of the marker see
// both as NaN (numpy: np.fromfile(path, "<f8", offset=H)).
//
// The header is written when the file is readied for samples (count -1), the samples then
// stream to disk through a small buffer, synced in the background (KCGenBackgroundSync: within
// about 4 s at low rates, 1 s at high ones), and the header is written once more, with count
// and end time, by SaveToFile, which then syncs the file and its folder. A file whose SaveToFile
// never came (its writer died) still holds every sample flushed before; KCPhyPhysfileReader
// recovers them from the file's length, and CompleteUnsaved finishes its header.
//
// Write errors: the first failure (open, write, flush, header, close, sync) is kept for
// GetWriteError. From then on the file takes no more samples, since every sample after a hole
// would stand at the wrong time; SaveToFile still finishes the header for the samples that
// reached the file, so it reads back as what it holds, and returns false.
//
// [one thread at a time] The caller serialises all calls on one object, except the two that
// say [any thread].
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "host/general/background_sync.h"
#include "host/general/time.h"
#include "host/physfile/export.h"
#include "host/physfile/physfile_sample.h"

namespace Phy {

enum EFileMode : std::int32_t {
  eFileModeCreate = 0,  // a new file at the path, replacing what is there
};

}  // namespace Phy

class PHYSFILEU_EXPORT KCPhyPhysfile {
 public:
  enum EPredefinedField : std::int32_t {
    eFieldFirstText = 0,
    eFieldSecondText = 1,
    eFieldThirdText = 2,
  };
  static constexpr int kFieldCount = 3;
  // Samples held in memory before they are written, unless PrepareRawDataFilling says.
  static constexpr int kDefaultBufferSamples = 4096;

  KCPhyPhysfile(std::filesystem::path path, Phy::EFileMode mode);
  // A file that was readied but not saved keeps every sample added so far, header unfinished.
  virtual ~KCPhyPhysfile();
  KCPhyPhysfile(const KCPhyPhysfile&) = delete;
  KCPhyPhysfile& operator=(const KCPhyPhysfile&) = delete;

  const std::filesystem::path& GetPath() const { return m_path; }

  // Any value is kept as given; GetSampleInterval tells whether it is usable.
  void SetSampleRate(double samplesPerSecond);
  double GetSampleRate() const { return m_sampleRate; }
  // False for an unknown field, a text longer than 65535 bytes of UTF-8, or a file already
  // readied for samples (the header's layout is fixed once samples come).
  bool SetField(EPredefinedField field, const std::u16string& text);
  std::u16string GetField(EPredefinedField field) const;

  void SetStartDateTime(const KCGenTime& time);
  KCGenTime GetStartDateTime() const { return m_start; }
  // False once the file has been saved.
  bool SetEndDateTime(const KCGenTime& time);
  KCGenTime GetEndDateTime() const { return m_end; }

  // Creates the file and writes its unfinished header. overwrite false refuses a path that
  // holds a non-empty file; bufferSamples <= 0 takes kDefaultBufferSamples. False when the
  // file cannot be written or was readied before.
  bool PrepareRawDataFilling(bool overwrite, int bufferSamples);

  // Appends one sample; false when the file is not taking samples or a write failed.
  bool AddSample(const KCPhysfileSample& sample) {
    if (m_fill == m_capacity && !Spill()) return false;
    m_buffer[m_fill++] = sample.GetBits();
    return true;
  }
  // For a caller that appends to many files in turn and keeps a write position of its own: the
  // free part of the buffer, a full buffer written out first; empty when the file is not
  // taking samples. The caller puts KCPhysfileSample bits at its front and then counts them
  // with CommitSamples, calling nothing else on the file in between.
  std::span<std::uint64_t> GetFreeBuffer();
  void CommitSamples(std::size_t count);
  // Appends count value-less samples in bulk; false as AddSample, or for a negative count.
  bool AddMissingSamples(std::int64_t count);
  // Writes the buffered samples, and the header when its times changed, to the file.
  bool Flush();

  // Seconds between two samples; false, *interval untouched, when the sample rate is not a
  // finite positive number whose inverse is finite.
  bool GetSampleInterval(double* interval) const;
  // Samples added since the file was readied, value-less ones included; after a write
  // failure, those that reached the file.
  std::int64_t GetNrOfSamplesCreateMode() const {
    return m_written + static_cast<std::int64_t>(m_fill);
  }

  // [any thread] Samples written to the file so far, for a host's progress display.
  std::int64_t GetNrOfSamplesWritten() const {
    return m_writtenSoFar.load(std::memory_order_relaxed);
  }
  // Samples that have reached the disk: while the file is written, those of its last sync in the
  // background (KCGenBackgroundSync); once saved, all.
  std::int64_t GetNrOfSamplesSynced() const;
  // [any thread] Empty while every write has succeeded; else the first failure, as
  // "<path>: <reason>" in the system's words ("No space left on device").
  std::u16string GetWriteError() const;

  // Writes the buffered samples; AddSample refuses from now on.
  void CloseRawDataFilling();
  // Writes the finished header (the whole file when it was never readied) and syncs the file
  // and its folder, so that it survives a power cut. Once only; false when anything failed.
  bool SaveToFile();

  // Finishes the header of a file whose writer died before saving it (count -1): a torn last
  // sample is cut off, the count of whole samples and the end time (start + count / rate, as
  // the host computes it; the start for a rate that places no samples) are written, and the
  // file is synced. A saved file is left as it is. *samples: the file's count. False, with
  // *error "<path>: <reason>", for anything but a regular file of this format with a sound
  // header; a FIFO or a device is refused before it is opened. Doing it twice changes nothing.
  static bool CompleteUnsaved(const std::filesystem::path& path, std::int64_t* samples,
                              std::u16string* error);

 private:
  enum EState { eStateNew, eStateFilling, eStateClosed, eStateSaved, eStateFailed };

  bool Open(bool overwrite);
  bool WriteHeader(std::int64_t count);
  // Writes the buffer out; false when the file is not taking samples.
  bool Spill();
  bool WriteOut();
  bool Finish();
  bool CutTornSample();
  bool Sync();
  // Keeps the failure (error: an errno value) and stops taking samples; false.
  bool Fail(int error);
  void KeepFirstError(const std::u16string& error);
  void CloseStream();

  const std::filesystem::path m_path;
  const Phy::EFileMode m_mode;
  double m_sampleRate = 0.0;
  std::array<std::u16string, kFieldCount> m_fields;
  KCGenTime m_start;
  KCGenTime m_end;
  EState m_state = eStateNew;
  bool m_headerDirty = false;  // a time changed since the header was written
  std::int64_t m_written = 0;  // samples handed to the file; the buffered ones are m_fill
  std::atomic<std::int64_t> m_writtenSoFar{0};  // m_written, for readers on other threads
  std::unique_ptr<std::uint64_t[]> m_storage;
  std::uint64_t* m_buffer = nullptr;  // inside m_storage, a few cache lines in
  std::size_t m_capacity = 0;  // 0 whenever samples are refused, so AddSample tests one thing
  std::size_t m_fill = 0;
  std::size_t m_headerSize = 0;                           // as last written
  std::unique_ptr<KCGenBackgroundSync> m_backgroundSync;  // while samples are taken
  struct Stream;
  std::unique_ptr<Stream> m_stream;
  mutable std::mutex m_errorMutex;
  std::u16string m_writeError;  // (m_errorMutex) the first failure
};
