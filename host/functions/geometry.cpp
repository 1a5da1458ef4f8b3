// Size and shape without resampling: Crop, AddBorders, Letterbox, the flips and turns and the
// stacks.
#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <string>
#include <vector>

#include "host/core/colour.h"
#include "host/core/frames.h"
#include "host/core/limits.h"
#include "host/core/params.h"
#include "host/functions/functions.h"
#include "host/functions/mirror.h"
#include "host/sources/sources.h"

namespace qv::host {
namespace {

// Crop(clip, left, top, width, height): width or height 0 or less count from the right or
// bottom edge. The result shows the same bytes as its input, without a copy.
// With align, a view whose rows do not start on 16 bytes is copied into a new frame.
class Crop final : public GenericVideoFilter {
 public:
  Crop(PClip clip, const PixelFormat& format, int left, int top, int width, int height, bool align)
      : GenericVideoFilter(std::move(clip)),
        format_(format),
        left_(left),
        top_(top),
        align_(align) {
    vi.width = width;
    vi.height = height;
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    // The same view of the same frame, so that a still stays one.
    return memo_.Get(child->GetFrame(n, env), [&](const PVideoFrame& src) {
      PVideoFrame view = FrameView(src, format_, vi, left_, top_);
      if (!align_ || Aligned(*view)) return view;
      PVideoFrame copy = env->NewVideoFrame(vi);
      Paste(*view, vi, copy.get(), format_, 0, 0);
      return copy;
    });
  }

