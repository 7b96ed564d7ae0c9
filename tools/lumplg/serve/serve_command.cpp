// lumplg serve: the command line of the recorder that other programs drive.
#include <memory>

#include "cli_support.h"
#include "commands.h"
#include "control_server.h"
#include "recording.h"

namespace lumplg {

// Only declares the options; CLI11 fills them in while it parses, after this function has
// returned, and then runs the callback.
void AddServeCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand(
      "serve", "Wait for requests over HTTP that start and stop recordings and add markers");
  // The options are bound to these fields by reference, so the struct must outlive this function:
  // the callback's copy of the pointer keeps it alive. A local struct would be gone before parsing
  // writes to it.
  auto options = std::make_shared<ServeOptions>();
  // capture_default_str shows the field's present value in the help, so the default there is
  // whatever ServeOptions starts with.
  command
      ->add_option("--listen", options->listen,
                   "HOST:PORT (a loopback address unless --tls-cert is given), or unix:PATH for a "
                   "local socket")
      ->capture_default_str();
  command->add_option("--out-root", options->outRoot, "Folder that the recordings go into")
      ->capture_default_str()
      ->type_name("DIR");
  command
      ->add_option("--token-file", options->tokenFile,
                   "File for the access token, readable by you alone (default: "
                   "lumplg-serve.token beside the registry)")
      ->type_name("FILE");
  command
      ->add_option("--tls-cert", options->tlsCert,
                   "Serve HTTPS with this certificate (PEM, chain allowed); needed for an "
                   "address that other machines can reach")
      ->type_name("FILE");
  command->add_option("--tls-key", options->tlsKey, "The certificate's private key (PEM)")
      ->type_name("FILE");
  AddSessionOptions(*command, &options->session);
  AddRegistryOption(*command);
  // The statuses are promised here but come from Serve: keep the text in step with it.
  command->footer(
      "Every request needs the header Authorization: Bearer TOKEN, with the token of the token "
      "file, made anew at every start.\n"
      "\nExit status (after SIGINT, SIGTERM or SIGHUP, which stop and save a running "
      "recording):\n"
      "  0  no recording ran, or the one stopped saved everything\n"
      "  1  refused to serve (the address, the out root, the token file)\n"
      "  2  a signal stopped the recording; everything delivered until then is saved\n"
      "  3  that recording lost something; see its recording.json");
  // A CLI11 callback returns nothing, so the status is handed on through SetExitStatus.
  command->callback([options] { SetExitStatus(Serve(*options)); });
}

}  // namespace lumplg
