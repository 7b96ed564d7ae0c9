// Checks the raw replies of a plug-in as they arrive, before any wrapper could mend or drop
// them, and frees what a successful reply handed over, as the host does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "com/plugin_interfaces.h"

namespace lumplg {

class ReplyChecker {
 public:
  void Events(HRESULT hr, std::int32_t count, KACPlgEventRecord* events);
  void Channels(HRESULT hr, std::int32_t count, KACPlgChannelRecord* channels);
  void Data(HRESULT hr, std::int32_t count, KACPlgDataRecord* data);

  // The first broken rule, with the number of others.
  std::optional<std::string> Verdict() const;

 private:
  // How many records of a successful reply can be read; frees nothing.
  template <typename Record>
  std::size_t Readable(const char* method, std::int32_t count, const Record* array);
  void CheckEvent(const KACPlgEventRecord& event);
  void CheckItems(const KACPlgEventRecord& event);
  void Problem(const std::string& text);

  std::optional<std::string> m_first;
  std::int64_t m_problems = 0;
  std::set<std::int32_t> m_channels;                // reported by GetChannels
  std::map<std::int32_t, std::int64_t> m_lastTime;  // of each channel's last sample
};

}  // namespace lumplg
