/*
 * Picks the user's editor command from the environment, provided StdioIsTerminal holds. VISUAL
 * wins over EDITOR, and a variable set to an empty string counts as unset.
 */
#include "plugins/common/editor.h"

#include <cstdlib>

#include "plugins/common/system_calls.h"

namespace lum_samples {
namespace {

std::optional<std::string> NonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> TerminalEditor() {
  if (!StdioIsTerminal()) return std::nullopt;
  if (auto visual = NonEmptyVariable("VISUAL")) return visual;
  return NonEmptyVariable("EDITOR");
}

}  // namespace lum_samples
