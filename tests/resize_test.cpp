// The resizers: the libswscale kernels byte for byte against `ffmpeg -vf scale` with the same
// kernel and tunings, the host's own resampler (Spline16, Spline36, windows between pixels)
// against a reference written from the kernels' formulas, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/script/script.h"
#include "testing/command.h"
#include "testing/media_files.h"
#include "testing/refusals.h"
#include "testing/support.h"

namespace qv {
namespace {

struct Format {
  const char* name;
  const char* pix_fmt;
};
constexpr Format kFormats[] = {
    {"RGB24", "bgr24"}, {"RGB32", "bgra"}, {"YUY2", "yuyv422"}, {"YV12", "yuv420p"}};

TEST(Resize, SwscaleKernelsMatchFFmpegScale) {
  test::TempDir dir;
  auto env = test::NewMediaEnv();
  host::RegisterBuiltins(*env);
  const struct {
    const char* script;
    const char* filter;
  } cases[] = {
      {"PointResize(40, 30)", "scale=40:30:flags=neighbor"},
      {"BilinearResize(96, 72)", "scale=96:72:flags=bilinear"},
      // FFmpeg's own bicubic is B=0, C=0.6. (Its scale filter's param0/param1 gave one result
      // whatever their values in the FFmpeg at hand, so other tunings are not compared.)
      {"BicubicResize(100, 60, b=0, c=0.6)", "scale=100:60:flags=bicubic"},
      {"LanczosResize(48, 40)", "scale=48:40:flags=lanczos:param0=3"},
      {"LanczosResize(120, 90, taps=4)", "scale=120:90:flags=lanczos:param0=4"},
      {"BilinearResize(32, 24, src_left=8, src_top=6, src_width=40, src_height=-6)",
       "crop=40:36:8:6,scale=32:24:flags=bilinear"},
  };
  for (const Format& f : kFormats) {
    const std::string raw = dir.At(std::string(f.name) + ".raw"),
                      nut = dir.At(std::string(f.name) + ".nut");
    const std::vector<std::string> src = {
        "-f",        "lavfi", "-i",       "testsrc2=size=64x48:rate=25",
        "-frames:v", "2",     "-pix_fmt", f.pix_fmt};
    std::vector<std::string> a = src, b = src;
    a.insert(a.end(), {"-f", "rawvideo", raw});
    b.insert(b.end(), {"-c:v", "rawvideo", nut});
    test::Ffmpeg(a);
    test::Ffmpeg(b);
    for (const auto& c : cases) {
      PClip clip =
          host::RunScript(
              *env, "return RawSource(\"" + raw + "\", 64, 48, \"" + f.name + "\", 25)." + c.script,
              "r.avs")
              .AsClip();
      std::vector<std::string> ours;
      for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) {
        ours.push_back(test::FrameMd5(clip->GetVideoInfo(), clip->GetFrame(n, env.get())));
      }
      EXPECT_EQ(ours, test::FfmpegFrameMd5(nut, f.pix_fmt, {"-vf", c.filter}))
          << f.name << " " << c.script;
    }
  }
}

// The command resizes through libswscale even when nothing else in the script needs FFmpeg
// (it loads its FFmpeg part on first use): the same bytes as `ffmpeg -vf scale`, written to
// a pipe, in every pixel type, at sizes whose rows are not whole vector steps.
TEST(Resize, TheCommandResizesLikeFFmpegWithoutAnFFmpegSource) {
  test::TempDir dir;
  const struct {
    const char* script;
    const char* filter;
  } cases[] = {
      {"BicubicResize(100, 60, b=0, c=0.6)", "scale=100:60:flags=bicubic"},
      {"BilinearResize(66, 50)", "scale=66:50:flags=bilinear"},
  };
  for (const Format& f : kFormats) {
    const std::string raw = dir.At(std::string(f.name) + ".raw");
    test::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "2", "-pix_fmt",
                  f.pix_fmt, "-f", "rawvideo", raw});
    for (const auto& c : cases) {
      const std::string script = dir.At("r.avs");
      std::FILE* out = std::fopen(script.c_str(), "w");
      ASSERT_NE(out, nullptr);
      std::fprintf(out, "RawSource(\"%s\", 64, 48, \"%s\", 25).%s\n", raw.c_str(), f.name,
                   c.script);
      std::fclose(out);
      const test::CommandRun ours =
          test::RunQuadrivista({"--no-progress", script, "-o", "-", "--format", "raw"});
      ASSERT_EQ(ours.status, 0) << ours.err;
      const test::CommandRun theirs =
          test::RunProgram("ffmpeg", {"-v", "error", "-f", "rawvideo", "-pix_fmt", f.pix_fmt, "-s",
                                      "64x48", "-i", raw, "-vf", c.filter, "-f", "rawvideo", "-"});
      ASSERT_EQ(theirs.status, 0) << theirs.err;
      EXPECT_EQ(ours.out.size(), theirs.out.size()) << f.name << " " << c.script;
      EXPECT_TRUE(ours.out == theirs.out) << f.name << " " << c.script;
    }
  }
}

