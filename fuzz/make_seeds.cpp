// Writes the seed corpora of the fuzz targets: fuzz_make_seeds FOLDER (fuzz/corpus).
// Each seed is a small meaningful input: replies laid out as fuzz_reply_converter.cpp and
// fuzz_add_data.cpp describe, and real files made with the file and registry writers. The
// SQLite files are rewritten with 512-byte pages, so that the seeds stay a few KiB; the
// readers do not depend on the page size.
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "com/plugin_interfaces.h"
#include "fuzz_bytes.h"
#include "fuzz_files.h"
#include "host/physfile/physfile.h"
#include "host/zrsfile/zrs_file.h"
#include "platform/com_api.h"
#include "registry_ids.h"

namespace {

namespace fs = std::filesystem;
using lum_fuzz::ByteWriter;

// Ends the process at once with status 1, so seeds written before the failure stay on disk and the
// later ones are not made.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_make_seeds: %s\n", what.c_str());
  std::exit(1);
}

// One target's seed folder. Constructing it has a side effect on disk: it clears the folder, so
// each target needs exactly one Corpus per run, made before its first seed is written.
class Corpus {
 public:
  // Replaces the generated seeds; those kept from findings stay.
  Corpus(const fs::path& root, const char* target) : m_folder(root / target) {
    fs::create_directories(m_folder);
    for (const fs::directory_entry& entry : fs::directory_iterator(m_folder)) {
      // remove throws on a directory that still holds something, so a non-empty subfolder without
      // the "finding-" prefix ends the run.
      if (!entry.path().filename().string().starts_with("finding-")) fs::remove(entry.path());
    }
  }
  fs::path Path(const char* seed) const { return m_folder / seed; }
  void Add(const char* seed, const std::string& bytes) const {
    lum_fuzz::WriteBytes(Path(seed), bytes);
  }

 private:
  fs::path m_folder;
};

// Rewrites a SQLite file with the smallest page size.
void Compact(const fs::path& file) {
  // Starts as null because a failed open may or may not hand back a handle. The close below runs
  // in both cases, and closing null does nothing.
  sqlite3* db = nullptr;
  // On an existing database the new page size takes hold only when VACUUM rebuilds the file, so
  // both statements run in this order on one connection.
  const bool ok =
      sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA page_size = 512; VACUUM;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!ok) Fail("cannot compact " + file.string());
}

// ---- fuzz_reply_converter

void PutText(ByteWriter& w, const std::u16string& text) {
  // The length counts UTF-16 units, not bytes: u"EEG" gives 3 and then 6 bytes. No terminator is
  // written, and the text must stay below 65536 units for the 16-bit length to hold.
  w.Put(static_cast<std::uint16_t>(text.size())).PutBytes(text.data(), text.size() * 2);
}

// Nothing ties count to blockBytes, which lets a seed claim more records than its block can hold.
// blockBytes is cut to 16 bits, so it must stay below 65536.
void PutReplyHead(ByteWriter& w, std::uint8_t reply, std::uint8_t flags, std::int32_t count,
                  std::size_t blockBytes) {
  w.Put(reply).Put(flags).Put(count).Put(static_cast<std::uint16_t>(blockBytes));
  w.Put(std::uint8_t{0x41});  // filler 'A': a text that loses its terminator reads as A...
}

// Only itemArray 1 is followed by item data. With other values itemCount is a bare claim, as in
// events_count_past_block, where one item is announced and none is described.
void PutEvent(ByteWriter& w, std::int32_t type, std::int64_t time, const std::u16string& first,
              std::int32_t itemCount, std::uint8_t itemArray, const std::u16string& comment) {
  w.Put(type).Put(time);
  PutText(w, first);
  PutText(w, u"");
  PutText(w, u"");
  w.Put(itemCount).Put(itemArray);
  if (itemArray == 1) {  // a new block of itemCount whole items
    // The item count is repeated as a single byte, so itemCount must lie between 0 and 255 when
    // itemArray is 1.
    w.Put(static_cast<std::uint8_t>(itemCount)).Put(std::uint16_t{0});
    for (std::int32_t i = 0; i < itemCount; ++i) {
      PutText(w, u"Item");
      // The index serves as both value and type: with itemCount 2 the items are (0.0, type 0) and
      // (2.5, type 1).
      w.Put(2.5 * i).Put(i);  // types 0, 1, 2
      PutText(w, u"Text");
    }
  }
  PutText(w, comment);
}

