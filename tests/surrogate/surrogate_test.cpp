#include <capnp/message.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/plugin_interfaces.h"
#include "com/reply_converter.h"
#include "platform/com_api.h"
#include "platform/surrogate_api.h"
#include "plugins/test_server_control.h"
#include "remote/agent_client.h"
#include "support/com_scope.h"
#include "support/registry_reader.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "support/test_servers.h"
#include "surrogate/compact_events.h"
#include "surrogate/generator_proxy.h"
#include "surrogate/proxy_connection.h"
#include "surrogate/sample_runs.h"
#include "surrogate/sanitized_build.h"

namespace {

namespace fs = std::filesystem;
using lum_test::ComScope;
using lum_test::LastErrorText;
using lum_test::TestServerPath;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr CLSID kTinyDataServer = {0x7E57FA17, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
constexpr auto kDeadline = std::chrono::seconds(20);

// Polls done on the calling thread, the first time without any wait. The deadline is looked at
// between calls, so a done that blocks is not cut short.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = Clock::now() + kDeadline;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The children of this process of that name that still run (zombies are gone as far as a
// plug-in is concerned, and are reaped in the background).
std::vector<int> RunningChildren(const std::string& program) {
  std::vector<int> running;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    char state = '?';
    int parent = 0;
    std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent);
    if (parent == getpid() && program.rfind(name, 0) == 0 && state != 'Z') {
      running.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return running;
}

// The surrogate program beside this one.
std::string SurrogateProgram() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "lumplg-surrogate").string();
}

// The surrogates this process started that still run.
std::vector<int> RunningSurrogates() { return RunningChildren("lumplg-surrogate"); }

// A figure of /proc/<process>/status ("VmRSS:"), in MiB; -1 when there is none.
long StatusMiB(const std::string& process, const std::string& key) {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size())) / 1024;
  }
  return -1;
}

// The sockets this process holds open.
int OpenSockets() {
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets;
}

// The resident memory of the one surrogate this process runs, in MiB; -1 when there is none.
long SurrogateResidentMiB() {
  const std::vector<int> running = RunningSurrogates();
  return running.size() == 1 ? StatusMiB(std::to_string(running[0]), "VmRSS:") : -1;
}

// How much more this process held at its peak since the mark was made than it held then, in
// MiB: the mark resets the peak to the present.
class PeakGrowth {
 public:
  PeakGrowth() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    made_ = static_cast<bool>(clear);
    base_ = StatusMiB("self", "VmRSS:");
  }
  bool Made() const { return made_; }
  long MiB() const { return StatusMiB("self", "VmHWM:") - base_; }

 private:
  bool made_ = false;
  long base_ = 0;
};

struct Outage {
  CLSID clsid;
  std::int64_t time;
  std::string cause;
};

std::vector<Outage> Outages() {
  std::vector<Outage> outages;
  CoEnumOutages(
      [](void* context, REFCLSID clsid, std::int64_t time, const char* cause) {
        static_cast<std::vector<Outage>*>(context)->push_back({clsid, time, cause});
      },
      &outages);
  return outages;
}

tagKCIdtDateTime Now() {
  tagKCIdtDateTime time{};
  time.microsecondsSince1970 = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  return time;
}

class SurrogateTest : public ::testing::Test {
 protected:
  void Register(const std::string& server) {
    ASSERT_EQ(CoRegisterServer(TestServerPath(server).c_str()), S_OK) << LastErrorText();
  }

  // Hands the caller one reference to release; a failed creation is recorded and the test goes on,
  // so callers check for null. The cast from void* checks nothing, so Interface must be the type
  // that iid names or a base at the same address.
  template <typename Interface>
  Interface* Create(REFCLSID clsid, REFIID iid, DWORD context) {
    void* object = nullptr;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, context, iid, &object);
    EXPECT_EQ(hr, S_OK) << LastErrorText();
    return static_cast<Interface*>(object);
  }

  // The same class in-process and in a surrogate.
  template <typename Interface>
  std::pair<Interface*, Interface*> Both(REFCLSID clsid, REFIID iid) {
    return {Create<Interface>(clsid, iid, CLSCTX_INPROC_SERVER),
            Create<Interface>(clsid, iid, CLSCTX_LOCAL_SERVER)};
  }

  // Brings a generator to a started recording. Tests that compare two objects call it on both, so
  // that each has been told the same before the first fetch. A failed step skips the ones after it
  // but does not end the calling test.
  static void Prepare(IExternalGenerator* generator) {
    ASSERT_EQ(generator->SetMode(kPlgModeRecord), S_OK);
    ASSERT_EQ(generator->Notify(kPlgNotifyPreStart), S_OK);
    ASSERT_EQ(generator->Notify(kPlgNotifyStart), S_OK);
    ASSERT_EQ(generator->Start(Now()), S_OK);
  }

  void TearDown() override {
    EXPECT_TRUE(WaitFor([] { return RunningSurrogates().empty(); }))
        << "a surrogate outlived its proxy";
  }

  // Declared before com_, so the registry variable is set before com_ is built and restored after
  // it is destroyed.
  lum_test::TempRegistry registry_;
  ComScope com_;
};

// The converter's verdict on the first reply that holds anything or is refused, as the host
// reads replies; the events it read go to *events.
bool FirstVerdict(IExternalGenerator* generator, const std::string& method,
                  std::vector<Plg::KACPluginEvent>* events = nullptr) {
  std::vector<Plg::KACPluginEvent> scratch;
  if (events == nullptr) events = &scratch;
  bool verdict = true;
  const bool answered = WaitFor([&] {
    std::int32_t count = 0;
    boolean complete = 0;
    if (method == "GetEvents") {
      KACPlgEventRecord* records = nullptr;
      auto* source = static_cast<IExternalEventGenerator*>(generator);
      // A failed fetch is polled again like an empty one, so a plug-in that keeps failing shows up
      // as the missed deadline below.
      if (FAILED(source->GetEvents(&count, &records, &complete))) return false;
      verdict = KACPlgReplyConverter::ConvertEvents(count, records, events);
    } else if (method == "GetChannels") {
      KACPlgChannelRecord* records = nullptr;
      auto* source = static_cast<IExternalDataGenerator*>(generator);
      if (FAILED(source->GetChannels(&count, &records))) return false;
      std::vector<Plg::KACPlgChannelInfo> channels;
      verdict = KACPlgReplyConverter::ConvertChannels(count, records, &channels);
    } else {
      KACPlgDataRecord* records = nullptr;
      auto* source = static_cast<IExternalDataGenerator*>(generator);
      if (FAILED(source->GetData(&count, &records, &complete))) return false;
      std::vector<Plg::KACPluginData> samples;
      verdict = KACPlgReplyConverter::ConvertData(count, records, &samples);
    }
    // An accepted reply with no records means nothing is ready yet, so polling goes on. A refusal
    // ends it even at count 0, which is how a faulty reply without records is still seen.
    return count != 0 || !verdict;
  });
  EXPECT_TRUE(answered) << method << " never delivered";
  return verdict;
}

// Later entries overwrite earlier ones, so this gives the cause listed last for the class, or an
// empty string when it has none.
std::string LastCauseOf(REFCLSID clsid) {
  std::string cause;
  for (const Outage& outage : Outages()) {
    if (outage.clsid == clsid) cause = outage.cause;
  }
  return cause;
}

