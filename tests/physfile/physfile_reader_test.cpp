/*
 * Checks how KCPhyPhysfileReader opens a file by its header, reads ranges of samples and reports
 * what it refuses. The fixture writes real files through KCPhyPhysfile, with each sample's value
 * equal to its index, so a misplaced read is visible. Patch then alters single header fields, so
 * that header and content disagree in a controlled way. Each refusal is checked through the return
 * value, and mostly through the error text too.
 */
#include "host/physfile/physfile_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "host/general/string_util.h"
#include "support/non_regular_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string Error(const KCPhyPhysfileReader& reader) {
  return kstringutil::ToUtf8(reader.GetError());
}

class PhysfileReaderTest : public ::testing::Test {
 protected:
  // A file of count samples with the values 0, 1, 2 ..., saved unless told.
  fs::path Write(const std::string& name, double rate, int count, bool save = true) const {
    // A name used again is written anew, so changes patched in for one case do not reach the next.
    const fs::path path = dir.Path() / name;
    KCPhyPhysfile file(path, Phy::eFileModeCreate);
    file.SetSampleRate(rate);
    file.PrepareRawDataFilling(true, 1000);
    for (int i = 0; i < count; ++i) file.AddSample(KCPhysfileSample(i, KCGenTimeDiff(0)));
    // Puts the samples into the file even when it is not saved afterwards, which gives a file with
    // content but an unfinished header.
    file.Flush();
    if (save) {
      file.CloseRawDataFilling();
      file.SaveToFile();
    }
    return path;
  }

  // Overwrites the eight bytes at offset with value, little-endian.
  static void Patch(const fs::path& path, std::size_t offset, std::uint64_t value) {
    // Opening for both reading and writing keeps the existing content; writing alone would empty
    // the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    // The lowest byte goes first: 4 becomes 04 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) file.put(static_cast<char>((value >> (8 * i)) & 0xFF));
  }

  lum_test::TempDir dir;
};

TEST_F(PhysfileReaderTest, OpensByItsHeaderAndReadsSamplesPieceByPiece) {
  const fs::path path = Write("pieces.pbi", 100, 20000);
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Open(path)) << Error(reader);
  EXPECT_EQ(reader.GetNrOfSamples(), 20000);
  // Open takes only the header; samples come through ReadSamples and are not kept in the reader.
  EXPECT_TRUE(reader.GetSamples().empty());
  // A range reaching past the end is shortened: 5 samples from 19998 give 2, and a start at the
  // very end gives 0, which is no error.
  const struct {
    std::int64_t first;
    std::int64_t count;
    std::int64_t read;
  } cases[] = {{0, 3, 3}, {19998, 5, 2}, {20000, 1, 0}, {0, 20000, 20000}, {7, 0, 0}};
  for (const auto& c : cases) {
    // Appended to what the list holds.
    std::vector<KCPhysfileSample> out = {KCPhysfileSample(-1.0, KCGenTimeDiff(0))};
    ASSERT_EQ(reader.ReadSamples(c.first, c.count, &out), c.read) << c.first << " " << c.count;
    // One more than was read, for the element the list held beforehand.
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.read) + 1);
    EXPECT_EQ(out[0].GetValue(), -1.0);
    for (std::int64_t i = 0; i < c.read; ++i) {
      ASSERT_EQ(out[i + 1].GetValue(), static_cast<double>(c.first + i)) << c.first << "+" << i;
    }
  }
  std::vector<KCPhysfileSample> out;
  // A negative start, a negative count and a null list are errors and give -1, distinct from the 0
  // at the end of the file.
  EXPECT_EQ(reader.ReadSamples(-1, 1, &out), -1);
  EXPECT_EQ(reader.ReadSamples(0, -1, &out), -1);
  EXPECT_EQ(reader.ReadSamples(0, 1, nullptr), -1);

  // A file cut short behind the reader's back fails the read instead of giving what is not there.
  fs::resize_file(path, fs::file_size(path) - 8 * 100);
  // The reader still counts 20000 samples from its header, but the last 100, at 8 bytes each, are
  // gone.
  EXPECT_EQ(reader.ReadSamples(0, 20000, &out), -1);
  EXPECT_NE(Error(reader).find("cannot read sample"), std::string::npos) << Error(reader);
}

