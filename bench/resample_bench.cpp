// Speed of the eight routines and the paste sequence on 1920x1080 frames, beside a plain
// memcpy of a whole frame and two gather loops written the obvious way, all reported as
// bytes written per second. The Columns routines run on their default path and on each of
// their gather paths (plain, SSSE3 and AVX2 shuffles).
//
// Shapes are those of a paste between a full frame and a tile of a 3x3 page with a border
// of 4 (632x352): "shrink" puts the frame into the tile, "stretch" the tile onto the frame.
// The Columns pass of a shrink scales 1920 to 632 columns over 1080 rows, of a stretch 632 to
// 1920 over 352 rows; the Rows pass of a shrink scales 1080 to 352 rows of 632 pixels, of a
// stretch 352 to 1080 rows of 1920 pixels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/core/environment.h"
#include "plugin/cpu.h"
#include "resample/resample.h"
#include "testing/pixel_types.h"
#include "testing/support.h"

namespace qv {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kTileWidth = 632, kTileHeight = 352;

struct Layer;
typedef void (*GatherFn)(benchmark::State&, const Layer&, bool stretch);

// A layout's routines and its two obvious gather loops (their pixel size fixed at compile
// time, so that their copies of one pixel are inlined as well).
struct Layer {
  const char* name;
  int bpp;
  ResampleFn columns, rows;
  GatherFn gather_per_pixel, gather_table;
};

// A picture of the full frame size with padded rows, as the host hands them out.
struct Buffer {
  explicit Buffer(int bpp)
      : pitch((kWidth * bpp + 63) / 64 * 64 + 64), bytes(size_t(pitch) * kHeight) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + 7);
  }
  int pitch;
  std::vector<uint8_t> bytes;
};

struct Shape {
  int src_rows, src_width, dst_rows, dst_width;
};

Shape ColumnsShape(bool stretch) {
  return stretch ? Shape{kTileHeight, kTileWidth, kTileHeight, kWidth}
                 : Shape{kHeight, kWidth, kHeight, kTileWidth};
}
Shape RowsShape(bool stretch) {
  return stretch ? Shape{kTileHeight, kWidth, kHeight, kWidth}
                 : Shape{kHeight, kTileWidth, kTileHeight, kTileWidth};
}