class CallLimit {
 public:
  // The old limit is read in the initializer list, before the body replaces it, so the destructor
  // can put it back for later tests.
  CallLimit(DWORD kind, DWORD milliseconds) : kind_(kind), before_(CoGetCallTimeLimit(kind)) {
    CoSetCallTimeLimit(kind, milliseconds);
  }
  ~CallLimit() { CoSetCallTimeLimit(kind_, before_); }

 private:
  DWORD kind_;
  DWORD before_;
};

TEST_F(SurrogateTest, AnswersAsTheObjectInProcessDoes) {
  Register("libfaulty_unknown_event_type.so");
  const CLSID clsid = TestClassId(TestServerKind::kEvent, 0);
  auto [local, remote] = Both<IExternalEventGenerator>(clsid, IID_IExternalEventGenerator);
  ASSERT_NE(remote, nullptr);
  KACPlgDescription localInfo{}, remoteInfo{};
  ASSERT_EQ(local->GetInfo(&localInfo), S_OK);
  ASSERT_EQ(remote->GetInfo(&remoteInfo), S_OK);
  // Both structs start zeroed, so comparing all their bytes also covers what follows each text's
  // terminator.
  EXPECT_EQ(std::memcmp(&localInfo, &remoteInfo, sizeof localInfo), 0);
  std::int32_t localStatus = -1, remoteStatus = -1;
  EXPECT_EQ(local->GetStatus(&localStatus), remote->GetStatus(&remoteStatus));
  EXPECT_EQ(localStatus, remoteStatus);
  EXPECT_EQ(remote->LoadSettings(registry_.Dir().Path().u16string().c_str()), S_OK);
  EXPECT_EQ(remote->LoadSettings(nullptr), local->LoadSettings(nullptr));
  Prepare(local);
  Prepare(remote);
  std::vector<Plg::KACPluginEvent> localEvents, remoteEvents;
  EXPECT_TRUE(FirstVerdict(local, "GetEvents", &localEvents));
  EXPECT_TRUE(FirstVerdict(remote, "GetEvents", &remoteEvents));
  EXPECT_EQ(remoteEvents, localEvents);
  // Zero shows that the calls above left no extra reference; for the proxy it is also what lets
  // TearDown see the surrogate go.
  EXPECT_EQ(local->Release(), 0u);
  EXPECT_EQ(remote->Release(), 0u);
}

// A surrogate reads a hostile reply only within its blocks, and the host's checks still see
// the fault the plug-in made: what is refused in-process is refused, and what is taken is the
// same.
TEST_F(SurrogateTest, InconsistentRepliesAreRefusedAsInProcess) {
  struct Case {
    const char* server;
    TestServerKind kind;
    const char* method;
  };
  const Case cases[] = {
      {"libfaulty_count_beyond_block.so", TestServerKind::kData, "GetData"},
      {"libfaulty_unterminated_text.so", TestServerKind::kData, "GetChannels"},
      {"libfaulty_foreign_array.so", TestServerKind::kData, "GetData"},
      {"libfaulty_null_array.so", TestServerKind::kEvent, "GetEvents"},
      {"libfaulty_items_beyond_block.so", TestServerKind::kEvent, "GetEvents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    Register(c.server);
    const bool events = c.kind == TestServerKind::kEvent;
    const IID& iid = events ? IID_IExternalEventGenerator : IID_IExternalDataGenerator;
    auto [local, remote] = Both<IExternalGenerator>(TestClassId(c.kind, 0), iid);
    ASSERT_NE(remote, nullptr);
    Prepare(local);
    Prepare(remote);
    std::vector<Plg::KACPluginEvent> localEvents, remoteEvents;
    const bool inProcess = FirstVerdict(local, c.method, &localEvents);
    EXPECT_EQ(FirstVerdict(remote, c.method, &remoteEvents), inProcess);
    EXPECT_EQ(remoteEvents, localEvents);
    local->Release();
    remote->Release();
  }
}

// The records grouped by channel in the order of their first samples, in each channel in the
// order given: all that the host keeps of their order.
template <typename Record>
std::vector<Record> ByChannel(std::vector<Record> records) {
  std::map<std::int32_t, std::size_t> rank;
  for (const Record& record : records) rank.try_emplace(record.channelId, rank.size());
  std::stable_sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
    return rank[a.channelId] < rank[b.channelId];
  });
  return records;
}

