// ZRSEvent::Event: one record of an event-data file, the elements of the coding scheme that an
// event names, by element id.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/general/time.h"
#include "host/zrsfile/event_state.h"

namespace ZRSEvent {

struct Event {
  // What the event names besides its first element; copied and destroyed as one part.
  struct Details {
    std::int32_t thirdElement = -1;
    std::vector<std::int32_t> itemElements;     // in item order; an id may repeat
    std::map<std::int32_t, double> itemValues;  // element id to value; NaN allowed

    bool operator==(const Details&) const = default;
  };

  KCGenTimeDiff timeOffset;  // since the start of the recording
  std::int32_t firstElement = -1;
  Details details;
  ZRS::EventState state = ZRS::eEventStateNone;
  std::u16string comment;
  std::int32_t trailing = 0;

  bool operator==(const Event&) const = default;
};

}  // namespace ZRSEvent
