// The runtime's part of out-of-process activation: which classes go out, the time limits of
// calls, the outage log, and the surrogate processes with their lifelines and sockets.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com_api.h"
#include "platform/last_error.h"
#include "platform/surrogate_api.h"

extern char** environ;

namespace {

using platform_internal::Failure;
using platform_internal::ReportingCall;

// The descriptors a surrogate finds its lifeline and its listening socket at.
constexpr int kLifelineFd = 3;
constexpr int kListenFd = 4;
constexpr int kRegionFd = 5;
constexpr const char* kChannelVariable = "LUMPLG_SURROGATE_CHANNEL";
constexpr int kReapSeconds = 5;

std::atomic<bool> g_isolateAll{false};
std::atomic<bool> g_restart{false};
std::array<std::atomic<DWORD>, kCoCallKinds> g_limits{10000, 10000, 0, 10000};

struct Outage {
  CLSID clsid;
  std::int64_t time;
  std::string cause;
};
std::mutex g_outageMutex;
std::vector<Outage>* g_outages = new std::vector<Outage>;  // (g_outageMutex) never destroyed

struct ClockMeasurement {
  CLSID clsid;
  std::string address;
  std::int64_t time, offset, applied, roundTrip;
};
std::mutex g_clockMutex;
// (g_clockMutex) never destroyed
std::vector<ClockMeasurement>* g_clocks = new std::vector<ClockMeasurement>;

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A name in the abstract namespace: nothing on disk to clean up after a killed host.
sockaddr_un AbstractAddress(const std::string& name, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

std::string UniqueName() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return "lumplugin-surrogate-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(random()) + std::to_string(random());
}

// Above the three standard descriptors and the two places the child's are put, so that
// putting them there never meets one of them.
int MovedHigh(int fd) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

pid_t PeerPid(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
  return credentials.pid;
}

std::string HowItEnded(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = sigabbrev_np(signal);
    return "killed by signal " + std::to_string(signal) +
           (name != nullptr ? " (SIG" + std::string(name) + ")" : "");
  }
  return "ended with status " + std::to_string(status);
}

// Waits for the child to end; true with its status once it did.
bool WaitForChild(pid_t pid, std::chrono::milliseconds limit, int* status) {
  const Descriptor pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const pid_t ended = waitpid(pid, status, WNOHANG);
    if (ended == pid) return true;
    if (ended < 0 && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd.Get() >= 0) {
      pollfd ready{pidfd.Get(), POLLIN, 0};
      poll(&ready, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> variables;
  const std::string prefix = std::string(kChannelVariable) + "=";
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, prefix.c_str(), prefix.size()) != 0) variables.push_back(*variable);
  }
  variables.push_back(prefix + std::to_string(kLifelineFd) + "," + std::to_string(kListenFd));
  return variables;
}

// A shared mapping of the whole region, for as long as it lives.
class RegionMapping {
 public:
  RegionMapping() = default;
  RegionMapping(const RegionMapping&) = delete;
  RegionMapping& operator=(const RegionMapping&) = delete;
  ~RegionMapping() {
    if (address_ != nullptr) munmap(address_, size_);
  }

  // False when the descriptor's region cannot be mapped.
  bool Map(int fd, int protection) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_size <= 0) return false;
    const auto size = static_cast<std::size_t>(status.st_size);
    void* address = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return false;
    address_ = static_cast<std::byte*>(address);
    size_ = size;
    return true;
  }

  std::byte* Address() const { return address_; }
  std::size_t Size() const { return size_; }

 private:
  std::byte* address_ = nullptr;
  std::size_t size_ = 0;
};

