/*
 * Serves recordings over HTTP: a live page, a JSON API under /api/v1 and a WebSocket of events.
 * Serve checks its options, listens, writes the token and runs one event loop until an interrupt.
 * ConnectionGate accepts connections and passes them to the HTTP server, which calls
 * ControlService::request; that checks the token and goes on to Get, Post or the event socket.
 * Handlers throw RequestRefused, which Answer turns into a reply. The service keeps one current
 * recording and its live view, and uses both on the loop's thread, without a lock.
 */
#include "control_server.h"

#include <kj/async-io.h>
#include <kj/compat/http.h>
#include <kj/encoding.h>

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "access_token.h"
#include "cli_support.h"
#include "event_feed.h"
#include "event_socket.h"
#include "host/general/console_interrupt.h"
#include "listen_address.h"
#include "live_page.h"
#include "live_view.h"
#include "plugin_json.h"
#include "recording.h"
#include "recording/recording_folder.h"
#include "recording/recording_report.h"
#include "request_body.h"
#include "request_refused.h"
#include "served_recording.h"
#include "session/plugin_lookup.h"
#include "tls_server.h"

namespace lumplg {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 1048576 bytes; a body of exactly this size still passes. The 413 message states the limit as 1
// MiB, so the two change together.
constexpr std::size_t kMaxBodyBytes = 1 << 20;
// Beyond this many open connections a new one is answered 429 and closed; idle ones are closed
// by the HTTP server's own time-outs.
constexpr unsigned kMaxConnections = 16;
// How often the loop looks for new signals; a signal may wait about this long before the recording
// is told to stop.
constexpr auto kInterruptPace = 50 * kj::MILLISECONDS;
constexpr std::uintmax_t kMaxReportBytes = 16 << 20;
constexpr char kApi[] = "/api/v1";

// A status without a case here is sent with the text "Internal Server Error", so a new
// RequestRefused status needs its own line.
const char* StatusText(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 426:
      return "Upgrade Required";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    default:
      return "Internal Server Error";
  }
}

// A message may quote what a client sent: never a reason for the answer to fail.
std::string JsonText(const json& value) {
  // By default dump throws on text that is not valid UTF-8; the replace handler puts a substitute
  // character in its place.
  return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

json Error(const std::string& message) { return {{"error", message}}; }

// recording-YYYYmmdd-HHMMSS as record names it, with -2, -3 ... when the out root has it.
std::string DefaultName(const fs::path& root) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "recording-%Y%m%d-%H%M%S", &local);
  std::string name = stamp;
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is missing still counts as a name
  // in use.
  for (int n = 2; fs::exists(fs::symlink_status(root / name, error)); ++n) {
    name = std::string(stamp) + "-" + std::to_string(n);
  }
  return name;
}

// None means that the folder has no report; a report that is too big or not JSON comes back as an
// object with "error", so the listing still shows that recording. A link in place of the file is
// not followed.
std::optional<json> ReadReportOf(const fs::path& folder) {
  const fs::path file = ReportPath(folder);
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
  if (fs::file_size(file, error) > kMaxReportBytes || error)
    return Error("recording.json is too big");
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception.
  json report = json::parse(text, nullptr, false);
  if (report.is_discarded()) return Error("recording.json is no valid JSON");
  return report;
}

json Summary(const std::string& name, const json& report) {
  json summary = {{"name", name}};
  // Keys that the report lacks are left out, not set to null. A report that is JSON but no object
  // gives a summary with the name alone.
  for (const char* key : {"state", "start", "stop", "files", "problems", "error"}) {
    if (report.is_object() && report.contains(key)) summary[key] = report[key];
  }
  return summary;
}

// The path of a request's URL, without its query.
std::string PathOf(kj::StringPtr url) {
  const std::string text(url.cStr());
  // "/live.js?v=2" gives "/live.js"; without a question mark find returns npos and substr keeps
  // the whole text.
  return text.substr(0, text.find('?'));
}

