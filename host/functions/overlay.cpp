// Overlay: one clip laid onto another with a blend mode, an opacity and an optional mask; and
// ShowAlpha, which makes an RGB32 clip's alpha such a mask.
#include <strings.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/core/colour.h"
#include "host/core/frames.h"
#include "host/core/params.h"
#include "host/functions/functions.h"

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

// A YUV matrix between Y, U, V (0 .. 1 and -0.5 .. 0.5) and R, G, B (0 .. 1), unclipped.
struct Rgb {
  double r, g, b;
};
struct Matrix {
  double kr = 0.299, kg = 0.587, kb = 0.114;  // BT.601
  double rv = 1.402, gu = 0.344136, gv = 0.714136, bu = 1.772;
};
// The matrix of a clip's colour: BT.601 (also for RGB clips and matrices it has no weights
// for), BT.709 or BT.2020.
Matrix MatrixOf(const ClipColour& c) {
  Matrix m;
  if (c.matrix != colour::kBt709 && c.matrix != colour::kBt2020 && c.matrix != colour::kBt2020c) {
    return m;
  }
  m.kr = c.matrix == colour::kBt709 ? 0.2126 : 0.2627;
  m.kb = c.matrix == colour::kBt709 ? 0.0722 : 0.0593;
  m.kg = 1 - m.kr - m.kb;
  m.rv = 2 * (1 - m.kr);
  m.bu = 2 * (1 - m.kb);
  m.gu = m.bu * m.kb / m.kg;
  m.gv = m.rv * m.kr / m.kg;
  return m;
}
inline Rgb RgbOf(const Matrix& m, double y, double u, double v) {
  return {y + m.rv * v, y - m.gu * u - m.gv * v, y + m.bu * u};
}
inline void YuvOf(const Matrix& m, const Rgb& c, double* y, double* u, double* v) {
  *y = m.kr * c.r + m.kg * c.g + m.kb * c.b;
  *u = (c.b - *y) / m.bu;
  *v = (c.r - *y) / m.rv;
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
          double opacity, Mode mode, bool greymask, bool full_range, const Matrix& matrix)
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
        matrix_(matrix),
        tables_(MakeTables(mode, !format.rgb)) {}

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
    if (format_.rgb) {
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
        const int level =
            mf.rgb ? Grey(row + mx * mf.bytes_per_pixel) : LumaLevel(row[mx * mf.bytes_per_pixel]);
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
    const int step = LumaStep();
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

  // The chroma of display row y of a YUV frame in the clip's format: U and V of the first
  // sample, and the bytes from one sample to the next (pixel x has sample x / 2).
  struct ChromaRow {
    BYTE *u, *v;
    int step;
  };
  ChromaRow ChromaRowOf(const VideoFrame& f, int y, bool writable) const {
    auto row = [&](int plane, int r) {
      return writable ? WritableRowOf(f, format_, plane, r)
                      : const_cast<BYTE*>(RowOf(f, format_, plane, r));
    };
    if (format_.layout == Layout::kYuy2) {
      BYTE* r = row(PLANAR_Y, y);
      return {r + 1, r + 3, 4};
    }
    const int r = y >> format_.chroma_log2_y;
    return {row(PLANAR_U, r), row(PLANAR_V, r), 1};
  }
  int LumaStep() const { return format_.bytes_per_pixel; }
  int ChromaRows() const { return format_.height_multiple(); }
  // log2 of the pixels that share a chroma sample.
  int ChromaShift() const { return format_.chroma_log2_x + format_.chroma_log2_y; }

  // The weights of display row y of the clip, indexed from the overlap's left edge, or null
  // outside the overlap.
  const uint16_t* WeightRow(const Area& a, int y) const {
    return y >= a.y0 && y < a.y1 ? &weights_[size_t(y - a.y0) * a.w] : nullptr;
  }

  // Each chroma sample the overlap touches, before the luma changes (Lighten and Darken read
  // both lumas). Its weight is the mean of its pixels' (those outside the overlap count 0);
  // the overlay's chroma is the one of its pixel nearest the sample's first pixel.
  void DrawChroma(VideoFrame* frame, const VideoFrame& top, const VideoFrame* mask,
                  const Area& a) const {
    const int ys = ChromaRows(), lstep = LumaStep();
    const int shift = ChromaShift();  // a mean of the block's 2 * ys pixels
    const bool by_luma = mode_ == Mode::kLighten || mode_ == Mode::kDarken;
    const bool all = mode_ == Mode::kBlend || mode_ == Mode::kChroma;
    if (!all && !by_luma) return;
    const bool own_mask = mask && !greymask_;
    for (int by = a.y0 / ys * ys; by < a.y1; by += ys) {
      const int oy = std::clamp(by - y_, 0, a.oh - 1);
      const ChromaRow out = ChromaRowOf(*frame, by, true), in = ChromaRowOf(top, oy, false);
      const ChromaRow m = own_mask ? ChromaRowOf(*mask, oy, false) : ChromaRow{};
      const uint16_t* wrow[2] = {WeightRow(a, by), ys > 1 ? WeightRow(a, by + 1) : nullptr};
      const BYTE *lrow[2] = {}, *orow[2] = {};
      for (int j = 0; by_luma && j < ys; ++j) {
        lrow[j] = RowOf(*frame, format_, PLANAR_Y, by + j);
        orow[j] = RowOf(top, format_, PLANAR_Y, std::clamp(by + j - y_, 0, a.oh - 1));
      }
      for (int bx = a.x0 / 2 * 2; bx < a.x1; bx += 2) {
        int weight = 0;
        for (int j = 0; j < ys; ++j) {
          for (int x = std::max(bx, a.x0); wrow[j] && x < std::min(bx + 2, a.x1); ++x)
            weight += wrow[j][x - a.x0];
        }
        weight = (weight + ys) >> shift;
        if (weight == 0 && !own_mask) continue;
        const int ox = std::clamp(bx - x_, 0, a.ow - 1);
        if (by_luma) {
          int lb = 0, lo = 0;
          for (int j = 0; j < ys; ++j) {
            for (int i = 0; i < 2; ++i) {
              lb += lrow[j][(bx + i) * lstep];
              lo += orow[j][std::clamp(bx + i - x_, 0, a.ow - 1) * lstep];
            }
          }
          if (!tables_
                   .take_chroma[size_t((lb + ys) / (2 * ys)) * 256 + size_t((lo + ys) / (2 * ys))])
            continue;
        }
        const int at = bx / 2 * out.step, from = ox / 2 * in.step;
        // Without greymask the mask's own chroma weights the sample.
        const int wu = own_mask ? LevelWeight(m.u[from]) : weight;
        const int wv = own_mask ? LevelWeight(m.v[from]) : weight;
        if (wu) out.u[at] = Mix(out.u[at], in.u[from], wu);
        if (wv) out.v[at] = Mix(out.v[at], in.v[from], wv);
      }
    }
  }

  // The modes of R, G and B on YUV: each pixel of the overlap to RGB with the chroma of its
  // sample, the mode on each of R, G, B, back to YUV; the luma mixed pixel by pixel, each
  // chroma sample with the mean of its pixels' results and weights.
  void DrawYuvThroughRgb(VideoFrame* frame, const VideoFrame& top, const VideoFrame* mask,
                         const Area& a) const {
    const int ys = ChromaRows(), lstep = LumaStep();
    const int shift = ChromaShift();  // a mean of the block's 2 * ys pixels
    const double black = full_range_ ? 0 : 16, luma_span = full_range_ ? 255 : 219,
                 chroma_span = full_range_ ? 255 : 224;
    const double to_luma = 1 / luma_span, to_chroma = 1 / chroma_span;
    auto level = [](double v) { return v <= 0 ? 0 : v >= 255 ? 255 : int(v + 0.5); };
    const bool own_mask = mask && !greymask_;
    for (int by = a.y0 / ys * ys; by < a.y1; by += ys) {
      const ChromaRow out = ChromaRowOf(*frame, by, true);
      const int oy0 = std::clamp(by - y_, 0, a.oh - 1);
      const ChromaRow m = own_mask ? ChromaRowOf(*mask, oy0, false) : ChromaRow{};
      // The rows of the block inside the overlap: the clip's luma, the overlay's luma and
      // chroma, the weights.
      BYTE* luma[2] = {};
      const BYTE* top_luma[2] = {};
      ChromaRow top_chroma[2] = {};
      const uint16_t* wrow[2] = {};
      for (int j = 0; j < ys; ++j) {
        const int y = by + j;
        wrow[j] = WeightRow(a, y);
        if (!wrow[j]) continue;
        luma[j] = WritableRowOf(*frame, format_, PLANAR_Y, y);
        top_luma[j] = RowOf(top, format_, PLANAR_Y, y - y_);
        top_chroma[j] = ChromaRowOf(top, y - y_, false);
      }
      for (int bx = a.x0 / 2 * 2; bx < a.x1; bx += 2) {
        const int at = bx / 2 * out.step;
        const double bu = (out.u[at] - 128) * to_chroma, bv = (out.v[at] - 128) * to_chroma;
        double sum_u = 0, sum_v = 0;
        int inside = 0, weight = 0;
        for (int j = 0; j < ys; ++j) {
          for (int x = std::max(bx, a.x0); wrow[j] && x < std::min(bx + 2, a.x1); ++x) {
            const int ox = x - x_, from = ox / 2 * top_chroma[j].step;
            BYTE* py = luma[j] + x * lstep;
            const Rgb b = RgbOf(matrix_, (*py - black) * to_luma, bu, bv);
            const Rgb o = RgbOf(matrix_, (top_luma[j][ox * lstep] - black) * to_luma,
                                (top_chroma[j].u[from] - 128) * to_chroma,
                                (top_chroma[j].v[from] - 128) * to_chroma);
            const Rgb f = {Formula(mode_, b.r, o.r), Formula(mode_, b.g, o.g),
                           Formula(mode_, b.b, o.b)};
            double fy, fu, fv;
            YuvOf(matrix_, f, &fy, &fu, &fv);
            const int w = wrow[j][x - a.x0];
            if (w) *py = Mix(*py, level(black + fy * luma_span), w);
            weight += w;
            sum_u += fu;
            sum_v += fv;
            ++inside;
          }
        }
        weight = (weight + ys) >> shift;
        const int from = std::clamp(bx - x_, 0, a.ow - 1) / 2 * out.step;
        // Without greymask the mask's own chroma weights the sample.
        const int wu = own_mask ? LevelWeight(m.u[from]) : weight;
        const int wv = own_mask ? LevelWeight(m.v[from]) : weight;
        if (wu) out.u[at] = Mix(out.u[at], level(128 + sum_u / inside * chroma_span), wu);
        if (wv) out.v[at] = Mix(out.v[at], level(128 + sum_v / inside * chroma_span), wv);
      }
    }
  }

  PClip overlay_, mask_;
  const PixelFormat& format_;
  int x_, y_;
  int opacity_;  // 0 .. 256
  Mode mode_;
  bool greymask_, full_range_;
  Matrix matrix_;
  ModeTables tables_;
  static thread_local std::vector<uint16_t> weights_;
};

