// Running build/quadrivista from a test, and a temporary directory for its files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv::test {

struct CommandRun {
  int status = -1;  // exit status, or 128 + signal
  bool signaled = false;
  bool timed_out = false;
  std::string out, err;
  long peak_kib = 0;        // the most resident memory it took, as GNU time reports it
  double cpu_seconds = 0;   // processor time of all its threads, user and system
  double wall_seconds = 0;  // from its start to its end
};

struct CommandOptions {
  std::string input;  // written to the command's standard input, which is then closed
  std::string cwd;    // where it runs (empty: here)
  // After this many bytes of standard output, reading it stops and the pipe is closed, as a
  // consumer like `head -c` does.
  size_t stop_after = SIZE_MAX;
  // After this many bytes of standard output, at_pause runs once; reading then goes on.
  size_t pause_after = SIZE_MAX;
  std::function<void()> at_pause;
  // A run that takes longer is killed and reported as timed out.
  std::chrono::seconds timeout{600};
};

// Runs the command built beside the tests with args and collects its output.
CommandRun RunQuadrivista(const std::vector<std::string>& args, const CommandOptions& options = {});

// Runs another program (found on PATH unless it is a path) the same way.
CommandRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const CommandOptions& options = {});

// The example scripts (examples/*.avs), in name order, but for the whole holiday
// (examples/holiday.avs), whose media take minutes to make and render: soak/holiday.sh runs it.
std::vector<std::string> ExampleScripts();

// The whole of a file, read in one piece (empty when it cannot be read). Reading it a character
// at a time through a stream iterator takes seconds for a render of large frames under the
// sanitizers, which check every character.
std::string ReadWholeFile(const std::string& path);

// A new directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "qv_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string At(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return At(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qv::test
