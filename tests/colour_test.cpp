// The colour corrections against FFmpeg's filters on the same frames (negate, hue, eq, lutyuv
// and lutrgb with the documented formulas, colorchannelmixer), worked figures for ColorYUV,
// and their refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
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

// Both sizes are even, as YV12 halves its chroma in each direction and YUY2 stores pixels in
// pairs. A YV12 frame of this size has 3072 luma samples, about 12 for each byte value, and 768 in
// each chroma plane, about 3 for each.
constexpr int kWidth = 64, kHeight = 48;

// The bytes of frame 0 of a script's clip, in FFmpeg's rawvideo layout of its format.
std::vector<uint8_t> RawOf(host::Environment& env, const std::string& script) {
  // The clip is held in a local because vi below refers to data that belongs to it.
  PClip clip = host::RunScript(env, script, "colour.avs").AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  const host::PixelFormat& f = *host::PixelFormatOf(vi.pixel_type);
  // FrameToRaw gets a bare pointer and no size, so the buffer must have its full length before the
  // call.
  std::vector<uint8_t> raw(size_t(host::RawFrameBytes(f, vi.width, vi.height)));
  // The frame returned by GetFrame is a temporary that lives until the end of this statement,
  // which is long enough for the copy.
  host::FrameToRaw(f, *clip->GetFrame(0, &env), raw.data());
  return raw;
}

// A raw frame of every byte value in no order, so that every entry of a table is looked up.
std::string NoiseFrame(const test::TempDir& dir, const host::PixelFormat& f) {
  // The name depends on the format alone, so cases of one format write the same path again, with
  // the same bytes.
  const std::string path = dir.At(std::string("noise_") + f.name);
  // The fixed seed gives the same bytes on every run, so a byte offset reported by a failure can
  // be looked up again.
  std::mt19937 random(7);
  std::string bytes(size_t(host::RawFrameBytes(f, kWidth, kHeight)), '\0');
  for (char& b : bytes) b = char(random() & 0xFF);
  FILE* out = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), out);
  // Closing flushes the buffered tail; RawSource and ffmpeg both open this path afterwards and
  // need the whole frame.
  fclose(out);
  return path;
}

// One comparison: both filters get the same noise frame in pixel_type, and their outputs are
// compared byte by byte.
struct FfmpegCase {
  const char* pixel_type;
  const char* ours;    // applied to the source clip
  const char* theirs;  // ffmpeg's -vf on the same raw frame
  // The largest difference allowed at any single byte, alpha and chroma included; 0 demands
  // identical output.
  int tolerance;
};

// Levels(20, 1.5, 200, 10, 240) on the luma with coring: 16..235 taken as 0..255 and back.
#define LEVELS_CURVE(v) "(10+230*pow(clip((" v "-20)/180,0,1),1/1.5))"
// The result stays a fraction and is rounded only after the curve. A luma of 126 becomes
// 110*255/219 = 128.08, LEVELS_CURVE makes that 173.7, and the way back gives 173.7*219/255+16 =
// 165.2, so 165.
#define LEVELS_CORED "(clip(val,16,235)-16)*255/219"