// The live page's files: they hold nothing secret (the token reaches the page in its address's
// fragment, which no request carries), so they are served without it; the page may load
// nothing from elsewhere, and no other site may frame it.
struct PageFile {
  const char* path;
  const char* type;
  std::string_view content;
};
constexpr PageFile kPageFiles[] = {
    {"/", "text/html; charset=utf-8", kLivePageHtml},
    {"/live.js", "text/javascript; charset=utf-8", kLivePageScript},
    {"/live.css", "text/css; charset=utf-8", kLivePageStyle},
};
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Holds the state behind the API. It keeps references to the options, header table and timer, so
// they must outlive it, and its handlers capture this, so it must outlive the requests in
// progress.
class ControlService final : public kj::HttpService {
 public:
  ControlService(const ServeOptions& options, std::string token, const kj::HttpHeaderTable& table,
                 kj::HttpHeaderId authorization, kj::Timer& timer)
      : m_options(options),
        m_token(std::move(token)),
        m_table(table),
        m_authorization(authorization),
        m_timer(timer) {}

  kj::Promise<void> request(kj::HttpMethod method, kj::StringPtr url,
                            const kj::HttpHeaders& headers, kj::AsyncInputStream& body,
                            Response& response) override {
    // url and headers are gone once the body is read.
    const std::string path = PathOf(url);
    // Comes before the token check, since the page must load before it can send a token. A GET for
    // another path falls through to the checks below.
    if (method == kj::HttpMethod::GET) {
      for (const PageFile& file : kPageFiles) {
        if (path == file.path) return SendPage(response, file);
      }
    }
    const kj::Maybe<kj::StringPtr> given = headers.get(m_authorization);
    bool authorized = false;
    KJ_IF_MAYBE (value, given) {
      authorized = AuthorizationMatches(value->cStr(), m_token);
    }
    // A browser's WebSocket cannot carry the header: it sends the token as its first message.
    if (path == std::string(kApi) + "/events" && method == kj::HttpMethod::GET &&
        headers.isWebSocket() && (authorized || given == nullptr)) {
      // Without a header the socket starts unauthorised and is given the token to check the first
      // message against. A header with a wrong token does not come this way: it gets the 401
      // below.
      return ListenForEvents(response, authorized);
    }
    if (!authorized) {
      return Send(response, 401,
                  Error("this request needs Authorization: Bearer TOKEN, with the "
                        "token of the server's token file"));
    }
    if (method == kj::HttpMethod::POST) {
      // path is captured by value, because this runs after request has returned. Checking the
      // token first means that a body is read only for an authorised client.
      return ReadBody(body).then([this, path, &response](std::optional<std::string> text) {
        if (!text) {
          return Send(response, 413, Error("the body is larger than 1 MiB"));
        }
        // Capturing by reference is enough here, as Answer calls the function before it returns.
        // Post and what it calls must therefore take what they need from the body before they
        // return a promise.
        return Answer(response, [&] { return Post(path, *text, response); });
      });
    }
    if (method != kj::HttpMethod::GET) return Send(response, 405, Error("use GET or POST"));
    return Answer(response, [&] { return Get(path, response); });
  }

  // [loop] SIGINT, SIGTERM or SIGHUP: the running recording is stopped and saved.
  void Interrupt(const char* signal) {
    // Does nothing when no recording runs, so m_interrupted stays null for an interrupt of an idle
    // server, and Serve then returns kExitComplete.
    if (!Recording()) return;
    m_interrupted = m_current;
    m_current->Stop(signal);
  }
  // The recording that an interrupt stopped, if any.
  std::shared_ptr<ServedRecording> Interrupted() const { return m_interrupted; }
  // m_current stays set after its recording has ended, so a null check alone would not tell
  // whether one is running.
  bool Recording() const { return m_current != nullptr && !m_current->HasEnded(); }
  std::shared_ptr<ServedRecording> Current() const { return m_current; }

 private:
  // The body, or none when it is larger than kMaxBodyBytes; nothing more is read then.
  static kj::Promise<std::optional<std::string>> ReadBody(kj::AsyncInputStream& body) {
    // A declared length that is too large is refused before a byte is read. A chunked body
    // declares none, so ReadMore counts as it goes.
    KJ_IF_MAYBE (length, body.tryGetLength()) {
      if (*length > kMaxBodyBytes) return std::optional<std::string>();
    }
    auto text = std::make_shared<std::string>();
    // Both are shared with each pending read, since they must outlive this call.
    auto buffer = std::make_shared<std::array<char, 16384>>();
    return ReadMore(body, text, buffer);
  }

