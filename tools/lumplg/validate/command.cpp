// lumplg validate SERVER.so: registers a server in a registry of its own and drives each of its
// classes through every step and misuse of the contract, each check in a process of its own.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "cli_support.h"
#include "com/plugin_interfaces.h"
#include "commands.h"
#include "host/comutils/utils.h"
#include "host/general/guid.h"
#include "host/general/process_environment.h"
#include "platform/com_api.h"
#include "registry/plugin_utils.h"
#include "registry/service.h"
#include "server_registration.h"
#include "validate/checks.h"

namespace lumplg {
namespace {

// Limits a registration step, and is the default call limit of a class's checks.
constexpr auto kCallLimit = std::chrono::seconds(5);

// The host's recording reports nothing until it ends: its calls, its wait and the recording.
std::chrono::seconds HostRecordingLimit(double seconds) {
  // Eight call limits on top of the recording: 2.0 s gives 2 + 8 * 5 = 42 s. The cast drops the
  // fraction, so 0.1 s gives 40 s.
  return std::chrono::seconds(static_cast<long>(seconds) + 8 * kCallLimit.count());
}

struct ValidateOptions {
  std::string server;
  bool json = false;
  double seconds = 2.0;
};

struct RegisteredClass {
  CLSID clsid;
  PluginKind kind;
  std::u16string name;
};

// One block of the output. Both clsid and kind are empty when the server registered no usable
// class, and the printers accept that.
struct ClassReport {
  std::string clsid;
  std::string kind;
  std::vector<CheckResult> checks;
};

// A registry and plug-in path that exist for one validation only.
class Scratch {
 public:
  Scratch() {
    // mkdtemp writes the name it chose over the X's, so it needs this writable string, which then
    // holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "lumplg-validate-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) throw CommandError("cannot make a temporary folder");
    m_root = pattern;
    // Set in this process's environment, which child processes inherit. A Scratch must therefore
    // exist before the first registration or registry lookup.
    if (!KCGenProcessEnvironment::SetVariable("LUMPLG_REGISTRY",
                                              (m_root / "registry.db").string())) {
      throw CommandError("cannot set LUMPLG_REGISTRY");
    }
  }
  ~Scratch() {
    // Cleaning up must not throw from a destructor, so an error in removing the folder is dropped.
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::u16string PluginPath() const { return Utf16((m_root / "plugins").string()); }
  std::string Folder(const std::string& name) const { return (m_root / name).string(); }

 private:
  std::filesystem::path m_root;
};

// Gives an absolute path with links resolved, or throws before anything is created. A missing file
// and a folder are both "not a file".
std::string ServerPath(const std::string& server) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(PathFromUtf8(server), error)) {
    throw CommandError("'" + server + "' is not a file");
  }
  const auto path =
      std::filesystem::weakly_canonical(std::filesystem::absolute(PathFromUtf8(server)), error);
  if (error) throw CommandError("'" + server + "': " + error.message());
  return path.string();
}

// DllRegisterServer or DllUnregisterServer in a child: the server's code never runs here.
CheckResult RunRegistration(const std::string& path, bool doRegister) {
  const std::string step = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
  const RegistrationOutcome outcome = RunServerRegistration(path, doRegister, kCallLimit);
  // The order of these tests matters. Without a return there is no HRESULT to judge, so that comes
  // first, and a failed call outranks the processes it left behind.
  if (!outcome.noReturn.empty()) return {step, "fail", outcome.noReturn};
  if (outcome.hr == CO_E_DLLNOTFOUND || outcome.hr == CO_E_ERRORINDLL) {
    // A result of its own beside "fail": the file could not be used as a server at all, which
    // ValidateServer turns into a command error instead of a report.
    return {step, "refused", outcome.reason};
  }
  if (FAILED(outcome.hr)) return {step, "fail", step + " failed (" + Hex(outcome.hr) + ")"};
  if (!outcome.leftBehind.empty()) return {step, "fail", outcome.leftBehind};
  return {step, "pass", ""};
}

// Called back for each class of a category. The context must be exactly the pair made in
// RegisteredClasses, because the cast cannot check it.
void AddClass(void* context, REFCLSID clsid, const char16_t* name) {
  auto* found = static_cast<std::pair<PluginKind, std::vector<RegisteredClass>*>*>(context);
  found->second->push_back({clsid, found->first, name != nullptr ? name : u""});
}

std::vector<RegisteredClass> RegisteredClasses() {
  std::vector<RegisteredClass> classes;
  // Event generators come first. A class registered under both categories is listed twice and so
  // validated once as each kind.
  for (const auto& [catid, kind] :
       {std::pair{CATID_LumExternalEventGenerators, PluginKind::kEvent},
        std::pair{CATID_LumExternalDataGenerators, PluginKind::kData}}) {
    std::pair<PluginKind, std::vector<RegisteredClass>*> context{kind, &classes};
    if (FAILED(CoEnumClassesOfCategory(catid, &AddClass, &context))) {
      throw CommandError("cannot read the temporary registry: " +
                         Utf8(KCCuUtils::GetLastErrorText()));
    }
  }
  return classes;
}

std::string ClsidText(const CLSID& clsid) { return Utf8(KCGenGUID(clsid).ToString()); }

// Takes over the string before converting it, so it is freed even if the conversion throws. Null
// gives an empty text.
std::string Owned(char16_t* text) {
  const std::unique_ptr<char16_t, decltype(&CoTaskMemFree)> owned(text, &CoTaskMemFree);
  return text != nullptr ? Utf8(text) : "";
}

std::optional<std::string> ProgId(const CLSID& clsid) {
  char16_t* progId = nullptr;
  // No value means that the lookup failed. An empty text means it succeeded without a name;
  // DescribeRegistration treats both as no ProgID.
  if (FAILED(CoGetVersionIndependentProgId(clsid, &progId))) return std::nullopt;
  return Owned(progId);
}

// What the registry says of the class: its name, ProgID, category, and that the ProgID leads
// back to it.
CheckResult DescribeRegistration(const RegisteredClass& entry, const std::string& path) {
  const CATID& catid = entry.kind == PluginKind::kEvent ? CATID_LumExternalEventGenerators
                                                        : CATID_LumExternalDataGenerators;
  char16_t* categoryName = nullptr;
  CoGetCategoryName(catid, &categoryName);
  const std::string category = Owned(categoryName);
  const auto progId = ProgId(entry.clsid);
  if (!progId || progId->empty()) {
    return {"registration", "warn", "no ProgID; its data folder is named by the CLSID"};
  }
  CLSID back{};
  // Both directions are tested: class to ProgID above, and here ProgID to class. A ProgID that
  // belongs to another class would open the wrong plug-in.
  if (FAILED(CLSIDFromProgID(Utf16(*progId).c_str(), &back)) || !(back == entry.clsid)) {
    return {"registration", "fail", "the ProgID " + *progId + " does not lead back to the class"};
  }
  return {"registration", "pass",
          "\"" + Utf8(entry.name) + "\", " + *progId + ", in \"" + category + "\", " + path};
}

// Unregistering must leave nothing of the server; then it is registered again.
std::optional<std::string> UnregisterLeftovers(const std::string& path,
                                               const std::vector<RegisteredClass>& classes) {
  const CheckResult unregistered = RunRegistration(path, false);
  std::optional<std::string> leftover;
  if (unregistered.result != "pass") leftover = unregistered.detail;
  const auto after = RegisteredClasses();
  for (const RegisteredClass& entry : classes) {
    const bool listed = std::any_of(after.begin(), after.end(), [&](const RegisteredClass& c) {
      return c.clsid == entry.clsid;
    });
    // The ProgID is looked up as well, since a class can be gone from its category and still have
    // its own entries.
    if (!leftover && (listed || ProgId(entry.clsid))) {
      leftover = "unregistering left " + ClsidText(entry.clsid) + " in the registry";
    }
  }
  // Done even after a problem, because the checks that follow create the classes through the
  // registry.
  const CheckResult again = RunRegistration(path, true);
  if (!leftover && again.result != "pass") leftover = "registering again: " + again.detail;
  return leftover;
}

// The last line that is not empty, without its leading blanks.
std::string LastLine(const std::string& file) {
  // A file that cannot be opened gives no lines and so an empty text, which the caller accepts.
  std::ifstream in(file);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(' ');
    if (start != std::string::npos) last = line.substr(start);
  }
  return last;
}

