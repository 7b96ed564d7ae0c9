// lumplg list: the installed plug-ins with what they report of themselves.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "plugin_json.h"
#include "session/plugin_lookup.h"
#include "terminal.h"

namespace lumplg {
namespace {

// Filled by CLI11 while it parses and read by List afterwards, so the defaults here are what a
// bare `list` uses: both kinds, as text.
struct ListOptions {
  std::string kind;  // empty: both
  bool json = false;
};

// Whatever is neither of the two spellings, the empty default included, falls through to both
// kinds. The check on --kind is what keeps a mistyped kind from listing everything.
std::vector<KACPlgPluginInfo> Installed(const std::string& kind) {
  if (kind == "events") return InstalledPlugins({Plg::ePluginTypeEventGenerator});
  if (kind == "data") return InstalledPlugins({Plg::ePluginTypeDataGenerator});
  return InstalledPlugins();
}

// What the plug-in and its registration say comes to a terminal without control characters.
void PrintField(const char* label, const std::string& text) {
  std::cout << "  " << label << PrintableText(text) << "\n";
}

void PrintText(const std::vector<KACPlgPluginInfo>& plugins) {
  if (plugins.empty()) {
    std::cout << "No plug-ins registered in " << RegistryPath() << "\n";
    return;
  }
  for (const KACPlgPluginInfo& plugin : plugins) {
    // Kind, CLSID and class name are printed before the plug-in is asked whether it opens, so that
    // a broken one can still be identified.
    std::cout << KindName(plugin.GetType()) << "  " << Utf8(plugin.GetClsid().ToString()) << "  "
              << PrintableText(Utf8(plugin.GetClassName())) << "\n";
    // Its texts would be blank: what it could not tell, the platform can.
    if (const std::string failure = OpenFailure(plugin); !failure.empty()) {
      PrintField("cannot be opened: ", failure);
    } else {
      PrintField("display name: ", Utf8(plugin.GetDisplayName()));
      PrintField("company:      ", Utf8(plugin.GetCompany()));
      PrintField("copyright:    ", Utf8(plugin.GetCopyright()));
      PrintField("version:      ", Utf8(plugin.GetVersion()));
    }
    // Looked up by CLSID alone, hence also printed for a plug-in that cannot be opened.
    PrintField("activation:   ", ActivationName(plugin.GetClsid()));
    const std::string progId = ProgIdOf(plugin.GetClsid());
    PrintField("ProgID:       ", progId.empty() ? "none (name it by its CLSID)" : progId);
  }
}

void List(const ListOptions& options) {
  // Declared first and so destroyed last: it outlives the plug-in list and the queries made while
  // printing.
  const ComScope com;
  const std::vector<KACPlgPluginInfo> plugins = Installed(options.kind);
  if (!options.json) {
    PrintText(plugins);
    return;
  }
  // An explicit array, because a default-constructed json is null: with no plug-ins the output
  // must be [] and not null.
  nlohmann::json array = nlohmann::json::array();
  for (const KACPlgPluginInfo& plugin : plugins) array.push_back(PluginJson(plugin));
  std::cout << array.dump(2) << "\n";
}

}  // namespace

// The keys are the same for every plug-in except "error". A missing ProgID becomes null, not an
// empty string, so a reader need not treat "" as a special case.
nlohmann::json PluginJson(const KACPlgPluginInfo& plugin) {
  const std::string progId = ProgIdOf(plugin.GetClsid());
  nlohmann::json json = {
      {"kind", KindName(plugin.GetType())},
      {"clsid", Utf8(plugin.GetClsid().ToString())},
      {"class_name", Utf8(plugin.GetClassName())},
      {"display_name", Utf8(plugin.GetDisplayName())},
      {"company", Utf8(plugin.GetCompany())},
      {"copyright", Utf8(plugin.GetCopyright())},
      {"version", Utf8(plugin.GetVersion())},
      {"progid", progId.empty() ? nlohmann::json(nullptr) : nlohmann::json(progId)}};
  // Present only on failure, so a reader can test for the key itself; the text fields above stay
  // in place even then.
  if (const std::string failure = OpenFailure(plugin); !failure.empty()) json["error"] = failure;
  json["activation"] = ActivationName(plugin.GetClsid());
  return json;
}

void AddListCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand("list", "List the installed plug-ins");
  // Shared because parsing happens after this function has returned: CLI11 writes through
  // references into the object, and the callback's copy of the pointer keeps it alive.
  auto options = std::make_shared<ListOptions>();
  command->add_option("--kind", options->kind, "Only plug-ins of this kind")
      ->check(CLI::IsMember({"events", "data"}));
  command->add_flag("--json", options->json, "Print one JSON array");
  AddRegistryOption(*command);
  command->callback([options] { List(*options); });
}

}  // namespace lumplg
