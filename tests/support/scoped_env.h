// Sets an environment variable for a test's lifetime and restores what it was. Only for the
// test's own thread while no other thread reads the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "support/environment.h"

namespace lum_test {

class ScopedEnv {
 public:
  // value nullopt unsets the variable.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::optional<std::string>& value) { SetEnvironmentValue(name_, value); }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace lum_test
