// The surrogate runtime's settings, on a build without surrogates: every class is created in
// process, so nothing is marked or remote, nothing goes out of process and no surrogate is
// ever lost.
#include <array>
#include <atomic>

#include "platform/surrogate_api.h"

namespace {

// Kept for what the callers show; no proxy applies them here.
std::array<std::atomic<DWORD>, kCoCallKinds> g_limits{10000, 10000, 0, 10000};

}  // namespace

boolean CoSurrogatesAvailable() { return 0; }

HRESULT CoSetServerIsolated(const char* serverPath, boolean isolated) {
  if (serverPath == nullptr) return E_POINTER;
  return isolated ? E_NOTIMPL : S_OK;
}

HRESULT CoGetClassIsolated(REFCLSID, boolean* isolated) {
  if (isolated == nullptr) return E_POINTER;
  *isolated = 0;
  return S_OK;
}

HRESULT CoRegisterRemoteClass(REFCLSID, const char16_t*, const char16_t*, const char16_t*,
                              const char*, const char*) {
  return E_NOTIMPL;
}

HRESULT CoGetClassRemote(REFCLSID, char** address, char** fingerprint) {
  if (address == nullptr || fingerprint == nullptr) return E_POINTER;
  *address = nullptr;
  *fingerprint = nullptr;
  return S_OK;
}

void CoSetIsolateAll(boolean) {}

boolean CoGetIsolateAll() { return 0; }

void CoSetRestartAfterOutage(boolean) {}

boolean CoGetRestartAfterOutage() { return 0; }

void CoSetCallTimeLimit(DWORD kind, DWORD milliseconds) {
  if (kind < kCoCallKinds) g_limits[kind].store(milliseconds);
}

DWORD CoGetCallTimeLimit(DWORD kind) { return kind < kCoCallKinds ? g_limits[kind].load() : 0; }

void CoEnumOutages(CoOutageVisitor, void*) {}

void CoEnumClockMeasurements(CoClockVisitor, void*) {}

void CoReportClockMeasurement(REFCLSID, const char*, std::int64_t, std::int64_t, std::int64_t,
                              std::int64_t) {}
