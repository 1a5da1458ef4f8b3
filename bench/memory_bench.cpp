// What a whole holiday's album costs in memory, run as users run it at the default thread count:
// 40 different 1080p H.264 clips, 30 frames of each spliced with ++ (at the default memory limit
// and at --memory 512), 10 album pages of 4 playing 1080p clips (40 sources, 4 in use at a time),
// and 99 photos of 4000 x 3000 shown 25 frames each, Spline36Resize'd into 1080p, at --memory
// 256; each rendered to YUV4MPEG2 on /dev/null, and --info of the photos' script. Beside each
// stands its peak resident memory as GNU time reports it (the child's ru_maxrss) and its wall
// time, medians of interleaved rounds.
// QV_BENCH_BASELINE names another build's quadrivista (an earlier commit's), run in the same
// rounds, so that the times compare as ratios; QV_BENCH_ROUNDS (default 3) sets the rounds.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/bench_commands.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using bench::EnvInt;
using bench::SelfDirectory;

const int kRounds = EnvInt("QV_BENCH_ROUNDS", 3);

const std::string& WorkDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qv_memory_bench_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

std::string Q(const std::string& s) {
  return "'" + s + "'";
}

// Runs a shell line; false when it fails.
bool Shell(const std::string& line) {
  const int status = std::system(line.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Run {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
};

// Runs the command with args, its output thrown away, and measures it.
Run Measure(const std::string& command, const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(command.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!std::getenv("QV_BENCH_VERBOSE")) freopen("/dev/null", "w", stderr);
    execv(command.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_kib = usage.ru_maxrss;
  return r;
}

std::string Write(const std::string& name, const std::string& text) {
  const std::string path = WorkDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// 40 phone clips of 2 s at 1080p and 30 fps (a key frame each second, AAC sound), each of its
// own colours; 9 camera photos of 4000 x 3000.
void MakeMedia() {
  std::string line = "cd " + Q(WorkDir()) + " || exit 1; ";
  for (int i = 0; i < 40; ++i) {
    line += "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=s=1920x1080:r=30:d=2,hue=h=" +
            std::to_string(i * 9) + "' -f lavfi -i 'sine=f=" + std::to_string(300 + 10 * i) +
            ":r=48000:d=2' -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p -c:a aac "
            "-shortest clip" +
            std::to_string(i) + ".mp4 & ";
    if (i % 8 == 7) line += "wait; ";
  }
  for (int i = 0; i < 9; ++i) {
    line += "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=s=4000x3000,hue=h=" +
            std::to_string(i * 40) + "' -frames:v 1 -q:v 3 photo" + std::to_string(i) + ".jpg & ";
  }
  line += "wait";
  if (!Shell(line)) std::fprintf(stderr, "memory_bench: ffmpeg failed to make the media\n");
}

std::string Splice() {
  std::string s = "c = ";
  for (int i = 0; i < 40; ++i) {
    s += (i ? " ++ \\\n  " : "") + std::string("FFmpegSource(\"") + WorkDir() + "/clip" +
         std::to_string(i) + ".mp4\").Trim(0, 29)";
  }
  return Write("splice.avs", s + "\nc\n");
}

std::string Pages() {
  std::string s =
      "bg = BlankClip(length=50, width=1920, height=1080, pixel_type=\"YV12\", fps=30, "
      "color=$283040)\n";
  std::string all;
  for (int p = 0; p < 10; ++p) {
    const std::string page = "p" + std::to_string(p);
    s += page + " = bg\n";
    for (int t = 0; t < 4; ++t) {
      s += page + " = Album(" + page + ", FFmpegSource(\"" + WorkDir() + "/clip" +
           std::to_string(4 * p + t) + ".mp4\"), nphotos=4, position=" + std::to_string(t + 1) +
           ", photoframe=-1)\n";
    }
    all += (p ? " ++ " : "") + page;
  }
  return Write("pages.avs", s + all + "\n");
}

std::string Photos() {
  std::string s = "c = ";
  for (int i = 0; i < 99; ++i) {
    s += (i ? " ++ \\\n  " : "") + std::string("ImageSource(\"") + WorkDir() + "/photo" +
         std::to_string(i % 9) +
         ".jpg\", end=24).Spline36Resize(1440, 1080).AddBorders(240, 0, 240, 0)";
  }
  return Write("photos.avs", s + "\nc.ConvertToYV12()\n");
}

struct Case {
  std::string name;
  std::vector<std::string> args;
  double goal_mib;
  std::vector<Run> runs[2];  // this build's, the baseline's
};

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace qv

int main() {
  using namespace qv;
  const std::string self = fs::canonical(SelfDirectory() + "/../quadrivista").string();
  const char* baseline = std::getenv("QV_BENCH_BASELINE");
  std::vector<std::string> commands{self};
  if (baseline && *baseline) commands.push_back(baseline);
  std::printf("Making the media in %s\n", WorkDir().c_str());
  MakeMedia();
  const std::string splice = Splice(), pages = Pages(), photos = Photos();
  const std::vector<std::string> out{"--format", "y4m", "-o", "/dev/null"};
  auto with = [&](std::string script, std::vector<std::string> extra) {
    std::vector<std::string> args{std::move(script)};
    args.insert(args.end(), out.begin(), out.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  std::vector<Case> cases = {
      {"40 clips spliced", with(splice, {}), 1024, {}},
      {"40 clips spliced, --memory 512", with(splice, {"--memory", "512"}), 768, {}},
      {"10 pages of 4 playing clips", with(pages, {}), 1024, {}},
      {"99 photos, --memory 256", with(photos, {"--memory", "256"}), 512, {}},
      // Only opened: a few photos made ahead, not the album's.
      {"--info of the 99 photos", {"--info", photos}, 320, {}},
  };
  for (int round = 0; round < kRounds; ++round) {
    for (Case& c : cases) {
      for (size_t k = 0; k < commands.size(); ++k)
        c.runs[k].push_back(Measure(commands[k], c.args));
    }
  }
  std::printf("\n%-34s %10s %9s %8s", "case (medians)", "peak MiB", "goal", "time s");
  if (commands.size() > 1) std::printf(" %14s %10s %8s", "baseline MiB", "time s", "ratio");
  std::printf("\n");
  for (const Case& c : cases) {
    std::vector<double> peak[2], time[2];
    bool ok[2] = {true, true};
    for (size_t k = 0; k < commands.size(); ++k) {
      for (const Run& r : c.runs[k]) {
        peak[k].push_back(double(r.peak_kib) / 1024);
        time[k].push_back(r.seconds);
        ok[k] = ok[k] && r.ok;
      }
    }
    std::printf("%-34s %10.0f %9.0f %8.2f%s", c.name.c_str(), Median(peak[0]), c.goal_mib,
                Median(time[0]), ok[0] ? "" : " (failed)");
    if (commands.size() > 1) {
      std::printf(" %14.0f %10.2f %8.2f%s", Median(peak[1]), Median(time[1]),
                  Median(time[0]) / Median(time[1]), ok[1] ? "" : " (failed)");
    }
    std::printf("\n");
  }
  std::error_code ignored;
  fs::remove_all(WorkDir(), ignored);
  return 0;
}
