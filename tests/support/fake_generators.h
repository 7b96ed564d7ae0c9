// In-process fakes of both plug-in kinds: what the next poll hands over is queued by the
// test, and a test can wait for a number of polls with a deadline, or hold each poll until it
// lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "com/plugin_records.h"
#include "support/fake_plugin.h"

namespace fake {

// Counts polls so that a test waits for the worker instead of sleeping.
class PollCounter {
 public:
  void Count() {
    std::lock_guard lock(m_mutex);
    ++m_polls;
    m_changed.notify_all();
  }
  int Polls() const {
    std::lock_guard lock(m_mutex);
    return m_polls;
  }
  // True when at least n polls came before the deadline.
  bool WaitForPolls(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_polls >= n; });
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  int m_polls = 0;
};

// Open, it lets every poll through. Closed, it holds each poll on the polling thread until the
// test releases it: while a poll is held, the test knows where the worker is, and what the
// worker did before the poll is visible to the test.
class PollGate {
 public:
  // [polling thread]
  void Pass() {
    std::unique_lock lock(m_mutex);
    const int ticket = m_arrived++;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_open || ticket < m_released; });
  }
  void Close() {
    std::lock_guard lock(m_mutex);
    m_open = false;
    m_released = m_arrived;
  }
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  // True when a poll waits at the closed gate before the deadline.
  bool AwaitHeldPoll(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_arrived > m_released; });
  }
  void ReleaseOne() {
    std::lock_guard lock(m_mutex);
    ++m_released;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = true;
  int m_arrived = 0;
  int m_released = 0;
};

class FakeEventGenerator : public FakePlugin<IExternalEventGenerator> {
 public:
  // Handed over, all at once, by the next successful GetEvents.
  void Queue(const std::vector<Plg::KACPluginEvent>& events) {
    std::lock_guard lock(m_queueMutex);
    m_queued.insert(m_queued.end(), events.begin(), events.end());
  }
  std::atomic<bool> complete{false};
  PollCounter polls;
  PollGate gate;

  HRESULT GetEvents(LONG* count, KACPlgEventRecord** events, boolean* done) override {
    gate.Pass();
    const HRESULT hr = Answer("GetEvents", [&] {
      std::vector<Plg::KACPluginEvent> batch;
      {
        std::lock_guard lock(m_queueMutex);
        batch.swap(m_queued);
      }
      *count = static_cast<std::int32_t>(batch.size());
      *events = batch.empty() ? nullptr : ToRecords(batch);
      *done = complete.load() ? 1 : 0;
    });
    polls.Count();
    return hr;
  }

  static KACPlgEventRecord* ToRecords(const std::vector<Plg::KACPluginEvent>& batch) {
    auto* records =
        static_cast<KACPlgEventRecord*>(CoTaskMemAlloc(batch.size() * sizeof(KACPlgEventRecord)));
    std::memset(records, 0, batch.size() * sizeof(KACPlgEventRecord));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Plg::KACPluginEvent& event = batch[i];
      KACPlgEventRecord& record = records[i];
      record.type = event.eventType;
      record.time = event.time;
      Copy(event.firstName, record.firstName);
      Copy(event.secondName, record.secondName);
      Copy(event.thirdName, record.thirdName);
      Copy(event.comment, record.comment, kPlgCommentLength);
      record.itemCount = static_cast<std::int32_t>(event.items.size());
      if (event.items.empty()) continue;
      record.items = static_cast<KACPlgEventItemRecord*>(
          CoTaskMemAlloc(event.items.size() * sizeof(KACPlgEventItemRecord)));
      std::memset(record.items, 0, event.items.size() * sizeof(KACPlgEventItemRecord));
      for (std::size_t j = 0; j < event.items.size(); ++j) {
        record.items[j].type = event.items[j].itemType;
        record.items[j].value = event.items[j].itemValue;
        Copy(event.items[j].itemName, record.items[j].name);
        Copy(event.items[j].itemText, record.items[j].text);
      }
    }
    return records;
  }

 private:
  std::mutex m_queueMutex;
  std::vector<Plg::KACPluginEvent> m_queued;
};

class FakeDataGenerator : public FakePlugin<IExternalDataGenerator> {
 public:
  void SetChannels(const std::vector<Plg::KACPlgChannelInfo>& channels) {
    std::lock_guard lock(m_queueMutex);
    m_channels = channels;
  }
  // Handed over, all at once, by the next successful GetData.
  void Queue(const std::vector<Plg::KACPluginData>& samples) {
    std::lock_guard lock(m_queueMutex);
    m_queued.insert(m_queued.end(), samples.begin(), samples.end());
  }
  std::atomic<bool> complete{false};
  PollCounter polls;

  HRESULT GetChannels(LONG* count, KACPlgChannelRecord** channels) override {
    return Answer("GetChannels", [&] {
      std::lock_guard lock(m_queueMutex);
      *count = static_cast<std::int32_t>(m_channels.size());
      *channels = m_channels.empty() ? nullptr : ToRecords(m_channels);
    });
  }

  HRESULT GetData(LONG* count, KACPlgDataRecord** data, boolean* done) override {
    const HRESULT hr = Answer("GetData", [&] {
      std::vector<Plg::KACPluginData> batch;
      {
        std::lock_guard lock(m_queueMutex);
        batch.swap(m_queued);
      }
      *count = static_cast<std::int32_t>(batch.size());
      *data = nullptr;
      if (!batch.empty()) {
        *data =
            static_cast<KACPlgDataRecord*>(CoTaskMemAlloc(batch.size() * sizeof(KACPlgDataRecord)));
        for (std::size_t i = 0; i < batch.size(); ++i) {
          (*data)[i] = {batch[i].channelId, batch[i].time, batch[i].value};
        }
      }
      *done = complete.load() ? 1 : 0;
    });
    polls.Count();
    return hr;
  }

 private:
  static KACPlgChannelRecord* ToRecords(const std::vector<Plg::KACPlgChannelInfo>& channels) {
    auto* records = static_cast<KACPlgChannelRecord*>(
        CoTaskMemAlloc(channels.size() * sizeof(KACPlgChannelRecord)));
    std::memset(records, 0, channels.size() * sizeof(KACPlgChannelRecord));
    for (std::size_t i = 0; i < channels.size(); ++i) {
      records[i].channelId = channels[i].channelId;
      records[i].sampleRate = channels[i].sampleRate;
      Copy(channels[i].firstText, records[i].firstText);
      Copy(channels[i].secondText, records[i].secondText);
      Copy(channels[i].thirdText, records[i].thirdText);
    }
    return records;
  }

  std::mutex m_queueMutex;
  std::vector<Plg::KACPlgChannelInfo> m_channels;
  std::vector<Plg::KACPluginData> m_queued;
};

}  // namespace fake
