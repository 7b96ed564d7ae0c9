// Fuzzes KCPhyPhysfileReader on arbitrary bytes standing in for a physiological-data file.
//
// Checks: the reader never changes the file; a refused file leaves the reader empty; a loaded
// one holds no more samples than the file has room for; and what it loads is what the writer
// writes back: saving the loaded header and samples gives a finished file that loads the same.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "host/physfile/physfile.h"
#include "host/physfile/physfile_reader.h"

namespace {

constexpr std::size_t kSampleBytes = 8;

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

constexpr KCPhyPhysfile::EPredefinedField kFields[] = {KCPhyPhysfile::eFieldFirstText,
                                                       KCPhyPhysfile::eFieldSecondText,
                                                       KCPhyPhysfile::eFieldThirdText};

bool SameContent(const KCPhyPhysfileReader& a, const KCPhyPhysfileReader& b) {
  if (a.GetStartDateTime() != b.GetStartDateTime() || a.GetEndDateTime() != b.GetEndDateTime() ||
      std::bit_cast<std::uint64_t>(a.GetSampleRate()) !=
          std::bit_cast<std::uint64_t>(b.GetSampleRate()) ||
      a.GetNrOfSamples() != b.GetNrOfSamples()) {
    return false;
  }
  for (KCPhyPhysfile::EPredefinedField field : kFields) {
    if (a.GetField(field) != b.GetField(field)) return false;
  }
  for (std::size_t i = 0; i < a.GetSamples().size(); ++i) {
    if (a.GetSamples()[i].GetBits() != b.GetSamples()[i].GetBits()) return false;
  }
  return true;
}

void CheckRoundTrip(const KCPhyPhysfileReader& read) {
  const std::filesystem::path copy = lum_fuzz::Scratch().Path() / "copy.pbi";
  {
    KCPhyPhysfile writer(copy, Phy::eFileModeCreate);
    writer.SetSampleRate(read.GetSampleRate());
    writer.SetStartDateTime(read.GetStartDateTime());
    for (KCPhyPhysfile::EPredefinedField field : kFields) {
      // A text that grew past the writer's limit when bad UTF-8 became replacement characters.
      if (!writer.SetField(field, read.GetField(field))) return;
    }
    Check(writer.PrepareRawDataFilling(true, 0), "the copy can be readied");
    for (const KCPhysfileSample& sample : read.GetSamples()) {
      Check(writer.AddSample(sample), "a sample can be added");
    }
    Check(writer.SetEndDateTime(read.GetEndDateTime()), "the end time can be set");
    Check(writer.SaveToFile(), "the copy can be saved");
  }
  KCPhyPhysfileReader again;
  Check(again.Load(copy), "the copy loads");
  Check(again.IsFinished(), "a saved copy is finished");
  Check(SameContent(again, read), "header and samples survive a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = lum_fuzz::Scratch().Path() / "input.pbi";
  lum_fuzz::WriteBytes(file, bytes);

  KCPhyPhysfileReader reader;
  const bool ok = reader.Load(file);
  Check(lum_fuzz::ReadBytes(file) == bytes, "the reader never changes the file");
  if (!ok) {
    Check(reader.GetNrOfSamples() == 0 && !reader.IsFinished() && reader.GetSampleRate() == 0.0,
          "a refused file leaves the reader empty");
    return 0;
  }
  Check(static_cast<std::size_t>(reader.GetNrOfSamples()) <= size / kSampleBytes,
        "no more samples than the file holds");
  CheckRoundTrip(reader);
  return 0;
}
