/*
 * Checks event, channel and sample replies against their declared counts, the size of the memory
 * block behind them and the ranges of their fields. Each of the three entry points skips a failed
 * call, asks Readable how many records it may touch, checks those and then frees the block.
 * Channels has to run before Data, because Data reports samples whose channel id has not been
 * recorded yet. Channel ids and last sample times persist across calls, and problems accumulate
 * until Verdict sums them up.
 */
#include "validate/replies.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "platform/com_api.h"

namespace lumplg {
namespace {

template <std::size_t N>
bool Terminated(const char16_t (&text)[N]) {
  // The search stops at N, so a text that fills its array without a zero is never read past its
  // end.
  return std::find(text, text + N, u'\0') != text + N;
}

std::string Number(double value) {
  // Stream formatting keeps tiny rates visible: 1e-9 prints as 1e-09, where std::to_string would
  // give 0.000000.
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

template <typename Record>
std::size_t ReplyChecker::Readable(const char* method, std::int32_t count, const Record* array) {
  const std::string call = method;
  // Must come before the cast to size_t below, which would turn -1 into a huge count.
  if (count < 0) {
    Problem(call + " gave the count " + std::to_string(count));
    return 0;
  }
  if (array == nullptr) {
    if (count > 0) Problem(call + " gave the count " + std::to_string(count) + " and no array");
    return 0;
  }
  // The division rounds down, so a partial record at the end of the block is not counted. A count
  // of 5 over a block with room for 3 is a problem, and 3 records are still checked.
  const std::size_t fits = CoTaskMemSize(array) / sizeof(Record);
  if (CoTaskMemSize(array) == 0) {
    Problem(call + " gave an array that is no task-allocator block");
    return 0;
  }
  if (static_cast<std::size_t>(count) > fits) {
    Problem(call + " gave the count " + std::to_string(count) + " for a block of " +
            std::to_string(fits) + " records");
    return fits;
  }
  return static_cast<std::size_t>(count);
}

void ReplyChecker::Events(HRESULT hr, std::int32_t count, KACPlgEventRecord* events) {
  // After a failure the host reads and frees nothing.
  if (FAILED(hr)) return;
  const std::size_t readable = Readable("GetEvents", count, events);
  for (std::size_t i = 0; i < readable; ++i) CheckEvent(events[i]);
  if (events == nullptr || CoTaskMemSize(events) == 0) return;
  const std::size_t inBlock = CoTaskMemSize(events) / sizeof(KACPlgEventRecord);
  for (std::size_t i = 0; i < std::min(readable, inBlock); ++i) CoTaskMemFree(events[i].items);
  // Freed last, because the loop above reads the item pointers out of this block.
  CoTaskMemFree(events);
}

void ReplyChecker::CheckEvent(const KACPlgEventRecord& event) {
  if (event.type < 0 || event.type > 2) {
    Problem("GetEvents gave the unknown event type " + std::to_string(event.type));
  }
  if (!Terminated(event.firstName) || !Terminated(event.secondName) ||
      !Terminated(event.thirdName) || !Terminated(event.comment)) {
    Problem("GetEvents gave an event text without a terminator");
  }
  CheckItems(event);
}

void ReplyChecker::CheckItems(const KACPlgEventRecord& event) {
  const std::size_t readable = Readable("GetEvents (items)", event.itemCount, event.items);
  for (std::size_t i = 0; i < readable; ++i) {
    const KACPlgEventItemRecord& item = event.items[i];
    if (item.type < 0 || item.type > 2) {
      Problem("GetEvents gave the unknown item type " + std::to_string(item.type));
    }
    if (!Terminated(item.name) || !Terminated(item.text)) {
      Problem("GetEvents gave an item text without a terminator");
    }
  }
}

void ReplyChecker::Channels(HRESULT hr, std::int32_t count, KACPlgChannelRecord* channels) {
  if (FAILED(hr)) return;
  const std::size_t readable = Readable("GetChannels", count, channels);
  for (std::size_t i = 0; i < readable; ++i) {
    const KACPlgChannelRecord& channel = channels[i];
    // NaN fails the comparison, and isfinite rules out infinity.
    if (!(std::isfinite(channel.sampleRate) && channel.sampleRate > 0)) {
      Problem("GetChannels gave channel " + std::to_string(channel.channelId) + " the rate " +
              Number(channel.sampleRate));
    }
    if (!Terminated(channel.firstText) || !Terminated(channel.secondText) ||
        !Terminated(channel.thirdText)) {
      Problem("GetChannels gave a channel text without a terminator");
    }
    // Recorded even when the rate or a text is bad, so that Data does not also report its samples
    // as unknown.
    m_channels.insert(channel.channelId);
  }
  if (channels != nullptr && CoTaskMemSize(channels) != 0) CoTaskMemFree(channels);
}

void ReplyChecker::Data(HRESULT hr, std::int32_t count, KACPlgDataRecord* data) {
  if (FAILED(hr)) return;
  const std::size_t readable = Readable("GetData", count, data);
  for (std::size_t i = 0; i < readable; ++i) {
    const KACPlgDataRecord& sample = data[i];
    if (m_channels.count(sample.channelId) == 0) {
      Problem("GetData gave a sample of channel " + std::to_string(sample.channelId) +
              ", which GetChannels did not report");
      continue;
    }
    const auto last = m_lastTime.find(sample.channelId);
    // Equal times pass; only a step backwards is a problem.
    if (last != m_lastTime.end() && sample.time < last->second) {
      Problem("GetData gave channel " + std::to_string(sample.channelId) + " the time " +
              std::to_string(sample.time) + " us after " + std::to_string(last->second) + " us");
    }
    // Stored even after a step backwards: times 100, 90, 95 give one problem, since 95 is compared
    // with 90.
    m_lastTime[sample.channelId] = sample.time;
  }
  if (data != nullptr && CoTaskMemSize(data) != 0) CoTaskMemFree(data);
}

std::optional<std::string> ReplyChecker::Verdict() const {
  if (!m_first) return std::nullopt;
  // Three problems give the first text followed by " (and 2 more)".
  return *m_first + (m_problems > 1 ? " (and " + std::to_string(m_problems - 1) + " more)" : "");
}

void ReplyChecker::Problem(const std::string& text) {
  if (!m_first) m_first = text;
  ++m_problems;
}

}  // namespace lumplg
