/*
 * Checks how samples get into a physiological-data file, how they are read back and how a file
 * left unfinished is completed. Most tests write through KCPhyPhysfile in its required order: rate
 * and texts, PrepareRawDataFilling, samples, CloseRawDataFilling, SaveToFile. The result is then
 * compared as raw bytes or loaded with KCPhyPhysfileReader and matched against a list of Expected
 * values. Tests of unfinished files leave out SaveToFile, so that the header still says unfinished
 * when the reader or CompleteUnsaved meets it. The refusal tests also check that outputs and
 * existing files stay as they were.
 */
#include "host/physfile/physfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/general/background_sync.h"
#include "host/physfile/physfile_reader.h"
#include "physfile/physfile_fixture.h"
#include "support/non_regular_files.h"
#include "support/unwritable.h"

namespace {

using physfile_test::ErrorOf;
using physfile_test::Expected;
using physfile_test::ExpectSamples;
using physfile_test::kNoOffset;
using physfile_test::kQuietNaN;
using physfile_test::Missing;
using physfile_test::PhysfileTest;
using physfile_test::ReadBytes;
using physfile_test::Value;

// Gives two hex digits per byte and 16 bytes per row, to make a layout mismatch readable. The cast
// to unsigned char comes first because a plain char may be signed: 0xb5 would otherwise widen to a
// negative int and print as ffffffb5. The width is set again for each byte since a stream forgets
// it after one output.
std::string Hex(const std::string& bytes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << std::hex << std::setw(2) << std::setfill('0')
        << static_cast<int>(static_cast<unsigned char>(bytes[i])) << (i % 16 == 15 ? "\n" : " ");
  }
  return out.str();
}

// The layout is a contract with every reader outside this code: pin it byte by byte.
TEST_F(PhysfileTest, SavedFileMatchesTheDocumentedLayout) {
  const auto path = PathOf("golden.pbi");
  {
    KCPhyPhysfile file(path, Phy::eFileModeCreate);
    file.SetSampleRate(250.0);
    file.SetField(KCPhyPhysfile::eFieldFirstText, u"\u00b5V");
    file.SetField(KCPhyPhysfile::eFieldThirdText, u"abc");
    // All eight bytes differ, so the file shows their order: they must come out as 08 07 06 05 04
    // 03 02 01, lowest first. The end below differs only in its lowest byte, which tells the two
    // fields apart.
    file.SetStartDateTime(KCGenTime::FromMicroseconds(0x0102030405060708));
    ASSERT_TRUE(file.PrepareRawDataFilling(true, -1));
    ASSERT_TRUE(file.AddSample(KCPhysfileSample(1.0, kNoOffset)));
    // A sample built without a value is a missing one. It still takes its eight bytes and counts
    // as a sample, hence the count of 2.
    ASSERT_TRUE(file.AddSample(KCPhysfileSample(kNoOffset)));
    ASSERT_TRUE(file.SetEndDateTime(KCGenTime::FromMicroseconds(0x0102030405060709)));
    file.CloseRawDataFilling();
    ASSERT_TRUE(file.SaveToFile());
  }
  // The header is 48 fixed bytes, then each text as a four-byte length and its UTF-8 bytes: 48 + 7
  // + 4 + 7 = 66, padded with 6 zeros to 72 so that the samples start at a multiple of eight. Each
  // piece gives its length because a plain literal would end at its first zero byte. The "abc"
  // literal stands apart from its length bytes, as the hex escape would otherwise swallow the
  // letters.
  const std::string expected =
      std::string("LUMPBI\r\n", 8) + std::string("\x01\x00\x00\x00", 4) +  // version
      std::string("\x48\x00\x00\x00", 4) +                                 // header size 72
      std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +                 // start
      std::string("\x09\x07\x06\x05\x04\x03\x02\x01", 8) +                 // end
      std::string("\x00\x00\x00\x00\x00\x40\x6f\x40", 8) +                 // 250.0
      std::string("\x02\x00\x00\x00\x00\x00\x00\x00", 8) +                 // count
      std::string("\x03\x00\x00\x00\xc2\xb5V", 7) + std::string("\x00\x00\x00\x00", 4) +
      std::string(
          "\x03\x00\x00\x00"
          "abc",
          7) +
      std::string(6, '\0') +                                // padding
      std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8) +  // 1.0
      std::string("\xa2\x07\x00\x00\x00\x00\xf0\x7f", 8);   // marker
  const std::string found = ReadBytes(path);
  EXPECT_EQ(found, expected) << "expected:\n" << Hex(expected) << "found:\n" << Hex(found);
}

