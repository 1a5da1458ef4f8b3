// The HTTP side of the preview: the page's assets, the state, frames as pictures and the
// sound of a range, on libmicrohttpd's one polling thread. Nothing slow runs there: frames are
// made by workers of their own and sound read on a thread of its own while their connection
// waits aside, and a long poll waits aside too, so that slow, idle or waiting clients cost a
// little memory each and hold up nobody.
// Every request must name the server by one of its names.
#include "host/serve/serve.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "host/core/errors.h"
#include "host/core/formats.h"
#include "host/media/decoder.h"
#include "host/output/outputs.h"
#include "host/render/render.h"
#include "host/serve/assets.h"
#include "host/serve/http.h"
#include "host/serve/preview.h"
#include "host/serve/readout.h"

namespace qv::host::serve {
namespace {

using Clock = std::chrono::steady_clock;

// The frame the render loop hands over, kept.
class KeepSink final : public Sink {
 public:
  void Begin(const VideoInfo&, int, int) override {}
  // Assigning the PVideoFrame keeps a reference, so the frame outlives the render loop that made
  // it.
  void WriteFrame(int, const PVideoFrame& frame) override { frame_ = frame; }
  void Finish() override {}
  PVideoFrame frame_;
};

// Renders the range n..n on one thread. Parallel work comes from several requests calling this at
// once, as many as the gate lets in.
PVideoFrame RenderOne(const ScriptRun& run, int n) {
  KeepSink sink;
  RenderOptions options;
  options.first = n;
  options.last = n;
  options.threads = 1;
  Render(run.clip, run.env.get(), &sink, options);
  return sink.frame_;
}

// The Content-Security-Policy of every answer: nothing but this server's own.
constexpr const char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "media-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Limits on what a client may make the server hold.
constexpr unsigned kMaxConnections = 512;       // more are closed as they come
constexpr size_t kConnectionMemory = 32 << 10;  // a request's line and headers, at most
constexpr size_t kMaxBody = 64 << 10;           // a request body, chunked or not
constexpr unsigned kIdleSeconds = 10;           // no byte at all for this long: go
constexpr auto kLongPoll = std::chrono::seconds(20);
constexpr size_t kMaxQueuedFrames = 64;

// An answer made off the polling thread, queued when its connection is resumed.
struct Answer {
  unsigned status = 200;
  std::string type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request, from its headers to its end.
struct Request {
  enum class Stage { kNew, kWaiting, kAnswered } stage = Stage::kNew;
  size_t body = 0;  // bytes of body read (and dropped)
  Answer answer;
  bool long_poll = false;
};

std::string Query(MHD_Connection* c, const char* key) {
  const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, key);
  return v ? v : "";
}
bool HasQuery(MHD_Connection* c, const char* key) {
  return MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, key) != nullptr;
}
std::string Header(MHD_Connection* c, const char* key) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, key);
  return v ? v : "";
}

// A whole number from a query parameter, or fallback when absent or not a number.
int64_t Number(MHD_Connection* c, const char* key, int64_t fallback) {
  if (!HasQuery(c, key)) return fallback;
  return ParseWhole(Query(c, key)).value_or(fallback);
}

Answer JsonError(unsigned status, const std::string& message) {
  return Answer{status, "application/json", "{\"error\":" + JsonString(message) + "}", {}};
}

void AddCommonHeaders(MHD_Response* r) {
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(r, "X-Frame-Options", "DENY");
  MHD_add_response_header(r, "Content-Security-Policy", kPolicy);
}

