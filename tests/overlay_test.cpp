// Overlay: its modes against FFmpeg's blend filter on the same frames and against a small
// per-pixel reference, overlays and masks of other pixel types, positions partly or wholly
// outside the clip, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/formats.h"
#include "host/script/script.h"
#include "testing/command.h"
#include "testing/media_files.h"
#include "testing/refusals.h"
#include "testing/support.h"

namespace qv {
namespace {

// A clip's frame n in the bytes of FFmpeg's rawvideo of the same format.
std::vector<int> RawOf(host::Environment& env, const std::string& script, int n = 0) {
  PClip clip = host::RunScript(env, script, "overlay.avs").AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  const host::PixelFormat& f = *host::PixelFormatOf(vi.pixel_type);
  std::vector<uint8_t> raw(size_t(host::RawFrameBytes(f, vi.width, vi.height)));
  host::FrameToRaw(f, *clip->GetFrame(n, &env), raw.data());
  return std::vector<int>(raw.begin(), raw.end());
}

struct FfmpegMode {
  const char* ours;
  const char* theirs;  // blend's name; the clip is blend's top input, the overlay its bottom
  int tolerance;       // FFmpeg truncates where we round
  bool luma_alone;     // on YUV the luma is the mode of the two lumas, as blend's on Y
};
constexpr FfmpegMode kFfmpegModes[] = {
    {"Add", "addition", 0, true},         {"Subtract", "subtract", 0, true},
    {"Multiply", "multiply", 1, false},   {"Lighten", "lighten", 0, true},
    {"Darken", "darken", 0, true},        {"Difference", "difference", 0, false},
    {"Exclusion", "exclusion", 1, false}, {"HardLight", "hardlight", 2, false},
    {"SoftLight", "softlight", 4, false},
};

// The largest difference between two byte lists of one size.
int MaxDifference(const std::vector<int>& a, const std::vector<int>& b) {
  EXPECT_EQ(a.size(), b.size());
  int worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// RGB: every value through the mode, as FFmpeg's blend computes it on planar RGB. YUV with
// pc_range, for the modes whose luma depends on the two lumas alone: the luma as FFmpeg's
// blend computes it on the Y plane.
TEST(Overlay, ModesMatchFfmpegsBlend) {
  test::TempDir dir;
  auto env = test::NewMediaEnv();
  host::RegisterBuiltins(*env);
  const struct {
    const char* ours;
    const char* pix_fmt;
    const char* work;  // the format blend works in
    size_t compared;   // how many leading bytes of a frame
  } formats[] = {{"RGB24", "bgr24", "gbrp", 64 * 48 * 3}, {"YV12", "yuv420p", "yuv420p", 64 * 48}};
  for (const auto& f : formats) {
    const std::string base = dir.At(std::string("base_") + f.ours);
    const std::string top = dir.At(std::string("top_") + f.ours);
    test::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1", "-pix_fmt",
                  f.pix_fmt, "-f", "rawvideo", base});
    test::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48,hflip,negate,hue=h=120", "-frames:v",
                  "1", "-pix_fmt", f.pix_fmt, "-f", "rawvideo", top});
    for (const FfmpegMode& m : kFfmpegModes) {
      if (std::string(f.ours) == "YV12" && !m.luma_alone) continue;
      const std::string source = std::string("RawSource(\"%s\", 64, 48, \"") + f.ours + "\", 25)";
      auto open = [&](const std::string& path) {
        std::string s = source;
        return s.replace(s.find("%s"), 2, path);
      };
      std::vector<int> ours = RawOf(*env, "Overlay(" + open(base) + ", " + open(top) + ", mode=\"" +
                                              m.ours + "\", pc_range=true)");
      const std::string out =
          test::Ffmpeg({"-f",
                        "rawvideo",
                        "-pix_fmt",
                        f.pix_fmt,
                        "-s",
                        "64x48",
                        "-i",
                        base,
                        "-f",
                        "rawvideo",
                        "-pix_fmt",
                        f.pix_fmt,
                        "-s",
                        "64x48",
                        "-i",
                        top,
                        "-filter_complex",
                        std::string("[0:v]format=") + f.work + "[a];[1:v]format=" + f.work +
                            "[b];[a][b]blend=all_mode=" + m.theirs + ",format=" + f.pix_fmt,
                        "-frames:v",
                        "1",
                        "-f",
                        "rawvideo",
                        "-"});
      std::vector<int> theirs(out.begin(), out.end());
      for (int& v : theirs) v &= 0xFF;
      ASSERT_GE(ours.size(), f.compared);
      ASSERT_GE(theirs.size(), f.compared) << m.theirs;
      ours.resize(f.compared);
      theirs.resize(f.compared);
      EXPECT_LE(MaxDifference(ours, theirs), m.tolerance) << f.ours << " " << m.ours;
    }
  }
}