 private:
  StillMemo memo_;
  bool Aligned(const VideoFrame& f) const {
    for (const FramePlane& p : PlanesOf(format_, f)) {
      if ((reinterpret_cast<uintptr_t>(p.data) | uintptr_t(p.pitch)) % 16) return false;
    }
    return true;
  }
  const PixelFormat& format_;
  int left_, top_;
  bool align_;
};

constexpr Params kCrop{"ciiii[align]b", "clip left top width height align"};

AVSValue CreateCrop(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kCrop> a(args);
  PClip clip = a.Get<kCrop["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  const PixelFormat& f = VideoFormat(env, "Crop", vi);
  const int left = a.Get<kCrop["left"]>().AsInt(), top = a.Get<kCrop["top"]>().AsInt();
  const int w_given = a.Get<kCrop["width"]>().AsInt();
  const int h_given = a.Get<kCrop["height"]>().AsInt();
  const int64_t width = WindowSize<int64_t>(w_given, left, vi.width);
  const int64_t height = WindowSize<int64_t>(h_given, top, vi.height);
  if (left < 0 || top < 0 || width <= 0 || height <= 0 || left + width > vi.width ||
      top + height > vi.height) {
    env->ThrowError(
        "Crop: the area %d,%d of %lldx%lld (from %d, %d, %d, %d) is not inside the %dx%d frame",
        left, top, static_cast<long long>(width), static_cast<long long>(height), left, top,
        w_given, h_given, vi.width, vi.height);
  }
  CheckSubsampling(env, "Crop", f, "left edge", left, true);
  CheckSubsampling(env, "Crop", f, "width", int(width), true);
  CheckSubsampling(env, "Crop", f, "top edge", top, false);
  CheckSubsampling(env, "Crop", f, "height", int(height), false);
  return new Crop(clip, f, left, top, int(width), int(height),
                  a.Get<kCrop["align"]>().AsBool(false));
}

// Reads a colour argument ($RRGGBB) into both forms, YUV by the clip's matrix and range.
Color ColorArg(const AVSValue& v, int def, const PClip& clip) {
  return ColorFromRgb(uint32_t(v.AsInt(def)), ColourOf(clip));
}

// AddBorders(clip, left, top, right, bottom, color): the picture inside a frame of colour.
class AddBorders final : public GenericVideoFilter {
 public:
  AddBorders(PClip clip, const PixelFormat& format, int left, int top, int right, int bottom,
             Color color)
      : GenericVideoFilter(std::move(clip)),
        format_(format),
        left_(left),
        top_(top),
        right_(right),
        bottom_(bottom),
        color_(color) {
    vi.width += left + right;
    vi.height += top + bottom;
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return memo_.Get(child->GetFrame(n, env),
                     [&](const PVideoFrame& src) { return Bordered(*src, env); });
  }

 private:
  PVideoFrame Bordered(const VideoFrame& src, IScriptEnvironment* env) {
    PVideoFrame dst = env->NewVideoFrame(vi);
    const VideoInfo& in = child->GetVideoInfo();
    // One rectangle at a time: the side borders are narrow and tall, which FillRects's
    // bookkeeping for each row costs more than it saves.
    FillRect(format_, dst.get(), 0, 0, vi.width, top_, color_);
    FillRect(format_, dst.get(), 0, top_ + in.height, vi.width, bottom_, color_);
    FillRect(format_, dst.get(), 0, top_, left_, in.height, color_);
    FillRect(format_, dst.get(), left_ + in.width, top_, right_, in.height, color_);
    Paste(src, in, dst.get(), format_, left_, top_);
    return dst;
  }

  StillMemo memo_;
  const PixelFormat& format_;
  int left_, top_, right_, bottom_;
  Color color_;
};

void CheckBorders(IScriptEnvironment* env, const char* fn, const PixelFormat& f, int left, int top,
                  int right, int bottom) {
  if (left < 0 || top < 0 || right < 0 || bottom < 0) {
    env->ThrowError("%s: borders must not be negative, got %d, %d, %d, %d", fn, left, top, right,
                    bottom);
  }
  CheckSubsampling(env, fn, f, "left border", left, true);
  CheckSubsampling(env, fn, f, "right border", right, true);
  CheckSubsampling(env, fn, f, "top border", top, false);
  CheckSubsampling(env, fn, f, "bottom border", bottom, false);
}

constexpr Params kAddBorders{"ciiii[color]i", "clip left top right bottom color"};

AVSValue CreateAddBorders(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kAddBorders> a(args);
  PClip clip = a.Get<kAddBorders["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  const PixelFormat& f = VideoFormat(env, "AddBorders", vi);
  const int left = a.Get<kAddBorders["left"]>().AsInt();
  const int top = a.Get<kAddBorders["top"]>().AsInt();
  const int right = a.Get<kAddBorders["right"]>().AsInt();
  const int bottom = a.Get<kAddBorders["bottom"]>().AsInt();
  CheckBorders(env, "AddBorders", f, left, top, right, bottom);
  CheckFrameSize(env, "AddBorders", vi.pixel_type, int64_t(vi.width) + left + right,
                 int64_t(vi.height) + top + bottom);
  // No borders (a clip of the page's size conformed to it): the clip's own frames, not copies.
  if (left == 0 && top == 0 && right == 0 && bottom == 0) return clip;
  return new AddBorders(clip, f, left, top, right, bottom,
                        ColorArg(a.Get<kAddBorders["color"]>(), 0, clip));
}

// Letterbox(clip, top, bottom, x1, x2, color): the edges painted over, the size kept.
class Letterbox final : public GenericVideoFilter {
 public:
  Letterbox(PClip clip, const PixelFormat& format, int top, int bottom, int x1, int x2, Color color)
      : GenericVideoFilter(std::move(clip)),
        format_(format),
        top_(top),
        bottom_(bottom),
        x1_(x1),
        x2_(x2),
        color_(color) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame frame = child->GetFrame(n, env);
    // A frame held by nobody else, or by its source's cache alone, is no still: painted in place.
    if (!frame || frame->IsWritable() || TakeFromKeeper(frame))
      return Painted(std::move(frame), env);
    return memo_.Get(frame, [&](const PVideoFrame& in) { return Painted(in, env); });
  }

 private:
  PVideoFrame Painted(PVideoFrame frame, IScriptEnvironment* env) const {
    env->MakeWritable(&frame);
    FillRect(format_, frame.get(), 0, 0, vi.width, top_, color_);
    FillRect(format_, frame.get(), 0, vi.height - bottom_, vi.width, bottom_, color_);
    FillRect(format_, frame.get(), 0, top_, x1_, vi.height - top_ - bottom_, color_);
    FillRect(format_, frame.get(), vi.width - x2_, top_, x2_, vi.height - top_ - bottom_, color_);
    return frame;
  }

  StillMemo memo_;
  const PixelFormat& format_;
  int top_, bottom_, x1_, x2_;
  Color color_;
};

constexpr Params kLetterbox{"cii[x1]i[x2]i[color]i", "clip top bottom x1 x2 color"};

AVSValue CreateLetterbox(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kLetterbox> a(args);
  PClip clip = a.Get<kLetterbox["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  const PixelFormat& f = VideoFormat(env, "Letterbox", vi);
  const int top = a.Get<kLetterbox["top"]>().AsInt();
  const int bottom = a.Get<kLetterbox["bottom"]>().AsInt();
  const int x1 = a.Get<kLetterbox["x1"]>().AsInt(0), x2 = a.Get<kLetterbox["x2"]>().AsInt(0);
  CheckBorders(env, "Letterbox", f, x1, top, x2, bottom);
  if (int64_t(top) + bottom > vi.height || int64_t(x1) + x2 > vi.width) {
    env->ThrowError("Letterbox: bars of %d+%d rows and %d+%d columns do not fit a %dx%d frame", top,
                    bottom, x1, x2, vi.width, vi.height);
  }
  return new Letterbox(clip, f, top, bottom, x1, x2,
                       ColorArg(a.Get<kLetterbox["color"]>(), 0, clip));
}

// The flips and turns: each output plane sample comes from one input sample.
enum class Turn { kFlipH, kFlipV, kLeft, kRight, k180 };

// The samples a mirrored row of a plane is made of.
MirrorSample MirrorSampleOf(const PixelFormat& format) {
  switch (format.layout) {
    case Layout::kYuy2: return MirrorSample::kYuy2Pair;
    case Layout::kBgr:
      return format.bytes_per_pixel == 3 ? MirrorSample::kRgb24 : MirrorSample::kRgb32;
    default: return MirrorSample::kByte;
  }
}

// The quarter turns of a plane of w x h samples of kBytes bytes (the output is h wide and w
// high): TurnLeft's out(x, y) is in(w - 1 - y, x), TurnRight's in(y, h - 1 - x). A band of
// output rows at a time, so that each input row's bytes for the band are read together.
constexpr int kTurnBand = 64;

#if defined(__SSE2__)
// One square of 16 bytes a side turned with vector registers: kSide samples of kBytes (1 or 4)
// from each of kSide input rows, transposed, one register to each output row. The output
// square's top-left corner is (x0, y0); the band above holds whole squares.
template <int kBytes>
void TurnSquare(bool left, const BYTE* in0, long in_step, int w, int h, int x0, int y0, BYTE* out0,
                long out_step) {
  constexpr int kSide = 16 / kBytes;
  __m128i v[kSide];
  // Register i is input row x0 + i (TurnLeft) or h - 1 - x0 - i (TurnRight), from the column
  // of output row y0 + kSide - 1 (TurnLeft) or y0 (TurnRight): then sample j of the transpose
  // of them is output column x0 + i of the output row of that column plus or minus j.
  const long column = (left ? w - kSide - y0 : y0) * kBytes;
#pragma GCC unroll 16
  for (int i = 0; i < kSide; ++i) {
    const long row = in_step * (left ? x0 + i : h - 1 - x0 - i);
    v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in0 + row + column));
  }
  // Interleaving register k with k + kSide / 2, sample by sample, turns each (row, column)
  // index's bits one place; as many rounds as the index has row bits transpose the square.
#pragma GCC unroll 4
  for (int round = 1; round < kSide; round *= 2) {
    __m128i t[kSide];
#pragma GCC unroll 8
    for (int k = 0; k < kSide / 2; ++k) {
      if constexpr (kBytes == 1) {
        t[2 * k] = _mm_unpacklo_epi8(v[k], v[k + kSide / 2]);
        t[2 * k + 1] = _mm_unpackhi_epi8(v[k], v[k + kSide / 2]);
      } else {
        t[2 * k] = _mm_unpacklo_epi32(v[k], v[k + kSide / 2]);
        t[2 * k + 1] = _mm_unpackhi_epi32(v[k], v[k + kSide / 2]);
      }
    }
#pragma GCC unroll 16
    for (int k = 0; k < kSide; ++k) v[k] = t[k];
  }
#pragma GCC unroll 16
  for (int j = 0; j < kSide; ++j) {
    const long row = out_step * (left ? y0 + kSide - 1 - j : y0 + j);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out0 + row + x0 * kBytes), v[j]);
  }
}
#endif