// The class's checks, each run in a child; what the children left behind fails a check of
// its own, as a helper process that outlives its plug-in outlives the host's recording too.
class ClassChecks {
 public:
  // The body runs in the child, so what it changes in captured variables does not come back; only
  // the reported results do.
  void Run(const std::vector<std::string>& checks,
           const std::function<void(const ChildReport&)>& body,
           std::chrono::seconds callLimit = kCallLimit) {
    ChildRun run = RunInChild(checks, body, callLimit);
    m_results.insert(m_results.end(), run.results.begin(), run.results.end());
    // Keeps the first finding. Later checks that leave something behind do not replace it.
    if (m_leftBehind.empty()) m_leftBehind = run.leftBehind;
  }
  // Needs an earlier Run that gave a result. The next Run may move the vector's storage, so the
  // reference must not be kept across it.
  CheckResult& Last() { return m_results.back(); }
  // Adds the closing check to a copy, so the collected results stay as they are.
  std::vector<CheckResult> Results() const {
    std::vector<CheckResult> results = m_results;
    results.push_back(m_leftBehind.empty() ? CheckResult{kLeftBehindCheck, "pass", ""}
                                           : CheckResult{kLeftBehindCheck, "fail", m_leftBehind});
    return results;
  }

 private:
  static constexpr const char* kLeftBehindCheck = "no process left behind";
  std::vector<CheckResult> m_results;
  std::string m_leftBehind;
};

