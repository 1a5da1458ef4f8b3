// Crop, AddBorders, Letterbox, the flips and turns, the stacks and Overlay: against FFmpeg's
// crop, pad, hflip, vflip, transpose, hstack and vstack on the same frames, against a small
// reference where FFmpeg has no like operation, and their refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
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
  const char* name;     // as scripts write it
  const char* pix_fmt;  // FFmpeg's name for the same bytes
};
constexpr Format kFormats[] = {
    {"RGB24", "bgr24"}, {"RGB32", "bgra"}, {"YUY2", "yuyv422"}, {"YV12", "yuv420p"}};

// testsrc2 frames of 64x48 in a format, as a raw file (for RawSource) and a NUT file (for
// FFmpeg): the same bytes in both.
struct Input {
  std::string raw, nut;
};
Input MakeInput(const test::TempDir& dir, const Format& f) {
  Input in{dir.At(std::string(f.name) + ".raw"), dir.At(std::string(f.name) + ".nut")};
  const std::vector<std::string> source = {
      "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "3", "-pix_fmt", f.pix_fmt};
  std::vector<std::string> raw = source, nut = source;
  raw.insert(raw.end(), {"-f", "rawvideo", in.raw});
  nut.insert(nut.end(), {"-c:v", "rawvideo", in.nut});
  test::Ffmpeg(raw);
  test::Ffmpeg(nut);
  return in;
}

std::vector<std::string> ScriptMd5(host::Environment& env, const std::string& script) {
  const AVSValue v = host::RunScript(env, script, "geometry.avs");
  PClip clip = v.AsClip();
  std::vector<std::string> out;
  const VideoInfo& vi = clip->GetVideoInfo();
  for (int n = 0; n < vi.num_frames; ++n)
    out.push_back(test::FrameMd5(vi, clip->GetFrame(n, &env)));
  return out;
}

// One test a pixel format, so that each stays well inside the time a test may take.
class GeometryAgainstFFmpeg : public ::testing::TestWithParam<Format> {};

TEST_P(GeometryAgainstFFmpeg, MatchesFFmpeg) {
  const struct {
    const char* script;  // applied to the source clip `s`
    const char* filter;  // FFmpeg's -vf or -filter_complex
    bool complex = false;
  } cases[] = {
      {"s.Crop(6, 4, 32, -8)", "crop=32:36:6:4"},
      {"s.Crop(2, 0, -10, 20)", "crop=52:20:2:0"},
      {"s.AddBorders(4, 2, 6, 8)", "pad=74:58:4:2:black"},
      {"s.AddBorders(0, 0, 0, 0)", "pad=64:48:0:0:black"},
      {"s.FlipHorizontal()", "hflip"},
      {"s.Crop(2, 0, 38, 0).FlipHorizontal()", "crop=38:48:2:0,hflip"},
      {"s.FlipVertical()", "vflip"},
      {"s.TurnLeft()", "transpose=cclock"},
      {"s.TurnRight()", "transpose=clock"},
      {"s.Crop(2, 2, 38, 42).TurnLeft()", "crop=38:42:2:2,transpose=cclock"},
      {"s.Crop(4, 0, 54, 0).TurnRight()", "crop=54:48:4:0,transpose=clock"},
      // Wider than a band of turned rows, and not whole vector squares down.
      {"StackHorizontal(s, s).Crop(2, 2, 100, 42).TurnLeft()",
       "[0:v]split[a][b];[a][b]hstack,crop=100:42:2:2,transpose=cclock", true},
      {"StackHorizontal(s, s).Crop(0, 4, 98, 42).TurnRight()",
       "[0:v]split[a][b];[a][b]hstack,crop=98:42:0:4,transpose=clock", true},
      {"s.Turn180()", "hflip,vflip"},
      {"StackHorizontal(s, s.FlipVertical(), s)",
       "[0:v]split=3[a][b][c];[b]vflip[d];[a][d][c]hstack=3", true},
      {"StackVertical(s.FlipHorizontal(), s)", "[0:v]split[a][b];[a]hflip[c];[c][b]vstack", true},
  };
  test::TempDir dir;
  auto env = test::NewMediaEnv();
  host::RegisterBuiltins(*env);
  {
    const Format& f = GetParam();
    const Input in = MakeInput(dir, f);
    for (const auto& c : cases) {
      const std::string what = std::string(f.name) + " " + c.script;
      // RGB32 padding is opaque black in FFmpeg; the frame server's $000000 is transparent.
      const bool pad = std::string(c.script).find("AddBorders") != std::string::npos;
      if (pad && std::string(f.name) == "RGB32") continue;
      // FFmpeg turns YUY2 through 4:4:4 in its own way; those are checked below.
      const bool turn = std::string(c.script).find("Turn") != std::string::npos &&
                        std::string(c.script) != "s.Turn180()";
      if (turn && std::string(f.name) == "YUY2") continue;
      const std::string script =
          "s = RawSource(\"" + in.raw + "\", 64, 48, \"" + f.name + "\", 25)\nreturn " + c.script;
      const std::vector<std::string> ours = ScriptMd5(*env, script);
      const std::vector<std::string> theirs = test::FfmpegFrameMd5(
          in.nut, f.pix_fmt, {c.complex ? "-filter_complex" : "-vf", c.filter});
      EXPECT_EQ(ours, theirs) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, GeometryAgainstFFmpeg, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& param) {
                           return std::string(param.param.name);
                         });

// A frame of a small clip as display-order pixels, one value per byte of the raw layout.
std::vector<int> Pixels(host::Environment& env, const std::string& script, int n = 0) {
  PClip clip = host::RunScript(env, script, "geometry.avs").AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  PVideoFrame f = clip->GetFrame(n, &env);
  std::vector<int> out;
  for (int plane : test::PlanesOf(vi)) {
    const int rows = f->GetHeight(plane);
    for (int r = 0; r < rows; ++r) {
      const int stored = vi.IsRGB() ? rows - 1 - r : r;
      const BYTE* row = f->GetReadPtr(plane) + long(f->GetPitch(plane)) * stored;
      for (int b = 0; b < f->GetRowSize(plane); ++b) out.push_back(row[b]);
    }
  }
  return out;
}

TEST(Geometry, CropSharesTheFrameWithoutACopy) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  for (const Format& f : kFormats) {
    const std::string src =
        "TestClip(length=2, width=64, height=48, pixel_type=\"" + std::string(f.name) + "\")";
    PClip whole = host::RunScript(*env, "return " + src, "c.avs").AsClip();
    PClip crop = env->Call("Crop", {{whole, ""}, {4, ""}, {6, ""}, {-8, ""}, {-10, ""}}).AsClip();
    PVideoFrame a = whole->GetFrame(1, env.get()), b = crop->GetFrame(1, env.get());
    EXPECT_EQ(a->GetFrameBuffer(), b->GetFrameBuffer()) << f.name;
    EXPECT_EQ(b->GetRowSize(), crop->GetVideoInfo().RowSize()) << f.name;
    // Each plane's display row 0 of the crop is row 6 (3 for chroma) of the whole, from x 4.
    for (int plane : test::PlanesOf(crop->GetVideoInfo())) {
      const int sub = plane == PLANAR_Y ? 1 : 2;
      const int bpp = crop->GetVideoInfo().BytesFromPixels(1);
      const bool rgb = crop->GetVideoInfo().IsRGB();
      const BYTE* want = a->GetReadPtr(plane) +
                         long(a->GetPitch(plane)) * (rgb ? a->GetHeight() - 1 - 6 : 6 / sub) +
                         (plane == PLANAR_Y ? 4 * bpp : 4 / sub);
      const BYTE* got =
          b->GetReadPtr(plane) + long(b->GetPitch(plane)) * (rgb ? b->GetHeight(plane) - 1 : 0);
      EXPECT_EQ(got, want) << f.name << " plane " << plane;
    }
    EXPECT_FALSE(b->IsWritable()) << "a view must not be written through";
  }
}

// Crop(align=true) hands over a view where every plane's rows start on 16 bytes, and a copy
// of the same bytes where they do not.
TEST(Geometry, CropWithAlignCopiesOnlyUnalignedViews) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const struct {
    const char* type;
    int left;
    bool copied;
  } cases[] = {{"YV12", 4, true},    {"YV12", 32, false}, {"RGB32", 4, false},
               {"RGB24", 16, false}, {"RGB24", 2, true},  {"YUY2", 6, true}};
  for (const auto& c : cases) {
    PClip whole = host::RunScript(*env,
                                  "TestClip(length=1, width=96, height=48, pixel_type=\"" +
                                      std::string(c.type) + "\")",
                                  "c.avs")
                      .AsClip();
    auto crop = [&](bool align) {
      return env
          ->Call("Crop", {{whole, ""}, {c.left, ""}, {2, ""}, {32, ""}, {-2, ""}, {align, "align"}})
          .AsClip();
    };
    PClip plain = crop(false), aligned = crop(true);
    PVideoFrame src = whole->GetFrame(0, env.get());
    PVideoFrame a = aligned->GetFrame(0, env.get());
    const std::string what = std::string(c.type) + " from " + std::to_string(c.left);
    EXPECT_EQ(a->GetFrameBuffer() != src->GetFrameBuffer(), c.copied) << what;
    for (int plane : test::PlanesOf(aligned->GetVideoInfo())) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a->GetReadPtr(plane)) % 16, 0u) << what;
    }
    EXPECT_EQ(test::FrameBytes(aligned->GetVideoInfo(), a),
              test::FrameBytes(plain->GetVideoInfo(), plain->GetFrame(0, env.get())))
        << what;
  }
}

