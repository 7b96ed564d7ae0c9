// Fuzzes KCZRSZrsReader on arbitrary bytes standing in for an event-data file.
//
// Checks: the reader never changes the file; a refusal comes with a reason and empty results;
// what it reads is what the writer writes back: a file written from the events read loads as
// the same events.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "host/zrsfile/zrs_file.h"
#include "host/zrsfile/zrs_reader.h"

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The file keeps a NaN value as NULL, and reads any NULL back as NaN.
bool SameValues(const std::map<std::int32_t, double>& a, const std::map<std::int32_t, double>& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first) return false;
    if (std::isnan(x->second)
            ? !std::isnan(y->second)
            : std::bit_cast<std::uint64_t>(x->second) != std::bit_cast<std::uint64_t>(y->second)) {
      return false;
    }
  }
  return true;
}

bool SameEvents(const std::vector<ZRSEvent::Event>& a, const std::vector<ZRSEvent::Event>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const ZRSEvent::Event& x = a[i];
    const ZRSEvent::Event& y = b[i];
    if (x.timeOffset != y.timeOffset || x.firstElement != y.firstElement ||
        x.details.thirdElement != y.details.thirdElement ||
        x.details.itemElements != y.details.itemElements || x.state != y.state ||
        x.comment != y.comment || x.trailing != y.trailing ||
        !SameValues(x.details.itemValues, y.details.itemValues)) {
      return false;
    }
  }
  return true;
}

void CheckRoundTrip(const KCZRSZrsReader& read) {
  const std::filesystem::path copy = lum_fuzz::Scratch().Path() / "copy.zrs";
  lum_fuzz::RemoveDatabase(copy);
  KCZRSZrsFile writer(copy.u16string());
  writer.SetStartTime(read.GetStartTime());
  writer.SetDuration(read.GetDuration());
  Check(writer.Write(read.GetEvents()), "what was read can be written");
  KCZRSZrsReader again(copy.u16string());
  Check(again.Read(), "what was written can be read");
  Check(again.GetStartTime() == read.GetStartTime() && again.GetDuration() == read.GetDuration(),
        "the recording's times survive a round trip");
  Check(SameEvents(again.GetEvents(), read.GetEvents()), "the events survive a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = lum_fuzz::Scratch().Path() / "input.zrs";
  lum_fuzz::RemoveDatabase(file);
  lum_fuzz::WriteBytes(file, bytes);

  KCZRSZrsReader reader(file.u16string());
  const bool ok = reader.Read();
  Check(lum_fuzz::ReadBytes(file) == bytes, "the reader never changes the file");
  if (ok) {
    Check(reader.GetError().empty(), "a file that was read has no error");
    CheckRoundTrip(reader);
  } else {
    Check(!reader.GetError().empty(), "a refused file has a reason");
    Check(reader.GetEvents().empty() && reader.GetStartTime() == KCGenTime() &&
              reader.GetDuration() == KCGenTimeDiff(),
          "a refused file leaves the results empty");
  }
  return 0;
}
