// PointResize, BilinearResize, BicubicResize and LanczosResize through libswscale, with the
// flags and kernel tunings `ffmpeg -vf scale=W:H:flags=...` uses, so that both give the same
// bytes. A source window is a crop of the frame (no copy); one that does not start on whole
// pixels stays with the host's own resampler (host/functions/resize.cpp).
#include <memory>
#include <stdexcept>

#include "host/core/frames.h"
#include "host/core/resize_request.h"
#include "host/media/ffmpeg.h"
#include "host/media/media.h"

namespace qv::host {
namespace {

class SwsResize final : public GenericVideoFilter {
 public:
  SwsResize(PClip clip, const ResizeArgs& a) : GenericVideoFilter(std::move(clip)), args_(a) {
    const VideoInfo& in = child->GetVideoInfo();
    window_ = in;
    window_.width = int(a.src_width);
    window_.height = int(a.src_height);
    vi.width = a.width;
    vi.height = a.height;
    int flags = SWS_POINT;
    double params[2] = {SWS_PARAM_DEFAULT, SWS_PARAM_DEFAULT};
    switch (a.kernel) {
      case Kernel::kPoint: flags = SWS_POINT; break;
      case Kernel::kBilinear: flags = SWS_BILINEAR; break;
      case Kernel::kBicubic:
        flags = SWS_BICUBIC;
        params[0] = a.b;
        params[1] = a.c;
        break;
      case Kernel::kLanczos:
        flags = SWS_LANCZOS;
        params[0] = a.taps;
        break;
      default: break;
    }
    const AVPixelFormat f = media::AvPixelFormatOf(in.pixel_type);
    pool_ =
        std::make_unique<media::ScalerPool>(f, window_.width, window_.height, media::Colour{}, f,
                                            vi.width, vi.height, media::Colour{}, flags, params);
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return memo_.Get(child->GetFrame(n, env),
                     [&](const PVideoFrame& in) { return Resize(in, env); });
  }

 private:
  PVideoFrame Resize(PVideoFrame src, IScriptEnvironment* env) {
    if (window_.width != child->GetVideoInfo().width ||
        window_.height != child->GetVideoInfo().height) {
      src = FrameView(src, *args_.format, window_, int(args_.left), int(args_.top));
    }
    PVideoFrame out;
    const media::Planes s = media::PlanesOf(window_, src, false);
    try {
      out = media::ScaleToNewFrame(*pool_, s.data, s.linesize, vi, env);
    } catch (const media::PictureError& e) {
      env->ThrowError("%s: %s", args_.function, e.what());
    }
    return out;
  }

  StillMemo memo_;
  ResizeArgs args_;
  VideoInfo window_;
  std::unique_ptr<media::ScalerPool> pool_;
};

PClip NewSwsResize(PClip clip, const ResizeArgs& a, IScriptEnvironment*) {
  return new SwsResize(std::move(clip), a);
}

}  // namespace

void RegisterSwsResizers(Environment&) {
  SetSwscaleResizer(NewSwsResize);
}

}  // namespace qv::host