// Letterbox, Overlay and YUY2 turns against a reference written pixel by pixel.
TEST(Geometry, LetterboxOverlayAndYuy2TurnsMatchAReference) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const std::string base =
      "b = BlankClip(length=1, width=8, height=4, pixel_type=\"RGB24\", color=$102030)\n";
  // Letterbox: one row at the top and bottom, 2 columns at the left, 1 at the right.
  const std::vector<int> box = Pixels(*env, base + "return b.Letterbox(1, 1, 2, 1, color=$FF0000)");
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool bar = y == 0 || y == 3 || x < 2 || x == 7;
      const int* px = &box[size_t(y * 8 + x) * 3];
      EXPECT_EQ(px[0], bar ? 0x00 : 0x30) << x << "," << y;
      EXPECT_EQ(px[2], bar ? 0xFF : 0x10) << x << "," << y;
    }
  }
  // Overlay of white at (2, 1) with half opacity, and with a mask that is white on its left.
  const std::string top =
      "w = BlankClip(length=1, width=4, height=2, pixel_type=\"RGB24\", color=$FFFFFF)\n";
  const std::vector<int> half =
      Pixels(*env, base + top + "return Overlay(b, w, 2, 1, opacity=0.5)");
  const std::string mask =
      "m = StackHorizontal(BlankClip(length=1, width=2, height=2, pixel_type=\"RGB24\", "
      "color=$FFFFFF), BlankClip(length=1, width=2, height=2, pixel_type=\"RGB24\"))\n";
  const std::vector<int> masked =
      Pixels(*env, base + top + mask + "return Overlay(b, w, 2, 1, mask=m)");
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x < 6 && y >= 1 && y < 3;
      const int b = 0x30;  // the blue byte of the base
      EXPECT_EQ(half[size_t(y * 8 + x) * 3], inside ? (b * 128 + 255 * 128 + 128) >> 8 : b);
      EXPECT_EQ(masked[size_t(y * 8 + x) * 3], inside && x < 4 ? 255 : b) << x << "," << y;
    }
  }
  // A YUY2 turn: luma moves as a plane; each pair's chroma is the mean of the two pixels'.
  const std::string yuy2 = "s = TestClip(length=1, width=4, height=2, pixel_type=\"YUY2\")\n";
  const std::vector<int> in = Pixels(*env, yuy2 + "return s");
  const std::vector<int> left = Pixels(*env, yuy2 + "return s.TurnLeft()");
  ASSERT_EQ(left.size(), 16u);  // 2 wide, 4 high
  auto y_in = [&](int x, int y) { return in[size_t(y) * 8 + x * 2]; };
  auto c_in = [&](int x, int y, int k) { return in[size_t(y) * 8 + (x & ~1) * 2 + 1 + 2 * k]; };
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 2; ++x) {
      EXPECT_EQ(left[size_t(y) * 4 + x * 2], y_in(3 - y, x)) << x << "," << y;
    }
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(left[size_t(y) * 4 + 1 + 2 * k], (c_in(3 - y, 0, k) + c_in(3 - y, 1, k) + 1) / 2);
    }
  }
}

