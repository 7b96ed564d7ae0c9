/*
 * Exercises the remote agent over loopback TCP with real TLS, real surrogate processes and real
 * key files. The fixture makes the identities and registers the test servers, and a test then
 * starts the agent on a second thread or, in the last case, as a program of its own. Requests
 * reach it either as raw protocol lines through Ask or through the client functions, which take
 * the host's keys from LUMPLG_KEYS. What the agent does in answer happens on its own time, so
 * tests poll for its effects or wait on its log. The fixture's destructor stops the agent and then
 * requires that no surrogate is left.
 */
#include <capnp/rpc-twoparty.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/plugin_interfaces.h"
#include "platform/com_api.h"
#include "plugins/test_server_control.h"
#include "remote/agent_client.h"
#include "remote/agent_server.h"
#include "remote/identity.h"
#include "remote/protocol.h"
#include "remote/remote_error.h"
#include "remote/tcp.h"
#include "remote/tls_connection.h"
#include "support/com_scope.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "support/test_servers.h"
#include "surrogate/generator.capnp.h"
#include "surrogate/reply_blocks.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Bounds the waits for a condition or a log line; kLimitMs below bounds single network operations
// instead.
constexpr auto kDeadline = std::chrono::seconds(20);
constexpr DWORD kLimitMs = 10000;

// The condition is tested before the clock, so one that already holds succeeds at once. It yields
// instead of sleeping, and done runs many times, so it must be cheap and free of side effects.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The surrogates this process started that still run.
int RunningSurrogates() {
  // Only direct children of this process count, so surrogates of other test processes running at
  // the same time do not disturb the result.
  int running = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Linux keeps 15 characters of a process name, so the 16 of "lumplg-surrogate" lose the final
    // "e". Entries without a readable stat file, such as a process that has just gone, are skipped
    // here too.
    if (!std::getline(stat, line) || line.find("(lumplg-surrogat") == std::string::npos) continue;
    char state = '?';
    int parent = 0;
    // The name may itself hold spaces or parentheses, so parsing starts after the last ')'. "123
    // (lumplg-surrogat) S 77 ..." gives state 'S' and parent 77.
    std::sscanf(line.c_str() + line.rfind(')') + 1, " %c %d", &state, &parent);
    // A zombie has already ended and only waits to be reaped, so it does not count as running.
    if (parent == getpid() && state != 'Z') ++running;
  }
  return running;
}

