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

#include "plugin/registration.h"
#include "popup/popup.h"
#include "testing/bench_support.h"

namespace qv {
namespace {

using bench::Env;
using test::kPixelTypes;
using test::PixelType;

constexpr int kFrames = 200;

VideoInfo InfoOf(int pixel_type) {
  return test::MakeVideoInfo(pixel_type, 1920, 1080, kFrames);
}

void Serve(benchmark::State& state, const PClip& clip, const std::vector<int>& frames) {
  host::Environment& env = Env();
  size_t i = 0;
  for (auto _ : state) {
    PVideoFrame frame = clip->GetFrame(frames[i], &env);
    benchmark::DoNotOptimize(frame->GetReadPtr());
    i = (i + 1) % frames.size();
  }
  bench::SetFps(state);
}

void RunCopy(benchmark::State& state, int pixel_type) {
  host::Environment& env = Env();
  PClip clip = test::NewCyclingClip(&env, InfoOf(pixel_type), 1);
  for (auto _ : state) {
    PVideoFrame frame = clip->GetFrame(0, &env);
    env.MakeWritable(&frame);
    benchmark::DoNotOptimize(frame->GetReadPtr());
  }
  bench::SetFps(state);
}

// PopUp over frames 10 to 89 with zframes 8.
void RunPopUp(benchmark::State& state, int pixel_type, bool animation) {
  host::Environment& env = Env();
  const VideoInfo vi = InfoOf(pixel_type);
  PClip pop = new PopUp(test::NewCyclingClip(&env, vi, 1), test::NewCyclingClip(&env, vi, 2), 10,
                        89, 0, 8, &env);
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
    clips.push_back(test::NewCyclingClip(&env, vi, 10 + j));
    numbers.insert(numbers.end(), {10 + 20 * j, 25 + 20 * j, j});
  }
  const AVSValue args[] = {test::NewCyclingClip(&env, vi, 1), true, 0,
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
class RatioReporter : public bench::TimingReporter {
 public:
  void Finalize() override {
    TimingReporter::Finalize();
    std::printf("\nFrames per second over a plain copy of one whole frame's:\n");
    static const char* const kNames[] = {"PopUp/Animation", "PopUp/Full", "AlbumPop9/Page",
                                         "AlbumPop9/Expansion", "AlbumPop9/Full"};
    for (const PixelType& type : kPixelTypes) {
      const std::string t = type.name;
      const double copy = Seconds("Copy/" + t);
      if (copy <= 0) continue;
      std::printf("  %-6s", type.name);
      for (const char* name : kNames) {
        const double s = Seconds(std::string(name) + "/" + t);
        if (s > 0) std::printf("  %s %.2fx", name, copy / s);
      }
      std::printf("\n");
    }
  }
};

void Register() {
  for (const PixelType& type : kPixelTypes) {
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
  return qv::bench::Main<qv::RatioReporter>(argc, argv, qv::Register);
}
