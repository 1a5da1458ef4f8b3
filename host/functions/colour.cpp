// Colour correction: Invert, Greyscale, Levels, Tweak, ColorYUV, RGBAdjust. Each works out a
// table of 256 values a channel once (Tweak's hue and saturation one of the 65536 chroma pairs)
// and runs every frame through it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/core/frames.h"
#include "host/core/params.h"
#include "host/functions/channels.h"
#include "host/functions/functions.h"

namespace qv::host {
namespace {

using Table = std::array<uint8_t, 256>;

// Rounds halves up and holds the result to lo..hi before narrowing, so a value out of range cannot
// wrap round: 127.5 gives 128, -3.2 gives 0 and 300 gives 255.
uint8_t Clamped(double v, int lo = 0, int hi = 255) {
  return uint8_t(std::clamp(std::floor(v + 0.5), double(lo), double(hi)));
}

Table Identity() {
  Table t;
  for (int i = 0; i < 256; ++i) t[size_t(i)] = uint8_t(i);
  return t;
}

// A filter whose frame is its input frame's values made anew, one frame for each input frame (a
// still picture is worked out once).
class ValueFilter : public GenericVideoFilter {
 public:
  // The format is kept by reference and must outlive the filter. The channels are looked up once
  // here, and derived constructors may rely on channels_ and count_ being set.
  ValueFilter(PClip clip, const PixelFormat& format)
      : GenericVideoFilter(std::move(clip)), format_(format) {
    count_ = ChannelsOf(format, channels_);
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return memo_.Get(child->GetFrame(n, env), [&](const PVideoFrame& src) {
      // The source is only read. Make has to write every sample of the new frame, as nothing here
      // copies the source into it first; a channel left alone still has to go through an identity
      // table.
      PVideoFrame dst = env->NewVideoFrame(vi);
      Make(*src, *dst);
      return dst;
    });
  }

 protected:
  virtual void Make(const VideoFrame& src, VideoFrame& dst) const = 0;
  // Runs channel i of src through table into dst.
  void Map(const VideoFrame& src, VideoFrame& dst, int i, const Table& table) const {
    // Both views are built from the same format_, vi and channel, so the step and size of one hold
    // for the other. The pitches may differ, which is why each row pointer comes from its own
    // view.
    const ChannelView in = ViewOf(src, format_, vi, channels_[i]);
    const WritableChannelView out = WritableViewOf(dst, format_, vi, channels_[i]);
    const int step = in.step, w = in.width;
    for (int y = 0; y < in.height; ++y) {
      const uint8_t* s = in.Row(y);
      uint8_t* d = out.Row(y);
      for (int x = 0; x < w; ++x) d[x * step] = table[s[x * step]];
    }
  }

  const PixelFormat& format_;
  Channel channels_[4];
  int count_ = 0;

 private:
  StillMemo memo_;
};

// Every channel through a table of its own.
class TableFilter final : public ValueFilter {
 public:
  TableFilter(PClip clip, const PixelFormat& format, const std::vector<Table>& by_kind)
      : ValueFilter(std::move(clip), format) {
    // Goes from tables by ChannelKind to tables by place in storage, the order Map takes. For
    // RGB24, tables_[0] is the blue one; kinds the format lacks are dropped, so callers may fill
    // in more than the clip has.
    for (int i = 0; i < count_; ++i) tables_[i] = by_kind[size_t(channels_[i].kind)];
  }

