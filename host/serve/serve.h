// The preview server: one web page showing the frames of one script, served over HTTP on a
// loopback address. The script is run again whenever its file changes on disk; frames come
// from the render loop and become pictures the way the --png output writes them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  int poll_ms = 200;                  // how often the files the script read are looked at
  int settle_ms = 100;                // how long a changed file must stay as it is to be read
  int request_ms = 5000;  // a connection must send a whole request within this, or is closed
  // Host names the server answers to besides its address (any port): a name the user gives
  // the machine, or a tunnel's.
  std::vector<std::string> allow_hosts;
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

  // "http://127.0.0.1:8765/": the address it prints.
  const std::string& url() const;
  int port() const;

  // A connection to the server that is no socket of the network: one end of a socket pair,
  // the other end handed to the server as a client's (-1 when it cannot be made). The caller
  // closes it.
  int Connect();

  // Serves until Stop() (from another thread).
  void Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "127.0.0.1:8765", "[::1]:8765": the address and port as a URL names them.
std::string HostFor(const std::string& address, int port);
// Whether the address is one the server may bind: a single address, not 0.0.0.0 or :: (nor
// their IPv4-mapped forms).
bool IsSingleAddress(const std::string& address);
// Whether an address is this machine's loopback (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
bool IsLoopback(const std::string& address);

// Whether a request's Host header (or the host of its Origin) names the server listening on
// `address`, with any port or none: on a loopback address every loopback name (127.x.x.x,
// localhost, [::1]), on another address that address; and each name allowed. Any other name
// (a DNS name rebound to this machine) is refused.
bool NamesThisServer(const std::string& host, const std::string& address,
                     const std::vector<std::string>& allowed);

}  // namespace qv::host::serve
