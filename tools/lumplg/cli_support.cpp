#include "cli_support.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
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
  if (input.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(input.c_str(), &end);
  if (end != input.c_str() + input.size()) return false;
  // Only a spelled-out inf is infinity; 1e400 overflows, and is out of range.
  if (std::isinf(value) && value > 0 && errno != ERANGE) return range.infinity != nullptr;
  // NaN fails both comparisons.
  const bool aboveLeast = range.leastExcluded ? value > range.least : value >= range.least;
  return aboveLeast && value <= range.most;
}

}  // namespace

void SetExitStatus(int status) { g_exitStatus = status; }
int GetExitStatus() { return g_exitStatus; }

ComScope::ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
ComScope::~ComScope() { CoUninitialize(); }

std::string Utf8(const std::u16string& text) { return kstringutil::ToUtf8(text); }
std::u16string Utf16(const std::string& text) { return kstringutil::FromUtf8(text); }

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string RegistryPath() {
  char16_t* path = nullptr;
  if (FAILED(CoGetRegistryPath(&path))) return "(unknown)";
  const std::unique_ptr<char16_t, decltype(&CoTaskMemFree)> owned(path, &CoTaskMemFree);
  return Utf8(path);
}

std::string CsvText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string ExactNumber(double value) {
  if (std::isnan(value)) return "NaN";
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string MicrosecondsText(std::int64_t us) {
  // As unsigned, so that the most negative value has a magnitude too.
  const std::uint64_t magnitude = us < 0 ? 0 - static_cast<std::uint64_t>(us) : us;
  std::string text = (us < 0 ? "-" : "") + std::to_string(magnitude / 1000000);
  std::string fraction = std::to_string(magnitude % 1000000);
  fraction.insert(0, 6 - fraction.size(), '0');
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return fraction.empty() ? text : text + "." + fraction;
}

std::int64_t SaturatedSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

CLI::Validator SecondsWithin(const SecondsRange& range) {
  const std::string allowed = Allowed(range);
  std::string description =
      (range.leastExcluded ? "(" : "[") + Number(range.least) + ", " + Number(range.most) + "]";
  if (range.infinity != nullptr) description += " or inf";
  return CLI::Validator(
      [range, allowed](std::string& input) {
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
  if (!option.empty()) return Utf16(std::filesystem::absolute(PathFromUtf8(option)).string());
  return Utf16(DefaultPluginBase().string());
}

}  // namespace lumplg
