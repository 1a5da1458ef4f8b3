// The script functions beside a frame copy and beside FFmpeg, in the same run.
//   Frame/FUNCTION/TYPE: one 1080p frame through Crop, the flips and turns, AddBorders, a
//     splice and Loop, each beside Frame/Copy/TYPE (a new frame and a plane-by-plane copy);
//     the ratios print last.
//   Resize/KERNEL/TYPE: one 1080p frame resized to 720p, beside Sws/KERNEL/TYPE (a bare
//     sws_scale of the same frame); the ratios print last.
//   Own/KERNEL/SHAPE/TYPE: one frame through the host's own resampler (Spline16, Spline36):
//     a 4000x3000 photo to 1440x1080 and a 1080p frame to 720p, on one thread; .../plain the
//     same on its plain path.
//   Still/Photo/TYPE: frame after frame of one 4000x3000 photo (the same frame object) fitted
//     into 1080p with Spline36Resize and AddBorders, as an album shows a photo: the resize is
//     made once and handed out again, beside Own/Spline36/Photo/TYPE, which makes it each time.
//   Then whole renders of 1080p frames resized to 720p in each pixel type, output read
//     from a pipe: `quadrivista` with BicubicResize etc. beside `ffmpeg -vf
//     scale=...:flags=<same kernel>` on the same raw frames, on one thread and at the default
//     thread count, interleaved, medians of the runs. QV_BENCH_FRAMES (default 300) frames,
//     QV_BENCH_ROUNDS (default 5) rounds, QV_BENCH_TYPES (default "YV12 YUY2 RGB24 RGB32");
//     QV_BENCH_NO_RESIZE set leaves them out.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/formats.h"
#include "host/functions/resize_internal.h"
#include "testing/bench_commands.h"
#include "testing/bench_support.h"
#include "testing/support.h"
#ifdef QV_HAVE_FFMPEG
#include "host/media/ffmpeg.h"
#include "host/media/media.h"
#endif