void RunRoutine(benchmark::State& state, const Layer& layer, bool columns, bool stretch) {
  Buffer src(layer.bpp), dst(layer.bpp);
  const Shape s = columns ? ColumnsShape(stretch) : RowsShape(stretch);
  const ResampleFn fn = columns ? layer.columns : layer.rows;
  for (auto _ : state) {
    fn(src.bytes.data(), dst.bytes.data(), s.src_rows, s.src_width, s.dst_rows, s.dst_width,
       src.pitch, dst.pitch);
    benchmark::DoNotOptimize(dst.bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * s.dst_rows * s.dst_width * layer.bpp);
}

// A Columns routine on one gather path; the default (best) path is Columns/<layout>/<shape>.
void RunColumnsPath(benchmark::State& state, const Layer& layer, bool stretch, CpuLevel path) {
  if (path > CpuLevelOfMachine() || !HoldCpuLevel(path)) {
    state.SkipWithError("this CPU lacks the path");
    return;
  }
  RunRoutine(state, layer, true, stretch);
  HoldCpuLevel(CpuLevel::kAvx512Vbmi);
}

// The same bytes as a whole frame of the layout, in one memcpy.
void RunMemcpy(benchmark::State& state, const Layer& layer) {
  const size_t bytes = size_t(kWidth) * kHeight * layer.bpp;
  std::vector<uint8_t> src(bytes, 1), dst(bytes, 2);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

int ObviousIndex(const Layer& layer, int src_width, int dst_width, int x) {
  const double scale = double(src_width - 1) / double(dst_width - 1);
  if (layer.bpp == 2) return (int((x & ~1) * scale + 0.5) & ~1) + (x & 1);
  return int(x * scale + 0.5);
}

// A Columns pass written the obvious way: for every destination pixel of every row, its
// source index by the formula, then its bytes.
template <int bpp>
void RunGatherPerPixel(benchmark::State& state, const Layer& layer, bool stretch) {
  Buffer src(bpp), dst(bpp);
  const Shape s = ColumnsShape(stretch);
  for (auto _ : state) {
    for (int r = 0; r < s.dst_rows; ++r) {
      const uint8_t* sr = src.bytes.data() + size_t(r) * src.pitch;
      uint8_t* dr = dst.bytes.data() + size_t(r) * dst.pitch;
      for (int x = 0; x < s.dst_width; ++x) {
        std::memcpy(dr + x * bpp, sr + ObviousIndex(layer, s.src_width, s.dst_width, x) * bpp, bpp);
      }
    }
    benchmark::DoNotOptimize(dst.bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * s.dst_rows * s.dst_width * bpp);
}

// The same with a table holding one source index per destination pixel, made once.
template <int bpp>
void RunGatherTable(benchmark::State& state, const Layer& layer, bool stretch) {
  Buffer src(bpp), dst(bpp);
  const Shape s = ColumnsShape(stretch);
  std::vector<int> index(size_t(s.dst_width));
  for (int x = 0; x < s.dst_width; ++x)
    index[size_t(x)] = ObviousIndex(layer, s.src_width, s.dst_width, x);
  for (auto _ : state) {
    for (int r = 0; r < s.dst_rows; ++r) {
      const uint8_t* sr = src.bytes.data() + size_t(r) * src.pitch;
      uint8_t* dr = dst.bytes.data() + size_t(r) * dst.pitch;
      for (int x = 0; x < s.dst_width; ++x) {
        std::memcpy(dr + x * bpp, sr + index[size_t(x)] * bpp, bpp);
      }
    }
    benchmark::DoNotOptimize(dst.bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * s.dst_rows * s.dst_width * bpp);
}

// The whole paste sequence through the host: writable base frame, temporary frame from the
// host, Columns and Rows passes, per plane for YV12. Bytes written are those of the
// destination rectangle in every plane.
void RunPaste(benchmark::State& state, int pixel_type, bool stretch) {
  host::EnvironmentOptions options;
  options.guard_frames = false;
  host::Environment env(options);
  const VideoInfo vi = test::MakeVideoInfo(pixel_type, kWidth, kHeight, 1);
  Layout layout = Layout::RGB24;
  LayoutOf(pixel_type, &layout);
  PVideoFrame src = env.NewVideoFrame(vi, 16);
  PVideoFrame base = env.NewVideoFrame(vi, 16);
  const Rect frame{0, 0, kWidth, kHeight}, tile{4, 4, kTileWidth, kTileHeight};
  const Rect in = stretch ? tile : frame, out = stretch ? frame : tile;
  for (auto _ : state) {
    Paste(base, src, in, out, layout, vi, &env);
    benchmark::DoNotOptimize(base->GetReadPtr());
    benchmark::ClobberMemory();
  }
  const int64_t luma = int64_t(out.width) * out.height * FactsOf(layout).bytes_per_pixel;
  const int64_t chroma = FactsOf(layout).planar ? 2 * int64_t(out.width / 2) * (out.height / 2) : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * (luma + chroma));
}

template <int bpp>
constexpr Layer MakeLayer(const char* name, ResampleFn columns, ResampleFn rows) {
  return {name, bpp, columns, rows, RunGatherPerPixel<bpp>, RunGatherTable<bpp>};
}

const Layer kLayers[] = {
    MakeLayer<4>("RGB32", ResampleColumnsRGB32, ResampleRowsRGB32),
    MakeLayer<3>("RGB24", ResampleColumnsRGB24, ResampleRowsRGB24),
    MakeLayer<2>("YUY2", ResampleColumnsYUY2, ResampleRowsYUY2),
    MakeLayer<1>("Plane", ResampleColumnsPlane, ResampleRowsPlane),
};

void Register() {
  for (const Layer& layer : kLayers) {
    const std::string n = layer.name;
    benchmark::RegisterBenchmark(("Memcpy/" + n + "/frame").c_str(), RunMemcpy, layer);
    for (bool stretch : {false, true}) {
      const std::string how = stretch ? "stretch" : "shrink";
      benchmark::RegisterBenchmark(("Columns/" + n + "/" + how).c_str(), RunRoutine, layer, true,
                                   stretch);
      struct Path {
        const char* name;
        CpuLevel path;
      };
      for (const Path& p : {Path{"plain", CpuLevel::kPlain}, Path{"ssse3", CpuLevel::kSsse3},
                            Path{"avx2", CpuLevel::kAvx2}}) {
        benchmark::RegisterBenchmark(("Columns/" + n + "/" + how + "/" + p.name).c_str(),
                                     RunColumnsPath, layer, stretch, p.path);
      }
      benchmark::RegisterBenchmark(("GatherTable/" + n + "/" + how).c_str(), layer.gather_table,
                                   layer, stretch);
      benchmark::RegisterBenchmark(("GatherPerPixel/" + n + "/" + how).c_str(),
                                   layer.gather_per_pixel, layer, stretch);
      benchmark::RegisterBenchmark(("Rows/" + n + "/" + how).c_str(), RunRoutine, layer, false,
                                   stretch);
    }
  }
  for (const test::PixelType& t : test::kPixelTypes) {
    if (t.pixel_type == CS_I420) continue;  // YV12's layout
    for (bool stretch : {false, true}) {
      benchmark::RegisterBenchmark(
          (std::string("Paste/") + t.name + (stretch ? "/stretch" : "/shrink")).c_str(), RunPaste,
          t.pixel_type, stretch);
    }
  }
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qv::Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