template <int kBytes>
void TurnQuarter(bool left, const BYTE* in0, long in_step, int w, int h, BYTE* out0,
                 long out_step) {
  for (int y0 = 0; y0 < w; y0 += kTurnBand) {
    const int y1 = std::min(w, y0 + kTurnBand);
    int x = 0;
#if defined(__SSE2__)
    if constexpr (kBytes == 1 || kBytes == 4) {
      constexpr int kSide = 16 / kBytes;
      static_assert(kTurnBand % kSide == 0, "a band holds whole squares");
      if (y1 - y0 == kTurnBand) {
        for (; x + kSide <= h; x += kSide) {
          // The band's bytes of the rows four squares down: a turn walks down columns, which
          // the hardware does not foresee.
          for (int i = x + 4 * kSide; i < std::min(h, x + 5 * kSide); ++i) {
            const BYTE* next =
                in0 + in_step * (left ? i : h - 1 - i) + (left ? w - y1 : y0) * kBytes;
            _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(next + kTurnBand * kBytes - 1), _MM_HINT_T0);
          }
          for (int y = y0; y < y1; y += kSide) {
            TurnSquare<kBytes>(left, in0, in_step, w, h, x, y, out0, out_step);
          }
        }
      }
    }
#endif
    for (; x < h; ++x) {
      const BYTE* row = in0 + in_step * (left ? x : h - 1 - x);
      for (int y = y0; y < y1; ++y) {
        const BYTE* from = row + (left ? w - 1 - y : y) * kBytes;
        BYTE* to = out0 + out_step * y + x * kBytes;
        for (int b = 0; b < kBytes; ++b) to[b] = from[b];
      }
    }
  }
}