  static kj::Promise<std::optional<std::string>> ReadMore(
      kj::AsyncInputStream& body, std::shared_ptr<std::string> text,
      std::shared_ptr<std::array<char, 16384>> buffer) {
    // With a minimum of 1, a result of 0 can only mean the end of the body. The size is tested
    // after each piece of up to 16384 bytes, so the text never grows past 1048576 + 16384 =
    // 1064960 bytes.
    return body.tryRead(buffer->data(), 1, buffer->size())
        .then([&body, text, buffer](std::size_t got) -> kj::Promise<std::optional<std::string>> {
          if (got == 0) return std::optional<std::string>(std::move(*text));
          text->append(buffer->data(), got);
          if (text->size() > kMaxBodyBytes) return std::optional<std::string>();
          return ReadMore(body, text, buffer);
        });
  }

  // Runs handle, and answers what it refused with its status and message.
  kj::Promise<void> Answer(Response& response, const std::function<kj::Promise<void>()>& handle) {
    // Catches what is thrown while handle runs, not what later fails inside the promise it
    // returned. A handler must therefore throw its refusals before it returns, and continuations
    // send their own error answers.
    try {
      return handle();
    } catch (const RequestRefused& refused) {
      return Send(response, refused.Status(), Error(refused.what()));
    } catch (const std::exception& error) {
      return Send(response, 500, Error(error.what()));
    }
  }

  kj::Promise<void> Send(Response& response, unsigned status, const json& answer) {
    kj::HttpHeaders headers(m_table);
    headers.set(kj::HttpHeaderId::CONTENT_TYPE, "application/json");
    // HTTP requires a 401 to name the scheme that the client should use.
    if (status == 401) headers.add("WWW-Authenticate", "Bearer");
    kj::String text = kj::heapString(JsonText(answer));
    auto stream = response.send(status, StatusText(status), headers, text.size());
    auto written = stream->write(text.begin(), text.size());
    // The write goes on after this function returns, so the promise carries the stream and the
    // text until it is done.
    return written.attach(kj::mv(stream), kj::mv(text));
  }

  kj::Promise<void> SendPage(Response& response, const PageFile& file) {
    kj::HttpHeaders headers(m_table);
    headers.set(kj::HttpHeaderId::CONTENT_TYPE, file.type);
    headers.add("Content-Security-Policy", kPagePolicy);
    headers.add("X-Content-Type-Options", "nosniff");
    headers.add("Referrer-Policy", "no-referrer");
    headers.add("Cache-Control", "no-store");
    // The length is that of the string_view, and the content is a constant, so only the stream has
    // to be kept alive for the write.
    auto stream = response.send(200, "OK", headers, file.content.size());
    auto written = stream->write(file.content.data(), file.content.size());
    return written.attach(kj::mv(stream));
  }

  kj::Promise<void> ListenForEvents(Response& response, bool authorized) {
    kj::HttpHeaders headers(m_table);
    // The sources are functions, not values, so the socket gets the state of the moment when it
    // asks, also after a new recording has replaced the old one.
    EventSocket::Sources sources{
        m_feed.get(), [this] { return Status(); },
        [this](double seconds, int columns) { return View(seconds, columns); }};
    auto socket = kj::heap<EventSocket>(response.acceptWebSocket(headers), m_timer, m_token,
                                        authorized, std::move(sources));
    kj::Promise<void> run = socket->Run();
    // Run works on the socket, so the promise owns it: when the connection ends or is dropped, the
    // socket goes with it.
    return run.attach(kj::mv(socket));
  }

  // The live view of the current recording with what the server knows of it, or null.
  json View(double seconds, int columns) const {
    // m_live is null until the first recording starts. Start sets m_current before m_live and
    // resets m_live first, so m_current is set whenever m_live is.
    if (m_live == nullptr) return nullptr;
    json view = m_live->View(seconds, columns);
    view["recording"] = m_current->Status();
    return view;
  }

