#include "host/physfile/physfile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "host/physfile/physfile_reader.h"
#include "support/temp_dir.h"

namespace {

constexpr std::uint64_t kValueless = 0x7FF00000000007A2ull;
constexpr std::uint64_t kQuietNaN = 0x7FF8000000000000ull;
const KCGenTimeDiff kNoOffset(0);

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string Hex(const std::string& bytes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << std::hex << std::setw(2) << std::setfill('0')
        << static_cast<int>(static_cast<unsigned char>(bytes[i])) << (i % 16 == 15 ? "\n" : " ");
  }
  return out.str();
}

// A value or the value-less marker, as a test writes down what a file should hold.
struct Expected {
  bool hasValue;
  std::uint64_t bits;
};
Expected Value(double value) { return {true, std::bit_cast<std::uint64_t>(value)}; }
Expected Missing() { return {false, kValueless}; }

void ExpectSamples(const KCPhyPhysfileReader& reader, const std::vector<Expected>& expected) {
  ASSERT_EQ(reader.GetNrOfSamples(), static_cast<std::int64_t>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const KCPhysfileSample& sample = reader.GetSamples()[i];
    EXPECT_EQ(sample.HasValue(), expected[i].hasValue) << "sample " << i;
    EXPECT_EQ(sample.GetBits(), expected[i].bits) << "sample " << i;
  }
}

class PhysfileTest : public ::testing::Test {
 protected:
  std::filesystem::path PathOf(const std::string& name) const { return dir.Path() / name; }

  lum_test::TempDir dir;
};

// The layout is a contract with every reader outside this code: pin it byte by byte.
TEST_F(PhysfileTest, SavedFileMatchesTheDocumentedLayout) {
  const auto path = PathOf("golden.pbi");
  {
    KCPhyPhysfile file(path, Phy::eFileModeCreate);
    file.SetSampleRate(250.0);
    file.SetField(KCPhyPhysfile::eFieldFirstText, u"\u00b5V");
    file.SetField(KCPhyPhysfile::eFieldThirdText, u"abc");
    file.SetStartDateTime(KCGenTime::FromMicroseconds(0x0102030405060708));
    ASSERT_TRUE(file.PrepareRawDataFilling(true, -1));
    ASSERT_TRUE(file.AddSample(KCPhysfileSample(1.0, kNoOffset)));
    ASSERT_TRUE(file.AddSample(KCPhysfileSample(kNoOffset)));
    ASSERT_TRUE(file.SetEndDateTime(KCGenTime::FromMicroseconds(0x0102030405060709)));
    file.CloseRawDataFilling();
    ASSERT_TRUE(file.SaveToFile());
  }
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
    EXPECT_EQ(file.GetNrOfSamplesCreateMode(), 8);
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
    ASSERT_TRUE(file.AddMissingSamples(37 * round));
    expected.insert(expected.end(), 37 * round, Missing());
  }
  EXPECT_TRUE(file.AddMissingSamples(0));
  EXPECT_FALSE(file.AddMissingSamples(-1));
  file.CloseRawDataFilling();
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
    double interval = -7.0;
    EXPECT_EQ(file.GetSampleInterval(&interval), c.usable) << c.rate;
    EXPECT_EQ(interval, c.usable ? c.interval : -7.0) << c.rate;
  }
  KCPhyPhysfile unset(PathOf("unset.pbi"), Phy::eFileModeCreate);
  double interval = 0.0;
  EXPECT_FALSE(unset.GetSampleInterval(&interval));
  EXPECT_FALSE(unset.GetSampleInterval(nullptr));
}

TEST_F(PhysfileTest, SamplesAreTakenOnlyBetweenPreparingAndClosing) {
  const auto path = PathOf("phases.pbi");
  KCPhyPhysfile file(path, Phy::eFileModeCreate);
  EXPECT_FALSE(file.AddSample(KCPhysfileSample(1.0, kNoOffset)));
  EXPECT_FALSE(file.AddMissingSamples(1));
  EXPECT_FALSE(file.SetField(static_cast<KCPhyPhysfile::EPredefinedField>(3), u"x"));
  EXPECT_FALSE(file.SetField(KCPhyPhysfile::eFieldFirstText, std::u16string(70000, u'a')));
  ASSERT_TRUE(file.SetField(KCPhyPhysfile::eFieldFirstText, u"kept"));
  ASSERT_TRUE(file.PrepareRawDataFilling(true, -1));
  EXPECT_FALSE(file.PrepareRawDataFilling(true, -1));
  // The header's layout is fixed once samples come.
  EXPECT_FALSE(file.SetField(KCPhyPhysfile::eFieldFirstText, u"late"));
  EXPECT_TRUE(file.AddSample(KCPhysfileSample(1.0, kNoOffset)));
  file.CloseRawDataFilling();
  EXPECT_FALSE(file.AddSample(KCPhysfileSample(2.0, kNoOffset)));
  EXPECT_EQ(file.GetNrOfSamplesCreateMode(), 1);
  EXPECT_TRUE(file.SaveToFile());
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
  ASSERT_TRUE(file.SaveToFile());
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  EXPECT_TRUE(reader.IsFinished());
  EXPECT_EQ(reader.GetNrOfSamples(), 0);
  EXPECT_EQ(reader.GetStartDateTime().GetMicroseconds(), 100);
  EXPECT_EQ(reader.GetSampleRate(), 50.0);
}

