#include "recording.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "cli_support.h"
#include "coding_scheme.h"
#include "data/data_generator_controller.h"
#include "element_requests.h"
#include "events/event_generator_thread.h"
#include "host/dialogs/wait_dialog.h"
#include "host/general/file_utils.h"
#include "host/physfile/physfile.h"
#include "platform/messages.h"
#include "plugin_lookup.h"
#include "registry/service.h"
#include "terminal.h"

namespace lumplg {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using EventThreads = std::vector<std::unique_ptr<KACPlgExternalEventGeneratorThread>>;

// How often the terminal line is redrawn and interrupts are looked at.
constexpr auto kScreenPace = std::chrono::milliseconds(200);

std::atomic<int> g_interrupts{0};

extern "C" void OnInterrupt(int) { g_interrupts.fetch_add(1); }

// Ctrl-C ends the recording early; a second one ends the wait for the last data.
class InterruptScope {
 public:
  InterruptScope() {
    g_interrupts = 0;
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_previous);
  }
  ~InterruptScope() { sigaction(SIGINT, &m_previous, nullptr); }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction m_previous {};
};

// The host's wait dialog on a terminal: it does not block; the recording watches Finished.
class TerminalWaitDialog : public Lum::KAIDlgWait {
 public:
  bool Show() override { return true; }
  void Update() override {}
  void Finish() override {
    std::lock_guard lock(m_mutex);
    m_finished = true;
    m_changed.notify_all();
  }
  // True once Finish came; waits at most timeout for it.
  bool WaitForFinish(Clock::duration timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_finished; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_finished = false;
};

std::string Seconds(Clock::duration span) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << std::chrono::duration<double>(span).count() << " s";
  return text.str();
}

fs::path DefaultOutFolder() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "recording-%Y%m%d-%H%M%S", &local);
  return name;
}

fs::path MakeOutFolder(const std::string& option) {
  const fs::path folder = fs::absolute(option.empty() ? DefaultOutFolder() : fs::path(option));
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder)) {
    throw CommandError("cannot make the out folder " + folder.string() +
                       (error ? ": " + error.message() : ""));
  }
  return folder;
}

std::vector<KACPlgPluginInfo> Select(const std::vector<std::string>& ids) {
  std::vector<KACPlgPluginInfo> installed = InstalledPlugins();
  if (ids.empty()) return installed;
  std::vector<KACPlgPluginInfo> selected;
  for (const std::string& id : ids) selected.push_back(FindPlugin(installed, id));
  return selected;
}

// A file name made of a plug-in's display name, unique in its folder.
fs::path FileFor(const fs::path& folder, const std::u16string& name, const char16_t* extension) {
  const std::u16string safe = KCGenFileUtils::MakeFileNameCorrect(name, u'_');
  return fs::path(KCGenFileUtils::MakeFileName(
      KCGenFileUtils::MakeNamePath(folder.u16string(),
                                   KCGenFileUtils::AddNameExtension(safe, extension)),
      false, nullptr, 1));
}

// What the recording keeps of one plug-in for the report.
struct PluginRecord {
  KACPlgPluginInfo info;
  std::vector<std::pair<std::string, bool>> steps;  // event generators' step results
  std::vector<fs::path> files;
};

class Recorder {
 public:
  explicit Recorder(const RecordOptions& options)
      : m_options(options),
        m_scheme(options.codingScheme.empty() ? CodingScheme::Maps{}
                                              : CodingScheme::ReadFile(options.codingScheme),
                 options.strict),
        m_pluginPath(PluginPath(options.pluginPath)) {}

