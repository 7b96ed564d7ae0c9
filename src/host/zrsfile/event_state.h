// ZRS::EventState: what an event marks on the time line of a recording.
#pragma once

#include <cstdint>

namespace ZRS {

enum EventState : std::int32_t {
  eEventStateNone = 0,   // a type the file does not know
  eEventStatePoint = 1,  // a moment without duration
  eEventStateStart = 2,  // the start of a state
  eEventStateEnd = 3,    // the end of a state
};

}  // namespace ZRS