// ---- A small reference, written the plain way -----------------------------------------------

double Formula(const std::string& mode, double b, double o) {
  if (mode == "Blend") return o;
  if (mode == "Add") return b + o;
  if (mode == "Subtract") return b - o;
  if (mode == "Multiply") return b * o;
  if (mode == "Lighten") return std::max(b, o);
  if (mode == "Darken") return std::min(b, o);
  if (mode == "SoftLight") return (1 - 2 * o) * b * b + 2 * o * b;
  if (mode == "HardLight") return o < 0.5 ? 2 * b * o : 1 - 2 * (1 - b) * (1 - o);
  if (mode == "Difference") return std::fabs(b - o);
  if (mode == "Exclusion") return b + o - 2 * b * o;
  ADD_FAILURE() << mode;
  return b;
}

struct Yuv {
  double y, u, v;
};
// BT.601, full range, u and v around 0.
Yuv ToYuv(double r, double g, double b) {
  const double y = 0.299 * r + 0.587 * g + 0.114 * b;
  return {y, (b - y) / 1.772, (r - y) / 1.402};
}
void ToRgb(const Yuv& c, double* r, double* g, double* b) {
  *r = c.y + 1.402 * c.v;
  *b = c.y + 1.772 * c.u;
  *g = (c.y - 0.299 * *r - 0.114 * *b) / 0.587;
}

int Clip(double v) {
  return int(std::lround(std::clamp(v, 0.0, 255.0)));
}

constexpr const char* kAllModes[] = {"Blend",     "Add",       "Subtract",   "Multiply",
                                     "Chroma",    "Luma",      "Lighten",    "Darken",
                                     "SoftLight", "HardLight", "Difference", "Exclusion"};

// RGB24: each mode at opacity 0.5 on a 6x4 overlay at (1, 1) of an 8x6 clip. Luma and Chroma
// through YUV: the overlay's luma with the clip's colour, or the other way round.
TEST(Overlay, RgbModesMatchAReference) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const std::string clips =
      "b = TestClip(length=1, width=8, height=6, pixel_type=\"RGB24\", seed=3)\n"
      "o = TestClip(length=1, width=6, height=4, pixel_type=\"RGB24\", seed=9)\n";
  const std::vector<int> base = RawOf(*env, clips + "b"), top = RawOf(*env, clips + "o");
  for (const char* mode : kAllModes) {
    const std::vector<int> got =
        RawOf(*env, clips + "Overlay(b, o, 1, 1, opacity=0.5, mode=\"" + mode + "\")");
    ASSERT_EQ(got.size(), base.size());
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 8; ++x) {
        const int* b = &base[size_t(y * 8 + x) * 3];
        const int* g = &got[size_t(y * 8 + x) * 3];
        if (x < 1 || x > 6 || y < 1 || y > 4) {
          for (int c = 0; c < 3; ++c) EXPECT_EQ(g[c], b[c]) << mode << " outside " << x << "," << y;
          continue;
        }
        const int* o = &top[size_t((y - 1) * 6 + (x - 1)) * 3];
        double f[3];  // B, G, R
        const std::string m = mode;
        if (m == "Luma" || m == "Chroma") {
          const Yuv yb = ToYuv(b[2], b[1], b[0]), yo = ToYuv(o[2], o[1], o[0]);
          const Yuv mixed = m == "Luma" ? Yuv{yo.y, yb.u, yb.v} : Yuv{yb.y, yo.u, yo.v};
          ToRgb(mixed, &f[2], &f[1], &f[0]);
        } else {
          for (int c = 0; c < 3; ++c) f[c] = 255 * Formula(m, b[c] / 255.0, o[c] / 255.0);
        }
        for (int c = 0; c < 3; ++c) {
          const double want = b[c] + (Clip(f[c]) - b[c]) * 0.5;
          EXPECT_NEAR(g[c], want, 2.0) << mode << " at " << x << "," << y << " byte " << c;
        }
      }
    }
  }
}