namespace qv::bench {
namespace {

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

struct Type {
  const char* name;  // as scripts write it
  int pixel_type;
  const char* pix_fmt;  // FFmpeg's name for the same bytes
};
constexpr Type kTypes[] = {{"YV12", CS_YV12, "yuv420p"},
                           {"YUY2", CS_YUY2, "yuyv422"},
                           {"RGB24", CS_BGR24, "bgr24"},
                           {"RGB32", CS_BGR32, "bgra"}};

PClip Source(const Type& type, int width = 1920, int height = 1080) {
  static std::map<std::vector<int>, PClip> clips;
  PClip& clip = clips[{type.pixel_type, width, height}];
  if (!clip) {
    clip = test::NewCyclingClip(&Env(), test::MakeVideoInfo(type.pixel_type, width, height, 100000),
                                3, 8);
  }
  return clip;
}

void Touch(const PVideoFrame& f) {
  benchmark::DoNotOptimize(f->GetReadPtr()[0]);
}

void FrameCopy(benchmark::State& state, const Type& type) {
  PClip src = Source(type);
  const VideoInfo vi = src->GetVideoInfo();
  int n = 0;
  for (auto _ : state) {
    PVideoFrame in = src->GetFrame(n++, &Env());
    PVideoFrame out = Env().NewVideoFrame(vi);
    for (int plane : test::PlanesOf(vi)) {
      Env().BitBlt(out->GetWritePtr(plane), out->GetPitch(plane), in->GetReadPtr(plane),
                   in->GetPitch(plane), in->GetRowSize(plane), in->GetHeight(plane));
    }
    Touch(out);
  }
}

// The benchmarks' environment with the host's functions registered.
host::Environment& FunctionsEnv() {
  static bool registered = [] {
    host::RegisterBuiltins(Env());
    return true;
  }();
  (void)registered;
  return Env();
}

void Through(benchmark::State& state, const Type& type, const std::string& name,
             std::vector<host::Arg> extra, int width = 1920, int height = 1080) {
  FunctionsEnv();
  std::vector<host::Arg> args{{Source(type, width, height), ""}};
  for (host::Arg& a : extra) {
    if (a.value.IsString() && std::string(a.value.AsString()) == "source") a.value = Source(type);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  PClip clip = Env().Call(name, args).AsClip();
  int n = 0;
  for (auto _ : state) Touch(clip->GetFrame(n++ % 50000, &Env()));
}

struct FrameCase {
  const char* function;
  std::vector<host::Arg> args;  // after the clip; "source" stands for the source clip again
  std::vector<const char*> types;
};
const std::vector<FrameCase>& FrameCases() {
  static const std::vector<FrameCase> cases = {
      {"Crop", {{8, ""}, {8, ""}, {-8, ""}, {-8, ""}}, {"YV12"}},
      {"FlipVertical", {}, {"YV12", "YUY2"}},
      {"FlipHorizontal", {}, {"YV12", "YUY2", "RGB24", "RGB32"}},
      {"Turn180", {}, {"YV12", "YUY2"}},
      {"TurnLeft", {}, {"YV12", "YUY2"}},
      {"TurnRight", {}, {"YUY2"}},
      {"AddBorders", {{16, ""}, {8, ""}, {16, ""}, {8, ""}}, {"YV12"}},
      {"UnalignedSplice", {{"source", ""}}, {"YV12"}},
      {"Loop", {{3, ""}, {10, ""}, {20, ""}}, {"YV12"}},
  };
  return cases;
}

const Type& TypeNamed(const std::string& name) {
  for (const Type& t : kTypes) {
    if (name == t.name) return t;
  }
  return kTypes[0];
}

void RegisterFrameBenchmarks() {
  for (const Type& t : kTypes) {
    benchmark::RegisterBenchmark(("Frame/Copy/" + std::string(t.name)).c_str(),
                                 [&t](benchmark::State& s) { FrameCopy(s, t); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  for (const FrameCase& c : FrameCases()) {
    for (const char* type : c.types) {
      const Type& t = TypeNamed(type);
      benchmark::RegisterBenchmark(
          ("Frame/" + std::string(c.function) + "/" + type).c_str(),
          [&t, &c](benchmark::State& s) { Through(s, t, c.function, c.args); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }
}

// Own/KERNEL/SHAPE/TYPE: the host's own resampler, the shapes of a user's album: a 4000x3000
// photo fitted into 1080p (a 2.8x shrink, the kernel widened to 17 taps) and a 1080p phone clip
// to 720p.
struct OwnCase {
  const char* kernel;
  const char* shape;
  int width, height, to_width, to_height;
  std::vector<const char*> types;
};
const std::vector<OwnCase>& OwnCases() {
  static const std::vector<OwnCase> cases = {
      {"Spline36", "Photo", 4000, 3000, 1440, 1080, {"YV12", "RGB24"}},
      {"Spline36", "720p", 1920, 1080, 1280, 720, {"YV12", "YUY2", "RGB24", "RGB32"}},
      {"Spline16", "720p", 1920, 1080, 1280, 720, {"YV12"}},
  };
  return cases;
}

// The same on the resampler's plain path (the one for CPUs without AVX2): Own/.../TYPE/plain.
void OwnPlain(benchmark::State& state, const Type& type, const OwnCase& c) {
  PClip src = Source(type, c.width, c.height);
  host::ResizeArgs a;
  a.function = "Resize";
  a.kernel =
      std::string(c.kernel) == "Spline16" ? host::Kernel::kSpline16 : host::Kernel::kSpline36;
  a.width = c.to_width;
  a.height = c.to_height;
  a.src_width = c.width;
  a.src_height = c.height;
  a.format = host::PixelFormatOf(type.pixel_type);
  PClip clip = host::resize_internal::NewKernelResize(src, a, host::CpuLevel::kPlain);
  int n = 0;
  for (auto _ : state) Touch(clip->GetFrame(n++ % 50000, &Env()));
}

std::string OwnName(const OwnCase& c, const char* type) {
  return "Own/" + std::string(c.kernel) + "/" + c.shape + "/" + type;
}

void RegisterOwnResizeBenchmarks() {
  for (const OwnCase& c : OwnCases()) {
    for (const char* type : c.types) {
      const Type& t = TypeNamed(type);
      benchmark::RegisterBenchmark(OwnName(c, type).c_str(),
                                   [&t, &c](benchmark::State& s) {
                                     Through(s, t, std::string(c.kernel) + "Resize",
                                             {{c.to_width, ""}, {c.to_height, ""}}, c.width,
                                             c.height);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5)
          ->UseRealTime();
      benchmark::RegisterBenchmark((OwnName(c, type) + "/plain").c_str(),
                                   [&t, &c](benchmark::State& s) { OwnPlain(s, t, c); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5)
          ->UseRealTime();
    }
  }
}

// Still/Photo/TYPE: a still photo through the resize and borders of a user's Conform().
void StillPhoto(benchmark::State& state, const Type& type) {
  PClip photo =
      test::NewCyclingClip(&Env(), test::MakeVideoInfo(type.pixel_type, 4000, 3000, 100000), 3, 1);
  PClip clip =
      FunctionsEnv().Call("Spline36Resize", {{photo, ""}, {1440, ""}, {1080, ""}}).AsClip();
  clip = Env().Call("AddBorders", {{clip, ""}, {240, ""}, {0, ""}, {240, ""}, {0, ""}}).AsClip();
  int n = 0;
  for (auto _ : state) Touch(clip->GetFrame(n++ % 50000, &Env()));
}

void RegisterStillBenchmarks() {
  for (const char* type : {"YV12", "RGB24"}) {
    const Type& t = TypeNamed(type);
    benchmark::RegisterBenchmark(("Still/Photo/" + std::string(type)).c_str(),
                                 [&t](benchmark::State& s) { StillPhoto(s, t); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
}

#ifdef QV_HAVE_FFMPEG
// Resize/KERNEL/TYPE: one 1080p frame resized to 720p by the resizer, beside Sws/KERNEL/TYPE:
// the same frame through a bare sws_scale into a picture of FFmpeg's own, as its scale filter
// does. On one thread.
struct ResizeKernel {
  const char* name;
  const char* function;
  std::vector<host::Arg> args;  // after the clip
  int flags;
};
const std::vector<ResizeKernel>& ResizeKernels() {
  static const std::vector<ResizeKernel> kernels = {
      {"Point", "PointResize", {{1280, ""}, {720, ""}}, SWS_POINT},
      {"Bilinear", "BilinearResize", {{1280, ""}, {720, ""}}, SWS_BILINEAR},
      {"Bicubic", "BicubicResize", {{1280, ""}, {720, ""}, {0.0, "b"}, {0.6, "c"}}, SWS_BICUBIC},
      {"Lanczos", "LanczosResize", {{1280, ""}, {720, ""}}, SWS_LANCZOS},
  };
  return kernels;
}

void BareSwscale(benchmark::State& state, const Type& type, const ResizeKernel& k) {
  PClip src = Source(type);
  const VideoInfo vi = src->GetVideoInfo();
  const AVPixelFormat format = host::media::AvPixelFormatOf(type.pixel_type);
  SwsContext* c = sws_getContext(vi.width, vi.height, format, 1280, 720, format, k.flags, nullptr,
                                 nullptr, nullptr);
  host::media::FramePtr out = host::media::NewFrame();
  out->format = format;
  out->width = 1280;
  out->height = 720;
  if (!c || av_frame_get_buffer(out.get(), 0) < 0) {
    state.SkipWithError("swscale refused");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    PVideoFrame in = src->GetFrame(n++, &Env());
    const host::media::Planes p = host::media::PlanesOf(vi, in, false);
    sws_scale(c, p.data, p.linesize, 0, vi.height, out->data, out->linesize);
    benchmark::DoNotOptimize(out->data[0][0]);
  }
  sws_freeContext(c);
}

void RegisterResizeBenchmarks() {
  host::RegisterMediaFunctions(Env());
  for (const Type& t : kTypes) {
    for (const ResizeKernel& k : ResizeKernels()) {
      const std::string suffix = std::string(k.name) + "/" + t.name;
      benchmark::RegisterBenchmark(
          ("Resize/" + suffix).c_str(),
          [&t, &k](benchmark::State& s) { Through(s, t, k.function, k.args); })
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(0.5)  // frames of up to 100 ms: a few of them a repetition
          ->UseRealTime();
      benchmark::RegisterBenchmark(("Sws/" + suffix).c_str(),
                                   [&t, &k](benchmark::State& s) { BareSwscale(s, t, k); })
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(0.5)
          ->UseRealTime();
    }
  }
}
#endif


void CompareResizers() {
  const int frames = EnvInt("QV_BENCH_FRAMES", 300);
  const int rounds = EnvInt("QV_BENCH_ROUNDS", 5);
  constexpr int kDistinct = 20;  // frames of the raw file, read frames / kDistinct times over
  const int loops = std::max(1, frames / kDistinct);
  const char* types_env = std::getenv("QV_BENCH_TYPES");
  std::istringstream types(types_env ? types_env : "YV12 YUY2 RGB24 RGB32");
  char dir_template[] = "/tmp/qv_functions_bench_XXXXXX";
  if (!mkdtemp(dir_template)) return;
  const std::string dir = dir_template, raw = dir + "/in.raw", script = dir + "/r.avs";
  const std::string cmd = Command();
  const struct {
    const char* ours;
    const char* flags;
  } kernels[] = {{"PointResize(1280, 720)", "neighbor"},
                 {"BilinearResize(1280, 720)", "bilinear"},
                 {"BicubicResize(1280, 720, b=0, c=0.6)", "bicubic"},
                 {"LanczosResize(1280, 720)", "lanczos"}};
  std::printf(
      "\nResizers, %d frames 1920x1080 to 1280x720, output read from a pipe, medians of %d "
      "interleaved runs; ours beside ffmpeg on one thread (--threads 1, -filter_threads 1 "
      "-threads 1) and each at its default:\n",
      kDistinct * loops, rounds);
  std::printf("%-6s %-38s %8s %8s %6s %8s %8s %6s\n", "", "", "ours 1", "ffmpeg 1", "ratio", "ours",
              "ffmpeg", "ratio");
  std::string name;
  while (types >> name) {
    const Type& type = TypeNamed(name);
    std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
                 "-frames:v " +
                 std::to_string(kDistinct) + " -pix_fmt " + type.pix_fmt + " -f rawvideo " + raw)
                    .c_str());
    for (const auto& k : kernels) {
      FILE* f = std::fopen(script.c_str(), "w");
      if (!f) break;
      std::fprintf(f, "RawSource(\"%s\", 1920, 1080, \"%s\", 25).Loop(%d).%s\n", raw.c_str(),
                   type.name, loops, k.ours);
      std::fclose(f);
      const std::string ours = cmd + " --no-progress " + script + " -o - --format raw 2>/dev/null";
      const std::string ff = "ffmpeg -nostdin -v error -stream_loop " + std::to_string(loops - 1) +
                             " -f rawvideo -pix_fmt " + type.pix_fmt + " -s 1920x1080 -r 25 -i " +
                             raw + " -vf scale=1280:720:flags=" + k.flags + " -f rawvideo -";
      const std::string ff_one = "ffmpeg -filter_threads 1 -threads 1" + ff.substr(6);
      std::vector<double> one, ff1, all, ffall;
      for (int i = 0; i < rounds; ++i) {
        one.push_back(Timed(cmd + " --threads 1" + ours.substr(cmd.size())));
        ff1.push_back(Timed(ff_one));
        all.push_back(Timed(ours));
        ffall.push_back(Timed(ff));
      }
      const double a = Median(one), b = Median(ff1), c = Median(all), d = Median(ffall);
      std::printf("%-6s %-38s %7.3fs %7.3fs %6.2f %7.3fs %7.3fs %6.2f\n", type.name, k.ours, a, b,
                  a / b, c, d, c / d);
      std::fflush(stdout);
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  // Medians of interleaved repetitions unless the command line says otherwise (later flags win).
  std::vector<char*> args(argv, argv + argc);
  static char kDefaults[][64] = {"--benchmark_min_time=0.1", "--benchmark_repetitions=9",
                                 "--benchmark_enable_random_interleaving=true",
                                 "--benchmark_report_aggregates_only=true"};
  args.insert(args.begin() + 1, std::begin(kDefaults), std::end(kDefaults));
  argc = int(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv::bench::RegisterFrameBenchmarks();
  qv::bench::RegisterOwnResizeBenchmarks();
  qv::bench::RegisterStillBenchmarks();
#ifdef QV_HAVE_FFMPEG
  qv::bench::RegisterResizeBenchmarks();
#endif
  qv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nPer 1080p frame, beside one frame copy of its pixel type (1.00):\n");
  for (const auto& c : qv::bench::FrameCases()) {
    for (const char* type : c.types) {
      const double copy = reporter.Seconds(std::string("Frame/Copy/") + type);
      const double s = reporter.Seconds("Frame/" + std::string(c.function) + "/" + type);
      if (copy > 0 && s > 0) std::printf("  %-16s %-6s %6.2f\n", c.function, type, s / copy);
    }
  }
  std::printf("\nThe host's own resampler, per frame on one thread (its plain path beside):\n");
  for (const auto& c : qv::bench::OwnCases()) {
    for (const char* type : c.types) {
      const double s = reporter.Seconds(qv::bench::OwnName(c, type));
      const double plain = reporter.Seconds(qv::bench::OwnName(c, type) + "/plain");
      if (s > 0) {
        std::printf("  %-9s %dx%d to %dx%d %-6s %8.2f ms  plain %8.2f ms\n", c.kernel, c.width,
                    c.height, c.to_width, c.to_height, type, s * 1e3, plain * 1e3);
      }
    }
  }
#ifdef QV_HAVE_FFMPEG
  std::printf("\nPer frame 1080p to 720p on one thread, beside a bare sws_scale (1.00):\n");
  for (const qv::bench::Type& t : qv::bench::kTypes) {
    for (const auto& k : qv::bench::ResizeKernels()) {
      const std::string suffix = std::string(k.name) + "/" + t.name;
      const double bare = reporter.Seconds("Sws/" + suffix);
      const double ours = reporter.Seconds("Resize/" + suffix);
      if (bare > 0 && ours > 0) {
        std::printf("  %-9s %-6s %6.2f  (%.2f ms)\n", k.name, t.name, ours / bare, ours * 1e3);
      }
    }
  }
#endif
  if (!std::getenv("QV_BENCH_NO_RESIZE")) qv::bench::CompareResizers();
  benchmark::Shutdown();
  return 0;
}
