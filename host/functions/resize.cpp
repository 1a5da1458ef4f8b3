#include "host/functions/resize.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "host/functions/frames.h"
#include "host/functions/functions.h"

namespace qv::host {
namespace {

double Sinc(double x) {
  if (x == 0) return 1;
  x *= M_PI;
  return std::sin(x) / x;
}

// The kernel's value at x (in source pixels) and how far it reaches.
double KernelAt(const ResizeArgs& a, double x) {
  x = std::fabs(x);
  switch (a.kernel) {
    case Kernel::kPoint: return x < 0.5 ? 1 : 0;
    case Kernel::kBilinear: return x < 1 ? 1 - x : 0;
    case Kernel::kBicubic: {  // Mitchell-Netravali with B and C
      const double b = a.b, c = a.c;
      if (x < 1) {
        return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) /
               6;
      }
      if (x < 2) {
        return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x +
                (8 * b + 24 * c)) /
               6;
      }
      return 0;
    }
    case Kernel::kLanczos: return x < a.taps ? Sinc(x) * Sinc(x / a.taps) : 0;
    case Kernel::kSpline16:
      if (x < 1) return ((x - 9.0 / 5) * x - 1.0 / 5) * x + 1;
      if (x < 2) {
        x -= 1;
        return ((-1.0 / 3 * x + 4.0 / 5) * x - 7.0 / 15) * x;
      }
      return 0;
    case Kernel::kSpline36:
      if (x < 1) return ((13.0 / 11 * x - 453.0 / 209) * x - 3.0 / 209) * x + 1;
      if (x < 2) {
        x -= 1;
        return ((-6.0 / 11 * x + 270.0 / 209) * x - 156.0 / 209) * x;
      }
      if (x < 3) {
        x -= 2;
        return ((1.0 / 11 * x - 45.0 / 209) * x + 26.0 / 209) * x;
      }
      return 0;
  }
  return 0;
}

double Support(const ResizeArgs& a) {
  switch (a.kernel) {
    case Kernel::kPoint: return 0.5;
    case Kernel::kBilinear: return 1;
    case Kernel::kBicubic:
    case Kernel::kSpline16: return 2;
    case Kernel::kLanczos: return a.taps;
    case Kernel::kSpline36: return 3;
  }
  return 1;
}

// The taps of one dimension: output sample i is the sum of weight[i * taps + k] times input
// sample first[i] + k (indices clamped to the picture).
struct Taps {
  int taps = 0;
  std::vector<int> index;  // out * taps, clamped
  std::vector<float> weight;
};

Taps MakeTaps(const ResizeArgs& a, int in, int out, double left, double width) {
  const double scale = width / out;
  // Shrinking widens the kernel, so that every input sample counts; point sampling stays.
  const double stretch = a.kernel == Kernel::kPoint ? 1 : std::max(1.0, scale);
  const double support = Support(a) * stretch;
  Taps t;
  t.taps = int(std::ceil(support * 2)) + 1;
  t.index.resize(size_t(out) * t.taps);
  t.weight.resize(size_t(out) * t.taps);
  for (int i = 0; i < out; ++i) {
    const double center = left + (i + 0.5) * scale;  // in input samples, pixel j spans [j, j+1)
    const int first = int(std::floor(center - support - 0.5)) + 1;
    double sum = 0;
    std::vector<double> w(size_t(t.taps));
    for (int k = 0; k < t.taps; ++k) {
      w[size_t(k)] = KernelAt(a, (first + k + 0.5 - center) / stretch);
      sum += w[size_t(k)];
    }
    for (int k = 0; k < t.taps; ++k) {
      t.index[size_t(i) * t.taps + k] = std::clamp(first + k, 0, in - 1);
      t.weight[size_t(i) * t.taps + k] = float(sum != 0 ? w[size_t(k)] / sum : (k == 0));
    }
  }
  return t;
}

// One channel of a frame: samples `step` bytes apart from `offset`, n across, rows down.
struct Channel {
  int plane, offset, step, width, height;
  double left, top, src_width, src_height;  // the window in this channel's samples
};