 private:
  void Make(const VideoFrame& src, VideoFrame& dst) const override {
    for (int i = 0; i < count_; ++i) Map(src, dst, i, tables_[i]);
  }
  Table tables_[4];
};

// One table for each ChannelKind, all the identity.
std::vector<Table> Identities() {
  // 7 is the number of ChannelKind values, which Of uses as indexes: a new kind needs a larger
  // count here.
  return std::vector<Table>(7, Identity());
}
Table& Of(std::vector<Table>& tables, ChannelKind k) {
  return tables[size_t(k)];
}

// ---- Invert ----------------------------------------------------------------------------------

constexpr Params kInvert{"c[channels]s", "clip channels"};

AVSValue CreateInvert(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kInvert> a(args);
  PClip clip = a.Get<kInvert["clip"]>().AsClip();
  const PixelFormat& f = VideoFormat(env, "Invert", clip->GetVideoInfo());
  const bool rgb = f.rgb;
  // Serves both as the default and as the list of letters allowed, so an RGB32 clip has its alpha
  // inverted too unless channels says otherwise.
  const std::string all = rgb ? (f.alpha ? "RGBA" : "RGB") : "YUV";
  const std::string channels = a.Get<kInvert["channels"]>().AsString(all.c_str());
  std::vector<Table> tables = Identities();
  Table inverse;
  for (int i = 0; i < 256; ++i) inverse[size_t(i)] = uint8_t(255 - i);
  for (char c : channels) {
    // Letters match in either case. The cast matters because toupper is undefined for a negative
    // char other than EOF.
    const size_t at = all.find(char(std::toupper(static_cast<unsigned char>(c))));
    if (at == std::string::npos) {
      env->ThrowError("Invert: a %s clip has no channel '%c' in \"%s\"; its channels are %s",
                      f.name, c, channels.c_str(), all.c_str());
    }
    const char k = all[at];
    const ChannelKind kind = k == 'R'   ? ChannelKind::kR
                             : k == 'G' ? ChannelKind::kG
                             : k == 'B' ? ChannelKind::kB
                             : k == 'A' ? ChannelKind::kA
                             : k == 'Y' ? ChannelKind::kY
                             : k == 'U' ? ChannelKind::kU
                                        : ChannelKind::kV;
    // The table is replaced, not applied on top of the last one, so a letter given twice still
    // inverts once.
    Of(tables, kind) = inverse;
  }
  return new TableFilter(clip, f, tables);
}

// ---- Greyscale -------------------------------------------------------------------------------

// RGB: every colour channel becomes the pixel's luma by the matrix's weights; alpha is kept.
class GreyRgb final : public ValueFilter {
 public:
  GreyRgb(PClip clip, const PixelFormat& format, double wr, double wg, double wb)
      : ValueFilter(std::move(clip), format) {
    // In 1/32768ths: the weights of a sum rounded once.
    kr_ = int(std::lround(wr * 32768)), kg_ = int(std::lround(wg * 32768));
    kb_ = int(std::lround(wb * 32768));
  }

