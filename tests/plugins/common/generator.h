// What both test generators share: the call log, the faults that the behaviour injects, the
// settings folder and the clock of the recording. Interface is the kind's interface; a server
// derives and adds the kind's own methods, whose bodies it runs through Run.
//
// Calls come from two threads at once (host and worker). Every body runs under the object's
// lock; a delay of the behaviour is slept before the lock is taken. A segfault, an abort or a
// leak of the behaviour comes under the lock, where the recording's clock can be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "com/plugin_interfaces.h"
#include "plugins/common/behaviour.h"
#include "plugins/common/counted.h"
#include "plugins/common/generator_support.h"
#include "plugins/common/server_state.h"

namespace test_server {

template <typename Interface>
class Generator : public Counted<Interface> {
 public:
  Generator(std::uint8_t index, const IID& iid) : index_(index), iid_(iid) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return this->Hand(riid == IID_IUnknown || riid == iid_, object);
  }

  HRESULT GetInfo(KACPlgDescription* description) override {
    return Run({"GetInfo"}, "GetInfo",
               [description](const Behaviour& b) { return Describe(b, description); });
  }

  HRESULT Reserved() override {
    Log("Reserved");
    return E_NOTIMPL;
  }

  HRESULT GetStatus(LONG* status) override {
    return Run({"GetStatus"}, "GetStatus", [status](const Behaviour& b) {
      if (status == nullptr) return E_POINTER;
      *status = b.status;
      return S_OK;
    });
  }

  HRESULT SetMode(LONG mode) override {
    return Run({"SetMode", mode}, CallEntry("SetMode", mode), Succeed);
  }

  HRESULT LoadSettings(LPCWSTR folder) override {
    return Run({"LoadSettings"}, CallEntry("LoadSettings", AsUtf16(folder)),
               [this, folder](const Behaviour&) { return Load(AsUtf16(folder)); });
  }

  HRESULT SaveSettings(LPCWSTR folder) override {
    return Run({"SaveSettings"}, CallEntry("SaveSettings", AsUtf16(folder)),
               [folder](const Behaviour&) { return WriteSavedMarker(AsUtf16(folder)); });
  }

  HRESULT ShowSettingsDialog(boolean flag) override {
    return Run({"ShowSettingsDialog", flag}, CallEntry("ShowSettingsDialog", flag), Succeed);
  }

  HRESULT Notify(LONG code) override {
    return Run({"Notify", code}, CallEntry("Notify", code), [this, code](const Behaviour&) {
      if (code == kPlgNotifyClose && !folder_.empty()) WriteStats(folder_, index_);
      return S_OK;
    });
  }

  HRESULT Start(tagKCIdtDateTime instant) override {
    return Run({"Start"}, "Start", [this, instant](const Behaviour& b) {
      start_ = Clock::now();
      wallClockStartUs_ = b.wallClock ? std::optional(instant.microsecondsSince1970) : std::nullopt;
      started_ = true;
      stopped_ = false;
      completed_ = false;
      pollsAfterStop_ = 0;
      Restart();
      return S_OK;
    });
  }

  HRESULT Stop(tagKCIdtDateTime instant) override {
    return Run({"Stop"}, "Stop", [this, instant](const Behaviour&) {
      stopUs_ =
          wallClockStartUs_ ? instant.microsecondsSince1970 - *wallClockStartUs_ : ElapsedUs();
      stopped_ = true;
      return S_OK;
    });
  }

 protected:
  using Body = std::function<HRESULT(const Behaviour&)>;
  using FailureBody = std::function<void(const Behaviour&)>;

