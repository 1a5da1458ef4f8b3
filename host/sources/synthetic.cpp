// BlankClip, ColorBars and TestClip: sources that draw their frames.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "host/core/limits.h"
#include "host/core/params.h"
#include "host/sources/sources.h"

namespace qv::host {
namespace {

// A picture of plain rectangles, drawn into new frames. As the keeper of a still clip's frame it
// draws the picture again for whoever makes that frame writable: writing the rectangles costs
// about half of what copying the frame does.
class StillPicture final : public FrameKeeper {
 public:
  StillPicture(const VideoInfo& vi, const PixelFormat& format, std::vector<ColorRect> rects)
      : vi_(vi), format_(format), rects_(std::move(rects)) {}

  PVideoFrame Draw(IScriptEnvironment* env) const {
    PVideoFrame frame = env->NewVideoFrame(vi_, 16);
    FillRects(format_, frame.get(), rects_.data(), rects_.size());
    return frame;
  }
  bool LetGo(const VideoFrame*) override { return false; }  // the clip's frame stays its own
  PVideoFrame Redraw(const VideoFrame*, IScriptEnvironment* env) override { return Draw(env); }

 private:
  const VideoInfo vi_;
  const PixelFormat& format_;
  const std::vector<ColorRect> rects_;
};

// A clip whose every frame is the same picture, drawn once.
class StillClip final : public SourceClip {
 public:
  StillClip(const VideoInfo& vi, const ClipColour& colour, const PixelFormat& format,
            std::vector<ColorRect> rects, double tone_hz, double tone_amplitude,
            IScriptEnvironment* env)
      : SourceClip(vi),
        picture_(std::make_shared<StillPicture>(vi, format, std::move(rects))),
        frame_(picture_->Draw(env)),
        tone_hz_(tone_hz),
        amplitude_(tone_amplitude) {
    SetFrameKeeper(frame_, picture_);
    SetColour(colour);
  }

 protected:
  PVideoFrame MakeFrame(int, IScriptEnvironment*) override { return frame_; }
  void ReadAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) override {
    if (tone_hz_ > 0) {
      ToneSamples(vi_, tone_hz_, amplitude_, buf, start, count);
    } else {
      FillSilence(vi_, buf, count);
    }
  }

