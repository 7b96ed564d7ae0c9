// Scripted Events: an event generator that plays the script in its data folder's script.json.
//
// script.json:
//   {
//     "time_scale": 1.0,                 optional, > 0: recording time runs this much faster
//     "events": [
//       {
//         "time_ms": 500,                required, >= 0: since the recording's start
//         "type": 1,                     0 a point in time, 1 a state begins, 2 it ends
//         "first": "Walk",               the three names, optional texts
//         "second": "",
//         "third": "Subject A",
//         "comment": "Starts walking",   optional
//         "items": [                     optional
//           {"name": "Speed", "type": 1, "value": 1.5, "text": ""}
//         ]                              item type 0 plain, 1 valued, 2 a value for the item
//       }                                that "text" names
//     ]
//   }
// Texts are cut to what the records hold (255 characters, 2047 for the comment). Events are
// played in time order, those of one time in script order.
//
// A poll delivers every event whose time has come since Start. After Stop it delivers the
// rest up to the stop, skips what lies after, and reports completion. Without a loaded script
// (status 1) it plays nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "plugins/common/generator_object.h"
#include "plugins/scripted_events/script.h"

namespace lum_samples {

class ScriptedEvents final
    : public GeneratorObject<IExternalEventGenerator, IID_IExternalEventGenerator> {
 public:
  ScriptedEvents();

  HRESULT GetEvents(LONG* count, KACPlgEventRecord** events, boolean* complete) override;

 private:
  using Script = std::vector<ScriptEvent>;

  LONG StatusCode() const override;
  void ApplySettings(const Json& document) override;
  Json DefaultSettings() const override;
  void OnStart() override;
  void OnStop() override;

  // The end of the events due at recording time upTo, from next_ on.
  std::size_t DueEnd(std::int64_t upTo) const;
  bool PlayedOut() const;

  // Legend: (lock) under Mutex().
  std::shared_ptr<const Script> script_;   // (lock) the last script loaded
  std::shared_ptr<const Script> playing_;  // (lock) the script of this recording, never null
  std::size_t next_ = 0;                   // (lock) first event of playing_ not yet delivered
};

}  // namespace lum_samples
