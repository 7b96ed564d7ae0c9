/*
 * Changes the process environment through POSIX calls; an empty string is set, nullopt removes.
 */
#include "support/environment.h"

#include <stdlib.h>

namespace lum_test {

void SetEnvironmentValue(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace lum_test