  void Run() {
    // Everything that can refuse the recording comes before the out folder is made.
    const std::vector<KACPlgPluginInfo> plugins = Select(m_options.plugins);
    if (plugins.empty()) {
      throw CommandError("no plug-ins to record with; register some with 'lumplg register'");
    }
    m_out = MakeOutFolder(m_options.out);
    m_eventFolder = m_out / ".events";
    std::error_code ignored;
    fs::create_directories(m_eventFolder, ignored);
    m_window = CreateMessageWindow();
    Open(plugins);
    {
      ElementRequests requests(m_window, m_eventThreads, m_scheme);
      Drive();
    }
    DestroyWindow(m_window);
    CollectEventFiles();
    WriteReport();
    PrintSummary();
  }

 private:
  void Open(const std::vector<KACPlgPluginInfo>& plugins) {
    const KACPlgService service;
    for (const KACPlgPluginInfo& plugin : plugins) {
      if (plugin.GetType() == Plg::ePluginTypeDataGenerator) {
        m_dataDescriptors.push_back(plugin);
        m_data.push_back({plugin, {}, {}});
        continue;
      }
      auto wrapper = service.GetExternalEventGeneratorThread(plugin.GetClsid());
      if (!wrapper->IsValid()) {
        std::cerr << "lumplg: " << Utf8(plugin.GetDisplayName()) << " "
                  << Utf8(plugin.GetClsid().ToString()) << " cannot be opened; left out\n";
        continue;
      }
      m_eventThreads.push_back(std::make_unique<KACPlgExternalEventGeneratorThread>(
          wrapper, plugin.GetClsid(), plugin.GetDisplayName(), m_eventFolder, m_window));
      m_events.push_back({plugin, {}, {}});
    }
  }

  // Event generator threads take the step one by one, then the data controller.
  template <typename EventStep>
  void Step(const char* name, EventStep&& step,
            bool (KACPlgExternalDataGeneratorController::*data)()) {
    for (std::size_t i = 0; i < m_eventThreads.size(); ++i) {
      m_events[i].steps.emplace_back(name, step(*m_eventThreads[i]));
    }
    if (data != nullptr) (m_controller.*data)();
  }

  void Drive() {
    m_controller.SetPluginPath(m_pluginPath);
    m_controller.New(m_dataDescriptors, m_window, m_out.u16string());
    Step(
        "New", [&](auto& t) { return t.New(m_pluginPath); }, nullptr);
    Step(
        "PreStart", [](auto& t) { return t.PreStart(); },
        &KACPlgExternalDataGeneratorController::PreStart);
    m_start = KCGenTime::Now();
    m_startedAt = Clock::now();
    Step(
        "Start", [&](auto& t) { return t.Start(m_start); }, nullptr);
    m_controller.Start(m_start);
    Step(
        "PostStart", [](auto& t) { return t.PostStart(); },
        &KACPlgExternalDataGeneratorController::PostStart);
    Acquire();
    Step(
        "PreStop", [](auto& t) { return t.PreStop(); },
        &KACPlgExternalDataGeneratorController::PreStop);
    m_stop = KCGenTime::Now();
    Step(
        "Stop", [&](auto& t) { return t.Stop(m_stop); }, nullptr);
    m_controller.Stop(m_stop);
    WaitForLastData();
    std::vector<std::shared_ptr<KCPhyPhysfile>> files;
    m_controller.GetPhysFiles(&files);
    AssignDataFiles(files);
    Step(
        "PostStop", [](auto& t) { return t.PostStop(); },
        &KACPlgExternalDataGeneratorController::PostStop);
    Step(
        "PreClose", [](auto& t) { return t.PreClose(); },
        &KACPlgExternalDataGeneratorController::PreClose);
    Step(
        "Close", [](auto& t) { return t.Close(); }, &KACPlgExternalDataGeneratorController::Close);
  }

  void Acquire() {
    std::cout << "Recording " << m_options.seconds << " s into " << m_out.string()
              << " (Ctrl-C stops early)" << std::endl;
    StatusLine line;
    const auto length = std::chrono::duration<double>(m_options.seconds);
    while (Clock::now() - m_startedAt < length && g_interrupts == 0) {
      line.Show("recording " + Seconds(Clock::now() - m_startedAt) + LiveCounts());
      std::this_thread::sleep_for(kScreenPace);
    }
    if (g_interrupts > 0) {
      line.Finish();
      std::cout << "Interrupted: stopping the recording (Ctrl-C again ends the wait)" << std::endl;
    }
  }

