// Classes that one test registers, with a server that does not exist, unregistered when it
// ends: on Windows the registry is the system's, shared by the test programs that run at the
// same time.
#pragma once

#include <string>
#include <vector>

#include "host/general/guid.h"
#include "platform/com_api.h"
#include "support/test_servers.h"

class TestClasses {
 public:
  TestClasses() = default;
  ~TestClasses() {
    for (const KCGenGUID& clsid : m_classes) CoUnregisterClassServer(clsid.AsGUID());
  }
  TestClasses(const TestClasses&) = delete;
  TestClasses& operator=(const TestClasses&) = delete;

  HRESULT Register(const KCGenGUID& clsid, const char16_t* name, const char16_t* progId,
                   const char16_t* independentProgId) {
    m_classes.push_back(clsid);
    const std::string server = lum_test::TestServerPath("nonexistent_server.so").string();
    return CoRegisterClassServer(clsid.AsGUID(), name, progId, independentProgId, server.c_str());
  }

 private:
  std::vector<KCGenGUID> m_classes;
};
