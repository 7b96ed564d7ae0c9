// Driving the sample plug-ins in tests: both registered into a temporary registry, created
// through CoCreateInstance, and their replies turned into plain values.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "com/plugin_interfaces.h"
#include "platform/com_api.h"
#include "platform/com_ptr.h"
#include "plugins/scripted_events/scripted_events_ids.h"
#include "plugins/synthetic_signals/synthetic_signals_ids.h"
#include "support/com_scope.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"

namespace lum_test {

// The sample servers as the build made them (LUM_*_SERVER: their paths, given by CMake).
inline constexpr char kScriptedEventsServer[] = LUM_SCRIPTED_EVENTS_SERVER;
inline constexpr char kSyntheticSignalsServer[] = LUM_SYNTHETIC_SIGNALS_SERVER;

// Only the instant counts for the plug-ins.
inline tagKCIdtDateTime DateTimeAt(std::int64_t microsecondsSince1970) {
  tagKCIdtDateTime dateTime{};
  dateTime.microsecondsSince1970 = microsecondsSince1970;
  return dateTime;
}

inline std::int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Asks until the condition holds or the limit passes; true when it held.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a poll interval, no more
  }
  return true;
}

// A text array as a string; a failure when it is not terminated inside the array.
template <std::size_t N>
std::u16string Text(const WCHAR (&array)[N]) {
  const std::u16string_view all(AsUtf16(array), N);
  const auto end = all.find(u'\0');
  if (end == std::u16string_view::npos) {
    ADD_FAILURE() << "text not terminated inside its array";
    return std::u16string(all);
  }
  return std::u16string(all.substr(0, end));
}

struct Item {
  std::u16string name;
  double value;
  LONG type;
  std::u16string text;
  bool operator==(const Item&) const = default;
};

struct Event {
  LONG type;
  std::int64_t time;
  std::u16string first, second, third, comment;
  std::vector<Item> items;
  bool operator==(const Event&) const = default;
};

struct Sample {
  LONG channel;
  std::int64_t time;
  double value;
};

struct Channel {
  LONG id;
  double rate;
  std::u16string first, second, third;
  bool operator==(const Channel&) const = default;
};

template <typename Record>
struct Poll {
  HRESULT result = E_FAIL;
  std::vector<Record> records;
  bool complete = false;
};

// One GetEvents, its arrays checked against their blocks and freed as the host frees them.
Poll<Event> PollEvents(IExternalEventGenerator* plugin);
Poll<Sample> PollData(IExternalDataGenerator* plugin);
Poll<Channel> ReadChannels(IExternalDataGenerator* plugin);

// Both sample servers registered in a fresh registry, COM on the test's thread, and a data
// folder for the plug-in under test.
class SamplePluginTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A registry that outlives the test (Windows') keeps nothing of it.
  void TearDown() override;

  template <typename Interface>
  ComPtr<Interface> Create(REFCLSID clsid, REFIID iid) {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, &object), S_OK);
    return ComPtr<Interface>::Attach(static_cast<Interface*>(object));
  }

  std::u16string Folder() const;
  HRESULT Load(IExternalGenerator* plugin) const {
    return plugin->LoadSettings(AsWideText(Folder().c_str()));
  }
  HRESULT Save(IExternalGenerator* plugin) const {
    return plugin->SaveSettings(AsWideText(Folder().c_str()));
  }
  LONG Status(IExternalGenerator* plugin) const;

  TempRegistry registry_;
  ComScope com_;
  TempDir data_;
};

}  // namespace lum_test
