// Overlay: one clip laid onto another with a blend mode, an opacity and an optional mask.
#include <strings.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "host/functions/frames.h"
#include "host/functions/functions.h"
#include "host/sources/sources.h"

namespace qv::host {
namespace {

enum class Mode {
  kBlend,
  kAdd,
  kSubtract,
  kMultiply,
  kChroma,
  kLuma,
  kLighten,
  kDarken,
  kSoftLight,
  kHardLight,
  kDifference,
  kExclusion,
  kCount
};

constexpr const char* kModeNames[] = {"Blend",     "Add",       "Subtract",   "Multiply",
                                      "Chroma",    "Luma",      "Lighten",    "Darken",
                                      "SoftLight", "HardLight", "Difference", "Exclusion"};
static_assert(sizeof(kModeNames) / sizeof(kModeNames[0]) == size_t(Mode::kCount),
              "one name a mode");

std::string ModeList() {
  std::string list;
  for (const char* name : kModeNames) list += std::string(list.empty() ? "" : ", ") + name;
  return list;
}

// What a mode makes of a base value b and an overlay value o, both on 0 .. 1 (black to
// white); the result is clipped later. Chroma and Luma work on whole pixels and leave
// each value as it is here.
double Formula(Mode mode, double b, double o) {
  switch (mode) {
    case Mode::kBlend: return o;
    case Mode::kAdd: return b + o;
    case Mode::kSubtract: return b - o;
    case Mode::kMultiply: return b * o;
    case Mode::kLighten: return std::max(b, o);
    case Mode::kDarken: return std::min(b, o);
    case Mode::kSoftLight: return (1 - 2 * o) * b * b + 2 * o * b;
    case Mode::kHardLight: return o < 0.5 ? 2 * b * o : 1 - 2 * (1 - b) * (1 - o);
    case Mode::kDifference: return std::fabs(b - o);
    case Mode::kExclusion: return b + o - 2 * b * o;
    case Mode::kChroma:
    case Mode::kLuma:
    case Mode::kCount: break;
  }
  return b;
}

// Whether a mode computes on R, G and B: on a YUV clip each pixel is taken to RGB and back.
bool ThroughRgb(Mode mode) {
  switch (mode) {
    case Mode::kAdd:
    case Mode::kSubtract:
    case Mode::kMultiply:
    case Mode::kSoftLight:
    case Mode::kHardLight:
    case Mode::kDifference:
    case Mode::kExclusion: return true;
    default: return false;
  }
}

// Whether the other modes on YUV take the overlay's chroma (or keep the clip's), by the two
// lumas: Lighten and Darken take the whole pixel whose luma is lighter or darker.
bool TakesChroma(Mode mode, int b, int o) {
  switch (mode) {
    case Mode::kBlend:
    case Mode::kChroma: return true;
    case Mode::kLighten: return o > b;
    case Mode::kDarken: return o < b;
    default: return false;
  }
}

// BT.601 between Y, U, V (0 .. 1 and -0.5 .. 0.5) and R, G, B (0 .. 1), unclipped.
struct Rgb {
  double r, g, b;
};
inline Rgb RgbOf(double y, double u, double v) {
  return {y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u};
}
inline void YuvOf(const Rgb& c, double* y, double* u, double* v) {
  *y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
  *u = (c.b - *y) / 1.772;
  *v = (c.r - *y) / 1.402;
}

int Clip255(int v) {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

// b moved towards f by weight w (0 .. 256).
inline BYTE Mix(int b, int f, int w) {
  return BYTE((b * (256 - w) + f * w + 128) >> 8);
}

// What a mode makes of each pair (clip, overlay) of 8-bit values, made once: the value
// (each of R, G, B for RGB; the luma for YUV, for the modes that do not go through RGB) and,
// for YUV, whether the chroma is the overlay's.
struct ModeTables {
  std::vector<BYTE> value, take_chroma;
};

ModeTables MakeTables(Mode mode, bool yuv) {
  ModeTables t;
  t.value.resize(65536);
  if (yuv) t.take_chroma.resize(65536);
  for (int b = 0; b < 256; ++b) {
    for (int o = 0; o < 256; ++o) {
      const size_t i = size_t(b) * 256 + o;
      if (mode == Mode::kLuma || mode == Mode::kChroma) {
        // RGB moves the clip's (Luma) or the overlay's (Chroma) pixel by the greys' difference.
        t.value[i] = BYTE((mode == Mode::kLuma) == yuv ? o : b);
      } else {
        t.value[i] = BYTE(Clip255(int(std::lround(255 * Formula(mode, b / 255.0, o / 255.0)))));
      }
      if (yuv) t.take_chroma[i] = TakesChroma(mode, b, o);
    }
  }
  return t;
}

// The brightness 0 .. 255 of an RGB pixel (BT.601 weights).
inline int Grey(const BYTE* bgr) {
  return (bgr[2] * 77 + bgr[1] * 150 + bgr[0] * 29 + 128) >> 8;
}

// Overlay(clip, overlay, x, y, mask, opacity, mode, greymask, output, ignore_conditional,
// pc_range): the overlay (already in the clip's pixel type) laid onto the clip at (x, y),
// each pixel weighted by opacity and, where a mask is given, by the mask's brightness (0
// keeps the clip, 255 shows the overlay) or, without greymask, each value by the mask's
// same value.
class Overlay final : public GenericVideoFilter {
 public:
  Overlay(PClip clip, PClip overlay, PClip mask, const PixelFormat& format, int x, int y,
          double opacity, Mode mode, bool greymask, bool full_range)
      : GenericVideoFilter(std::move(clip)),
        overlay_(std::move(overlay)),
        mask_(std::move(mask)),
        format_(format),
        x_(x),
        y_(y),
        opacity_(int(opacity * 256 + 0.5)),
        mode_(mode),
        greymask_(greymask),
        full_range_(full_range),
        tables_(MakeTables(mode, format.layout != Layout::kBgr)) {}

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame frame = child->GetFrame(n, env);
    const VideoInfo& ov = overlay_->GetVideoInfo();
    Area a;
    a.x0 = std::max(x_, 0);
    a.y0 = std::max(y_, 0);
    a.x1 = int(std::min<int64_t>(vi.width, int64_t(x_) + ov.width));
    a.y1 = int(std::min<int64_t>(vi.height, int64_t(y_) + ov.height));
    if (a.x0 >= a.x1 || a.y0 >= a.y1 || opacity_ == 0) return frame;
    a.w = a.x1 - a.x0;
    a.ow = ov.width;
    a.oh = ov.height;
    PVideoFrame top = overlay_->GetFrame(std::min(n, ov.num_frames - 1), env);
    PVideoFrame mask;
    if (mask_) mask = mask_->GetFrame(std::min(n, mask_->GetVideoInfo().num_frames - 1), env);
    env->MakeWritable(&frame);
    Weights(mask.get(), a);
    if (format_.layout == Layout::kBgr) {
      DrawRgb(frame.get(), *top, mask.get(), a);
    } else if (ThroughRgb(mode_)) {
      DrawYuvThroughRgb(frame.get(), *top, mask.get(), a);
    } else {
      DrawChroma(frame.get(), *top, mask.get(), a);
      DrawLuma(frame.get(), *top, a);
    }
    return frame;
  }

 private:
  // The overlap in the clip's pixels, [x0, x1) x [y0, y1), and the overlay's size.
  struct Area {
    int x0, y0, x1, y1, w;
    int ow, oh;
  };

  // Weight 0 .. 256 of a pixel of the clip (0 outside the overlap).
  int WeightAt(const Area& a, int x, int y) const {
    if (x < a.x0 || x >= a.x1 || y < a.y0 || y >= a.y1) return 0;
    return weights_[size_t(y - a.y0) * a.w + (x - a.x0)];
  }

  // A mask level 0 .. 255 as a weight 0 .. 256 with the opacity.
  int LevelWeight(int level) const { return (opacity_ * level + 127) / 255; }
  int LumaLevel(int y) const { return full_range_ ? y : Clip255(((y - 16) * 255 + 109) / 219); }

  // The weight of each pixel of the overlap: the opacity, times the mask's brightness.
  void Weights(const VideoFrame* mask, const Area& a) {
    const int h = a.y1 - a.y0;
    weights_.assign(size_t(a.w) * h, uint16_t(opacity_));
    if (!mask) return;
    const PixelFormat& mf = *PixelFormatOf(mask_->GetVideoInfo().pixel_type);
    for (int y = 0; y < h; ++y) {
      const BYTE* row = RowOf(*mask, mf, PLANAR_Y, y + a.y0 - y_);
      uint16_t* out = &weights_[size_t(y) * a.w];
      for (int x = 0; x < a.w; ++x) {
        const int mx = x + a.x0 - x_;
        const int level = mf.layout == Layout::kBgr ? Grey(row + mx * mf.bytes_per_pixel)
                                                    : LumaLevel(row[mx * mf.bytes_per_pixel]);
        out[x] = uint16_t(LevelWeight(level));
      }
    }
  }

  void DrawRgb(VideoFrame* frame, const VideoFrame& top, const VideoFrame* mask,
               const Area& a) const {
    const int bpp = format_.bytes_per_pixel;
    // Luma moves each of R, G, B by the luma difference; Chroma does the opposite.
    const int shift = mode_ == Mode::kLuma ? 1 : mode_ == Mode::kChroma ? -1 : 0;
    const BYTE* table = tables_.value.data();
    for (int y = a.y0; y < a.y1; ++y) {
      BYTE* out = WritableRowOf(*frame, format_, PLANAR_Y, y) + a.x0 * bpp;
      const BYTE* in = RowOf(top, format_, PLANAR_Y, y - y_) + (a.x0 - x_) * bpp;
      const BYTE* m = mask && !greymask_
                          ? RowOf(*mask, format_, PLANAR_Y, y - y_) + (a.x0 - x_) * bpp
                          : nullptr;
      const uint16_t* w = &weights_[size_t(y - a.y0) * a.w];
      for (int x = 0; x < a.w; ++x, out += bpp, in += bpp) {
        if (!m && w[x] == 0) continue;
        const int d = shift ? shift * (Grey(in) - Grey(out)) : 0;
        for (int c = 0; c < 3; ++c) {
          const int f = Clip255(table[out[c] * 256 + in[c]] + d);
          out[c] = Mix(out[c], f, m ? LevelWeight(m[x * bpp + c]) : w[x]);
        }
        if (bpp == 4) out[3] = Mix(out[3], in[3], m ? LevelWeight(m[x * bpp + 3]) : w[x]);
      }
    }
  }

  void DrawLuma(VideoFrame* frame, const VideoFrame& top, const Area& a) const {
    const int step = format_.layout == Layout::kYuy2 ? 2 : 1;
    const BYTE* table = tables_.value.data();
    for (int y = a.y0; y < a.y1; ++y) {
      BYTE* out = WritableRowOf(*frame, format_, PLANAR_Y, y) + a.x0 * step;
      const BYTE* in = RowOf(top, format_, PLANAR_Y, y - y_) + (a.x0 - x_) * step;
      const uint16_t* w = &weights_[size_t(y - a.y0) * a.w];
      for (int x = 0; x < a.w; ++x, out += step, in += step) {
        if (w[x]) *out = Mix(*out, table[*out * 256 + *in], w[x]);
      }
    }
  }

  // Where the chroma of pixel (x, y) of a frame in the clip's format is: U, and V at
  // V - U bytes further for YUY2 or on its own plane.
  const BYTE* ChromaAt(const VideoFrame& f, int plane, int x, int y) const {
    if (format_.layout == Layout::kYuy2) {
      return RowOf(f, format_, PLANAR_Y, y) + (x & ~1) * 2 + (plane == PLANAR_U ? 1 : 3);
    }
    return RowOf(f, format_, plane, y / 2) + x / 2;
  }
  int LumaAt(const VideoFrame& f, int x, int y) const {
    return RowOf(f, format_, PLANAR_Y, y)[format_.layout == Layout::kYuy2 ? x * 2 : x];
  }

  // Each chroma sample the overlap touches, before the luma changes (Lighten and Darken read
  // both lumas). Its weight is the mean of its pixels' (those outside the overlap count 0);
  // the overlay's chroma is the one of its pixel nearest the sample's first pixel.
  void DrawChroma(VideoFrame* frame, const VideoFrame& top, const VideoFrame* mask,
                  const Area& a) const {
    const int xs = 2, ys = format_.layout == Layout::kYuy2 ? 1 : 2;
    const int bx0 = a.x0 / xs * xs, by0 = a.y0 / ys * ys;
    const bool by_luma = mode_ == Mode::kLighten || mode_ == Mode::kDarken;
    for (int by = by0; by < a.y1; by += ys) {
      const int oy = std::clamp(by - y_, 0, a.oh - 1);
      for (int bx = bx0; bx < a.x1; bx += xs) {
        int weight = 0;
        for (int j = 0; j < ys; ++j)
          for (int i = 0; i < xs; ++i) weight += WeightAt(a, bx + i, by + j);
        weight = (weight + xs * ys / 2) / (xs * ys);
        const int ox = std::clamp(bx - x_, 0, a.ow - 1);
        if (weight == 0 && (greymask_ || !mask)) continue;
        bool take = mode_ == Mode::kBlend || mode_ == Mode::kChroma;
        if (by_luma) {
          int lb = 0, lo = 0;
          for (int j = 0; j < ys; ++j) {
            for (int i = 0; i < xs; ++i) {
              lb += LumaAt(*frame, bx + i, by + j);
              lo += LumaAt(top, std::clamp(bx + i - x_, 0, a.ow - 1),
                           std::clamp(by + j - y_, 0, a.oh - 1));
            }
          }
          take = tables_.take_chroma[size_t((lb + xs * ys / 2) / (xs * ys)) * 256 +
                                     size_t((lo + xs * ys / 2) / (xs * ys))];
        }
        for (int plane : {PLANAR_U, PLANAR_V}) {
          BYTE* out = const_cast<BYTE*>(ChromaAt(*frame, plane, bx, by));
          const int o = *ChromaAt(top, plane, ox, oy);
          int w = weight;
          // Without greymask the mask's own chroma weights the sample.
          if (mask && !greymask_) w = LevelWeight(*ChromaAt(*mask, plane, ox, oy));
          if (w == 0) continue;
          if (take) *out = Mix(*out, o, w);
        }
      }
    }
  }

  // The modes of R, G and B on YUV: each pixel of the overlap to RGB with the chroma of its
  // sample, the mode on each of R, G, B, back to YUV; the luma mixed pixel by pixel, each
  // chroma sample with the mean of its pixels' results and weights.
  void DrawYuvThroughRgb(VideoFrame* frame, const VideoFrame& top, const VideoFrame* mask,
                         const Area& a) const {
    const int xs = 2, ys = format_.layout == Layout::kYuy2 ? 1 : 2;
    const double black = full_range_ ? 0 : 16, luma_span = full_range_ ? 255 : 219,
                 chroma_span = full_range_ ? 255 : 224;
    const int step = format_.layout == Layout::kYuy2 ? 2 : 1;
    auto luma = [&](const VideoFrame& f, int x, int y) {
      return RowOf(f, format_, PLANAR_Y, y) + x * step;
    };
    for (int by = a.y0 / ys * ys; by < a.y1; by += ys) {
      for (int bx = a.x0 / xs * xs; bx < a.x1; bx += xs) {
        BYTE* out_u = const_cast<BYTE*>(ChromaAt(*frame, PLANAR_U, bx, by));
        BYTE* out_v = const_cast<BYTE*>(ChromaAt(*frame, PLANAR_V, bx, by));
        const double bu = (*out_u - 128) / chroma_span, bv = (*out_v - 128) / chroma_span;
        double sum_u = 0, sum_v = 0;
        int inside = 0, weight = 0;
        for (int j = 0; j < ys; ++j) {
          for (int i = 0; i < xs; ++i) {
            const int x = bx + i, y = by + j;
            weight += WeightAt(a, x, y);
            if (x < a.x0 || x >= a.x1 || y < a.y0 || y >= a.y1) continue;
            const int ox = x - x_, oy = y - y_;
            BYTE* out_y = const_cast<BYTE*>(luma(*frame, x, y));
            const Rgb b = RgbOf((*out_y - black) / luma_span, bu, bv);
            const Rgb o = RgbOf((*luma(top, ox, oy) - black) / luma_span,
                                (*ChromaAt(top, PLANAR_U, ox, oy) - 128) / chroma_span,
                                (*ChromaAt(top, PLANAR_V, ox, oy) - 128) / chroma_span);
            const Rgb f = {Formula(mode_, b.r, o.r), Formula(mode_, b.g, o.g),
                           Formula(mode_, b.b, o.b)};
            double fy, fu, fv;
            YuvOf(f, &fy, &fu, &fv);
            const int w = WeightAt(a, x, y);
            if (w) *out_y = Mix(*out_y, Clip255(int(std::lround(black + fy * luma_span))), w);
            sum_u += fu;
            sum_v += fv;
            ++inside;
          }
        }
        weight = (weight + xs * ys / 2) / (xs * ys);
        const int ox = std::clamp(bx - x_, 0, a.ow - 1), oy = std::clamp(by - y_, 0, a.oh - 1);
        const double fu = sum_u / inside, fv = sum_v / inside;
        const int targets[2] = {Clip255(int(std::lround(128 + fu * chroma_span))),
                                Clip255(int(std::lround(128 + fv * chroma_span)))};
        BYTE* outs[2] = {out_u, out_v};
        for (int c = 0; c < 2; ++c) {
          // Without greymask the mask's own chroma weights the sample.
          const int w = mask && !greymask_
                            ? LevelWeight(*ChromaAt(*mask, c ? PLANAR_V : PLANAR_U, ox, oy))
                            : weight;
          if (w) *outs[c] = Mix(*outs[c], targets[c], w);
        }
      }
    }
  }

  PClip overlay_, mask_;
  const PixelFormat& format_;
  int x_, y_;
  int opacity_;  // 0 .. 256
  Mode mode_;
  bool greymask_, full_range_;
  ModeTables tables_;
  static thread_local std::vector<uint16_t> weights_;
};

thread_local std::vector<uint16_t> Overlay::weights_;

// The clip converted to the pixel format `to` through ConvertTo..., with the matrix the
// range asks for.
PClip ConvertedTo(IScriptEnvironment* env, const char* what, PClip clip, const PixelFormat& to,
                  bool full_range) {
  const VideoInfo& vi = clip->GetVideoInfo();
  if (vi.pixel_type == to.pixel_type) return clip;
  const PixelFormat& from = VideoFormat(env, "Overlay", vi);
  if (!FitsSize(to, vi.width, vi.height)) {
    env->ThrowError("Overlay: the %s %s of %dx%d cannot become %s (it needs an even %s)", from.name,
                    what, vi.width, vi.height, to.name, EvenSides(to));
  }
  const std::string fn = std::string("ConvertTo") + to.name;
  if (!env->FunctionExists(fn.c_str())) {
    env->ThrowError("Overlay: the %s is %s, the clip %s, and there is no %s here to convert it",
                    what, from.name, to.name, fn.c_str());
  }
  const AVSValue args[2] = {clip, full_range ? "PC.601" : "Rec601"};
  return env->Invoke(fn.c_str(), AVSValue(args, 2)).AsClip();
}

AVSValue CreateOverlay(AVSValue args, void*, IScriptEnvironment* env) {
  PClip clip = args[0].AsClip(), overlay = args[1].AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  const PixelFormat& f = VideoFormat(env, "Overlay", vi);
  VideoFormat(env, "Overlay", overlay->GetVideoInfo());
  const int x = args[2].AsInt(0), y = args[3].AsInt(0);
  const double opacity = args[5].AsFloat(1.0);
  if (!(opacity >= 0 && opacity <= 1)) {
    env->ThrowError("Overlay: opacity must be from 0 to 1, got %g", opacity);
  }
  const char* mode_name = args[6].AsString("Blend");
  int mode = 0;
  while (mode < int(Mode::kCount) && strcasecmp(mode_name, kModeNames[mode]) != 0) ++mode;
  if (mode == int(Mode::kCount)) {
    env->ThrowError("Overlay: there is no mode \"%s\"; the modes are %s", mode_name,
                    ModeList().c_str());
  }
  const bool greymask = args[7].AsBool(true);
  const char* output = args[8].AsString("");
  const PixelFormat* out = *output ? FindPixelFormat(output) : &f;
  if (!out) {
    env->ThrowError("Overlay: output \"%s\" is not a pixel type; use one of %s", output,
                    PixelFormatNames());
  }
  // ignore_conditional (args[9]): there are no conditional variables to read, so either
  // value renders the same.
  const bool full_range = args[10].AsBool(false);
  if (overlay->GetVideoInfo().num_frames <= 0)
    env->ThrowError("Overlay: the overlay has no frames");
  overlay = ConvertedTo(env, "overlay", overlay, f, full_range);
  const VideoInfo& ov = overlay->GetVideoInfo();
  PClip mask;
  if (args[4].Defined()) {
    mask = args[4].AsClip();
    const VideoInfo& mi = mask->GetVideoInfo();
    VideoFormat(env, "Overlay", mi);
    if (mi.width != ov.width || mi.height != ov.height) {
      env->ThrowError("Overlay: the mask is %dx%d, the overlay %dx%d; they must agree", mi.width,
                      mi.height, ov.width, ov.height);
    }
    if (mi.num_frames <= 0) env->ThrowError("Overlay: the mask has no frames");
    if (!greymask) mask = ConvertedTo(env, "mask", mask, f, full_range);
  }
  PClip result =
      new Overlay(clip, overlay, mask, f, x, y, opacity, Mode(mode), greymask, full_range);
  return ConvertedTo(env, "result", result, *out, full_range);
}

}  // namespace

void RegisterOverlayFunctions(Environment& env) {
  env.AddFunction("Overlay",
                  "cc[x]i[y]i[mask]c[opacity]f[mode]s[greymask]b[output]s[ignore_conditional]b"
                  "[pc_range]b",
                  CreateOverlay, nullptr);
}

}  // namespace qv::host
