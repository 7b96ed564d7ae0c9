// No agent can be reached from this build yet: the host says so rather than failing to link.
#include "remote/agent_client.h"

namespace remote {

namespace {

constexpr const char* kUnbuilt = "this build cannot reach plug-in agents";

}  // namespace

HRESULT DescribeClass(const AgentPeer&, const std::string&, DWORD, RemoteClass*,
                      std::string* error) {
  *error = kUnbuilt;
  return E_NOTIMPL;
}

HRESULT RemoteObject::Create(const AgentPeer&, REFCLSID, REFIID, DWORD,
                             std::unique_ptr<RemoteObject>*, std::string* error) {
  *error = kUnbuilt;
  return E_NOTIMPL;
}

}  // namespace remote