  // Logs the call; then prints, sleeps, throws or fails as the behaviour says, or runs body. A
  // failing call runs onFailure instead, when there is one.
  HRESULT Run(const Call& call, const std::string& entry, const Body& body,
              const FailureBody& onFailure = nullptr) {
    Log(entry);
    const Behaviour behaviour = Current();
    if (behaviour.Prints(call)) {
      std::printf("test server: %s prints, as told\n", entry.c_str());
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(behaviour.DelayOf(call));
    if (behaviour.Throws(call)) {
      throw std::runtime_error("test server: " + std::string(call.method) + " throws, as told");
    }
    std::lock_guard lock(mutex_);
    if (ElapsedUs() >= behaviour.faultsAfterUs) EndOrSwellProcess(behaviour, call);
    if (behaviour.Fails(call)) {
      if (onFailure) onFailure(behaviour);
      return E_FAIL;
    }
    return body(behaviour);
  }

  // [lock] At Start: forgets what the last recording delivered.
  virtual void Restart() = 0;
  // The method that a reply rule without a method is meant for.
  virtual std::string_view DefaultReplyMethod(ReplyKind kind) const = 0;

  std::uint8_t Index() const { return index_; }

  // [lock] The recording's clock: microseconds since Start, and since Start at Stop.
  bool Started() const { return started_; }
  bool Stopped() const { return stopped_; }
  bool Completed() const { return completed_; }
  std::int64_t ElapsedUs() const {
    if (!started_) return 0;
    if (wallClockStartUs_) return WallClockUs() - *wallClockStartUs_;
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
  }
  std::int64_t StopUs() const { return stopUs_; }

  // [lock] Counts a poll after Stop. True, from then on, at the first poll after Stop at which
  // complete_after_stop_polls polls have passed and the server has delivered all it will.
  bool PollCompletes(const Behaviour& b, bool deliveredAll) {
    if (!stopped_ || completed_) return completed_;
    ++pollsAfterStop_;
    const std::int64_t waitPolls = b.completeAfterStopPolls;
    completed_ = deliveredAll && waitPolls >= 0 && pollsAfterStop_ > waitPolls;
    return completed_;
  }

  // [lock] The one inconsistent reply of the object's life, when this call of method is the
  // one the behaviour means.
  std::optional<ReplyKind> TakeReply(std::string_view method, const Behaviour& b) {
    if (replyGiven_ || !b.reply) return std::nullopt;
    const std::string_view target =
        b.reply->method.empty() ? DefaultReplyMethod(b.reply->kind) : b.reply->method;
    if (target != method) return std::nullopt;
    replyGiven_ = true;
    return b.reply->kind;
  }

 private:
  using Clock = std::chrono::steady_clock;

  static HRESULT Succeed(const Behaviour&) { return S_OK; }
  static std::int64_t WallClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void LastReleased() override { Log("Release"); }
  void Log(const std::string& call) const { ServerState::Get().Log(index_, call); }

  // The configured behaviour with the settings folder's behaviour.txt over it.
  Behaviour Current() {
    std::string fileBehaviour;
    {
      std::lock_guard lock(mutex_);
      fileBehaviour = fileBehaviour_;
    }
    Behaviour behaviour = ServerState::Get().Configured(index_);
    ApplyBehaviour(fileBehaviour, behaviour);  // checked when it was read
    return behaviour;
  }

  // [lock]
  HRESULT Load(const char16_t* folder) {
    if (folder == nullptr) return E_POINTER;
    const auto text = ReadBehaviourFile(folder);
    if (!text) return E_INVALIDARG;
    folder_ = folder;
    fileBehaviour_ = *text;
    return S_OK;
  }

  const std::uint8_t index_;
  const IID iid_;
  std::mutex mutex_;
  std::u16string folder_;            // (lock) of the last LoadSettings that succeeded
  std::string fileBehaviour_;        // (lock) its behaviour.txt
  Clock::time_point start_;          // (lock)
  std::int64_t stopUs_ = 0;          // (lock)
  bool started_ = false;             // (lock)
  bool stopped_ = false;             // (lock)
  bool completed_ = false;           // (lock) the completion flag was given
  bool replyGiven_ = false;          // (lock)
  std::int64_t pollsAfterStop_ = 0;  // (lock)

  // (lock) The instant that Start gave, when the recording's clock is the wall clock.
  std::optional<std::int64_t> wallClockStartUs_;
};

}  // namespace test_server
