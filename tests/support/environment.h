// Setting the process's environment in tests: environment.cpp, or its Windows twin, as CMake
// chooses.
#pragma once

#include <optional>
#include <string>

namespace lum_test {

// value nullopt removes the variable. Only while no other thread reads the environment.
void SetEnvironmentValue(const std::string& name, const std::optional<std::string>& value);

}  // namespace lum_test