 private:
  std::shared_ptr<StillPicture> picture_;
  PVideoFrame frame_;
  double tone_hz_, amplitude_;
};

// A rate or channel count of 0 means no audio; otherwise channels are limited.
void CheckAudio(const ArgReader& a, int rate, int channels) {
  if (rate < 0 || channels < 0) a.Fail("audio_rate and channels must not be negative");
  if (rate > 0 && channels > 0 && !ChannelsProblem(channels).empty()) {
    a.Fail(ChannelsProblem(channels));
  }
}

// The picture a source here has unless its arguments say otherwise: 640x480 of pixel_type,
// frames long.
void SetDefaultPicture(VideoInfo* vi, int pixel_type, int frames) {
  vi->width = 640;
  vi->height = 480;
  vi->pixel_type = pixel_type;
  vi->num_frames = frames;
}

// Where a source's picture and sound arguments stand in its signature; -1: it has none.
struct ArgPositions {
  int length, width, height, pixel_type;
  int audio_rate = -1, channels = -1, sample_type = -1;
};

// Reads the pixel type, length and size over the values vi holds (its defaults) and checks
// them.
const PixelFormat& ReadPicture(const ArgReader& a, const ArgPositions& at, VideoInfo* vi) {
  const PixelFormat* current = PixelFormatOf(vi->pixel_type);
  const PixelFormat& pixels = a.Pixels(at.pixel_type, current ? current->name : "RGB32");
  vi->pixel_type = pixels.pixel_type;
  if (at.length >= 0) vi->num_frames = a.Int(at.length, vi->num_frames);
  vi->width = a.Int(at.width, vi->width);
  vi->height = a.Int(at.height, vi->height);
  if (vi->num_frames < 1) {
    a.Fail("length must be at least 1, not " + std::to_string(vi->num_frames));
  }
  a.CheckSize(pixels, vi->width, vi->height);
  return pixels;
}

void SetAudio(VideoInfo* vi, int rate, int channels, const SampleFormat& samples) {
  if (rate <= 0 || channels <= 0) {
    vi->audio_samples_per_second = 0;
    vi->nchannels = 0;
    vi->sample_type = 0;
    vi->num_audio_samples = 0;
    return;
  }
  vi->audio_samples_per_second = rate;
  vi->nchannels = channels;
  vi->sample_type = samples.sample_type;
  vi->num_audio_samples = vi->AudioSamplesFromFrames(vi->num_frames);
}

// Reads the sound's rate, channels and sample type over the sound vi has (none: no sound, one
// channel, 16-bit samples) and sets it, for vi's length.
void ReadSound(const ArgReader& a, const ArgPositions& at, VideoInfo* vi) {
  const SampleFormat* current = SampleFormatOf(vi->sample_type);
  const SampleFormat& samples = a.Samples(at.sample_type, current ? current->name : "16bit");
  const int rate = a.Int(at.audio_rate, vi->HasAudio() ? vi->audio_samples_per_second : 0);
  const int channels = a.Int(at.channels, vi->HasAudio() ? vi->nchannels : 1);
  CheckAudio(a, rate, channels);
  SetAudio(vi, rate, channels, samples);
}

// BlankClip(clip, length=240, width=640, height=480, pixel_type="RGB32", fps=24,
//           fps_denominator=1, audio_rate=44100, channels=1, sample_type="16bit",
//           color=$000000, color_yuv, matrix)
constexpr Params kBlankClipParams{
    "c*[length]i[width]i[height]i[pixel_type]s[fps]f[fps_denominator]i[audio_rate]i[channels]i"
    "[sample_type]s[color]i[color_yuv]i[matrix]s",
    "clip length width height pixel_type fps fps_denominator audio_rate channels sample_type "
    "color color_yuv matrix"};
constexpr int kBlankClip = kBlankClipParams["clip"], kBlankFps = kBlankClipParams["fps"],
              kBlankFpsDen = kBlankClipParams["fps_denominator"],
              kBlankColor = kBlankClipParams["color"],
              kBlankColorYuv = kBlankClipParams["color_yuv"],
              kBlankMatrix = kBlankClipParams["matrix"];

AVSValue CreateBlankClip(AVSValue args, void*, IScriptEnvironment* env) {
  const ArgReader a("BlankClip", args, env);
  if (a[kBlankClip].ArraySize() > 1) a.Fail("takes at most one template clip");
  VideoInfo vi;
  SetDefaultPicture(&vi, CS_BGR32, 240);
  vi.SetFPS(24, 1);
  vi.audio_samples_per_second = 44100;
  vi.nchannels = 1;
  vi.sample_type = SAMPLE_INT16;
  const bool templated = a[kBlankClip].ArraySize() == 1;
  if (templated) {
    vi = a[kBlankClip][0].AsClip()->GetVideoInfo();
    vi.image_type = 0;
    if (!vi.HasVideo()) {  // an audio-only template gives its audio, the picture is default
      SetDefaultPicture(&vi, CS_BGR32, 240);
      vi.SetFPS(24, 1);
    }
  }
  constexpr ArgPositions at{kBlankClipParams["length"],     kBlankClipParams["width"],
                            kBlankClipParams["height"],     kBlankClipParams["pixel_type"],
                            kBlankClipParams["audio_rate"], kBlankClipParams["channels"],
                            kBlankClipParams["sample_type"]};
  const PixelFormat& pixels = ReadPicture(a, at, &vi);
  if (!templated || a.Given(kBlankFps) || a.Given(kBlankFpsDen)) {
    // A template's rate is kept for what is not given; a new fps alone means fps / 1.
    const bool keep = templated && !a.Given(kBlankFps);
    a.Rate(kBlankFps, kBlankFpsDen, keep ? double(vi.fps_numerator) : 24.0,
           keep ? int(vi.fps_denominator) : 1, &vi);
  }

  ReadSound(a, at, &vi);

  // A YUV template's colour is kept when no matrix is given.
  ClipColour colour = a.Colour(kBlankMatrix, vi);
  if (templated && !a.Given(kBlankMatrix) && !vi.IsRGB()) {
    PClip like = a[kBlankClip][0].AsClip();
    if (like->GetVideoInfo().HasVideo() && !like->GetVideoInfo().IsRGB()) colour = ColourOf(like);
  }
  // color_yuv gives an RGB clip its colour through the BT.601 inverse.
  const Color color = a.Given(kBlankColorYuv)
                          ? ColorFromYuv(uint32_t(a.Int(kBlankColorYuv, 0)))
                          : ColorFromRgb(uint32_t(a.Int(kBlankColor, 0)), colour);
  return new StillClip(vi, colour, pixels, {ColorRect{0, 0, vi.width, vi.height, color}}, 0, 0,
                       env);
}

// ColorBars(width=640, height=480, pixel_type="RGB32", matrix): SMPTE-style bars, a 440 Hz
// tone.
constexpr Params kColorBars{"[width]i[height]i[pixel_type]s[matrix]s",
                            "width height pixel_type matrix"};

AVSValue CreateColorBars(AVSValue args, void*, IScriptEnvironment* env) {
  const ArgReader a("ColorBars", args, env);
  VideoInfo vi;
  SetDefaultPicture(&vi, CS_BGR32, 17982);  // ten minutes
  constexpr ArgPositions at{-1, kColorBars["width"], kColorBars["height"],
                            kColorBars["pixel_type"]};
  const PixelFormat& pixels = ReadPicture(a, at, &vi);
  vi.SetFPS(30000, 1001);
  SetAudio(&vi, 48000, 2, *FindSampleFormat("16bit"));
  const ClipColour colour = a.Colour(kColorBars["matrix"], vi);

  const int w = vi.width, h = vi.height;
  std::vector<ColorRect> bars;
  auto bar = [&](int x0, int x1, int y0, int y1, uint32_t rgb) {
    bars.push_back({x0, y0, x1 - x0, y1 - y0, ColorFromRgb(0xFF000000u | rgb, colour)});
  };
  const int top = h * 2 / 3, middle = h * 3 / 4;
  // Seven bars at 75%, then the reversed blue row under them.
  const uint32_t upper[7] = {0xBFBFBF, 0xBFBF00, 0x00BFBF, 0x00BF00, 0xBF00BF, 0xBF0000, 0x0000BF};
  const uint32_t lower[7] = {0x0000BF, 0x131313, 0xBF00BF, 0x131313, 0x00BFBF, 0x131313, 0xBFBFBF};
  for (int i = 0; i < 7; ++i) {
    bar(w * i / 7, w * (i + 1) / 7, 0, top, upper[i]);
    bar(w * i / 7, w * (i + 1) / 7, top, middle, lower[i]);
  }
  // -I, white, +Q and black over the first five bar widths, then the three PLUGE steps
  // (below black, black, above black) and black.
  const int unit = w * 5 / 4 / 7;
  bar(0, unit, middle, h, 0x00214C);
  bar(unit, 2 * unit, middle, h, 0xFFFFFF);
  bar(2 * unit, 3 * unit, middle, h, 0x32006A);
  bar(3 * unit, w * 5 / 7, middle, h, 0x131313);
  const uint32_t pluge[3] = {0x090909, 0x131313, 0x1D1D1D};
  for (int i = 0; i < 3; ++i) {
    bar(w * 5 / 7 + w * i / 21, w * 5 / 7 + w * (i + 1) / 21, middle, h, pluge[i]);
  }
  // From where the steps end if they end short of it (rounded down at some widths), so that no
  // column is left unpainted.
  bar(std::min(w * 6 / 7, w * 5 / 7 + w * 3 / 21), w, middle, h, 0x131313);
  return new StillClip(vi, colour, pixels, std::move(bars), 440.0, 0.5, env);
}

// A 5x7 digit font, one row a byte, bit 4 the leftmost pixel.
constexpr uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// h in degrees, s and v from 0 to 1; returns $FFRRGGBB.
uint32_t Hsv(double h, double s, double v) {
  h = std::fmod(h, 360.0);
  if (h < 0) h += 360;
  const double c = v * s, x = c * (1 - std::fabs(std::fmod(h / 60, 2.0) - 1)), m = v - c;
  double r = 0, g = 0, b = 0;
  switch (int(h / 60)) {
    case 0: r = c, g = x; break;
    case 1: r = x, g = c; break;
    case 2: g = c, b = x; break;
    case 3: g = x, b = c; break;
    case 4: r = x, b = c; break;
    default: r = c, b = x; break;
  }
  auto byte = [&](double t) { return uint32_t(std::lround((t + m) * 255)); };
  return 0xFF000000u | byte(r) << 16 | byte(g) << 8 | byte(b);
}

// 1 at the ends of a period of p frames, 0 in its middle.
double Triangle(int n, int p) {
  return std::fabs(double(n % p) / (p / 2.0) - 1.0);
}

// A moving test picture: a background whose hue comes from the seed, a bar sweeping across, a
// bouncing ball, the frame number in large digits and a progress strip along the bottom; a
// tone whose pitch comes from the seed.
class TestClip final : public SourceClip {
 public:
  TestClip(const VideoInfo& vi, const ClipColour& colour, const PixelFormat& pixels, int seed)
      : SourceClip(vi),
        pixels_(pixels),
        ball_(ColorFromRgb(0xFFFFE040, colour)),
        box_(ColorFromRgb(0xFF101010, colour)),
        white_(ColorFromRgb(0xFFFFFFFF, colour)) {
    SetColour(colour);
    hue_ = std::fmod(200.0 + 137.508 * seed, 360.0);
    if (hue_ < 0) hue_ += 360;
    const int semitone = ((seed % 24) + 24) % 24 * 7 % 24;
    tone_hz_ = 261.6256 * std::pow(2.0, semitone / 12.0);
    int digits = 1;
    for (int last = vi.num_frames - 1; last >= 10; last /= 10) ++digits;
    digits_ = digits;
    // Every colour, worked out once.
    for (int y = 0; y < vi.height; y += 2) {
      bands_.push_back(ColorFromRgb(Hsv(hue_, 0.65, 0.60 - 0.25 * y / vi.height), colour));
    }
    bar_ = ColorFromRgb(Hsv(hue_ + 180, 0.35, 0.90), colour);
  }