// The agent's log, waited on.
class Log {
 public:
  // The agent calls this through options.log while the test thread may be waiting, hence the lock
  // and the notification.
  void Add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    added_.notify_all();
  }
  // Searches every line since the fixture was made, so a message logged before the wait began is
  // found too. Lines are never removed: a test that waits twice for the same text would be
  // satisfied by the first occurrence.
  bool WaitFor(const std::string& part) {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, kDeadline, [&] {
      for (const std::string& line : lines_) {
        if (line.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

// Two calls as the host's proxy makes them, through the connection the agent relays: how the
// object's creation went in its surrogate, and its status.
HRESULT ActivationThrough(int socket, std::int32_t* status) {
  // The declaration order matters: each object below uses those above it, and destruction runs in
  // reverse, so the RPC client goes before the network, the stream and the event loop.
  auto io = kj::setupAsyncIo();
  // The stream now owns the socket and closes it on return; the caller must not use or close it
  // afterwards.
  auto stream =
      io.lowLevelProvider->wrapSocketFd(socket, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
  capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::CLIENT,
                                    surrogate::WireOptions());
  auto rpc = capnp::makeRpcClient(network);
  capnp::MallocMessageBuilder message(8);
  auto vat = message.initRoot<capnp::rpc::twoparty::VatId>();
  vat.setSide(capnp::rpc::twoparty::Side::SERVER);
  auto client = rpc.bootstrap(vat).castAs<::Generator>();
  auto& timer = io.provider->getTimer();
  // Races a call against a 10 s timer, so that a silent peer ends in an exception instead of a
  // test that hangs. The timer's branch never returns a value, but exclusiveJoin needs both
  // promises to have the same type, hence the declared Response.
  const auto within = [&](auto promise) {
    using Response = decltype(promise.wait(io.waitScope));
    return promise.exclusiveJoin(timer.afterDelay(10 * kj::SECONDS).then([]() -> Response {
      KJ_FAIL_REQUIRE("no answer within 10 s");
    }));
  };
  // The activation result is awaited before the status is requested, so the two calls never
  // overlap.
  const HRESULT hr = within(client.activationRequest().send()).wait(io.waitScope).getHr();
  *status = within(client.getStatusRequest().send()).wait(io.waitScope).getStatus();
  return hr;
}

const CLSID kEventClass = TestClassId(TestServerKind::kEvent, 0);

// Each test gets its own keys, registry and log. The agent is optional: a test that never calls
// StartAgent leaves agent_ null, and the destructor skips stopping it.
class RemoteTest : public ::testing::Test {
 protected:
  RemoteTest() {
    // One identity for each role: the agent, its usual host, a second authorised host, and a
    // stranger whom the agent does not know.
    for (const char* name : {"agent", "host", "stranger", "other"}) {
      remote::MakeIdentity(keys_.Path() / name);
    }
    EXPECT_EQ(CoRegisterServer(lum_test::TestServerPath("libfaulty_unknown_event_type.so").c_str()),
              S_OK);
    EXPECT_EQ(CoRegisterServer(lum_test::TestServerPath("basic_server.so").c_str()), S_OK);
  }

  ~RemoteTest() override {
    // Stop must come before join, which returns only when Run has. The join cannot be left out,
    // since destroying a joinable std::thread terminates the process.
    if (agent_) {
      agent_->Stop();
      thread_.join();
    }
    EXPECT_TRUE(WaitFor([] { return RunningSurrogates() == 0; }))
        << "a surrogate outlived its host";
  }

  remote::Identity IdentityOf(const std::string& name) const {
    return remote::LoadIdentity(keys_.Path() / name);
  }

  // The agent on the loopback in a thread of this test, serving the host and other.
  remote::AgentPeer StartAgent(long silenceLimitMs = remote::kSilenceLimitMs) {
    remote::AgentOptions options;
    // Port 0 lets the system pick a free port, so parallel tests do not collide; the real one is
    // read back from Address().
    options.listen = "127.0.0.1:0";
    options.identity = IdentityOf("agent");
    // "stranger" is left out on purpose, so that its certificate is refused.
    options.authorized = {{IdentityOf("host").fingerprint, "bench"},
                          {IdentityOf("other").fingerprint, ""}};
    options.surrogateProgram = fs::path(std::getenv("LUM_BIN_DIR")) / "lumplg-surrogate";
    options.log = [this](const std::string& line) { log_.Add(line); };
    // Several heartbeats fit into one silence limit: with a limit of 500 ms the interval is at
    // most 125 ms.
    options.heartbeatMs = std::min(silenceLimitMs / 4, remote::kHeartbeatMs);
    options.silenceLimitMs = silenceLimitMs;
    // Built on the test's thread, with only Run on the other, so the address can be returned
    // without waiting for the thread to get going.
    agent_ = std::make_unique<remote::AgentServer>(std::move(options));
    thread_ = std::thread([this] { agent_->Run(); });
    return {agent_->Address(), IdentityOf("agent").fingerprint};
  }

  // A connection to the agent as the host of keys name, its request sent and answered.
  std::unique_ptr<remote::TlsConnection> Ask(const std::string& name, const std::string& request,
                                             std::string* answer) {
    // Fails the test when a step goes wrong. The caller decides how long the returned connection
    // lives; for a CREATE request, dropping it ends the object.
    std::string error, seen;
    const int socket = remote::ConnectTcp(agent_->Address(), remote::After(kLimitMs), &error);
    auto connection = remote::TlsConnection::Handshake(
        socket, remote::TlsSide::kClient, IdentityOf(name), {IdentityOf("agent").fingerprint},
        remote::After(kLimitMs), -1, &seen, &error);
    EXPECT_NE(connection, nullptr) << error;
    EXPECT_TRUE(connection->WriteAll(request + "\n", remote::After(kLimitMs)));
    EXPECT_EQ(connection->ReadLine(remote::kMostAnswerBytes, remote::After(kLimitMs), answer),
              remote::Io::kDone)
        << connection->Error();
    return connection;
  }

  std::string CreateRequest() const {
    return "CREATE " + remote::RegistryFormOf(kEventClass) + " " +
           remote::RegistryFormOf(IID_IExternalEventGenerator);
  }

  // Must precede hostKeys_, whose initialiser reads the folder's path. Likewise log_ stands before
  // agent_, because the agent's log callback writes to it.
  lum_test::TempDir keys_;
  lum_test::ScopedEnv hostKeys_{"LUMPLG_KEYS", (keys_.Path() / "host").string()};
  lum_test::TempRegistry registry_;
  lum_test::ComScope com_;
  Log log_;
  std::unique_ptr<remote::AgentServer> agent_;
  std::thread thread_;
};

TEST(KeysTest, TheKeyIsItsUsersAloneAndKeptWhenMadeAgain) {
  lum_test::TempDir dir;
  const fs::path folder = dir.Path() / "keys";
  ASSERT_TRUE(remote::MakeIdentity(folder));
  struct stat key {};
  ASSERT_EQ(stat(remote::KeyFile(folder).c_str(), &key), 0);
  // The mask drops the file type bits from st_mode, so a regular file's 0100600 compares as 0600.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  const std::string fingerprint = remote::LoadIdentity(folder).fingerprint;
  EXPECT_TRUE(remote::IsFingerprint(fingerprint)) << fingerprint;
  EXPECT_FALSE(remote::MakeIdentity(folder));
  EXPECT_EQ(remote::LoadIdentity(folder).fingerprint, fingerprint);
  // Adds read access for the group and nothing else, which is enough for loading to be refused.
  chmod(remote::KeyFile(folder).c_str(), 0640);
  EXPECT_THROW(remote::LoadIdentity(folder), remote::RemoteError);
}

TEST_F(RemoteTest, DescribesTheClassesOfThePluginCategoriesOnly) {
  const remote::AgentPeer agent = StartAgent();
  remote::RemoteClass described;
  std::string error;
  ASSERT_EQ(remote::DescribeClass(agent, remote::RegistryFormOf(kEventClass), kLimitMs, &described,
                                  &error),
            S_OK)
      << error;
  EXPECT_EQ(described.clsid, kEventClass);
  EXPECT_TRUE(described.events);
  EXPECT_FALSE(described.className.empty());
  EXPECT_EQ(remote::DescribeClass(agent, "Tests.Basic", kLimitMs, &described, &error),
            REGDB_E_CLASSNOTREG);
  EXPECT_THAT(error, HasSubstr("serves no plug-in"));
}

// Each side takes only the certificate it pinned; the agent names the one it refused.
TEST_F(RemoteTest, AWrongCertificateOnEitherSideIsRefused) {
  remote::AgentPeer agent = StartAgent();
  remote::RemoteClass described;
  std::string error;
  // As a host of other keys (the environment stays as it is while the agent reads it).
  const int socket = remote::ConnectTcp(agent.address, remote::After(kLimitMs), &error);
  std::string seen, answer;
  const auto stranger = remote::TlsConnection::Handshake(
      socket, remote::TlsSide::kClient, IdentityOf("stranger"), {agent.fingerprint},
      remote::After(kLimitMs), -1, &seen, &error);
  // TLS 1.3 tells the client of its refusal only once it reads.
  EXPECT_TRUE(stranger == nullptr ||
              stranger->ReadLine(remote::kMostAnswerBytes, remote::After(kLimitMs), &answer) ==
                  remote::Io::kFailed);
  EXPECT_TRUE(
      log_.WaitFor("its certificate " + IdentityOf("stranger").fingerprint + " is not authorised"));
  // Kept before the pin is replaced, because the error must name the certificate the agent really
  // showed, not the expected one.
  const std::string agentFingerprint = agent.fingerprint;
  agent.fingerprint = IdentityOf("stranger").fingerprint;
  EXPECT_EQ(remote::DescribeClass(agent, "Tests.Basic", kLimitMs, &described, &error),
            RPC_E_DISCONNECTED);
  EXPECT_THAT(error, HasSubstr("showed the certificate " + agentFingerprint));
}

TEST_F(RemoteTest, AnObjectIsCalledThroughItsOwnConnectionsAndEndsWithIt) {
  const remote::AgentPeer agent = StartAgent();
  std::unique_ptr<remote::RemoteObject> object;
  std::string error;
  ASSERT_EQ(remote::RemoteObject::Create(agent, kEventClass, IID_IExternalEventGenerator, kLimitMs,
                                         &object, &error),
            S_OK)
      << error;
  int socket = -1;
  ASSERT_EQ(object->Connect(kLimitMs, &socket, &error), S_OK) << error;
  std::int32_t status = -1;
  EXPECT_EQ(ActivationThrough(socket, &status), S_OK);
  EXPECT_NE(status, -1);
  std::string how;
  // A limit of 0 only asks: S_FALSE means that the object still runs.
  EXPECT_EQ(object->WaitEnded(0, &how), S_FALSE);
  object->Kill();
  ASSERT_EQ(object->WaitEnded(kLimitMs, &how), S_OK);
  EXPECT_THAT(how, HasSubstr("SIGKILL"));
  EXPECT_EQ(object->Connect(kLimitMs, &socket, &error), RPC_E_DISCONNECTED);
  object.reset();
  EXPECT_TRUE(WaitFor([&] { return agent_->Objects() == 0; }));
}

// A token names the object to its own host only.
TEST_F(RemoteTest, ATokenServesOnlyTheHostThatMadeTheObject) {
  StartAgent();
  std::string answer;
  // Held until the end of the test, since closing this connection would end the object that the
  // token names.
  const auto control = Ask("host", CreateRequest(), &answer);
  ASSERT_THAT(answer, StartsWith("TOKEN "));
  // "TOKEN " is 6 characters long, so "TOKEN abc" becomes "ATTACH abc".
  const std::string attach = "ATTACH " + answer.substr(6);
  // This host is authorised, so the refusal concerns the token and not the certificate. The host's
  // own attempt afterwards shows that the refused one did not use the token up.
  Ask("other", attach, &answer);
  EXPECT_THAT(answer, StartsWith("ERR"));
  Ask("host", attach, &answer);
  EXPECT_EQ(answer, "OK");
}

// A host that died, or went silent behind a cut network, leaves no surrogate behind.
TEST_F(RemoteTest, TheAgentEndsTheSurrogateOfAHostThatIsGone) {
  // The short limit keeps the silent case quick. In that case control stays open but sends nothing
  // more; in the other it is closed. Each pass waits for a different log text.
  StartAgent(500);
  for (const bool silent : {true, false}) {
    std::string answer;
    auto control = Ask("host", CreateRequest(), &answer);
    ASSERT_THAT(answer, StartsWith("TOKEN "));
    ASSERT_TRUE(WaitFor([&] { return agent_->Objects() == 1; }));
    if (!silent) control.reset();
    EXPECT_TRUE(log_.WaitFor(silent ? "no heartbeat from the host" : "connection closed"));
    EXPECT_TRUE(WaitFor([&] { return agent_->Objects() == 0 && RunningSurrogates() == 0; }));
  }
}

// `lumplg agent` killed: the host learns that its connection is lost, within the limit.
TEST_F(RemoteTest, AKilledAgentIsAConnectionLost) {
  const fs::path lumplg = fs::path(std::getenv("LUM_BIN_DIR")) / "lumplg";
  const fs::path agentKeys = keys_.Path() / "agent";
  const fs::path hosts = keys_.WriteFile("hosts", IdentityOf("host").fingerprint + " bench\n");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string keysArg = agentKeys.string(), hostsArg = hosts.string();
  const char* args[] = {lumplg.c_str(),   "agent",  "--listen",      "127.0.0.1:0", "--authorized",
                        hostsArg.c_str(), "--keys", keysArg.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, lumplg.c_str(), &actions, nullptr, const_cast<char**>(args), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end closed, read reports the end of the output if the
  // agent exits early.
  close(out[1]);
  std::string printed;
  pollfd ready{out[0], POLLIN, 0};
  // The line may arrive in pieces, so reading goes on until a newline; each piece has up to 20 s
  // to come.
  while (printed.find('\n') == std::string::npos && poll(&ready, 1, 20000) == 1) {
    char piece[256];
    const ssize_t got = read(out[0], piece, sizeof piece);
    if (got <= 0) break;
    printed.append(piece, static_cast<std::size_t>(got));
  }
  close(out[0]);
  const std::string fingerprint = IdentityOf("agent").fingerprint;
  ASSERT_THAT(printed, StartsWith("listening on "));
  EXPECT_THAT(printed, HasSubstr(", fingerprint " + fingerprint));
  const std::string address = printed.substr(13, printed.find(',') - 13);
  std::unique_ptr<remote::RemoteObject> object;
  std::string error;
  // The result is asserted only after the kill and waitpid, so that a failed creation does not
  // leave the agent process behind.
  const HRESULT created = remote::RemoteObject::Create(
      {address, fingerprint}, kEventClass, IID_IExternalEventGenerator, kLimitMs, &object, &error);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(created, S_OK) << error;
  std::string how;
  // Allows 2 s beyond the silence limit, the longest the host may need to notice the loss.
  ASSERT_EQ(object->WaitEnded(remote::kSilenceLimitMs + 2000, &how), S_OK);
  EXPECT_THAT(how, StartsWith("connection to " + address + " lost: "));
}

}  // namespace