TEST_F(PhysfileTest, ReaderGivesBackHeaderAndTellsMissingSamplesFromNaNValues) {
  const auto path = PathOf("round.pbi");
  const double signallingNaN = std::numeric_limits<double>::signaling_NaN();
  // A negative NaN with the quiet bit clear and 0x123 in its low bits. The marker for a missing
  // sample is itself a NaN with the quiet bit clear, so a source's NaN stored bit for bit could be
  // taken for one.
  const double payloadNaN = std::bit_cast<double>(0xFFF0000000000123ull);
  {
    KCPhyPhysfile file(path, Phy::eFileModeCreate);
    file.SetSampleRate(1000.0);
    file.SetField(KCPhyPhysfile::eFieldFirstText, u"Pulse");
    file.SetField(KCPhyPhysfile::eFieldSecondText, u"bpm \u00e9\U0001F600");
    file.SetStartDateTime(KCGenTime::FromMicroseconds(-5));
    ASSERT_TRUE(file.PrepareRawDataFilling(true, 3));  // a tiny buffer: several writes
    for (double value : {0.5, -0.0, std::numeric_limits<double>::quiet_NaN(), signallingNaN,
                         payloadNaN, std::numeric_limits<double>::infinity()}) {
      ASSERT_TRUE(file.AddSample(KCPhysfileSample(value, kNoOffset)));
    }
    ASSERT_TRUE(file.AddMissingSamples(2));
    // Missing samples count like the others: six values and two missing make 8.
    EXPECT_EQ(file.GetNrOfSamplesCreateMode(), 8);
    // Eight samples at 1000 Hz last 8000 us, so a start of -5 gives an end of 7995. The negative
    // start shows that times are signed.
    file.SetEndDateTime(KCGenTime::FromMicroseconds(7995));
    file.CloseRawDataFilling();
    ASSERT_TRUE(file.SaveToFile());
  }
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  EXPECT_TRUE(reader.IsFinished());
  EXPECT_EQ(reader.GetStartDateTime().GetMicroseconds(), -5);
  EXPECT_EQ(reader.GetEndDateTime().GetMicroseconds(), 7995);
  EXPECT_EQ(reader.GetSampleRate(), 1000.0);
  EXPECT_EQ(reader.GetField(KCPhyPhysfile::eFieldFirstText), u"Pulse");
  EXPECT_EQ(reader.GetField(KCPhyPhysfile::eFieldSecondText), u"bpm \u00e9\U0001F600");
  EXPECT_EQ(reader.GetField(KCPhyPhysfile::eFieldThirdText), u"");
  // Every NaN the source hands over becomes the quiet NaN; only a missing sample is the marker.
  ExpectSamples(reader, {Value(0.5),
                         Value(-0.0),
                         {true, kQuietNaN},
                         {true, kQuietNaN},
                         {true, kQuietNaN},
                         Value(std::numeric_limits<double>::infinity()),
                         Missing(),
                         Missing()});
  // Index 6 is the first missing sample. Its value is a NaN too, so code that looks only at values
  // does not take it for a measurement.
  EXPECT_TRUE(std::isnan(reader.GetSamples()[6].GetValue()));
}

TEST_F(PhysfileTest, BulkMissingSamplesCrossBufferBoundaries) {
  const auto path = PathOf("bulk.pbi");
  KCPhyPhysfile file(path, Phy::eFileModeCreate);
  file.SetSampleRate(10.0);
  ASSERT_TRUE(file.PrepareRawDataFilling(true, 16));
  std::vector<Expected> expected;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(file.AddSample(KCPhysfileSample(round, kNoOffset)));
    expected.push_back(Value(round));
    // The rounds add 0, 37 and 74 missing samples to a buffer of 16, so a single call has to fill
    // and write out the buffer several times. The value added before each run puts the run at a
    // different place in the buffer.
    ASSERT_TRUE(file.AddMissingSamples(37 * round));
    expected.insert(expected.end(), 37 * round, Missing());
  }
  // Adding none is a success and a negative number is refused. The comparison at the end shows
  // that neither changed what is stored.
  EXPECT_TRUE(file.AddMissingSamples(0));
  EXPECT_FALSE(file.AddMissingSamples(-1));
  file.CloseRawDataFilling();
  ASSERT_TRUE(file.SaveToFile());
  // The writer object still exists here: once SaveToFile has returned true, the file can be read
  // without waiting for the destructor.
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  ExpectSamples(reader, expected);
}

