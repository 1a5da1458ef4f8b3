// The script functions beside a frame copy and beside FFmpeg, in the same run.
//   Frame/...: one 1080p YV12 frame through Crop, the flips, AddBorders, a splice and Loop,
//     each beside Frame/Copy (a new frame and a plane-by-plane copy); the ratios print last.
//   Resize/...: whole renders of 1080p frames resized to 720p, output read from a pipe:
//     `quadrivista` with BicubicResize etc. beside `ffmpeg -vf scale=...:flags=<same kernel>`
//     on the same raw frames, interleaved, medians of the runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/sources/builtins.h"
#include "testing/bench_support.h"
#include "testing/support.h"

namespace qv::bench {
namespace {

PClip Source() {
  static PClip clip =
      test::NewCyclingClip(&Env(), test::MakeVideoInfo(CS_YV12, 1920, 1080, 100000), 3, 8);
  return clip;
}

void Touch(benchmark::State& state, const PVideoFrame& f) {
  benchmark::DoNotOptimize(f->GetReadPtr()[0]);
  (void)state;
}

void FrameCopy(benchmark::State& state) {
  PClip src = Source();
  const VideoInfo vi = src->GetVideoInfo();
  int n = 0;
  for (auto _ : state) {
    PVideoFrame in = src->GetFrame(n++, &Env());
    PVideoFrame out = Env().NewVideoFrame(vi);
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      Env().BitBlt(out->GetWritePtr(plane), out->GetPitch(plane), in->GetReadPtr(plane),
                   in->GetPitch(plane), in->GetRowSize(plane), in->GetHeight(plane));
    }
    Touch(state, out);
  }
}

void Through(benchmark::State& state, const std::string& name, std::vector<host::Arg> extra) {
  static bool registered = [] {
    host::RegisterBuiltins(Env());
    return true;
  }();
  (void)registered;
  std::vector<host::Arg> args{{Source(), ""}};
  args.insert(args.end(), extra.begin(), extra.end());
  PClip clip = Env().Call(name, args).AsClip();
  int n = 0;
  for (auto _ : state) Touch(state, clip->GetFrame(n++ % 50000, &Env()));
}

void Crop(benchmark::State& s) {
  Through(s, "Crop", {{8, ""}, {8, ""}, {-8, ""}, {-8, ""}});
}
void FlipV(benchmark::State& s) {
  Through(s, "FlipVertical", {});
}
void FlipH(benchmark::State& s) {
  Through(s, "FlipHorizontal", {});
}
void Borders(benchmark::State& s) {
  Through(s, "AddBorders", {{16, ""}, {8, ""}, {16, ""}, {8, ""}});
}
void Splice(benchmark::State& s) {
  Through(s, "UnalignedSplice", {{Source(), ""}});
}
void Loop(benchmark::State& s) {
  Through(s, "Loop", {{3, ""}, {10, ""}, {20, ""}});
}

BENCHMARK(FrameCopy)->Name("Frame/Copy")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Crop)->Name("Frame/Crop")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FlipV)->Name("Frame/FlipVertical")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FlipH)->Name("Frame/FlipHorizontal")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Borders)->Name("Frame/AddBorders")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Splice)->Name("Frame/UnalignedSplice")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Loop)->Name("Frame/Loop")->Unit(benchmark::kMicrosecond)->UseRealTime();

// Seconds to run a command and read all its standard output.
double Timed(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  FILE* p = popen(command.c_str(), "r");
  if (!p) return 0;
  static char buf[1 << 16];
  while (std::fread(buf, 1, sizeof buf, p) > 0) {
  }
  if (pclose(p) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void CompareResizers() {
  const std::string dir = "/tmp/qv_functions_bench";
  const std::string raw = dir + "/in.raw";
  const int frames = 60;
  std::system(("mkdir -p " + dir).c_str());
  std::system(
      ("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
       std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo " + raw)
          .c_str());
  // The command beside the benchmark's folder (build/bench/..).
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string cmd = len > 0 ? std::string(self, size_t(len)) : std::string("build/bench/x");
  cmd = cmd.substr(0, cmd.rfind('/')) + "/../quadrivista";
  const struct {
    const char* ours;
    const char* flags;
  } cases[] = {{"PointResize(1280, 720)", "neighbor"},
               {"BilinearResize(1280, 720)", "bilinear"},
               {"BicubicResize(1280, 720, b=0, c=0.6)", "bicubic"},
               {"LanczosResize(1280, 720)", "lanczos"}};
  std::printf(
      "\nResizers, %d frames 1920x1080 YV12 to 1280x720, output read from a pipe "
      "(medians of 5 interleaved runs):\n",
      frames);
  std::printf("%-40s %10s %10s %10s %8s %8s\n", "", "threads 1", "all", "ffmpeg", "1/ff", "all/ff");
  for (const auto& c : cases) {
    const std::string script = dir + "/r.avs";
    FILE* f = std::fopen(script.c_str(), "w");
    std::fprintf(f, "RawSource(\"%s\", 1920, 1080, \"YV12\", 25).%s\n", raw.c_str(), c.ours);
    std::fclose(f);
    std::vector<double> one, all, ff;
    for (int i = 0; i < 5; ++i) {
      one.push_back(
          Timed(cmd + " --no-progress --threads 1 " + script + " -o - --format raw 2>/dev/null"));
      all.push_back(Timed(cmd + " --no-progress " + script + " -o - --format raw 2>/dev/null"));
      ff.push_back(
          Timed("ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 25 -i " +
                raw + " -vf scale=1280:720:flags=" + c.flags + " -f rawvideo -"));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double a = median(one), b = median(all), m = median(ff);
    std::printf("%-40s %9.3fs %9.3fs %9.3fs %8.2f %8.2f\n", c.ours, a, b, m, a / m, b / m);
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double copy = reporter.Seconds("Frame/Copy/real_time");
  std::printf("\nPer frame, beside one frame copy (1.00):\n");
  for (const char* name : {"Frame/Crop", "Frame/FlipVertical", "Frame/FlipHorizontal",
                           "Frame/AddBorders", "Frame/UnalignedSplice", "Frame/Loop"}) {
    if (copy > 0) {
      std::printf("  %-24s %6.2f\n", name,
                  reporter.Seconds(std::string(name) + "/real_time") / copy);
    }
  }
  qv::bench::CompareResizers();
  benchmark::Shutdown();
  return 0;
}
