// Without fork the entry runs in lumplg itself: a server that crashes or hangs in it takes
// lumplg along.
#include "cli_support.h"
#include "host/comutils/utils.h"
#include "host/general/guid.h"
#include "registry/service.h"
#include "server_registration.h"

namespace lumplg {
namespace {

void NoteTakeover(void* context, REFCLSID clsid, const char* previousServerPath) {
  static_cast<std::vector<std::string>*>(context)->push_back(
      "takes over " + Utf8(KCGenGUID(clsid).ToString()) + " from " + previousServerPath);
}

}  // namespace

RegistrationOutcome RunServerRegistration(const std::string& path, bool doRegister,
                                          std::chrono::seconds) {
  RegistrationOutcome outcome;
  const ComScope com;
  if (doRegister && !KACPlgService::Init()) {
    outcome.hr = REGDB_E_WRITEREGDB;
  } else {
    outcome.hr = doRegister ? CoRegisterServerEx(path.c_str(), &NoteTakeover, &outcome.takeovers)
                            : CoUnregisterServer(path.c_str());
  }
  outcome.reason = Utf8(KCCuUtils::GetLastErrorText());
  return outcome;
}

}  // namespace lumplg