TEST_F(PhysfileReaderTest, HeaderCountsAreCheckedAgainstTheFile) {
  // Bytes 40 to 47 hold the sample count. A smaller count than the file holds is believed, a
  // larger one is damage, and -1 marks a file never saved, whose samples are counted from its
  // size. The last row puts 1 at byte 8 and 0xFFFFFFF8 at byte 12.
  const struct {
    const char* what;
    std::size_t offset;
    std::uint64_t value;
    bool opens;
    std::int64_t samples;
    const char* error;
  } cases[] = {
      {"as saved", 40, 4, true, 4, ""},
      {"fewer than the file holds", 40, 2, true, 2, ""},
      {"never saved", 40, static_cast<std::uint64_t>(-1), true, 4, ""},
      {"more than the file holds", 40, 5, false, 0,
       "damaged: its header counts 5 samples, the file holds 4"},
      {"far more", 40, std::numeric_limits<std::int64_t>::max(), false, 0, "damaged"},
      {"header beyond the file", 8, 0xFFFFFFF800000001ull, false, 0,
       "its header is larger than the file"},
  };
  for (const auto& c : cases) {
    const fs::path path = Write("counts.pbi", 250, 4);
    Patch(path, c.offset, c.value);
    KCPhyPhysfileReader reader;
    EXPECT_EQ(reader.Open(path), c.opens) << c.what << ": " << Error(reader);
    EXPECT_EQ(reader.GetNrOfSamples(), c.samples) << c.what;
    // An empty text is found in any string, so the rows that open set no condition on the error.
    EXPECT_NE(Error(reader).find(c.error), std::string::npos) << c.what << ": " << Error(reader);
    EXPECT_EQ(reader.IsNeverSaved(), c.value == static_cast<std::uint64_t>(-1)) << c.what;
    // A refused file counts as neither finished nor never saved.
    EXPECT_EQ(reader.IsFinished(), c.opens && !reader.IsNeverSaved()) << c.what;
  }
}

// What matters is the distance from first to last sample, count minus one intervals, against about
// 9.2e18 microseconds. At 1e-12 per second, 3 samples span 2e18 and fit; at 1e-13, 2 samples span
// 1e19 and do not.
TEST_F(PhysfileReaderTest, AnIntervalOnlyWhenEverySampleTimeFitsInMicroseconds) {
  const struct {
    double rate;
    int count;
    bool usable;
  } cases[] = {
      {250, 4, true},
      {1e-12, 3, true},  // the last sample 2e18 microseconds after the first
      {1e-13, 2, false},
      {1e-308, 1, true},  // a single sample needs no place
      {1e-308, 2, false},
      {0, 2, false},
      {-250, 2, false},
      {std::numeric_limits<double>::quiet_NaN(), 2, false},
      {std::numeric_limits<double>::infinity(), 2, false},
      {std::numeric_limits<double>::denorm_min(), 1, false},  // its inverse is infinite
  };
  for (const auto& c : cases) {
    KCPhyPhysfileReader reader;
    // A rate that gives no interval does not stop the file from opening.
    ASSERT_TRUE(reader.Open(Write("rate.pbi", c.rate, c.count))) << c.rate;
    // A value no rate here produces; after a refusal it must still be there.
    double interval = -7.0;
    EXPECT_EQ(reader.GetSampleInterval(&interval), c.usable) << c.rate << " x " << c.count;
    EXPECT_EQ(interval, c.usable ? 1.0 / c.rate : -7.0) << c.rate;
  }
}

TEST_F(PhysfileReaderTest, WhatIsNoRegularFileIsRefusedWithoutBlocking) {
  const lum_test::NonRegularFiles special(dir.Path(), ".pbi");
  for (const fs::path& path : special.Paths()) {
    KCPhyPhysfileReader reader;
    EXPECT_FALSE(reader.Open(path)) << path;
    // The same text for every path means the reader judges the kind of file itself instead of
    // passing on whatever error the system gives.
    EXPECT_EQ(Error(reader), "not a regular file") << path;
  }
  KCPhyPhysfileReader reader;
  EXPECT_FALSE(reader.Open(dir.Path() / "missing.pbi"));
  // For a missing file only the presence of a message is required, not its wording.
  EXPECT_FALSE(reader.GetError().empty());
}

}  // namespace
