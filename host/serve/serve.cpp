// The HTTP side of the preview: the page's assets, the state, frames as pictures and the
// sound of a range. Every request must name the server by the address it printed.
#include "host/serve/serve.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "host/core/errors.h"
#include "host/output/outputs.h"
#include "host/render/render.h"
#include "host/serve/assets.h"
#include "host/serve/preview.h"

namespace qv::host::serve {
namespace {

using Clock = std::chrono::steady_clock;

// The frame the render loop hands over, kept.
class KeepSink final : public Sink {
 public:
  void Begin(const VideoInfo&, int, int) override {}
  void WriteFrame(int, const PVideoFrame& frame) override { frame_ = frame; }
  void Finish() override {}
  PVideoFrame frame_;
};

PVideoFrame RenderOne(const ScriptRun& run, int n) {
  KeepSink sink;
  RenderOptions options;
  options.first = n;
  options.last = n;
  options.threads = 1;
  Render(run.clip, run.env.get(), &sink, options);
  return sink.frame_;
}

// A whole number from a query parameter, or fallback when absent or not a number.
int64_t Number(const httplib::Request& req, const char* key, int64_t fallback) {
  if (!req.has_param(key)) return fallback;
  const std::string v = req.get_param_value(key);
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno == ERANGE) return fallback;
  return n;
}

void JsonError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content("{\"error\":" + JsonString(message) + "}", "application/json");
}

// The Content-Security-Policy of every answer: nothing but this server's own.
constexpr const char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "media-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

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

std::string HostFor(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

struct Server::Impl {
  Impl(ClipMaker make, ServeOptions o)
      : options(std::move(o)),
        preview(std::move(make), options.script, options.report, options.settle_ms),
        gate(std::max(1, options.threads)) {}

  void Routes();
  void Frame(const httplib::Request& req, httplib::Response& res, int n, bool png);
  void Audio(const httplib::Request& req, httplib::Response& res);
  void Watch();

  ServeOptions options;
  Preview preview;
  Gate gate;
  httplib::Server http;
  std::string host, url;
  int port = 0;
  std::thread watcher;
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
};

void Server::Impl::Routes() {
  http.set_default_headers({{"Cache-Control", "no-store"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Referrer-Policy", "no-referrer"},
                            {"X-Frame-Options", "DENY"},
                            {"Content-Security-Policy", kPolicy}});
  // Only requests that name this server as it printed itself: a page of another name (a DNS
  // name rebound to this machine) gets nothing.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (NamesThisServer(req.get_header_value("Host"), options.address, options.allow_hosts)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 403;
    res.set_content("This server answers only to " + url + "\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  for (size_t i = 0; i < kAssetCount; ++i) {
    const Asset& a = kAssets[i];
    std::string pattern;
    for (const char* p = a.path; *p; ++p) {
      if (*p == '.') pattern += '\\';
      pattern += *p;
    }
    http.Get(pattern, [&a](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
    });
  }
  http.Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
    // A page of an earlier server (restarted since) gets this one's state at once.
    const int64_t after = Number(req, "after", -1);
    if (after >= 0 && (!req.has_param("server") || req.get_param_value("server") == preview.id()))
      preview.WaitPast(int(std::min<int64_t>(after, INT32_MAX)), std::chrono::seconds(20));
    res.set_content(preview.StateJson(), "application/json");
  });
  http.Post("/api/reload", [this](const httplib::Request& req, httplib::Response& res) {
    // A form of another site may post here: only this page reloads.
    if (req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
      JsonError(res, 403, "reload is asked for by the page only");
      return;
    }
    preview.Reload();
    res.set_content(preview.StateJson(), "application/json");
  });
  http.Get(R"(/frame/(\d{1,10})\.(png|jpg))",
           [this](const httplib::Request& req, httplib::Response& res) {
             const int64_t n = std::strtoll(req.matches[1].str().c_str(), nullptr, 10);
             Frame(req, res, int(std::min<int64_t>(n, INT32_MAX)), req.matches[2] == "png");
           });
  http.Get("/audio.wav",
           [this](const httplib::Request& req, httplib::Response& res) { Audio(req, res); });
}

