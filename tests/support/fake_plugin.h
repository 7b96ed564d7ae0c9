// FakePlugin: an in-process plug-in object whose every reply a test sets and whose calls it
// can read back. Header-only; derive for the kind-specific methods.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/plugin_interfaces.h"
#include "platform/com_ptr.h"

namespace fake {

// What one method does when called.
struct Reply {
  HRESULT result = S_OK;
  bool raise = false;  // throw a std::runtime_error instead of returning
};

template <typename Interface>
class FakePlugin : public Interface {
 public:
  FakePlugin() = default;
  virtual ~FakePlugin() = default;

  // Replies by method name ("GetInfo", "Notify", ...); methods not named succeed.
  void SetReply(const std::string& method, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_replies[method] = reply;
  }
  void Fail(const std::string& method, HRESULT result = E_FAIL) { SetReply(method, {result}); }
  void Raise(const std::string& method) { SetReply(method, {S_OK, true}); }
  void Succeed(const std::string& method) { SetReply(method, {}); }

  // Every call, in order, as "Method" or "Method(argument)".
  std::vector<std::string> Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  // The codes that Notify received, in order.
  std::vector<std::int32_t> Notifications() const {
    std::lock_guard lock(m_mutex);
    return m_notifications;
  }
  std::u16string LastFolder() const {
    std::lock_guard lock(m_mutex);
    return m_lastFolder;
  }
  ULONG References() const { return m_references.load(); }

  // What GetInfo and GetStatus hand over.
  std::u16string displayName = u"Fake";
  std::u16string company = u"Fake Company";
  std::u16string copyright = u"(c) Fake";
  std::u16string version = u"1.0";
  std::atomic<std::int32_t> statusCode{2};

  // IUnknown. The test owns the object; the count only shows that references balance.
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_references; }
  ULONG Release() override { return --m_references; }

  // IExternalGenerator
  HRESULT GetInfo(KACPlgDescription* description) override {
    return Answer("GetInfo", [&] {
      Copy(displayName, description->displayName);
      Copy(company, description->company);
      Copy(copyright, description->copyright);
      Copy(version, description->version);
    });
  }
  HRESULT Reserved() override {
    return Answer("Reserved", [] {});
  }
  HRESULT GetStatus(LONG* status) override {
    return Answer("GetStatus", [&] { *status = statusCode.load(); });
  }
  HRESULT SetMode(LONG mode) override {
    return Answer("SetMode(" + std::to_string(mode) + ")", "SetMode", [] {});
  }
  HRESULT LoadSettings(LPCWSTR folder) override {
    Remember(folder);
    return Answer("LoadSettings", [] {});
  }
  HRESULT SaveSettings(LPCWSTR folder) override {
    Remember(folder);
    return Answer("SaveSettings", [] {});
  }
  HRESULT ShowSettingsDialog(boolean flag) override {
    return Answer("ShowSettingsDialog(" + std::to_string(flag) + ")", "ShowSettingsDialog", [] {});
  }
  HRESULT Notify(LONG code) override {
    {
      std::lock_guard lock(m_mutex);
      m_notifications.push_back(code);
    }
    return Answer("Notify(" + std::to_string(code) + ")", "Notify", [] {});
  }
  HRESULT Start(tagKCIdtDateTime start) override {
    m_lastStart = start;
    return Answer("Start", [] {});
  }
  HRESULT Stop(tagKCIdtDateTime stop) override {
    m_lastStop = stop;
    return Answer("Stop", [] {});
  }

  tagKCIdtDateTime m_lastStart{};
  tagKCIdtDateTime m_lastStop{};

 protected:
  // Logs the call, then fails, throws or runs body as the test set it.
  template <typename Body>
  HRESULT Answer(const std::string& call, const std::string& method, Body&& body) {
    Reply reply;
    {
      std::lock_guard lock(m_mutex);
      m_calls.push_back(call);
      if (auto it = m_replies.find(method); it != m_replies.end()) reply = it->second;
    }
    if (reply.raise) throw std::runtime_error(method + " raised");
    if (SUCCEEDED(reply.result)) body();
    return reply.result;
  }
  template <typename Body>
  HRESULT Answer(const std::string& method, Body&& body) {
    return Answer(method, method, std::forward<Body>(body));
  }

  static void Copy(const std::u16string& text, WCHAR* target, std::size_t length = kPlgTextLength) {
    const std::size_t n = std::min(text.size(), length - 1);
    std::memcpy(target, text.data(), n * sizeof(char16_t));
    target[n] = 0;
  }

 private:
  void Remember(LPCWSTR folder) {
    std::lock_guard lock(m_mutex);
    m_lastFolder = folder != nullptr ? AsUtf16(folder) : u"";
  }

  mutable std::mutex m_mutex;
  std::map<std::string, Reply> m_replies;
  std::vector<std::string> m_calls;
  std::vector<std::int32_t> m_notifications;
  std::u16string m_lastFolder;
  std::atomic<ULONG> m_references{0};
};

}  // namespace fake
