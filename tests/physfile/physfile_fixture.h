// Expected samples, reading back and the test folder shared by the physiological-data file
// tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/physfile/physfile_reader.h"
#include "support/temp_dir.h"

namespace physfile_test {

// The bits expected in a sample without a value. They form a NaN, which never equals itself, so
// the tests compare bits instead of doubles.
constexpr std::uint64_t kValueless = 0x7FF00000000007A2ull;
constexpr std::uint64_t kQuietNaN = 0x7FF8000000000000ull;
inline const KCGenTimeDiff kNoOffset(0);

// Binary mode keeps every byte as it is in the file; a file that cannot be opened gives an empty
// string.
inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A value or the value-less marker, as a test writes down what a file should hold.
struct Expected {
  bool hasValue;
  std::uint64_t bits;
};
inline Expected Value(double value) { return {true, std::bit_cast<std::uint64_t>(value)}; }
inline Expected Missing() { return {false, kValueless}; }

inline void ExpectSamples(const KCPhyPhysfileReader& reader,
                          const std::vector<Expected>& expected) {
  // A wrong count ends this function before the loop could index past the samples, but the calling
  // test goes on.
  ASSERT_EQ(reader.GetNrOfSamples(), static_cast<std::int64_t>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const KCPhysfileSample& sample = reader.GetSamples()[i];
    EXPECT_EQ(sample.HasValue(), expected[i].hasValue) << "sample " << i;
    EXPECT_EQ(sample.GetBits(), expected[i].bits) << "sample " << i;
  }
}

// Each test gets its own fixture object and with it its own folder, so file names may repeat
// between tests.
class PhysfileTest : public ::testing::Test {
 protected:
  std::filesystem::path PathOf(const std::string& name) const { return dir.Path() / name; }

  lum_test::TempDir dir;
};

// Widens byte by byte, which suits paths and reasons in ASCII only.
inline std::u16string ErrorOf(const std::filesystem::path& path, const std::string& reason) {
  const std::string text = path.string() + ": " + reason;
  return std::u16string(text.begin(), text.end());
}

}  // namespace physfile_test