TEST_F(PhysfileTest, PreparingRefusesWhatCannotBeWritten) {
  KCPhyPhysfile nowhere(PathOf("missing-folder") / "x.pbi", Phy::eFileModeCreate);
  EXPECT_FALSE(nowhere.PrepareRawDataFilling(true, -1));
  EXPECT_FALSE(nowhere.AddSample(KCPhysfileSample(1.0, kNoOffset)));
  EXPECT_FALSE(nowhere.SaveToFile());

  const auto taken = dir.WriteFile("taken.pbi", "somebody's data");
  KCPhyPhysfile careful(taken, Phy::eFileModeCreate);
  EXPECT_FALSE(careful.PrepareRawDataFilling(false, -1));
  EXPECT_EQ(ReadBytes(taken), "somebody's data");

  // An empty file is a name reserved for this file, not somebody's data.
  const auto reserved = dir.WriteFile("reserved.pbi", "");
  KCPhyPhysfile file(reserved, Phy::eFileModeCreate);
  EXPECT_TRUE(file.PrepareRawDataFilling(false, -1));

  KCPhyPhysfile unknownMode(PathOf("mode.pbi"), static_cast<Phy::EFileMode>(5));
  EXPECT_FALSE(unknownMode.PrepareRawDataFilling(true, -1));
}

// A file whose writer went away before saving: the flushed samples and the moved start are
// there, the header says unfinished, and a torn last sample is left out.
TEST_F(PhysfileTest, UnsavedFileReadsBackEveryFlushedSample) {
  const auto path = PathOf("unsaved.pbi");
  {
    KCPhyPhysfile file(path, Phy::eFileModeCreate);
    file.SetSampleRate(100.0);
    ASSERT_TRUE(file.PrepareRawDataFilling(true, -1));
    file.SetStartDateTime(KCGenTime::FromMicroseconds(40000));
    for (int i = 0; i < 5; ++i) file.AddSample(KCPhysfileSample(i, kNoOffset));
    ASSERT_TRUE(file.Flush());
  }
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  EXPECT_FALSE(reader.IsFinished());
  EXPECT_EQ(reader.GetStartDateTime().GetMicroseconds(), 40000);
  ExpectSamples(reader, {Value(0), Value(1), Value(2), Value(3), Value(4)});

  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
  ASSERT_TRUE(reader.Load(path));
  EXPECT_EQ(reader.GetNrOfSamples(), 4);
}

TEST_F(PhysfileTest, WriterKilledBeforeSavingLosesOnlyWhatItNeverFlushed) {
  const auto path = PathOf("killed.pbi");
  constexpr int kFlushed = 10000;  // more than one buffer
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto* file = new KCPhyPhysfile(path, Phy::eFileModeCreate);  // never destroyed
    file->SetSampleRate(30000.0);
    file->PrepareRawDataFilling(true, -1);
    for (int i = 0; i < kFlushed; ++i) file->AddSample(KCPhysfileSample(i * 0.25, kNoOffset));
    file->AddMissingSamples(3);
    const bool flushed = file->Flush();
    file->AddSample(KCPhysfileSample(-1.0, kNoOffset));  // still in the buffer when it dies
    _exit(flushed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  EXPECT_FALSE(reader.IsFinished());
  EXPECT_EQ(reader.GetSampleRate(), 30000.0);
  std::vector<Expected> expected;
  for (int i = 0; i < kFlushed; ++i) expected.push_back(Value(i * 0.25));
  expected.insert(expected.end(), 3, Missing());
  ExpectSamples(reader, expected);
}

TEST_F(PhysfileTest, ReaderRefusesWhatIsNotAPhysiologicalDataFile) {
  const auto good = PathOf("good.pbi");
  {
    KCPhyPhysfile file(good, Phy::eFileModeCreate);
    file.SetField(KCPhyPhysfile::eFieldFirstText, u"abc");
    ASSERT_TRUE(file.SaveToFile());
  }
  const std::string bytes = ReadBytes(good);
  const auto patched = [&](std::size_t offset, std::string replacement) {
    std::string copy = bytes;
    copy.replace(offset, replacement.size(), replacement);
    return copy;
  };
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
    EXPECT_EQ(reader.GetNrOfSamples(), 0) << c.what;
    EXPECT_EQ(reader.GetField(KCPhyPhysfile::eFieldFirstText), u"") << c.what;
  }
  KCPhyPhysfileReader reader;
  EXPECT_FALSE(reader.Load(PathOf("nothing-here.pbi")));
  EXPECT_TRUE(reader.Load(good));
}

}  // namespace