class KernelResize final : public GenericVideoFilter {
 public:
  KernelResize(PClip clip, const ResizeArgs& a)
      : GenericVideoFilter(std::move(clip)), format_(*a.format) {
    const VideoInfo& in = child->GetVideoInfo();
    vi.width = a.width;
    vi.height = a.height;
    auto add = [&](int plane, int offset, int step, int xsub, int ysub) {
      Channel c{plane,
                offset,
                step,
                in.width / xsub,
                in.height / ysub,
                a.left / xsub,
                a.top / ysub,
                a.src_width / xsub,
                a.src_height / ysub};
      channels_.push_back(c);
      h_.push_back(MakeTaps(a, c.width, a.width / xsub, c.left, c.src_width));
      v_.push_back(MakeTaps(a, c.height, a.height / ysub, c.top, c.src_height));
    };
    switch (format_.layout) {
      case Layout::kBgr:
        for (int k = 0; k < format_.bytes_per_pixel; ++k)
          add(PLANAR_Y, k, format_.bytes_per_pixel, 1, 1);
        break;
      case Layout::kYuy2:
        add(PLANAR_Y, 0, 2, 1, 1);
        add(PLANAR_Y, 1, 4, 2, 1);
        add(PLANAR_Y, 3, 4, 2, 1);
        break;
      case Layout::kPlanar:
        add(PLANAR_Y, 0, 1, 1, 1);
        add(PLANAR_U, 0, 1, 2, 2);
        add(PLANAR_V, 0, 1, 2, 2);
        break;
    }
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return memo_.Get(child->GetFrame(n, env),
                     [&](const PVideoFrame& src) { return Resize(src, env); });
  }
  PVideoFrame Resize(const PVideoFrame& src, IScriptEnvironment* env) {
    PVideoFrame dst = env->NewVideoFrame(vi);
    thread_local std::vector<float> tmp;
    for (size_t i = 0; i < channels_.size(); ++i) {
      const Channel& c = channels_[i];
      const Taps& h = h_[i];
      const Taps& v = v_[i];
      const int ow = int(h.index.size() / size_t(h.taps)),
                oh = int(v.index.size() / size_t(v.taps));
      tmp.resize(size_t(c.height) * ow);
      for (int y = 0; y < c.height; ++y) {
        const BYTE* row = RowOf(*src, format_, c.plane, y) + c.offset;
        float* t = &tmp[size_t(y) * ow];
        for (int x = 0; x < ow; ++x) {
          const int* idx = &h.index[size_t(x) * h.taps];
          const float* w = &h.weight[size_t(x) * h.taps];
          float sum = 0;
          for (int k = 0; k < h.taps; ++k) sum += w[k] * row[idx[k] * c.step];
          t[x] = sum;
        }
      }
      for (int y = 0; y < oh; ++y) {
        BYTE* out = WritableRowOf(*dst, format_, c.plane, y) + c.offset;
        const int* idx = &v.index[size_t(y) * v.taps];
        const float* w = &v.weight[size_t(y) * v.taps];
        for (int x = 0; x < ow; ++x) {
          float sum = 0;
          for (int k = 0; k < v.taps; ++k) sum += w[k] * tmp[size_t(idx[k]) * ow + x];
          out[x * c.step] = BYTE(std::clamp(std::lround(sum), 0L, 255L));
        }
      }
    }
    return dst;
  }

 private:
  StillMemo memo_;
  const PixelFormat& format_;
  std::vector<Channel> channels_;
  std::vector<Taps> h_, v_;
};

std::atomic<SwscaleResizer> g_swscale{nullptr};

// The libswscale resizer. A host that loads its FFmpeg functions on first use (the command)
// has not set it before they are first named, so a function of theirs is named here: the
// same script resizes the same way whether or not it also uses an FFmpeg source.
SwscaleResizer Swscale(IScriptEnvironment* env) {
  const SwscaleResizer swscale = g_swscale.load();
  if (swscale || !env->FunctionExists("FFmpegSource")) return swscale;
  return g_swscale.load();
}