// In the Levels rows chroma is scaled about 128 by the ratio of output range to input range,
// (240-10)/(200-20) = 230/180, without gamma: 200 becomes 128+72*230/180 = 220. The RGBAdjust row
// names no blue because its factor is 1, and leaves g and a unclipped because factors below 1
// cannot pass 255.
const FfmpegCase kCases[] = {
    {"YV12", "Invert()", "negate", 0},
    {"YUY2", "Invert()", "negate", 0},
    {"RGB32", "Invert()", "negate=components=r+g+b+a:negate_alpha=1", 0},
    {"RGB24", "Invert(\"G\")", "negate=components=g", 0},
    {"YV12", "Invert(\"vY\")", "negate=components=y+v", 0},
    {"YV12", "Greyscale()", "hue=s=0", 0},
    {"YUY2", "Greyscale()", "hue=s=0", 0},
    {"RGB32", "Greyscale()", "colorchannelmixer=.299:.587:.114:0:.299:.587:.114:0:.299:.587:.114:0",
     1},
    {"RGB24", "Greyscale(matrix=\"rec709\")",
     "colorchannelmixer=.2126:.7152:.0722:0:.2126:.7152:.0722:0:.2126:.7152:.0722:0", 1},
    {"YV12", "Levels(20, 1.5, 200, 10, 240)",
     "lutyuv=y='clip(floor(" LEVELS_CURVE(
         LEVELS_CORED) "*219/255+16+0.5),16,235)'"
                       ":u='clip(floor(128+(val-128)*230/180+0.5),16,240)'"
                       ":v='clip(floor(128+(val-128)*230/180+0.5),16,240)'",
     1},
    {"YUY2", "Levels(20, 1.5, 200, 10, 240, coring=false)",
     "lutyuv=y='clip(floor(" LEVELS_CURVE(
         "val") "+0.5),0,255)'"
                ":u='clip(floor(128+(val-128)*230/180+0.5),0,255)'"
                ":v='clip(floor(128+(val-128)*230/180+0.5),0,255)'",
     1},
    {"RGB32", "Levels(20, 1.5, 200, 10, 240)",
     "lutrgb=r='clip(floor(" LEVELS_CURVE("val") "+0.5),0,255)'"
                                                 ":g='clip(floor(" LEVELS_CURVE(
                                                     "val") "+0.5),0,255)'"
                                                            ":b='clip(floor(" LEVELS_CURVE(
                                                                "val") "+0.5),0,255)'",
     1},
    {"YV12", "Tweak(hue=30, sat=0.5, coring=false)", "hue=h=30:s=0.5", 1},
    {"YUY2", "Tweak(hue=-100, coring=false)", "hue=h=-100", 1},
    {"YV12", "Tweak(sat=0.6, coring=false)", "hue=s=0.6", 1},
    // eq centres the chroma on 127 and truncates: one or two below the rounded formula.
    {"YV12", "Tweak(sat=0.5, coring=false)", "eq=saturation=0.5", 2},
    {"YV12", "Tweak(bright=20, cont=1.3)",
     "lutyuv=y='clip(floor((val-16)*1.3+20+16+0.5),16,235)':u='clip(val,16,240)':v='clip(val,16,"
     "240)'",
     1},
    {"RGB32", "RGBAdjust(1.2, 0.5, 1, 0.8)",
     "lutrgb=r='clip(floor(val*1.2+0.5),0,255)':g='floor(val*0.5+0.5)':a='floor(val*0.8+0.5)'", 0},
};

TEST(Colour, MatchesFfmpegsFilters) {
  test::TempDir dir;
  auto env = test::NewMediaEnv();
  // The scripts call RawSource and the filters by name, so these must be registered before the
  // first one runs.
  host::RegisterBuiltins(*env);
  for (const FfmpegCase& c : kCases) {
    const host::PixelFormat& f = *host::FindPixelFormat(c.pixel_type);
    const std::string source = NoiseFrame(dir, f);
    const std::vector<uint8_t> ours =
        RawOf(*env, "RawSource(\"" + source + "\", " + std::to_string(kWidth) + ", " +
                        std::to_string(kHeight) + ", \"" + c.pixel_type + "\", 25)." + c.ours);
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    // The pixel format is the same going in and coming out, so the bytes line up with those of
    // RawOf without any reordering.
    const std::string out =
        test::Ffmpeg({"-f", "rawvideo", "-pix_fmt", f.ffmpeg_name, "-s", size, "-i", source, "-vf",
                      c.theirs, "-f", "rawvideo", "-pix_fmt", f.ffmpeg_name, "-"});
    // A fatal check, because the loop below indexes out by the size of ours.
    ASSERT_EQ(out.size(), ours.size()) << c.ours;
    // Only the worst byte is reported, so a broken filter gives one message per case instead of
    // thousands. The comparison is strict, so at keeps the first of equally bad bytes.
    int worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      // Going through uint8_t matters where char is signed: a byte of 240 would otherwise read as
      // -16 and differ by 256 from an equal one.
      const int d = std::abs(int(ours[i]) - int(uint8_t(out[i])));
      if (d > worst) worst = d, at = i;
    }
    // The offset tells the plane: in a YV12 case, bytes from 3072 on are chroma.
    EXPECT_LE(worst, c.tolerance) << c.pixel_type << " " << c.ours << " at byte " << at << ": "
                                  << int(ours[at]) << " against " << int(uint8_t(out[at]));
  }
}

