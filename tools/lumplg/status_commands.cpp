// lumplg status / settings ID: one plug-in's status and its settings dialog.
#include <iostream>
#include <memory>

#include "cli_support.h"
#include "commands.h"
#include "data/data_generator_controller.h"
#include "registry/plugin_utils.h"
#include "registry/service.h"
#include "session/plugin_lookup.h"
#include "terminal.h"

namespace lumplg {
namespace {

// Filled by the command-line parser and read only when the subcommand's callback runs.
struct PluginOptions {
  std::string id;
  std::string pluginPath;
};

const char* StatusName(Plg::EStatus status) {
  switch (status) {
    case Plg::eStatusReady:
      return "ready";
    case Plg::eStatusNotReady:
      return "not ready";
    case Plg::eStatusUndefined:
      return "undefined";
    // Covers eStatusError and also a value outside the named ones, so that a number a plug-in made
    // up still prints as an error.
    default:
      return "error (the plug-in cannot be reached or did not answer)";
  }
}

// A data generator is asked through the controller, which gets only the base path and the CLSID.
// For the other type the steps are made here: open the wrapper, load the settings from the
// plug-in's own folder, then ask, so the answer comes after the stored settings were handed over.
Plg::EStatus StatusOf(const KACPlgPluginInfo& plugin, const std::u16string& pluginPath) {
  if (plugin.GetType() == Plg::ePluginTypeDataGenerator) {
    KACPlgExternalDataGeneratorController controller;
    controller.SetPluginPath(pluginPath);
    return controller.GetStatus(plugin.GetClsid());
  }
  const auto wrapper = KACPlgService().GetExternalEventGeneratorThread(plugin.GetClsid());
  if (!wrapper->IsValid()) return Plg::eStatusError;
  wrapper->LoadSettings(KACPlgUtils::CreatePluginPath(pluginPath, plugin.GetClsid()));
  return wrapper->GetStatus();
}

void Status(const PluginOptions& options) {
  const ComScope com;
  const KACPlgPluginInfo plugin = FindPlugin(InstalledPlugins(), options.id);
  const Plg::EStatus status = StatusOf(plugin, PluginPath(options.pluginPath));
  std::cout << PrintableText(Utf8(plugin.GetDisplayName())) << " "
            << Utf8(plugin.GetClsid().ToString()) << ": " << StatusName(status) << "\n";
  // Thrown after the line is printed, so the user sees the plug-in's name and CLSID as well as the
  // error.
  if (status == Plg::eStatusError) throw CommandError("no status from " + options.id, 2);
}

// The calls the data controller makes for a data generator's dialog, for either kind, made here
// because the controller's answer does not tell a cancelled dialog from a confirmed one.
template <typename Wrapper>
void ShowSettings(Wrapper& wrapper, const KACPlgPluginInfo& plugin, const PluginOptions& options) {
  if (!wrapper.IsValid()) throw CommandError(options.id + " cannot be opened");
  const std::u16string pluginPath = PluginPath(options.pluginPath);
  const std::string name = PrintableText(Utf8(plugin.GetDisplayName()));
  // Worked out before the dialog opens, since the failure messages and the success message all
  // name this folder.
  const std::string kept = Utf8(KACPlgUtils::MakePluginPath(pluginPath, plugin.GetClsid()));
  wrapper.SetMode(false);
  const std::u16string folder = KACPlgUtils::CreatePluginPath(pluginPath, plugin.GetClsid());
  wrapper.LoadSettings(folder);
  // A false answer leaves before SaveSettings, which is what makes the message's "nothing was
  // changed" hold.
  if (!wrapper.ShowSettingsDialog(true)) {
    throw CommandError("the settings dialog of " + name +
                       " was cancelled or could not be shown; nothing was changed in " + kept);
  }
  if (!wrapper.SaveSettings(folder)) {
    throw CommandError(name + " could not save the settings it was given in " + kept);
  }
  std::cout << "Settings of " << name << " are saved in " << kept << "\n";
}

void Settings(const PluginOptions& options) {
  // Declared first and so destroyed last: the service and the wrapper below are gone before the
  // COM scope ends.
  const ComScope com;
  const KACPlgPluginInfo plugin = FindPlugin(InstalledPlugins(), options.id);
  const KACPlgService service;
  if (plugin.GetType() == Plg::ePluginTypeDataGenerator) {
    // Both branches instantiate the same template. What the service returns lives until the end of
    // the full expression, so the reference stays valid for the whole dialog.
    ShowSettings(*service.GetExternalDataGeneratorThread(plugin.GetClsid()), plugin, options);
  } else {
    ShowSettings(*service.GetExternalEventGeneratorThread(plugin.GetClsid()), plugin, options);
  }
}

void AddPluginCommand(CLI::App& app, const char* name, const char* description,
                      void (*action)(const PluginOptions&)) {
  CLI::App* command = app.add_subcommand(name, description);
  // Shared because the parser writes into the options after this function has returned. The
  // callback's copy of the pointer keeps them alive until the action has read them.
  auto options = std::make_shared<PluginOptions>();
  command->add_option("ID", options->id, "The plug-in's CLSID ({...}) or ProgID")->required();
  AddPluginPathOption(*command, &options->pluginPath);
  AddRegistryOption(*command);
  command->callback([options, action] { action(*options); });
}

}  // namespace

void AddStatusCommands(CLI::App& app) {
  AddPluginCommand(app, "status", "Show a plug-in's status", &Status);
  AddPluginCommand(app, "settings", "Show a plug-in's settings dialog and save what it confirms",
                   &Settings);
}

}  // namespace lumplg
