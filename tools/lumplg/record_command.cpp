// lumplg record: the command line of a recording.
#include <memory>
#include <sstream>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "platform/surrogate_api.h"
#include "recording.h"

namespace lumplg {
namespace {

// Bounds that catch a slip of the keyboard; inf records until a signal stops the recording.
constexpr double kLongestRecording = 30 * 24 * 3600.0;
// One day, 86400 s, the upper bound of both --wait-limit and --call-timeout.
constexpr double kLongestWait = 24 * 3600.0;

// Gives a platform limit in the form the help text needs. The platform counts in milliseconds and
// uses 0 for no limit, which must not be shown as "0 s". Dividing by 1000.0 keeps fractions: 1500
// ms becomes "1.5 s".
std::string Limit(DWORD kind) {
  const DWORD ms = CoGetCallTimeLimit(kind);
  if (ms == 0) return "no limit";
  std::ostringstream text;
  text << ms / 1000.0 << " s";
  return text.str();
}

// The platform's defaults, as they are before --call-timeout changes them.
std::string CallLimits() {
  std::ostringstream text;
  text << "Call time limits:\n"
       << "  in-process plug-in: one that does not return from a lifecycle call within\n"
       << "    --call-timeout (default " << kInProcessCallSeconds << " s) is left behind\n"
       << "  isolated plug-in: its proxy ends the surrogate of a call that takes longer than\n"
       << "    fetches " << Limit(CoCallKindPoll) << ", lifecycle calls "
       << Limit(CoCallKindLifecycle) << ", creation " << Limit(CoCallKindCreate)
       << ", settings dialog " << Limit(CoCallKindDialog) << ";\n"
       << "    --call-timeout S sets the fetches and lifecycle calls, and the host waits\n"
       << "    S + " << kProxyMarginSeconds << " s itself (at least " << kInProcessCallSeconds
       << " s), so that the proxy ends a hang first;\n"
       << "    with --restart it counts the proxy's limit twice: a restart has it again\n";
  return text.str();
}

}  // namespace

// CLI11 keeps references to the fields of options and writes to them when the command line is
// parsed, after this function has returned. The caller must therefore keep the object alive and in
// place until the command has run, as AddRecordCommand does through its shared pointer.
void AddSessionOptions(CLI::App& command, SessionConfig* options) {
  command
      .add_option("--coding-scheme", options->codingScheme,
                  "JSON coding scheme: {\"first_names\": {\"1\": \"Walk\"}, ...}")
      ->type_name("FILE");
  command.add_flag("--strict", options->strict,
                   "Do not add names that the coding scheme lacks; the names left out are told "
                   "as a problem");
  // capture_default_str copies the value that waitLimit holds at this moment into the help, so a
  // caller that wants another default must set it before calling. Zero is accepted here and means
  // no waiting for late data.
  command
      .add_option("--wait-limit", options->waitLimit,
                  "Seconds to wait after the stop for the last data")
      ->capture_default_str()
      ->check(SecondsWithin({.least = 0, .most = kLongestWait}));
  // The function runs only when the option is given, so callTimeout otherwise keeps what
  // SessionConfig starts with. Unlike --wait-limit, zero is refused, since a call needs some time
  // to return.
  command
      .add_option_function<double>(
          "--call-timeout", [options](double seconds) { options->callTimeout = seconds; },
          "Seconds a call into a plug-in may take (see the call time limits below)")
      ->type_name("S")
      ->check(SecondsWithin({.least = 0, .leastExcluded = true, .most = kLongestWait}));
  command.add_flag("--isolate", options->isolate,
                   "Run every plug-in in a surrogate process of its own: a crash or a hang is "
                   "an outage of that plug-in, and the recording goes on with the others");
  // This is not tied to --isolate on the command line, because a server registered with --isolated
  // has its plug-ins in surrogates without that flag.
  command.add_flag("--restart", options->restart,
                   "Create an isolated plug-in whose surrogate was lost again in a new one, tell "
                   "it again what it had been told (mode, settings, notifications, start), and "
                   "go on recording with it; at most 3 times per plug-in (refused when no plug-in "
                   "of the recording runs in a surrogate)");
  AddPluginPathOption(command, &options->pluginPath);
}

void AddRecordCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand(
      "record", "Record with the installed plug-ins (all of them unless --plugin names some)");
  // The options and the callback share this object, which has to outlive this function. Its
  // initial values are the defaults that the help shows.
  auto options = std::make_shared<SessionConfig>();
  // Zero is refused, and finite lengths end at 30 days, 2592000 s. Infinity is let through
  // separately, by the word that SecondsWithin is given for it.
  command
      ->add_option("--seconds", options->seconds,
                   "Length of the recording; inf records until Ctrl-C or another signal")
      ->capture_default_str()
      ->check(SecondsWithin({.least = 0,
                             .leastExcluded = true,
                             .most = kLongestRecording,
                             .infinity = "until stopped"}));
  command
      ->add_option("--out", options->out,
                   "Folder for the files (default: recording-YYYYmmdd-HHMMSS)")
      ->type_name("DIR");
  command->add_option("--plugin", options->plugins, "A plug-in to record with (CLSID or ProgID)")
      ->type_name("ID");
  command->add_option("--subject", options->labels.subject,
                      "Whom the recording is of, kept in recording.json; the BIDS export's "
                      "subject unless it is given another (letters and digits)");
  command->add_option("--task", options->labels.task,
                      "What the recording is of, kept as --subject is (letters and digits)");
  command->add_option("--session", options->labels.session,
                      "The study's session, kept as --subject is (letters and digits)");
  // The shared options are bound to the same object as the ones above, so Record receives a single
  // complete configuration.
  AddSessionOptions(*command, options.get());
  AddRegistryOption(*command);
  // CallLimits runs here, while the commands are being set up and before parsing. Record applies
  // the configuration to the platform only later, so the help shows the defaults even when
  // --call-timeout is on the same command line.
  command->footer(
      CallLimits() +
      "\nExit status:\n"
      "  0  complete: everything the plug-ins delivered is saved\n"
      "  1  refused or not started: nothing was recorded\n"
      "  2  stopped early by SIGINT, SIGTERM or SIGHUP; everything delivered until then is saved\n"
      "  3  recorded, but something was lost or failed (an outage of an isolated plug-in\n"
      "     among them); the reasons are printed and listed in recording.json (\"problems\",\n"
      "     \"outages\"); leftovers can be finished with 'lumplg recover DIR'");
  // Record may end the process itself when a plug-in call never returned, so code placed after it
  // is not certain to run. A RecordingError it throws leaves the callback without a status being
  // set here.
  command->callback([options] { SetExitStatus(Record(*options)); });
}

}  // namespace lumplg
