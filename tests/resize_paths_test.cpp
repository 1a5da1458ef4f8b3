// The host's own resampler on each of its paths against the same taps summed the obvious way
// (in float, tap by tap, rows first, rounded with lround), byte for byte; and the resizes that
// give back their input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/core/formats.h"
#include "host/functions/resize_internal.h"
#include "testing/support.h"

namespace qv {
namespace {

using host::CpuLevel;
using host::Kernel;
using host::ResizeArgs;
using host::resize_internal::MakeTaps;
using host::resize_internal::Taps;

constexpr int kTypes[] = {CS_BGR24, CS_BGR32, CS_YUY2, CS_YV12};

// A channel of a frame as the reference reads it.
struct Samples {
  int plane, offset, step, xsub, ysub;
};
std::vector<Samples> ChannelsOf(int pixel_type) {
  switch (pixel_type) {
    case CS_BGR24: return {{PLANAR_Y, 0, 3, 1, 1}, {PLANAR_Y, 1, 3, 1, 1}, {PLANAR_Y, 2, 3, 1, 1}};
    case CS_BGR32:
      return {{PLANAR_Y, 0, 4, 1, 1},
              {PLANAR_Y, 1, 4, 1, 1},
              {PLANAR_Y, 2, 4, 1, 1},
              {PLANAR_Y, 3, 4, 1, 1}};
    case CS_YUY2: return {{PLANAR_Y, 0, 2, 1, 1}, {PLANAR_Y, 1, 4, 2, 1}, {PLANAR_Y, 3, 4, 2, 1}};
    default: return {{PLANAR_Y, 0, 1, 1, 1}, {PLANAR_U, 0, 1, 2, 2}, {PLANAR_V, 0, 1, 2, 2}};
  }
}

// The byte at display row y (RGB frames store their rows bottom-up).
const uint8_t* DisplayRow(const VideoFrame& f, int pixel_type, int plane, int y) {
  const bool bottom_up = pixel_type == CS_BGR24 || pixel_type == CS_BGR32;
  const int stored = bottom_up ? f.GetHeight(plane) - 1 - y : y;
  return f.GetReadPtr(plane) + ptrdiff_t(stored) * f.GetPitch(plane);
}

// The output's bytes (test::FrameBytes order) by the obvious sums over MakeTaps' taps.
std::vector<uint8_t> Reference(const VideoInfo& in, const VideoFrame& f, const ResizeArgs& a) {
  const bool planar = in.pixel_type == CS_YV12;
  const int bpp = in.pixel_type == CS_BGR24 ? 3 : in.pixel_type == CS_BGR32 ? 4 : 2;
  // planes[p][stored row][byte]
  std::vector<std::vector<std::vector<uint8_t>>> planes(planar ? 3 : 1);
  for (size_t p = 0; p < planes.size(); ++p) {
    const int div = p == 0 ? 1 : 2;
    planes[p].assign(size_t(a.height / div),
                     std::vector<uint8_t>(size_t(planar ? a.width / div : a.width * bpp)));
  }
  for (const Samples& c : ChannelsOf(in.pixel_type)) {
    const int iw = in.width / c.xsub, ih = in.height / c.ysub;
    const int ow = a.width / c.xsub, oh = a.height / c.ysub;
    const Taps h = MakeTaps(a, iw, ow, a.left / c.xsub, a.src_width / c.xsub);
    const Taps v = MakeTaps(a, ih, oh, a.top / c.ysub, a.src_height / c.ysub);
    std::vector<float> tmp(size_t(ih) * ow);
    for (int y = 0; y < ih; ++y) {
      const uint8_t* row = DisplayRow(f, in.pixel_type, c.plane, y) + c.offset;
      for (int x = 0; x < ow; ++x) {
        float sum = 0;
        for (int k = 0; k < h.taps; ++k) {
          const size_t t = size_t(x) * h.taps + k;
          sum += h.weight[t] * row[h.index[t] * c.step];
        }
        tmp[size_t(y) * ow + x] = sum;
      }
    }
    const size_t p = c.plane == PLANAR_U ? 1 : c.plane == PLANAR_V ? 2 : 0;
    const bool bottom_up = !planar && bpp != 2;
    for (int y = 0; y < oh; ++y) {
      std::vector<uint8_t>& row = planes[p][size_t(bottom_up ? oh - 1 - y : y)];
      for (int x = 0; x < ow; ++x) {
        float sum = 0;
        for (int k = 0; k < v.taps; ++k) {
          const size_t t = size_t(y) * v.taps + k;
          sum += v.weight[t] * tmp[size_t(v.index[t]) * ow + x];
        }
        row[size_t(c.offset + x * c.step)] = uint8_t(std::clamp(std::lround(sum), 0L, 255L));
      }
    }
  }
  std::vector<uint8_t> bytes;
  for (const auto& plane : planes) {
    for (const auto& row : plane) bytes.insert(bytes.end(), row.begin(), row.end());
  }
  return bytes;
}

// Two frames of random bytes: every sample next to far darker and brighter ones, so that the
// splines' and Lanczos' lobes push sums past 0 and 255.
PClip RandomClip(IScriptEnvironment* env, int pixel_type, int width, int height, uint32_t seed) {
  const VideoInfo vi = test::MakeVideoInfo(pixel_type, width, height, 2);
  std::mt19937 random(seed);
  std::vector<PVideoFrame> frames;
  for (int n = 0; n < 2; ++n) {
    frames.push_back(
        test::NewFilledFrame(env, vi, [&](int, int, int) { return uint8_t(random() >> 24); }));
  }
  return test::NewFramesClip(vi, frames);
}

ResizeArgs Args(Kernel kernel, int pixel_type, int width, int height, double left, double top,
                double src_width, double src_height) {
  ResizeArgs a;
  a.function = "Resize";
  a.kernel = kernel;
  a.width = width;
  a.height = height;
  a.left = left;
  a.top = top;
  a.src_width = src_width;
  a.src_height = src_height;
  a.format = host::PixelFormatOf(pixel_type);
  return a;
}

// The plain routines and those of the highest level this machine runs.
std::vector<CpuLevel> PathsHere() {
  return {CpuLevel::kPlain, host::CpuLevelOfMachine()};
}

TEST(ResizePaths, EveryPathIsTheObviousSumOverTheTaps) {
  auto env = test::NewEnv();
  const struct {
    const char* what;
    Kernel kernel;
    int in_w, in_h, w, h;
    double left, top, sw, sh;  // 0 for the whole width or height
    int lanczos_taps = 3;
  } cases[] = {
      // A photo fitted into a page: the kernel widened to 17 taps across, 15 down.
      {"Spline36 shrink by 2.8", Kernel::kSpline36, 224, 168, 80, 60, 0, 0, 0, 0},
      {"Spline36 enlarge", Kernel::kSpline36, 40, 24, 100, 68, 0, 0, 0, 0},
      {"Spline16 from a window between pixels", Kernel::kSpline16, 64, 48, 44, 36, 2.5, 1.25, 50.5,
       40.75},
      {"Lanczos 4 across, shrink down, window", Kernel::kLanczos, 48, 64, 92, 20, 0.5, 3, 44, 57,
       4},
      // Half-way weights: sums of k + 0.5, which lround takes up and round-to-even would not.
      {"bilinear doubled across", Kernel::kBilinear, 36, 20, 72, 20, 0, 0, 0, 0},
      // Point sampling at a tenth skips most rows and columns.
      {"point to a tenth", Kernel::kPoint, 320, 160, 32, 16, 0, 0, 0, 0},
      {"bicubic, rows fewer than a block", Kernel::kBicubic, 24, 4, 36, 4, 0, 0.5, 24, 3},
      {"Spline36 to a sliver", Kernel::kSpline36, 64, 40, 4, 4, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    for (const int type : kTypes) {
      PClip src = RandomClip(env.get(), type, c.in_w, c.in_h, uint32_t(c.in_w * 7 + type));
      ResizeArgs a = Args(c.kernel, type, c.w, c.h, c.left, c.top, c.sw > 0 ? c.sw : c.in_w,
                          c.sh > 0 ? c.sh : c.in_h);
      a.taps = c.lanczos_taps;
      for (const CpuLevel path : PathsHere()) {
        PClip out = host::resize_internal::NewKernelResize(src, a, path);
        for (int n = 0; n < 2; ++n) {
          PVideoFrame f = src->GetFrame(n, env.get());
          EXPECT_EQ(test::FrameBytes(out->GetVideoInfo(), out->GetFrame(n, env.get())),
                    Reference(src->GetVideoInfo(), *f, a))
              << c.what << ", " << host::PixelFormatOf(type)->name << ", level "
              << host::CpuLevelName(path) << ", frame " << n;
        }
      }
    }
  }
}

// A resize to the same size over the whole frame with a kernel that is 1 at 0 and 0 at the
// other whole numbers hands out its input frame, and the resampler's bytes are that frame's.
TEST(ResizePaths, InterpolatingKernelsAtTheSameSizeHandOutTheirInput) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  constexpr int kW = 44, kH = 28;
  const struct {
    const char* function;
    Kernel kernel;
    std::vector<host::Arg> args;  // after the clip, width and height
  } kernels[] = {
      {"PointResize", Kernel::kPoint, {}},
      {"BilinearResize", Kernel::kBilinear, {}},
      {"BicubicResize", Kernel::kBicubic, {{0.0, "b"}, {0.6, "c"}}},
      {"BicubicResize", Kernel::kBicubic, {{0.0, "b"}, {0.0, "c"}}},
      {"LanczosResize", Kernel::kLanczos, {{1, "taps"}}},
      {"LanczosResize", Kernel::kLanczos, {}},
      {"LanczosResize", Kernel::kLanczos, {{12, "taps"}}},
      {"Spline16Resize", Kernel::kSpline16, {}},
      {"Spline36Resize", Kernel::kSpline36, {}},
  };
  auto call = [&](PClip src, const char* function, const std::vector<host::Arg>& extra, int w) {
    std::vector<host::Arg> args = {{src, ""}, {w, ""}, {kH, ""}};
    args.insert(args.end(), extra.begin(), extra.end());
    return env->Call(function, args).AsClip();
  };
  for (const int type : kTypes) {
    PClip src = RandomClip(env.get(), type, kW, kH, uint32_t(type));
    const PVideoFrame in = src->GetFrame(1, env.get());
    const std::vector<uint8_t> input = test::FrameBytes(src->GetVideoInfo(), in);
    for (const auto& k : kernels) {
      SCOPED_TRACE(std::string(k.function) + " with " + std::to_string(k.args.size()) +
                   " arguments, " + host::PixelFormatOf(type)->name);
      PClip out = call(src, k.function, k.args, kW);
      EXPECT_EQ(out->GetFrame(1, env.get())->GetReadPtr(), in->GetReadPtr());
      ResizeArgs a = Args(k.kernel, type, kW, kH, 0, 0, kW, kH);
      for (const host::Arg& arg : k.args) {
        if (arg.name == "b") a.b = arg.value.AsFloat();
        if (arg.name == "c") a.c = arg.value.AsFloat();
        if (arg.name == "taps") a.taps = arg.value.AsInt();
      }
      for (const CpuLevel path : PathsHere()) {
        PClip resampled = host::resize_internal::NewKernelResize(src, a, path);
        EXPECT_EQ(test::FrameBytes(resampled->GetVideoInfo(), resampled->GetFrame(1, env.get())),
                  input)
            << "level " << host::CpuLevelName(path);
      }
    }
    // Not so: a bicubic that blurs (b = 1/3), windows off the whole frame, another size.
    const struct {
      const char* function;
      std::vector<host::Arg> args;
      int w;
    } others[] = {
        {"BicubicResize", {}, kW},
        {"Spline36Resize", {{0.5, "src_left"}, {43.0, "src_width"}}, kW},
        {"Spline36Resize", {{2.0, "src_top"}, {24.0, "src_height"}}, kW},
        {"Spline36Resize", {}, kW + 4},
    };
    for (const auto& o : others) {
      PClip out = call(src, o.function, o.args, o.w);
      const PVideoFrame f = out->GetFrame(1, env.get());
      EXPECT_NE(f->GetReadPtr(), in->GetReadPtr()) << o.function << " " << o.args.size();
      EXPECT_NE(test::FrameBytes(out->GetVideoInfo(), f), input)
          << o.function << " " << o.args.size();
    }
  }
}

}  // namespace
}  // namespace qv