// A caller that writes into the free buffer itself: what it commits is stored in order with
// what AddSample adds, a full buffer is written out for more room, and outside the filling
// there is no room.
TEST_F(PhysfileTest, SamplesPutIntoTheFreeBufferCountOnceCommitted) {
  const auto path = PathOf("direct.pbi");
  KCPhyPhysfile file(path, Phy::eFileModeCreate);
  file.SetSampleRate(10.0);
  EXPECT_TRUE(file.GetFreeBuffer().empty());
  ASSERT_TRUE(file.PrepareRawDataFilling(true, 16));
  std::vector<Expected> expected;
  const struct {
    std::size_t room;  // the second round fills the buffer, so the third has it written out
    std::size_t put;
    bool thenAddSample;
  } rounds[] = {{16, 10, true}, {5, 5, false}, {16, 3, true}};
  // The buffer holds 16. Round one puts 10 and AddSample makes it 11, leaving room for 5; round
  // two uses those up; round three gets all 16 again because the full buffer was written out. In
  // all 10 + 1 + 5 + 3 + 1 = 20 samples are stored.
  for (const auto& round : rounds) {
    const std::span<std::uint64_t> free = file.GetFreeBuffer();
    ASSERT_EQ(free.size(), round.room);
    for (std::size_t i = 0; i < round.put; ++i) {
      const double value = static_cast<double>(expected.size());
      // The span takes stored bits, not doubles, so the caller does the encoding that AddSample
      // would do. Here the second slot of each round is a missing sample.
      free[i] = i == 1 ? KCPhysfileSample::kValuelessBits : KCPhysfileSample::Encode(value);
      expected.push_back(i == 1 ? Missing() : Value(value));
    }
    // Only the first round.put slots become samples. What lies behind them in the span stays free
    // and is handed out again by the next GetFreeBuffer.
    file.CommitSamples(round.put);
    if (!round.thenAddSample) continue;
    ASSERT_TRUE(file.AddSample(KCPhysfileSample(-1.0, kNoOffset)));
    expected.push_back(Value(-1.0));
  }
  EXPECT_EQ(file.GetNrOfSamplesCreateMode(), static_cast<std::int64_t>(expected.size()));
  file.CloseRawDataFilling();
  EXPECT_TRUE(file.GetFreeBuffer().empty());
  ASSERT_TRUE(file.SaveToFile());
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  ExpectSamples(reader, expected);
}

