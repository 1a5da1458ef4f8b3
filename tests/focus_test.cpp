// Blur and Sharpen against a small reference convolution on every channel of each layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/formats.h"
#include "host/script/script.h"
#include "testing/refusals.h"
#include "testing/support.h"

namespace qv {
namespace {

constexpr int kW = 24, kH = 16;

// A channel of a raw frame (rows top down, planes Y U V): its first byte, the bytes between
// samples and rows, and its size.
struct RawChannel {
  size_t start;
  int step, pitch, width, height;
};

std::vector<RawChannel> RawChannels(const std::string& pixel_type) {
  if (pixel_type == "RGB32" || pixel_type == "RGB24") {
    const int n = pixel_type == "RGB32" ? 4 : 3;
    std::vector<RawChannel> out;
    for (int c = 0; c < n; ++c) out.push_back({size_t(c), n, kW * n, kW, kH});
    return out;
  }
  if (pixel_type == "YUY2") {
    return {{0, 2, kW * 2, kW, kH}, {1, 4, kW * 2, kW / 2, kH}, {3, 4, kW * 2, kW / 2, kH}};
  }
  const size_t luma = size_t(kW) * kH, chroma = luma / 4;
  return {{0, 1, kW, kW, kH},
          {luma, 1, kW / 2, kW / 2, kH / 2},
          {luma + chroma, 1, kW / 2, kW / 2, kH / 2}};
}

// The obvious convolution: the 3x3 kernel (w, 1 - 2w, w) across times (v, 1 - 2v, v) down over
// the samples around, the edge samples repeated, rounded once.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& in, const std::string& pixel_type,
                               double wh, double wv) {
  std::vector<uint8_t> out = in;
  const double kh[3] = {wh, 1 - 2 * wh, wh}, kv[3] = {wv, 1 - 2 * wv, wv};
  for (const RawChannel& c : RawChannels(pixel_type)) {
    auto at = [&](int x, int y) {
      x = std::clamp(x, 0, c.width - 1);
      y = std::clamp(y, 0, c.height - 1);
      return in[c.start + size_t(y) * c.pitch + size_t(x) * c.step];
    };
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        double sum = 0;
        for (int j = 0; j < 3; ++j)
          for (int i = 0; i < 3; ++i) sum += kv[j] * kh[i] * at(x + i - 1, y + j - 1);
        out[c.start + size_t(y) * c.pitch + size_t(x) * c.step] =
            uint8_t(std::clamp(std::floor(sum + 0.5), 0.0, 255.0));
      }
    }
  }
  return out;
}

std::vector<uint8_t> Raw(host::Environment& env, const PClip& clip) {
  const VideoInfo& vi = clip->GetVideoInfo();
  const host::PixelFormat& f = *host::PixelFormatOf(vi.pixel_type);
  std::vector<uint8_t> raw(size_t(host::RawFrameBytes(f, vi.width, vi.height)));
  host::FrameToRaw(f, *clip->GetFrame(0, &env), raw.data());
  return raw;
}

TEST(Focus, BlurAndSharpenAreTheirConvolution) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const struct {
    const char* fn;
    std::vector<host::Arg> args;  // after the clip
    double wh, wv;                // the side weights across and down
  } kCalls[] = {
      {"Blur", {{1.0, ""}}, 0.25, 0.25},      {"Blur", {{0.5, ""}, {1.58, ""}}, 0.125, 0.395},
      {"Sharpen", {{1.0, ""}}, -0.25, -0.25}, {"Sharpen", {{0.6, ""}}, -0.15, -0.15},
      {"Blur", {{-1.0, ""}}, -0.25, -0.25},   {"Sharpen", {{0.2, ""}, {0.0, "amountv"}}, -0.05, 0},
  };
  for (const char* pixel_type : {"RGB32", "RGB24", "YUY2", "YV12"}) {
    // A frame of noise, every sample its own.
    VideoInfo vi = test::MakeVideoInfo(host::FindPixelFormat(pixel_type)->pixel_type, kW, kH, 1);
    std::mt19937 random(3);
    PVideoFrame frame =
        test::NewFilledFrame(env.get(), vi, [&](int, int, int) { return uint8_t(random()); });
    PClip source = test::NewFramesClip(vi, {frame});
    const std::vector<uint8_t> in = Raw(*env, source);
    for (const auto& c : kCalls) {
      std::vector<host::Arg> args{{source, ""}};
      args.insert(args.end(), c.args.begin(), c.args.end());
      PClip out;
      const std::string error = test::ErrorOf([&] { out = env->Call(c.fn, args).AsClip(); });
      ASSERT_EQ(error, "");
      const std::string call = std::string(c.fn) + " " + std::to_string(c.wh);
      const std::vector<uint8_t> ours = Raw(*env, out);
      const std::vector<uint8_t> want = Reference(in, pixel_type, c.wh, c.wv);
      ASSERT_EQ(ours.size(), want.size());
      int worst = 0, differ = 0;
      for (size_t i = 0; i < ours.size(); ++i) {
        const int d = std::abs(int(ours[i]) - int(want[i]));
        worst = std::max(worst, d);
        differ += d != 0;
      }
      // Float sums may round a half the other way.
      EXPECT_LE(worst, 1) << pixel_type << " " << call;
      EXPECT_LE(differ, int(ours.size() / 100)) << pixel_type << " " << call;
    }
  }
}

TEST(Focus, Refusals) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  test::ExpectRefusals(
      *env, {
                {"BlankClip().Blur(1.6)", "Blur: amount must be from -1 to 1.58, got 1.6"},
                {"BlankClip().Blur(1, -2)", "Blur: amount must be from -1 to 1.58, got -2"},
                {"BlankClip().Sharpen(1.5)", "Sharpen: amount must be from -1.58 to 1, got 1.5"},
            });
}

}  // namespace
}  // namespace qv
