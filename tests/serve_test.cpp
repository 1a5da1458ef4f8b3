// The preview server over HTTP: whom it answers, what it serves, and that its pictures and
// sound are the command's own.
#include "host/serve/serve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "host/builtins/builtins.h"
#include "host/core/errors.h"
#include "host/media/media.h"
#include "host/script/script.h"
#include "host/serve/http.h"
#include "host/serve/preview.h"
#include "testing/command.h"

namespace qv {
namespace {

using host::serve::Gate;
using host::serve::HostFor;
using host::serve::IsSingleAddress;

// Opens in binary so that the bytes compare exactly with an HTTP body. A file that cannot be
// opened gives an empty string, not an error, so a missing file shows up as a failed comparison in
// the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Has to return void, because ASSERT_EQ returns from the function it stands in. A failed rename
// therefore ends this helper only, and the calling test goes on.
void WriteFile(const std::string& path, const std::string& text) {
  // Written beside and renamed, as editors save.
  const std::string temp = path + ".new";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename. The rename then replaces the script in one step, so a reader finds the
  // old text or the new, never half of it.
  std::ofstream(temp, std::ios::binary) << text;
  ASSERT_EQ(std::rename(temp.c_str(), path.c_str()), 0);
}

// The script as the command runs it: built-in sources, the media functions, the plugin.
PClip RunScriptFile(host::Environment& env, const std::string& path) {
  // The functions have to be registered before Run, since the script calls them by name.
  host::RegisterBuiltins(env);
  host::RegisterMediaFunctions(env);
  env.LoadPlugin(QV_BUILD_DIR "/libQuadrivista.so");
  std::string text = ReadFile(path);
  int line = 0;
  const AVSValue v = host::ParseScript(text, path).Run(env, {}, &line);
  if (!v.IsClip()) throw host::ScriptError(path, line, "the script returns no clip");
  return v.AsClip();
}

// Sends a request as it is written and returns the status line of the answer.
std::string RawStatus(int port, const std::string& request) {
  // A bare socket is used because httplib::Client adds a Host line of its own when none is given,
  // and these tests must send a wrong one or none at all.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "no connection";
  }
  (void)!write(fd, request.data(), request.size());
  // One read may bring only part of the status line, so pieces are gathered until the first line
  // end. If the connection closes before that, find gives npos and whatever has arrived is
  // returned whole.
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    answer.append(buf, size_t(n));
    if (answer.find("\r\n") != std::string::npos) break;
  }
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// A connection to the port on loopback, or -1.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends bytes until all are sent or the server stops taking them; returns how many went.
size_t SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  return sent;
}

// What the server sends until it closes the connection, or `limit` has passed (then
// *closed is false).
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  *closed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return got;
    }
    got.append(buf, size_t(n));
  }
}

long ResidentKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TEST(ServeAddress, OnlySingleAddressesAndTheirHostNames) {
  struct Case {
    const char* address;
    bool single;
  } cases[] = {
      {"127.0.0.1", true},
      {"192.168.1.20", true},
      {"::1", true},
      {"0.0.0.0", false},
      {"::", false},
      {"localhost", false},
      {"", false},
      {"127.0.0.1 ", false},
      {"1.2.3", false},
      {"fe80::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", false},  // every IPv4 interface, in its mapped form
      {"::ffff:0:0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSingleAddress(c.address), c.single) << c.address;
  EXPECT_EQ(HostFor("127.0.0.1", 8765), "127.0.0.1:8765");
  EXPECT_EQ(HostFor("::1", 80), "[::1]:80");
}

// A request must name the server: on loopback by any loopback name with any port (a tunnel
// or a forwarded port changes it), elsewhere by its own address; and by the names allowed.
// Every other name, a DNS name rebound to this machine most of all, is refused.
TEST(ServeAddress, NamesTheServerAnswersTo) {
  using host::serve::NamesThisServer;
  struct Case {
    const char* host;
    const char* address;
    bool answered;
  } cases[] = {
      {"127.0.0.1:8765", "127.0.0.1", true},
      {"127.0.0.1:9000", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"localhost:8765", "127.0.0.1", true},
      {"LocalHost:1", "127.0.0.1", true},
      {"[::1]:8765", "127.0.0.1", true},
      {"127.1.2.3:80", "127.0.0.1", true},
      {"localhost:8765", "::1", true},
      {"127.0.0.1:8765", "::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]:8765", "127.0.0.1", true},
      {"evil.example:8765", "127.0.0.1", false},
      {"localhost.evil.example:8765", "127.0.0.1", false},
      {"localhost.:8765", "127.0.0.1", false},
      {"127.0.0.1.evil.example", "127.0.0.1", false},
      {"127.1:8765", "127.0.0.1", false},  // not a dotted address a browser keeps as it is
      {"10.0.0.1:8765", "127.0.0.1", false},
      {"[::2]:8765", "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {":8765", "127.0.0.1", false},
      {"127.0.0.1:", "127.0.0.1", false},
      {"127.0.0.1:87a5", "127.0.0.1", false},
      {"127.0.0.1:876543", "127.0.0.1", false},
      {"127.0.0.1:8765 ", "127.0.0.1", false},
      {"::1", "127.0.0.1", false},
      {"[::1", "127.0.0.1", false},
      {"[localhost]:8765", "127.0.0.1", false},
      // Another interface: its own address only.
      {"192.168.1.20:8765", "192.168.1.20", true},
      {"192.168.1.20:9000", "192.168.1.20", true},
      {"127.0.0.1:8765", "192.168.1.20", false},
      {"localhost:8765", "192.168.1.20", false},
      {"[fe80::1]:8765", "fe80::1", true},
      {"[FE80:0::1]:8765", "fe80::1", true},
      {"[fe80::2]:8765", "fe80::1", false},
      // Names the user allowed, any port.
      {"studio.local:8765", "192.168.1.20", true},
      {"STUDIO.local", "192.168.1.20", true},
      {"studio.local:8765", "127.0.0.1", true},
      {"studio.local.evil.example", "192.168.1.20", false},
  };
  for (const Case& c : cases) {
    const bool allowed = strcasestr(c.host, "studio") != nullptr;
    const std::vector<std::string> names =
        allowed ? std::vector<std::string>{"studio.local"} : std::vector<std::string>{};
    EXPECT_EQ(NamesThisServer(c.host, c.address, names), c.answered)
        << "Host: " << c.host << " on " << c.address;
    // The names allowed add names and take none away.
    if (!allowed) {
      EXPECT_EQ(NamesThisServer(c.host, c.address, {"studio.local"}), c.answered) << c.host;
    }
  }
}

// The one range of a Range header, clipped to the body; anything else is no range (the whole
// body is sent) or, past the end, unsatisfiable.
TEST(ServeHttp, RangesAndNumbers) {
  using host::serve::ParseRange;
  struct Case {
    const char* header;
    uint64_t size;
    int64_t first, last;  // -1: no range
    bool past_end;
  } cases[] = {
      {"bytes=0-99", 1000, 0, 99, false},
      {"bytes=100-299", 1000, 100, 299, false},
      {"bytes=900-", 1000, 900, 999, false},
      {"bytes=900-5000", 1000, 900, 999, false},
      {"bytes=-100", 1000, 900, 999, false},
      {"bytes=-5000", 1000, 0, 999, false},
      {"bytes=999-999", 1000, 999, 999, false},
      {"bytes=1000-", 1000, -1, -1, true},
      {"bytes=-0", 1000, -1, -1, true},
      {"bytes=5-4", 1000, -1, -1, false},
      {"bytes=0-0,5-9", 1000, -1, -1, false},  // several: the whole body
      {"bytes=0-1,2-3,4-5", 1000, -1, -1, false},
      {"bytes=-", 1000, -1, -1, false},
      {"bytes= 0-9", 1000, -1, -1, false},
      {"bytes=0-9 ", 1000, -1, -1, false},
      {"bytes=a-9", 1000, -1, -1, false},
      {"items=0-9", 1000, -1, -1, false},
      {"bytes=99999999999999999999-", 1000, -1, -1, false},
      {"", 1000, -1, -1, false},
  };
  for (const Case& c : cases) {
    bool past_end = false;
    const auto r = ParseRange(c.header, c.size, &past_end);
    EXPECT_EQ(r.has_value(), c.first >= 0) << c.header;
    if (r && c.first >= 0) {
      EXPECT_EQ(r->first, uint64_t(c.first)) << c.header;
      EXPECT_EQ(r->last, uint64_t(c.last)) << c.header;
    }
    EXPECT_EQ(past_end, c.past_end) << c.header;
  }
  using host::serve::ParseWhole;
  EXPECT_EQ(ParseWhole("0"), 0);
  EXPECT_EQ(ParseWhole("123"), 123);
  EXPECT_EQ(ParseWhole("-7"), -7);
  for (const char* bad : {"", "-", "1x", " 1", "+1", "1.5", "9999999999999999999"}) {
    EXPECT_FALSE(ParseWhole(bad).has_value()) << bad;
  }
}

TEST(ServeAddress, RefusesToListenEverywhere) {
  test::TempDir dir;
  std::ofstream(dir / "a.avs") << "BlankClip(length=1)\n";
  host::serve::ServeOptions o;
  o.script = dir / "a.avs";
  // Port 0 leaves the choice of a free port to the system, so a port in use cannot be the reason
  // for a failure here.
  o.port = 0;
  for (const char* address : {"0.0.0.0", "::", "example.com"}) {
    o.address = address;
    // The refusal has to come from the constructor, as Run is never called here. The callback
    // gives an empty clip because no script needs to run for the address to be judged.
    EXPECT_THROW(host::serve::Server([](host::Environment&) { return PClip(); }, o),
                 host::UsageError)
        << address;
  }
}

TEST(ServeCommand, RefusesWhatItCannotServe) {
  test::TempDir dir;
  std::ofstream(dir / "a.avs") << "BlankClip(length=1)\n";
  const std::string script = dir / "a.avs";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--port", "9000", script}, "--port applies to --serve"},
      {{"--address", "127.0.0.1", script}, "--address applies to --serve"},
      {{"--allow-host", "studio.local", script}, "--allow-host applies to --serve"},
      {{"--serve", "--allow-host", "studio.local:80", "--port", "0", script},
       "--allow-host takes a host name without a port"},
      {{"--serve", "-"}, "--serve needs a script file"},
      {{"--serve", "-o", dir / "x.y4m", script}, "takes no -o/--output"},
      {{"--serve", "--png", dir / "%d.png", script}, "takes no --png"},
      {{"--serve", "--port", "65536", script}, "--port must be between 0 and 65535"},
      {{"--serve", "--address", "0.0.0.0", "--port", "0", script}, "--address must be one"},
      {{"--serve", "--address", "::", "--port", "0", script}, "--address must be one"},
  };
  for (const Case& c : cases) {
    const test::CommandRun run =
        test::RunQuadrivista(c.args, {"", "", SIZE_MAX, SIZE_MAX, {}, std::chrono::seconds(20)});
    EXPECT_EQ(run.status, 2) << c.message << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // A script that is not there is a file that cannot be read.
  const test::CommandRun missing = test::RunQuadrivista({"--serve", "--port", "0", dir / "no.avs"});
  EXPECT_EQ(missing.status, 3) << missing.err;
}

// Requests wait for one of the gate's slots; a newer request of the same view that wants
// nothing older sends the waiting ones away, while other views are not touched.
TEST(ServeGate, DropsWhatThePageNoLongerWants) {
  // Enter takes the view, the number of the request and the oldest number that view still wants.
  // It blocks until a slot is free and returns true, or returns false once the request is no
  // longer wanted. Each true takes a slot that one Leave gives back.
  Gate gate(1);
  ASSERT_TRUE(gate.Enter("a", 1, 1));  // holds the only slot
  // The async policy is needed: a deferred call would not start until get, and wait_for would
  // report deferred instead of timeout.
  auto older = std::async(std::launch::async, [&] { return gate.Enter("a", 2, 2); });
  auto other = std::async(std::launch::async, [&] { return gate.Enter("b", 1, 1); });
  // Shows that the request is really waiting, and gives it time to queue up before the newer one
  // arrives.
  EXPECT_EQ(older.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // This raises the oldest wanted number of view a to 3, so request 2 must return false at once,
  // although the slot is still held and no Leave has been called.
  auto newer = std::async(std::launch::async, [&] { return gate.Enter("a", 3, 3); });
  ASSERT_EQ(older.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(older.get());
  EXPECT_TRUE(gate.Stale("a", 1));  // the one rendering learns it is not wanted either
  EXPECT_FALSE(gate.Stale("a", 3));
  EXPECT_FALSE(gate.Stale("b", 1));
  gate.Leave();
  // The slot goes to one of the two still wanted, then to the other.
  auto ready = [](std::future<bool>& f) {
    return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  };
  // Which of the two waiting requests gets the slot is not fixed, so both are polled, for 500
  // times 10 ms or about five seconds, and the order is worked out afterwards.
  for (int i = 0; i < 500 && !ready(other) && !ready(newer); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both lines ask the same question and get the same answer, because the winner holds the only
  // slot until the next Leave and the other cannot become ready in between.
  std::future<bool>& first = ready(other) ? other : newer;
  std::future<bool>& second = ready(other) ? newer : other;
  EXPECT_TRUE(first.get());
  // One Leave frees one slot, so this has to be checked before the next Leave lets the second
  // request in.
  EXPECT_FALSE(ready(second));
  gate.Leave();
  EXPECT_TRUE(second.get());
  gate.Leave();
  // A player asks ahead and keeps the older frames wanted until it has shown a newer one.
  Gate player(2);
  ASSERT_TRUE(player.Enter("p", 10, 10));
  // Request 11 still names 10 as the oldest wanted, so both hold a slot and 10 is not stale.
  ASSERT_TRUE(player.Enter("p", 11, 10));
  EXPECT_FALSE(player.Stale("p", 10));
  player.Leave();
  // Now 11 is the oldest wanted: 10 becomes stale and 11, equal to the limit, does not.
  ASSERT_TRUE(player.Enter("p", 12, 11));
  EXPECT_TRUE(player.Stale("p", 10));
  EXPECT_FALSE(player.Stale("p", 11));
}

// The tests depend on these values: 40 frames make 39 the last valid number and 40 the first
// missing one, 96x64 gives the sizes of the decoded pictures, and AssumeTFF gives the tff of the
// X-Parity header. The seed fills in %d and changes the pictures.
const char kScript[] =
    "# a test clip with sound\n"
    "TestClip(length=40, width=96, height=64, seed=%d, audio_rate=8000, channels=2)\n"
    "AssumeTFF()\n";

// The finished script has to fit into 256 bytes, as snprintf cuts a longer one short without an
// error.
std::string ScriptWithSeed(int seed) {
  char text[256];
  std::snprintf(text, sizeof text, kScript, seed);
  return text;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_ / "clip.avs";
    WriteFile(script_, ScriptWithSeed(1));
    host::serve::ServeOptions o;
    o.script = script_;
    o.port = 0;
    o.threads = 2;
    o.poll_ms = 50;
    o.request_ms = 1500;
    const std::string path = script_;
    server_ = std::make_unique<host::serve::Server>(
        [path](host::Environment& env) { return RunScriptFile(env, path); }, o);
    thread_ = std::thread([this] { server_->Run(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Ready once it answers.
    for (int i = 0; i < 100 && !client_->Get("/api/state"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }

  // The command's own PNG of frame n of the script as it is on disk.
  std::string CommandPng(int n) {
    const std::string pattern = dir_ / "cmd%d.png";
    const test::CommandRun run =
        test::RunQuadrivista({"-y", "--png", pattern, "--start", std::to_string(n), "--end",
                              std::to_string(n), script_});
    EXPECT_EQ(run.status, 0) << run.err;
    char name[64];
    std::snprintf(name, sizeof name, "cmd%d.png", n);
    return ReadFile(dir_ / name);
  }

  // With a version given, the server holds its answer back until it has a newer one, so a test can
  // wait for the script to run again without sleeping. A failed request gives an empty string.
  std::string State(int after = -1) {
    auto res = client_->Get(after < 0 ? "/api/state" : "/api/state?after=" + std::to_string(after));
    return res ? res->body : "";
  }

  // The version number in a state.
  static int VersionOf(const std::string& state) {
    // The searched key is 10 characters long with its quotes and colon, so atoi starts at the
    // digits and stops after them. The first match counts: the clip inside the state has a version
    // too, which comes later.
    return std::atoi(state.c_str() + state.find("\"version\":") + 10);
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the server
  // that reads from it.
  test::TempDir dir_{"qv_serve"};
  std::string script_;
  std::unique_ptr<host::serve::Server> server_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServeTest, AnswersToLoopbackNamesOnly) {
  const int port = server_->port();
  const std::string own = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(server_->url(), "http://" + own + "/");
  struct Case {
    std::string host_line;
    const char* status;
  } cases[] = {
      {"Host: " + own + "\r\n", "HTTP/1.1 200 OK"},
      {"Host: localhost:" + std::to_string(port) + "\r\n", "HTTP/1.1 200 OK"},
      {"Host: 127.0.0.1:9000\r\n", "HTTP/1.1 200 OK"},  // ssh -L 9000:127.0.0.1:PORT
      {"Host: [::1]:9000\r\n", "HTTP/1.1 200 OK"},
      {"Host: evil.example:" + std::to_string(port) + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: evil.example\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: " + own + "." + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"", "HTTP/1.1 403 Forbidden"},  // no Host at all
  };
  for (const Case& c : cases) {
    for (const char* path : {"/", "/api/state", "/frame/1.png"}) {
      const std::string request =
          std::string("GET ") + path + " HTTP/1.1\r\n" + c.host_line + "Connection: close\r\n\r\n";
      EXPECT_EQ(RawStatus(port, request), c.status) << path << " with " << c.host_line;
    }
  }
}

TEST_F(ServeTest, ServesItsPageAndNoFile) {
  struct Asset {
    const char* path;
    const char* file;
    const char* type;
  } assets[] = {
      {"/", "index.html", "text/html"},
      {"/app.js", "app.js", "text/javascript"},
      {"/style.css", "style.css", "text/css"},
      {"/favicon.svg", "favicon.svg", "image/svg+xml"},
  };
  for (const Asset& a : assets) {
    auto res = client_->Get(a.path);
    ASSERT_TRUE(res) << a.path;
    EXPECT_EQ(res->status, 200) << a.path;
    EXPECT_EQ(res->body, ReadFile(std::string(QV_SOURCE_DIR "/host/serve/page/") + a.file));
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(a.type, 0), 0u) << a.path;
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
  }
  const std::string missing[] = {
      "/index.html",          "/clip.avs",
      "/../clip.avs",         "/%2e%2e/clip.avs",
      "/etc/passwd",          "/host/serve/page/app.js",
      "/frame/1.gif",         "/frame/-1.png",
      "/frame/1.png/../../x", "/frame/99999999999.png",
      "/frame/40.png",        "/app.js/",
      "//etc/passwd",
  };
  for (const std::string& path : missing) {
    auto res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  // Nothing but GET and the page's own reload.
  EXPECT_EQ(client_->Post("/", "x", "text/plain")->status, 404);
  EXPECT_EQ(client_->Delete("/frame/1.png")->status, 405);
  EXPECT_EQ(client_->Post("/api/reload", "", "text/plain")->status, 403);  // no Origin
  httplib::Headers from_elsewhere = {{"Origin", "http://evil.example"}};
  EXPECT_EQ(client_->Post("/api/reload", from_elsewhere, "", "text/plain")->status, 403);
  httplib::Headers from_page = {{"Origin", "http://127.0.0.1:" + std::to_string(server_->port())}};
  EXPECT_EQ(client_->Post("/api/reload", from_page, "", "text/plain")->status, 200);
  // Another page on this machine (another port) is another site.
  httplib::Headers from_other_port = {{"Origin", "http://127.0.0.1:1"}};
  EXPECT_EQ(client_->Post("/api/reload", from_other_port, "", "text/plain")->status, 403);
}

TEST_F(ServeTest, PicturesAreTheCommandsPngs) {
  for (int n : {0, 1, 17, 39}) {
    auto res = client_->Get("/frame/" + std::to_string(n) + ".png");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(res->get_header_value("X-Frame"), std::to_string(n));
    EXPECT_EQ(res->get_header_value("X-Parity"), "tff");
    EXPECT_TRUE(res->body == CommandPng(n)) << "frame " << n << " differs from --png";
  }
  EXPECT_NE(client_->Get("/frame/1.png")->body, client_->Get("/frame/2.png")->body);
  // The page has moved on (a later sequence number of its view): its own older requests are
  // dropped, but a link opened on its own, with no sequence number, still gives the PNG.
  ASSERT_EQ(client_->Get("/frame/3.jpg?view=v&seq=50")->status, 200);
  EXPECT_EQ(client_->Get("/frame/3.jpg?view=v&seq=49")->status, 204);
  auto link = client_->Get("/frame/5.png?v=1&view=v");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 200);
  EXPECT_TRUE(link->body == CommandPng(5));
}

// ffmpeg's own decoding of a picture, as rgb24 bytes.
std::string DecodeRgb(const std::string& path) {
  const std::string command = "ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt rgb24 -";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[65536];
  // If ffmpeg cannot be started, p is null, the loop does not run and the result is empty, which
  // the size checks of the caller catch.
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

TEST_F(ServeTest, JpegLooksLikeThePng) {
  const std::string png = dir_ / "f.png", jpg = dir_ / "f.jpg";
  WriteFile(png, client_->Get("/frame/9.png")->body);
  auto res = client_->Get("/frame/9.jpg");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  WriteFile(jpg, res->body);
  const std::string a = DecodeRgb(png), b = DecodeRgb(jpg);
  ASSERT_EQ(a.size(), size_t(96 * 64 * 3));
  ASSERT_EQ(b.size(), a.size());
  // Same colours (matrix and range), up to the losses of JPEG.
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
  EXPECT_LT(sum / a.size(), 6.0);
  double mean_a = 0, mean_b = 0;
  for (size_t i = 0; i < a.size(); ++i) mean_a += uint8_t(a[i]), mean_b += uint8_t(b[i]);
  EXPECT_NEAR(mean_a / a.size(), mean_b / b.size(), 1.5);
  // Asked for at the size it is shown at, it is that wide and says the frame's size; asked for
  // larger than the frame, it is the frame's.
  for (const auto& [w, want_w, want_h] : {std::tuple{48, 48, 32}, std::tuple{500, 96, 64}}) {
    auto small = client_->Get("/frame/9.jpg?w=" + std::to_string(w));
    ASSERT_EQ(small->status, 200);
    EXPECT_EQ(small->get_header_value("X-Width"), "96");
    EXPECT_EQ(small->get_header_value("X-Height"), "64");
    WriteFile(jpg, small->body);
    EXPECT_EQ(DecodeRgb(jpg).size(), size_t(want_w * want_h * 3)) << w;
  }
}

TEST_F(ServeTest, SoundOfARangeIsTheCommandsWave) {
  const test::CommandRun run =
      test::RunQuadrivista({"--audio", dir_ / "cmd.wav", "--start", "5", "--end", "9", script_});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string wave = ReadFile(dir_ / "cmd.wav");
  auto res = client_->Get("/audio.wav?first=5&last=9");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "audio/wav");
  EXPECT_TRUE(res->body == wave) << res->body.size() << " bytes, the command's " << wave.size();
  // A player seeking asks for a part.
  auto part = client_->Get("/audio.wav?first=5&last=9", {{"Range", "bytes=100-299"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Both ends of a byte range are included, so 100-299 is 200 bytes starting at offset 100.
  EXPECT_TRUE(part->body == wave.substr(100, 200));
}

TEST_F(ServeTest, RunsTheScriptAgainWhenItChanges) {
  const std::string before = client_->Get("/frame/12.png")->body;
  // Taken before the script is written. Read afterwards, it might already be the new version, and
  // State would wait for a change that does not come.
  const int version = VersionOf(State());
  WriteFile(script_, ScriptWithSeed(2) + "# changed\n");
  const std::string after_state = State(version);
  ASSERT_GT(VersionOf(after_state), version) << after_state;
  const std::string after = client_->Get("/frame/12.png")->body;
  EXPECT_NE(after, before);
  EXPECT_TRUE(after == CommandPng(12));
}

TEST_F(ServeTest, ShowsAScriptErrorWithItsLineAndKeepsTheLastClip) {
  const int version = VersionOf(State());
  // The fault is on the third line, so a line number that is off or stuck at 1 is noticed.
  WriteFile(script_, "x = 1\n# then\nTestClip(length=40, width=96, height=64, bogus=3)\n");
  const std::string state = State(version);
  // A failed run raises the version of the state as well, while the clip inside keeps the number
  // of the run that made it.
  ASSERT_GT(VersionOf(state), version);
  EXPECT_NE(state.find("\"line\":3"), std::string::npos) << state;
  EXPECT_NE(state.find("clip.avs:3: "), std::string::npos) << state;
  EXPECT_NE(state.find("\"text\":\"TestClip(length=40, width=96, height=64, bogus=3)\""),
            std::string::npos)
      << state;
  // The clip of the last run that made one is still there to look at.
  EXPECT_NE(state.find("\"clip\":{\"version\":" + std::to_string(version)), std::string::npos)
      << state;
  EXPECT_EQ(client_->Get("/frame/3.png")->status, 200);
  // Mended, the error goes.
  WriteFile(script_, ScriptWithSeed(3));
  const std::string mended = State(VersionOf(state));
  EXPECT_NE(mended.find("\"error\":null"), std::string::npos) << mended;
}

// What the script imports is watched as the script is, and an error in it is shown where it
// is (a file of the same name in another folder is another file), with the Import that led
// there; a save is read once it is complete.
TEST_F(ServeTest, WatchesImportedFilesAndShowsTheirErrorsWhereTheyAre) {
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
  const std::string imported = dir_ / "sub/clip.avs";
  WriteFile(imported, "# the clip\nTestClip(length=40, width=96, height=64, seed=5)\n");
  int version = VersionOf(State());
  WriteFile(script_, "Import(\"" + imported + "\")\n");
  std::string state = State(version);
  ASSERT_GT(VersionOf(state), version) << state;
  ASSERT_NE(state.find("\"error\":null"), std::string::npos) << state;
  auto first = client_->Get("/frame/3.png");
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("X-Parity"), "progressive");  // no field order given
  EXPECT_TRUE(first->body == CommandPng(3));

  version = VersionOf(state);
  WriteFile(imported, "# the clip\nTestClip(length=40, width=96, height=64, seed=6)\n");
  state = State(version);
  ASSERT_GT(VersionOf(state), version) << "an edit of the imported file is not seen";
  const std::string edited = client_->Get("/frame/3.png")->body;
  EXPECT_NE(edited, first->body);
  EXPECT_TRUE(edited == CommandPng(3));

  version = VersionOf(state);
  WriteFile(imported, "x = 1\n# two\nTestClip(length=40, bogus=1)\n");
  state = State(version);
  ASSERT_GT(VersionOf(state), version);
  EXPECT_NE(state.find("\"message\":\"" + imported + ":3: "), std::string::npos) << state;
  EXPECT_NE(state.find("\"file\":\"" + imported +
                       "\",\"line\":3,"
                       "\"text\":\"TestClip(length=40, bogus=1)\""),
            std::string::npos)
      << state;
  EXPECT_NE(state.find("\"imported_from\":[{\"file\":\"" + script_ +
                       "\",\"line\":1,\"text\":\"Import(\\\"" + imported + "\\\")\"}]"),
            std::string::npos)
      << state;

  // Written in three pieces, a little apart, as a slow editor or a copy over a network does:
  // one run, of the whole file.
  version = VersionOf(state);
  auto longest_gap = std::chrono::steady_clock::duration::zero();
  {
    std::ofstream out(imported, std::ios::binary | std::ios::trunc);
    auto last = std::chrono::steady_clock::now();
    for (const char* piece :
         {"# the clip\nTestClip(len", "gth=40, width=96, hei", "ght=64, seed=7)\n"}) {
      out << piece << std::flush;
      const auto now = std::chrono::steady_clock::now();
      longest_gap = std::max(longest_gap, now - last);
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  state = State(version);
  if (longest_gap < std::chrono::milliseconds(90)) {
    EXPECT_EQ(VersionOf(state), version + 1) << state;
  } else {
    // The machine held this test back for longer than the file must be still: a run of the
    // half-written file is then right, and the whole file's run follows it.
    for (int i = 0; i < 3 && state.find("\"error\":null") == std::string::npos; ++i)
      state = State(VersionOf(state));
  }
  EXPECT_NE(state.find("\"error\":null"), std::string::npos) << state;
}

// A save is noticed as the system tells of it, not at the next look: with looks 10 s apart, a
// script renamed into place runs again at once, and so does one written in place and closed.
TEST(ServeNotices, ASaveRunsTheScriptAtOnce) {
  test::TempDir dir("qv_serve_notice");
  const std::string script = dir / "clip.avs";
  WriteFile(script, ScriptWithSeed(1));
  host::serve::Preview preview(
      [script](host::Environment& env) { return RunScriptFile(env, script); }, script, nullptr,
      100);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) preview.WaitForChange(std::chrono::milliseconds(10000));
  });
  for (const bool rename : {true, false}) {
    const int version = preview.version();
    const auto start = std::chrono::steady_clock::now();
    if (rename) {
      WriteFile(script, ScriptWithSeed(2));
    } else {
      std::ofstream(script, std::ios::binary | std::ios::trunc) << ScriptWithSeed(3);
    }
    EXPECT_GT(preview.WaitPast(version, std::chrono::seconds(5)), version);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
        << (rename ? "renamed" : "written in place");
  }
  done = true;
  preview.Close();
  WriteFile(script, ScriptWithSeed(4));  // wakes the watcher
  watcher.join();
}

// A page left open across a restart of the server asks with the old server's id: it gets the
// new state at once instead of waiting out its long poll.
TEST_F(ServeTest, APageOfAnEarlierServerIsAnsweredAtOnce) {
  const std::string state = State();
  ASSERT_NE(state.find("\"server\":\""), std::string::npos) << state;
  const auto start = std::chrono::steady_clock::now();
  auto res = client_->Get("/api/state?after=999999&server=an-earlier-one");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A frame the script cannot make is answered with the error, and the others still come.
TEST_F(ServeTest, AFrameThatFailsAnswersWithItsError) {
  const std::string source = dir_ / "source.y4m";
  const test::CommandRun made = test::RunQuadrivista({script_, "-o", source, "--end", "9"});
  ASSERT_EQ(made.status, 0) << made.err;
  const int version = VersionOf(State());
  WriteFile(script_, "Y4MSource(\"" + source + "\")\n");
  ASSERT_GT(VersionOf(State(version)), version);
  // Shows that the script itself ran well, so the errors below come from single frames.
  ASSERT_NE(State().find("\"error\":null"), std::string::npos) << State();
  ASSERT_EQ(client_->Get("/frame/0.png")->status, 200);
  // 12000 lies between one frame of 9216 bytes and two of 18432, so with the header frame 0 is
  // complete and frame 1 is not.
  ASSERT_EQ(truncate(source.c_str(), 12000), 0);  // 96x64 frames of 9216 bytes: one is left
  auto res = client_->Get("/frame/8.png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_NE(res->body.find("frame 8: Y4MSource: cannot read frame 8"), std::string::npos)
      << res->body;
  EXPECT_EQ(client_->Get("/frame/0.png")->status, 200);
  EXPECT_EQ(client_->Get("/frame/9.png")->status, 422);
}

// A second server on a port in use is an error, not a second listener sharing its requests.
TEST_F(ServeTest, APortInUseIsAnError) {
  host::serve::ServeOptions o;
  o.script = script_;
  o.port = server_->port();
  const std::string path = script_;
  EXPECT_THROW(
      host::serve::Server([path](host::Environment& env) { return RunScriptFile(env, path); }, o),
      host::IoError);
  // The first one still answers.
  EXPECT_EQ(client_->Get("/api/state")->status, 200);
}

// Slow, idle and waiting clients hold up nobody: another client is answered at once.
TEST_F(ServeTest, SlowIdleAndWaitingClientsHoldUpNobody) {
  const int port = server_->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {  // headers begun, never ended
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /api/state HTTP/1.1\r\n" + host + "X-Slow: ");
    fds.push_back(fd);
  }
  for (int i = 0; i < 200; ++i) fds.push_back(Connect(port));  // connected, nothing sent
  for (int i = 0; i < 30; ++i) {                               // long polls
    const int fd = Connect(port);
    SendAll(fd, "GET /api/state?after=999999 HTTP/1.1\r\n" + host + "\r\n");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const char* path : {"/api/state", "/frame/7.png", "/"}) {
    httplib::Client other("127.0.0.1", port);
    other.set_read_timeout(5, 0);
    const auto start = std::chrono::steady_clock::now();
    auto res = other.Get(path);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_LT(took, std::chrono::seconds(1)) << path;
  }
  // A client that never ends its request is let go after the request time (1.5 s here),
  // and so is one kept alive that asks nothing more.
  bool closed = false;
  ReadUntilClosed(fds[0], std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed) << "a slow client is kept";
  const int kept = Connect(port);
  SendAll(kept, "GET /api/state HTTP/1.1\r\n" + host + "\r\n");
  const std::string answer = ReadUntilClosed(kept, std::chrono::seconds(5), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_TRUE(closed) << "an idle kept-alive connection is kept";
  close(kept);
  for (const int fd : fds) close(fd);
}

// Nothing a client sends makes the server hold much: headers, lines and bodies (chunked too)
// past their limits close the connection, and many ranges get the whole file, once.
TEST_F(ServeTest, FloodsAreRefusedEarly) {
  const int port = server_->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const size_t flood = size_t(48) << 20;
  std::string lines;
  while (lines.size() < flood) lines += "X-Flood: " + std::string(100, 'a') + "\r\n";
  std::string chunks;
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
  while (chunks.size() < flood) chunks += chunk;
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"many header lines", "GET / HTTP/1.1\r\n" + host + lines},
      {"one endless header line",
       "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(flood, 'a')},
      {"an endless request line", "GET /" + std::string(flood, 'a')},
      {"a chunked body", "POST /api/reload HTTP/1.1\r\n" + host + origin +
                             "Transfer-Encoding: chunked\r\n\r\n" + chunks},
      {"a long body", "POST /api/reload HTTP/1.1\r\n" + host + origin + "Content-Length: " +
                          std::to_string(flood) + "\r\n\r\n" + std::string(flood, 'c')},
  };
  const long before = ResidentKb();
  for (const Case& c : cases) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    const size_t sent = SendAll(fd, c.request);
    bool closed = false;
    ReadUntilClosed(fd, std::chrono::seconds(5), &closed);
    close(fd);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_LT(sent, c.request.size() / 2) << c.what << ": taken whole";
  }
  // Two hundred ranges of the sound: one answer of the whole file.
  const size_t whole = client_->Get("/audio.wav")->body.size();
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 200; ++i)
    ranges += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 5000);
  auto res = client_->Get("/audio.wav", {{"Range", ranges}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), whole);
  EXPECT_LT(ResidentKb() - before, 64 << 10) << "kB more resident";
  EXPECT_EQ(client_->Get("/api/state")->status, 200);  // and it still answers
}

// The pixel readout is of the frame the server made, in the clip's own pixel type: the bytes
// the command writes as raw frames, read the obvious way for each layout.
TEST_F(ServeTest, PixelReadoutIsTheFramesBytes) {
  const int w = 96, h = 64, n = 5;
  struct Type {
    const char* name;
    std::function<std::string(const std::string& raw, int x, int y)> expect;
  } types[] = {
      {"RGB24",
       [&](const std::string& raw, int x, int y) {
         const auto* p = reinterpret_cast<const uint8_t*>(raw.data()) + (y * w + x) * 3;
         return "[[\"R\"," + std::to_string(p[2]) + "],[\"G\"," + std::to_string(p[1]) +
                "],[\"B\"," + std::to_string(p[0]) + "]]";
       }},
      {"RGB32",
       [&](const std::string& raw, int x, int y) {
         const auto* p = reinterpret_cast<const uint8_t*>(raw.data()) + (y * w + x) * 4;
         return "[[\"R\"," + std::to_string(p[2]) + "],[\"G\"," + std::to_string(p[1]) +
                "],[\"B\"," + std::to_string(p[0]) + "],[\"A\"," + std::to_string(p[3]) + "]]";
       }},
      {"YUY2",
       [&](const std::string& raw, int x, int y) {
         const auto* p = reinterpret_cast<const uint8_t*>(raw.data()) + y * w * 2 + (x / 2) * 4;
         return "[[\"Y\"," + std::to_string(p[(x % 2) * 2]) + "],[\"U\"," + std::to_string(p[1]) +
                "],[\"V\"," + std::to_string(p[3]) + "]]";
       }},
      {"YV12",
       [&](const std::string& raw, int x, int y) {
         const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
         const int c = (y / 2) * (w / 2) + x / 2;
         return "[[\"Y\"," + std::to_string(p[y * w + x]) + "],[\"U\"," +
                std::to_string(p[w * h + c]) + "],[\"V\"," +
                std::to_string(p[w * h + w * h / 4 + c]) + "]]";
       }},
  };
  for (const Type& t : types) {
    int version = VersionOf(State());
    WriteFile(script_,
              std::string("TestClip(length=10, width=96, height=64, seed=4, pixel_type=\"") +
                  t.name + "\")\n");
    ASSERT_GT(VersionOf(State(version)), version) << t.name;
    const std::string raw_file = dir_ / "f.raw";
    const test::CommandRun made = test::RunQuadrivista(
        {"-y", "-o", raw_file, "--format", "raw", "--start", "5", "--end", "5", script_});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string raw = ReadFile(raw_file);
    for (const auto& [x, y] : {std::pair{0, 0}, {95, 63}, {37, 20}, {50, 41}}) {
      auto res = client_->Get("/frame/" + std::to_string(n) + ".pixel?x=" + std::to_string(x) +
                              "&y=" + std::to_string(y));
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
      EXPECT_NE(res->body.find("\"type\":\"" + std::string(t.name) +
                               "\",\"values\":" + t.expect(raw, x, y)),
                std::string::npos)
          << t.name << " at " << x << ", " << y << ": " << res->body;
    }
    EXPECT_EQ(client_->Get("/frame/5.pixel?x=96&y=0")->status, 404);
    EXPECT_EQ(client_->Get("/frame/5.pixel?x=0")->status, 404);
  }
}

// A/B: the run before this one is still there to be shown, frame for frame.
TEST_F(ServeTest, TheLastRunStaysForAB) {
  EXPECT_EQ(client_->Get("/frame/3.png?run=previous")->status, 409);  // no earlier run yet
  const std::string first = client_->Get("/frame/3.png")->body;
  const int version = VersionOf(State());
  WriteFile(script_, ScriptWithSeed(2));
  const std::string state = State(version);
  EXPECT_NE(state.find("\"previous\":{\"version\":" + std::to_string(version) + "}"),
            std::string::npos)
      << state;
  auto previous = client_->Get("/frame/3.png?run=previous");
  ASSERT_EQ(previous->status, 200);
  EXPECT_EQ(previous->get_header_value("X-Version"), std::to_string(version));
  EXPECT_TRUE(previous->body == first);
  EXPECT_FALSE(client_->Get("/frame/3.png")->body == first);
}

// Slow frames of a run the script has left behind are given up before they start: after the
// script changes, a frame of the new run waits for the one render in progress at most.
TEST(ServeSlowFrames, ARunLeftBehindIsNotRendered) {
  test::TempDir dir("qv_serve_slow");
  const std::string script = dir / "slow.avs";
  const std::string slow =
      "TestClip(length=40, width=3840, height=2160, pixel_type=\"RGB32\")\n"
      "Spline36Resize(3000, 1700)\n";
  WriteFile(script, slow);
  host::serve::ServeOptions o;
  o.script = script;
  o.port = 0;
  o.threads = 1;
  o.poll_ms = 20;
  o.settle_ms = 20;
  host::serve::Server server(
      [script](host::Environment& env) { return RunScriptFile(env, script); }, o);
  std::thread serving([&] { server.Run(); });
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(60, 0);
  auto timed = [&](const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get(path);
    return std::make_pair(res ? res->status : 0, std::chrono::steady_clock::now() - start);
  };
  const auto one = timed("/frame/0.jpg");
  ASSERT_EQ(one.first, 200);
  // Eight slow frames asked for by eight clients (no view: never dropped for a newer one).
  std::vector<std::future<int>> waiting;
  for (int n = 1; n <= 8; ++n) {
    waiting.push_back(std::async(std::launch::async, [&server, n] {
      httplib::Client c("127.0.0.1", server.port());
      c.set_read_timeout(60, 0);
      auto res = c.Get("/frame/" + std::to_string(n) + ".jpg");
      return res ? res->status : 0;
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string before = client.Get("/api/state")->body;
  const int version = std::atoi(before.c_str() + before.find("\"version\":") + 10);
  WriteFile(script, "TestClip(length=40, width=96, height=64)\n");
  auto changed = client.Get("/api/state?after=" + std::to_string(version));
  ASSERT_TRUE(changed);
  const auto fresh = timed("/frame/3.jpg");
  EXPECT_EQ(fresh.first, 200);
  using Ms = std::chrono::milliseconds;
  EXPECT_LT(fresh.second, 3 * one.second)
      << "a frame of the new run waited for the old ones: "
      << std::chrono::duration_cast<Ms>(fresh.second).count() << " ms, one slow frame "
      << std::chrono::duration_cast<Ms>(one.second).count() << " ms";
  int dropped = 0;
  for (auto& w : waiting) dropped += w.get() == 204;
  EXPECT_GE(dropped, 5) << "of the 8 frames left behind";
  server.Stop();
  serving.join();
}

// Holds a clip's first sound read (a slow disk, a long decode) until the test lets it go.
struct SoundGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false;
  bool released = false;
};

class SlowSound final : public GenericVideoFilter {
 public:
  SlowSound(PClip clip, SoundGate* gate) : GenericVideoFilter(std::move(clip)), gate_(gate) {}
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    {
      std::unique_lock<std::mutex> lock(gate_->mutex);
      if (!gate_->reading) {
        gate_->reading = true;
        gate_->changed.notify_all();
        // Let go after a minute whatever happens, so that a failing test ends.
        gate_->changed.wait_for(lock, std::chrono::seconds(60), [this] { return gate_->released; });
      }
    }
    child->GetAudio(buf, start, count, env);
  }

 private:
  SoundGate* gate_;
};

// While the sound is read for one client, the others' state, frames and pages are answered;
// the sound comes whole, as the command writes it, once read.
TEST(ServeSlowSound, HoldsUpNoOtherRequest) {
  test::TempDir dir("qv_serve_sound");
  const std::string script = dir / "sound.avs";
  WriteFile(script, "TestClip(length=40, width=96, height=64)\n");
  host::serve::ServeOptions o;
  o.script = script;
  o.port = 0;
  o.threads = 2;
  SoundGate gate;
  host::serve::Server server(
      [&](host::Environment& env) { return PClip(new SlowSound(RunScriptFile(env, script), &gate)); },
      o);
  std::thread serving([&] { server.Run(); });
  auto sound = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(90, 0);
    auto res = c.Get("/audio.wav?first=5&last=9");
    return res ? res->body : std::string();
  });
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    EXPECT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate.reading; }))
        << "the sound was never read";
  }
  // Answered while the sound is held: a server that made them wait would time out here.
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(10, 0);
  for (const char* path : {"/api/state", "/frame/3.jpg", "/"}) {
    auto res = client.Get(path);
    EXPECT_TRUE(res && res->status == 200) << path << " waited for the sound";
  }
  EXPECT_NE(sound.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.released = true;
  }
  gate.changed.notify_all();
  const std::string wave = sound.get();
  const test::CommandRun run =
      test::RunQuadrivista({"--audio", dir / "cmd.wav", "--start", "5", "--end", "9", script});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(wave == ReadFile(dir / "cmd.wav")) << wave.size() << " bytes";
  server.Stop();
  serving.join();
}

// The bytes of a WAVE file's data chunk.
std::string WaveData(const std::string& wave) {
  const size_t at = wave.find("data");
  return at == std::string::npos ? "" : wave.substr(at + 8);
}

// A clip of sound alone is shown by its sound: a timeline of 25 frames a second over it, the
// sound of a range of them, and no picture.
TEST(ServeSoundAlone, IsShownByItsSound) {
  test::TempDir dir("qv_serve_sound_alone");
  const std::string made = dir / "make.avs", wav = dir / "sound.wav", script = dir / "sound.avs";
  WriteFile(made, "TestClip(length=40, width=96, height=64)\n");
  const test::CommandRun run = test::RunQuadrivista({"--audio", wav, made});
  ASSERT_EQ(run.status, 0) << run.err;
  WriteFile(script, "WavSource(\"" + wav + "\")\n");
  host::serve::ServeOptions o;
  o.script = script;
  o.port = 0;
  host::serve::Server server([&](host::Environment& env) { return RunScriptFile(env, script); }, o);
  std::thread serving([&] { server.Run(); });
  httplib::Client client("127.0.0.1", server.port());
  const std::string state = client.Get("/api/state")->body;
  // TestClip's sound: 40 frames at 25 fps, 1.6 s.
  EXPECT_NE(state.find("\"video\":false"), std::string::npos) << state;
  EXPECT_NE(state.find("\"frames\":40,\"fps_num\":25,\"fps_den\":1"), std::string::npos) << state;
  EXPECT_NE(state.find("\"audio\":true"), std::string::npos) << state;
  EXPECT_NE(state.find("\"error\":null"), std::string::npos) << state;
  auto frame = client.Get("/frame/0.jpg");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->status, 404);
  EXPECT_NE(frame->body.find("no video"), std::string::npos) << frame->body;
  // Frames 5 to 9: 0.2 s to 0.4 s of the file.
  const std::string whole = WaveData(ReadFile(wav));
  auto part = client.Get("/audio.wav?first=5&last=9");
  ASSERT_TRUE(part);
  ASSERT_EQ(part->status, 200);
  const std::string got = WaveData(part->body);
  ASSERT_EQ(whole.size() % 40, 0u);
  const size_t second = whole.size() * 25 / 40;  // the bytes of one second
  EXPECT_TRUE(got == whole.substr(second / 5, second / 5)) << got.size() << " bytes";
  server.Stop();
  serving.join();
}

// A page waiting for the script to change does not hold the server up when it stops.
TEST_F(ServeTest, StopsWhileThePageWaits) {
  const int version = VersionOf(State());
  // Uses a client of its own, since this request stays open while the server is being stopped.
  auto waiting = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", server_->port());
    return c.Get("/api/state?after=" + std::to_string(version));
  });
  // Gives the request time to arrive and start waiting; otherwise Stop would meet an idle server
  // and prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Only the end of the request matters here, not what it was answered.
  waiting.wait();
  // Joining a thread twice throws, so TearDown gets an empty one to join. It also calls Stop a
  // second time, which the server has to accept.
  thread_ = std::thread([] {});  // for TearDown
}

}  // namespace
}  // namespace qv
