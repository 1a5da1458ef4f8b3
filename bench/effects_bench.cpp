// Whole renders of the movement and transition functions beside FFmpeg doing the same work,
// output read from a pipe, medians of interleaved runs:
//   Transition: 1080p clips of QV_BENCH_FRAMES (default 100) frames overlapping over all of
//     them, each kind beside `ffmpeg -filter_complex xfade=transition=KIND`, both on one thread
//     (--threads 1; -filter_complex_threads 1 -threads 1). RGB32 beside xfade on gbrap frames (its
//     own format, the same samples); YV12 beside xfade on the yuv420p frames a user gives it
//     (ffmpeg converts them to 4:4:4 and back around xfade) and on yuv444p frames.
//   Ken Burns: a 4000x3000 JPEG zoomed 1 to 1.5 into its centre over 250 frames at 1920x1080,
//     Animate of Spline36Resize beside `ffmpeg -vf zoompan`, both at their default threads.
// QV_BENCH_ROUNDS (default 5) rounds; QV_BENCH_KINDS the kinds (default a selection).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testing/bench_commands.h"

namespace {

using qv::bench::Command;
using qv::bench::Median;
using qv::bench::Timed;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

void WriteScript(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

void Transitions(const std::string& dir, const std::string& cmd, int rounds) {
  const int frames = EnvInt("QV_BENCH_FRAMES", 100);
  const char* kinds_env = std::getenv("QV_BENCH_KINDS");
  const std::string kinds_text =
      kinds_env ? kinds_env
                : "fade fadeblack wipeleft slideleft smoothleft circleopen vertopen diagtl "
                  "hlslice radial zoomin distance pixelize dissolve";
  const std::string n = std::to_string(frames);
  char times[64];
  std::snprintf(times, sizeof times, "duration=%g:offset=0", frames / 25.0);
  std::printf(
      "\nTransition, two 1920x1080 clips of %d frames overlapping over all of them, on one thread "
      "(--threads 1; ffmpeg -filter_complex_threads 1 -threads 1), medians of %d interleaved "
      "runs:\n",
      frames, rounds);
  std::printf("%-12s %8s %8s %6s   %8s %8s %6s %8s %6s\n", "", "RGB32", "gbrap", "ratio", "YV12",
              "yuv420p", "ratio", "yuv444p", "ratio");
  for (const char* pix : {"bgra", "gbrap", "yuv420p", "yuv444p"}) {
    for (const char* which : {"a", "b"}) {
      Run("ffmpeg -nostdin -v error -y -f lavfi -i " +
          std::string(*which == 'a' ? "testsrc2" : "testsrc") +
          "=size=1920x1080:rate=25 -frames:v " + n + " -pix_fmt " + pix + " -f rawvideo " + dir +
          "/" + which + "." + pix);
    }
  }
  std::istringstream kinds(kinds_text);
  for (std::string kind; kinds >> kind;) {
    auto ours = [&](const char* type, const char* pix) {
      const std::string script = dir + "/t_" + type + ".avs";
      WriteScript(script, "a = RawSource(\"" + dir + "/a." + pix + "\", 1920, 1080, \"" + type +
                              "\", 25)\nb = RawSource(\"" + dir + "/b." + pix +
                              "\", 1920, 1080, \"" + type + "\", 25)\nTransition(a, b, " + n +
                              ", \"" + kind + "\")\n");
      return cmd + " --threads 1 --no-progress " + script + " -o - --format raw 2>/dev/null";
    };
    auto theirs = [&](const char* pix) {
      const std::string in =
          " -f rawvideo -pix_fmt " + std::string(pix) + " -s 1920x1080 -r 25 -i " + dir + "/";
      return "ffmpeg -filter_complex_threads 1 -threads 1 -nostdin -v error" + in + "a." + pix +
             in + "b." + pix + " -filter_complex \"[0][1]xfade=transition=" + kind + ":" + times +
             "\" -pix_fmt " + pix + " -f rawvideo -";
    };
    const std::string commands[] = {ours("RGB32", "bgra"), theirs("gbrap"), ours("YV12", "yuv420p"),
                                    theirs("yuv420p"), theirs("yuv444p")};
    std::vector<double> t[5];
    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < 5; ++i) t[i].push_back(Timed(commands[i]));
    }
    double m[5];
    for (int i = 0; i < 5; ++i) m[i] = Median(t[i]);
    std::printf("%-12s %7.3fs %7.3fs %6.2f   %7.3fs %7.3fs %6.2f %7.3fs %6.2f\n", kind.c_str(),
                m[0], m[1], m[0] / m[1], m[2], m[3], m[2] / m[3], m[4], m[2] / m[4]);
    std::fflush(stdout);
  }
}

void KenBurns(const std::string& dir, const std::string& cmd, int rounds) {
  const std::string photo = dir + "/photo.jpg";
  Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -update 1 " +
      photo);
  const std::string script = dir + "/kb.avs";
  WriteScript(script, "c = ImageSource(\"" + photo +
                          "\", end=249, fps=25, pixel_type=\"YV12\")\n"
                          "Animate(c, 0, 249, \"Spline36Resize\", 1920, 1080, 0.0, 0.0, 4000.0, "
                          "3000.0, 1920, 1080, 666.6667, 500.0, 2666.6667, 2000.0)\n");
  const std::string ours = cmd + " --no-progress " + script + " -o - --format raw 2>/dev/null";
  const std::string theirs =
      "ffmpeg -nostdin -v error -i " + photo +
      " -vf \"zoompan=z='1+0.5*on/249':x='iw/2-iw/zoom/2':y='ih/2-ih/zoom/2':d=250:"
      "s=1920x1080:fps=25\" -frames:v 250 -pix_fmt yuv420p -f rawvideo -";
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(Timed(ours));
    b.push_back(Timed(theirs));
  }
  const double ma = Median(a), mb = Median(b);
  std::printf(
      "\nKen Burns, a 4000x3000 JPEG zoomed 1 to 1.5 over 250 frames at 1920x1080 YV12, default "
      "threads, medians of %d interleaved runs:\n  Animate(Spline36Resize) %7.3fs (%.1f fps)   "
      "ffmpeg zoompan %7.3fs (%.1f fps)   fps ratio %.2f\n",
      rounds, ma, 250 / ma, mb, 250 / mb, mb / ma);
}

}  // namespace

int main() {
  const int rounds = EnvInt("QV_BENCH_ROUNDS", 5);
  char dir_template[] = "/tmp/qv_effects_bench_XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template, cmd = Command();
  KenBurns(dir, cmd, rounds);
  Transitions(dir, cmd, rounds);
  Run("rm -rf " + dir);
  return 0;
}