void Server::Impl::Frame(const httplib::Request& req, httplib::Response& res, int n, bool png) {
  const std::shared_ptr<const ScriptRun> run = preview.Current();
  if (!run) return JsonError(res, 409, "the script has not made a clip yet");
  if (n >= run->vi.num_frames) {
    return JsonError(res, 404,
                     "frame " + std::to_string(n) + " is past the clip's last frame " +
                         std::to_string(run->vi.num_frames - 1));
  }
  // A request without a sequence number (a link opened on its own) is never dropped.
  const std::string view = req.has_param("seq") ? req.get_param_value("view") : std::string();
  const int64_t seq = Number(req, "seq", 0);
  const int64_t floor = Number(req, "floor", seq);
  const Clock::time_point start = Clock::now();
  if (!gate.Enter(view, seq, floor)) {
    res.status = 204;
    res.set_header("X-Dropped", "1");
    return;
  }
  struct Slot {
    Gate& gate;
    ~Slot() { gate.Leave(); }
  } slot{gate};
  std::vector<uint8_t> bytes;
  try {
    const PVideoFrame frame = RenderOne(*run, n);
    if (gate.Stale(view, seq)) {  // moved on while it rendered: not worth encoding
      res.status = 204;
      res.set_header("X-Dropped", "1");
      return;
    }
    bytes = png ? run->pictures->Png(frame) : run->pictures->Jpeg(frame);
  } catch (const FrameError& e) {
    return JsonError(res, 422, e.what());
  } catch (const std::exception& e) {
    return JsonError(res, 500, e.what());
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  res.set_header("X-Frame", std::to_string(n));
  const VideoInfo& vi = run->vi;
  res.set_header("X-Parity", !vi.IsTFF() && !vi.IsBFF() && !vi.IsFieldBased() ? "progressive"
                             : run->clip->GetParity(n)                        ? "tff"
                                                                              : "bff");
  res.set_header("X-Version", std::to_string(run->version));
  res.set_header("X-Render-Ms", std::to_string(ms));
  res.set_content(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                  png ? "image/png" : "image/jpeg");
}

// A WAVE file of the sound of frames first..last, rendered as it is sent (and from where a
// range request starts).
void Server::Impl::Audio(const httplib::Request& req, httplib::Response& res) {
  const std::shared_ptr<const ScriptRun> run = preview.Current();
  if (!run) return JsonError(res, 409, "the script has not made a clip yet");
  const VideoInfo& vi = run->vi;
  if (!vi.HasAudio() || vi.num_frames < 1) return JsonError(res, 404, "the clip has no audio");
  const int64_t frames = vi.num_frames;
  const int64_t first = std::clamp<int64_t>(Number(req, "first", 0), 0, frames - 1);
  const int64_t last = std::clamp<int64_t>(Number(req, "last", frames - 1), first, frames - 1);
  const int64_t a0 = std::min(vi.AudioSamplesFromFrames(first), vi.num_audio_samples);
  const int64_t a1 = std::min(vi.AudioSamplesFromFrames(last + 1), vi.num_audio_samples);
  // A WAVE file holds at most 4 GB.
  const int64_t bpa = vi.BytesPerAudioSample();
  const int64_t count = std::min(a1 - a0, (int64_t(0xFFFF0000) / bpa));
  auto header = std::make_shared<std::vector<uint8_t>>(WaveHeader(vi, count));
  const int64_t data = count * bpa;
  const size_t total = header->size() + size_t(data) + size_t(data & 1);
  res.set_header("X-Samples", std::to_string(count));
  res.set_content_provider(
      total, "audio/wav",
      [run, header, a0, count, bpa, data, buffer = std::make_shared<std::vector<uint8_t>>()](
          size_t offset, size_t length, httplib::DataSink& sink) {
        try {
          if (offset < header->size()) {
            const size_t n = std::min(length, header->size() - offset);
            return sink.write(reinterpret_cast<const char*>(header->data()) + offset, n);
          }
          const int64_t at = int64_t(offset - header->size());
          if (at >= data) return sink.write("", 1);  // the pad byte
          const int64_t sample = at / bpa, skip = at % bpa;
          const int64_t n = std::min<int64_t>(count - sample, 16384);
          buffer->resize(size_t(n * bpa));
          run->clip->GetAudio(buffer->data(), a0 + sample, n, run->env.get());
          const size_t give = std::min(length, size_t(n * bpa - skip));
          return sink.write(reinterpret_cast<const char*>(buffer->data()) + skip, give);
        } catch (...) {
          return false;
        }
      });
}

void Server::Impl::Watch() {
  std::unique_lock<std::mutex> lock(stop_mutex);
  while (!stopping) {
    stop_cv.wait_for(lock, std::chrono::milliseconds(options.poll_ms));
    if (stopping) break;
    lock.unlock();
    preview.CheckForChange();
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
  const int threads = std::max(1, s.options.threads) + 8;  // renders, page, sound, waits
  s.http.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
  s.http.set_keep_alive_max_count(10000);
  s.http.set_tcp_nodelay(true);
  s.http.set_payload_max_length(1 << 16);
  if (s.options.address.find(':') != std::string::npos) s.http.set_address_family(AF_INET6);
  if (s.options.port == 0) {
    s.port = s.http.bind_to_any_port(s.options.address);
  } else {
    s.port = s.http.bind_to_port(s.options.address, s.options.port) ? s.options.port : -1;
  }
  if (s.port <= 0) {
    throw IoError("cannot listen on " + HostFor(s.options.address, s.options.port) +
                  " (in use, or not an address of this machine)");
  }
  s.host = HostFor(s.options.address, s.port);
  s.url = "http://" + s.host + "/";
  s.Routes();
}

Server::~Server() {
  Stop();
  if (impl_->watcher.joinable()) impl_->watcher.join();
}

const std::string& Server::url() const {
  return impl_->url;
}
int Server::port() const {
  return impl_->port;
}

void Server::Run() {
  impl_->watcher = std::thread([this] { impl_->Watch(); });
  impl_->http.listen_after_bind();
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->preview.Close();
  impl_->http.stop();
}

}  // namespace qv::host::serve
