// Lum::KAIDlgWait: the host's wait dialog, kept up after a stop until every data generator has
// delivered its last data. The host owns it and keeps it alive until the wait has ended.
#pragma once

namespace Lum {

class KAIDlgWait {
 public:
  // [host thread] Once, when the wait starts; ticks may already call Update or Finish while
  // it runs. Its result is the wait's start result.
  virtual bool Show() = 0;
  // [timer thread] At every tick at which some transfer is still incomplete.
  virtual void Update() = 0;
  // [timer thread] Once, at the tick at which every transfer is complete.
  virtual void Finish() = 0;

  // Declared after the three calls so that they keep the first three slots.
  virtual ~KAIDlgWait() = default;
};

}  // namespace Lum