// Copies one plane of w x h samples of `bytes` bytes each, output sample (x, y) taken from
// input sample (sx, sy) of the turn; the flips mirror whole rows with `mirror`, `count`
// mirror samples a row. Rows are display rows.
void TurnPlane(Turn t, const BYTE* in0, long in_step, int bytes, int w, int h, MirrorRow mirror,
               int count, BYTE* out0, long out_step) {
  if (t == Turn::kLeft || t == Turn::kRight) {
    const bool left = t == Turn::kLeft;
    switch (bytes) {
      case 1: TurnQuarter<1>(left, in0, in_step, w, h, out0, out_step); break;
      case 3: TurnQuarter<3>(left, in0, in_step, w, h, out0, out_step); break;
      default: TurnQuarter<4>(left, in0, in_step, w, h, out0, out_step); break;
    }
    return;
  }
  for (int y = 0; y < h; ++y) {
    BYTE* out = out0 + out_step * y;
    switch (t) {
      case Turn::kFlipH: mirror(in0 + in_step * y, count, out); break;
      case Turn::k180:  // input rows in order, the way memory streams best
        mirror(in0 + in_step * y, count, out0 + out_step * (h - 1 - y));
        break;
      default: std::memcpy(out, in0 + in_step * (h - 1 - y), size_t(w) * bytes); break;
    }
  }
}

