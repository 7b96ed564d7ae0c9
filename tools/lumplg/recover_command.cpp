// lumplg recover DIR: finishes what a crash, a kill or a power cut left of a recording.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "recording/recovery.h"

namespace lumplg {
namespace {

namespace fs = std::filesystem;

// A recovery can both change files and fail at others, so the two flags are looked at separately
// and the missing items are listed in either case.
void Print(const fs::path& folder, const RecoveryResult& result) {
  if (result.changed) {
    std::cout << "Recovered " << folder.string() << "\n";
    // The pairs hold pointers, so the maps are not copied, and the word beside each serves as its
    // unit: a line reads like "  name: 120 events".
    for (const auto& [kind, counts] :
         {std::pair{"events", &result.events}, std::pair{"samples", &result.samples}}) {
      for (const auto& [file, count] : *counts) {
        std::cout << "  " << file << ": " << count << " " << kind << "\n";
      }
    }
  } else if (!result.failed) {
    // Said only when nothing changed and nothing failed; after a failure it would be misleading.
    std::cout << folder.string() << ": nothing to recover\n";
  }
  for (const std::string& what : result.missing) std::cout << "  missing: " << what << "\n";
}

}  // namespace

void AddRecoverCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand(
      "recover", "Finish the files of a recording that a crash, a kill or a power cut ended");
  auto folder = std::make_shared<std::string>();
  command->add_option("DIR", *folder, "The recording folder")->required();
  AddRegistryOption(*command);
  command->footer(
      "Exit status: 0 recovered (or nothing to recover), 1 refused (no folder, a live "
      "recording or another recover holds it, or recording.json is no regular file), 3 "
      "something could not be recovered (listed as missing)");
  command->callback([folder] {
    // The path is made absolute once, so that the recovery and the messages name the same folder.
    const fs::path path = fs::absolute(PathFromUtf8(*folder));
    const RecoveryResult result = RecoverRecording(path);
    Print(path, result);
    // A failure outweighs what was recovered: a partial recovery still gives kExitLost.
    SetExitStatus(result.failed ? kExitLost : kExitComplete);
  });
}

}  // namespace lumplg