 protected:
  PVideoFrame MakeFrame(int n, IScriptEnvironment* env) override {
    const int w = vi_.width, h = vi_.height;
    // The picture as rectangles, drawn in order a row at a time.
    thread_local std::vector<ColorRect> rects;
    rects.clear();
    auto rect = [&](int x, int y, int rw, int rh, const Color& color) {
      rects.push_back({x, y, rw, rh, color});
    };
    // Background: darker towards the bottom, in bands of two rows (whole chroma rows).
    for (int y = 0; y < h; y += 2) rect(0, y, w, 2, bands_[size_t(y / 2)]);
    // The bar crosses the frame every 60 frames.
    const int bar = std::max(2, w / 20) & ~1;
    rect((n % 60) * (w + bar) / 60 - bar, 0, bar, h, bar_);
    // The ball bounces between the edges.
    const int r = std::max(2, std::min(w, h) / 10);
    const int cx = r + int(Triangle(n, 90) * (w - 2 * r)),
              cy = r + int(Triangle(n, 56) * (h - 2 * r));
    for (int dy = -r; dy <= r; ++dy) {
      const int half = int(std::sqrt(double(r) * r - double(dy) * dy));
      rect(cx - half, cy + dy, 2 * half + 1, 1, ball_);
    }
    // The frame number, centred on a dark box; its digit size fits the last frame's number.
    int digits = 1;
    for (int v = n; v >= 10; v /= 10) ++digits;
    const int cell = std::max(1, std::min(h * 2 / 7 / 7, w * 3 / 5 / (digits_ * 6 - 1)));
    const int text_w = digits * 6 - 1;
    const int x0 = (w - text_w * cell) / 2, y0 = (h - 7 * cell) / 2;
    rect(x0 - cell, y0 - cell, (text_w + 2) * cell, 9 * cell, box_);
    int value = n;
    for (int d = digits - 1; d >= 0; --d, value /= 10) {
      const uint8_t* glyph = kDigits[value % 10];
      for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 5; ++col) {
          if (glyph[row] & (0x10 >> col)) {
            rect(x0 + (d * 6 + col) * cell, y0 + row * cell, cell, cell, white_);
          }
        }
      }
    }
    // How far through the clip this frame is.
    const int strip = std::max(2, h / 48) & ~1;
    rect(0, h - strip, int(int64_t(w) * (n + 1) / vi_.num_frames), strip, white_);
    PVideoFrame frame = env->NewVideoFrame(vi_, 16);
    FillRects(pixels_, frame.get(), rects.data(), rects.size());
    return frame;
  }

  void ReadAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) override {
    ToneSamples(vi_, tone_hz_, 0.3, buf, start, count);
  }

 private:
  const PixelFormat& pixels_;
  double hue_ = 0, tone_hz_ = 440;
  int digits_ = 1;
  std::vector<Color> bands_;  // the background of rows 2i and 2i + 1
  Color bar_;
  const Color ball_, box_, white_;
};