  std::string LiveCounts() const {
    std::ostringstream text;
    for (std::size_t i = 0; i < m_eventThreads.size(); ++i) {
      text << " | " << Utf8(m_events[i].info.GetDisplayName()) << ": "
           << m_eventThreads[i]->GetEventCount() << " events";
    }
    std::vector<std::shared_ptr<KCPhyPhysfile>> files;
    m_controller.GetPhysFiles(&files);
    std::vector<std::int64_t> samples(m_data.size(), 0);
    for (const auto& file : files) {
      if (const auto owner = DataPluginOf(*file)) samples[*owner] += file->GetNrOfSamplesWritten();
    }
    for (std::size_t i = 0; i < m_data.size(); ++i) {
      text << " | " << Utf8(m_data[i].info.GetDisplayName()) << ": " << samples[i] << " samples";
    }
    return text.str();
  }

  // The data generator whose display name the file's name begins with.
  std::optional<std::size_t> DataPluginOf(const KCPhyPhysfile& file) const {
    const std::string name = file.GetPath().filename().string();
    for (std::size_t i = 0; i < m_data.size(); ++i) {
      const std::string prefix =
          Utf8(KCGenFileUtils::MakeFileNameCorrect(m_data[i].info.GetDisplayName(), u'_')) + " c";
      if (name.rfind(prefix, 0) == 0) return i;
    }
    return std::nullopt;
  }

  bool EventsComplete() const {
    return std::all_of(m_eventThreads.begin(), m_eventThreads.end(),
                       [](const auto& t) { return t->IsTransferComplete(); });
  }

  std::string StillDelivering(bool dataDone) const {
    std::string names;
    for (std::size_t i = 0; i < m_eventThreads.size(); ++i) {
      if (m_eventThreads[i]->IsTransferComplete()) continue;
      names += (names.empty() ? "" : ", ") + Utf8(m_events[i].info.GetDisplayName());
    }
    if (!dataDone) names += names.empty() ? "the data generators" : ", the data generators";
    return names;
  }

  void WaitForLastData() {
    TerminalWaitDialog dialog;
    m_controller.StartWaitForLastData(&dialog);
    StatusLine line;
    const auto limit = std::chrono::duration<double>(m_options.waitLimit);
    const auto waitStart = Clock::now();
    bool dataDone = false;
    for (;;) {
      dataDone = dialog.WaitForFinish(kScreenPace);
      if (dataDone && EventsComplete()) {
        m_waitEnd = "complete";
        break;
      }
      if (Clock::now() - waitStart > limit) {
        m_waitEnd = "time limit";
        break;
      }
      if (g_interrupts >= 2) {
        m_waitEnd = "interrupted";
        break;
      }
      line.Show("waiting " + Seconds(Clock::now() - waitStart) + " for the last data from " +
                StillDelivering(dataDone));
    }
    line.Finish();
    if (!dataDone) m_controller.FinishWaitForLastData();
    if (m_waitEnd != "complete") {
      std::cout << "The wait for the last data ended (" << m_waitEnd << ") before "
                << StillDelivering(dataDone) << " reported the transfer complete; what came is "
                << "saved\n";
    }
  }

  void AssignDataFiles(const std::vector<std::shared_ptr<KCPhyPhysfile>>& files) {
    for (const auto& file : files) {
      if (const auto owner = DataPluginOf(*file)) m_data[*owner].files.push_back(file->GetPath());
    }
  }

