// lumplg list: the installed plug-ins with what they report of themselves.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "plugin_lookup.h"

namespace lumplg {
namespace {

// Lists the installed plug-ins, optionally of one kind, as text or as a single JSON array. The
// parser fills these options, and the callback passes them to List, which fetches the plug-ins
// once and gives them to one of the two printers. Both ask OpenFailure about each plug-in, so one
// that cannot be opened is still listed, with the reason.
struct ListOptions {
  std::string kind;  // empty: both
  bool json = false;
};

std::vector<KACPlgPluginInfo> Installed(const std::string& kind) {
  if (kind == "events") return InstalledPlugins({Plg::ePluginTypeEventGenerator});
  if (kind == "data") return InstalledPlugins({Plg::ePluginTypeDataGenerator});
  // Reached with an empty kind only, as the option's check admits just "events" and "data".
  return InstalledPlugins();
}

nlohmann::json ToJson(const KACPlgPluginInfo& plugin) {
  nlohmann::json json = {
      {"kind", KindName(plugin.GetType())},        {"clsid", Utf8(plugin.GetClsid().ToString())},
      {"class_name", Utf8(plugin.GetClassName())}, {"display_name", Utf8(plugin.GetDisplayName())},
      {"company", Utf8(plugin.GetCompany())},      {"copyright", Utf8(plugin.GetCopyright())},
      {"version", Utf8(plugin.GetVersion())}};
  // The key is present only for a plug-in that cannot be opened; the text fields above stay in the
  // object either way, unlike in PrintText.
  if (const std::string failure = OpenFailure(plugin); !failure.empty()) json["error"] = failure;
  json["activation"] = ActivationName(plugin.GetClsid());
  return json;
}

void PrintText(const std::vector<KACPlgPluginInfo>& plugins) {
  if (plugins.empty()) {
    std::cout << "No plug-ins registered in " << RegistryPath() << "\n";
    return;
  }
  for (const KACPlgPluginInfo& plugin : plugins) {
    std::cout << KindName(plugin.GetType()) << "  " << Utf8(plugin.GetClsid().ToString()) << "  "
              << Utf8(plugin.GetClassName()) << "\n";
    // Its texts would be blank: what it could not tell, the platform can.
    if (const std::string failure = OpenFailure(plugin); !failure.empty()) {
      std::cout << "  cannot be opened: " << failure << "\n";
    } else {
      std::cout << "  display name: " << Utf8(plugin.GetDisplayName()) << "\n"
                << "  company:      " << Utf8(plugin.GetCompany()) << "\n"
                << "  copyright:    " << Utf8(plugin.GetCopyright()) << "\n"
                << "  version:      " << Utf8(plugin.GetVersion()) << "\n";
    }
    std::cout << "  activation:   " << ActivationName(plugin.GetClsid()) << "\n";
  }
}

void List(const ListOptions& options) {
  // Declared before the plug-ins, so that it is destroyed after them and covers every call made
  // while printing.
  const ComScope com;
  const std::vector<KACPlgPluginInfo> plugins = Installed(options.kind);
  if (!options.json) {
    PrintText(plugins);
    return;
  }
  // Made an array explicitly: a default json value is null, and without plug-ins the output must
  // still be "[]".
  nlohmann::json array = nlohmann::json::array();
  for (const KACPlgPluginInfo& plugin : plugins) array.push_back(ToJson(plugin));
  std::cout << array.dump(2) << "\n";
}

}  // namespace

void AddListCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand("list", "List the installed plug-ins");
  // Shared with the callback, which runs after this function has returned.
  auto options = std::make_shared<ListOptions>();
  command->add_option("--kind", options->kind, "Only plug-ins of this kind")
      ->check(CLI::IsMember({"events", "data"}));
  command->add_flag("--json", options->json, "Print one JSON array");
  AddRegistryOption(*command);
  command->callback([options] { List(*options); });
}

}  // namespace lumplg
