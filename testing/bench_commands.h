// What the benchmarks that time whole runs of the command share: the command beside the
// benchmark's folder, the time of a command line read to its end, the median of times, numbers
// from the environment and the program's own folder.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::bench {

// Seconds to run a command and read all its standard output; negative when it fails.
inline double Timed(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  static char buf[1 << 16];
  while (std::fread(buf, 1, sizeof buf, p) > 0) {
  }
  if (pclose(p) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The command beside the benchmark's folder (build/bench/..).
inline std::string Command() {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string cmd = len > 0 ? std::string(self, size_t(len)) : std::string("build/bench/x");
  return cmd.substr(0, cmd.rfind('/')) + "/../quadrivista";
}

// A positive whole number from the environment variable `name`, or `def`.
inline int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

// The folder of this program.
inline std::string SelfDirectory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace qv::bench