// The YUY2 turns and flips against a reference that gives every pixel its pair's chroma,
// moves the pixels and packs pairs again with the mean of the two pixels' chroma, on random
// bytes of a frame that is not square and has an odd number of pairs each way.
TEST(Geometry, Yuy2TurnsAndFlipsMatchAReferenceThroughFullChroma) {
  test::TempDir dir;
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  constexpr int kW = 38, kH = 6;  // 19 pairs across, and 38 rows once turned
  std::vector<int> in(size_t(kW) * kH * 2);
  {
    std::mt19937 random(11);
    std::string bytes;
    for (int& b : in) {
      b = int(random() & 0xFF);
      bytes.push_back(char(b));
    }
    std::ofstream(dir.At("in.raw"), std::ios::binary) << bytes;
  }
  auto luma = [&](int x, int y) { return in[size_t(y * kW + x) * 2]; };
  auto chroma = [&](int x, int y, int k) { return in[size_t(y * kW + (x & ~1)) * 2 + 1 + 2 * k]; };
  const struct {
    const char* function;
    bool quarter;  // the output is h wide and w high
    int (*sx)(int x, int y, int w, int h);
    int (*sy)(int x, int y, int w, int h);
  } cases[] = {
      {"TurnLeft", true, [](int, int y, int w, int) { return w - 1 - y; },
       [](int x, int, int, int) { return x; }},
      {"TurnRight", true, [](int, int y, int, int) { return y; },
       [](int x, int, int, int h) { return h - 1 - x; }},
      {"Turn180", false, [](int x, int, int w, int) { return w - 1 - x; },
       [](int, int y, int, int h) { return h - 1 - y; }},
      {"FlipHorizontal", false, [](int x, int, int w, int) { return w - 1 - x; },
       [](int, int y, int, int) { return y; }},
  };
  for (const auto& c : cases) {
    const std::vector<int> got =
        Pixels(*env, "return RawSource(\"" + dir.At("in.raw") + "\", " + std::to_string(kW) + ", " +
                         std::to_string(kH) + ", \"YUY2\", 25)." + c.function + "()");
    const int ow = c.quarter ? kH : kW, oh = c.quarter ? kW : kH;
    ASSERT_EQ(got.size(), size_t(ow) * oh * 2) << c.function;
    for (int y = 0; y < oh; ++y) {
      for (int x = 0; x < ow; x += 2) {
        const int ax = c.sx(x, y, kW, kH), ay = c.sy(x, y, kW, kH);
        const int bx = c.sx(x + 1, y, kW, kH), by = c.sy(x + 1, y, kW, kH);
        const int* px = &got[size_t(y * ow + x) * 2];
        EXPECT_EQ(px[0], luma(ax, ay)) << c.function << " at " << x << "," << y;
        EXPECT_EQ(px[2], luma(bx, by)) << c.function << " at " << x + 1 << "," << y;
        for (int k = 0; k < 2; ++k) {
          EXPECT_EQ(px[1 + 2 * k], (chroma(ax, ay, k) + chroma(bx, by, k) + 1) / 2)
              << c.function << " chroma " << k << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(Geometry, RefusalsSayTheRule) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const std::vector<test::Refusal> cases = {
      {"c = BlankClip(width=64, height=48, pixel_type=\"YV12\")\nc.Crop(3, 0, 32, 32)",
       "Crop: YV12 needs an even left edge, got 3"},
      {"BlankClip(width=64, height=48, pixel_type=\"YV12\").Crop(2, 1, 32, 32)",
       "Crop: YV12 needs an even top edge, got 1"},
      {"BlankClip(width=64, height=48, pixel_type=\"YUY2\").Crop(0, 1, 31, 32)",
       "Crop: YUY2 needs an even width, got 31"},
      {"BlankClip(width=64, height=48, pixel_type=\"YV12\").Crop(0, 0, 0, -3)",
       "Crop: YV12 needs an even height, got 45"},
      {"BlankClip(width=64, height=48).Crop(8, 0, 60, 0)",
       "Crop: the area 8,0 of 60x48 (from 8, 0, 60, 0) is not inside the 64x48 frame"},
      {"BlankClip(width=64, height=48).Crop(0, 0, -64, 0)",
       "Crop: the area 0,0 of 0x48 (from 0, 0, -64, 0) is not inside the 64x48 frame"},
      {"BlankClip(pixel_type=\"YV12\").AddBorders(1, 0, 0, 0)",
       "AddBorders: YV12 needs an even left border, got 1"},
      {"BlankClip().AddBorders(0, -2, 0, 0)",
       "AddBorders: borders must not be negative, got 0, -2, 0, 0"},
      {"BlankClip(width=64, height=48).Letterbox(30, 20)",
       "Letterbox: bars of 30+20 rows and 0+0 columns do not fit a 64x48 frame"},
      {"BlankClip(width=64, height=5, pixel_type=\"YUY2\").TurnLeft()",
       "TurnLeft: YUY2 needs an even height (the turned width), got 5"},
      {"StackHorizontal(BlankClip(height=48), BlankClip(height=40))",
       "StackHorizontal: clip 2 is 640x40, clip 1 is 640x48; the heights must agree"},
      {"StackVertical(BlankClip(), BlankClip(pixel_type=\"YV12\"))",
       "StackVertical: clip 2 is YV12, clip 1 is RGB32; convert one first"},
      {"Overlay(BlankClip(), BlankClip(), opacity=1.5)",
       "Overlay: opacity must be from 0 to 1, got 1.5"},
      {"Overlay(BlankClip(), BlankClip(width=8, height=8), mask=BlankClip())",
       "Overlay: the mask is 640x480, the overlay 8x8; they must agree"},
  };
  test::ExpectRefusals(*env, cases);
}

}  // namespace
}  // namespace qv