TEST_F(PhysfileTest, SampleIntervalOnlyForAFinitePositiveRate) {
  const struct {
    double rate;
    bool usable;
    double interval;
  } cases[] = {
      {250.0, true, 0.004},
      {0.5, true, 2.0},
      {0.0, false, 0},
      {-250.0, false, 0},
      {std::numeric_limits<double>::quiet_NaN(), false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
      {std::numeric_limits<double>::denorm_min(), false, 0},  // its inverse is infinite
  };
  for (const auto& c : cases) {
    KCPhyPhysfile file(PathOf("rate.pbi"), Phy::eFileModeCreate);
    file.SetSampleRate(c.rate);
    // A value that no case yields, to show that a refused rate leaves the output alone.
    double interval = -7.0;
    EXPECT_EQ(file.GetSampleInterval(&interval), c.usable) << c.rate;
    EXPECT_EQ(interval, c.usable ? c.interval : -7.0) << c.rate;
  }
  KCPhyPhysfile unset(PathOf("unset.pbi"), Phy::eFileModeCreate);
  double interval = 0.0;
  EXPECT_FALSE(unset.GetSampleInterval(&interval));
  // With no usable rate there is nothing to store, and a null output is refused like any other.
  EXPECT_FALSE(unset.GetSampleInterval(nullptr));
}

TEST_F(PhysfileTest, SamplesAreTakenOnlyBetweenPreparingAndClosing) {
  const auto path = PathOf("phases.pbi");
  KCPhyPhysfile file(path, Phy::eFileModeCreate);
  EXPECT_FALSE(file.AddSample(KCPhysfileSample(1.0, kNoOffset)));
  EXPECT_FALSE(file.AddMissingSamples(1));
  // A field number outside the predefined ones and a text of 70000 characters are both refused.
  // The text is not shortened to fit, and neither refusal stops the field from being set properly
  // afterwards.
  EXPECT_FALSE(file.SetField(static_cast<KCPhyPhysfile::EPredefinedField>(3), u"x"));
  EXPECT_FALSE(file.SetField(KCPhyPhysfile::eFieldFirstText, std::u16string(70000, u'a')));
  ASSERT_TRUE(file.SetField(KCPhyPhysfile::eFieldFirstText, u"kept"));
  ASSERT_TRUE(file.PrepareRawDataFilling(true, -1));
  // Preparing a second time is refused while the filling goes on, and the first one stays in
  // force: the sample added below is accepted.
  EXPECT_FALSE(file.PrepareRawDataFilling(true, -1));
  // The header's layout is fixed once samples come.
  EXPECT_FALSE(file.SetField(KCPhyPhysfile::eFieldFirstText, u"late"));
  EXPECT_TRUE(file.AddSample(KCPhysfileSample(1.0, kNoOffset)));
  file.CloseRawDataFilling();
  EXPECT_FALSE(file.AddSample(KCPhysfileSample(2.0, kNoOffset)));
  // The sample refused after closing is not counted.
  EXPECT_EQ(file.GetNrOfSamplesCreateMode(), 1);
  EXPECT_TRUE(file.SaveToFile());
  // A file is saved once. After that a second save and a new end time are refused, since the
  // header has already been finished.
  EXPECT_FALSE(file.SaveToFile());
  EXPECT_FALSE(file.SetEndDateTime(KCGenTime::FromMicroseconds(1)));
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  EXPECT_EQ(reader.GetField(KCPhyPhysfile::eFieldFirstText), u"kept");
  ExpectSamples(reader, {Value(1.0)});
}

TEST_F(PhysfileTest, FileNeverReadiedIsSavedEmptyWithItsHeader) {
  const auto path = PathOf("empty.pbi");
  KCPhyPhysfile file(path, Phy::eFileModeCreate);
  file.SetSampleRate(50.0);
  file.SetStartDateTime(KCGenTime::FromMicroseconds(100));
  file.SetEndDateTime(KCGenTime::FromMicroseconds(100));
  // Saving without any preparing creates the file itself, with a complete header and a count of
  // zero.
  ASSERT_TRUE(file.SaveToFile());
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  EXPECT_TRUE(reader.IsFinished());
  EXPECT_EQ(reader.GetNrOfSamples(), 0);
  EXPECT_EQ(reader.GetStartDateTime().GetMicroseconds(), 100);
  EXPECT_EQ(reader.GetSampleRate(), 50.0);
}

TEST_F(PhysfileTest, PreparingRefusesWhatCannotBeWritten) {
  // A missing folder is not created for the file, and a failed preparing leaves the object taking
  // no samples.
  KCPhyPhysfile nowhere(PathOf("missing-folder") / "x.pbi", Phy::eFileModeCreate);
  EXPECT_FALSE(nowhere.PrepareRawDataFilling(true, -1));
  EXPECT_FALSE(nowhere.AddSample(KCPhysfileSample(1.0, kNoOffset)));
  EXPECT_FALSE(nowhere.SaveToFile());

  const auto taken = dir.WriteFile("taken.pbi", "somebody's data");
  // Without leave to overwrite, a file that holds data is refused and keeps its bytes.
  KCPhyPhysfile careful(taken, Phy::eFileModeCreate);
  EXPECT_FALSE(careful.PrepareRawDataFilling(false, -1));
  EXPECT_EQ(ReadBytes(taken), "somebody's data");

  // An empty file is a name reserved for this file, not somebody's data.
  const auto reserved = dir.WriteFile("reserved.pbi", "");
  KCPhyPhysfile file(reserved, Phy::eFileModeCreate);
  EXPECT_TRUE(file.PrepareRawDataFilling(false, -1));

  // An unknown mode is refused even though overwriting is allowed and the path could be written.
  KCPhyPhysfile unknownMode(PathOf("mode.pbi"), static_cast<Phy::EFileMode>(5));
  EXPECT_FALSE(unknownMode.PrepareRawDataFilling(true, -1));
}

// Saved over what the path held, empty or longer, the file is byte for byte a fresh one.
TEST_F(PhysfileTest, AFileWrittenOverKeepsNothingOfWhatWasThere) {
  // Saves straight from the filling, with no CloseRawDataFilling and the one sample still
  // buffered; SaveToFile has to write that out itself. An ASSERT in here returns from the lambda
  // alone, so the test goes on to compare the bytes.
  const auto save = [](const std::filesystem::path& path) {
    KCPhyPhysfile file(path, Phy::eFileModeCreate);
    file.SetStartDateTime(KCGenTime::FromMicroseconds(100));
    ASSERT_TRUE(file.PrepareRawDataFilling(true, -1));
    ASSERT_TRUE(file.AddSample(KCPhysfileSample(1.5, kNoOffset)));
    ASSERT_TRUE(file.SaveToFile());
  };
  save(PathOf("fresh.pbi"));
  for (const std::string& before : {std::string(), std::string(70'000, 'x')}) {
    SCOPED_TRACE(before.size());
    const auto path = dir.WriteFile("over.pbi", before);
    save(path);
    EXPECT_EQ(ReadBytes(path), ReadBytes(PathOf("fresh.pbi")));
  }
}

// A file whose writer went away before saving: the flushed samples and the moved start are
// there, the header says unfinished, and a torn last sample is left out.
TEST_F(PhysfileTest, UnsavedFileReadsBackEveryFlushedSample) {
  const auto path = PathOf("unsaved.pbi");
  {
    KCPhyPhysfile file(path, Phy::eFileModeCreate);
    file.SetSampleRate(100.0);
    ASSERT_TRUE(file.PrepareRawDataFilling(true, -1));
    // Set after preparing, and the file is never saved, so the new start has to reach the header
    // in some other way than through SaveToFile.
    file.SetStartDateTime(KCGenTime::FromMicroseconds(40000));
    for (int i = 0; i < 5; ++i) file.AddSample(KCPhysfileSample(i, kNoOffset));
    ASSERT_TRUE(file.Flush());
  }
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  EXPECT_FALSE(reader.IsFinished());
  EXPECT_EQ(reader.GetStartDateTime().GetMicroseconds(), 40000);
  ExpectSamples(reader, {Value(0), Value(1), Value(2), Value(3), Value(4)});

  // The five samples take 40 bytes. Cutting 3 leaves 37, which is four whole samples and 5 bytes
  // of a torn one.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
  ASSERT_TRUE(reader.Load(path));
  EXPECT_EQ(reader.GetNrOfSamples(), 4);
}

// What a power cut would leave: the samples reach the disk while the file is written, not only
// when it is saved.
TEST_F(PhysfileTest, SamplesReachTheDiskWhileTheFileIsWritten) {
  KCPhyPhysfile file(PathOf("synced.pbi"), Phy::eFileModeCreate);
  file.SetSampleRate(100.0);
  ASSERT_TRUE(file.PrepareRawDataFilling(true, -1));
  for (int i = 0; i < 1000; ++i) file.AddSample(KCPhysfileSample(i, kNoOffset));
  EXPECT_EQ(file.GetNrOfSamplesSynced(), 0) << "buffered samples are not on the disk";
  ASSERT_TRUE(file.Flush());
  // Flush only hands the samples to the system; syncing follows in the background at its own pace.
  // The test therefore polls, leaves as soon as all 1000 are synced, and gives up after ten
  // seconds instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (file.GetNrOfSamplesSynced() < 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(file.GetNrOfSamplesSynced(), 1000);
  file.AddSample(KCPhysfileSample(1000, kNoOffset));
  file.CloseRawDataFilling();
  ASSERT_TRUE(file.SaveToFile());
  // No waiting here: saving syncs the last sample itself before it returns.
  EXPECT_EQ(file.GetNrOfSamplesSynced(), 1001);
}

// A slow channel's file is synced once a batch of its data has come or its data has waited a
// few seconds, not a page or two at every pass.
TEST(BackgroundSyncTest, AFileIsSyncedOnceABatchCameOrItsDataWaitedLongEnough) {
  using Sync = KCGenBackgroundSync;
  struct Case {
    std::int64_t unsyncedBytes;
    std::int64_t waitedMs;
    bool due;
  };
  // Either limit is enough by itself: a full batch is due at once, and less than a batch is due
  // after the longest delay. One byte and one millisecond below both limits is not yet due, and
  // without unsynced bytes nothing is due however long it waited.
  const Case cases[] = {
      {0, 0, false},
      {0, Sync::kLongestDelayMs, false},
      {8192, 0, false},
      {8192, Sync::kIntervalMs, false},
      {8192, Sync::kLongestDelayMs, true},
      {Sync::kBatchBytes - 1, Sync::kLongestDelayMs - 1, false},
      {Sync::kBatchBytes, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sync::IsDue(c.unsyncedBytes, c.waitedMs), c.due)
        << c.unsyncedBytes << " bytes, " << c.waitedMs << " ms";
  }
}

TEST_F(PhysfileTest, ReaderRefusesWhatIsNotAPhysiologicalDataFile) {
  const auto good = PathOf("good.pbi");
  {
    KCPhyPhysfile file(good, Phy::eFileModeCreate);
    file.SetField(KCPhyPhysfile::eFieldFirstText, u"abc");
    ASSERT_TRUE(file.SaveToFile());
  }
  const std::string bytes = ReadBytes(good);
  // Overwrites bytes in a copy of the good file and keeps its length, so each case differs from a
  // loadable file in one header field. Numbers are stored lowest byte first, so replacing the
  // first byte or two changes a small number. The fixed header has the version at 8, the header
  // size at 12 and the count at 40; the first text's length follows at 48.
  const auto patched = [&](std::size_t offset, std::string replacement) {
    std::string copy = bytes;
    copy.replace(offset, replacement.size(), replacement);
    return copy;
  };
  // The good header is 64 bytes. 0xF0 claims 240, more than the whole file; 0x30 claims 48, which
  // leaves no room for the texts' lengths; a text length of 0xFF is 255, past the header's end.
  // The count becomes -2, below the negative value that means unfinished. Replacements with a zero
  // byte give their length, as a plain literal would lose it.
  const struct {
    const char* what;
    std::string contents;
  } cases[] = {
      {"empty", ""},
      {"shorter than the fixed header", bytes.substr(0, 47)},
      {"other magic", patched(0, "LUMPBX")},
      {"other version", patched(8, std::string("\x02", 1))},
      {"header larger than the file", patched(12, std::string("\xF0\x00", 2))},
      {"header too small for its fields", patched(12, std::string("\x30", 1))},
      {"field longer than the header", patched(48, std::string("\xFF\x00", 2))},
      {"negative count below unfinished", patched(40, "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF")},
  };
  for (const auto& c : cases) {
    KCPhyPhysfileReader reader;
    EXPECT_FALSE(reader.Load(dir.WriteFile("bad.pbi", c.contents))) << c.what;
    // A refused file leaves the reader empty, with nothing of a half-read header showing.
    EXPECT_EQ(reader.GetNrOfSamples(), 0) << c.what;
    EXPECT_EQ(reader.GetField(KCPhyPhysfile::eFieldFirstText), u"") << c.what;
  }
  KCPhyPhysfileReader reader;
  EXPECT_FALSE(reader.Load(PathOf("nothing-here.pbi")));
  // The same reader loads a good file after a failed Load, and the unpatched file proves that the
  // patches caused the refusals above.
  EXPECT_TRUE(reader.Load(good));
}

// --- Write errors ------------------------------------------------------------------------

TEST_F(PhysfileTest, AFileThatCannotBeWrittenSaysWhichAndWhy) {
  const lum_test::UnwritableFile unwritable(PathOf("unwritable.pbi"));
  dir.WriteFile("taken.pbi", "somebody's data");
  // Four ways to fail on opening: no folder, a name longer than the 255 bytes common file systems
  // allow, a path without write access, and a file that may not be overwritten. Each reason is the
  // system's own message, which the error gives together with the path.
  const struct {
    std::filesystem::path path;
    bool overwrite;
    std::string reason;
  } cases[] = {
      {PathOf("missing-folder") / "x.pbi", true, "No such file or directory"},
      {PathOf(std::string(300, 'n') + ".pbi"), true, lum_test::NameTooLongReason()},
      {unwritable.Path(), true, unwritable.Reason()},
      {PathOf("taken.pbi"), false, "File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    KCPhyPhysfile file(c.path, Phy::eFileModeCreate);
    // Constructing the object reports nothing, even for a hopeless path; the error comes with
    // preparing.
    EXPECT_EQ(file.GetWriteError(), u"");
    EXPECT_FALSE(file.PrepareRawDataFilling(c.overwrite, -1));
    EXPECT_EQ(file.GetWriteError(), ErrorOf(c.path, c.reason));
    EXPECT_FALSE(file.AddSample(KCPhysfileSample(1.0, kNoOffset)));
    EXPECT_FALSE(file.Flush());
    EXPECT_FALSE(file.SaveToFile());
    EXPECT_EQ(file.GetWriteError(), ErrorOf(c.path, c.reason)) << "the first failure stays";
  }
  // Neither the refused preparing nor the Flush and SaveToFile after it touched the file.
  EXPECT_EQ(ReadBytes(PathOf("taken.pbi")), "somebody's data");
}

TEST_F(PhysfileTest, SavedFileHasNoWriteError) {
  KCPhyPhysfile file(PathOf("fine.pbi"), Phy::eFileModeCreate);
  ASSERT_TRUE(file.PrepareRawDataFilling(true, -1));
  file.AddSample(KCPhysfileSample(1.0, kNoOffset));
  ASSERT_TRUE(file.SaveToFile());
  EXPECT_EQ(file.GetWriteError(), u"");
}

// The file is written, but its name is gone when it is saved (the folder was removed): its
// bytes never reach a file anyone can find, and saving must say so.
TEST_F(PhysfileTest, SavingAFileWhoseNameIsGoneFails) {
  const auto path = PathOf("gone.pbi");
  KCPhyPhysfile file(path, Phy::eFileModeCreate);
  ASSERT_TRUE(file.PrepareRawDataFilling(true, -1));
  file.AddSample(KCPhysfileSample(1.0, kNoOffset));
  ASSERT_TRUE(file.Flush());
  // On POSIX an open file stays writable after its name is removed, so the writes alone would
  // report no failure. Saving has to look at the path to notice.
  std::filesystem::remove(path);
  file.CloseRawDataFilling();
  EXPECT_FALSE(file.SaveToFile());
  EXPECT_EQ(file.GetWriteError(), ErrorOf(path, "No such file or directory"));
}

TEST_F(PhysfileTest, WriteErrorIsReadFromAnotherThread) {
  const lum_test::UnwritableFile unwritable(PathOf("unwritable.pbi"));
  KCPhyPhysfile file(unwritable.Path(), Phy::eFileModeCreate);
  std::atomic<bool> seen{false};
  // Polls while the main thread is failing in PrepareRawDataFilling, so GetWriteError must be
  // callable from another thread at the same time as the error is being set. The deadline turns an
  // error that never shows into a failed test instead of an endless loop.
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (file.GetWriteError().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    seen = !file.GetWriteError().empty();
  });
  file.PrepareRawDataFilling(true, -1);
  watcher.join();
  EXPECT_TRUE(seen);
}

// --- Completing a file whose writer died -------------------------------------------------

class CompleteUnsavedTest : public PhysfileTest {
 protected:
  // Five samples at 100 Hz from 40000 us, flushed, never saved; then three bytes of a sixth.
  std::filesystem::path Unsaved(const std::string& name, double rate = 100.0) {
    const auto path = PathOf(name);
    {
      KCPhyPhysfile file(path, Phy::eFileModeCreate);
      file.SetSampleRate(rate);
      file.SetField(KCPhyPhysfile::eFieldFirstText, u"ECG");
      file.SetStartDateTime(KCGenTime::FromMicroseconds(40000));
      EXPECT_TRUE(file.PrepareRawDataFilling(true, -1));
      // There is no Flush: the destructor at the end of this block writes the buffered samples but
      // leaves the header unfinished.
      for (int i = 0; i < 5; ++i) file.AddSample(KCPhysfileSample(i, kNoOffset));
    }
    // Opened for appending once the writer is gone, so the three bytes land right behind the fifth
    // sample. The temporary stream closes the file at the end of the statement.
    std::ofstream(path, std::ios::binary | std::ios::app).write("\x01\x02\x03", 3);
    return path;
  }
};

TEST_F(CompleteUnsavedTest, FinishesTheHeaderForTheWholeSamplesOnce) {
  const auto path = Unsaved("unsaved.pbi");
  const auto size = std::filesystem::file_size(path);
  std::int64_t samples = -7;
  std::u16string error = u"untouched";

  ASSERT_TRUE(KCPhyPhysfile::CompleteUnsaved(path, &samples, &error))
      << std::string(error.begin(), error.end());

  EXPECT_EQ(samples, 5);
  // The torn sixth sample is cut off the file, not just left out of the count.
  EXPECT_EQ(std::filesystem::file_size(path), size - 3);
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  EXPECT_TRUE(reader.IsFinished());
  EXPECT_EQ(reader.GetStartDateTime().GetMicroseconds(), 40000);
  // The end is worked out from the count and the rate: five samples at 100 Hz are 10000 us each,
  // so it is 40000 + 50000 = 90000, one interval after the last sample's start.
  EXPECT_EQ(reader.GetEndDateTime().GetMicroseconds(), 40000 + 5 * 10000);
  EXPECT_EQ(reader.GetField(KCPhyPhysfile::eFieldFirstText), u"ECG");
  ExpectSamples(reader, {Value(0), Value(1), Value(2), Value(3), Value(4)});

  const std::string completed = ReadBytes(path);
  // Reset so that the second run must report the count again, although it finds the file already
  // finished.
  samples = -7;
  EXPECT_TRUE(KCPhyPhysfile::CompleteUnsaved(path, &samples, &error));
  EXPECT_EQ(samples, 5);
  EXPECT_EQ(ReadBytes(path), completed) << "a second run changes nothing";
}

TEST_F(CompleteUnsavedTest, ASavedFileIsLeftAsItIs) {
  const auto path = PathOf("saved.pbi");
  {
    KCPhyPhysfile file(path, Phy::eFileModeCreate);
    file.SetSampleRate(100.0);
    ASSERT_TRUE(file.PrepareRawDataFilling(true, -1));
    for (int i = 0; i < 3; ++i) file.AddSample(KCPhysfileSample(i, kNoOffset));
    // An end chosen by hand, not worked out from count and rate. If completing computed its own
    // end for a finished file, the byte comparison below would show it.
    file.SetEndDateTime(KCGenTime::FromMicroseconds(12345));
    file.CloseRawDataFilling();
    ASSERT_TRUE(file.SaveToFile());
  }
  const std::string saved = ReadBytes(path);
  std::int64_t samples = -7;
  EXPECT_TRUE(KCPhyPhysfile::CompleteUnsaved(path, &samples, nullptr));
  EXPECT_EQ(samples, 3);
  EXPECT_EQ(ReadBytes(path), saved);
}

TEST_F(CompleteUnsavedTest, ARateThatPlacesNoSamplesEndsAtTheStart) {
  // Zero, negative and NaN rates give no sample interval, and at 2e6 Hz samples are 0.5 us apart,
  // finer than the microseconds that times are kept in. The file is still finished, but its end
  // stays at the start, 40000. Both outputs may be null.
  for (const double rate : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), 2e6}) {
    SCOPED_TRACE(rate);
    const auto path = Unsaved("rate.pbi", rate);
    ASSERT_TRUE(KCPhyPhysfile::CompleteUnsaved(path, nullptr, nullptr));
    KCPhyPhysfileReader reader;
    ASSERT_TRUE(reader.Load(path));
    EXPECT_TRUE(reader.IsFinished());
    EXPECT_EQ(reader.GetEndDateTime().GetMicroseconds(), 40000);
  }
}

// Each refused without a change, and without blocking on a FIFO.
TEST_F(CompleteUnsavedTest, RefusesWhatItCannotComplete) {
  // The base is itself an unfinished file with a torn sample, which CompleteUnsaved would accept,
  // so each patch alone is the cause of the refusal.
  const std::string good = ReadBytes(Unsaved("good.pbi"));
  const auto patched = [&](std::size_t offset, std::string replacement) {
    std::string copy = good;
    copy.replace(offset, replacement.size(), replacement);
    return copy;
  };
  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  // A wrong magic or version, or too few bytes for a header, means the file is not of this format.
  // When those are right but the count, header size or a text's length cannot be, the header is
  // reported as damaged. The header size of 240, for example, exceeds the file's 64 + 40 + 3 = 107
  // bytes.
  std::vector<Case> cases = {
      {dir.WriteFile("text.pbi", "not the format, though longer than its fixed header........."),
       "not a physiological-data file"},
      {dir.WriteFile("empty.pbi", ""), "not a physiological-data file"},
      {dir.WriteFile("version.pbi", patched(8, std::string("\x02", 1))),
       "not a physiological-data file"},
      {dir.WriteFile("count.pbi", patched(40, "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF")),
       "damaged header"},
      {dir.WriteFile("size.pbi", patched(12, std::string("\xF0\x00", 2))), "damaged header"},
      {dir.WriteFile("small.pbi", patched(12, std::string("\x30", 1))), "damaged header"},
      {dir.WriteFile("field.pbi", patched(48, std::string("\xFF\x00", 2))), "damaged header"},
      {PathOf("nothing.pbi"), "No such file or directory"},
  };
  const lum_test::NonRegularFiles special(dir.Path(), ".pbi");
  for (const auto& path : special.Paths()) cases.push_back({path, "not a regular file"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Only regular files are read before and after, since opening a FIFO to read it would block
    // the test itself.
    const bool regular = std::filesystem::is_regular_file(c.path);
    const std::string before = regular ? ReadBytes(c.path) : "";
    // A value no case would report, to show that a refusal leaves the count alone.
    std::int64_t samples = 0xdeadbeef;
    std::u16string error;
    EXPECT_FALSE(KCPhyPhysfile::CompleteUnsaved(c.path, &samples, &error));
    EXPECT_EQ(error, ErrorOf(c.path, c.reason));
    EXPECT_EQ(samples, 0xdeadbeef);
    if (regular) {
      EXPECT_EQ(ReadBytes(c.path), before);
    }
  }
}

}  // namespace
