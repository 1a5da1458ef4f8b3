// What the filter benchmarks share: the five pixel types, 1080p clips whose frames are shared
// as a cached source's are, a script environment as a render uses it, and a console report
// that keeps each benchmark's time per iteration for the ratios printed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "avisynth.h"
#include "host/core/environment.h"

namespace qv::bench {

struct Type {
  const char* name;
  int pixel_type;
};
inline constexpr Type kTypes[] = {{"RGB24", CS_BGR24},
                                  {"RGB32", CS_BGR32},
                                  {"YUY2", CS_YUY2},
                                  {"YV12", CS_YV12},
                                  {"I420", CS_I420}};

inline VideoInfo InfoOf(int pixel_type, int frames, int width = 1920, int height = 1080) {
  VideoInfo vi;
  vi.width = width;
  vi.height = height;
  vi.fps_numerator = 25;
  vi.fps_denominator = 1;
  vi.num_frames = frames;
  vi.pixel_type = pixel_type;
  return vi;
}

// A source that keeps `count` distinct frames and hands them out in turn, so that every frame
// it serves is shared, as a cached source's frames are; with several frames, as with decoded
// video, the next frame is not the one just read (eight 1080p frames overflow the caches).
class CyclingClip final : public IClip {
 public:
  CyclingClip(IScriptEnvironment* env, const VideoInfo& vi, int seed, int count = 1) : vi_(vi) {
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

// The environment as a script's render runs it: no guard bytes.
inline host::Environment& Env() {
  static host::Environment* env = [] {
    host::EnvironmentOptions options;
    options.guard_frames = false;
    return new host::Environment(options);
  }();
  return *env;
}

inline void SetFps(benchmark::State& state) {
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The console report; afterwards Seconds(name) is each benchmark's time per iteration (the
// median where repetitions give one, else the last measurement).
class TimingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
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
  double Seconds(const std::string& name) const {
    const auto it = seconds_.find(name);
    return it == seconds_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
  std::map<std::string, bool> from_median_;
};

}  // namespace qv::bench
