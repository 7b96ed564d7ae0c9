// What each test server gives the common code, which makes the server's exports from it.
#pragma once

#include <cstdint>

#include "platform/unknown.h"
#include "plugins/test_server_control.h"

namespace test_server {

extern const TestServerKind kServerKind;

// The factory of class index of the server's family; null when memory ran out.
IClassFactory* NewClassFactory(std::uint8_t index);

}  // namespace test_server
