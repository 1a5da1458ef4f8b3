// The command line of quadrivista: what it asks for, read and checked before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::tool {

// What the command line asks for. A new option adds its field here and its definition, with
// its help line, in DefineOptions (command_line.cpp).
struct Options {
  std::string script;  // "-" is standard input
  bool have_script = false;

  // Output.
  std::string output;  // "-" is standard output
  std::string format;  // "y4m", "raw" or empty (from the extension)
  std::string audio;
  int64_t audio_chunk = 65536;
  int crf = 20;
  std::string preset = "medium";
  std::string vcodec, acodec;  // encoders of encoded output; empty: the container's
  std::string png, sheet;
  int every = 25;
  // An output file that exists: replaced with -y, kept with -n; without either the command
  // stops before writing anything.
  bool overwrite = false, no_overwrite = false;

  // Range and rendering.
  std::optional<int> start, end;
  int threads = 0;        // 0: the number of cores
  int64_t memory_mb = 0;  // the frames' memory limit in MiB; 0: a quarter of the machine's
  std::optional<bool> progress;

  // Preview in a browser.
  bool serve = false;
  int port = 8765;
  std::string address = "127.0.0.1";
  std::vector<std::string> allow_hosts;
  bool port_given = false, address_given = false;

  // Information.
  bool info = false, parity = false, functions = false, version = false, help = false;
  std::vector<std::string> plugins;
};

// Reads argv; a wrong command line throws qv::host::UsageError with the message to show.
Options ParseCommandLine(int argc, char** argv);

// The text of --help.
std::string HelpText();

}  // namespace qv::tool