// A host out of the region's reach gets the samples as runs: each channel's samples as the
// plug-in gave them, the channels one after the other.
TEST_F(SurrogateTest, WithoutTheRegionSamplesArriveAsRuns) {
  const lum_test::ScopedEnv burst("LUM_PROBE_BURST", "100");  // 38 400 samples a fetch
  Register("libprobe_server.so");
  const CLSID probe = {0x7E57B384, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "lumplg-surrogate";
  // On a thread of its own, for an event loop of its own (as below).
  std::thread([&] {
    ComScope com;
    auto* local =
        Create<IExternalDataGenerator>(probe, IID_IExternalDataGenerator, CLSCTX_INPROC_SERVER);
    std::shared_ptr<surrogate::SurrogateLink> link;
    std::string error;
    ASSERT_EQ(
        surrogate::SurrogateLink::Start(program, probe, IID_IExternalDataGenerator, &link, &error),
        S_OK)
        << error;
    link->ForgoRegion();
    auto* remote = new surrogate::DataGeneratorProxy(link);
    Prepare(local);
    Prepare(remote);
    for (int fetch = 0; fetch < 3; ++fetch) {
      std::vector<Plg::KACPluginData> fetched[2];
      for (int i = 0; i < 2; ++i) {
        std::int32_t count = 0;
        KACPlgDataRecord* data = nullptr;
        boolean complete = 0;
        ASSERT_EQ((i == 0 ? local : static_cast<IExternalDataGenerator*>(remote))
                      ->GetData(&count, &data, &complete),
                  S_OK);
        EXPECT_TRUE(KACPlgReplyConverter::ConvertData(count, data, &fetched[i]));
      }
      EXPECT_EQ(fetched[0].size(), 38400u);
      EXPECT_TRUE(fetched[1] == ByChannel(fetched[0])) << "fetch " << fetch;
    }
    local->Release();
    remote->Release();
  }).join();
}

// Bulk data takes the shared region; what the host reads is what the plug-in delivered.
TEST_F(SurrogateTest, BulkDataArrivesWhole) {
  const lum_test::ScopedEnv burst("LUM_PROBE_BURST", "100");  // 38 400 samples a fetch
  Register("libprobe_server.so");
  const CLSID probe = {0x7E57B384, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
  auto [local, remote] = Both<IExternalDataGenerator>(probe, IID_IExternalDataGenerator);
  ASSERT_NE(remote, nullptr);
  Prepare(local);
  Prepare(remote);
  for (int fetch = 0; fetch < 3; ++fetch) {
    std::vector<Plg::KACPluginData> fetched[2];
    for (int i = 0; i < 2; ++i) {
      std::int32_t count = 0;
      KACPlgDataRecord* data = nullptr;
      boolean complete = 0;
      ASSERT_EQ((i == 0 ? local : remote)->GetData(&count, &data, &complete), S_OK);
      EXPECT_TRUE(KACPlgReplyConverter::ConvertData(count, data, &fetched[i]));
    }
    EXPECT_EQ(fetched[0].size(), 38400u);
    EXPECT_TRUE(fetched[1] == fetched[0]) << "fetch " << fetch;
  }
  local->Release();
  remote->Release();
}

// One fetch through a proxy: the count it gave, the bytes of the records the host was given and
// the completion flag.
struct Fetched {
  std::int32_t count = 0;
  std::size_t bytes = 0;
  boolean complete = 0;
};

Fetched FetchOnce(IExternalGenerator* generator, bool events) {
  Fetched fetched;
  boolean& complete = fetched.complete;
  if (events) {
    KACPlgEventRecord* records = nullptr;
    EXPECT_EQ(static_cast<IExternalEventGenerator*>(generator)->GetEvents(&fetched.count, &records,
                                                                          &complete),
              S_OK);
    fetched.bytes = CoTaskMemSize(records);
    for (std::size_t i = 0; records != nullptr && i < fetched.bytes / sizeof *records; ++i) {
      CoTaskMemFree(records[i].items);
    }
    CoTaskMemFree(records);
  } else {
    KACPlgDataRecord* records = nullptr;
    EXPECT_EQ(static_cast<IExternalDataGenerator*>(generator)->GetData(&fetched.count, &records,
                                                                       &complete),
              S_OK);
    fetched.bytes = CoTaskMemSize(records);
    CoTaskMemFree(records);
  }
  return fetched;
}

// A reply never costs the host more than a reply may carry: a larger backlog is held in the
// surrogate and handed over in pieces, one a poll, the plug-in called again only after the last,
// and bulk samples are copied out of the shared region a piece at a time, so that the host holds
// them once.
TEST_F(SurrogateTest, AReplyCostsTheHostAtMostWhatAReplyMayCarry) {
  if (surrogate::kSanitizedBuild)
    GTEST_SKIP() << "a sanitizer's shadow grows with the memory the host touches";
  constexpr CLSID kProbe = {0x7E57B384, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
  constexpr long kReplyMiB = kCoSurrogateRegionBytes >> 20;  // what a reply may make it hold
  struct Case {
    const char* what;
    const char* server;
    CLSID clsid;
    const char* variable;
    const char* value;
    std::int32_t counts[3];  // of the first fetches
    long mostMiB;            // above what the host held before the first fetch
  };
  const Case cases[] = {
      {"3.84 M samples (92 MB)",
       "libprobe_server.so",
       kProbe,
       "LUM_PROBE_BURST",
       "10000",
       {3840000, 3840000, 3840000},
       88 + 24},
      {"10 M samples (240 MB), in two pieces",
       "libprobe_server.so",
       kProbe,
       "LUM_PROBE_BURST",
       "26042",
       {5592405, 10000128 - 5592405, 5592405},
       kReplyMiB + 24},
      {"30 000 events of an item (201 MB), in two pieces",
       "libtest_event_server.so",
       TestClassId(TestServerKind::kEvent, 0),
       "LUM_TEST_SERVER_BEHAVIOUR",
       "Tests.EventServer=events_per_poll=30000",
       {20020, 30000 - 20020, 20020},
       kReplyMiB + 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const lum_test::ScopedEnv setting(c.variable, c.value);
    Register(c.server);
    const bool events = c.server != std::string("libprobe_server.so");
    auto* remote = Create<IExternalGenerator>(
        c.clsid, events ? IID_IExternalEventGenerator : IID_IExternalDataGenerator,
        CLSCTX_LOCAL_SERVER);
    ASSERT_NE(remote, nullptr);
    Prepare(remote);
    const PeakGrowth peak;
    if (!peak.Made()) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
    const std::size_t recordSize = events ? sizeof(KACPlgEventRecord) : sizeof(KACPlgDataRecord);
    for (int fetch = 0; fetch < 3; ++fetch) {
      SCOPED_TRACE(fetch);
      const Fetched fetched = FetchOnce(remote, events);
      EXPECT_EQ(fetched.count, c.counts[fetch]);
      EXPECT_EQ(fetched.bytes, fetched.count * recordSize);
      if (fetch == 0) {
        EXPECT_LT(peak.MiB(), c.mostMiB);
        if (c.counts[1] != c.counts[0]) {
          EXPECT_EQ(fetched.complete, 0) << "a piece";
        }
      }
    }
    remote->Release();
  }
}

// The region a surrogate is given is its owner's alone and of a fixed size, which nothing in the
// surrogate can change: seen from a program started in a surrogate's place, where the platform
// hands it the region (descriptor 5).
TEST_F(SurrogateTest, TheSharedRegionIsPrivateAndCannotBeResized) {
  struct Case {
    const char* what;
    std::string script;  // succeeds when the region is as it must be
  };
  const Case cases[] = {
      {"owner only", "test \"$(stat -L -c %a /proc/self/fd/5)\" = 600"},
      {"fixed size",
       "test \"$(stat -L -c %s /proc/self/fd/5)\" = " + std::to_string(kCoSurrogateRegionBytes)},
      {"grown", "! truncate -s 1T /proc/self/fd/5 2>/dev/null"},
      {"shrunk", "! truncate -s 0 /proc/self/fd/5 2>/dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* args[] = {"/bin/sh", "-c", c.script.c_str(), nullptr};
    CoSurrogateProcess* process = nullptr;
    ASSERT_EQ(CoStartSurrogate("/bin/sh", args, &process), S_OK) << LastErrorText();
    char* how = nullptr;
    EXPECT_EQ(CoWaitSurrogate(process, 20000, &how), S_OK);
    EXPECT_STREQ(how, "exited with status 0");
    CoTaskMemFree(how);
    CoReleaseSurrogate(process);
  }
}

// A released surrogate ends with its lifeline; one that does not is killed in the background.
TEST_F(SurrogateTest, AReleasedSurrogateThatRunsOnIsKilled) {
  const char* args[] = {"/bin/sh", "-c", "exec sleep 60", nullptr};
  CoSurrogateProcess* process = nullptr;
  ASSERT_EQ(CoStartSurrogate("/bin/sh", args, &process), S_OK) << LastErrorText();
  ASSERT_TRUE(WaitFor([] { return RunningChildren("sleep").size() == 1; }));
  CoReleaseSurrogate(process);
  EXPECT_TRUE(WaitFor([] { return RunningChildren("sleep").empty(); }))
      << "it outlived its release";
  for (const int left : RunningChildren("sleep")) kill(left, SIGKILL);
}

// Whether a process of this user that may not trace others (as no process of an ordinary user
// may) opens path for writing: a child of this process that gave up CAP_SYS_PTRACE tries.
bool OpensWithoutTracing(const std::string& path) {
  const char* const file = path.c_str();
  const pid_t child = fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &header, data);
    data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
    if (syscall(SYS_capset, &header, data) != 0) _exit(2);
    _exit(open(file, O_RDWR) >= 0 ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "cannot give up tracing";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// No other process of the user reaches into a surrogate, nor through its host to the region
// they share: the host keeps no descriptor of it.
TEST_F(SurrogateTest, NoOtherProcessReachesTheSharedRegion) {
  Register("libtest_data_server.so");
  auto* remote = Create<IExternalDataGenerator>(TestClassId(TestServerKind::kData, 0),
                                                IID_IExternalDataGenerator, CLSCTX_LOCAL_SERVER);
  ASSERT_NE(remote, nullptr);
  const std::vector<int> running = RunningSurrogates();
  ASSERT_EQ(running.size(), 1u);
  // Where the platform hands a surrogate its region.
  EXPECT_FALSE(OpensWithoutTracing("/proc/" + std::to_string(running[0]) + "/fd/5"));
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    EXPECT_THAT(target, ::testing::Not(HasSubstr("surrogate-region"))) << entry.path();
  }
  remote->Release();
}

TEST_F(SurrogateTest, ACrashIsAnOutageAndEveryLaterCallFails) {
  Register("libfaulty_segfault_in_get_data.so");
  auto* remote = Create<IExternalDataGenerator>(kTinyDataServer, IID_IExternalDataGenerator,
                                                CLSCTX_LOCAL_SERVER);
  ASSERT_NE(remote, nullptr);
  Prepare(remote);
  std::int32_t count = 0;
  KACPlgDataRecord* data = nullptr;
  boolean complete = 0;
  EXPECT_EQ(remote->GetData(&count, &data, &complete), RPC_E_DISCONNECTED);
  EXPECT_EQ(data, nullptr);
  std::int32_t status = 0;
  EXPECT_EQ(remote->GetStatus(&status), RPC_E_DISCONNECTED);
  // The cause still names GetData although GetStatus failed after it: a call on a lost surrogate
  // does not replace the recorded cause.
  EXPECT_EQ(LastCauseOf(kTinyDataServer), "killed by signal 11 (SIGSEGV) in GetData");
  remote->Release();
}

// Restarted, the plug-in is told again what it had been told: this one crashes in every fetch
// of a recording, so each new surrogate crashes again, until the restarts run out.
TEST_F(SurrogateTest, ALostPluginIsRestartedAndToldAgain) {
  Register("libfaulty_segfault_in_get_data.so");
  CoSetRestartAfterOutage(1);
  auto* remote = Create<IExternalDataGenerator>(kTinyDataServer, IID_IExternalDataGenerator,
                                                CLSCTX_LOCAL_SERVER);
  ASSERT_NE(remote, nullptr);
  Prepare(remote);
  const std::size_t before = Outages().size();
  const int socketsBefore = OpenSockets();
  std::vector<std::string> causes;
  for (int fetch = 0; fetch < 4; ++fetch) {
    std::int32_t count = 0;
    KACPlgDataRecord* data = nullptr;
    boolean complete = 0;
    EXPECT_EQ(remote->GetData(&count, &data, &complete), RPC_E_DISCONNECTED);
    causes.push_back(LastCauseOf(kTinyDataServer));
  }
  CoSetRestartAfterOutage(0);
  const std::string crash = "killed by signal 11 (SIGSEGV) in GetData";
  EXPECT_EQ(causes, (std::vector<std::string>{crash + "; restarted", crash + "; restarted",
                                              crash + "; restarted", crash}));
  EXPECT_EQ(Outages().size(), before + 4);
  EXPECT_EQ(OpenSockets(), socketsBefore) << "connections to lost surrogates stayed open";
  std::int32_t status = 0;
  EXPECT_EQ(remote->GetStatus(&status), RPC_E_DISCONNECTED);
  remote->Release();
}

TEST_F(SurrogateTest, ACallBeyondItsLimitEndsTheSurrogate) {
  Register("libfaulty_hang_in_get_info.so");
  const CLSID clsid = TestClassId(TestServerKind::kData, 0);
  const CallLimit limit(CoCallKindLifecycle, 300);
  auto* remote =
      Create<IExternalDataGenerator>(clsid, IID_IExternalDataGenerator, CLSCTX_LOCAL_SERVER);
  ASSERT_NE(remote, nullptr);
  KACPlgDescription info{};
  EXPECT_EQ(remote->GetInfo(&info), RPC_E_TIMEOUT);
  EXPECT_TRUE(WaitFor([] { return RunningSurrogates().empty(); })) << "the hung surrogate runs on";
  std::int32_t status = 0;
  EXPECT_EQ(remote->GetStatus(&status), RPC_E_DISCONNECTED);
  EXPECT_EQ(LastCauseOf(clsid), "no answer to GetInfo within 0.3 s");
  remote->Release();
}

// A restart inside a failed call takes at most that call's limit, all of it together: here
// each replayed call alone fits the limit, both together do not.
TEST_F(SurrogateTest, ARestartFitsTheLimitOfTheCallThatFailed) {
  const lum_test::ScopedEnv slow("LUM_TEST_SERVER_BEHAVIOUR",
                                 "Tests.DataServer=delay=SetMode:600,Start:600,Stop:20000");
  Register("libtest_data_server.so");
  const CLSID clsid = TestClassId(TestServerKind::kData, 0);
  const CallLimit limit(CoCallKindLifecycle, 1000);
  CoSetRestartAfterOutage(1);
  auto* remote =
      Create<IExternalDataGenerator>(clsid, IID_IExternalDataGenerator, CLSCTX_LOCAL_SERVER);
  ASSERT_NE(remote, nullptr);
  ASSERT_EQ(remote->SetMode(kPlgModeRecord), S_OK);
  ASSERT_EQ(remote->Start(Now()), S_OK);
  EXPECT_EQ(remote->Stop(Now()), RPC_E_TIMEOUT);
  CoSetRestartAfterOutage(0);
  EXPECT_EQ(LastCauseOf(clsid),
            "no answer to Stop within 1 s; the restart failed: the surrogate no answer to its "
            "launch within 1 s");
  remote->Release();
}

// The times of what a fetch (GetData or GetEvents) delivered, as the host reads them; none
// when it failed.
std::vector<std::int64_t> TimesOfFetch(IExternalGenerator* generator, const std::string& method,
                                       HRESULT* hr, boolean* complete = nullptr) {
  std::int32_t count = 0;
  boolean scratch = 0;
  if (complete == nullptr) complete = &scratch;
  std::vector<std::int64_t> times;
  if (method == "GetEvents") {
    KACPlgEventRecord* records = nullptr;
    *hr = static_cast<IExternalEventGenerator*>(generator)->GetEvents(&count, &records, complete);
    std::vector<Plg::KACPluginEvent> events;
    if (*hr == S_OK && KACPlgReplyConverter::ConvertEvents(count, records, &events)) {
      for (const auto& event : events) times.push_back(event.time);
    }
  } else {
    KACPlgDataRecord* records = nullptr;
    *hr = static_cast<IExternalDataGenerator*>(generator)->GetData(&count, &records, complete);
    std::vector<Plg::KACPluginData> samples;
    if (*hr == S_OK && KACPlgReplyConverter::ConvertData(count, records, &samples)) {
      for (const auto& sample : samples) times.push_back(sample.time);
    }
  }
  return times;
}

// A restarted plug-in counts its times from its replayed Start, which comes after its slow
// LoadSettings; its outage is stamped when the crash was met, before the restart.
TEST_F(SurrogateTest, ARestartedPluginsTimesStandAtItsReplayedStart) {
  constexpr std::int64_t kLoadUs = 800000;
  struct Case {
    const char* server;
    TestServerKind kind;
    const char* behaviour;
    const char* method;
  };
  const Case cases[] = {
      {"libtest_data_server.so", TestServerKind::kData,
       "Tests.DataServer=channel=1|1000|Busy|mV|;faults_after_us=400000;segfault=GetData;"
       "delay=LoadSettings:800",
       "GetData"},
      {"libtest_event_server.so", TestServerKind::kEvent,
       "Tests.EventServer=events_per_poll=1;faults_after_us=400000;segfault=GetEvents;"
       "delay=LoadSettings:800",
       "GetEvents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const lum_test::ScopedEnv slow("LUM_TEST_SERVER_BEHAVIOUR", c.behaviour);
    Register(c.server);
    const CLSID clsid = TestClassId(c.kind, 0);
    const lum_test::TempDir settings;
    CoSetRestartAfterOutage(1);
    auto* remote = Create<IExternalGenerator>(
        clsid,
        c.kind == TestServerKind::kData ? IID_IExternalDataGenerator : IID_IExternalEventGenerator,
        CLSCTX_LOCAL_SERVER);
    ASSERT_NE(remote, nullptr);
    ASSERT_EQ(remote->LoadSettings(settings.Path().u16string().c_str()), S_OK);
    const tagKCIdtDateTime start = Now();
    ASSERT_EQ(remote->Start(start), S_OK);
    HRESULT hr = S_OK;
    std::int64_t crashAt = 0;
    ASSERT_TRUE(WaitFor([&] {
      crashAt = Now().microsecondsSince1970;
      TimesOfFetch(remote, c.method, &hr);
      return hr == RPC_E_DISCONNECTED;
    }));
    CoSetRestartAfterOutage(0);
    ASSERT_FALSE(Outages().empty());
    EXPECT_LT(Outages().back().time, crashAt + kLoadUs) << "stamped after the restart";
    std::vector<std::int64_t> times;
    ASSERT_TRUE(WaitFor([&] {
      times = TimesOfFetch(remote, c.method, &hr);
      return !times.empty();
    }));
    EXPECT_GE(times.front(), crashAt + kLoadUs - start.microsecondsSince1970)
        << "the restarted plug-in's times are early";
    remote->Release();
  }
}

// A reply read while another thread restarts the plug-in is its sender's: its samples come from
// that surrogate's region, its times are shifted as that surrogate counted them.
TEST_F(SurrogateTest, AReplyReadDuringARestartIsItsSendersOwn) {
  const lum_test::ScopedEnv behaviour(
      "LUM_TEST_SERVER_BEHAVIOUR",
      "Tests.DataServer=channel=7|1000|Busy|mV|;repeat_last_sample=20000;segfault=GetStatus");
  Register("libtest_data_server.so");
  const CLSID clsid = TestClassId(TestServerKind::kData, 0);
  const std::string program = SurrogateProgram();
  std::vector<KACPlgDataRecord> read;
  std::int64_t shift = -1;
  std::int64_t presentShift = -1;
  // On a thread of its own: a thread has one event loop, and the platform's proxies, a copy
  // of these, may have made theirs on this one.
  std::thread([&] {
    ComScope com;
    std::shared_ptr<surrogate::SurrogateLink> link;
    std::string error;
    ASSERT_EQ(
        surrogate::SurrogateLink::Start(program, clsid, IID_IExternalDataGenerator, &link, &error),
        S_OK)
        << error;
    auto* proxy = new surrogate::DataGeneratorProxy(link);
    Prepare(proxy);
    const auto restartElsewhere = [proxy] {
      std::thread([proxy] {
        ComScope com;
        std::int32_t status = 0;
        proxy->GetStatus(&status);
      }).join();
    };
    CoSetRestartAfterOutage(1);
    EXPECT_TRUE(WaitFor([&] {
      link->Call(
          "GetData", CoCallKindPoll, [](::Generator::Client& c) { return c.getDataRequest(); },
          [&](auto&& response) {
            const std::uint64_t bytes = response.getInRegion();
            if (bytes == 0) return S_OK;
            restartElsewhere();
            auto* records = static_cast<KACPlgDataRecord*>(link->CopyFromRegion(bytes));
            if (records != nullptr) read.assign(records, records + bytes / sizeof *records);
            CoTaskMemFree(records);
            shift = link->TimeShift();
            return S_OK;
          });
      return shift >= 0;
    }));
    CoSetRestartAfterOutage(0);
    presentShift = link->TimeShift();
    proxy->Release();
  }).join();
  EXPECT_EQ(LastCauseOf(clsid), "killed by signal 11 (SIGSEGV) in GetStatus; restarted");
  ASSERT_FALSE(read.empty());
  EXPECT_TRUE(std::all_of(read.begin(), read.end(), [](const auto& r) { return r.channelId == 7; }))
      << "read from the new surrogate's region";
  EXPECT_EQ(shift, 0) << "shifted as the new surrogate counts";
  EXPECT_GT(presentShift, 0);
}

struct ClockRecord {
  std::int64_t offset;
  std::int64_t applied;
  std::int64_t roundTrip;
};

// The clock measurements of that plug-in at that address.
std::vector<ClockRecord> ClockMeasurementsOf(REFCLSID clsid, const std::string& address) {
  struct Wanted {
    CLSID clsid;
    std::string address;
    std::vector<ClockRecord> found;
  } wanted{clsid, address, {}};
  CoEnumClockMeasurements(
      [](void* context, REFCLSID of, const char* at, std::int64_t, std::int64_t offset,
         std::int64_t applied, std::int64_t roundTrip) {
        auto* w = static_cast<Wanted*>(context);
        if (of == w->clsid && at == w->address) w->found.push_back({offset, applied, roundTrip});
      },
      &wanted);
  return wanted.found;
}

// A plug-in whose wall clock is another machine's, seconds ahead and gaining fast (see
// skewed_clock.cpp), stamps its events and samples with that clock from the Start instant it
// was given, to the Stop instant: once its link measures its clock, they land where this
// machine's clock puts them, and the measurements show the offset.
TEST_F(SurrogateTest, TimesOnAMeasuredClockAreTheRecordersOwn) {
  constexpr std::int64_t kOffsetUs = 5'000'000;
  constexpr std::int64_t kToleranceUs = 2000;
  constexpr std::int64_t kPeriodUs = 1000;  // of the data server's channel
  const std::string address = "192.0.2.7:7000";
  struct Case {
    const char* server;
    TestServerKind kind;
    const char* behaviour;
    const char* method;
    bool restarts;  // the plug-in crashes once in the second and is restarted
  };
  const Case cases[] = {
      {"libtest_event_server.so", TestServerKind::kEvent,
       "Tests.EventServer=events_per_poll=1;wall_clock=1", "GetEvents", false},
      {"libtest_data_server.so", TestServerKind::kData,
       "Tests.DataServer=channel=1|1000|Busy|mV|;wall_clock=1", "GetData", false},
      {"libtest_event_server.so", TestServerKind::kEvent,
       "Tests.EventServer=events_per_poll=1;wall_clock=1;segfault=GetEvents;"
       "faults_after_us=700000",
       "GetEvents", true},
  };
  const lum_test::ScopedEnv preload("LD_PRELOAD", TestServerPath("libskewed_clock.so").string());
  const lum_test::ScopedEnv offset("LUM_TEST_CLOCK_OFFSET_US", std::to_string(kOffsetUs));
  const lum_test::ScopedEnv drift("LUM_TEST_CLOCK_DRIFT_PPM", "5000");
  const lum_test::ScopedEnv driftFrom("LUM_TEST_CLOCK_DRIFT_FROM_US",
                                      std::to_string(Now().microsecondsSince1970));
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "lumplg-surrogate";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const lum_test::ScopedEnv behaviour("LUM_TEST_SERVER_BEHAVIOUR", c.behaviour);
    CoSetRestartAfterOutage(c.restarts ? 1 : 0);
    Register(c.server);
    const CLSID clsid = TestClassId(c.kind, 0);
    const bool events = c.kind == TestServerKind::kEvent;
    const std::size_t measuredBefore = ClockMeasurementsOf(clsid, address).size();
    std::int64_t worstUs = 0;  // the largest distance of a time from where it belongs
    std::int64_t lastUs = 0;   // the last time delivered, and where the Stop put the end
    std::int64_t stopUs = 0;
    // On a thread of its own, as in the test above.
    std::thread([&] {
      ComScope com;
      std::shared_ptr<surrogate::SurrogateLink> link;
      std::string error;
      ASSERT_EQ(
          surrogate::SurrogateLink::Start(
              program, clsid, events ? IID_IExternalEventGenerator : IID_IExternalDataGenerator,
              &link, &error),
          S_OK)
          << error;
      link->MeasureClockOf(address, std::chrono::milliseconds(50));
      IExternalGenerator* proxy = nullptr;
      if (events) {
        proxy = new surrogate::EventGeneratorProxy(link);
      } else {
        proxy = new surrogate::DataGeneratorProxy(link);
      }
      const tagKCIdtDateTime start = Now();
      ASSERT_EQ(proxy->Start(start), S_OK);
      const auto since = [&start] {
        return Now().microsecondsSince1970 - start.microsecondsSince1970;
      };
      // A second of recording, over which the plug-in's clock gains 5 ms.
      const auto until = Clock::now() + std::chrono::seconds(1);
      HRESULT hr = S_OK;
      while (Clock::now() < until) {
        const std::int64_t before = since();
        const std::vector<std::int64_t> times = TimesOfFetch(proxy, c.method, &hr);
        const std::int64_t after = since();
        ASSERT_TRUE(hr == S_OK || (c.restarts && hr == RPC_E_DISCONNECTED)) << hr;
        if (times.empty()) continue;
        lastUs = times.back();
        worstUs = std::max({worstUs, lastUs - after, before - (events ? 0 : kPeriodUs) - lastUs});
      }
      if (!events) {
        // Samples of a fifth of a second that only the Stop's instant ends (the wait is the
        // recording's, not a wait for anything).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const tagKCIdtDateTime stop = Now();
        stopUs = stop.microsecondsSince1970 - start.microsecondsSince1970;
        ASSERT_EQ(proxy->Stop(stop), S_OK);
        boolean complete = 0;
        EXPECT_TRUE(WaitFor([&] {
          const std::vector<std::int64_t> times = TimesOfFetch(proxy, c.method, &hr, &complete);
          if (!times.empty()) lastUs = times.back();
          return complete != 0 || hr != S_OK;
        }));
      }
      proxy->Release();
    }).join();
    CoSetRestartAfterOutage(0);
    if (c.restarts) {
      EXPECT_THAT(LastCauseOf(clsid), HasSubstr("GetEvents; restarted"));
    }
    const std::vector<ClockRecord> measured = ClockMeasurementsOf(clsid, address);
    ASSERT_GE(measured.size(), measuredBefore + 2) << "measured once at most";
    const ClockRecord& first = measured[measuredBefore];
    if (surrogate::kSanitizedBuild && std::abs(first.offset) < kOffsetUs / 2) {
      GTEST_SKIP() << "the preloaded clock does not take beside the sanitizer's runtime";
    }
    EXPECT_NEAR(first.offset, kOffsetUs, 100'000);
    EXPECT_EQ(first.applied, 0);
    for (std::size_t i = measuredBefore + 1; i < measured.size(); ++i) {
      EXPECT_EQ(measured[i].applied, measured[i - 1].offset) << "measurement " << i;
      EXPECT_GE(measured[i].roundTrip, 0);
    }
    EXPECT_GT(measured.back().offset - first.offset, 2000) << "the plug-in's clock gained";
    EXPECT_LE(worstUs, kToleranceUs);
    if (!events) {
      EXPECT_NEAR(lastUs, stopUs - kPeriodUs / 2, kPeriodUs / 2 + kToleranceUs) << "the end";
    }
  }
}

// A plug-in that leaks fails to get more memory in its own process, and goes on working.
TEST_F(SurrogateTest, ALeakEndsAtTheSurrogatesMemoryLimit) {
  if (surrogate::kSanitizedBuild)
    GTEST_SKIP() << "sanitizer builds run surrogates without a memory limit";
  const lum_test::ScopedEnv limit("LUMPLG_SURROGATE_MEMORY_MB", "160");
  const lum_test::ScopedEnv leak("LUM_TEST_SERVER_BEHAVIOUR",
                                 "Tests.DataServer=leak=GetStatus:33554432");  // 32 MiB a call
  Register("libtest_data_server.so");
  auto* remote = Create<IExternalDataGenerator>(TestClassId(TestServerKind::kData, 0),
                                                IID_IExternalDataGenerator, CLSCTX_LOCAL_SERVER);
  ASSERT_NE(remote, nullptr);
  for (int call = 0; call < 12; ++call) {
    std::int32_t status = 0;
    ASSERT_EQ(remote->GetStatus(&status), S_OK) << "call " << call;
  }
  const long resident = SurrogateResidentMiB();
  EXPECT_GT(resident, 0);
  EXPECT_LT(resident, 160) << "12 calls leaked 384 MiB without a limit";
  remote->Release();
}

// A limit counts from the call: a thread that was quiet for longer still has all of it.
TEST_F(SurrogateTest, AQuietThreadKeepsItsWholeLimit) {
  Register("libtest_data_server.so");
  const CallLimit limit(CoCallKindLifecycle, 200);
  auto* remote = Create<IExternalDataGenerator>(TestClassId(TestServerKind::kData, 0),
                                                IID_IExternalDataGenerator, CLSCTX_LOCAL_SERVER);
  ASSERT_NE(remote, nullptr);
  std::int32_t status = 0;
  ASSERT_EQ(remote->GetStatus(&status), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the quiet, not a wait for it
  // Counted from the previous call, the 200 ms would have run out 300 ms ago.
  EXPECT_EQ(remote->GetStatus(&status), S_OK);
  remote->Release();
}

// Each host thread has a connection of its own, served on a surrogate thread of its own.
TEST_F(SurrogateTest, CallsFromManyThreadsAreServedTogether) {
  Register("libtest_data_server.so");
  auto* remote = Create<IExternalDataGenerator>(TestClassId(TestServerKind::kData, 0),
                                                IID_IExternalDataGenerator, CLSCTX_LOCAL_SERVER);
  ASSERT_NE(remote, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      ComScope com;
      for (int call = 0; call < 50; ++call) {
        std::int32_t status = 0;
        // Good answers are counted instead of asserted in the threads: 4 threads of 50 calls make
        // 200, and a wrong one lowers the total.
        if (remote->GetStatus(&status) == S_OK && status == kPlgStatusReady) ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 200);
  remote->Release();
}

// An agent played by surrogates of this machine: the link's remote path without the network.
// Its connection can be cut, and it can be away.
class LoopbackAgent {
 public:
  static constexpr const char* kAddress = "127.0.0.1:7000";

  // What RemoteObject::Create does for the agent.
  surrogate::SurrogateLink::RemoteMaker Maker() {
    return [this](DWORD, std::unique_ptr<remote::RemoteObject>* object, std::string* error) {
      std::lock_guard lock(state_->mutex);
      ++state_->attempts;
      if (state_->awayFor > 0) {
        --state_->awayFor;
        *error = std::string("cannot connect to ") + kAddress + ": Connection refused";
        return RPC_E_DISCONNECTED;
      }
      const char* args[] = {program_.c_str(), clsidText_.c_str(), iidText_.c_str(), nullptr};
      CoSurrogateProcess* process = nullptr;
      if (FAILED(CoStartSurrogate(program_.c_str(), args, &process))) return E_FAIL;
      state_->process = process;
      state_->cut = false;
      *object = std::make_unique<Object>(process, state_);
      return S_OK;
    };
  }

  LoopbackAgent(std::string clsid, std::string iid)
      : program_(SurrogateProgram()), clsidText_(std::move(clsid)), iidText_(std::move(iid)) {}

  // The network between host and agent breaks: the object's surrogate is gone for the host.
  void Cut() {
    std::lock_guard lock(state_->mutex);
    state_->cut = true;
    CoKillSurrogate(state_->process);
  }
  // The next creations fail as for an agent that is not there.
  void AwayFor(int creations) {
    std::lock_guard lock(state_->mutex);
    state_->awayFor = creations;
  }
  int Attempts() const {
    std::lock_guard lock(state_->mutex);
    return state_->attempts;
  }

 private:
  struct State {
    std::mutex mutex;
    CoSurrogateProcess* process = nullptr;  // (mutex) of the newest object
    bool cut = false;                       // (mutex)
    int awayFor = 0;                        // (mutex)
    int attempts = 0;                       // (mutex)
  };

  class Object final : public remote::RemoteObject {
   public:
    Object(CoSurrogateProcess* process, std::shared_ptr<State> state)
        : process_(process), state_(std::move(state)) {}
    ~Object() override { CoReleaseSurrogate(process_); }

    HRESULT Connect(DWORD, int* socket, std::string* error) override {
      const HRESULT hr = CoConnectSurrogate(process_, socket);
      if (FAILED(hr)) *error = std::string("connection to ") + kAddress + " refused";
      return hr;
    }
    HRESULT WaitEnded(DWORD milliseconds, std::string* how) override {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->cut && state_->process == process_) {
          *how = std::string("connection to ") + kAddress + " lost: Connection reset by peer";
          return S_OK;
        }
      }
      char* text = nullptr;
      const HRESULT hr = CoWaitSurrogate(process_, milliseconds, &text);
      if (hr == S_OK) *how = text;
      CoTaskMemFree(text);
      return hr;
    }
    void Kill() override { CoKillSurrogate(process_); }

   private:
    CoSurrogateProcess* const process_;
    const std::shared_ptr<State> state_;
  };

  const std::string program_, clsidText_, iidText_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A link made and used on a thread of its own: a thread has one event loop, and the platform's
// proxies, a copy of these, may have made theirs on this one.
void OnAThreadOfItsOwn(const std::function<void()>& body) {
  std::thread([&] {
    ComScope com;
    body();
  }).join();
}

surrogate::DataGeneratorProxy* StartOnAgent(LoopbackAgent& agent, REFCLSID clsid,
                                            std::shared_ptr<surrogate::SurrogateLink>* link) {
  std::string error;
  const HRESULT hr = surrogate::SurrogateLink::StartRemote(
      agent.Maker(), clsid, IID_IExternalDataGenerator, link, &error);
  EXPECT_EQ(hr, S_OK) << error;
  return SUCCEEDED(hr) ? new surrogate::DataGeneratorProxy(*link) : nullptr;
}

std::string Text(REFGUID guid) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// An object on an agent answers as in a surrogate here, but its shared region is on the
// agent's machine: a reply too large for the socket's plain records comes as runs instead.
TEST_F(SurrogateTest, AnObjectOnAnAgentAnswersWithoutItsRegion) {
  const lum_test::ScopedEnv burst("LUM_PROBE_BURST", "100");  // a reply for the region
  Register("libprobe_server.so");
  const CLSID probe = {0x7E57B384, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
  LoopbackAgent agent(Text(probe), Text(IID_IExternalDataGenerator));
  OnAThreadOfItsOwn([&] {
    std::shared_ptr<surrogate::SurrogateLink> link;
    auto* proxy = StartOnAgent(agent, probe, &link);
    ASSERT_NE(proxy, nullptr);
    EXPECT_FALSE(link->RegionReachable());
    KACPlgDescription info{};
    EXPECT_EQ(proxy->GetInfo(&info), S_OK);
    Prepare(proxy);
    const Fetched fetched = FetchOnce(proxy, false);
    EXPECT_GT(fetched.count, 0);
    EXPECT_EQ(fetched.bytes, fetched.count * sizeof(KACPlgDataRecord));
    proxy->Release();
  });
  OnAThreadOfItsOwn([&] {
    std::shared_ptr<surrogate::SurrogateLink> local;
    std::string error;
    ASSERT_EQ(surrogate::SurrogateLink::Start(SurrogateProgram(), probe, IID_IExternalDataGenerator,
                                              &local, &error),
              S_OK)
        << error;
    EXPECT_TRUE(local->RegionReachable()) << "a surrogate of this machine";
  });
}

// The way to the agent breaks: the outage's cause is the agent's connection; restarted, the
// plug-in is made on the agent again once the agent is back, within the call's limit.
TEST_F(SurrogateTest, ALostConnectionToAnAgentIsAnOutageAndARestartWaitsForTheAgent) {
  struct Case {
    const char* what;
    bool restart;
    int awayFor;  // creations that find no agent
    std::string cause;
    HRESULT after;  // a call after the outage
  };
  const std::string lost =
      "connection to 127.0.0.1:7000 lost: Connection reset by peer in GetStatus";
  const Case cases[] = {
      {"no restart", false, 0, lost, RPC_E_DISCONNECTED},
      {"the agent back soon", true, 2, lost + "; restarted", S_OK},
      {"the agent away", true, 1000,
       lost + "; the restart failed: cannot connect to 127.0.0.1:7000: Connection refused",
       RPC_E_DISCONNECTED},
  };
  Register("libtest_data_server.so");
  const CLSID clsid = TestClassId(TestServerKind::kData, 0);
  const CallLimit limit(CoCallKindLifecycle, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackAgent agent(Text(clsid), Text(IID_IExternalDataGenerator));
    OnAThreadOfItsOwn([&] {
      std::shared_ptr<surrogate::SurrogateLink> link;
      auto* proxy = StartOnAgent(agent, clsid, &link);
      ASSERT_NE(proxy, nullptr);
      ASSERT_EQ(proxy->SetMode(kPlgModeRecord), S_OK);
      CoSetRestartAfterOutage(c.restart ? 1 : 0);
      agent.Cut();
      agent.AwayFor(c.awayFor);
      std::int32_t status = 0;
      EXPECT_EQ(proxy->GetStatus(&status), RPC_E_DISCONNECTED);
      CoSetRestartAfterOutage(0);
      EXPECT_EQ(LastCauseOf(clsid), c.cause);
      EXPECT_EQ(proxy->GetStatus(&status), c.after);
      if (c.after == S_OK) {
        EXPECT_EQ(agent.Attempts(), 1 + c.awayFor + 1) << "asked again until the agent was back";
      }
      proxy->Release();
    });
  }
}

// A class of an agent is created there for a caller whose context allows it, and only then.
TEST_F(SurrogateTest, AClassOfAnAgentIsCreatedThereOnlyWithTheRemoteContext) {
  const CLSID clsid = TestClassId(TestServerKind::kData, 0);
  ASSERT_EQ(CoRegisterRemoteClass(clsid, u"Remote", nullptr, nullptr, "127.0.0.1:1",
                                  "SHA256:00112233445566778899aabbccddeeff00112233445566778899aabb"
                                  "ccddeeff"),
            S_OK);
  struct Case {
    DWORD context;
    HRESULT expected;
    const char* text;
  };
  const Case cases[] = {
      {CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG,
       "is served by the agent at 127.0.0.1:1, and the context does not include "
       "CLSCTX_REMOTE_SERVER"},
      {CLSCTX_ALL, E_FAIL, "cannot be created on the agent at 127.0.0.1:1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    void* object = reinterpret_cast<void*>(0x1);
    const HRESULT hr =
        CoCreateInstance(clsid, nullptr, c.context, IID_IExternalDataGenerator, &object);
    EXPECT_TRUE(FAILED(hr));
    if (c.expected == REGDB_E_CLASSNOTREG) {
      EXPECT_EQ(hr, c.expected);
    }
    EXPECT_EQ(object, nullptr);
    EXPECT_THAT(LastErrorText(), HasSubstr(c.text));
  }
  EXPECT_TRUE(RunningSurrogates().empty()) << "created on this machine";
}

TEST_F(SurrogateTest, AClassThatCannotBeCreatedThereSaysWhy) {
  // A non-null start value, so that the null check below proves the call cleared it.
  void* object = reinterpret_cast<void*>(0x1);
  const HRESULT hr = CoCreateInstance(TestClassId(TestServerKind::kData, 9), nullptr,
                                      CLSCTX_LOCAL_SERVER, IID_IExternalDataGenerator, &object);
  EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  EXPECT_THAT(LastErrorText(), HasSubstr("surrogate"));
}

// Samples as runs come back as they were given, whatever their times, and a regular stream
// takes at most 10 bytes a sample.
TEST(SampleRuns, GiveBackEverySampleAsGiven) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const auto regular = [](int channels, int samples) {
    std::vector<KACPlgDataRecord> records;
    for (int i = 0; i < samples; ++i) {
      for (int c = 0; c < channels; ++c) records.push_back({c + 1, 1000 + i * 33, c * 0.5 + i});
    }
    return records;
  };
  const auto thirtyKilohertz = [](int channels, int samples) {
    std::vector<KACPlgDataRecord> records;
    for (int n = 0; n < samples; ++n) {
      for (int c = 0; c < channels; ++c) {
        records.push_back({c, static_cast<std::int64_t>(n * 1e6 / 30000), c * 0.25 + n});
      }
    }
    return records;
  };
  struct Case {
    const char* what;
    std::vector<KACPlgDataRecord> records;
    std::size_t mostRuns;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"one", {{7, 5, 1.5}}, 1},
      {"384 channels, interleaved", regular(384, 100), 384},
      {"30 kHz in whole microseconds", thirtyKilohertz(384, 100), 384},
      {"off the step",
       {{1, 0, 1},
        {1, 10, 2},
        {1, 20, 3},
        {1, 25, 4},
        {1, 30, 5},
        {1, 35, 6},
        {1, 2000, 7},
        {1, 2010, 8},
        {1, 2010 - 118, 9}},
       3},
      {"backwards and repeated", {{2, 50, 1}, {2, 40, 2}, {2, 30, 3}, {2, 30, 4}, {2, 30, 5}}, 2},
      {"at the ends of time", {{3, kMin, 1}, {3, kMax, 2}, {3, kMin, 3}, {3, 0, 4}}, 4},
      {"channels in any order",
       {{9, 1, 1}, {-4, 1, 2}, {9, 2, 3}, {9, 3, 4}, {-4, 2, 5}, {0, 7, 6}, {-4, 3, 7}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capnp::MallocMessageBuilder message;
    auto results = message.initRoot<::Generator::GetDataResults>();
    surrogate::WriteRuns(c.records, results);
    EXPECT_LE(results.getRuns().size(), c.mostRuns);
    auto* records = surrogate::RecordsOfRuns(results.asReader().getRuns(), c.records.size());
    const std::vector<KACPlgDataRecord> back(
        records, records + CoTaskMemSize(records) / sizeof(KACPlgDataRecord));
    CoTaskMemFree(records);
    const std::vector<KACPlgDataRecord> expected = ByChannel(c.records);
    ASSERT_EQ(back.size(), expected.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].channelId, expected[i].channelId) << i;
      EXPECT_EQ(back[i].time, expected[i].time) << i;
      EXPECT_EQ(back[i].value, expected[i].value) << i;
    }
    if (c.records.size() > 1000) {
      EXPECT_LE(message.sizeInWords() * sizeof(capnp::word), 10 * c.records.size());
    }
    EXPECT_EQ(surrogate::RecordsOfRuns(results.asReader().getRuns(), c.records.size() + 1), nullptr)
        << "fewer samples than the count names";
  }
}

// An event made again by the host holds what the plug-in's record held as far as the host reads
// it: each text to its terminator, an unterminated one to the end of its field, unterminated
// still; the item count as given, beside the items that fit the plug-in's block.
TEST(CompactEvents, KeepWhatTheHostsChecksSee) {
  KACPlgEventItemRecord items[2] = {};
  std::fill(std::begin(items[0].name), std::end(items[0].name), u'n');  // unterminated
  items[0].value = 2.5;
  items[0].type = 7;
  std::memcpy(items[1].text, u"text", sizeof u"text");
  KACPlgEventRecord record = {};
  record.type = 2;
  record.time = -12345;
  std::memcpy(record.firstName, u"first", sizeof u"first");
  std::fill(std::begin(record.comment), std::end(record.comment), u'c');  // unterminated
  record.itemCount = 3;  // one more than fits the block
  record.items = items;
  capnp::MallocMessageBuilder message;
  auto events = message.initRoot<::Generator::GetEventsResults>().initEvents(1);
  surrogate::WriteEvent(record, 2, events[0]);
  EXPECT_LT(message.sizeInWords() * sizeof(capnp::word), 4096 + 512 + 200) << "used parts only";
  KACPlgEventRecord* made = surrogate::EventRecords(events.asReader());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(CoTaskMemSize(made), sizeof(KACPlgEventRecord));
  EXPECT_EQ(made->type, 2);
  EXPECT_EQ(made->time, -12345);
  EXPECT_EQ(std::u16string(AsUtf16(made->firstName)), u"first");
  EXPECT_EQ(made->secondName[0], 0);
  EXPECT_EQ(std::memcmp(made->comment, record.comment, sizeof record.comment), 0);
  EXPECT_EQ(made->itemCount, 3);
  ASSERT_EQ(CoTaskMemSize(made->items), 2 * sizeof(KACPlgEventItemRecord));
  EXPECT_EQ(std::memcmp(made->items[0].name, items[0].name, sizeof items[0].name), 0);
  EXPECT_EQ(made->items[0].value, 2.5);
  EXPECT_EQ(made->items[0].type, 7);
  EXPECT_EQ(made->items[0].text[0], 0);
  EXPECT_EQ(std::u16string(AsUtf16(made->items[1].text)), u"text");
  CoTaskMemFree(made->items);
  CoTaskMemFree(made);
}

}  // namespace