  kj::Promise<void> Get(const std::string& path, Response& response) {
    const std::string api = kApi;
    // An upgrade request was handled in request already, so what arrives here is a plain GET.
    if (path == api + "/events") {
      throw RequestRefused(426, "/api/v1/events is a WebSocket: send the upgrade request");
    }
    if (path == api + "/status") return Send(response, 200, Status());
    if (path == api + "/plugins") return Plugins(response);
    if (path == api + "/recordings") return Send(response, 200, Recordings());
    if (path.starts_with(api + "/recordings/")) {
      // 12 is the length of "/recordings/": with the 7 of "/api/v1" it drops 19 characters, and
      // "/api/v1/recordings/run%201" leaves "run%201", still encoded.
      return Send(response, 200, RecordingNamed(path.substr(api.size() + 12)));
    }
    throw RequestRefused(404, "no such resource: " + path);
  }

  kj::Promise<void> Post(const std::string& path, const std::string& body, Response& response) {
    const std::string api = kApi;
    if (path == api + "/recordings") return Start(body, response);
    if (path == api + "/recordings/current/stop") return StopCurrent(response);
    if (path == api + "/recordings/current/markers") {
      return Send(response, 201, AddMarker(body));
    }
    throw RequestRefused(404, "no such resource: " + path);
  }

  json Status() const {
    return {
        {"server",
         {{"state", Recording() ? "recording" : "idle"}, {"out_root", m_options.outRoot.string()}}},
        {"recording", m_current != nullptr ? m_current->Status() : json(nullptr)}};
  }

  // The listing asks every plug-in to describe itself, which may take long or hang: it runs on
  // a thread of its own, and the loop goes on meanwhile.
  kj::Promise<void> Plugins(Response& response) {
    // The thread holds its own shares of the listing and the fulfiller and uses neither this nor
    // response, so it may outlast a request whose client has gone.
    auto listing = std::make_shared<json>();
    auto done = kj::newPromiseAndCrossThreadFulfiller<void>();
    auto fulfiller =
        std::make_shared<kj::Own<kj::CrossThreadPromiseFulfiller<void>>>(kj::mv(done.fulfiller));
    std::thread([listing, fulfiller] {
      // COM is set up for each thread, so the loop's own set-up does not serve this one.
      const ComScope com;
      try {
        json plugins = json::array();
        for (const KACPlgPluginInfo& plugin : InstalledPlugins()) {
          plugins.push_back(PluginJson(plugin));
        }
        *listing = {{"plugins", plugins}};
      } catch (const std::exception& error) {
        *listing = Error(error.what());
      }
      (*fulfiller)->fulfill();
    }).detach();
    // Runs on the loop again. The thread filled the listing before it called fulfill and does not
    // write it afterwards, so it can be read without a lock.
    return done.promise.then([this, listing, &response] {
      return Send(response, listing->contains("error") ? 500 : 200, *listing);
    });
  }

  kj::Promise<void> Start(const std::string& body, Response& response) {
    const RecordingRequest request = ParseRecordingRequest(body);
    // True only for a recording that has not ended; a finished one is replaced below.
    if (Recording()) {
      throw RequestRefused(409, "a recording runs already; stop it first (POST " +
                                    std::string(kApi) + "/recordings/current/stop)");
    }
    const std::string name = request.name.empty() ? DefaultName(m_options.outRoot) : request.name;
    const fs::path out = m_options.outRoot / name;
    std::error_code error;
    // A link could lead the recording outside the out root. A name that does not exist yet is no
    // link and passes.
    if (fs::is_symlink(fs::symlink_status(out, error))) {
      throw RequestRefused(400, "\"" + name + "\" is a symbolic link under the out root");
    }
    // A copy of the server's session settings, so what one request asks for does not carry over to
    // the next.
    SessionConfig config = m_options.session;
    config.plugins = request.plugins;
    // Without a length the recording runs until it is stopped. JSON has no infinity, so asked says
    // null instead.
    config.seconds = request.seconds.value_or(std::numeric_limits<double>::infinity());
    config.out = out.string();
    config.markers = true;
    config.labels = {request.subject, request.task, request.session};
    json asked = {{"name", name},
                  {"plugins", request.plugins},
                  {"seconds", request.seconds ? json(*request.seconds) : json(nullptr)},
                  {"subject", request.subject},
                  {"task", request.task},
                  {"session", request.session}};
    m_live.reset();     // it reads the last one's files
    m_current.reset();  // the last one has ended: its thread is joined at once
    m_current = std::make_shared<ServedRecording>(std::move(config), std::move(asked), m_feed);
    // The continuation below holds this share, so its answer is about this recording even if
    // m_current has changed by then.
    const std::shared_ptr<ServedRecording> recording = m_current;
    // The view calls back through a plain pointer to the recording, which is why m_live has to be
    // reset before m_current is released.
    m_live = std::make_unique<LiveView>(
        out, [served = recording.get()] { return served->IsBeingRecorded(); });
    return recording->Started().then([this, recording, &response] {
      // The start is over either way once Started resolves; an empty failure text means that it
      // succeeded. A recording that failed stays in m_current, where the status still shows it.
      if (const std::string failure = recording->Failure(); !failure.empty()) {
        return Send(response, 400, Error("the recording did not start: " + failure));
      }
      return Send(response, 201, {{"recording", recording->Status()}});
    });
  }