ClassReport ValidateClass(const RegisteredClass& entry, const CheckResult& registration,
                          const ValidateOptions& options, const Scratch& scratch) {
  const ClassUnderTest plugin{entry.clsid, entry.kind, scratch.PluginPath(),
                              KACPlgUtils::CreatePluginPath(scratch.PluginPath(), entry.clsid)};
  ClassChecks checks;
  checks.Run({"descriptions"}, [&](const ChildReport& child) { CheckDescriptions(plugin, child); });
  checks.Run(RecordingChecks(),
             [&](const ChildReport& child) { CheckRecording(plugin, options.seconds, child); });
  const std::string clsid = ClsidText(entry.clsid);
  const std::string out = scratch.Folder("recording-" + clsid);
  checks.Run(
      {"host recording"},
      [&](const ChildReport& child) { CheckHostRecording(plugin, options.seconds, out, child); },
      HostRecordingLimit(options.seconds));
  CheckResult& hostRecording = checks.Last();
  const std::string lastWords = LastLine(out + ".log");
  // An empty last line is found at position 0 of any text, so without a log nothing is added. A
  // last line the detail already contains is not repeated either.
  if (hostRecording.result == "fail" && hostRecording.detail.find(lastWords) == std::string::npos) {
    hostRecording.detail += " (" + lastWords + ")";
  }
  for (const std::string& check : MisuseChecks()) {
    // One Run for each name, so a misuse that brings down its process does not take the others
    // with it.
    checks.Run({check}, [&](const ChildReport& child) { CheckMisuse(plugin, check, child); });
  }
  // The registration result was made before any check ran and opens the list; the children's
  // results follow in the order of their runs.
  ClassReport report{clsid, entry.kind == PluginKind::kEvent ? "event" : "data", {registration}};
  const std::vector<CheckResult> results = checks.Results();
  report.checks.insert(report.checks.end(), results.begin(), results.end());
  return report;
}

