// Blur and Sharpen: every channel through a 3x3 kernel, the same three weights across and down
// (w, 1 - 2w, w) with w = amount / 4; Sharpen(a) is Blur(-a). The edges repeat their samples.
#include <algorithm>
#include <cmath>
#include <vector>

#include "host/core/frames.h"
#include "host/core/params.h"
#include "host/functions/channels.h"
#include "host/functions/functions.h"

namespace qv::host {
namespace {

class Focus final : public GenericVideoFilter {
 public:
  Focus(PClip clip, const PixelFormat& format, double amount_h, double amount_v)
      : GenericVideoFilter(std::move(clip)),
        format_(format),
        side_h_(float(amount_h / 4)),
        centre_h_(float(1 - amount_h / 2)),
        side_v_(float(amount_v / 4)),
        centre_v_(float(1 - amount_v / 2)) {
    count_ = ChannelsOf(format, channels_);
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return memo_.Get(child->GetFrame(n, env), [&](const PVideoFrame& src) {
      PVideoFrame dst = env->NewVideoFrame(vi);
      for (int c = 0; c < count_; ++c) Filter(*src, *dst, channels_[c]);
      return dst;
    });
  }

 private:
  void Filter(const VideoFrame& src, VideoFrame& dst, const Channel& c) const {
    const ChannelView in = ViewOf(src, format_, vi, c);
    const WritableChannelView out = WritableViewOf(dst, format_, vi, c);
    const int w = in.width, h = in.height, s = in.step;
    // One row of the vertical pass, with a repeated sample at each end.
    thread_local std::vector<float> row;
    row.resize(size_t(w) + 2);
    for (int y = 0; y < h; ++y) {
      const uint8_t* up = in.Row(std::max(y - 1, 0));
      const uint8_t* mid = in.Row(y);
      const uint8_t* down = in.Row(std::min(y + 1, h - 1));
      for (int x = 0; x < w; ++x) {
        row[size_t(x) + 1] = side_v_ * up[x * s] + centre_v_ * mid[x * s] + side_v_ * down[x * s];
      }
      row[0] = row[1];
      row[size_t(w) + 1] = row[size_t(w)];
      uint8_t* o = out.Row(y);
      for (int x = 0; x < w; ++x) {
        const float v = side_h_ * row[size_t(x)] + centre_h_ * row[size_t(x) + 1] +
                        side_h_ * row[size_t(x) + 2];
        o[x * s] = uint8_t(std::clamp(std::floor(v + 0.5f), 0.f, 255.f));
      }
    }
  }

  StillMemo memo_;
  const PixelFormat& format_;
  float side_h_, centre_h_, side_v_, centre_v_;
  Channel channels_[4];
  int count_ = 0;
};

// Blur(clip, amount, amountv=amount, MMX=true): amount from -1 to 1.58; Sharpen's amount is
// Blur's turned round. MMX is taken and changes nothing.
constexpr Params kFocus{"cf[amountv]f[MMX]b", "clip amount amountv MMX"};

template <bool kSharpen>
AVSValue CreateFocus(AVSValue args, void*, IScriptEnvironment* env) {
  const char* fn = kSharpen ? "Sharpen" : "Blur";
  const Args<kFocus> given(args);
  PClip clip = given.Get<kFocus["clip"]>().AsClip();
  const PixelFormat& f = VideoFormat(env, fn, clip->GetVideoInfo());
  const double h = given.Get<kFocus["amount"]>().AsFloat(),
               v = given.Get<kFocus["amountv"]>().AsFloat(h);
  const double lo = kSharpen ? -1.58 : -1, hi = kSharpen ? 1 : 1.58;
  for (double a : {h, v}) {
    if (!(a >= lo - 1e-6 && a <= hi + 1e-6)) {
      env->ThrowError("%s: amount must be from %g to %g, got %g", fn, lo, hi, a);
    }
  }
  const double sign = kSharpen ? -1 : 1;
  return new Focus(clip, f, sign * h, sign * v);
}

}  // namespace

void RegisterFocusFunctions(Environment& env) {
  env.AddFunction("Blur", kFocus.signature(), CreateFocus<false>, nullptr);
  env.AddFunction("Sharpen", kFocus.signature(), CreateFocus<true>, nullptr);
}

}  // namespace qv::host
