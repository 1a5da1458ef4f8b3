// Frames per second of Album and MAlbum with their defaults (a tile of a 3 x 3 page with a
// border of 4, MAlbum's feather 20 %) at 1920 x 1080 and 3840 x 2160 in every pixel type, beside
// a plain copy of one whole frame: the host's MakeWritable on a shared frame, which a changed
// frame pays before anything is pasted when its base frame is still wanted elsewhere. Each
// filter runs on two bases: frames held elsewhere (copied), and a BlankClip page as albums are
// made (its still picture drawn again); and on shared frames with an album clip that plays
// (its frames scaled anew for every frame). At the end each filter's time per frame is given
// as a multiple of that copy's, from the same run.
//
// The copy and the filters on shared frames read their bases from the same 8 distinct frames
// in turn (more than the last-level cache holds at either size), so the base is cold alike for
// both; the album frame, one still photo, stays as warm as a render keeps it. Every benchmark
// first runs a few unmeasured frames, so that the frame pool holds its buffers and their pages
// are mapped. Unless the command line says otherwise, each benchmark is measured 7 times, the
// repetitions of all benchmarks interleaved in random order, and the ratios come from the
// medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "album/album.h"
#include "host/builtins/builtins.h"
#include "testing/bench_support.h"

namespace qv {
namespace {

using bench::Env;
using bench::SetFps;
using test::kPixelTypes;
using test::PixelType;

constexpr int kFrames = 100;
constexpr int kDistinctFrames = 8;

struct Size {
  const char* name;
  int width, height;
};
constexpr Size kSizes[] = {{"1080p", 1920, 1080}, {"4K", 3840, 2160}};

enum class Base { kShared, kBlankClip };

VideoInfo InfoOf(int pixel_type, const Size& size) {
  return test::MakeVideoInfo(pixel_type, size.width, size.height, kFrames);
}

PClip NewBase(const PixelType& type, const Size& size, Base base) {
  host::Environment& env = Env();
  if (base == Base::kShared) {
    return test::NewCyclingClip(&env, InfoOf(type.pixel_type, size), 1, kDistinctFrames);
  }
  static const bool registered = [] {
    host::RegisterBuiltins(Env());
    return true;
  }();
  (void)registered;
  return env
      .Call("BlankClip", {{AVSValue(kFrames), "length"},
                          {AVSValue(size.width), "width"},
                          {AVSValue(size.height), "height"},
                          {AVSValue(type.name), "pixel_type"},
                          {AVSValue(0x1C2430), "color"}})
      .AsClip();
}

// Unmeasured frames before each measurement: every distinct base frame twice.
constexpr int kWarmFrames = 2 * kDistinctFrames;

void RunCopy(benchmark::State& state, const PixelType& type, const Size& size) {
  host::Environment& env = Env();
  PClip clip = NewBase(type, size, Base::kShared);
  int n = 0;
  auto one = [&] {
    PVideoFrame frame = clip->GetFrame(n, &env);
    env.MakeWritable(&frame);
    benchmark::DoNotOptimize(frame->GetReadPtr());
    n = (n + 1) % kFrames;
  };
  for (int i = 0; i < kWarmFrames; ++i) one();
  for (auto _ : state) one();
  SetFps(state);
}

// playing: the album clip plays from its frame 1 (photoframe -1), 8 distinct frames in turn,
// instead of the default's still album frame 0.
void RunFilter(benchmark::State& state, const PixelType& type, const Size& size, Base on,
               bool feathered, bool playing = false) {
  host::Environment& env = Env();
  PClip base = NewBase(type, size, on);
  VideoInfo album_info = InfoOf(type.pixel_type, size);
  album_info.num_frames = kFrames + 1;
  PClip album = test::NewCyclingClip(&env, album_info, 2, playing ? kDistinctFrames : 1);
  AlbumSettings settings;
  if (playing) settings.photoframe = -1;
  PClip filter = feathered ? PClip(new MAlbum(base, album, settings, 20, &env))
                           : PClip(new Album(base, album, settings, &env));
  int n = 0;
  auto one = [&] {
    PVideoFrame frame = filter->GetFrame(n, &env);
    benchmark::DoNotOptimize(frame->GetReadPtr());
    n = (n + 1) % kFrames;
  };
  for (int i = 0; i < kWarmFrames; ++i) one();
  for (auto _ : state) one();
  SetFps(state);
}

std::string Name(const char* what, const PixelType& type, const Size& size) {
  return std::string(what) + "/" + type.name + "/" + size.name;
}

// The console report, followed by each filter's time per frame over the copy's.
class RatioReporter : public bench::TimingReporter {
 public:
  void Finalize() override {
    TimingReporter::Finalize();
    std::printf(
        "\nTime per frame over a plain copy of one whole frame (goals: Album <= 1.2, "
        "MAlbum <= 1.5):\n");
    std::printf("  %-6s %-6s %14s %14s %18s %18s %15s %15s\n", "", "", "Album shared",
                "MAlbum shared", "Album BlankClip", "MAlbum BlankClip", "Album playing",
                "MAlbum playing");
    for (const Size& size : kSizes) {
      for (const PixelType& type : kPixelTypes) {
        const double copy = Seconds(Name("Copy", type, size));
        if (copy <= 0) continue;
        auto ratio = [&](const char* what) { return Seconds(Name(what, type, size)) / copy; };
        std::printf("  %-6s %-6s %13.2fx %13.2fx %17.2fx %17.2fx %14.2fx %14.2fx\n", size.name,
                    type.name, ratio("Album"), ratio("MAlbum"), ratio("Album-BlankClip"),
                    ratio("MAlbum-BlankClip"), ratio("Album-playing"), ratio("MAlbum-playing"));
      }
    }
  }
};

void Register() {
  for (const Size& size : kSizes) {
    for (const PixelType& type : kPixelTypes) {
      auto add = [&](const char* what, auto run) {
        benchmark::RegisterBenchmark(Name(what, type, size).c_str(), run)
            ->Unit(benchmark::kMicrosecond);
      };
      add("Copy", [&type, &size](benchmark::State& s) { RunCopy(s, type, size); });
      add("Album",
          [&type, &size](benchmark::State& s) { RunFilter(s, type, size, Base::kShared, false); });
      add("MAlbum",
          [&type, &size](benchmark::State& s) { RunFilter(s, type, size, Base::kShared, true); });
      add("Album-BlankClip", [&type, &size](benchmark::State& s) {
        RunFilter(s, type, size, Base::kBlankClip, false);
      });
      add("MAlbum-BlankClip", [&type, &size](benchmark::State& s) {
        RunFilter(s, type, size, Base::kBlankClip, true);
      });
      add("Album-playing", [&type, &size](benchmark::State& s) {
        RunFilter(s, type, size, Base::kShared, false, true);
      });
      add("MAlbum-playing", [&type, &size](benchmark::State& s) {
        RunFilter(s, type, size, Base::kShared, true, true);
      });
    }
  }
}

}  // namespace
}  // namespace qv

// The defaults go first, so that the same flags given on the command line take their place.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=7";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  static char min_time[] = "--benchmark_min_time=0.2";
  args.insert(args.begin() + 1, {repetitions, interleaving, aggregates, min_time});
  int count = int(args.size());
  args.push_back(nullptr);
  return qv::bench::Main<qv::RatioReporter>(count, args.data(), qv::Register);
}