// Registers, describes each class, tries unregistering and registering again, and only then runs
// the checks class by class. It throws for a file that is no server; other problems end up in the
// reports.
std::vector<ClassReport> ValidateServer(const std::string& path, const ValidateOptions& options,
                                        const Scratch& scratch) {
  const CheckResult registered = RunRegistration(path, true);
  if (registered.result == "refused") {
    throw CommandError("'" + path + "' is not a plug-in server: " + registered.detail);
  }
  const auto classes = RegisteredClasses();
  if (registered.result != "pass" || classes.empty()) {
    const std::string why = registered.result != "pass"
                                ? registered.detail
                                : "the server registered no class under either plug-in category";
    // One nameless report carries the failure, so that both printers and the exit status treat it
    // like any other.
    return {{"", "", {{"registration", "fail", why}}}};
  }
  std::vector<CheckResult> registrations;
  for (const RegisteredClass& entry : classes) {
    registrations.push_back(DescribeRegistration(entry, path));
  }
  // Unregistering concerns the whole server, so a leftover replaces the registration result of
  // every class. The checks still run afterwards.
  if (const auto leftover = UnregisterLeftovers(path, classes)) {
    for (CheckResult& registration : registrations)
      registration = {"registration", "fail", *leftover};
  }
  std::vector<ClassReport> reports;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    // registrations was filled in the order of classes, so the same index belongs to the same
    // class.
    reports.push_back(ValidateClass(classes[i], registrations[i], options, scratch));
  }
  return reports;
}

void PrintTable(const std::string& path, const std::vector<ClassReport>& reports) {
  std::cout << "Validating " << path << "\n";
  for (const ClassReport& report : reports) {
    std::cout << "\n"
              << (report.clsid.empty() ? "(no class)" : report.clsid)
              << (report.kind.empty() ? "" : " (" + report.kind + ")") << "\n";
    for (const CheckResult& check : report.checks) {
      // The widths pad but never cut: a name longer than 30 characters pushes its own row to the
      // right.
      std::cout << "  " << std::left << std::setw(30) << check.name << std::setw(6) << check.result
                << check.detail << "\n";
    }
  }
}

void PrintJson(const std::string& path, const std::vector<ClassReport>& reports) {
  nlohmann::json classes = nlohmann::json::array();
  for (const ClassReport& report : reports) {
    nlohmann::json checks = nlohmann::json::array();
    for (const CheckResult& check : report.checks) {
      checks.push_back({{"name", check.name}, {"result", check.result}, {"detail", check.detail}});
    }
    classes.push_back({{"clsid", report.clsid}, {"kind", report.kind}, {"checks", checks}});
  }
  std::cout << nlohmann::json{{"server", path}, {"classes", classes}}.dump(2) << "\n";
}

void Validate(const ValidateOptions& options) {
  const std::string path = ServerPath(options.server);
  // Made after the path was accepted, so a wrong argument creates no folder, and kept until the
  // end because the children work inside it.
  const Scratch scratch;
  const auto reports = ValidateServer(path, options, scratch);
  options.json ? PrintJson(path, reports) : PrintTable(path, reports);
  for (const ClassReport& report : reports) {
    for (const CheckResult& check : report.checks) {
      // Only a fail changes the exit status. Warnings are printed and leave it as it is.
      if (check.result == "fail") SetExitStatus(kExitLost);
    }
  }
}

}  // namespace

void AddValidateCommand(CLI::App& app) {
  // Held by the callback as well, since parsing and validation happen after this function has
  // returned.
  auto options = std::make_shared<ValidateOptions>();
  CLI::App* command = app.add_subcommand(
      "validate",
      "Check that a plug-in server keeps the contract, each check in a process of its own");
  command->add_option("SERVER", options->server, "The plug-in server (.so)")->required();
  command->add_flag("--json", options->json, "Print the results as JSON");
  command->add_option("--seconds", options->seconds, "Length of the test recording")
      ->check(SecondsWithin({.least = 0.1, .most = 3600}))
      ->capture_default_str();
  command->callback([options] { Validate(*options); });
}

}  // namespace lumplg