// Blend at opacities other than a half: each byte is b + (o - b) * opacity, rounded. The
// opacities are ones whose exact values lie at least 0.2 from a half step for these colours,
// so that a weight in 256ths, rounded, gives the same bytes.
TEST(Overlay, OpacityWeighsTheOverlayByItsValue) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const std::string clips =
      "b = BlankClip(length=1, width=8, height=4, pixel_type=\"RGB24\", color=$0040C0)\n"
      "o = BlankClip(length=1, width=4, height=2, pixel_type=\"RGB24\", color=$FFFF00)\n";
  const int base[3] = {0xC0, 0x40, 0x00}, top[3] = {0x00, 0xFF, 0xFF};  // B, G, R
  for (const double opacity : {0.14, 0.53, 0.64, 0.76, 0.89}) {
    const std::vector<int> got =
        RawOf(*env, clips + "Overlay(b, o, 2, 1, opacity=" + std::to_string(opacity) + ")");
    ASSERT_EQ(got.size(), size_t(8 * 4 * 3));
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 8; ++x) {
        const bool inside = x >= 2 && x < 6 && y >= 1 && y < 3;
        for (int c = 0; c < 3; ++c) {
          const double want = inside ? base[c] + (top[c] - base[c]) * opacity : base[c];
          EXPECT_EQ(got[size_t(y * 8 + x) * 3 + size_t(c)], int(std::floor(want + 0.5)))
              << "opacity " << opacity << " at " << x << "," << y << " byte " << c;
        }
      }
    }
  }
}