void ReplySeeds(const fs::path& root) {
  const Corpus corpus(root, "reply_converter");
  constexpr std::size_t kEvent = sizeof(KACPlgEventRecord);
  // PutText writes exactly these kPlgTextLength units and leaves out the string's own terminator,
  // so the seed carries no zero for this text.
  const std::u16string unterminated(kPlgTextLength, u'x');
  {
    ByteWriter w;
    PutReplyHead(w, 0, 0, 2, 2 * kEvent);
    PutEvent(w, 0, 1000, u"Stimulus", 2, 1, u"two items");
    PutEvent(w, 1, 2000, unterminated, 0, 0, u"");
    corpus.Add("events_two", w.Bytes());
  }
  {
    ByteWriter w;
    PutReplyHead(w, 0, 0, 2, 2 * kEvent);
    PutEvent(w, 2, -5, u"A", 1, 1, u"");
    // The largest 64-bit time follows a negative one in the event before it, so this seed also
    // covers both ends of the time handling.
    PutEvent(w, 0, INT64_MAX, u"B", 1, 4, u"shares the first event's items");
    corpus.Add("events_shared_items", w.Bytes());
  }
  {
    ByteWriter w;
    PutReplyHead(w, 0, 0, 1, kEvent);
    PutEvent(w, 0, 0, u"Items in the record block", 3, 5, u"");
    corpus.Add("events_items_in_record_block", w.Bytes());
  }
  {
    ByteWriter w;
    // The head claims three records, but the block has room for one and 100 bytes more. Only one
    // event is described after it.
    PutReplyHead(w, 0, 0, 3, kEvent + 100);
    PutEvent(w, 0, 0, u"count past the block", 1, 2, u"");
    corpus.Add("events_count_past_block", w.Bytes());
  }
  {
    ByteWriter w;
    PutReplyHead(w, 0, 0, 1, kEvent);
    PutEvent(w, 0, 0, u"items past the block", 1, 3, u"");
    corpus.Add("events_items_past_block", w.Bytes());
  }
  {
    ByteWriter w;
    PutReplyHead(w, 0, 2, 1, 0);  // null record array
    corpus.Add("events_null_array", w.Bytes());
  }
  {
    ByteWriter w;
    PutReplyHead(w, 1, 0, 2, 2 * sizeof(KACPlgChannelRecord));
    w.Put(std::int32_t{1}).Put(256.0);
    PutText(w, u"EEG");
    PutText(w, u"uV");
    PutText(w, unterminated);
    // The second channel pairs a negative id with a NaN rate and three empty texts, in contrast to
    // the ordinary first one.
    w.Put(std::int32_t{-7}).Put(std::numeric_limits<double>::quiet_NaN());
    PutText(w, u"");
    PutText(w, u"");
    PutText(w, u"");
    corpus.Add("channels_two", w.Bytes());
  }
  {
    ByteWriter w;
    PutReplyHead(w, 1, 4, 1, 0);  // a record array that is no block
    corpus.Add("channels_not_a_block", w.Bytes());
  }
  {
    ByteWriter w;
    PutReplyHead(w, 2, 0, 3, 3 * sizeof(KACPlgDataRecord));
    w.Put(std::int32_t{1}).Put(std::int64_t{0}).Put(0.5);
    w.Put(std::int32_t{1}).Put(std::int64_t{3906}).Put(std::numeric_limits<double>::infinity());
    w.Put(std::int32_t{2}).Put(INT64_MIN).Put(-1.0);
    corpus.Add("data_three", w.Bytes());
  }
  {
    ByteWriter w;
    // The count is negative and the block is one byte short of two records. No record data follows
    // the head.
    PutReplyHead(w, 2, 0, -1, 2 * sizeof(KACPlgDataRecord) - 1);
    corpus.Add("data_negative_count", w.Bytes());
  }
  {
    ByteWriter w;
    PutReplyHead(w, 2, 1, 1, sizeof(KACPlgDataRecord));  // no output list
    w.Put(std::int32_t{1}).Put(std::int64_t{0}).Put(1.0);
    corpus.Add("data_no_output", w.Bytes());
  }
}