// The region of a new surrogate: its owner's alone, of its fixed size and sealed at that, so
// that a hostile surrogate can neither cut pages away under the host's copy nor grow it for
// the host to take more than a reply.
int MakeRegion() {
  Descriptor region(
      MovedHigh(memfd_create("lumplugin-surrogate-region", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (region.Get() < 0 || fchmod(region.Get(), S_IRUSR | S_IWUSR) != 0 ||
      ftruncate(region.Get(), static_cast<off_t>(kCoSurrogateRegionBytes)) != 0 ||
      fcntl(region.Get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return -1;
  }
  return region.Release();
}

}  // namespace

struct CoSurrogateProcess {
  pid_t pid = -1;
  std::string name;  // of the listening socket
  Descriptor lifeline;
  RegionMapping region;  // read-only; the host keeps no descriptor of it
  std::mutex waitMutex;  // one waiter at a time, so the status reaches the one that reaps
  std::mutex mutex;
  bool ended = false;  // (mutex) reaped: its pid may belong to another process now
  std::string how;     // (mutex) once ended
};

namespace {

HRESULT Spawn(const char* program, const char* const* args, int lifeline, int listener, int region,
              pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, lifeline, kLifelineFd);
  posix_spawn_file_actions_adddup2(&actions, listener, kListenFd);
  posix_spawn_file_actions_adddup2(&actions, region, kRegionFd);
  // What a plug-in prints is for people, never part of its host's output.
  if (fcntl(STDERR_FILENO, F_GETFD) >= 0) {
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // A group of its own: the terminal's Ctrl-C is the host's to handle, and the host stops its
  // plug-ins in order; the surrogate ends with its lifeline.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  const std::vector<std::string> variables = ChildEnvironment();
  std::vector<char*> environment;
  for (const std::string& variable : variables) {
    environment.push_back(const_cast<char*>(variable.c_str()));
  }
  environment.push_back(nullptr);
  const int error = posix_spawn(pid, program, &actions, &attributes, const_cast<char* const*>(args),
                                environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return Failure(CO_E_SERVER_EXEC_FAILURE,
                   std::string("cannot start ") + program + ": " + std::strerror(error));
  }
  return S_OK;
}

void Reap(CoSurrogateProcess* process, std::chrono::milliseconds limit) {
  std::lock_guard waiting(process->waitMutex);
  {
    std::lock_guard lock(process->mutex);
    if (process->ended) return;
  }
  int status = 0;
  if (!WaitForChild(process->pid, limit, &status)) return;
  std::lock_guard lock(process->mutex);
  process->ended = true;
  process->how = HowItEnded(status);
}

bool HasEnded(CoSurrogateProcess* process) {
  Reap(process, std::chrono::milliseconds(0));
  std::lock_guard lock(process->mutex);
  return process->ended;
}

// Released surrogates, reaped by one thread of the process rather than one thread each: each
// has kReapSeconds to end once its lifeline is cut, and is killed after that.
class Reaper {
 public:
  void Add(CoSurrogateProcess* process) {
    std::lock_guard lock(m_mutex);
    m_released.push_back({process, Clock::now() + std::chrono::seconds(kReapSeconds)});
    if (!m_running) {
      m_running = true;
      std::thread([this] { Run(); }).detach();
    }
    m_added.notify_one();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Released {
    CoSurrogateProcess* process;
    Clock::time_point deadline;
  };

  [[noreturn]] void Run() {
    std::unique_lock lock(m_mutex);
    while (true) {
      m_added.wait(lock, [this] { return !m_released.empty(); });
      std::vector<Released> released = std::move(m_released);
      m_released.clear();
      lock.unlock();
      std::vector<Released> left;
      for (const Released& entry : released) {
        if (HasEnded(entry.process)) {
          delete entry.process;
          continue;
        }
        if (Clock::now() > entry.deadline) CoKillSurrogate(entry.process);
        left.push_back(entry);
      }
      lock.lock();
      m_released.insert(m_released.end(), left.begin(), left.end());
      // Surrogates end within milliseconds of their lifeline; a short look-again suffices.
      if (!left.empty()) m_added.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_added;
  std::vector<Released> m_released;  // (m_mutex)
  bool m_running = false;            // (m_mutex)
};

Reaper& TheReaper() {
  static Reaper* reaper = new Reaper;  // never destroyed: its thread runs until the process ends
  return *reaper;
}

}  // namespace

extern "C" {

boolean CoSurrogatesAvailable() { return 1; }

void CoSetIsolateAll(boolean isolateAll) { g_isolateAll.store(isolateAll != 0); }

boolean CoGetIsolateAll() { return g_isolateAll.load() ? 1 : 0; }

void CoSetRestartAfterOutage(boolean restart) { g_restart.store(restart != 0); }

boolean CoGetRestartAfterOutage() { return g_restart.load() ? 1 : 0; }

void CoSetCallTimeLimit(DWORD kind, DWORD milliseconds) {
  if (kind < kCoCallKinds) g_limits[kind].store(milliseconds);
}

DWORD CoGetCallTimeLimit(DWORD kind) { return kind < kCoCallKinds ? g_limits[kind].load() : 0; }

void CoReportOutage(REFCLSID clsid, std::int64_t time, const char* cause) {
  std::lock_guard lock(g_outageMutex);
  g_outages->push_back({clsid, time, cause != nullptr ? cause : ""});
}

void CoEnumOutages(CoOutageVisitor visitor, void* context) {
  std::vector<Outage> outages;
  {
    std::lock_guard lock(g_outageMutex);
    outages = *g_outages;
  }
  for (const Outage& outage : outages) {
    visitor(context, outage.clsid, outage.time, outage.cause.c_str());
  }
}

void CoReportClockMeasurement(REFCLSID clsid, const char* address, std::int64_t time,
                              std::int64_t offset, std::int64_t applied, std::int64_t roundTrip) {
  std::lock_guard lock(g_clockMutex);
  g_clocks->push_back({clsid, address != nullptr ? address : "", time, offset, applied, roundTrip});
}

void CoEnumClockMeasurements(CoClockVisitor visitor, void* context) {
  std::vector<ClockMeasurement> measurements;
  {
    std::lock_guard lock(g_clockMutex);
    measurements = *g_clocks;
  }
  for (const ClockMeasurement& m : measurements) {
    visitor(context, m.clsid, m.address.c_str(), m.time, m.offset, m.applied, m.roundTrip);
  }
}

HRESULT CoStartSurrogate(const char* program, const char* const* args,
                         CoSurrogateProcess** process) {
  return ReportingCall([&] {
    if (program == nullptr || args == nullptr || process == nullptr) {
      return Failure(E_POINTER, "no program, arguments or place for the process given");
    }
    *process = nullptr;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return Failure(E_FAIL, SystemError("pipe"));
    Descriptor lifelineRead(MovedHigh(pipeEnds[0]));
    Descriptor lifelineWrite(pipeEnds[1]);
    Descriptor listener(MovedHigh(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    const std::string name = UniqueName();
    socklen_t length = 0;
    const sockaddr_un address = AbstractAddress(name, &length);
    if (listener.Get() < 0 || lifelineRead.Get() < 0 ||
        bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(listener.Get(), 16) != 0) {
      return Failure(E_FAIL, SystemError("cannot make the surrogate's socket"));
    }
    // Only this process and the surrogate hold the region: the host maps it and closes its
    // descriptor, and the surrogate makes itself unreachable through /proc.
    Descriptor region(MakeRegion());
    auto made = std::make_unique<CoSurrogateProcess>();
    if (region.Get() < 0 || !made->region.Map(region.Get(), PROT_READ)) {
      return Failure(E_FAIL, SystemError("cannot make the surrogate's shared region"));
    }
    pid_t pid = -1;
    if (const HRESULT hr =
            Spawn(program, args, lifelineRead.Get(), listener.Get(), region.Get(), &pid);
        FAILED(hr)) {
      return hr;
    }
    made->pid = pid;
    made->name = name;
    made->lifeline.Reset(lifelineWrite.Release());
    *process = made.release();
    return S_OK;
  });
}

HRESULT CoConnectSurrogate(CoSurrogateProcess* process, int* socketFd) {
  return ReportingCall([&] {
    if (process == nullptr || socketFd == nullptr) return Failure(E_POINTER, "no process given");
    *socketFd = -1;
    Descriptor connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const sockaddr_un address = AbstractAddress(process->name, &length);
    if (connection.Get() < 0 ||
        connect(connection.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      return Failure(RPC_E_DISCONNECTED, SystemError("cannot reach the surrogate"));
    }
    // The listening socket is the one this process made and only its surrogate holds; once
    // the surrogate is gone another process could take the name.
    if (PeerPid(connection.Get()) != getpid()) {
      return Failure(RPC_E_DISCONNECTED, "the surrogate's address is held by another process");
    }
    *socketFd = connection.Release();
    return S_OK;
  });
}

void CoKillSurrogate(CoSurrogateProcess* process) {
  if (process == nullptr) return;
  std::lock_guard lock(process->mutex);
  if (!process->ended) kill(process->pid, SIGKILL);
}

HRESULT CoWaitSurrogate(CoSurrogateProcess* process, DWORD milliseconds, char** how) {
  if (process == nullptr || how == nullptr) return E_POINTER;
  *how = nullptr;
  Reap(process, std::chrono::milliseconds(milliseconds));
  std::lock_guard lock(process->mutex);
  if (!process->ended) return S_FALSE;
  *how = static_cast<char*>(CoTaskMemAlloc(process->how.size() + 1));
  if (*how == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*how, process->how.c_str(), process->how.size() + 1);
  return S_OK;
}

void CoReleaseSurrogate(CoSurrogateProcess* process) {
  if (process == nullptr) return;
  process->lifeline.Reset();
  TheReaper().Add(process);
}

HRESULT CoReadSurrogateRegion(CoSurrogateProcess* process, void* to, std::size_t bytes) {
  if (process == nullptr || (to == nullptr && bytes > 0)) return E_POINTER;
  const RegionMapping& region = process->region;
  if (bytes > region.Size()) return E_INVALIDARG;
  // A piece's pages leave the host once copied, so a reply is in its memory once, not twice.
  constexpr std::size_t kPieceBytes = std::size_t{4} << 20;
  for (std::size_t offset = 0; offset < bytes; offset += kPieceBytes) {
    const std::size_t piece = std::min(kPieceBytes, bytes - offset);
    std::memcpy(static_cast<std::byte*>(to) + offset, region.Address() + offset, piece);
    madvise(region.Address() + offset, piece, MADV_DONTNEED);
  }
  return S_OK;
}

HRESULT CoMapHostRegion(void** region, std::size_t* size) {
  if (region == nullptr || size == nullptr) return E_POINTER;
  if (std::getenv(kChannelVariable) == nullptr) return E_UNEXPECTED;
  static RegionMapping* mapping = [] {
    auto* made = new RegionMapping;  // never destroyed: replies may point into it at the end
    made->Map(kRegionFd, PROT_READ | PROT_WRITE);
    return made;
  }();
  if (mapping->Address() == nullptr) return E_OUTOFMEMORY;
  *region = mapping->Address();
  *size = mapping->Size();
  return S_OK;
}

HRESULT CoAcceptHostConnection(int* socketFd) {
  return ReportingCall([&] {
    if (socketFd == nullptr) return Failure(E_POINTER, "no place for the connection given");
    *socketFd = -1;
    const char* channel = std::getenv(kChannelVariable);
    if (channel == nullptr) return Failure(E_UNEXPECTED, "not started as a surrogate");
    // A program that the plug-in starts gets none of them.
    for (const int fd : {kLifelineFd, kListenFd, kRegionFd}) fcntl(fd, F_SETFD, FD_CLOEXEC);
    while (true) {
      std::array<pollfd, 2> ready{pollfd{kLifelineFd, POLLIN, 0}, pollfd{kListenFd, POLLIN, 0}};
      if (poll(ready.data(), ready.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return Failure(E_FAIL, SystemError("poll"));
      }
      // The host writes nothing on the lifeline: anything there means its end closed.
      if (ready[0].revents != 0) return S_FALSE;
      if ((ready[1].revents & POLLIN) == 0) return Failure(E_FAIL, "the listening socket failed");
      Descriptor connection(accept4(kListenFd, nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.Get() < 0) continue;
      // Only the host that started this surrogate is served.
      if (PeerPid(connection.Get()) != getppid()) continue;
      *socketFd = connection.Release();
      return S_OK;
    }
  });
}

}  // extern "C"
