// Fuzzes the preview server with whatever a client may send: each input is written as it is
// to a new connection of one running server (a clip with sound behind it), through the
// server's own parsing and handler. The server must answer with HTTP or close the
// connection, never crash, hang or leak; and a plain request still gets its state afterwards.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/fuzz_support.h"
#ifdef QV_HAVE_SERVE
#include "host/builtins/builtins.h"
#include "host/script/script.h"
#include "host/serve/serve.h"
#endif

namespace {

#ifdef QV_HAVE_SERVE
using qv::fuzz::Fail;

qv::host::serve::Server& TheServer() {
  // Made once and never destroyed: its threads serve until the process ends.
  static qv::host::serve::Server* server = [] {
    char dir[] = "/tmp/qv_serve_fuzz_XXXXXX";
    if (!mkdtemp(dir)) Fail("no temporary folder");
    const std::string script = std::string(dir) + "/clip.avs";
    const std::string text =
        "TestClip(length=12, width=32, height=16, audio_rate=8000, channels=1)\n";
    std::ofstream(script) << text;
    qv::host::serve::ServeOptions o;
    o.script = script;
    o.port = 0;
    o.threads = 2;
    o.request_ms = 1000;
    auto* s = new qv::host::serve::Server(
        [text, script](qv::host::Environment& env) {
          qv::host::RegisterBuiltins(env);
          return qv::host::ParseScript(text, script).Run(env).AsClip();
        },
        o);
    std::thread([s] { s->Run(); }).detach();
    return s;
  }();
  return *server;
}

// Sends the bytes, ends the sending side, and reads the answer until the server closes the
// connection or `limit` passes.
std::string Exchange(const std::string& bytes, std::chrono::milliseconds limit) {
  const int fd = TheServer().Connect();
  if (fd < 0) Fail("the server takes no connection");
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  shutdown(fd, SHUT_WR);
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
    char buf[16384];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (got.size() < (1 << 20)) got.append(buf, size_t(n));
  }
  close(fd);
  return got;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef QV_HAVE_SERVE
  if (size > (64 << 10)) return 0;
  const std::string answer =
      Exchange(std::string(reinterpret_cast<const char*>(data), size), std::chrono::seconds(3));
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) {
    Fail("an answer that is not HTTP: " + answer.substr(0, 80));
  }
  const std::string state =
      Exchange("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
               std::chrono::seconds(10));
  if (state.rfind("HTTP/1.1 200", 0) != 0) Fail("the server no longer answers: " + state);
#else
  (void)data;
  (void)size;
#endif
  return 0;
}
