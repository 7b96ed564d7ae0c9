// lumplg-surrogate: hosts one plug-in object for the host that started it. It creates the
// object in-process, serves each of the host's connections on a thread of its own (one per
// host thread, so a plug-in sees its calls on as many threads as in the host), and ends when
// its lifeline is cut: its proxy was released, or the host died.
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/general/string_util.h"
#include "platform/com_api.h"
#include "platform/surrogate_api.h"
#include "surrogate/generator_stub.h"
#include "surrogate/reply_blocks.h"
#include "surrogate/sanitized_build.h"

namespace {

using surrogate::Activation;

constexpr auto kReleaseLimit = std::chrono::seconds(5);

// A plug-in that leaks runs out of memory in its own process, at half of the machine's (or
// $LUMPLG_SURROGATE_MEMORY_MB), long before the machine does and the kernel picks a process to
// kill, which might be the host. Sanitizers reserve far more address space than they use, so
// their builds go without.
void LimitMemory() {
  if (surrogate::kSanitizedBuild) return;
  rlim_t bytes = 0;
  if (const char* setting = std::getenv("LUMPLG_SURROGATE_MEMORY_MB"); setting != nullptr) {
    bytes = static_cast<rlim_t>(std::strtoull(setting, nullptr, 10)) << 20;
  }
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (bytes == 0 && pages > 0 && pageSize > 0) {
    bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(pageSize) / 2;
  }
  if (bytes == 0) return;
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_DATA, &limit);
}

// No other process of the user may look into this one (its memory, its descriptors under
// /proc/<pid>/fd, among them the shared region's) before the plug-in's code runs here: what
// the host reads from the surrogate is the plug-in's alone. It leaves no core dump either.
void KeepOtherProcessesOut() { prctl(PR_SET_DUMPABLE, 0); }

bool ParseGuid(const char* text, GUID* guid) {
  unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
  const int read = std::sscanf(text, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3,
                               &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
  if (read != 11) return false;
  guid->Data1 = d1;
  guid->Data2 = static_cast<std::uint16_t>(d2);
  guid->Data3 = static_cast<std::uint16_t>(d3);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<std::uint8_t>(b[i]);
  return true;
}

std::string LastErrorText() {
  char16_t* text = nullptr;
  CoGetLastErrorText(&text);
  std::string utf8;
  for (const char16_t* c = text; c != nullptr && *c != u'\0'; ++c) {
    utf8 += *c < 0x80 ? static_cast<char>(*c) : '?';
  }
  CoTaskMemFree(text);
  return utf8;
}

void Activate(const CLSID& clsid, const IID& iid, Activation* activation) {
  void* object = nullptr;
  activation->hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &object);
  if (FAILED(activation->hr)) {
    activation->error = LastErrorText();
  } else if (iid == IID_IExternalEventGenerator) {
    activation->events = static_cast<IExternalEventGenerator*>(object);
  } else {
    activation->data = static_cast<IExternalDataGenerator*>(object);
  }
}

void Serve(int socket, const Activation* activation) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  try {
    auto io = kj::setupAsyncIo();
    auto stream =
        io.lowLevelProvider->wrapSocketFd(socket, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
    capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::SERVER,
                                      surrogate::WireOptions());
    auto rpc = capnp::makeRpcServer(network, kj::heap<surrogate::GeneratorStub>(*activation));
    network.onDisconnect().wait(io.waitScope);
  } catch (...) {
    // A connection that failed is the host's to notice; the others go on.
  }
  CoUninitialize();
}

// The object's last release comes after every call into it has returned, and it may run the
// destructor, which may hang as any call may; a call that still runs keeps the object.
void ReleaseWithin(const Activation& activation) {
  IExternalGenerator* generator = activation.Generator();
  if (generator == nullptr) return;
  if (!activation.Close(kReleaseLimit)) return;
  struct Done {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
  };
  auto state = std::make_shared<Done>();
  std::thread([generator, state] {
    generator->Release();
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->released.notify_one();
  }).detach();
  std::unique_lock lock(state->mutex);
  state->released.wait_for(lock, kReleaseLimit, [&] { return state->done; });
}

}  // namespace

int main(int argc, char** argv) {
  KeepOtherProcessesOut();
  CLSID clsid{};
  IID iid{};
  if (argc < 3 || argc > 4 || !ParseGuid(argv[1], &clsid) || !ParseGuid(argv[2], &iid) ||
      (iid != IID_IExternalEventGenerator && iid != IID_IExternalDataGenerator)) {
    std::fprintf(stderr,
                 "usage: lumplg-surrogate {CLSID} {IID} [SETTINGS_FOLDER]; started by the "
                 "platform\n");
    return 2;
  }
  LimitMemory();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Never destroyed: connection threads may still use it when the process ends.
  auto* activation = new Activation;
  if (argc == 4) activation->settingsFolder = kstringutil::FromUtf8(argv[3]);
  Activate(clsid, iid, activation);
  int socket = -1;
  HRESULT hr;
  while ((hr = CoAcceptHostConnection(&socket)) == S_OK) {
    std::thread(Serve, socket, activation).detach();
  }
  ReleaseWithin(*activation);
  // Threads still in a plug-in's call are not waited for.
  std::fflush(nullptr);
  _exit(hr == S_FALSE ? 0 : 1);
}
