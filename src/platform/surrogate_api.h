// Out-of-process activation: a class may be created in a surrogate process of its own, one per
// object, and reached through a proxy that implements the same interface. The proxies and the
// surrogate program come with the build (libSurrogate.so, lumplg-surrogate); this header is
// the runtime's part: which classes go out of process, the time limits of calls, the record
// of surrogates that were lost, and the surrogate processes themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com_types.h"
#include "platform/export.h"

extern "C" {

// Whether this build has surrogates at all: 0 on Windows, where classes are only created in
// process, no class is marked, and the isolation and restart settings do not take.
PLATFORM_API boolean CoSurrogatesAvailable();

// Marks every class registered to the server at serverPath (absolute, as registered) to be
// created in a surrogate when the caller's context includes CLSCTX_LOCAL_SERVER, as an AppID's
// DllSurrogate entry does in COM; isolated 0 clears the mark. A class registered again keeps
// its server's mark.
PLATFORM_API HRESULT CoSetServerIsolated(const char* serverPath, boolean isolated);
// *isolated: whether the class's server is marked. REGDB_E_CLASSNOTREG for an unknown class.
PLATFORM_API HRESULT CoGetClassIsolated(REFCLSID clsid, boolean* isolated);
// A class that a plug-in agent on another machine serves, as an AppID's RemoteServerName names
// one in COM: created there when the caller's context includes CLSCTX_REMOTE_SERVER, and never
// on this machine. It is registered with its names and no server (its categories as any
// class's are); address: the agent's, HOST:PORT; fingerprint: of the certificate the agent must
// show. A class registered again to a server on this machine is no longer remote. E_NOTIMPL on
// Windows, which has no remote classes.
PLATFORM_API HRESULT CoRegisterRemoteClass(REFCLSID clsid, const char16_t* className,
                                           const char16_t* progId,
                                           const char16_t* versionIndependentProgId,
                                           const char* address, const char* fingerprint);
// *address and *fingerprint, allocated with CoTaskMemAlloc, of a remote class; both null for a
// class of this machine. REGDB_E_CLASSNOTREG for an unknown class.
PLATFORM_API HRESULT CoGetClassRemote(REFCLSID clsid, char** address, char** fingerprint);
// For this process: every class created with CLSCTX_LOCAL_SERVER in the context goes to a
// surrogate, marked or not.
PLATFORM_API void CoSetIsolateAll(boolean isolateAll);
PLATFORM_API boolean CoGetIsolateAll();

// For this process: a plug-in whose surrogate was lost is created again in a new one, told
// again what it had been told (mode, settings, notifications, start), and goes on; at most 3
// times per object.
PLATFORM_API void CoSetRestartAfterOutage(boolean restart);
PLATFORM_API boolean CoGetRestartAfterOutage();

// Time limits of calls through a proxy, per kind of call; 0 means no limit. A call that
// exceeds its limit ends the surrogate: it fails with RPC_E_TIMEOUT and every later call with
// RPC_E_DISCONNECTED.
enum CoCallKind : DWORD {
  CoCallKindPoll = 0,       // the workers' fetches: 10 s
  CoCallKindLifecycle = 1,  // descriptions, status, settings, notifications, start, stop: 10 s
  CoCallKindDialog = 2,     // a settings dialog, which waits for its user: no limit
  CoCallKindCreate = 3,     // starting the surrogate and creating the object there: 10 s
};
constexpr DWORD kCoCallKinds = 4;
PLATFORM_API void CoSetCallTimeLimit(DWORD kind, DWORD milliseconds);
PLATFORM_API DWORD CoGetCallTimeLimit(DWORD kind);

// Outages: each surrogate that died or was ended before its object was released, in the order
// they happened. time: microseconds since 1970-01-01 UTC; cause: for example "killed by signal
// 11 (SIGSEGV) in GetData", with "; restarted" or "; the restart failed: ..." after it when the
// process restarts lost plug-ins. The texts are valid during the visit only.
using CoOutageVisitor = void (*)(void* context, REFCLSID clsid, std::int64_t time,
                                 const char* cause);
PLATFORM_API void CoEnumOutages(CoOutageVisitor visitor, void* context);
// time: when the outage was seen, in microseconds since 1970-01-01 UTC.
PLATFORM_API void CoReportOutage(REFCLSID clsid, std::int64_t time, const char* cause);

// Clocks of plug-ins on other machines: each burst's winning probe, in the order measured.
// time: when, on this machine's clock, in microseconds since 1970-01-01 UTC; offset: the other
// machine's clock minus this one's; applied: the offset the proxy mapped that plug-in's times
// with just before this measurement (what the times were off by is offset - applied);
// roundTrip: the probe's round trip less the other machine's own time; all in microseconds.
// address: where the plug-in runs (HOST:PORT). The texts are valid during the visit only.
using CoClockVisitor = void (*)(void* context, REFCLSID clsid, const char* address,
                                std::int64_t time, std::int64_t offset, std::int64_t applied,
                                std::int64_t roundTrip);
PLATFORM_API void CoEnumClockMeasurements(CoClockVisitor visitor, void* context);
PLATFORM_API void CoReportClockMeasurement(REFCLSID clsid, const char* address, std::int64_t time,
                                           std::int64_t offset, std::int64_t applied,
                                           std::int64_t roundTrip);

// The surrogate processes, for the proxies. A surrogate gets a lifeline (it ends once the
// lifeline's other end closes: its proxy released it, or the host died, even by SIGKILL) and a
// listening socket that only its host reaches.
struct CoSurrogateProcess;
// Starts program with args (null-terminated, args[0] the program) in a new process.
PLATFORM_API HRESULT CoStartSurrogate(const char* program, const char* const* args,
                                      CoSurrogateProcess** process);
// A new connection to the surrogate, a stream socket, connected and checked to be the
// surrogate's own; the caller owns the descriptor.
PLATFORM_API HRESULT CoConnectSurrogate(CoSurrogateProcess* process, int* socket);
// Ends the surrogate at once (SIGKILL); later connections fail.
PLATFORM_API void CoKillSurrogate(CoSurrogateProcess* process);
// Waits up to milliseconds for the surrogate to end; S_OK with how it ended ("exited with
// status 1", "killed by signal 11 (SIGSEGV)") in *how, allocated with CoTaskMemAlloc, or
// S_FALSE when it still runs.
PLATFORM_API HRESULT CoWaitSurrogate(CoSurrogateProcess* process, DWORD milliseconds, char** how);
// Cuts the lifeline, so the surrogate releases its object and ends, and forgets the process:
// it is reaped, and killed if it does not end within seconds, in the background.
PLATFORM_API void CoReleaseSurrogate(CoSurrogateProcess* process);

// A region of memory that the host and its surrogate share, for replies too large to copy
// through the socket: of a fixed size, the most that one reply may carry, sealed so that it can
// neither grow nor shrink, and reachable by no other process (its owner's alone, held only by
// the surrogate, which no other process can look into; the host keeps a read-only mapping and
// no descriptor).
constexpr std::size_t kCoSurrogateRegionBytes = std::size_t{128} << 20;
// In the host: copies the region's first bytes into to, leaving none of its pages in the host's
// memory; E_INVALIDARG for more than the region holds. What it copies is what the surrogate last
// put there, for the call that replies in it.
PLATFORM_API HRESULT CoReadSurrogateRegion(CoSurrogateProcess* process, void* to,
                                           std::size_t bytes);
// In the surrogate: the region, writable, and its size.
PLATFORM_API HRESULT CoMapHostRegion(void** region, std::size_t* size);

// In the surrogate: the next connection of its host. S_OK with the descriptor, S_FALSE once
// the lifeline has ended (the surrogate should end), a failure when the surrogate was not
// started by CoStartSurrogate.
PLATFORM_API HRESULT CoAcceptHostConnection(int* socket);

}  // extern "C"