 private:
  void Make(const VideoFrame& src, VideoFrame& dst) const override {
    const int n = format_.bytes_per_pixel;
    for (int y = 0; y < vi.height; ++y) {
      const uint8_t* s = RowOf(src, format_, PLANAR_Y, y);
      uint8_t* d = WritableRowOf(dst, format_, PLANAR_Y, y);
      for (int x = 0; x < vi.width; ++x, s += n, d += n) {
        // The bytes lie B, G, R. Adding 16384, half of 32768, makes the shift round to nearest:
        // pure red in rec601 is 255 * 9798 + 16384 = 2514874, which shifts down to 76.
        const int l = (kb_ * s[0] + kg_ * s[1] + kr_ * s[2] + 16384) >> 15;
        // The cap keeps weights that add up to slightly more than one from ever wrapping a bright
        // pixel to black.
        d[0] = d[1] = d[2] = uint8_t(std::min(l, 255));
        if (n == 4) d[3] = s[3];
      }
    }
  }
  int kr_, kg_, kb_;
};

constexpr Params kGreyscale{"c[matrix]s", "clip matrix"};

AVSValue CreateGreyscale(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kGreyscale> a(args);
  PClip clip = a.Get<kGreyscale["clip"]>().AsClip();
  const PixelFormat& f = VideoFormat(env, "Greyscale", clip->GetVideoInfo());
  const std::string matrix = a.Get<kGreyscale["matrix"]>().AsString("rec601");
  struct Weights {
    const char* name;
    double r, g, b;
  };
  // Each row adds up to 1, so a pixel that is already grey keeps its value.
  constexpr Weights kMatrices[] = {{"rec601", 0.299, 0.587, 0.114},
                                   {"rec709", 0.2126, 0.7152, 0.0722},
                                   {"Average", 1 / 3.0, 1 / 3.0, 1 / 3.0}};
  const Weights* w = nullptr;
  for (const Weights& m : kMatrices) {
    if (strcasecmp(m.name, matrix.c_str()) == 0) w = &m;
  }
  if (!w) {
    env->ThrowError("Greyscale: matrix \"%s\" is not one of rec601, rec709, Average",
                    matrix.c_str());
  }
  if (f.rgb) return new GreyRgb(clip, f, w->r, w->g, w->b);
  std::vector<Table> tables = Identities();
  // YUV holds its luma already, so the matrix plays no part beyond having its name checked: Y
  // passes unchanged and both chroma channels become 128, which is no colour.
  Of(tables, ChannelKind::kU).fill(128);
  Of(tables, ChannelKind::kV).fill(128);
  return new TableFilter(clip, f, tables);
}

// ---- Levels ----------------------------------------------------------------------------------

constexpr Params kLevels{"cfffff[coring]b",
                         "clip input_low gamma input_high output_low output_high coring"};

AVSValue CreateLevels(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kLevels> a(args);
  PClip clip = a.Get<kLevels["clip"]>().AsClip();
  const PixelFormat& f = VideoFormat(env, "Levels", clip->GetVideoInfo());
  const double in_low = a.Get<kLevels["input_low"]>().AsFloat();
  const double gamma = a.Get<kLevels["gamma"]>().AsFloat();
  const double in_high = a.Get<kLevels["input_high"]>().AsFloat();
  const double out_low = a.Get<kLevels["output_low"]>().AsFloat();
  const double out_high = a.Get<kLevels["output_high"]>().AsFloat();
  const bool coring = a.Get<kLevels["coring"]>().AsBool(true);
  // Written as a negation so that a NaN is refused as well; the curve divides by gamma.
  if (!(gamma > 0)) env->ThrowError("Levels: gamma must be more than 0, got %g", gamma);
  // The difference of the two is a divisor in both the curve and the chroma scale. input_low above
  // input_high is allowed and turns the curve round.
  if (in_low == in_high) {
    env->ThrowError("Levels: input_low and input_high must differ, both are %g", in_low);
  }
  auto curve = [&](double v) {
    // Inputs beyond the two ends take the output of the nearer end, and pow never sees a negative
    // base. With input 0 to 255, gamma 1 and output 16 to 235, v = 128 gives 125.9, stored as 126.
    const double t = std::clamp((v - in_low) / (in_high - in_low), 0.0, 1.0);
    return out_low + (out_high - out_low) * std::pow(t, 1 / gamma);
  };
  std::vector<Table> tables = Identities();
  Table colour, luma, chroma;
  const bool yuv = !f.rgb;
  for (int i = 0; i < 256; ++i) {
    colour[size_t(i)] = Clamped(curve(i));
    if (yuv && coring) {
      // The luma's 16..235 is taken as 0..255, and the result brought back into 16..235.
      const double v = (std::clamp(i, 16, 235) - 16) * 255.0 / 219.0;
      // With input and output both 0 to 255 and gamma 2, luma 126 is stretched to 128.1, the curve
      // lifts it to 180.7, and scaling back gives 171.
      luma[size_t(i)] = Clamped(curve(v) * 219.0 / 255.0 + 16, 16, 235);
    } else {
      luma[size_t(i)] = colour[size_t(i)];
    }
    // Chroma is scaled about 128 by the ratio of the output range to the input range, without
    // gamma, so grey stays grey. Input 0 to 255 and output 64 to 191 take 200 to 163.9, stored as
    // 164.
    const double c = 128 + (i - 128) * (out_high - out_low) / (in_high - in_low);
    chroma[size_t(i)] = coring ? Clamped(c, 16, 240) : Clamped(c);
  }
  if (yuv) {
    Of(tables, ChannelKind::kY) = luma;
    Of(tables, ChannelKind::kU) = chroma;
    Of(tables, ChannelKind::kV) = chroma;
  } else {
    // Alpha is not in the list and keeps its identity table.
    for (ChannelKind k : {ChannelKind::kR, ChannelKind::kG, ChannelKind::kB}) {
      Of(tables, k) = colour;
    }
  }
  return new TableFilter(clip, f, tables);
}

// ---- RGBAdjust -------------------------------------------------------------------------------

constexpr Params kRGBAdjust{"c[r]f[g]f[b]f[a]f", "clip r g b a"};

AVSValue CreateRGBAdjust(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kRGBAdjust> a(args);
  PClip clip = a.Get<kRGBAdjust["clip"]>().AsClip();
  const PixelFormat& f = VideoFormat(env, "RGBAdjust", clip->GetVideoInfo());
  if (!f.rgb) {
    env->ThrowError(
        "RGBAdjust: the clip is %s; RGBAdjust works on RGB24 and RGB32 "
        "(ConvertToRGB32 first)",
        f.name);
  }
  std::vector<Table> tables = Identities();
  const ChannelKind kinds[] = {ChannelKind::kR, ChannelKind::kG, ChannelKind::kB, ChannelKind::kA};
  const char* names[] = {"r", "g", "b", "a"};
  const AVSValue* factors[] = {&a.Get<kRGBAdjust["r"]>(), &a.Get<kRGBAdjust["g"]>(),
                               &a.Get<kRGBAdjust["b"]>(), &a.Get<kRGBAdjust["a"]>()};
  // All four tables are filled even for RGB24, where no channel picks up the alpha one. A factor
  // left out is 1, which gives the identity; 200 at a factor of 1.5 would be 300 and is held to
  // 255.
  for (int c = 0; c < 4; ++c) {
    const double factor = factors[c]->AsFloat(1.0);
    if (factor < 0) env->ThrowError("RGBAdjust: %s must not be negative, got %g", names[c], factor);
    for (int i = 0; i < 256; ++i) Of(tables, kinds[c])[size_t(i)] = Clamped(i * factor);
  }
  return new TableFilter(clip, f, tables);
}

// ---- Tweak -----------------------------------------------------------------------------------

const PixelFormat& YuvFormat(IScriptEnvironment* env, const char* fn, const VideoInfo& vi) {
  const PixelFormat& f = VideoFormat(env, fn, vi);
  if (f.rgb) {
    env->ThrowError("%s: the clip is %s; %s works on YUV (ConvertToYV12 or ConvertToYUY2 first)",
                    fn, f.name, fn);
  }
  return f;
}

// The luma through a table, the chroma pairs through a table of all 65536 of them.
class TweakFilter final : public ValueFilter {
 public:
  TweakFilter(PClip clip, const PixelFormat& format, const Table& luma, double hue, double sat,
              bool coring)
      : ValueFilter(std::move(clip), format), luma_(luma), pairs_(65536) {
    // Hue is in degrees. c and s together turn the chroma point about the centre and scale its
    // distance from it by sat.
    const double h = hue * M_PI / 180, c = std::cos(h) * sat, s = std::sin(h) * sat;
    const int lo = coring ? 16 : 0, hi = coring ? 240 : 255;
    for (int u = 0; u < 256; ++u) {
      for (int v = 0; v < 256; ++v) {
        const double du = u - 128, dv = v - 128;
        // The pair (128, 128) stays where it is, so greys take on no tint. A hue of 90 at sat 1
        // takes U 228, V 128 to U 128, V 228; a sat of 0 sends every pair to the centre.
        pairs_[size_t(u * 256 + v)] = {Clamped(128 + du * c - dv * s, lo, hi),
                                       Clamped(128 + dv * c + du * s, lo, hi)};
      }
    }
  }