// YUY2 turned a quarter (h even): output pair k of output row y is one column of input rows
// 2k and 2k + 1 (TurnLeft) or h - 1 - 2k and h - 2 - 2k (TurnRight). Each pixel brings its
// luma and its own pair's chroma, and the new pair's chroma is the mean of the two. A band of
// output rows at a time, as for the planes.
void TurnYuy2(Turn t, const BYTE* in0, long in_pitch, int w, int h, BYTE* out0, long out_pitch) {
  const bool left = t == Turn::kLeft;
  for (int y0 = 0; y0 < w; y0 += kTurnBand) {
    const int y1 = std::min(w, y0 + kTurnBand);
    for (int k = 0; k < h / 2; ++k) {
      const BYTE* a = in0 + in_pitch * (left ? 2 * k : h - 1 - 2 * k);
      const BYTE* b = left ? a + in_pitch : a - in_pitch;
      for (int y = y0; y < y1; ++y) {
        const int column = left ? w - 1 - y : y;
        const int luma = column * 2, u = (column & ~1) * 2 + 1;
        BYTE* out = out0 + out_pitch * y + k * 4;
        out[0] = a[luma];
        out[2] = b[luma];
        out[1] = BYTE((a[u] + b[u] + 1) >> 1);
        out[3] = BYTE((a[u + 2] + b[u + 2] + 1) >> 1);
      }
    }
  }
}

class TurnClip final : public GenericVideoFilter {
 public:
  TurnClip(PClip clip, const PixelFormat& format, Turn turn)
      : GenericVideoFilter(std::move(clip)),
        format_(format),
        turn_(turn),
        mirror_(Mirror(MirrorSampleOf(format))) {
    if (turn == Turn::kLeft || turn == Turn::kRight) std::swap(vi.width, vi.height);
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return memo_.Get(child->GetFrame(n, env),
                     [&](const PVideoFrame& src) { return Turned(src, env); });
  }

 private:
  PVideoFrame Turned(const PVideoFrame& src, IScriptEnvironment* env) {
    PVideoFrame dst = env->NewVideoFrame(vi);
    const VideoInfo& in = child->GetVideoInfo();
    const bool yuy2 = format_.layout == Layout::kYuy2;
    if (yuy2 && (turn_ == Turn::kLeft || turn_ == Turn::kRight)) {
      TurnYuy2(turn_, src->GetReadPtr(), src->GetPitch(), in.width, in.height, dst->GetWritePtr(),
               dst->GetPitch());
      return dst;
    }
    for (const PlaneShape& p : PlanesOf(format_, in.width, in.height)) {
      const int w = p.width, h = p.height;
      const BYTE* in0 = RowOf(*src, format_, p.plane, 0);
      const long in_step = h > 1 ? RowOf(*src, format_, p.plane, 1) - in0 : 0;
      BYTE* out0 = WritableRowOf(*dst, format_, p.plane, 0);
      const int oh = dst->GetHeight(p.plane);
      const long out_step = oh > 1 ? WritableRowOf(*dst, format_, p.plane, 1) - out0 : 0;
      TurnPlane(turn_, in0, in_step, p.bytes, w, h, mirror_, yuy2 ? w / 2 : w, out0, out_step);
    }
    return dst;
  }

  StillMemo memo_;
  const PixelFormat& format_;
  Turn turn_;
  MirrorRow mirror_;
};

constexpr Params kTurn{"c", "clip"};