  void CollectEventFiles() {
    for (std::size_t i = 0; i < m_eventThreads.size(); ++i) {
      const fs::path written = m_eventThreads[i]->GetPathZrs();
      std::error_code error;
      if (written.empty() || !fs::is_regular_file(written, error)) continue;
      const fs::path target = FileFor(m_out, m_events[i].info.GetDisplayName(), u"zrs");
      fs::rename(written, target, error);
      if (error) {
        std::cerr << "lumplg: cannot move " << written << " to " << target << ": "
                  << error.message() << "\n";
        continue;
      }
      m_events[i].files.push_back(target);
    }
    m_eventThreads.clear();
    std::error_code ignored;
    fs::remove_all(m_eventFolder, ignored);
  }

  nlohmann::json PluginJson(const PluginRecord& plugin) const {
    nlohmann::json files = nlohmann::json::array();
    for (const fs::path& file : plugin.files) files.push_back(file.filename().string());
    nlohmann::json json = {{"kind", KindName(plugin.info.GetType())},
                           {"clsid", Utf8(plugin.info.GetClsid().ToString())},
                           {"name", Utf8(plugin.info.GetDisplayName())},
                           {"class_name", Utf8(plugin.info.GetClassName())},
                           {"files", files}};
    if (!plugin.steps.empty()) {
      nlohmann::json steps = nlohmann::json::object();
      for (const auto& [step, ok] : plugin.steps) steps[step] = ok;
      json["steps"] = steps;
    }
    return json;
  }

  void WriteReport() const {
    nlohmann::json plugins = nlohmann::json::array();
    nlohmann::json files = nlohmann::json::array();
    for (const auto* group : {&m_events, &m_data}) {
      for (const PluginRecord& plugin : *group) {
        plugins.push_back(PluginJson(plugin));
        for (const fs::path& file : plugin.files) files.push_back(file.filename().string());
      }
    }
    nlohmann::json scheme = m_scheme.ToJson();
    scheme["file"] = m_options.codingScheme.empty() ? nlohmann::json(nullptr)
                                                    : nlohmann::json(m_options.codingScheme);
    const nlohmann::json report = {{"start", m_start.ToIso8601()},
                                   {"stop", m_stop.ToIso8601()},
                                   {"start_us", m_start.GetMicroseconds()},
                                   {"stop_us", m_stop.GetMicroseconds()},
                                   {"wait", m_waitEnd},
                                   {"plugins", plugins},
                                   {"files", files},
                                   {"coding_scheme", scheme}};
    std::ofstream(m_out / "recording.json") << report.dump(2) << "\n";
  }

  void PrintSummary() const {
    std::cout << "Recorded "
              << Seconds(std::chrono::microseconds((m_stop - m_start).GetMicroseconds()))
              << " into " << m_out.string() << "\n";
    for (const auto* group : {&m_events, &m_data}) {
      for (const PluginRecord& plugin : *group) {
        std::cout << "  " << Utf8(plugin.info.GetDisplayName()) << ":";
        if (plugin.files.empty()) std::cout << " no file";
        for (const fs::path& file : plugin.files) std::cout << " " << file.filename().string();
        std::cout << "\n";
      }
    }
  }

  const RecordOptions& m_options;
  fs::path m_out;
  fs::path m_eventFolder;
  CodingScheme m_scheme;
  const std::u16string m_pluginPath;
  HWND m_window = nullptr;
  EventThreads m_eventThreads;
  std::vector<PluginRecord> m_events;  // beside m_eventThreads
  std::vector<KACPlgPluginInfo> m_dataDescriptors;
  std::vector<PluginRecord> m_data;
  KACPlgExternalDataGeneratorController m_controller;
  KCGenTime m_start;
  KCGenTime m_stop;
  Clock::time_point m_startedAt;
  std::string m_waitEnd = "complete";
};

}  // namespace

void Record(const RecordOptions& options) {
  const ComScope com;
  const InterruptScope interrupts;
  Recorder recorder(options);
  recorder.Run();
}

}  // namespace lumplg