// YUV (limited range: 16 black, 235 white): Lighten and Darken take the whole pixel that is
// lighter or darker, Chroma and Luma one part of it, Blend all; the other modes compute on
// R, G and B of the same pixels.
TEST(Overlay, YuvModesMatchAReference) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  for (const char* format : {"YV12", "YUY2"}) {
    const bool yv12 = std::string(format) == "YV12";
    const int w = 8, h = 4, cw = 4, ch = yv12 ? 2 : 4;
    // A muted clip with a colour, so that nothing clips in RGB; overlays grey and coloured.
    const std::string clips =
        std::string("b = BlankClip(length=1, width=8, height=4, pixel_type=\"") + format +
        "\", color_yuv=$6A7090)\n"
        "g = BlankClip(length=1, width=8, height=4, pixel_type=\"" +
        format +
        "\", color_yuv=$A08080)\n"
        "c = BlankClip(length=1, width=8, height=4, pixel_type=\"" +
        format + "\", color_yuv=$5AC040)\n";
    // Y, U, V of a pixel of a raw frame.
    auto at = [&](const std::vector<int>& raw, int x, int y) {
      if (!yv12) {
        const int* p = &raw[size_t(y * w + (x & ~1)) * 2];
        return std::array<int, 3>{raw[size_t(y * w + x) * 2], p[1], p[3]};
      }
      const size_t u = size_t(w * h), v = u + size_t(cw * ch);
      return std::array<int, 3>{raw[size_t(y * w + x)], raw[u + size_t(y / 2 * cw + x / 2)],
                                raw[v + size_t(y / 2 * cw + x / 2)]};
    };
    const auto base = at(RawOf(*env, clips + "b"), 0, 0);
    const auto grey = at(RawOf(*env, clips + "g"), 0, 0);
    const auto colour = at(RawOf(*env, clips + "c"), 0, 0);
    auto luma = [](int v) { return (v - 16) / 219.0; };
    for (const char* mode : kAllModes) {
      const std::string m = mode;
      for (bool coloured : {false, true}) {
        const auto& o = coloured ? colour : grey;
        const auto got = at(RawOf(*env, clips + "Overlay(b, " + (coloured ? "c" : "g") +
                                            ", mode=\"" + mode + "\")"),
                            2, 2);
        std::array<double, 3> want{};
        if (m == "Chroma" || m == "Luma" || m == "Blend" || m == "Lighten" || m == "Darken") {
          const bool lighter = o[0] > base[0], darker = o[0] < base[0];
          const bool take =
              m == "Blend" || (m == "Lighten" && lighter) || (m == "Darken" && darker);
          want = {double((take || m == "Luma") ? o[0] : base[0]),
                  double((take || m == "Chroma") ? o[1] : base[1]),
                  double((take || m == "Chroma") ? o[2] : base[2])};
        } else {
          // The others on R, G and B: both pixels to RGB (limited range as 0 .. 1), the mode
          // on each value, back to YUV.
          auto rgb = [&](const std::array<int, 3>& p, double* r, double* g, double* b) {
            ToRgb({luma(p[0]), (p[1] - 128) / 224.0, (p[2] - 128) / 224.0}, r, g, b);
          };
          double br, bg, bb, orr, og, ob;
          rgb(base, &br, &bg, &bb);
          rgb(o, &orr, &og, &ob);
          const Yuv out = ToYuv(Formula(m, br, orr), Formula(m, bg, og), Formula(m, bb, ob));
          want = {16 + 219 * out.y, 128 + 224 * out.u, 128 + 224 * out.v};
        }
        for (int i = 0; i < 3; ++i) {
          EXPECT_NEAR(got[size_t(i)], Clip(want[size_t(i)]), 1.0)
              << format << " " << mode << (coloured ? " coloured" : " grey") << " value " << i;
        }
      }
    }
  }
}

