// Clips used twice, rendered as users run them (default threads, output read from a pipe),
// beside the same number of filters over clips of their own, medians of interleaved runs:
//   Overlay: N levels of `c = Overlay(c, c, x=1)` over 1080p RGB32 frames (each level reads its
//     clip twice) beside N levels of `c = Overlay(c, b, x=1)` (each level reads its clip once
//     and another source once): with every frame of a clip made once, the two take about the
//     same time, whatever N (without, the first doubles with every level).
//   PopUp: N levels of `c = PopUp(c, c, ...)` beside N of `c = PopUp(c, b, ...)`.
// QV_BENCH_FRAMES (default 50) frames, QV_BENCH_DEPTH (default 20) levels, QV_BENCH_ROUNDS
// (default 5) rounds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/bench_commands.h"

namespace {

using qv::bench::Command;
using qv::bench::EnvInt;
using qv::bench::Median;
using qv::bench::Timed;

void WriteScript(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

}  // namespace

int main() {
  const int rounds = EnvInt("QV_BENCH_ROUNDS", 5);
  const int frames = EnvInt("QV_BENCH_FRAMES", 50);
  const int depth = EnvInt("QV_BENCH_DEPTH", 20);
  char dir_template[] = "/tmp/qv_cache_bench_XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template, cmd = Command();
  const std::string n = std::to_string(frames);
  for (const char* which : {"a", "b"}) {
    const std::string line = "ffmpeg -nostdin -v error -y -f lavfi -i " +
                             std::string(*which == 'a' ? "testsrc2" : "testsrc") +
                             "=size=1920x1080:rate=25 -frames:v " + n +
                             " -pix_fmt bgra -f rawvideo " + dir + "/" + which + ".bgra";
    if (std::system(line.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", line.c_str());
  }
  const std::string sources = "c = RawSource(\"" + dir + "/a.bgra\", 1920, 1080, \"RGB32\", 25)\n" +
                              "b = RawSource(\"" + dir + "/b.bgra\", 1920, 1080, \"RGB32\", 25)\n";
  const std::string last = std::to_string(frames - 2);
  const struct {
    const char* name;
    const char* shared;
    const char* apart;
  } cases[] = {
      {"Overlay", "c = Overlay(c, c, x=1)\n", "c = Overlay(c, b, x=1)\n"},
      {"PopUp", "c = PopUp(c, c, 0, LAST, 0, 4)\n", "c = PopUp(c, b, 0, LAST, 0, 4)\n"},
  };
  std::printf(
      "%d levels over %d frames of 1920x1080 RGB32, default threads, medians of %d interleaved "
      "runs:\n%-10s %12s %12s %8s\n",
      depth, frames, rounds, "", "clip twice", "two clips", "ratio");
  for (const auto& c : cases) {
    auto script = [&](const char* level, const char* name) {
      std::string text = sources;
      std::string line = level;
      const size_t at = line.find("LAST");
      if (at != std::string::npos) line.replace(at, 4, last);
      for (int i = 0; i < depth; ++i) text += line;
      const std::string path = dir + "/" + c.name + "_" + name + ".avs";
      WriteScript(path, text + "c\n");
      return cmd + " --no-progress " + path + " -o - --format raw 2>/dev/null";
    };
    const std::string shared = script(c.shared, "shared"), apart = script(c.apart, "apart");
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
      a.push_back(Timed(shared));
      b.push_back(Timed(apart));
    }
    const double ma = Median(a), mb = Median(b);
    std::printf("%-10s %11.3fs %11.3fs %8.2f\n", c.name, ma, mb, ma / mb);
    std::fflush(stdout);
  }
  const std::string rm = "rm -rf " + dir;
  if (std::system(rm.c_str()) != 0) return 1;
  return 0;
}