thread_local std::vector<uint16_t> Overlay::weights_;

// The matrix argument of Overlay's conversions: the matrix of a YUV clip's colour (BT.601 for
// RGB and matrices without an argument), the range pc_range says.
std::string ConversionMatrix(const ClipColour& c, bool full_range) {
  ClipColour m = YuvColour(colour::kSmpte170m, full_range);
  if (c.matrix == colour::kBt709 || c.matrix == colour::kBt2020) m.matrix = c.matrix;
  return MatrixArgument(m);
}

// The clip converted to the pixel format `to` through ConvertTo..., with the matrix given.
PClip ConvertedTo(IScriptEnvironment* env, const char* what, PClip clip, const PixelFormat& to,
                  const std::string& matrix) {
  const VideoInfo& vi = clip->GetVideoInfo();
  if (vi.pixel_type == to.pixel_type) return clip;
  const PixelFormat& from = VideoFormat(env, "Overlay", vi);
  if (!FitsSize(to, vi.width, vi.height)) {
    env->ThrowError("Overlay: the %s %s of %dx%d cannot become %s (it needs an even %s): %s",
                    from.name, what, vi.width, vi.height, to.name, EvenSides(to),
                    EvenSizeFix(to, vi.width, vi.height).c_str());
  }
  const std::string fn = std::string("ConvertTo") + to.name;
  if (!env->FunctionExists(fn.c_str())) {
    env->ThrowError("Overlay: the %s is %s, the clip %s, and there is no %s here to convert it",
                    what, from.name, to.name, fn.c_str());
  }
  const AVSValue to_convert[2] = {clip, matrix.c_str()};
  return env->Invoke(fn.c_str(), AVSValue(to_convert, 2)).AsClip();
}

