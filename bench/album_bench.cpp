// Frames per second of Album and MAlbum with their defaults (a tile of a 3 x 3 page with a
// border of 4, MAlbum's feather 20 %) on 1920 x 1080 frames of every pixel type, beside a
// plain copy of one whole frame: the host's MakeWritable on a shared frame, which every
// changed frame pays before anything is pasted. At the end each filter's time per frame is
// given as a multiple of that copy's, from the same run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "album/album.h"
#include "host/environment.h"

namespace qv {
namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 100;

struct Type {
  const char* name;
  int pixel_type;
};
const Type kTypes[] = {{"RGB24", CS_BGR24},
                       {"RGB32", CS_BGR32},
                       {"YUY2", CS_YUY2},
                       {"YV12", CS_YV12},
                       {"I420", CS_I420}};

VideoInfo InfoOf(int pixel_type) {
  VideoInfo vi;
  vi.width = kWidth;
  vi.height = kHeight;
  vi.fps_numerator = 25;
  vi.fps_denominator = 1;
  vi.num_frames = kFrames;
  vi.pixel_type = pixel_type;
  return vi;
}

// A source that keeps a few distinct frames and hands them out in turn, so that every frame
// it serves is shared, as a cached source's frames are, and so that, as with decoded video,
// the next frame is not the one just read: eight 1080p frames overflow the processor's caches.
class CyclingClip final : public IClip {
 public:
  CyclingClip(IScriptEnvironment* env, const VideoInfo& vi, int seed, int count) : vi_(vi) {
    for (int i = 0; i < count; ++i) {
      PVideoFrame f = env->NewVideoFrame(vi, 16);
      const int planes[] = {PLANAR_Y, PLANAR_U, PLANAR_V};
      for (int plane : planes) {
        if (plane != PLANAR_Y && !vi.IsPlanar()) break;
        BYTE* p = f->GetWritePtr(plane);
        for (int y = 0; y < f->GetHeight(plane); ++y)
          for (int x = 0; x < f->GetRowSize(plane); ++x)
            p[y * f->GetPitch(plane) + x] = BYTE(x * 7 + y * 13 + seed + i * 29);
      }
      frames_.push_back(f);
    }
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    return frames_[size_t(n) % frames_.size()];
  }
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
  std::vector<PVideoFrame> frames_;
};

constexpr int kDistinctFrames = 8;

host::Environment& Env() {
  static host::Environment* env = [] {
    host::EnvironmentOptions options;
    options.guard_frames = false;  // as a script runs, not as the tests check
    return new host::Environment(options);
  }();
  return *env;
}

void SetFps(benchmark::State& state) {
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void RunCopy(benchmark::State& state, int pixel_type) {
  host::Environment& env = Env();
  PClip clip = new CyclingClip(&env, InfoOf(pixel_type), 1, kDistinctFrames);
  int n = 0;
  for (auto _ : state) {
    PVideoFrame frame = clip->GetFrame(n, &env);
    env.MakeWritable(&frame);
    benchmark::DoNotOptimize(frame->GetReadPtr());
    n = (n + 1) % kFrames;
  }
  SetFps(state);
}

void RunFilter(benchmark::State& state, int pixel_type, bool feathered) {
  host::Environment& env = Env();
  const VideoInfo vi = InfoOf(pixel_type);
  PClip base = new CyclingClip(&env, vi, 1, kDistinctFrames);
  PClip album = new CyclingClip(&env, vi, 2, 1);  // the default shows album frame 0 only
  const AlbumSettings defaults;
  PClip filter = feathered ? PClip(new MAlbum(base, album, defaults, 20, &env))
                           : PClip(new Album(base, album, defaults, &env));
  int n = 0;
  for (auto _ : state) {
    PVideoFrame frame = filter->GetFrame(n, &env);
    benchmark::DoNotOptimize(frame->GetReadPtr());
    n = (n + 1) % kFrames;
  }
  SetFps(state);
}

// The console report, followed by each filter's time per frame over the copy's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The median where repetitions give one, else the last measurement.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds_[name] = run.GetAdjustedRealTime();
        from_median_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !from_median_[name]) {
        seconds_[name] = run.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nTime per frame over a plain copy of one whole frame:\n");
    for (const Type& type : kTypes) {
      const std::string t = type.name;
      const double copy = seconds_["Copy/" + t];
      if (copy <= 0) continue;
      std::printf("  %-6s Album %.2fx   MAlbum %.2fx\n", type.name, seconds_["Album/" + t] / copy,
                  seconds_["MAlbum/" + t] / copy);
    }
  }

 private:
  std::map<std::string, double> seconds_;
  std::map<std::string, bool> from_median_;
};

void Register() {
  for (const Type& type : kTypes) {
    const std::string t = type.name;
    benchmark::RegisterBenchmark(("Copy/" + t).c_str(), RunCopy, type.pixel_type)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Album/" + t).c_str(), RunFilter, type.pixel_type, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("MAlbum/" + t).c_str(), RunFilter, type.pixel_type, true)
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  // The host takes every frame fresh from the heap. Keep freed frames in the heap instead of
  // handing them back to the system, as a frame server's buffer pool would; otherwise each
  // measurement depends on where the allocator's thresholds happen to fall and is dominated
  // by page faults.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  qv::Register();
  qv::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
