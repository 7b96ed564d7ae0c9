// KCGenTmTimerBase: calls its client's Notify once per interval, on a thread of its own,
// from Start until Stop. Stop may be called from inside Notify.
#pragma once

#include <cstdint>
#include <memory>

#include "host/general/export.h"
#include "host/general/timer_client.h"

namespace Gen {
enum ETimerType {
  eTimerTypeThread = 0,  // one thread per timer
};
}  // namespace Gen

class GENERALU_EXPORT KCGenTmTimerBase {
 public:
  // Null for a null client. The interval is one second until SetInterval.
  static std::shared_ptr<KCGenTmTimerBase> CreateNewTimer(Gen::ETimerType type,
                                                          KCGenTmTimerClient* client);
  // Stops the timer; waits for a running Notify unless called from inside it.
  virtual ~KCGenTmTimerBase();
  KCGenTmTimerBase(const KCGenTmTimerBase&) = delete;
  KCGenTmTimerBase& operator=(const KCGenTmTimerBase&) = delete;

  void SetInterval(std::uint32_t milliseconds);
  // False when the timer thread could not be started.
  bool Start();
  // No Notify begins after Stop returns; one that is running may still finish.
  void Stop();
  bool IsRunning() const;

 protected:
  explicit KCGenTmTimerBase(KCGenTmTimerClient* client);

 private:
  struct State;
  static void Tick(KCGenTmTimerClient* client) { client->Notify(); }
  std::shared_ptr<State> m_state;
};