AVSValue CreateResize(AVSValue args, void* user, IScriptEnvironment* env) {
  const Kernel k = static_cast<Kernel>(reinterpret_cast<intptr_t>(user));
  const ResizeArgs a = ReadResizeArgs(ResizeFunctionName(k), k, args, env);
  if (k != Kernel::kSpline16 && k != Kernel::kSpline36 && a.WholeWindow()) {
    if (const SwscaleResizer swscale = Swscale(env)) return swscale(args[0].AsClip(), a, env);
  }
  return NewKernelResize(args[0].AsClip(), a);
}

}  // namespace

bool ResizeArgs::WholeWindow() const {
  auto whole = [](double v, int multiple) {
    return v == std::floor(v) && int64_t(v) % multiple == 0;
  };
  return whole(left, format->width_multiple) && whole(src_width, format->width_multiple) &&
         whole(top, format->height_multiple) && whole(src_height, format->height_multiple);
}

ResizeArgs ReadResizeArgs(const char* function, Kernel kernel, const AVSValue& args,
                          IScriptEnvironment* env) {
  ResizeArgs a;
  a.function = function;
  a.kernel = kernel;
  PClip clip = args[0].AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  a.format = &VideoFormat(env, function, vi);
  a.width = args[1].AsInt();
  a.height = args[2].AsInt();
  if (a.width <= 0 || a.height <= 0 || a.width > 65536 || a.height > 65536) {
    env->ThrowError("%s: the new size must be positive, got %dx%d", function, a.width, a.height);
  }
  CheckFrameSize(env, function, a.width, a.height);
  CheckSubsampling(env, function, *a.format, "width", a.width, true);
  CheckSubsampling(env, function, *a.format, "height", a.height, false);
  a.left = args[3].AsFloat(0);
  a.top = args[4].AsFloat(0);
  const double w = args[5].AsFloat(vi.width), h = args[6].AsFloat(vi.height);
  // As Crop has it: a width or height of 0 or less counts from the right or bottom edge.
  a.src_width = w <= 0 ? vi.width - a.left + w : w;
  a.src_height = h <= 0 ? vi.height - a.top + h : h;
  if (!(a.left >= 0 && a.top >= 0 && a.src_width > 0 && a.src_height > 0 &&
        a.left + a.src_width <= vi.width + 1e-9 && a.top + a.src_height <= vi.height + 1e-9)) {
    env->ThrowError("%s: the source window %g,%g of %gx%g is not inside the %dx%d frame", function,
                    a.left, a.top, a.src_width, a.src_height, vi.width, vi.height);
  }
  if (kernel == Kernel::kBicubic) {
    a.b = args[7].AsFloat(1.0 / 3);
    a.c = args[8].AsFloat(1.0 / 3);
    if (!(std::fabs(a.b) <= 10 && std::fabs(a.c) <= 10)) {
      env->ThrowError("%s: b and c must be from -10 to 10, got %g and %g", function, a.b, a.c);
    }
  }
  if (kernel == Kernel::kLanczos) {
    a.taps = args[7].AsInt(3);
    if (a.taps < 1 || a.taps > 100) {
      env->ThrowError("%s: taps must be from 1 to 100, got %d", function, a.taps);
    }
  }
  return a;
}

PClip NewKernelResize(PClip clip, const ResizeArgs& a) {
  return new KernelResize(std::move(clip), a);
}

const char* ResizeSignature(Kernel kernel) {
  switch (kernel) {
    case Kernel::kBicubic: return "cii[src_left]f[src_top]f[src_width]f[src_height]f[b]f[c]f";
    case Kernel::kLanczos: return "cii[src_left]f[src_top]f[src_width]f[src_height]f[taps]i";
    default: return "cii[src_left]f[src_top]f[src_width]f[src_height]f";
  }
}

void SetSwscaleResizer(SwscaleResizer make) {
  g_swscale.store(make);
}

const char* ResizeFunctionName(Kernel kernel) {
  static const char* const kNames[] = {"PointResize",   "BilinearResize", "BicubicResize",
                                       "LanczosResize", "Spline16Resize", "Spline36Resize"};
  return kNames[int(kernel)];
}

void RegisterResizeFunctions(Environment& env) {
  for (int k = 0; k < 6; ++k) {
    env.AddFunction(ResizeFunctionName(Kernel(k)), ResizeSignature(Kernel(k)), CreateResize,
                    reinterpret_cast<void*>(intptr_t(k)));
  }
}

}  // namespace qv::host