  kj::Promise<void> StopCurrent(Response& response) {
    if (!Recording()) throw RequestRefused(409, "no recording runs");
    const std::shared_ptr<ServedRecording> recording = m_current;
    recording->RequestStop();
    // The answer waits until the recording has ended, so the client gets its final status, not one
    // from the middle of stopping.
    return recording->Ended().then([this, recording, &response] {
      return Send(response, 200, {{"recording", recording->Status()}});
    });
  }

  // A marker that the recording turns down as invalid gives 400, and one that comes while it
  // starts or stops gives 409. Only an accepted marker is published to the listeners, with the
  // time the recording gave it.
  json AddMarker(const std::string& body) {
    const Marker marker = ParseMarker(body);
    if (!Recording()) throw RequestRefused(409, "no recording runs");
    std::optional<std::int64_t> timeUs;
    try {
      timeUs = m_current->AddMarker(marker);
    } catch (const std::invalid_argument& error) {
      throw RequestRefused(400, error.what());
    }
    if (!timeUs) throw RequestRefused(409, "the recording is not running (it starts or stops)");
    // Microseconds become seconds: 1500000 gives 1.5.
    const json told = {{"name", marker.name}, {"time_s", static_cast<double>(*timeUs) / 1e6}};
    m_feed->Publish({{"type", "marker"}, {"marker", told}});
    return {{"marker", told}, {"recording", m_current->Status()}};
  }

  json Recordings() const {
    json recordings = json::array();
    std::error_code error;
    // A root that cannot be opened gives an empty range, and so an empty list instead of an error.
    for (const auto& entry : fs::directory_iterator(m_options.outRoot, error)) {
      const std::string name = entry.path().filename().string();
      std::error_code ignored;
      // Hidden names, links and plain files are passed over; a folder without recording.json is
      // left out below.
      if (name.starts_with(".") || entry.is_symlink(ignored) || !entry.is_directory(ignored)) {
        continue;
      }
      if (const std::optional<json> report = ReadReportOf(entry.path())) {
        recordings.push_back(Summary(name, *report));
      }
    }
    return {{"recordings", recordings}};
  }

  json RecordingNamed(const std::string& encoded) const {
    const kj::EncodingResult<kj::String> decoded =
        kj::decodeUriComponent(kj::StringPtr(encoded.c_str()));
    if (decoded.hadErrors) throw RequestRefused(400, "the name is not well encoded");
    const std::string name(decoded.cStr());
    // Checked after decoding, because the decoded name becomes the path: "a%2Fb" has to be judged
    // as "a/b".
    CheckRecordingName(name);
    const fs::path folder = m_options.outRoot / name;
    std::error_code error;
    // The link itself is looked at, not its target, so a link to a folder is answered 404, just as
    // the listing passes it over.
    if (!fs::is_directory(fs::symlink_status(folder, error))) {
      throw RequestRefused(404, "no recording \"" + name + "\" under the out root");
    }
    const std::optional<json> report = ReadReportOf(folder);
    if (!report) throw RequestRefused(404, "\"" + name + "\" holds no recording.json");
    return {{"name", name}, {"live", IsRecordingLive(folder)}, {"recording.json", *report}};
  }