template <Turn turn>
AVSValue CreateTurn(AVSValue args, void* name, IScriptEnvironment* env) {
  PClip clip = Args<kTurn>(args).Get<kTurn["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  const char* fn = static_cast<const char*>(name);
  const PixelFormat& f = VideoFormat(env, fn, vi);
  if ((turn == Turn::kLeft || turn == Turn::kRight) && f.layout == Layout::kYuy2) {
    CheckSubsampling(env, fn, f, "height (the turned width)", vi.height, true);
  }
  return new TurnClip(clip, f, turn);
}

// StackHorizontal and StackVertical: clips side by side or one above the other.
class Stack final : public IClip, public ColourClip {
 public:
  Stack(std::vector<PClip> clips, const PixelFormat& format, bool horizontal)
      : clips_(std::move(clips)), format_(format), horizontal_(horizontal) {
    vi_ = clips_[0]->GetVideoInfo();
    for (size_t i = 1; i < clips_.size(); ++i) {
      const VideoInfo& c = clips_[i]->GetVideoInfo();
      (horizontal ? vi_.width : vi_.height) += horizontal ? c.width : c.height;
      vi_.num_frames = std::max(vi_.num_frames, c.num_frames);
    }
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame dst = env->NewVideoFrame(vi_);
    int at = 0;
    for (const PClip& c : clips_) {
      const VideoInfo& ci = c->GetVideoInfo();
      PVideoFrame src = c->GetFrame(std::min(n, ci.num_frames - 1), env);
      Paste(*src, ci, dst.get(), format_, horizontal_ ? at : 0, horizontal_ ? 0 : at);
      at += horizontal_ ? ci.width : ci.height;
    }
    return dst;
  }
  bool GetParity(int n) override { return clips_[0]->GetParity(n); }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    clips_[0]->GetAudio(buf, start, count, env);
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }
  ClipColour OwnColour() override { return ColourOf(clips_[0]); }

 private:
  std::vector<PClip> clips_;
  const PixelFormat& format_;
  bool horizontal_;
  VideoInfo vi_;
};

constexpr Params kStack{"c+", "clips"};

template <bool horizontal>
AVSValue CreateStack(AVSValue args, void*, IScriptEnvironment* env) {
  const char* fn = horizontal ? "StackHorizontal" : "StackVertical";
  const AVSValue& given = Args<kStack>(args).Get<kStack["clips"]>();
  std::vector<PClip> clips;
  for (int i = 0; i < given.ArraySize(); ++i) clips.push_back(given[i].AsClip());
  const VideoInfo& first = clips[0]->GetVideoInfo();
  const PixelFormat& f = VideoFormat(env, fn, first);
  int64_t total = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    const VideoInfo& c = clips[i]->GetVideoInfo();
    const PixelFormat& cf = VideoFormat(env, fn, c);
    if (&cf != &f) {
      env->ThrowError("%s: clip %zu is %s, clip 1 is %s; convert one first", fn, i + 1, cf.name,
                      f.name);
    }
    if (horizontal ? c.height != first.height : c.width != first.width) {
      env->ThrowError("%s: clip %zu is %dx%d, clip 1 is %dx%d; the %s must agree", fn, i + 1,
                      c.width, c.height, first.width, first.height,
                      horizontal ? "heights" : "widths");
    }
    if (c.num_frames <= 0) env->ThrowError("%s: clip %zu has no frames", fn, i + 1);
    total += horizontal ? c.width : c.height;
  }
  CheckFrameSize(env, fn, first.pixel_type, horizontal ? total : first.width,
                 horizontal ? first.height : total);
  return new Stack(std::move(clips), f, horizontal);
}

}  // namespace

void RegisterGeometryFunctions(Environment& env) {
  env.AddFunction("Crop", kCrop.signature(), CreateCrop, nullptr);
  env.AddFunction("AddBorders", kAddBorders.signature(), CreateAddBorders, nullptr);
  env.AddFunction("Letterbox", kLetterbox.signature(), CreateLetterbox, nullptr);
  env.AddFunction("FlipHorizontal", kTurn.signature(), CreateTurn<Turn::kFlipH>,
                  const_cast<char*>("FlipHorizontal"));
  env.AddFunction("FlipVertical", kTurn.signature(), CreateTurn<Turn::kFlipV>,
                  const_cast<char*>("FlipVertical"));
  env.AddFunction("TurnLeft", kTurn.signature(), CreateTurn<Turn::kLeft>,
                  const_cast<char*>("TurnLeft"));
  env.AddFunction("TurnRight", kTurn.signature(), CreateTurn<Turn::kRight>,
                  const_cast<char*>("TurnRight"));
  env.AddFunction("Turn180", kTurn.signature(), CreateTurn<Turn::k180>,
                  const_cast<char*>("Turn180"));
  env.AddFunction("StackHorizontal", kStack.signature(), CreateStack<true>, nullptr);
  env.AddFunction("StackVertical", kStack.signature(), CreateStack<false>, nullptr);
}

}  // namespace qv::host
