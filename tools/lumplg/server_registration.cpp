/*
 * Runs a server's registration entry in a child process and turns what the child reports into a
 * RegistrationOutcome. The child sends the HRESULT and error text as one result, and takeovers as
 * notes along the way.
 */
#include "server_registration.h"

#include "child_process.h"
#include "cli_support.h"
#include "host/comutils/utils.h"
#include "host/general/guid.h"
#include "registry/service.h"

namespace lumplg {
namespace {

void NoteTakeover(void* context, REFCLSID clsid, const char* previousServerPath) {
  // The callback is a plain function that cannot capture anything, so the report comes in through
  // context.
  static_cast<const ChildReport*>(context)->Note("takes over " + Utf8(KCGenGUID(clsid).ToString()) +
                                                 " from " + previousServerPath);
}

}  // namespace

RegistrationOutcome RunServerRegistration(const std::string& path, bool doRegister,
                                          std::chrono::seconds limit) {
  const std::string entry = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
  const ChildRun run = RunInChild(
      {"hr"},
      [&](const ChildReport& report) {
        const ComScope com;
        // Without the categories the entry is not called at all; the failure is reported as if it
        // were the entry's HRESULT.
        if (doRegister && !KACPlgService::Init()) {
          return report.Result(
              {"hr", std::to_string(REGDB_E_WRITEREGDB), Utf8(KCCuUtils::GetLastErrorText())});
        }
        // Announced before the call, so that a crash or timeout can be put down to this entry.
        report.Calling(entry);
        const HRESULT hr = doRegister ? CoRegisterServerEx(path.c_str(), &NoteTakeover,
                                                           const_cast<ChildReport*>(&report))
                                      : CoUnregisterServer(path.c_str());
        report.Result({"hr", std::to_string(hr), Utf8(KCCuUtils::GetLastErrorText())});
      },
      limit);
  RegistrationOutcome outcome;
  outcome.takeovers = run.notes;
  outcome.leftBehind = run.leftBehind;
  const CheckResult& result = run.results.front();
  // "fail" means that the entry did not return, and hr keeps its initial E_FAIL. An entry that
  // returns an error code takes the other branch: its number comes as decimal text, "0" for S_OK.
  if (result.result == "fail") {
    outcome.noReturn = result.detail;
  } else {
    outcome.hr = static_cast<HRESULT>(std::stol(result.result));
    outcome.reason = result.detail;
  }
  return outcome;
}

}  // namespace lumplg