  const ServeOptions& m_options;
  const std::string m_token;
  const kj::HttpHeaderTable& m_table;
  const kj::HttpHeaderId m_authorization;
  kj::Timer& m_timer;
  const std::shared_ptr<EventFeed> m_feed = std::make_shared<EventFeed>();
  std::shared_ptr<ServedRecording> m_current;  // the running one, or the last one
  // Kept apart from m_current, which a later start could replace, because the exit status comes
  // from the recording that was interrupted.
  std::shared_ptr<ServedRecording> m_interrupted;
  // Declared after m_current and so destroyed before it, which its plain pointer to the recording
  // needs.
  std::unique_ptr<LiveView> m_live;  // of m_current, which it outlives never
};

// Accepts connections up to kMaxConnections, each through TLS when tls is given; one more is
// told so and closed.
class ConnectionGate final : private kj::TaskSet::ErrorHandler {
 public:
  ConnectionGate(kj::HttpServer& server, kj::ConnectionReceiver& listener, TlsServer* tls)
      : m_server(server), m_listener(listener), m_tls(tls), m_tasks(*this) {}

  kj::Promise<void> Run() {
    return m_listener.accept().then([this](kj::Own<kj::AsyncIoStream> connection) {
      // Counted at acceptance, before any TLS handshake: with 16 open, the next makes 17 and is
      // refused. The deferred decrement belongs to the task, so it runs when the task finishes,
      // fails or is cancelled.
      ++m_open;
      const bool refused = m_open > kMaxConnections;
      // A refused connection goes through TLS as well, since its client could not read a plain
      // answer. Being a task of its own, a slow handshake does not hold up the next accept.
      m_tasks.add(Secure(kj::mv(connection))
                      .then([this, refused](kj::Own<kj::AsyncIoStream> stream) {
                        return refused ? Refuse(kj::mv(stream))
                                       : m_server.listenHttp(kj::mv(stream));
                      })
                      .attach(kj::defer([this] { --m_open; })));
      return Run();
    });
  }

 private:
  kj::Promise<kj::Own<kj::AsyncIoStream>> Secure(kj::Own<kj::AsyncIoStream> connection) {
    if (m_tls == nullptr) return kj::mv(connection);
    return m_tls->Secure(kj::mv(connection));
  }

  static kj::Promise<void> Refuse(kj::Own<kj::AsyncIoStream> connection) {
    // Written by hand because a refused connection never reaches the HTTP server. Content-Length
    // counts the body with the newline that JsonText adds.
    const std::string body = JsonText(
        Error("too many connections: at most " + std::to_string(kMaxConnections) + " at once"));
    kj::String text = kj::heapString(
        "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    auto written = connection->write(text.begin(), text.size());
    return written.attach(kj::mv(connection), kj::mv(text));
  }

  // A client that went away mid-request ends its connection only.
  void taskFailed(kj::Exception&& /*exception*/) override {}

  kj::HttpServer& m_server;
  kj::ConnectionReceiver& m_listener;
  TlsServer* m_tls;
  unsigned m_open = 0;  // also those being refused
  // Declared last and so destroyed first: cancelling the tasks runs their decrements while m_open
  // still exists.
  kj::TaskSet m_tasks;
};

// Without a given file the token lies beside the registry. A folder that cannot be made is not
// reported here; writing the token then fails and tells why.
fs::path TokenFileOf(const ServeOptions& options) {
  if (!options.tokenFile.empty()) return options.tokenFile;
  const fs::path folder = fs::path(RegistryPath()).parent_path();
  std::error_code ignored;
  if (!folder.empty()) fs::create_directories(folder, ignored);  // as the registry would be
  return folder / "lumplg-serve.token";
}

// Until an interrupt has stopped the recording (if one runs) and it is saved.
kj::Promise<void> WatchInterrupts(kj::Timer& timer, ControlService& service, int forwarded) {
  // forwarded is the number of interrupts already passed on. With forwarded 0 and Count at 2,
  // Interrupt is called twice and 2 goes into the next round, so no signal is passed on again.
  return timer.afterDelay(kInterruptPace)
      .then([&timer, &service, forwarded]() -> kj::Promise<void> {
        int count = forwarded;
        for (; count < KCGenConsoleInterrupt::Count(); ++count) {
          service.Interrupt(KCGenConsoleInterrupt::FirstName());
        }
        // Both conditions matter: an idle server goes on until the first interrupt, and an
        // interrupted one goes on until its recording has ended, while the loop still answers
        // requests.
        if (count > 0 && !service.Recording()) return kj::READY_NOW;
        return WatchInterrupts(timer, service, count);
      });
}

}  // namespace

