// Fuzzes KCZRSZrsReader on arbitrary bytes standing in for an event-data file.
//
// Checks: the reader never changes the file nor makes one beside it; a refusal comes with a
// reason and empty results; the events handed over one at a time are those that Read gives;
// what it reads is what the writer writes back: a file written from the events read loads as
// the same events.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// Open and ReadEvents give the events of Read, and stop when told.
void CheckStreaming(const std::filesystem::path& file, const KCZRSZrsReader& read) {
  KCZRSZrsReader reader(file.u16string());
  Check(reader.Open(), "a file that reads opens");
  std::vector<ZRSEvent::Event> events;
  Check(reader.ReadEvents([&events](const ZRSEvent::Event& event) {
    events.push_back(event);
    return true;
  }),
        "the events read one at a time");
  Check(SameEvents(events, read.GetEvents()), "one at a time as all at once");
  std::size_t seen = 0;
  Check(reader.ReadEvents([&seen](const ZRSEvent::Event&) { return ++seen < 2; }),
        "stopping early is no failure");
  Check(seen == std::min<std::size_t>(2, events.size()), "the reading stops when told");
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
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    Check(!std::filesystem::exists(file.string() + suffix), "the reader makes no side file");
  }
  if (ok) {
    Check(reader.GetError().empty(), "a file that was read has no error");
    CheckStreaming(file, reader);
    CheckRoundTrip(reader);
  } else {
    Check(!reader.GetError().empty(), "a refused file has a reason");
    Check(reader.GetEvents().empty() && reader.GetStartTime() == KCGenTime() &&
              reader.GetDuration() == KCGenTimeDiff(),
          "a refused file leaves the results empty");
  }
  return 0;
}
