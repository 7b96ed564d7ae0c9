// Records, reading back and the test folder shared by the journal tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/general/string_util.h"
#include "host/zrsfile/zrs_journal.h"
#include "host/zrsfile/zrs_reader.h"
#include "support/sqlite_test_util.h"
#include "support/temp_dir.h"
#include "zrsfile/zrs_samples.h"

namespace zrs_test {

inline const KCGenTime kStart = KCGenTime::FromMicroseconds(1'700'000'000'000'000);

// Record i of an endless recording, different in every field from its neighbours.
inline ZRSEvent::Event Numbered(std::int64_t i) {
  const auto small = static_cast<std::int32_t>(i % 1000);
  return MakeEvent(i * 1000, small, -small, {small, small + 1},
                   {{small, 0.5 * static_cast<double>(i)}}, ZRS::eEventStatePoint,
                   kstringutil::FromUtf8("event " + std::to_string(i)));
}

inline std::vector<ZRSEvent::Event> Numbered(std::int64_t first, std::int64_t count) {
  std::vector<ZRSEvent::Event> events;
  for (std::int64_t i = first; i < first + count; ++i) events.push_back(Numbered(i));
  return events;
}

// The names of the first elements of those records.
inline ZRSEvent::ElementNames NumberedNames(std::int64_t first, std::int64_t count) {
  ZRSEvent::ElementNames names;
  for (std::int64_t i = first; i < first + count; ++i) {
    const auto small = static_cast<std::int32_t>(i % 1000);
    names.firstNames.try_emplace(small, kstringutil::FromUtf8("first " + std::to_string(small)));
  }
  return names;
}

inline std::string Utf8(const std::u16string& text) { return kstringutil::ToUtf8(text); }

struct ReadBack {
  KCGenTime start;
  KCGenTimeDiff duration;
  std::vector<ZRSEvent::Event> events;
  std::optional<ZRSEvent::ElementNames> names;
};

inline ReadBack Read(const std::filesystem::path& file) {
  KCZRSZrsReader reader(file.u16string());
  EXPECT_TRUE(reader.Read()) << Utf8(reader.GetError());
  ReadBack read{reader.GetStartTime(), reader.GetDuration(), reader.GetEvents(), std::nullopt};
  if (reader.HasElementNames()) read.names = reader.GetElementNames();
  return read;
}

// What the finished file is as SQLite sees it: its version, mode and tables.
inline void ExpectFinishedFile(const std::filesystem::path& file) {
  using lum_test::QueryRows;
  EXPECT_EQ(QueryRows(file, "PRAGMA user_version"), std::vector<std::string>{"1"});
  EXPECT_EQ(QueryRows(file, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  EXPECT_EQ(
      QueryRows(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
      (std::vector<std::string>{"elements", "event_items", "event_values", "events", "recording"}));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(file.string() + suffix)) << suffix;
  }
}

class ZrsJournalTest : public testing::Test {
 protected:
  std::filesystem::path Journal() const { return dir_.Path() / "~Plugin.zrs"; }
  std::filesystem::path Target() const { return dir_.Path() / "recovered.zrs"; }

  // Recover into Target; the error is added to the test's output when it fails.
  bool Recover(const std::filesystem::path& journal, std::uint64_t* events = nullptr) {
    std::uint64_t count = 0;
    std::u16string error;
    const bool recovered =
        KCZRSZrsJournal::Recover(journal.u16string(), Target().u16string(), &count, &error);
    if (events != nullptr) *events = count;
    error_ = Utf8(error);
    return recovered;
  }

  lum_test::TempDir dir_;
  std::string error_;
};

}  // namespace zrs_test