MHD_Result Queue(MHD_Connection* c, unsigned status, MHD_Response* r) {
  AddCommonHeaders(r);
  const MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result Send(MHD_Connection* c, const Answer& a, bool head) {
  MHD_Response* r = MHD_create_response_from_buffer(
      head ? 0 : a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  if (!a.type.empty()) MHD_add_response_header(r, "Content-Type", a.type.c_str());
  for (const auto& [k, v] : a.headers) MHD_add_response_header(r, k.c_str(), v.c_str());
  return Queue(c, a.status, r);
}

// Whether the client of a waiting connection has gone (closed or reset its end).
std::string PixelTypeName(const VideoInfo& vi) {
  const PixelFormat* f = PixelFormatOf(vi.pixel_type);
  return f ? f->name : "?";
}

bool Gone(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return true;
  pollfd p{info->connect_fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

namespace {

// The address as IPv4 when it is one or an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<in_addr> AsV4(const std::string& address) {
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return v4;
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
    return v4;
  }
  return std::nullopt;
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool IsSingleAddress(const std::string& address) {
  if (const std::optional<in_addr> v4 = AsV4(address)) return v4->s_addr != htonl(INADDR_ANY);
  in6_addr v6;
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && !IN6_IS_ADDR_UNSPECIFIED(&v6);
}

bool IsLoopback(const std::string& address) {
  if (const std::optional<in_addr> v4 = AsV4(address)) return (ntohl(v4->s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool NamesThisServer(const std::string& host, const std::string& address,
                     const std::vector<std::string>& allowed) {
  // name, [v6] or name:port, [v6]:port; a port is 1 to 5 digits.
  std::string name = host;
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    name = host.substr(0, colon);
  }
  if (name.empty()) return false;
  const bool bracketed = name.front() == '[';
  if (bracketed) {
    if (name.size() < 3 || name.back() != ']') return false;
    name = name.substr(1, name.size() - 2);
    in6_addr v6;
    if (inet_pton(AF_INET6, name.c_str(), &v6) != 1) return false;
  } else if (name.find(':') != std::string::npos) {
    return false;  // an IPv6 address in a Host is bracketed
  }
  name = Lower(name);
  for (const std::string& a : allowed) {
    if (!bracketed && name == Lower(a)) return true;
  }
  if (IsLoopback(address)) {
    in_addr v4;
    if (!bracketed)
      return name == "localhost" ||
             (inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
    return IsLoopback(name);
  }
  // Another interface: its own address, as the URL names it.
  in6_addr want, got;
  if (bracketed) {
    return inet_pton(AF_INET6, address.c_str(), &want) == 1 &&
           inet_pton(AF_INET6, name.c_str(), &got) == 1 && std::memcmp(&want, &got, 16) == 0;
  }
  return name == Lower(address);
}

// The brackets keep the colons of an IPv6 address apart from the one before the port. The result
// is compared with the Host header character for character.
std::string HostFor(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

namespace {

// Jobs run one after another on a thread of their own.
class SoundThread {
 public:
  SoundThread() : thread_([this] { Run(); }) {}
  ~SoundThread() { Stop(); }
  SoundThread(const SoundThread&) = delete;
  SoundThread& operator=(const SoundThread&) = delete;

  // Queues the job, calling `accepted` first, unless the thread is stopping: false then.
  template <class Accepted>
  bool Post(std::function<void()> job, Accepted accepted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    accepted();
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }
  // Runs what is queued and ends; nothing is queued from then on.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace

struct Server::Impl {
  Impl(ClipMaker make, ServeOptions o)
      : options(std::move(o)),
        preview(std::move(make), options.script, options.report, options.settle_ms),
        gate(std::max(1, options.threads)) {}

  static MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* upload, size_t* upload_size,
                           void** request);
  static void Completed(void* cls, MHD_Connection* c, void** request,
                        MHD_RequestTerminationCode why);
  static void Connections(void* cls, MHD_Connection* c, void** socket,
                          MHD_ConnectionNotificationCode what);

  MHD_Result Route(MHD_Connection* c, const std::string& url, bool head, Request& r);
  // What a frame request does with the frame: a picture, or the pixel at (x, y).
  struct Want {
    bool png = true;
    bool pixel = false;
    int x = 0, y = 0;
    bool previous = false;  // of the run before the current one (A/B)
    int width = 0;          // a JPEG's, when smaller than the frame's (the size it is shown at)
  };
  MHD_Result Frame(MHD_Connection* c, int n, const Want& want, Request& r);
  static Answer Made(const ScriptRun& run, int n, const PVideoFrame& frame, const Want& want,
                     Clock::time_point start);
  MHD_Result Audio(MHD_Connection* c, bool head);
  void Work();
  void Watch();
  void Poll();
  void Resume(MHD_Connection* c);

  ServeOptions options;
  Preview preview;
  Gate gate;
  MHD_Daemon* daemon = nullptr;
  int listener = -1;
  std::string host, url;
  int port = 0;

  // Frames to make: run on the workers, their connections resumed when done.
  std::mutex jobs_mutex;
  std::condition_variable jobs_cv;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> workers;
  bool jobs_stopping = false;
  std::atomic<bool> closing{false};
  SoundThread sound;  // the blocks of the WAVE bodies being sent  // the server is going: frames
                      // still queued are not made

  // Connections that have not sent a whole request yet, since when; long polls waiting.
  std::mutex waits_mutex;
  std::map<MHD_Connection*, Clock::time_point> unasked;
  struct LongPoll {
    int64_t after;
    Clock::time_point until;
  };
  std::map<MHD_Connection*, LongPoll> polls;
  std::thread poller, watcher;

  // Frames made lately, the newest last: a step back, the pixel readout under the cursor and
  // the frames decoded ahead in the direction the page goes find them made.
  struct Kept {
    std::shared_ptr<const ScriptRun> run;
    int n;
    PVideoFrame frame;  // goes before the run whose environment made it
  };
  std::mutex kept_mutex;
  std::deque<Kept> kept;
  std::map<std::string, int> asked;         // each view's last frame asked for
  std::deque<std::function<void()>> ahead;  // frames to decode when no request waits or runs
  int requests_running = 0;                 // guarded by jobs_mutex
  std::atomic<int> requests_wanted{0};      // frame requests queued or being made
  std::condition_variable made_cv;          // a frame being made is done (kept_mutex)
  std::vector<std::pair<const ScriptRun*, int>> making;
  PVideoFrame KeptFrame(const std::shared_ptr<const ScriptRun>& run, int n);
  PVideoFrame Obtain(const std::shared_ptr<const ScriptRun>& run, int n);
  void Ahead(const std::shared_ptr<const ScriptRun>& run, const std::string& view, int n);

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  bool stopped = false;
};

void Server::Impl::Connections(void* cls, MHD_Connection* c, void**,
                               MHD_ConnectionNotificationCode what) {
  Impl& s = *static_cast<Impl*>(cls);
  std::lock_guard<std::mutex> lock(s.waits_mutex);
  if (what == MHD_CONNECTION_NOTIFY_STARTED) {
    s.unasked[c] = Clock::now();
  } else {
    s.unasked.erase(c);
  }
}

void Server::Impl::Completed(void* cls, MHD_Connection* c, void** request,
                             MHD_RequestTerminationCode why) {
  Impl& s = *static_cast<Impl*>(cls);
  delete static_cast<Request*>(*request);
  *request = nullptr;
  if (why == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
    // Kept alive: the next request has as long as the first to come.
    std::lock_guard<std::mutex> lock(s.waits_mutex);
    s.unasked[c] = Clock::now();
  }
}

MHD_Result Server::Impl::Access(void* cls, MHD_Connection* c, const char* url, const char* method,
                                const char*, const char*, size_t* upload_size, void** request) {
  Impl& s = *static_cast<Impl*>(cls);
  auto* r = static_cast<Request*>(*request);
  if (!r) {
    r = new Request;
    *request = r;
    std::lock_guard<std::mutex> lock(s.waits_mutex);
    s.unasked.erase(c);
  }
  // A body is read and dropped, up to a limit, chunked or not; past it the connection goes.
  if (*upload_size > 0) {
    r->body += *upload_size;
    *upload_size = 0;
    return r->body > kMaxBody ? MHD_NO : MHD_YES;
  }
  const std::string m = method;
  const bool head = m == "HEAD";
  if (r->stage == Request::Stage::kAnswered) return Send(c, r->answer, head);
  if (r->stage == Request::Stage::kWaiting) {
    if (!r->long_poll) return MHD_YES;  // spurious: the worker resumes it
    r->stage = Request::Stage::kAnswered;
    r->answer = Answer{200, "application/json", s.preview.StateJson(), {}};
    return Send(c, r->answer, head);
  }
  // Only requests that name this server as one of its names: a page of another name (a DNS
  // name rebound to this machine) gets nothing.
  if (!NamesThisServer(Header(c, "Host"), s.options.address, s.options.allow_hosts)) {
    return Send(c, Answer{403, "text/plain", "This server answers only to " + s.url + "\n", {}},
                head);
  }
  if (m != "GET" && m != "HEAD" && m != "POST") {
    return Send(c, Answer{405, "text/plain", "Not allowed\n", {{"Allow", "GET, HEAD, POST"}}},
                head);
  }
  if (m == "POST" && std::string(url) != "/api/reload") {
    return Send(c, Answer{404, "text/plain", "Not found\n", {}}, head);
  }
  return s.Route(c, url, head, *r);
}

MHD_Result Server::Impl::Route(MHD_Connection* c, const std::string& path, bool head, Request& r) {
  for (size_t i = 0; i < kAssetCount; ++i) {
    const Asset& a = kAssets[i];
    if (path != a.path) continue;
    MHD_Response* res = MHD_create_response_from_buffer(
        head ? 0 : a.size, const_cast<unsigned char*>(a.data), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(res, "Content-Type", a.type);
    return Queue(c, 200, res);
  }
  if (path == "/api/state") {
    // A page of an earlier server (restarted since) gets this one's state at once.
    const int64_t after = Number(c, "after", -1);
    const bool ours = !HasQuery(c, "server") || Query(c, "server") == preview.id();
    if (after >= 0 && ours && preview.version() <= after && !closing) {
      std::lock_guard<std::mutex> lock(waits_mutex);
      r.stage = Request::Stage::kWaiting;
      r.long_poll = true;
      polls[c] = LongPoll{after, Clock::now() + kLongPoll};
      MHD_suspend_connection(c);
      return MHD_YES;
    }
    return Send(c, Answer{200, "application/json", preview.StateJson(), {}}, head);
  }
  if (path == "/api/reload") {
    if (MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin") == nullptr ||
        Header(c, "Origin") != "http://" + Header(c, "Host")) {
      // A form of another site may post here: only this page reloads.
      return Send(c, JsonError(403, "reload is asked for by the page only"), head);
    }
    // Running the script may take long: on a worker, as a frame is made.
    std::lock_guard<std::mutex> lock(jobs_mutex);
    if (jobs_stopping) return Send(c, JsonError(503, "the server is stopping"), head);
    r.stage = Request::Stage::kWaiting;
    MHD_suspend_connection(c);
    jobs.push_back([this, c, &r] {
      preview.Reload();
      r.answer = Answer{200, "application/json", preview.StateJson(), {}};
      r.stage = Request::Stage::kAnswered;
      Resume(c);
    });
    jobs_cv.notify_one();
    return MHD_YES;
  }
  if (path == "/audio.wav") return Audio(c, head);
  // /frame/N.png, /frame/N.jpg (w=W: to be shown W pixels wide), /frame/N.pixel?x=X&y=Y with
  // N of 1 to 10 digits; run=previous for the run before the current one.
  const std::string prefix = "/frame/";
  if (path.compare(0, prefix.size(), prefix) == 0) {
    const size_t dot = path.find('.', prefix.size());
    const std::string digits = path.substr(prefix.size(), dot - prefix.size());
    const std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    const bool number =
        !digits.empty() && digits.size() <= 10 &&
        std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (number && (ext == "png" || ext == "jpg" || ext == "pixel")) {
      const int64_t n = std::strtoll(digits.c_str(), nullptr, 10);
      Want want;
      want.png = ext == "png";
      want.pixel = ext == "pixel";
      want.x = int(std::clamp<int64_t>(Number(c, "x", -1), -1, INT32_MAX));
      want.y = int(std::clamp<int64_t>(Number(c, "y", -1), -1, INT32_MAX));
      want.previous = Query(c, "run") == "previous";
      if (ext == "jpg") want.width = int(std::clamp<int64_t>(Number(c, "w", 0), 0, INT32_MAX));
      return Frame(c, int(std::min<int64_t>(n, INT32_MAX)), want, r);
    }
  }
  return Send(c, Answer{404, "text/plain", "Not found\n", {}}, head);
}

void Server::Impl::Resume(MHD_Connection* c) {
  MHD_resume_connection(c);
}

Answer Server::Impl::Made(const ScriptRun& run, int n, const PVideoFrame& frame, const Want& want,
                          Clock::time_point start) {
  const VideoInfo& vi = run.vi;
  if (want.pixel) {
    const std::vector<std::pair<char, int>> values = PixelAt(vi, frame, want.x, want.y);
    if (values.empty()) {
      return JsonError(404, "(" + std::to_string(want.x) + ", " + std::to_string(want.y) +
                                ") is outside the " + std::to_string(vi.width) + "x" +
                                std::to_string(vi.height) + " picture");
    }
    std::string j = "{\"frame\":" + std::to_string(n) +
                    ",\"version\":" + std::to_string(run.version) +
                    ",\"x\":" + std::to_string(want.x) + ",\"y\":" + std::to_string(want.y) +
                    ",\"type\":" + JsonString(PixelTypeName(vi)) + ",\"values\":[";
    for (size_t i = 0; i < values.size(); ++i) {
      j += std::string(i ? "," : "") + "[\"" + values[i].first + "\"," +
           std::to_string(values[i].second) + "]";
    }
    return Answer{200, "application/json", j + "]}", {}};
  }
  const std::vector<uint8_t> bytes =
      want.png ? run.pictures->Png(frame) : run.pictures->Jpeg(frame, 3, want.width);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return Answer{200,
                want.png ? "image/png" : "image/jpeg",
                std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                {{"X-Frame", std::to_string(n)},
                 {"X-Parity", !vi.IsTFF() && !vi.IsBFF() && !vi.IsFieldBased() ? "progressive"
                              : run.clip->GetParity(n)                         ? "tff"
                                                                               : "bff"},
                 {"X-Version", std::to_string(run.version)},
                 {"X-Width", std::to_string(vi.width)},
                 {"X-Height", std::to_string(vi.height)},
                 {"X-Render-Ms", std::to_string(ms)}}};
}

MHD_Result Server::Impl::Frame(MHD_Connection* c, int n, const Want& want, Request& r) {
  const std::shared_ptr<const ScriptRun> run =
      want.previous ? preview.Previous() : preview.Current();
  if (!run) {
    return Send(c,
                JsonError(409, want.previous ? "no earlier run of the script made a clip"
                                             : "the script has not made a clip yet"),
                false);
  }
  if (!run->vi.HasVideo()) return Send(c, JsonError(404, "the clip has no video"), false);
  if (n >= run->vi.num_frames) {
    return Send(c,
                JsonError(404, "frame " + std::to_string(n) + " is past the clip's last frame " +
                                   std::to_string(run->vi.num_frames - 1)),
                false);
  }
  const Clock::time_point start = Clock::now();
  if (want.pixel) {  // of a frame just made, most of the time: answered at once
    const PVideoFrame frame = KeptFrame(run, n);
    if (frame) return Send(c, Made(*run, n, frame, want, start), false);
  }
  if (!want.previous) Ahead(run, HasQuery(c, "seq") ? Query(c, "view") : std::string(), n);
  // A request without a sequence number (a link opened on its own) is never dropped.
  const std::string view = HasQuery(c, "seq") ? Query(c, "view") : std::string();
  const int64_t seq = Number(c, "seq", 0);
  const int64_t floor = Number(c, "floor", seq);
  gate.Want(view, floor);  // what waits with an older number is dropped when its turn comes
  std::lock_guard<std::mutex> lock(jobs_mutex);
  if (jobs_stopping || jobs.size() >= kMaxQueuedFrames) {
    return Send(c, JsonError(503, "too many frames asked for at once"), false);
  }
  r.stage = Request::Stage::kWaiting;
  MHD_suspend_connection(c);
  ++requests_wanted;
  jobs.push_back([this, c, &r, run, n, want, view, seq, floor, start] {
    Answer& a = r.answer;
    auto dropped = [&a] { a = Answer{204, "", "", {{"X-Dropped", "1"}}}; };
    // Given up before it starts when the page no longer wants it: a newer request of its
    // view, a new run of the script, or a client that went away.
    const std::shared_ptr<const ScriptRun> still =
        want.previous ? preview.Previous() : preview.Current();
    if (closing || still != run || Gone(c) || !gate.Enter(view, seq, floor)) {
      dropped();
    } else {
      struct Slot {
        Gate& gate;
        ~Slot() { gate.Leave(); }
      } slot{gate};
      try {
        const PVideoFrame frame = Obtain(run, n);
        if (gate.Stale(view, seq) || Gone(c)) {  // moved on while it rendered
          dropped();
        } else {
          a = Made(*run, n, frame, want, start);
        }
      } catch (const FrameError& e) {
        a = JsonError(422, e.what());
      } catch (const std::exception& e) {
        a = JsonError(500, e.what());
      }
    }
    r.stage = Request::Stage::kAnswered;
    --requests_wanted;
    Resume(c);
  });
  jobs_cv.notify_one();
  return MHD_YES;
}

// The sound of frames first..last as a WAVE file, rendered as it is sent: a block of samples at
// a time, read on the sound thread while the connection waits aside, so that a slow read holds
// up no other request.
namespace {

struct AudioBody {
  SoundThread* sound = nullptr;
  MHD_Connection* connection = nullptr;
  std::shared_ptr<const ScriptRun> run;
  std::vector<uint8_t> header;
  int64_t a0 = 0, count = 0, bpa = 1, data = 0;
  uint64_t offset = 0;  // of the part sent (a range)
  std::mutex mutex;     // guards what follows, which the sound thread fills
  int64_t first = 0;    // the samples read: `block` holds those from `first` on
  std::vector<uint8_t> block;
  bool reading = false, failed = false;
  std::vector<uint8_t> spare;  // the sound thread's while reading
};
using AudioBodyPtr = std::shared_ptr<AudioBody>;

constexpr int64_t kSoundBlock = 16384;  // samples read at a time

// Reads the block of samples from `sample` on, and has the connection go on.
void ReadBlock(AudioBody& b, int64_t sample) {
  bool ok = !b.sound->Stopping();
  if (ok) {
    try {
      const int64_t n = std::min(b.count - sample, kSoundBlock);
      b.spare.resize(size_t(n * b.bpa));
      b.run->clip->GetAudio(b.spare.data(), b.a0 + sample, n, b.run->env.get());
    } catch (...) {
      ok = false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.first = sample;
    b.block.swap(b.spare);
    b.reading = false;
    b.failed = !ok;
  }
  MHD_resume_connection(b.connection);
}

ssize_t ReadAudio(void* cls, uint64_t pos, char* out, size_t max) {
  const AudioBodyPtr& body = *static_cast<AudioBodyPtr*>(cls);
  AudioBody& b = *body;
  pos += b.offset;
  if (pos < b.header.size()) {
    const size_t n = std::min(max, size_t(b.header.size() - pos));
    std::memcpy(out, b.header.data() + pos, n);
    return ssize_t(n);
  }
  const int64_t at = int64_t(pos - b.header.size());
  if (at >= b.data) {  // the pad byte
    out[0] = 0;
    return 1;
  }
  const int64_t sample = at / b.bpa;
  std::lock_guard<std::mutex> lock(b.mutex);
  if (b.failed) return MHD_CONTENT_READER_END_WITH_ERROR;
  const int64_t have = int64_t(b.block.size()) / b.bpa;
  if (!b.reading && sample >= b.first && sample < b.first + have) {
    const size_t from = size_t(at - b.first * b.bpa);
    const size_t give = std::min(max, b.block.size() - from);
    std::memcpy(out, b.block.data() + from, give);
    return ssize_t(give);
  }
  // Not read yet: read on the sound thread while the connection waits (asked again once it
  // goes on).
  if (b.reading) return 0;
  const bool queued = b.sound->Post([body, sample] { ReadBlock(*body, sample); },
                                    [&b] { MHD_suspend_connection(b.connection); });
  if (!queued) return MHD_CONTENT_READER_END_WITH_ERROR;  // the server is stopping
  b.reading = true;
  return 0;
}

}  // namespace

namespace {
// The first sound sample of frame f of the page's timeline.
int64_t FirstSample(const VideoInfo& timeline, int64_t f) {
  if (timeline.HasVideo()) return timeline.AudioSamplesFromFrames(f);
  return f * timeline.audio_samples_per_second / kSoundFrameRate;
}
}  // namespace

MHD_Result Server::Impl::Audio(MHD_Connection* c, bool head) {
  const std::shared_ptr<const ScriptRun> run = preview.Current();
  if (!run) return Send(c, JsonError(409, "the script has not made a clip yet"), head);
  const VideoInfo& vi = run->timeline;  // frames as the page counts them
  if (!vi.HasAudio() || vi.num_frames < 1) {
    return Send(c, JsonError(404, "the clip has no audio"), head);
  }
  auto body = std::make_shared<AudioBody>();
  body->sound = &sound;
  body->connection = c;
  const int64_t frames = vi.num_frames;
  const int64_t first = std::clamp<int64_t>(Number(c, "first", 0), 0, frames - 1);
  const int64_t last = std::clamp<int64_t>(Number(c, "last", frames - 1), first, frames - 1);
  body->a0 = std::min(FirstSample(vi, first), vi.num_audio_samples);
  const int64_t a1 = std::min(FirstSample(vi, last + 1), vi.num_audio_samples);
  // A WAVE file holds at most 4 GB.
  body->bpa = vi.BytesPerAudioSample();
  body->count = std::min(a1 - body->a0, (int64_t(0xFFFF0000) / body->bpa));
  body->header = WaveHeader(vi, body->count);
  body->data = body->count * body->bpa;
  body->run = run;
  const uint64_t total = body->header.size() + uint64_t(body->data) + uint64_t(body->data & 1);
  // One range at most (a player seeking); any other Range header gets the whole file.
  bool past_end = false;
  const char* range = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Range");
  const ByteRange whole{0, total - 1};
  const std::optional<ByteRange> wanted =
      range ? ParseRange(range, total, &past_end) : std::nullopt;
  const bool part = wanted.has_value();
  const ByteRange sent = wanted.value_or(whole);
  if (past_end) {
    return Send(c, Answer{416, "", "", {{"Content-Range", "bytes */" + std::to_string(total)}}},
                head);
  }
  const uint64_t size = sent.last - sent.first + 1;
  body->offset = sent.first;
  const std::string samples = std::to_string(body->count);
  MHD_Response* res = MHD_create_response_from_callback(
      head ? 0 : size, 64 << 10, &ReadAudio, new AudioBodyPtr(std::move(body)),
      [](void* cls) { delete static_cast<AudioBodyPtr*>(cls); });
  if (!res) return MHD_NO;
  MHD_add_response_header(res, "Content-Type", "audio/wav");
  MHD_add_response_header(res, "Accept-Ranges", "bytes");
  MHD_add_response_header(res, "X-Samples", samples.c_str());
  if (part) {
    const std::string cr = "bytes " + std::to_string(sent.first) + "-" + std::to_string(sent.last) +
                           "/" + std::to_string(total);
    MHD_add_response_header(res, "Content-Range", cr.c_str());
  }
  return Queue(c, part ? 206 : 200, res);
}

void Server::Impl::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(jobs_mutex);
      // Frames ahead only while no request waits or is being made: they share its decoder.
      jobs_cv.wait(lock, [&] {
        return jobs_stopping || !jobs.empty() || (!ahead.empty() && requests_running == 0);
      });
      if (jobs_stopping && jobs.empty()) return;  // stopping, and nothing left to answer
      const bool request = !jobs.empty();
      std::deque<std::function<void()>>& from = request ? jobs : ahead;
      job = std::move(from.front());
      from.pop_front();
      if (request) ++requests_running;
      lock.unlock();
      job();
      lock.lock();
      if (request && --requests_running == 0) jobs_cv.notify_all();
    }
  }
}

PVideoFrame Server::Impl::KeptFrame(const std::shared_ptr<const ScriptRun>& run, int n) {
  std::lock_guard<std::mutex> lock(kept_mutex);
  for (const Kept& k : kept) {
    if (k.run == run && k.n == n) return k.frame;
  }
  return nullptr;
}

// The frame made now or lately. A few are kept, up to about 100 MB (two at least).
PVideoFrame Server::Impl::Obtain(const std::shared_ptr<const ScriptRun>& run, int n) {
  const std::pair<const ScriptRun*, int> key{run.get(), n};
  std::unique_lock<std::mutex> lock(kept_mutex);
  for (;;) {  // one making of a frame at a time: another asking for it waits for it
    for (const Kept& k : kept) {
      if (k.run == run && k.n == n) return k.frame;
    }
    if (std::find(making.begin(), making.end(), key) == making.end()) break;
    made_cv.wait(lock);
  }
  making.push_back(key);
  lock.unlock();
  PVideoFrame frame;
  try {
    frame = RenderOne(*run, n);
  } catch (...) {
    lock.lock();
    making.erase(std::find(making.begin(), making.end(), key));
    made_cv.notify_all();
    throw;
  }
  const size_t bytes = std::max<size_t>(1, size_t(run->vi.width) * size_t(run->vi.height) * 4);
  const size_t most = std::clamp<size_t>((size_t(100) << 20) / bytes, 2, 12);
  lock.lock();
  making.erase(std::find(making.begin(), making.end(), key));
  kept.push_back(Kept{run, n, frame});
  while (kept.size() > most) kept.pop_front();
  made_cv.notify_all();
  return frame;
}

// A view stepping by a few frames is likely to go on the same way: the next frames in its
// direction are made while no request waits, so that its next step finds them made (and a
// long-GOP decoder is already there).
void Server::Impl::Ahead(const std::shared_ptr<const ScriptRun>& run, const std::string& view,
                         int n) {
  if (view.empty()) return;
  int step = 0;
  {
    std::lock_guard<std::mutex> lock(kept_mutex);
    if (asked.size() > 64 && asked.find(view) == asked.end()) asked.clear();
    const auto it = asked.find(view);
    if (it != asked.end() && it->second == n) return;
    // A jump: a step either way may come next, on more likely than back.
    step = it != asked.end() && std::abs(n - it->second) <= 10 ? n - it->second : 0;
    asked[view] = n;
  }
  std::vector<int64_t> next;
  for (int k = 1; k <= (std::abs(step) == 1 ? 2 : 1); ++k) {
    next.push_back(int64_t(n) + int64_t(k) * (step == 0 ? 1 : step));
  }
  if (step == 0) next.push_back(int64_t(n) - 1);
  std::lock_guard<std::mutex> lock(jobs_mutex);
  if (jobs_stopping) return;
  ahead.clear();  // what was ahead of an earlier position is not
  for (const int64_t m : next) {
    if (m < 0 || m >= run->vi.num_frames) continue;
    ahead.push_back([this, run, m] {
      if (closing || preview.Current() != run || KeptFrame(run, int(m))) return;
      if (!gate.Enter("", 0, 0)) return;
      struct Slot {
        Gate& gate;
        ~Slot() { gate.Leave(); }
      } slot{gate};
      // The sources read on beyond it while no request of a viewer waits.
      const host::media::ReadAheadScope reading([this] { return requests_wanted.load() == 0; });
      try {
        Obtain(run, int(m));
      } catch (const std::exception&) {
        // Asked for, it fails there with its message.
      }
    });
  }
  jobs_cv.notify_all();
}

// Long polls answered when the script runs again or their time is up; connections that have
// not sent their request in time closed.
void Server::Impl::Poll() {
  int seen = -1;
  for (;;) {
    seen = preview.WaitPast(seen, std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(waits_mutex);
    const Clock::time_point now = Clock::now();
    bool stop;
    {
      std::lock_guard<std::mutex> s(stop_mutex);
      stop = stopping;
    }
    for (auto it = polls.begin(); it != polls.end();) {
      if (stop || seen > it->second.after || now >= it->second.until) {
        MHD_resume_connection(it->first);
        it = polls.erase(it);
      } else {
        ++it;
      }
    }
    if (stop) return;
    for (auto it = unasked.begin(); it != unasked.end();) {
      if (now - it->second < std::chrono::milliseconds(options.request_ms)) {
        ++it;
        continue;
      }
      // Its socket shut: the polling thread sees it closed and lets it go.
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(it->first, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info) ::shutdown(info->connect_fd, SHUT_RDWR);
      it = unasked.erase(it);
    }
  }
}

// Changes are noticed as the system tells of them, and looked for every poll_ms besides.
void Server::Impl::Watch() {
  std::unique_lock<std::mutex> lock(stop_mutex);
  while (!stopping) {
    lock.unlock();
    preview.WaitForChange(std::chrono::milliseconds(options.poll_ms));
    lock.lock();
  }
}

Server::Server(ClipMaker make, ServeOptions options) {
  if (!IsSingleAddress(options.address)) {
    throw UsageError("the preview's address must be one numeric address of this machine, not '" +
                     options.address + "'");
  }
  for (const std::string& name : options.allow_hosts) {
    if (name.empty() || name.find_first_of(":[]/ ") != std::string::npos) {
      throw UsageError("--allow-host takes a host name without a port, not '" + name + "'");
    }
  }
  impl_ = std::make_unique<Impl>(std::move(make), std::move(options));
  Impl& s = *impl_;
  // The socket is this server's alone: SO_REUSEADDR (a restart need not wait for the old
  // connections to time out) but not SO_REUSEPORT, so that a port in use is an error.
  sockaddr_storage a{};
  socklen_t length = 0;
  in_addr v4;
  in6_addr v6;
  const bool ipv6 = inet_pton(AF_INET, s.options.address.c_str(), &v4) != 1;
  if (!ipv6) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(uint16_t(s.options.port));
    a4->sin_addr = v4;
    length = sizeof *a4;
  } else {
    inet_pton(AF_INET6, s.options.address.c_str(), &v6);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(uint16_t(s.options.port));
    a6->sin6_addr = v6;
    length = sizeof *a6;
  }
  const int one = 1;
  s.listener = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = s.listener >= 0 &&
                     setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                     bind(s.listener, reinterpret_cast<sockaddr*>(&a), length) == 0 &&
                     listen(s.listener, 128) == 0;
  if (bound) {
    length = sizeof a;
    getsockname(s.listener, reinterpret_cast<sockaddr*>(&a), &length);
    s.port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  if (!bound) {
    const std::string why = std::strerror(errno);
    if (s.listener >= 0) close(s.listener);
    throw IoError("cannot listen on " + HostFor(s.options.address, s.options.port) + ": " + why +
                  " (in use, or not an address of this machine)");
  }
  s.host = HostFor(s.options.address, s.port);
  s.url = "http://" + s.host + "/";
  s.daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | (ipv6 ? MHD_USE_IPv6 : 0), 0,
      nullptr, nullptr, &Impl::Access, &s, MHD_OPTION_LISTEN_SOCKET, s.listener,
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::Completed, &s, MHD_OPTION_NOTIFY_CONNECTION, &Impl::Connections, &s, MHD_OPTION_END);
  if (!s.daemon) {
    close(s.listener);
    throw IoError("cannot serve on " + s.host);
  }
  for (int i = 0; i < std::max(1, s.options.threads); ++i) {
    s.workers.emplace_back([&s] { s.Work(); });
  }
  s.poller = std::thread([&s] { s.Poll(); });
}

Server::~Server() {
  Stop();
  Impl& s = *impl_;
  if (s.watcher.joinable()) s.watcher.join();
  // Every waiting connection resumed before the daemon stops: the workers finish what they
  // have (their answers are not sent), the long polls end.
  s.closing = true;
  {
    std::lock_guard<std::mutex> lock(s.jobs_mutex);
    s.jobs_stopping = true;
  }
  s.jobs_cv.notify_all();
  for (std::thread& t : s.workers) t.join();
  s.sound.Stop();  // the sound being read goes on to its end (an error): nothing waits aside
  if (s.poller.joinable()) s.poller.join();
  MHD_stop_daemon(s.daemon);
  close(s.listener);
}

const std::string& Server::url() const {
  return impl_->url;
}
int Server::port() const {
  return impl_->port;
}

int Server::Connect() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (MHD_add_connection(impl_->daemon, fds[1], reinterpret_cast<sockaddr*>(&peer), sizeof peer) !=
      MHD_YES) {
    close(fds[0]);
    return -1;
  }
  return fds[0];
}

void Server::Run() {
  impl_->watcher = std::thread([this] { impl_->Watch(); });
  std::unique_lock<std::mutex> lock(impl_->stop_mutex);
  impl_->stop_cv.wait(lock, [this] { return impl_->stopping; });
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->preview.Close();
}

}  // namespace qv::host::serve