 private:
  void Make(const VideoFrame& src, VideoFrame& dst) const override {
    Map(src, dst, 0, luma_);
    const ChannelView iu = ViewOf(src, format_, vi, channels_[1]);
    const ChannelView iv = ViewOf(src, format_, vi, channels_[2]);
    const WritableChannelView ou = WritableViewOf(dst, format_, vi, channels_[1]);
    const WritableChannelView ov = WritableViewOf(dst, format_, vi, channels_[2]);
    // U and V have the same step and size in each YUV layout (4 bytes apart in YUY2, 1 in planar),
    // so one set of loop bounds does for both.
    const int step = iu.step;
    for (int y = 0; y < iu.height; ++y) {
      const uint8_t *su = iu.Row(y), *sv = iv.Row(y);
      uint8_t *du = ou.Row(y), *dv = ov.Row(y);
      for (int x = 0; x < iu.width; ++x) {
        // The index must be put together as in the constructor, U times 256 plus V. Both results
        // come from one lookup because each depends on both inputs.
        const std::array<uint8_t, 2>& p = pairs_[size_t(su[x * step] * 256 + sv[x * step])];
        du[x * step] = p[0];
        dv[x * step] = p[1];
      }
    }
  }
  Table luma_;
  std::vector<std::array<uint8_t, 2>> pairs_;
};

constexpr Params kTweak{"c[hue]f[sat]f[bright]f[cont]f[coring]b",
                        "clip hue sat bright cont coring"};

AVSValue CreateTweak(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kTweak> a(args);
  PClip clip = a.Get<kTweak["clip"]>().AsClip();
  const PixelFormat& f = YuvFormat(env, "Tweak", clip->GetVideoInfo());
  const double hue = a.Get<kTweak["hue"]>().AsFloat(0), sat = a.Get<kTweak["sat"]>().AsFloat(1);
  const double bright = a.Get<kTweak["bright"]>().AsFloat(0);
  const double cont = a.Get<kTweak["cont"]>().AsFloat(1);
  const bool coring = a.Get<kTweak["coring"]>().AsBool(true);
  if (sat < 0) env->ThrowError("Tweak: sat must not be negative, got %g", sat);
  Table luma;
  for (int i = 0; i < 256; ++i) {
    // Contrast pivots on 16, video black, so black stays put until bright is added: at cont 1.5,
    // 116 becomes 166 while 16 remains 16.
    const double y = (i - 16) * cont + bright + 16;
    luma[size_t(i)] = coring ? Clamped(y, 16, 235) : Clamped(y);
  }
  return new TweakFilter(clip, f, luma, hue, sat, coring);
}

// ---- ColorYUV --------------------------------------------------------------------------------

constexpr Params kColorYUV{
    "c[gain_y]f[off_y]f[gamma_y]f[cont_y]f[gain_u]f[off_u]f[gamma_u]f[cont_u]f[gain_v]f[off_v]f"
    "[gamma_v]f[cont_v]f[levels]s[opt]s",
    "clip gain_y off_y gamma_y cont_y gain_u off_u gamma_u cont_u gain_v off_v gamma_v cont_v "
    "levels opt"};

AVSValue CreateColorYUV(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kColorYUV> a(args);
  PClip clip = a.Get<kColorYUV["clip"]>().AsClip();
  const PixelFormat& f = YuvFormat(env, "ColorYUV", clip->GetVideoInfo());
  const std::string levels = a.Get<kColorYUV["levels"]>().AsString("");
  const std::string opt = a.Get<kColorYUV["opt"]>().AsString("");
  enum { kNone, kTvToPc, kPcToTv } range = kNone;
  // The names match in any case, and anything else that is not empty stops the script instead of
  // being passed over.
  if (strcasecmp(levels.c_str(), "TV->PC") == 0) {
    range = kTvToPc;
  } else if (strcasecmp(levels.c_str(), "PC->TV") == 0) {
    range = kPcToTv;
  } else if (!levels.empty()) {
    env->ThrowError("ColorYUV: levels \"%s\" is not one of \"TV->PC\", \"PC->TV\"", levels.c_str());
  }
  const bool coring = strcasecmp(opt.c_str(), "coring") == 0;
  if (!coring && !opt.empty()) {
    env->ThrowError("ColorYUV: opt \"%s\" is not \"coring\"", opt.c_str());
  }
  std::vector<Table> tables = Identities();
  const ChannelKind kinds[] = {ChannelKind::kY, ChannelKind::kU, ChannelKind::kV};
  // Each channel's gain, off, gamma and cont.
  const AVSValue* given[3][4] = {{&a.Get<kColorYUV["gain_y"]>(), &a.Get<kColorYUV["off_y"]>(),
                                  &a.Get<kColorYUV["gamma_y"]>(), &a.Get<kColorYUV["cont_y"]>()},
                                 {&a.Get<kColorYUV["gain_u"]>(), &a.Get<kColorYUV["off_u"]>(),
                                  &a.Get<kColorYUV["gamma_u"]>(), &a.Get<kColorYUV["cont_u"]>()},
                                 {&a.Get<kColorYUV["gain_v"]>(), &a.Get<kColorYUV["off_v"]>(),
                                  &a.Get<kColorYUV["gamma_v"]>(), &a.Get<kColorYUV["cont_v"]>()}};
  // Each table value goes through gain, contrast, offset, gamma and range conversion in that
  // order. Nothing is rounded between steps, and values may leave 0 to 255 on the way; changing
  // the order changes the picture.
  for (int c = 0; c < 3; ++c) {
    const double gain = given[c][0]->AsFloat(0), off = given[c][1]->AsFloat(0);
    const double gamma = given[c][2]->AsFloat(0), cont = given[c][3]->AsFloat(0);
    const bool luma = c == 0;
    // The exponent below is 256 / (256 + gamma): at -256 it would divide by zero, and beyond that
    // it would be negative.
    if (luma && gamma <= -256) {
      env->ThrowError("ColorYUV: gamma_y must be more than -256, got %g", gamma);
    }
    const double centre = luma ? 16 : 128;
    const double scale = luma ? 255.0 / 219.0 : 255.0 / 224.0;
    for (int i = 0; i < 256; ++i) {
      // Gain and cont count in 256ths added to one, so 0 changes nothing: a gain of 64 multiplies
      // by 1.25 and takes 100 to 125. A cont of 256 then doubles the distance from 128, giving
      // 122.
      double v = i * (256 + gain) / 256;
      v = (v - 128) * (256 + cont) / 256 + 128;
      v += off;
      // The clamp is needed since earlier steps can make v negative, where pow with a fraction
      // gives NaN. A gamma of 256 makes the exponent one half, so 64 becomes 128.
      if (luma && gamma != 0)
        v = 256 * std::pow(std::clamp(v, 0.0, 255.0) / 256, 256 / (256 + gamma));
      // Luma 16 and 235 land on 0 and 255. Chroma is stretched about 128 by 255/224.
      if (range == kTvToPc) v = luma ? (v - 16) * scale : (v - 128) * scale + 128;
      // The way back: luma 255 becomes 219 + 16 = 235, and chroma 0 and 255 become 15.6 and 239.6,
      // stored as 16 and 240.
      if (range == kPcToTv) v = luma ? v / scale + centre : (v - 128) / scale + 128;
      // Rounding happens here, once. Coring then holds luma to 16..235 and chroma to 16..240.
      Of(tables, kinds[c])[size_t(i)] = coring ? Clamped(v, 16, luma ? 235 : 240) : Clamped(v);
    }
  }
  return new TableFilter(clip, f, tables);
}

}  // namespace

void RegisterColourFunctions(Environment& env) {
  env.AddFunction("Invert", kInvert.signature(), CreateInvert, nullptr);
  env.AddFunction("Greyscale", kGreyscale.signature(), CreateGreyscale, nullptr);
  // Both spellings share one creator, so its errors say Greyscale whichever was called.
  env.AddFunction("Grayscale", kGreyscale.signature(), CreateGreyscale, nullptr);
  env.AddFunction("Levels", kLevels.signature(), CreateLevels, nullptr);
  env.AddFunction("RGBAdjust", kRGBAdjust.signature(), CreateRGBAdjust, nullptr);
  env.AddFunction("Tweak", kTweak.signature(), CreateTweak, nullptr);
  env.AddFunction("ColorYUV", kColorYUV.signature(), CreateColorYUV, nullptr);
}

}  // namespace qv::host
