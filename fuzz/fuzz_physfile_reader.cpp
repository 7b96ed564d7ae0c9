// Fuzzes KCPhyPhysfileReader on arbitrary bytes standing in for a physiological-data file.
//
// Checks: the reader never changes the file; a refused file leaves the reader empty and says
// why; a loaded one holds no more samples than the file has room for, is either finished or
// never saved, gives the same samples when read piece by piece, and has an interval only when
// every sample's time fits in microseconds; and what it loads is what the writer writes back:
// saving the loaded header and samples gives a finished file that loads the same.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// The samples again, in pieces of a size of their own, from an Open without Load.
void CheckPieces(const std::filesystem::path& file, const KCPhyPhysfileReader& loaded) {
  KCPhyPhysfileReader reader;
  Check(reader.Open(file), "a file that loads opens");
  Check(reader.GetNrOfSamples() == loaded.GetNrOfSamples(), "Open counts what Load reads");
  std::vector<KCPhysfileSample> pieces;
  constexpr std::int64_t kPiece = 3;
  for (std::int64_t first = 0; first < reader.GetNrOfSamples(); first += kPiece) {
    const std::int64_t expected = std::min(kPiece, reader.GetNrOfSamples() - first);
    Check(reader.ReadSamples(first, kPiece, &pieces) == expected, "a piece reads whole");
  }
  Check(reader.ReadSamples(reader.GetNrOfSamples(), kPiece, &pieces) == 0, "nothing past the end");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Check(pieces[i].GetBits() == loaded.GetSamples()[i].GetBits(), "pieces hold what Load holds");
  }
}

void CheckInterval(const KCPhyPhysfileReader& reader) {
  double interval = 0;
  if (!reader.GetSampleInterval(&interval)) return;
  const double last = static_cast<double>(std::max<std::int64_t>(reader.GetNrOfSamples() - 1, 0));
  Check(interval > 0 && last * interval * 1e6 < 0x1p63, "every sample time fits");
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
    Check(reader.GetNrOfSamples() == 0 && !reader.IsFinished() && !reader.IsNeverSaved() &&
              reader.GetSampleRate() == 0.0,
          "a refused file leaves the reader empty");
    Check(!reader.GetError().empty(), "a refused file has a reason");
    return 0;
  }
  Check(static_cast<std::size_t>(reader.GetNrOfSamples()) <= size / kSampleBytes,
        "no more samples than the file holds");
  Check(reader.IsFinished() != reader.IsNeverSaved(), "finished or never saved");
  CheckPieces(file, reader);
  CheckInterval(reader);
  CheckRoundTrip(reader);
  return 0;
}
