// Overlay: one clip blended onto another.
#include <strings.h>

#include <algorithm>
#include <vector>

#include "host/functions/frames.h"
#include "host/functions/functions.h"
#include "host/sources/sources.h"

namespace qv::host {
namespace {

// Overlay(clip, overlay, x, y, mask, opacity, mode): the overlay blended onto the clip at
// (x, y), weighted by opacity and, where a mask is given, by the mask's brightness (0 keeps
// the clip, 255 shows the overlay).
class Overlay final : public GenericVideoFilter {
 public:
  Overlay(PClip clip, PClip overlay, PClip mask, const PixelFormat& format, int x, int y,
          double opacity)
      : GenericVideoFilter(std::move(clip)),
        overlay_(std::move(overlay)),
        mask_(std::move(mask)),
        format_(format),
        x_(x),
        y_(y),
        opacity_(int(opacity * 256 + 0.5)) {}

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame frame = child->GetFrame(n, env);
    const VideoInfo& ov = overlay_->GetVideoInfo();
    const int x0 = std::max(x_, 0), y0 = std::max(y_, 0);
    const int x1 = std::min(vi.width, x_ + ov.width), y1 = std::min(vi.height, y_ + ov.height);
    if (x0 >= x1 || y0 >= y1 || opacity_ == 0) return frame;
    PVideoFrame top = overlay_->GetFrame(std::min(n, ov.num_frames - 1), env);
    env->MakeWritable(&frame);
    // The weight of each overlay pixel inside the overlap, 0 .. 256.
    thread_local std::vector<uint16_t> weights;
    const int w = x1 - x0, h = y1 - y0;
    weights.assign(size_t(w) * h, uint16_t(opacity_));
    if (mask_) {
      const VideoInfo& mi = mask_->GetVideoInfo();
      PVideoFrame m = mask_->GetFrame(std::min(n, mi.num_frames - 1), env);
      const PixelFormat& mf = *PixelFormatOf(mi.pixel_type);
      for (int y = 0; y < h; ++y) {
        const BYTE* row = RowOf(*m, mf, PLANAR_Y, y + y0 - y_);
        for (int x = 0; x < w; ++x) {
          const int mx = x + x0 - x_;
          int level;
          if (mf.layout == Layout::kBgr) {
            const BYTE* p = row + mx * mf.bytes_per_pixel;
            level = (p[2] * 77 + p[1] * 150 + p[0] * 29 + 128) >> 8;
          } else {
            level = row[mx * mf.bytes_per_pixel];
          }
          weights[size_t(y) * w + x] = uint16_t((opacity_ * level + 127) / 255);
        }
      }
    }
    PlaneShape planes[3];
    const int count = PlaneShapes(format_, planes);
    for (int i = 0; i < count; ++i) {
      const PlaneShape& p = planes[i];
      for (int sy = y0 / p.ysub; sy < y1 / p.ysub; ++sy) {
        BYTE* out = WritableRowOf(*frame, format_, p.plane, sy);
        const BYTE* in = RowOf(*top, format_, p.plane, sy - y_ / p.ysub);
        const int wy = sy * p.ysub - y0;
        for (int sx = x0 / p.xsub; sx < x1 / p.xsub; ++sx) {
          const int wx = sx * p.xsub - x0;
          for (int b = 0; b < p.bytes; ++b) {
            int weight;
            if (p.xsub == 2) {  // a 2x2 chroma block
              const uint16_t* r = &weights[size_t(wy) * w + wx];
              weight = (r[0] + r[1] + r[w] + r[w + 1] + 2) / 4;
            } else if (format_.layout == Layout::kYuy2 && b == 1) {  // U or V of a pixel pair
              const uint16_t* r = &weights[size_t(wy) * w + (wx & ~1)];
              weight = (r[0] + r[1] + 1) / 2;
            } else {
              weight = weights[size_t(wy) * w + wx];
            }
            const int o = sx * p.bytes + b, s = (sx - x_ / p.xsub) * p.bytes + b;
            out[o] = BYTE((out[o] * (256 - weight) + in[s] * weight + 128) >> 8);
          }
        }
      }
    }
    return frame;
  }

 private:
  PClip overlay_, mask_;
  const PixelFormat& format_;
  int x_, y_;
  int opacity_;  // 0 .. 256
};

AVSValue CreateOverlay(AVSValue args, void*, IScriptEnvironment* env) {
  PClip clip = args[0].AsClip(), overlay = args[1].AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  const VideoInfo& ov = overlay->GetVideoInfo();
  const PixelFormat& f = VideoFormat(env, "Overlay", vi);
  const PixelFormat& of = VideoFormat(env, "Overlay", ov);
  if (&f != &of) {
    env->ThrowError(
        "Overlay: the overlay is %s, the clip %s; convert the overlay with ConvertTo%s()", of.name,
        f.name, f.name);
  }
  const int x = args[2].AsInt(0), y = args[3].AsInt(0);
  CheckSubsampling(env, "Overlay", f, "x", x, true);
  CheckSubsampling(env, "Overlay", f, "y", y, false);
  PClip mask;
  if (args[4].Defined()) {
    mask = args[4].AsClip();
    const VideoInfo& mi = mask->GetVideoInfo();
    VideoFormat(env, "Overlay", mi);
    if (mi.width != ov.width || mi.height != ov.height) {
      env->ThrowError("Overlay: the mask is %dx%d, the overlay %dx%d; they must agree", mi.width,
                      mi.height, ov.width, ov.height);
    }
  }
  const double opacity = args[5].AsFloat(1.0);
  if (!(opacity >= 0 && opacity <= 1)) {
    env->ThrowError("Overlay: opacity must be from 0 to 1, got %g", opacity);
  }
  const char* mode = args[6].AsString("Blend");
  if (strcasecmp(mode, "blend") != 0) {
    env->ThrowError("Overlay: mode \"%s\" is not supported; only \"Blend\"", mode);
  }
  if (ov.num_frames <= 0) env->ThrowError("Overlay: the overlay has no frames");
  return new Overlay(clip, overlay, mask, f, x, y, opacity);
}

}  // namespace

void RegisterOverlayFunctions(Environment& env) {
  env.AddFunction("Overlay", "cc[x]i[y]i[mask]c[opacity]f[mode]s", CreateOverlay, nullptr);
}

}  // namespace qv::host
