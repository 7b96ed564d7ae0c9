// Makes the one fault of a faulty test server the default behaviour of its class 0, from the
// build: LUM_FAULT_BEHAVIOUR holds behaviour lines joined by '&' (a build list cannot hold ';').
#include <algorithm>
#include <string>

#include "plugins/test_server_control.h"

namespace {

int ConfigureFault() {
  std::string behaviour = LUM_FAULT_BEHAVIOUR;
  std::replace(behaviour.begin(), behaviour.end(), '&', '\n');
  return TestServerConfigure(0, behaviour.c_str());
}

[[maybe_unused]] const int kConfigured = ConfigureFault();

}  // namespace
