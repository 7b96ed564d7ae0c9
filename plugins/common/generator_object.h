// What both sample generators share behind the common first part of their interfaces: the
// description, the settings file in the data folder and its editor, and the recording's
// phases and clock. The kind-specific part comes through the hooks, which always run with the
// object's mutex held.
//
// Every settings file may carry "time_scale" (a number > 0, default 1): the recording time
// runs that many times faster than the wall clock. It exists for tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "com/plugin_interfaces.h"
#include "plugins/common/com_object.h"
#include "plugins/common/editor.h"
#include "plugins/common/recording_clock.h"
#include "plugins/common/settings_file.h"
#include "plugins/common/settings_json.h"
#include "plugins/common/utf16_text.h"

namespace lum_samples {

struct PluginTexts {
  std::u16string_view displayName;
  std::u16string_view company;
  std::u16string_view copyright;
  std::u16string_view version;
};

enum class Phase { kBeforeStart, kRunning, kStopped };

// HRESULT_FROM_WIN32(ERROR_INVALID_DATA): the settings file exists but does not parse.
constexpr HRESULT kSettingsInvalid = MakeHResult(0x8007000Du);

template <typename Interface, IID kIid>
class GeneratorObject : public ComObject<Interface, kIid> {
 public:
  HRESULT GetInfo(KACPlgDescription* description) override {
    if (description == nullptr) return E_POINTER;
    CopyText(texts_.displayName, description->displayName);
    CopyText(texts_.company, description->company);
    CopyText(texts_.copyright, description->copyright);
    CopyText(texts_.version, description->version);
    return S_OK;
  }

  HRESULT Reserved() override { return E_NOTIMPL; }

  HRESULT GetStatus(LONG* status) override {
    if (status == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *status = StatusCode();
    return S_OK;
  }

  HRESULT SetMode(LONG mode) override {
    return mode == kPlgModeConfigure || mode == kPlgModeRecord ? S_OK : E_INVALIDARG;
  }

  // A missing settings file means the defaults; one that exists but does not parse fails,
  // and the settings stay as they were.
  HRESULT LoadSettings(LPCWSTR folder) override {
    return Guarded([&] {
      std::u16string name;
      if (!ReadHostText(folder, kMaxFolderLength, &name)) return E_INVALIDARG;
      std::lock_guard lock(mutex_);
      folder_ = name;
      return LoadLocked(SettingsPath(name, fileName_));
    });
  }

  // The dialog edits the file in place, so an existing file already holds the settings.
  HRESULT SaveSettings(LPCWSTR folder) override {
    return Guarded([&] {
      std::u16string name;
      if (!ReadHostText(folder, kMaxFolderLength, &name)) return E_INVALIDARG;
      return WriteDefaultsIfMissing(SettingsPath(name, fileName_)) ? S_OK : E_FAIL;
    });
  }

  // Failure means cancelled: no terminal, no editor, the editor failed, or what it left does
  // not parse.
  HRESULT ShowSettingsDialog(boolean) override {
    return Guarded([&] {
      const auto editor = TerminalEditor();
      const auto file = SettingsFile();
      if (!editor || !file || !WriteDefaultsIfMissing(*file)) return E_FAIL;
      // Without the lock: the user takes as long as they like.
      if (!RunEditor(*editor, *file)) return E_FAIL;
      std::lock_guard lock(mutex_);
      return LoadLocked(*file);
    });
  }

  HRESULT Notify(LONG) override { return S_OK; }

  HRESULT Start(tagKCIdtDateTime start) override {
    return Guarded([&] {
      std::lock_guard lock(mutex_);
      clock_.Start(start, timeScale_);
      phase_ = Phase::kRunning;
      OnStart();
      return S_OK;
    });
  }

  // A stop without a start ends a recording in which nothing happened.
  HRESULT Stop(tagKCIdtDateTime stop) override {
    return Guarded([&] {
      std::lock_guard lock(mutex_);
      if (phase_ == Phase::kStopped) return S_OK;
      stopTime_ = phase_ == Phase::kRunning ? clock_.StopTime(stop) : 0;
      phase_ = Phase::kStopped;
      OnStop();
      return S_OK;
    });
  }

 protected:
  GeneratorObject(const PluginTexts& texts, std::string_view settingsFileName)
      : texts_(texts), fileName_(settingsFileName) {}

  // The status code to report.
  virtual LONG StatusCode() const = 0;
  // Takes over a settings document, or throws SettingsError and changes nothing.
  virtual void ApplySettings(const Json& document) = 0;
  // The settings file written when there is none.
  virtual Json DefaultSettings() const = 0;
  // A recording starts (Phase and Clock are set) or stops (StopTime is set).
  virtual void OnStart() = 0;
  virtual void OnStop() = 0;

  std::mutex& Mutex() { return mutex_; }
  // The last LoadSettings succeeded.
  bool SettingsLoaded() const { return settingsLoaded_; }
  Phase CurrentPhase() const { return phase_; }
  const RecordingClock& Clock() const { return clock_; }
  // The recording time of the stop, once stopped.
  std::int64_t StopTime() const { return stopTime_; }

 private:
  static constexpr std::size_t kMaxFolderLength = 32767;

  std::optional<std::filesystem::path> SettingsFile() {
    std::lock_guard lock(mutex_);
    if (!folder_) return std::nullopt;
    return SettingsPath(*folder_, fileName_);
  }

  bool WriteDefaultsIfMissing(const std::filesystem::path& file) const {
    std::error_code error;
    if (std::filesystem::exists(file, error)) return true;
    return !error && WriteSettingsFile(file, DefaultSettings().dump(2) + "\n");
  }

  HRESULT LoadLocked(const std::filesystem::path& file) {
    std::string contents;
    HRESULT hr = E_FAIL;
    switch (ReadSettingsFile(file, &contents)) {
      case FileRead::kMissing:
        hr = Apply(DefaultSettings());
        break;
      case FileRead::kRead:
        hr = Apply(Json::parse(contents, nullptr, /*allow_exceptions=*/false));
        break;
      case FileRead::kUnreadable:
        break;
    }
    settingsLoaded_ = SUCCEEDED(hr);
    return hr;
  }

  HRESULT Apply(const Json& document) {
    try {
      RequireObject(document, "settings");
      const double timeScale = NumberField(document, "time_scale", 1.0, 1e-3, 1e6);
      ApplySettings(document);
      timeScale_ = timeScale;
      return S_OK;
    } catch (const SettingsError&) {
      return kSettingsInvalid;
    }
  }

  // Legend: (RO) fixed at construction; (lock) under mutex_.
  const PluginTexts texts_;     // (RO)
  const std::string fileName_;  // (RO)
  std::mutex mutex_;
  std::optional<std::u16string> folder_;  // (lock) of the last LoadSettings
  bool settingsLoaded_ = false;           // (lock) the last load succeeded
  double timeScale_ = 1.0;                // (lock)
  Phase phase_ = Phase::kBeforeStart;     // (lock)
  RecordingClock clock_;                  // (lock)
  std::int64_t stopTime_ = 0;             // (lock)
};

}  // namespace lum_samples
