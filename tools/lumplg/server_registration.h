// DllRegisterServer and DllUnregisterServer of a server, run where the server's code cannot
// take lumplg along: in a child process with a time limit (in-process on Windows, which has no
// fork).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/com_api.h"

namespace lumplg {

struct RegistrationOutcome {
  HRESULT hr = E_FAIL;  // the entry's result, when it returned
  std::string reason;   // the platform's last error text after it
  // "takes over {CLSID} from /old/server.so", one per class that another server held.
  std::vector<std::string> takeovers;
  // How the entry failed to return ("killed by signal 11 (SIGSEGV) in DllRegisterServer", "no
  // answer from DllRegisterServer within 30 s"); empty when it returned.
  std::string noReturn;
  // Processes that the entry started and that outlived it (ended by then); empty when none.
  std::string leftBehind;
};

// The registry is the one that LUMPLG_REGISTRY names. Registering initialises the plug-in
// categories first: they belong to the host; a server only says it implements one.
RegistrationOutcome RunServerRegistration(const std::string& path, bool doRegister,
                                          std::chrono::seconds limit);

}  // namespace lumplg