// Positions partly or wholly outside the clip, odd ones in subsampled layouts, in a mode of
// whole pixels and one of R, G and B: the overlay's luma shows exactly where it lies, the
// clip's elsewhere; chroma samples all inside it take its chroma, those half inside the mean.
TEST(Overlay, PositionsAreClippedAndMayBeOdd) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const struct {
    int x, y;
  } positions[] = {{0, 0}, {-3, -1}, {5, 3}, {3, 1}, {-6, 0}, {16, 0}, {0, -4}, {10, 6}};
  for (const char* format : {"YV12", "YUY2", "RGB32"}) {
    const std::string clips =
        std::string("b = BlankClip(length=1, width=12, height=8, pixel_type=\"") + format +
        "\", color=$204060)\n"
        "o = BlankClip(length=1, width=6, height=4, pixel_type=\"" +
        format + "\", color=$E0C010)\n";
    const std::vector<int> base = RawOf(*env, clips + "b");
    const std::vector<int> shown = RawOf(*env, clips + "o");
    for (const auto& p : positions) {
      for (const char* mode : {"Blend", "Add"}) {
        // What the overlay makes of the clip where it covers it all: itself, or for Add the
        // sum (in YUV the lumas above black and the chromas around grey add).
        std::vector<int> top = shown;
        if (std::string(mode) == "Add") {
          const std::string f = format;
          for (size_t i = 0; i < top.size(); ++i) {
            const bool yv12_luma = i < 24, yuy2_luma = i % 2 == 0;
            if (f == "RGB32") {
              top[i] = i % 4 == 3 ? shown[i] : std::min(255, shown[i] + base[i % 4]);
            } else if (f == "YUY2") {
              top[i] = std::clamp(shown[i] + base[i % 4] - (yuy2_luma ? 16 : 128), 0, 255);
            } else {
              top[i] = std::clamp(shown[i] +
                                      base[yv12_luma ? 0
                                           : i < 30  ? 96
                                                     : 120] -
                                      (yv12_luma ? 16 : 128),
                                  0, 255);
            }
          }
        }
        const std::vector<int> got =
            RawOf(*env, clips + "Overlay(b, o, " + std::to_string(p.x) + ", " +
                            std::to_string(p.y) + ", mode=\"" + mode + "\")");
        auto inside = [&](int x, int y) {
          return x >= p.x && x < p.x + 6 && y >= p.y && y < p.y + 4;
        };
        const std::string at = std::string(format) + " " + mode + " at " + std::to_string(p.x) +
                               "," + std::to_string(p.y);
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 12; ++x) {
            if (std::string(format) == "RGB32") {
              const size_t i = size_t(y * 12 + x) * 4;  // a uniform picture: rows alike
              for (int c = 0; c < 4; ++c)
                EXPECT_EQ(got[i + c], inside(x, y) ? top[c] : base[i + c]) << at;
            } else if (std::string(format) == "YUY2") {
              const size_t i = size_t(y * 12 + x) * 2;
              EXPECT_EQ(got[i], inside(x, y) ? top[0] : base[i]) << at << " luma " << x << "," << y;
              if ((x & 1) == 0 && inside(x, y) && inside(x + 1, y)) {
                EXPECT_EQ(got[i + 1], top[1]) << at;
                EXPECT_EQ(got[i + 3], top[3]) << at;
              } else if ((x & 1) == 0 && !inside(x, y) && !inside(x + 1, y)) {
                EXPECT_EQ(got[i + 1], base[i + 1]) << at;
              }
            } else {
              EXPECT_EQ(got[size_t(y * 12 + x)], inside(x, y) ? top[0] : base[0]) << at;
              if ((x & 1) == 0 && (y & 1) == 0) {
                const size_t u = 96 + size_t(y / 2 * 6 + x / 2);
                const int in =
                    inside(x, y) + inside(x + 1, y) + inside(x, y + 1) + inside(x + 1, y + 1);
                if (in == 4) {
                  EXPECT_EQ(got[u], top[24]) << at;
                }
                if (in == 0) {
                  EXPECT_EQ(got[u], base[96]) << at;
                }
                if (in == 2) {
                  EXPECT_NEAR(got[u], (top[24] + base[96]) / 2.0, 1.0) << at;
                }
              }
            }
          }
        }
      }
    }
  }
}