int Serve(const ServeOptions& given) {
  ServeOptions options = given;
  options.session.pluginPath = Utf8(PluginPath(given.session.pluginPath));
  // Made absolute once, so the later uses of the root do not depend on the working folder.
  options.outRoot = fs::absolute(given.outRoot);
  // Two different answers to "is it empty" mean that just one of the pair was given.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    throw RecordingError("--tls-cert and --tls-key go together: give both, or neither");
  }
  options.session.ApplyToPlatform();
  std::error_code error;
  if (!fs::is_directory(options.outRoot, error)) {
    throw RecordingError("the out root " + options.outRoot.string() + " is no folder");
  }
  const KCGenConsoleInterrupt interrupts;
  auto io = kj::setupAsyncIo();
  kj::Own<kj::NetworkAddress> address =
      io.provider->getNetwork().parseAddress(options.listen).wait(io.waitScope);
  std::optional<TlsServer> tls;
  if (!options.tlsCert.empty()) {
    if (IsLocalSocket(address->toString().cStr())) {
      throw RecordingError(
          "a local socket is served without TLS: leave out --tls-cert and --tls-key");
    }
    tls.emplace(options.tlsCert, options.tlsKey, io.provider->getTimer());
  } else {
    // Without TLS the token would cross the network readable, so the address has to pass this
    // check before anything listens.
    RequireLoopback(address->toString().cStr());
  }
  kj::Own<kj::ConnectionReceiver> listener = address->listen();
  std::string where = address->toString().cStr();
  if (!IsLocalSocket(where))
    where = where.substr(0, where.rfind(':') + 1) + std::to_string(listener->getPort());

  const std::string token = MakeAccessToken();
  const fs::path tokenFile = TokenFileOf(options);
  // Written only once listening has succeeded, so a start that fails on a port in use does not
  // replace the token of the server that holds it.
  WriteAccessToken(tokenFile, token);

  kj::HttpHeaderTable::Builder builder;
  // A header is looked up by an id registered before the table is built; the service and the HTTP
  // server must share that table.
  const kj::HttpHeaderId authorization = builder.add("Authorization");
  const kj::Own<kj::HttpHeaderTable> table = builder.build();
  ControlService service(options, token, *table, authorization, io.provider->getTimer());
  kj::HttpServer server(io.provider->getTimer(), *table, service);
  // The gate uses the server and the listener, and the server uses the service and the table, so
  // this order of declaration takes them down from the user to the used.
  ConnectionGate gate(server, *listener, tls ? &*tls : nullptr);

  std::cout << "lumplg serve: listening on " << where << "; the token is in " << tokenFile.string()
            << "\n";
  if (IsLocalSocket(where)) {
    std::cout << "  token: " << token << "\n";
  } else {
    // The token goes into the fragment, which browsers do not send; a local socket has no such
    // address, so there the token is printed alone.
    std::cout << (tls ? "  https://" : "  http://") << where << "/#token=" << token << "\n";
  }
  std::cout.flush();

  // eagerlyEvaluate lets the accept loop run although nothing waits for it. Dropping the promise
  // would cancel it, so it is kept in a variable until Serve returns.
  kj::Promise<void> serving = gate.Run().eagerlyEvaluate([](kj::Exception&& exception) {
    std::cerr << "lumplg serve: " << exception.getDescription().cStr() << "\n";
  });
  // This wait drives the event loop, so every request is served inside it.
  WatchInterrupts(io.provider->getTimer(), service, 0).wait(io.waitScope);
  const std::shared_ptr<ServedRecording> stopped = service.Interrupted();
  const int status = stopped != nullptr ? stopped->ExitStatus() : kExitComplete;
  if (const auto last = service.Current(); last != nullptr && last->LeftSomethingBehind()) {
    // A thread that never returned may still run in a plug-in: nothing it uses may be torn
    // down, so the process ends here, with everything saved.
    std::cout.flush();
    // _Exit runs no destructors and flushes no streams, hence the flush just before.
    std::_Exit(status);
  }
  return status;
}

}  // namespace lumplg