// ---- fuzz_add_data

struct SeedChannel {
  std::int32_t id;
  std::uint8_t rate;  // index into fuzz_add_data.cpp's kRates
};
// These positions are matched to kRates by hand and nothing here checks them. Reordering that
// table changes what the seeds mean without any error.
constexpr std::uint8_t kRate256 = 9, kRate1 = 10, kRate0 = 0, kRateNaN = 2, kRateSubnormal = 6,
                       kRateMHz = 7;

// The list is prefixed with a one-byte count, so it holds at most 255 channels. Every channel gets
// the same two-unit name, written as 4 bytes.
void PutChannels(ByteWriter& w, const std::vector<SeedChannel>& channels) {
  w.Put(static_cast<std::uint8_t>(channels.size()));
  for (const SeedChannel& channel : channels) {
    w.Put(channel.id).Put(channel.rate).Put(std::uint8_t{2}).PutBytes(u"Ch", 4);
  }
}

// A sample for the n-th channel at PreStart, at a time given whole (an i64) or as a step.
struct SeedSample {
  // A position in the PreStart list, not an id. In "extremes" two channels have id 7, and only the
  // position tells them apart.
  std::uint8_t channel;
  std::uint8_t timeMode;  // 0: time is the time; 1: time is the step from the last one
  std::int64_t time;
  double value;
};

void PutFetch(ByteWriter& w, const std::vector<SeedSample>& samples) {
  w.Put(static_cast<std::uint8_t>(samples.size()));
  for (const SeedSample& sample : samples) {
    w.Put(sample.channel).Put(sample.timeMode);
    // Modes other than 0 and 1 write no time at all, so {0, 2, 0, 1.0} becomes channel, mode and
    // value, and its time field is ignored.
    if (sample.timeMode == 0) w.Put(sample.time);
    // A step is narrowed to 32 bits, so it must not exceed 2'147'483'647. The 2'000'000'000 in
    // "long_gaps" still fits.
    if (sample.timeMode == 1) w.Put(static_cast<std::int32_t>(sample.time));
    w.Put(sample.value);
  }
}

