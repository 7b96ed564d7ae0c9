/*
 * Gives the commands one way to end, to check options given in seconds and to find the plug-ins'
 * folder. The status of a command that throws nothing is kept in one global, while ExitCodeOf
 * turns a thrown RecordingError into a code. SecondsWithin joins the helpers: IsWithin judges the
 * input, and Allowed and Echoed word the refusal.
 */
#include "cli_support.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>

#include "host/general/string_util.h"
#include "platform/com_api.h"

namespace lumplg {

namespace {

int g_exitStatus = kExitComplete;

// Longer inputs are cut when a message repeats them: a pasted 300-digit number helps no one.
constexpr std::size_t kEchoedLength = 24;

// A 300-digit input gives its first 21 characters and "...", 24 in all.
std::string Echoed(const std::string& input) {
  if (input.size() <= kEchoedLength) return input;
  return input.substr(0, kEchoedLength - 3) + "...";
}

std::string Number(double value) {
  std::ostringstream text;
  text << std::setprecision(10) << value;
  return text.str();
}

std::string Allowed(const SecondsRange& range) {
  std::string text = (range.leastExcluded ? "greater than " : "at least ") + Number(range.least) +
                     " and at most " + Number(range.most);
  if (range.infinity != nullptr) text += ", or inf (" + std::string(range.infinity) + ")";
  return text;
}

bool IsWithin(const SecondsRange& range, const std::string& input) {
  // strtod would stop at the start of an empty input, which is also its end, and the empty text
  // would pass as 0.
  if (input.empty()) return false;
  char* end = nullptr;
  // strtod sets errno only on failure, so a stale ERANGE would make a spelled-out inf look like an
  // overflow.
  errno = 0;
  const double value = std::strtod(input.c_str(), &end);
  // The whole input must be the number: "5s" stops at the s and is refused.
  if (end != input.c_str() + input.size()) return false;
  // Only a spelled-out inf is infinity; 1e400 overflows, and is out of range.
  if (std::isinf(value) && value > 0 && errno != ERANGE) return range.infinity != nullptr;
  // NaN fails both comparisons.
  const bool aboveLeast = range.leastExcluded ? value > range.least : value >= range.least;
  return aboveLeast && value <= range.most;
}

}  // namespace

void SetExitStatus(int status) { g_exitStatus = status; }

void TellReadFailure(const std::string& message) {
  // What was shown so far comes before the failure, also when both go to one place.
  std::cout.flush();
  std::cerr << "lumplg: " << message << std::endl;
}

int ExitCodeOf(const RecordingError& error) {
  const auto* command = dynamic_cast<const CommandError*>(&error);
  return command != nullptr ? command->ExitCode() : kExitRefused;
}
int GetExitStatus() { return g_exitStatus; }

ComScope::ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
ComScope::~ComScope() { CoUninitialize(); }

CLI::Validator SecondsWithin(const SecondsRange& range) {
  // The validator outlives this call and so holds copies; the copied range still points to the
  // caller's infinity text, which must live as long.
  const std::string allowed = Allowed(range);
  std::string description =
      (range.leastExcluded ? "(" : "[") + Number(range.least) + ", " + Number(range.most) + "]";
  if (range.infinity != nullptr) description += " or inf";
  return CLI::Validator(
      [range, allowed](std::string& input) {
        // CLI11 takes an empty string as success and other text as the error.
        if (IsWithin(range, input)) return std::string();
        return Echoed(input) + " is not a number of seconds " + allowed;
      },
      description);
}

void AddPluginPathOption(CLI::App& command, std::string* pluginPath) {
  command
      .add_option("--plugin-path", *pluginPath,
                  "Base folder of the plug-ins' data folders (default: plugins beside the "
                  "registry)")
      ->type_name("DIR");
}

std::u16string PluginPath(const std::string& option) {
  // A relative folder is resolved against the working directory at the time of the call.
  if (!option.empty()) return Utf16(std::filesystem::absolute(PathFromUtf8(option)).string());
  return Utf16(DefaultPluginBase().string());
}

}  // namespace lumplg
