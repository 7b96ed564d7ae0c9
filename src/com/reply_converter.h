// KACPlgReplyConverter: turns a plug-in's reply into the library's records.
//
// A reply is outside input: it is refused whole (false, nothing appended) when a positive
// count comes with a null array or exceeds the block that the plug-in allocated, or when an
// event's item count does not fit its item array. Texts are read up to the end of their array
// at most. Every block handed over is freed, once, after the records were read, whatever the
// outcome: each event's item array in event order, then the record array.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "com/plugin_interfaces.h"
#include "com/plugin_records.h"
#include "lumplugin_export.h"

class LUMPLUGIN_EXPORT KACPlgReplyConverter {
 public:
  KACPlgReplyConverter() = delete;

  static bool ConvertEvents(std::int32_t count, KACPlgEventRecord* records,
                            std::vector<Plg::KACPluginEvent>* events);
  static bool ConvertChannels(std::int32_t count, KACPlgChannelRecord* records,
                              std::vector<Plg::KACPlgChannelInfo>* channels);
  static bool ConvertData(std::int32_t count, KACPlgDataRecord* records,
                          std::vector<Plg::KACPluginData>* samples);
  // The records where the plug-in put them, handed to read once the count fits the block,
  // and only when there are any; the block is freed after read returns.
  using DataReader = std::function<void(std::span<const KACPlgDataRecord>)>;
  static bool ReadData(std::int32_t count, KACPlgDataRecord* records, const DataReader& read);

  // 0, 1 and 2 stay; any other item type becomes -1.
  static std::int32_t ItemType(std::int32_t type);
};
