// The preview server: one web page showing the frames of one script, served over HTTP on a
// loopback address. The script is run again whenever its file changes on disk; frames come
// from the render loop and become pictures the way the --png output writes them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "avisynth.h"
#include "host/core/environment.h"

namespace qv::host::serve {

// Runs the script in a fresh environment and returns its clip. Throws what running a script
// throws (ScriptError, IoError, AvisynthError); the page shows the message.
using ClipMaker = std::function<PClip(Environment& env)>;

struct ServeOptions {
  std::string script;                 // the script's file, watched for changes
  std::string address = "127.0.0.1";  // an address of this machine's own interfaces
  int port = 8765;                    // 0: any free port
  int threads = 1;                    // frames rendered at once
  int poll_ms = 200;                  // how often the script's file is looked at
  // Told after every run of the script, in one line: what it made, or its error.
  std::function<void(const std::string&)> report;
};

class Server {
 public:
  // Runs the script once (an error is kept to be shown) and binds the address. Throws
  // UsageError for an address that is no single interface's, IoError when the script cannot
  // be read or the port cannot be bound.
  Server(ClipMaker make, ServeOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:8765/": the only name the server answers to.
  const std::string& url() const;
  int port() const;

  // Serves until Stop() (from another thread).
  void Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Host header a request must carry to be answered for a server at address:port
// ("127.0.0.1:8765", "[::1]:8765"), and whether the address is one the server may bind
// (a single address, not 0.0.0.0 or ::).
std::string HostFor(const std::string& address, int port);
bool IsSingleAddress(const std::string& address);

}  // namespace qv::host::serve