// An overlay of another pixel type is converted into the clip's, with the matrix pc_range
// asks for; a YUV mask weighs by its limited-range luma (16 keeps the clip, 235 shows the
// overlay); without greymask each value takes the mask's own value; output converts.
TEST(Overlay, OtherPixelTypesAndMasks) {
  auto env = test::NewMediaEnv();
  host::RegisterBuiltins(*env);
  const std::string clips =
      "b = BlankClip(length=1, width=8, height=4, pixel_type=\"YV12\", color=$000000)\n"
      "red = BlankClip(length=1, width=8, height=4, pixel_type=\"RGB32\", color=$FF0000)\n";
  for (bool pc : {false, true}) {
    const std::string matrix = pc ? "PC.601" : "Rec601";
    const std::string flag = pc ? "true" : "false";
    EXPECT_EQ(RawOf(*env, clips + "Overlay(b, red, pc_range=" + flag + ")"),
              RawOf(*env, clips + "red.ConvertToYV12(matrix=\"" + matrix + "\")"))
        << matrix;
  }
  // Masks: YV12 of luma 16, 235 and 126 (half way), over a black clip under a white overlay.
  const std::string grey =
      "b = BlankClip(length=1, width=8, height=4, pixel_type=\"YV12\", color=$000000)\n"
      "w = BlankClip(length=1, width=8, height=4, pixel_type=\"YV12\", color=$FFFFFF)\n";
  const struct {
    const char* mask_yuv;
    int luma;
  } masks[] = {{"$108080", 16}, {"$EB8080", 235}, {"$7E8080", 126}};
  for (const auto& m : masks) {
    const std::string mask = std::string(
                                 "m = BlankClip(length=1, width=8, height=4, pixel_type=\"YV12\", "
                                 "color_yuv=") +
                             m.mask_yuv + ")\n";
    const std::vector<int> got = RawOf(*env, grey + mask + "Overlay(b, w, mask=m)");
    EXPECT_NEAR(got[0], 16 + (235 - 16) * (m.luma - 16) / 219.0, 1.0) << m.mask_yuv;
  }
  // Without greymask a red RGB mask lets only the overlay's red through.
  const std::string rgb =
      "b = BlankClip(length=1, width=4, height=2, pixel_type=\"RGB24\", color=$102030)\n"
      "w = BlankClip(length=1, width=4, height=2, pixel_type=\"RGB24\", color=$FFFFFF)\n"
      "m = BlankClip(length=1, width=4, height=2, pixel_type=\"RGB24\", color=$FF0000)\n";
  const std::vector<int> red = RawOf(*env, rgb + "Overlay(b, w, mask=m, greymask=false)");
  EXPECT_EQ((std::vector<int>{red[0], red[1], red[2]}), (std::vector<int>{0x30, 0x20, 0xFF}));
  // Output in another type.
  PClip out = host::RunScript(*env, rgb + "Overlay(b, w, output=\"YUY2\")", "o.avs").AsClip();
  EXPECT_EQ(out->GetVideoInfo().pixel_type, int(CS_YUY2));
}

TEST(Overlay, RefusalsSayWhatIsWrong) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const std::vector<test::Refusal> cases = {
      {"Overlay(BlankClip(), BlankClip(), mode=\"Screen\")",
       "Overlay: there is no mode \"Screen\"; the modes are Blend, Add, Subtract, Multiply, "
       "Chroma, Luma, Lighten, Darken, SoftLight, HardLight, Difference, Exclusion"},
      {"Overlay(BlankClip(), BlankClip(), output=\"YV16\")",
       "Overlay: output \"YV16\" is not a pixel type; use one of RGB24, RGB32, YUY2, YV12, I420"},
      {"Overlay(BlankClip(), BlankClip(), opacity=-0.1)",
       "Overlay: opacity must be from 0 to 1, got -0.1"},
      {"Overlay(BlankClip(), BlankClip(width=8, height=8), mask=BlankClip())",
       "Overlay: the mask is 640x480, the overlay 8x8; they must agree"},
      {"Overlay(BlankClip(pixel_type=\"YV12\"), BlankClip(width=7, height=8))",
       "Overlay: the RGB32 overlay of 7x8 cannot become YV12 (it needs an even width and "
       "height): crop it to 6x8 first (Crop(0, 0, 6, 8)) or resize it (Spline36Resize(6, 8))"},
      {"ShowAlpha(BlankClip(pixel_type=\"YV12\"))",
       "ShowAlpha: the clip is YV12; only RGB32 has an alpha channel (ImageSource gives a "
       "picture's transparency in RGB32)"},
      {"ShowAlpha(BlankClip(), pixel_type=\"Y8\")",
       "ShowAlpha: pixel_type \"Y8\" is not a pixel type; use one of RGB24, RGB32, YUY2, YV12, "
       "I420"},
      {"ShowAlpha(BlankClip(width=7, height=5), \"YV12\")",
       "ShowAlpha: a 7x5 clip does not fit YV12 (it needs an even width and height): crop it to "
       "6x4 first (Crop(0, 0, 6, 4)) or resize it (Spline36Resize(6, 4))"},
  };
  test::ExpectRefusals(*env, cases);
}

}  // namespace
}  // namespace qv