// The first pixel's Y, U and V after a ColorYUV of a plain YV12 frame.
TEST(Colour, ColorYuvWorkedFigures) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  // Gain, contrast and gamma count in 256ths added to 1, while offsets are plain steps. So
  // gain_y=256 doubles 100 to 200, cont_u=256 doubles the distance from 128 (160 becomes 192), and
  // cont_v=-128 halves it (96 becomes 112).
  const struct {
    int yuv;  // $YYUUVV of the plain frame
    const char* args;
    int y, u, v;
  } kFigures[] = {
      {0x648080, "off_y=16", 116, 128, 128},
      {0x648080, "gain_y=256", 200, 128, 128},
      {0x64A060, "cont_u=256, cont_v=-128", 100, 192, 112},
      {0x40A060, "gamma_y=256", 128, 160, 96},  // 256 * (64/256)^(1/2)
      {0x108080, "levels=\"TV->PC\"", 0, 128, 128},
      {0xEBF010, "levels=\"TV->PC\"", 255, 255, 1},    // 128 -+ 127.5 rounds up
      {0x7E9070, "levels=\"TV->PC\"", 128, 146, 110},  // 110 * 255/219 = 128.08
      {0x00FF00, "levels=\"PC->TV\"", 16, 240, 16},
      {0xFA8080, "off_u=5, opt=\"coring\"", 235, 133, 128},
      {0x648080, "off_y=-300", 0, 128, 128},
  };
  for (const auto& f : kFigures) {
    // snprintf cuts off what does not fit, so a much longer args would need a larger buffer.
    char script[200];
    // The colour is padded to six digits, so that 0x00FF00 keeps its zero luma as $00FF00.
    snprintf(script, sizeof script,
             "BlankClip(length=1, width=16, height=16, pixel_type=\"YV12\", color_yuv=$%06X)."
             "ColorYUV(%s)",
             f.yuv, f.args);
    const std::vector<uint8_t> raw = RawOf(*env, script);
    EXPECT_EQ(int(raw[0]), f.y) << f.args;
    // U starts after the 16x16 luma plane, at byte 256; V follows the 8x8 U plane, 64 bytes later.
    // The frame is plain, so the first sample stands for its plane.
    EXPECT_EQ(int(raw[256]), f.u) << f.args;
    EXPECT_EQ(int(raw[256 + 64]), f.v) << f.args;
  }
}

// A still picture stays one: the same output frame for every frame number.
TEST(Colour, AStillIsWorkedOutOnce) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  PClip clip =
      host::RunScript(*env, "BlankClip(length=5, pixel_type=\"YV12\").Levels(0, 2, 255, 0, 255)",
                      "still.avs")
          .AsClip();
  // Compares frame addresses, not pixels. Both temporaries live until the comparison is done, so
  // equal addresses cannot come from a freed frame's memory being used again.
  EXPECT_EQ(clip->GetFrame(0, env.get()).get(), clip->GetFrame(4, env.get()).get());
}

TEST(Colour, Refusals) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  // Each pair is a script and the message it must give. Several values sit exactly on the limit:
  // equal input levels would make the divisor in the Levels formula zero, and gamma_y=-256 would
  // do the same to 1+gamma/256. A BlankClip without pixel_type is RGB32, which is why Tweak
  // refuses it.
  test::ExpectRefusals(
      *env,
      {
          {"BlankClip(pixel_type=\"YV12\").Invert(\"R\")",
           "Invert: a YV12 clip has no channel 'R' in \"R\"; its channels are YUV"},
          {"BlankClip(pixel_type=\"RGB24\").Invert(\"A\")",
           "Invert: a RGB24 clip has no channel 'A' in \"A\"; its channels are RGB"},
          {"BlankClip().Greyscale(matrix=\"rec2020\")",
           "Greyscale: matrix \"rec2020\" is not one of rec601, rec709, Average"},
          {"BlankClip().Levels(0, 0, 255, 0, 255)", "Levels: gamma must be more than 0, got 0"},
          {"BlankClip().Levels(50, 1, 50, 0, 255)",
           "Levels: input_low and input_high must differ, both are 50"},
          {"BlankClip(pixel_type=\"YV12\").RGBAdjust(1, 1, 1, 1)",
           "RGBAdjust: the clip is YV12; RGBAdjust works on RGB24 and RGB32 (ConvertToRGB32 "
           "first)"},
          {"BlankClip().RGBAdjust(r=-1)", "RGBAdjust: r must not be negative, got -1"},
          {"BlankClip().Tweak(sat=0.5)",
           "Tweak: the clip is RGB32; Tweak works on YUV (ConvertToYV12 or ConvertToYUY2 first)"},
          {"BlankClip(pixel_type=\"YUY2\").Tweak(sat=-1)",
           "Tweak: sat must not be negative, got -1"},
          {"BlankClip(pixel_type=\"YV12\").ColorYUV(levels=\"TV\")",
           "ColorYUV: levels \"TV\" is not one of \"TV->PC\", \"PC->TV\""},
          {"BlankClip(pixel_type=\"YV12\").ColorYUV(opt=\"more\")",
           "ColorYUV: opt \"more\" is not \"coring\""},
          {"BlankClip(pixel_type=\"YV12\").ColorYUV(gamma_y=-256)",
           "ColorYUV: gamma_y must be more than -256, got -256"},
      });
}

}  // namespace
}  // namespace qv