// TestClip(length=240, width=640, height=480, pixel_type="YV12", fps=25, fps_denominator=1,
//          seed=0, audio_rate=48000, channels=2, sample_type="16bit", matrix)
constexpr Params kTestClip{
    "[length]i[width]i[height]i[pixel_type]s[fps]f[fps_denominator]i[seed]i[audio_rate]i"
    "[channels]i[sample_type]s[matrix]s",
    "length width height pixel_type fps fps_denominator seed audio_rate channels sample_type "
    "matrix"};

AVSValue CreateTestClip(AVSValue args, void*, IScriptEnvironment* env) {
  const ArgReader a("TestClip", args, env);
  VideoInfo vi;
  SetDefaultPicture(&vi, CS_YV12, 240);
  vi.audio_samples_per_second = 48000;
  vi.nchannels = 2;
  vi.sample_type = SAMPLE_INT16;
  constexpr ArgPositions at{kTestClip["length"],     kTestClip["width"],      kTestClip["height"],
                            kTestClip["pixel_type"], kTestClip["audio_rate"], kTestClip["channels"],
                            kTestClip["sample_type"]};
  constexpr int fps = kTestClip["fps"], fps_denominator = kTestClip["fps_denominator"];
  constexpr int matrix = kTestClip["matrix"], seed = kTestClip["seed"];
  const PixelFormat& pixels = ReadPicture(a, at, &vi);
  a.Rate(fps, fps_denominator, 25.0, 1, &vi);
  ReadSound(a, at, &vi);
  return new TestClip(vi, a.Colour(matrix, vi), pixels, a.Int(seed, 0));
}

}  // namespace

void RegisterSyntheticSources(Environment& env) {
  env.AddFunction("BlankClip", kBlankClipParams.signature(), CreateBlankClip, nullptr);
  env.AddFunction("ColorBars", kColorBars.signature(), CreateColorBars, nullptr);
  env.AddFunction("TestClip", kTestClip.signature(), CreateTestClip, nullptr);
}

}  // namespace qv::host