// atStart is a pointer so that null, no second channel list, stays distinct from an empty list.
// Null writes the flag 0 and nothing more, while an empty list writes the flag 1 and a count of 0.
std::string Recording(const std::vector<SeedChannel>& atPreStart,
                      const std::vector<SeedChannel>* atStart,
                      const std::vector<std::vector<SeedSample>>& fetches) {
  ByteWriter w;
  w.Put(std::int64_t{1'700'000'000'000'000});
  PutChannels(w, atPreStart);
  w.Put(static_cast<std::uint8_t>(atStart != nullptr ? 1 : 0));
  if (atStart != nullptr) PutChannels(w, *atStart);
  w.Put(static_cast<std::uint8_t>(fetches.size()));
  for (const auto& fetch : fetches) PutFetch(w, fetch);
  return w.Bytes();
}

void AddDataSeeds(const fs::path& root) {
  const Corpus corpus(root, "add_data");
  const double nan = std::nan("");
  corpus.Add("regular",
             Recording({{1, kRate256}, {2, kRate1}}, nullptr,
                       {{{0, 0, 0, 0.5}, {0, 0, 3906, 1.5}, {1, 0, 0, -1.0}},
                        {{0, 1, 3906, nan}, {1, 1, 3'000'000, 2.0}, {0, 1, 3906, 3.5}}}));
  corpus.Add(
      "extremes",
      Recording({{INT32_MIN, kRateNaN}, {7, kRate0}, {7, kRateMHz}, {-1, kRateSubnormal}}, nullptr,
                {{{0, 2, 0, 1.0}, {1, 3, 0, 2.0}, {2, 0, -5, nan}, {2, 1, 0, 3.0}},
                 {{1, 1, -1000, 4.0}, {3, 0, INT64_MAX, 5.0}, {2, 3, 0, 6.0}}}));
  // Against the PreStart list, id 1 is gone, id 2 moves from position 1 to 0 and id 3 is new. The
  // samples still use the PreStart positions, so channel 0 means id 1.
  const std::vector<SeedChannel> changed = {{2, kRate256}, {3, kRate1}};
  corpus.Add("channels_changed_at_start",
             Recording({{1, kRate256}, {2, kRate256}}, &changed,
                       {{{0, 0, 5'000'000, 1.0}, {0, 1, 3906, 2.0}, {1, 0, 0, 3.0}}}));
  // The second fetch goes back to 1'000'000 after the first one stepped 2'000'000'000 ahead, and
  // its two samples are just one unit apart.
  corpus.Add("long_gaps", Recording({{5, kRateMHz}}, nullptr,
                                    {{{0, 0, 0, 1.0}, {0, 1, 2'000'000'000, 2.0}},
                                     {{0, 0, 1'000'000, 3.0}, {0, 0, 1'000'001, 4.0}}}));
}

// ---- fuzz_zrs_reader

ZRSEvent::Event Event(std::int64_t offsetUs, std::int32_t first, std::vector<std::int32_t> items,
                      std::map<std::int32_t, double> values, ZRS::EventState state,
                      std::u16string comment) {
  ZRSEvent::Event event;
  event.timeOffset = KCGenTimeDiff(offsetUs);
  event.firstElement = first;
  // Derived so that the two elements differ. first must be below INT32_MAX, or the addition
  // overflows; INT32_MIN is fine and gives INT32_MIN + 1.
  event.details.thirdElement = first + 1;
  event.details.itemElements = std::move(items);
  event.details.itemValues = std::move(values);
  event.state = state;
  event.comment = std::move(comment);
  return event;
}

// The start time and the 60-second duration are fixed, so files differ only in their events.
// Compact comes last because it rewrites the finished file in place.
void WriteZrs(const fs::path& file, const std::vector<ZRSEvent::Event>& events) {
  KCZRSZrsFile zrs(file.u16string());
  zrs.SetStartTime(KCGenTime::FromMicroseconds(1'700'000'000'000'000));
  zrs.SetDuration(KCGenTimeDiff(60'000'000));
  if (!zrs.Write(events)) Fail("cannot write " + file.string());
  Compact(file);
}

void ZrsSeeds(const fs::path& root) {
  const Corpus corpus(root, "zrs_reader");
  WriteZrs(corpus.Path("no_events.zrs"), {});
  // The offsets run 1.5 s, 0 and -20 microseconds, so they are neither sorted nor all positive.
  // The first event repeats item 7, and the last one holds a NaN value and the extreme 32-bit
  // keys.
  WriteZrs(corpus.Path("events.zrs"),
           {Event(1500000, 3, {7, 7, 2}, {{5, 2.5}, {-4, -0.125}}, ZRS::eEventStateStart,
                  u"Gr\u00fc\u00dfe"),
            Event(0, -1, {}, {}, ZRS::eEventStatePoint, u""),
            Event(-20, INT32_MIN, {INT32_MIN}, {{INT32_MAX, std::nan("")}}, ZRS::eEventStateEnd,
                  u"line\nbreak")});
  // Read back only after WriteZrs has compacted the file, so the cut half starts with a valid
  // SQLite header while the later pages are missing.
  const std::string whole = lum_fuzz::ReadBytes(corpus.Path("events.zrs"));
  corpus.Add("truncated.zrs", whole.substr(0, whole.size() / 2));
}

// ---- fuzz_physfile_reader

void WritePhysfile(const fs::path& file, bool save, std::int64_t missing) {
  // Everything that describes the recording is set before PrepareRawDataFilling, and samples are
  // added only once that has succeeded.
  KCPhyPhysfile physfile(file, Phy::eFileModeCreate);
  physfile.SetSampleRate(256.0);
  physfile.SetStartDateTime(KCGenTime::FromMicroseconds(1'700'000'000'000'000));
  physfile.SetField(KCPhyPhysfile::eFieldFirstText, u"EEG");
  physfile.SetField(KCPhyPhysfile::eFieldSecondText, u"\u00b5V");
  if (!physfile.PrepareRawDataFilling(true, 0)) Fail("cannot ready " + file.string());
  for (double value : {0.5, -1.0, std::nan("")}) physfile.AddSample({value, KCGenTimeDiff()});
  physfile.AddMissingSamples(missing);
  physfile.AddSample({1e300, KCGenTimeDiff()});
  // The end lies 15'625 microseconds after the start, which is 4 / 256 s: the four samples added
  // when missing is 0. It stays the same for other values of missing, so those files hold more
  // samples than the span covers.
  physfile.SetEndDateTime(KCGenTime::FromMicroseconds(1'700'000'000'015'625));
  // Without save the data is only flushed and SaveToFile is never called, which is what makes the
  // unfinished seed.
  if (save ? !physfile.SaveToFile() : !physfile.Flush()) Fail("cannot write " + file.string());
}

void PhysfileSeeds(const fs::path& root) {
  const Corpus corpus(root, "physfile_reader");
  WritePhysfile(corpus.Path("finished.pbi"), true, 0);
  WritePhysfile(corpus.Path("valueless.pbi"), true, 3);
  WritePhysfile(corpus.Path("unfinished.pbi"), false, 1);
  // Built from unfinished.pbi, so that file must be written first. The three added bytes leave a
  // ragged tail after its last data.
  corpus.Add("torn.pbi", lum_fuzz::ReadBytes(corpus.Path("unfinished.pbi")) + "abc");
}

// ---- fuzz_registry

void Require(HRESULT hr, const char* what) {
  // FAILED looks only at the sign of the result, so success codes other than S_OK pass too.
  if (FAILED(hr)) Fail(what);
}

void RegisterSeedClasses(bool withProgIds) {
  const auto& classes = lum_fuzz::kSeedClasses;
  const auto& categories = lum_fuzz::kSeedCategories;
  Require(CoRegisterCategory(categories[0], kLumEventGeneratorCategoryName), "category");
  Require(CoRegisterCategory(categories[1], kLumDataGeneratorCategoryName), "category");
  for (std::size_t i = 0; i < std::size(classes); ++i) {
    const char16_t* progId = withProgIds ? lum_fuzz::kSeedProgIds[i] : u"";
    // Class 0 gets "Lum.FuzzSeed.1" with "Lum.FuzzSeed" as its version-independent name. The
    // others pass one name for both, so class 1 also claims "Lum.FuzzSeed".
    const char16_t* viProgId = withProgIds && i == 0 ? lum_fuzz::kSeedProgIds[1] : progId;
    Require(CoRegisterClassServer(classes[i], u"Seed class", progId, viProgId,
                                  lum_fuzz::kMissingServer),
            "class");
    // The categories alternate by index: classes 0 and 2 go to the first, class 1 to the second.
    Require(CoRegisterClassImplCategory(classes[i], categories[i % 2]), "class category");
  }
  Require(CoRegisterClassImplCategory(classes[2], categories[0]), "class category");
}

void RegistrySeeds(const fs::path& root) {
  const Corpus corpus(root, "registry");
  auto make = [&](const char* seed, auto fill) {
    const fs::path file = corpus.Path(seed);
    // The registration calls take no path, so the variable has to name the seed before fill runs.
    // The final 1 lets each seed replace the value left by the one before.
    setenv("LUMPLG_REGISTRY", file.c_str(), 1);
    fill();
    Compact(file);
  };
  make("classes.db", [] { RegisterSeedClasses(true); });
  make("no_progids.db", [] { RegisterSeedClasses(false); });
  make("categories_only.db", [] {
    Require(CoRegisterCategory(lum_fuzz::kSeedCategories[0], u"Only a category"), "category");
  });
  // Needs classes.db complete and compacted, so it comes after the make calls.
  const std::string whole = lum_fuzz::ReadBytes(corpus.Path("classes.db"));
  corpus.Add("truncated.db", whole.substr(0, whole.size() / 2));
}

}  // namespace

// Each step fills its own folder under root, so they do not depend on one another. RegistrySeeds
// leaves LUMPLG_REGISTRY set for the rest of the process.
int main(int argc, char** argv) {
  if (argc != 2) Fail("usage: fuzz_make_seeds FOLDER");
  const fs::path root = argv[1];
  ReplySeeds(root);
  AddDataSeeds(root);
  ZrsSeeds(root);
  PhysfileSeeds(root);
  RegistrySeeds(root);
  return 0;
}