// The reference: each output sample is the kernel-weighted mean of the input samples, the
// kernel stretched when shrinking, edge samples repeated; one dimension at a time.
double Spline16(double x) {
  x = std::fabs(x);
  if (x < 1) return ((x - 1.8) * x - 0.2) * x + 1;
  if (x < 2) return ((-1.0 / 3 * (x - 1) + 0.8) * (x - 1) - 7.0 / 15) * (x - 1);
  return 0;
}
double Spline36(double x) {
  x = std::fabs(x);
  if (x < 1) return ((13.0 / 11 * x - 453.0 / 209) * x - 3.0 / 209) * x + 1;
  if (x < 2) return ((-6.0 / 11 * (x - 1) + 270.0 / 209) * (x - 1) - 156.0 / 209) * (x - 1);
  if (x < 3) return ((1.0 / 11 * (x - 2) - 45.0 / 209) * (x - 2) + 26.0 / 209) * (x - 2);
  return 0;
}

std::vector<double> Resample1D(const std::vector<double>& in, int out, double left, double width,
                               double (*k)(double), double support) {
  const double scale = width / out, stretch = std::max(1.0, scale);
  std::vector<double> r(static_cast<size_t>(out));
  for (int i = 0; i < out; ++i) {
    const double center = left + (i + 0.5) * scale;
    double sum = 0, wsum = 0;
    for (int j = int(std::floor(center - support * stretch)) - 1;
         j <= int(center + support * stretch) + 1; ++j) {
      const double w = k((j + 0.5 - center) / stretch);
      sum += w * in[size_t(std::clamp(j, 0, int(in.size()) - 1))];
      wsum += w;
    }
    r[size_t(i)] = sum / wsum;
  }
  return r;
}

TEST(Resize, OwnResamplerMatchesTheKernelFormulas) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  // A luma ramp with a bump, 24x8 in YV12; only luma is checked.
  const struct {
    const char* script;
    double (*kernel)(double);
    double support;
    int w, h;
    double left, top, sw, sh;
  } cases[] = {
      {"Spline16Resize(36, 12)", Spline16, 2, 36, 12, 0, 0, 24, 8},
      {"Spline36Resize(10, 4)", Spline36, 3, 10, 4, 0, 0, 24, 8},
      {"Spline36Resize(16, 6, src_left=2.5, src_top=0.25, src_width=17, src_height=7.5)", Spline36,
       3, 16, 6, 2.5, 0.25, 17, 7.5},
  };
  const std::string src = "TestClip(length=1, width=24, height=8, pixel_type=\"YV12\")";
  PClip in = host::RunScript(*env, "return " + src, "o.avs").AsClip();
  PVideoFrame f = in->GetFrame(0, env.get());
  for (const auto& c : cases) {
    PClip out = host::RunScript(*env, "return " + src + "." + c.script, "o.avs").AsClip();
    PVideoFrame g = out->GetFrame(0, env.get());
    // Rows first, then columns, as the resampler does.
    std::vector<std::vector<double>> rows;
    for (int y = 0; y < 8; ++y) {
      std::vector<double> row(24);
      for (int x = 0; x < 24; ++x) row[size_t(x)] = f->GetReadPtr()[y * f->GetPitch() + x];
      rows.push_back(Resample1D(row, c.w, c.left, c.sw, c.kernel, c.support));
    }
    for (int x = 0; x < c.w; ++x) {
      std::vector<double> col(8);
      for (int y = 0; y < 8; ++y) col[size_t(y)] = rows[size_t(y)][size_t(x)];
      const std::vector<double> want = Resample1D(col, c.h, c.top, c.sh, c.kernel, c.support);
      for (int y = 0; y < c.h; ++y) {
        EXPECT_NEAR(g->GetReadPtr()[y * g->GetPitch() + x], std::clamp(want[size_t(y)], 0.0, 255.0),
                    0.51)
            << c.script << " at " << x << "," << y;
      }
    }
  }
}

TEST(Resize, RefusalsNameTheValues) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const std::vector<test::Refusal> cases = {
      {"BlankClip(pixel_type=\"YV12\").BilinearResize(321, 240)",
       "BilinearResize: YV12 needs an even width, got 321"},
      {"BlankClip().LanczosResize(0, 240)",
       "LanczosResize: the new size must be positive, got 0x240"},
      {"BlankClip().Spline36Resize(320, 240, src_left=600, src_width=100)",
       "Spline36Resize: the source window 600,0 of 100x480 is not inside the 640x480 frame"},
      {"BlankClip().LanczosResize(320, 240, taps=0)",
       "LanczosResize: taps must be from 1 to 100, got 0"},
  };
  test::ExpectRefusals(*env, cases);
}

}  // namespace
}  // namespace qv
