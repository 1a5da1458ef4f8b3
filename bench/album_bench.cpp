// Frames per second of Album and MAlbum with their defaults (a tile of a 3 x 3 page with a
// border of 4, MAlbum's feather 20 %) on 1920 x 1080 frames of every pixel type, beside a
// plain copy of one whole frame: the host's MakeWritable on a shared frame, which every
// changed frame pays before anything is pasted. At the end each filter's time per frame is
// given as a multiple of that copy's, from the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "album/album.h"
#include "testing/bench_support.h"

namespace qv {
namespace {

using bench::Env;
using bench::SetFps;
using test::kPixelTypes;
using test::PixelType;

constexpr int kFrames = 100;
constexpr int kDistinctFrames = 8;

VideoInfo InfoOf(int pixel_type) {
  return test::MakeVideoInfo(pixel_type, 1920, 1080, kFrames);
}

void RunCopy(benchmark::State& state, int pixel_type) {
  host::Environment& env = Env();
  PClip clip = test::NewCyclingClip(&env, InfoOf(pixel_type), 1, kDistinctFrames);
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
  PClip base = test::NewCyclingClip(&env, vi, 1, kDistinctFrames);
  PClip album = test::NewCyclingClip(&env, vi, 2, 1);  // the default shows album frame 0 only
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
class RatioReporter : public bench::TimingReporter {
 public:
  void Finalize() override {
    TimingReporter::Finalize();
    std::printf("\nTime per frame over a plain copy of one whole frame:\n");
    for (const PixelType& type : kPixelTypes) {
      const std::string t = type.name;
      const double copy = Seconds("Copy/" + t);
      if (copy <= 0) continue;
      std::printf("  %-6s Album %.2fx   MAlbum %.2fx\n", type.name, Seconds("Album/" + t) / copy,
                  Seconds("MAlbum/" + t) / copy);
    }
  }
};

void Register() {
  for (const PixelType& type : kPixelTypes) {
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
  return qv::bench::Main<qv::RatioReporter>(argc, argv, qv::Register);
}
