// Frames per second of PopUp and AlbumPop on 1920 x 1080 frames of every pixel type, beside a
// plain copy of one whole frame (the host's MakeWritable on a shared frame) from the same run:
// - PopUp/Animation: the grow and shrink steps (zframes 8), each a copy and a paste;
// - PopUp/Full: the full-frame stretch, the popped clip's frames handed on;
// - AlbumPop9/Page: the still page of 9 thumbnails on frames after frame 0;
// - AlbumPop9/Expansion: the 8 growing steps of each of the 9 clips;
// - AlbumPop9/Full: each clip playing full-frame.
// At the end each one's frames per second is given as a multiple of the copy's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/environment.h"
#include "plugin/registration.h"
#include "popup/popup.h"

namespace qv {
namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 200;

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

// A source that hands out one frame it keeps, so that every frame it serves is shared, as a
// cached source's frames are.
class StillClip final : public IClip {
 public:
  StillClip(IScriptEnvironment* env, const VideoInfo& vi, int seed) : vi_(vi) {
    frame_ = env->NewVideoFrame(vi, 16);
    const int planes[] = {PLANAR_Y, PLANAR_U, PLANAR_V};
    for (int plane : planes) {
      if (plane != PLANAR_Y && !vi.IsPlanar()) break;
      BYTE* p = frame_->GetWritePtr(plane);
      for (int y = 0; y < frame_->GetHeight(plane); ++y)
        for (int x = 0; x < frame_->GetRowSize(plane); ++x)
          p[y * frame_->GetPitch(plane) + x] = BYTE(x * 7 + y * 13 + seed);
    }
  }
  PVideoFrame GetFrame(int, IScriptEnvironment*) override { return frame_; }
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
  PVideoFrame frame_;
};

host::Environment& Env() {
  static host::Environment* env = [] {
    host::EnvironmentOptions options;
    options.guard_frames = false;  // as a script runs, not as the tests check
    return new host::Environment(options);
  }();
  return *env;
}

void Serve(benchmark::State& state, const PClip& clip, const std::vector<int>& frames) {
  host::Environment& env = Env();
  size_t i = 0;
  for (auto _ : state) {
    PVideoFrame frame = clip->GetFrame(frames[i], &env);
    benchmark::DoNotOptimize(frame->GetReadPtr());
    i = (i + 1) % frames.size();
  }
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void RunCopy(benchmark::State& state, int pixel_type) {
  host::Environment& env = Env();
  PClip clip = new StillClip(&env, InfoOf(pixel_type), 1);
  for (auto _ : state) {
    PVideoFrame frame = clip->GetFrame(0, &env);
    env.MakeWritable(&frame);
    benchmark::DoNotOptimize(frame->GetReadPtr());
  }
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// PopUp over frames 10 to 89 with zframes 8.
void RunPopUp(benchmark::State& state, int pixel_type, bool animation) {
  host::Environment& env = Env();
  const VideoInfo vi = InfoOf(pixel_type);
  PClip pop = new PopUp(new StillClip(&env, vi, 1), new StillClip(&env, vi, 2), 10, 89, 0, 8, &env);
  std::vector<int> frames;
  if (animation) {
    for (int k = 1; k < 8; ++k)
      frames.insert(frames.end(), {10 + k, 89 - k});  // step 0 paints nothing
  } else {
    for (int n = 18; n <= 81; ++n) frames.push_back(n);
  }
  Serve(state, pop, frames);
}

enum class AlbumFrames { kPage, kExpansion, kFull };

// AlbumPop of 9 clips, mode 0: clip j pops up from frame 10 + 20 j to 25 + 20 j.
void RunAlbumPop(benchmark::State& state, int pixel_type, AlbumFrames which) {
  host::Environment& env = Env();
  const VideoInfo vi = InfoOf(pixel_type);
  std::vector<AVSValue> clips, numbers;
  for (int j = 0; j < 9; ++j) {
    clips.push_back(PClip(new StillClip(&env, vi, 10 + j)));
    numbers.insert(numbers.end(), {10 + 20 * j, 25 + 20 * j, j});
  }
  const AVSValue args[] = {PClip(new StillClip(&env, vi, 1)), true, 0,
                           AVSValue(clips.data(), int(clips.size())),
                           AVSValue(numbers.data(), int(numbers.size()))};
  PClip chain = Create_AlbumPop(AVSValue(args, 5), nullptr, &env).AsClip();
  chain->GetFrame(0, &env);
  std::vector<int> frames;
  for (int j = 0; j < 9; ++j) {
    const int expand = 10 + 20 * j;
    for (int k = 0; k < 8; ++k) {
      if (which == AlbumFrames::kPage) frames.push_back(expand - 1 - k);
      if (which == AlbumFrames::kExpansion) frames.push_back(expand + k);
      if (which == AlbumFrames::kFull) frames.push_back(expand + 8 + k);
    }
  }
  Serve(state, chain, frames);
}

// The console report, followed by each one's frames per second over the copy's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nFrames per second over a plain copy of one whole frame's:\n");
    static const char* const kNames[] = {"PopUp/Animation", "PopUp/Full", "AlbumPop9/Page",
                                         "AlbumPop9/Expansion", "AlbumPop9/Full"};
    for (const Type& type : kTypes) {
      const std::string t = type.name;
      const double copy = seconds_["Copy/" + t];
      if (copy <= 0) continue;
      std::printf("  %-6s", type.name);
      for (const char* name : kNames) {
        const double s = seconds_[std::string(name) + "/" + t];
        if (s > 0) std::printf("  %s %.2fx", name, copy / s);
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

void Register() {
  for (const Type& type : kTypes) {
    const std::string t = type.name;
    const int pt = type.pixel_type;
    benchmark::RegisterBenchmark(("Copy/" + t).c_str(), RunCopy, pt);
    benchmark::RegisterBenchmark(("PopUp/Animation/" + t).c_str(), RunPopUp, pt, true);
    benchmark::RegisterBenchmark(("PopUp/Full/" + t).c_str(), RunPopUp, pt, false);
    benchmark::RegisterBenchmark(("AlbumPop9/Page/" + t).c_str(), RunAlbumPop, pt,
                                 AlbumFrames::kPage);
    benchmark::RegisterBenchmark(("AlbumPop9/Expansion/" + t).c_str(), RunAlbumPop, pt,
                                 AlbumFrames::kExpansion);
    benchmark::RegisterBenchmark(("AlbumPop9/Full/" + t).c_str(), RunAlbumPop, pt,
                                 AlbumFrames::kFull);
  }
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qv::Register();
  qv::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
