#include <stdlib.h>

#include "support/environment.h"

namespace lum_test {

// The C runtime's copy of the environment, which getenv reads; an empty value removes.
void SetEnvironmentValue(const std::string& name, const std::optional<std::string>& value) {
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace lum_test
