// The plug-in contract's enumerations and the records that the wrappers deliver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Plg {

enum EPluginType : std::int32_t {
  ePluginTypeNone = -1,
  ePluginTypeEventGenerator = 0,  // "Lum External Event Generators"
  ePluginTypeDataGenerator = 1,   // "Lum External Data Generators"
};

enum EStatus : std::int32_t {
  eStatusError = -2,      // invalid wrapper, failed call or exception
  eStatusUndefined = -1,  // code 0, or a code the contract does not know
  eStatusNotReady = 0,    // code 1
  eStatusReady = 1,       // code 2
};

// The host's lifecycle steps; the wrapper turns them into the plug-in's codes.
enum ENotification : std::int32_t {
  eNotifyNew = 0,
  eNotifyPreStart = 1,
  eNotifyStart = 2,
  eNotifyPostStart = 3,
  eNotifyShowWindow = 4,
  eNotifyHideWindow = 5,
  eNotifyPreStop = 6,
  eNotifyStop = 7,
  eNotifyPostStop = 8,
  eNotifyPreClose = 9,
  eNotifyClose = 10,
};

// An event's type as the plug-in delivers it; the event thread turns it into an event state.
enum EPluginEventType : std::int32_t {
  ePluginEventTypePoint = 0,
  ePluginEventTypeStateStart = 1,
  ePluginEventTypeStateEnd = 2,
};

enum EPluginEventItemType : std::int32_t {
  eItemTypeUnknown = -1,     // any type the contract does not know
  eItemTypePlain = 0,        // names an element
  eItemTypeValue = 1,        // a value for the matched element
  eItemTypeValueByText = 2,  // a value for the element that the item text names
};

struct KACPluginEventItem {
  std::int32_t itemType = eItemTypePlain;
  std::u16string itemName;
  double itemValue = 0.0;
  std::u16string itemText;

  bool operator==(const KACPluginEventItem&) const = default;
};

struct KACPluginEvent {
  EPluginEventType eventType = ePluginEventTypePoint;
  std::int64_t time = 0;  // microseconds since the start of the recording
  std::u16string firstName;
  std::u16string secondName;
  std::u16string thirdName;
  std::vector<KACPluginEventItem> items;
  std::u16string comment;

  bool operator==(const KACPluginEvent&) const = default;
};

struct KACPlgChannelInfo {
  std::int32_t channelId = 0;
  double sampleRate = 0.0;  // samples per second
  std::u16string firstText;
  std::u16string secondText;
  std::u16string thirdText;

  bool operator==(const KACPlgChannelInfo&) const = default;
};

struct KACPluginData {
  std::int64_t time = 0;  // microseconds since the start of the recording
  std::int32_t channelId = 0;
  double value = 0.0;

  bool operator==(const KACPluginData&) const = default;
};

}  // namespace Plg
