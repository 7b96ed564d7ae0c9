// KCGenThread: a worker thread whose body reacts to notification codes.
//
// The body (ThreadHandler) waits with WaitForNotification, which yields 1 when its time-out
// passed, 2 for the run request that Start sends, and 7 for the end request that Stop sends.
// Start and Stop throw a KCGenThreadException pointer on failure; the catcher deletes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/general/export.h"

#if defined(_WIN32)
// <windows.h> renames GetMessage to GetMessageW; seen first everywhere, it renames every use.
#include <windows.h>
#endif

class GENERALU_EXPORT KCGenThreadException {
 public:
  explicit KCGenThreadException(std::string message) : m_message(std::move(message)) {}
  virtual ~KCGenThreadException();
  const std::string& GetMessage() const { return m_message; }

 private:
  std::string m_message;
};

class GENERALU_EXPORT KCGenThread {
 public:
  enum ENotification : std::uint32_t {
    eNotificationTimeout = 1,
    eNotificationRun = 2,
    eNotificationEnd = 7,
  };
  enum ERunState : std::int32_t {
    eRunStateNone = 0,
    eRunStateEnded = 1,
    eRunStateRunning = 2,
  };
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

  // The processors this process may run on (those taskset or a container leave it), at least
  // one: more busy threads than those only take turns.
  static unsigned UsableProcessors();

  KCGenThread(void* parameter, std::uint32_t flags);
  virtual ~KCGenThread();
  KCGenThread(const KCGenThread&) = delete;
  KCGenThread& operator=(const KCGenThread&) = delete;

  // Starts the thread and sends the run request; returns once the body has taken it (Run).
  void Start();
  // Sends the end request and waits at most timeoutMs (kInfinite: no limit) for the body to
  // return. False when the time ran out (OnKill is then called and the thread goes on).
  bool Stop(std::uint32_t* exitCode, std::uint32_t timeoutMs);
  // Non-zero from Start until the body has returned.
  int IsAlive() const;
  // The worker's 32-bit system thread id; 0 before Start.
  std::uint32_t GetThreadId() const;
  // Queues a notification code for the body.
  void PostNotification(std::uint32_t code);

 protected:
  // [worker thread] The body. The default one only answers the run and end requests.
  virtual std::uint32_t ThreadHandler();
  // [caller of Stop] The end request was not taken in time.
  virtual void OnKill();

  // [worker thread] Waits at most timeoutMs for a code; *code is 1 when the time ran out.
  void WaitForNotification(std::uint32_t* code, std::uint32_t timeoutMs);
  // [worker thread] Confirms the run request, which lets Start return.
  void Run();
  // [worker thread] What every body does with the run request (run state 2 and Run, once) and
  // the end request (run state 1); true when the body is to return now.
  bool AnswerRunOrEnd(std::uint32_t code);

  // First data member: when 1, the worker initialises COM before ThreadHandler and
  // uninitialises it after.
  std::int32_t m_nCoInit = 0;
  std::atomic<std::int32_t> m_nRunState{eRunStateNone};

 private:
  struct State;
  void Body();

  void* m_parameter;
  std::uint32_t m_flags;
  std::unique_ptr<State> m_state;
};