constexpr Params kOverlay{
    "cc[x]i[y]i[mask]c[opacity]f[mode]s[greymask]b[output]s[ignore_conditional]b[pc_range]b",
    "clip overlay x y mask opacity mode greymask output ignore_conditional pc_range"};

AVSValue CreateOverlay(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kOverlay> a(args);
  PClip clip = a.Get<kOverlay["clip"]>().AsClip();
  PClip overlay = a.Get<kOverlay["overlay"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  const PixelFormat& f = VideoFormat(env, "Overlay", vi);
  VideoFormat(env, "Overlay", overlay->GetVideoInfo());
  const int x = a.Get<kOverlay["x"]>().AsInt(0), y = a.Get<kOverlay["y"]>().AsInt(0);
  const double opacity = a.Get<kOverlay["opacity"]>().AsFloat(1.0);
  if (!(opacity >= 0 && opacity <= 1)) {
    env->ThrowError("Overlay: opacity must be from 0 to 1, got %g", opacity);
  }
  const char* mode_name = a.Get<kOverlay["mode"]>().AsString("Blend");
  int mode = 0;
  while (mode < int(Mode::kCount) && strcasecmp(mode_name, kModeNames[mode]) != 0) ++mode;
  if (mode == int(Mode::kCount)) {
    env->ThrowError("Overlay: there is no mode \"%s\"; the modes are %s", mode_name,
                    ModeList().c_str());
  }
  const bool greymask = a.Get<kOverlay["greymask"]>().AsBool(true);
  const char* output = a.Get<kOverlay["output"]>().AsString("");
  const PixelFormat* out = *output ? FindPixelFormat(output) : &f;
  if (!out) {
    env->ThrowError("Overlay: output \"%s\" is not a pixel type; use one of %s", output,
                    PixelFormatNames());
  }
  // ignore_conditional: there are no conditional variables to read, so either
  // value renders the same.
  // pc_range: a full-range base clip is taken as one unless told.
  const bool full_range =
      a.Get<kOverlay["pc_range"]>().AsBool(!vi.IsRGB() && ColourOf(clip).full_range);
  if (overlay->GetVideoInfo().num_frames <= 0)
    env->ThrowError("Overlay: the overlay has no frames");
  WarnMixedColour("Overlay", clip, "the base clip", overlay, "the overlay clip");
  // YUV pictures are taken to and from the base clip's matrix, or the overlay's own to an RGB
  // base clip.
  const ClipColour base = ColourOf(clip);
  const std::string matrix = ConversionMatrix(vi.IsRGB() ? ColourOf(overlay) : base, full_range);
  overlay = ConvertedTo(env, "overlay", overlay, f, matrix);
  const VideoInfo& ov = overlay->GetVideoInfo();
  PClip mask;
  if (a.Get<kOverlay["mask"]>().Defined()) {
    mask = a.Get<kOverlay["mask"]>().AsClip();
    const VideoInfo& mi = mask->GetVideoInfo();
    VideoFormat(env, "Overlay", mi);
    if (mi.width != ov.width || mi.height != ov.height) {
      env->ThrowError("Overlay: the mask is %dx%d, the overlay %dx%d; they must agree", mi.width,
                      mi.height, ov.width, ov.height);
    }
    if (mi.num_frames <= 0) env->ThrowError("Overlay: the mask has no frames");
    if (!greymask) mask = ConvertedTo(env, "mask", mask, f, matrix);
  }
  PClip result = new Overlay(clip, overlay, mask, f, x, y, opacity, Mode(mode), greymask,
                             full_range, MatrixOf(base));
  return ConvertedTo(env, "result", result, *out, ConversionMatrix(base, full_range));
}

// ShowAlpha(clip, pixel_type="RGB32"): the alpha of an RGB32 clip as a grey picture, each
// pixel's alpha its brightness: in every byte of RGB32 (alpha too) and RGB24, as the luma of
// YUY2 and YV12 (0 to 255 as they are, chroma 128). An overlay's mask with greymask weighs
// each pixel by it.
class ShowAlpha final : public GenericVideoFilter {
 public:
  ShowAlpha(PClip clip, const PixelFormat& to) : GenericVideoFilter(std::move(clip)), to_(to) {
    vi.pixel_type = to.pixel_type;
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return memo_.Get(child->GetFrame(n, env),
                     [&](const PVideoFrame& src) { return Shown(*src, env); });
  }

 private:
  PVideoFrame Shown(const VideoFrame& src, IScriptEnvironment* env) const {
    PVideoFrame dst = env->NewVideoFrame(vi);
    const PixelFormat& from = FormatOf(PixelId::kRgb32);
    const int w = vi.width, h = vi.height;
    const int step = to_.id == PixelId::kRgb24 ? 3 : to_.id == PixelId::kRgb32 ? 4 : 0;
    for (int y = 0; y < h; ++y) {
      const BYTE* in = RowOf(src, from, 0, y);
      if (step) {
        BYTE* out = WritableRowOf(*dst, to_, 0, y);
        for (int x = 0; x < w; ++x) std::memset(out + x * step, in[x * 4 + 3], size_t(step));
      } else if (to_.id == PixelId::kYuy2) {
        BYTE* out = WritableRowOf(*dst, to_, 0, y);
        for (int x = 0; x < w; ++x) {
          out[x * 2] = in[x * 4 + 3];
          out[x * 2 + 1] = 128;
        }
      } else {
        BYTE* out = WritableRowOf(*dst, to_, PLANAR_Y, y);
        for (int x = 0; x < w; ++x) out[x] = in[x * 4 + 3];
      }
    }
    for (const WritableFramePlane& p : WritablePlanesOf(to_, *dst)) {
      if (p.plane == PLANAR_Y) continue;  // chroma planes are grey
      for (int y = 0; y < p.height; ++y) std::memset(p.Row(y), 128, size_t(p.row_size));
    }
    return dst;
  }

  const PixelFormat& to_;
  StillMemo memo_;
};

constexpr Params kShowAlpha{"c[pixel_type]s", "clip pixel_type"};

AVSValue CreateShowAlpha(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kShowAlpha> a(args);
  PClip clip = a.Get<kShowAlpha["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  const PixelFormat& from = VideoFormat(env, "ShowAlpha", vi);
  if (from.id != PixelId::kRgb32) {
    env->ThrowError(
        "ShowAlpha: the clip is %s; only RGB32 has an alpha channel (ImageSource "
        "gives a picture's transparency in RGB32)",
        from.name);
  }
  const char* name = a.Get<kShowAlpha["pixel_type"]>().AsString("RGB32");
  const PixelFormat* to = FindPixelFormat(name);
  if (!to) {
    env->ThrowError("ShowAlpha: pixel_type \"%s\" is not a pixel type; use one of %s", name,
                    PixelFormatNames());
  }
  if (!FitsSize(*to, vi.width, vi.height)) {
    env->ThrowError("ShowAlpha: a %dx%d clip does not fit %s (it needs an even %s): %s", vi.width,
                    vi.height, to->name, EvenSides(*to),
                    EvenSizeFix(*to, vi.width, vi.height).c_str());
  }
  return new ShowAlpha(clip, *to);
}

}  // namespace

void RegisterOverlayFunctions(Environment& env) {
  env.AddFunction("ShowAlpha", kShowAlpha.signature(), CreateShowAlpha, nullptr);
  env.AddFunction("Overlay", kOverlay.signature(), CreateOverlay, nullptr);
}

}  // namespace qv::host
