// Transition(a, b, frames, kind): a's last `frames` frames overlap b's first as in Dissolve (the
// sound crossfades as there), each frame made as FFmpeg's xfade makes it. Frame i of the
// overlap has the progress P = 1 - i / frames (1: a alone); every channel of the frame is
// worked on at its own size (the chroma of YV12 at half size), with xfade's float arithmetic
// and its truncation to bytes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/core/frames.h"
#include "host/core/params.h"
#include "host/functions/channels.h"
#include "host/functions/functions.h"
#include "host/functions/overlap.h"

namespace qv::host {
namespace {

inline float Mix(float a, float b, float m) {
  return a * m + b * (1.f - m);
}
inline float Fract(float a) {
  return a - std::floor(a);
}
inline float SmoothStep(float edge0, float edge1, float x) {
  const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.f, 1.f);
  return t * t * (3.f - 2.f * t);
}

// The frames of one step of a transition, channel by channel.
struct Job {
  int count = 0;
  ChannelView a[4], b[4];
  WritableChannelView out[4];
  int xsub[4], ysub[4];
  uint8_t black[4], white[4];
  int order[4];  // the order xfade sums the channels in (its planes: G B R A, or Y U V)
};

// out = f(x, y, a's sample, b's sample) for every sample of channel c.
template <class F>
void Each(const Job& j, int c, F f) {
  const ChannelView &a = j.a[c], &b = j.b[c];
  const WritableChannelView& o = j.out[c];
  const int s = a.step, w = a.width;
  for (int y = 0; y < a.height; ++y) {
    const uint8_t* ra = a.Row(y);
    const uint8_t* rb = b.Row(y);
    uint8_t* ro = o.Row(y);
    for (int x = 0; x < w; ++x) ro[x * s] = uint8_t(f(x, y, ra[x * s], rb[x * s]));
  }
}

// The channels of one size in groups (the four of RGB32; Y, and U with V, of YV12): what
// depends on the position alone is worked out once for each group.
template <class F>
void EachGroup(const Job& j, F f) {
  bool done[4] = {};
  for (int c = 0; c < j.count; ++c) {
    if (done[c]) continue;
    int group[4] = {}, n = 0;
    for (int k = c; k < j.count; ++k) {
      if (!done[k] && j.a[k].width == j.a[c].width && j.a[k].height == j.a[c].height) {
        group[n++] = k;
        done[k] = true;
      }
    }
    f(group, n);
  }
}

// out = mix(a, b, m) (kBFirst: mix(b, a, m)) with m = weight(x, y, width, height), worked out
// once for all the channels of one size.
template <bool kBFirst, class Weight>
void Weighted(const Job& j, Weight weight) {
  thread_local std::vector<float> row;
  EachGroup(j, [&](const int* group, int n) {
    const int w = j.a[group[0]].width, h = j.a[group[0]].height;
    row.resize(size_t(w));
    float* m = row.data();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) m[x] = weight(x, y, w, h);
      for (int g = 0; g < n; ++g) {
        const int k = group[g], s = j.a[k].step;
        const uint8_t* ra = j.a[k].Row(y);
        const uint8_t* rb = j.b[k].Row(y);
        uint8_t* ro = j.out[k].Row(y);
        for (int x = 0; x < w; ++x) {
          const float a = ra[x * s], b = rb[x * s];
          ro[x * s] = uint8_t(kBFirst ? Mix(b, a, m[x]) : Mix(a, b, m[x]));
        }
      }
    }
  });
}

// out = mix(b, a, smoothstep(0, 1, smooth(x, y, width, height))): a where smooth is 1 or more.
template <class S>
void Smooth(const Job& j, S smooth) {
  Weighted<true>(
      j, [&](int x, int y, int w, int h) { return SmoothStep(0.f, 1.f, smooth(x, y, w, h)); });
}

using Kind = void (*)(const Job&, float);

void Fade(const Job& j, float p) {
  EachGroup(j, [&](const int* group, int n) {
    const int c = group[0], step = j.a[c].step;
    // A group that fills its rows is one run of bytes a row.
    if ((n == 1 && step == 1) || (n == step && n == j.count)) {
      const int bytes = j.a[c].width * step;
      for (int y = 0; y < j.a[c].height; ++y) {
        const uint8_t* a = j.a[c].Row(y);
        const uint8_t* b = j.b[c].Row(y);
        uint8_t* o = j.out[c].Row(y);
        for (int x = 0; x < bytes; ++x) o[x] = uint8_t(Mix(float(a[x]), float(b[x]), p));
      }
      return;
    }
    for (int g = 0; g < n; ++g)
      Each(j, group[g], [&](int, int, int a, int b) { return Mix(float(a), float(b), p); });
  });
}

template <bool kWhite>
void FadeThrough(const Job& j, float p) {
  const float phase = 0.2f;
  const float to = SmoothStep(1.f - phase, 1.f, p), from = SmoothStep(phase, 1.f, p);
  // mix(mix(a, bg, to), mix(bg, b, from), p) as a * ka + b * kb + bg * kc.
  const float ka = to * p, kb = (1.f - from) * (1.f - p), kc = (1.f - to) * p + from * (1.f - p);
  // Packed RGB: the pixel's channels one after another in one pass over the row.
  if (j.count == j.a[0].step) {
    const int n = j.count, w = j.a[0].width;
    float bg[4];
    for (int k = 0; k < n; ++k) bg[k] = (kWhite ? j.white[k] : j.black[k]) * kc;
    for (int y = 0; y < j.a[0].height; ++y) {
      const uint8_t* a = j.a[0].Row(y);
      const uint8_t* b = j.b[0].Row(y);
      uint8_t* o = j.out[0].Row(y);
      for (int x = 0; x < w * n; x += n) {
        for (int k = 0; k < n; ++k) o[x + k] = uint8_t(a[x + k] * ka + b[x + k] * kb + bg[k]);
      }
    }
    return;
  }
  for (int c = 0; c < j.count; ++c) {
    const float bg = (kWhite ? j.white[c] : j.black[c]) * kc;
    Each(j, c, [&](int, int, int a, int b) { return a * ka + b * kb + bg; });
  }
}

// The wipes: left/right move an edge across, up/down down the frame. A group of channels that
// fills its rows (RGB32's four, a plane) is copied in runs of whole pixels.
template <bool kAcross, bool kForward>
void Wipe(const Job& j, float p) {
  EachGroup(j, [&](const int* group, int n) {
    const int c = group[0], w = j.a[c].width, h = j.a[c].height;
    const int z = int((kAcross ? w : h) * (kForward ? p : 1.f - p));
    // Samples up to z come from first, the others from second.
    auto pick = [&](int k, int y, bool second) {
      return (second == kForward ? j.b[k] : j.a[k]).Row(y);
    };
    const int step = j.a[c].step;
    if ((n == 1 && step == 1) || (n == step && n == j.count)) {
      const size_t bytes = size_t(step);
      const int first = std::clamp(kAcross ? z + 1 : w, 0, w);
      for (int y = 0; y < h; ++y) {
        uint8_t* o = j.out[c].Row(y);
        if (!kAcross) {
          std::memcpy(o, pick(c, y, y > z), bytes * size_t(w));
          continue;
        }
        std::memcpy(o, pick(c, y, false), bytes * size_t(first));
        std::memcpy(o + bytes * size_t(first), pick(c, y, true) + bytes * size_t(first),
                    bytes * size_t(w - first));
      }
      return;
    }
    for (int g = 0; g < n; ++g) {
      Each(j, group[g], [&](int x, int y, int a, int b) {
        const int at = kAcross ? x : y;
        return kForward ? (at > z ? b : a) : (at > z ? a : b);
      });
    }
  });
}

// The slides: both frames move along, a out and b in. Output sample x (or row y) is sample
// z + x of b where that lies inside, else a's sample z + x taken round the frame (at P = 1 a's
// own, where xfade reads past the row's end): two runs a row, copied in whole pixels where a
// group of channels fills its rows.
template <bool kAcross, bool kForward>
void Slide(const Job& j, float p) {
  EachGroup(j, [&](const int* group, int n) {
    const int c = group[0], w = j.a[c].width, h = j.a[c].height, step = j.a[c].step;
    const int size = kAcross ? w : h;
    const int z = int((kForward ? p : -p) * size);
    // The runs [0, split) and [split, size): from a at z + size (slideleft, z <= 0) then b at z,
    // or from b at z then a at z - size (slideright, z >= 0).
    const int split = std::clamp(kForward ? size - z : -z, 0, size);
    const int first_from = kForward ? z : z + size, second_from = kForward ? z - size : z;
    auto first_src = [&](int k, int y) { return (kForward ? j.b[k] : j.a[k]).Row(y); };
    auto second_src = [&](int k, int y) { return (kForward ? j.a[k] : j.b[k]).Row(y); };
    const bool whole = (n == 1 && step == 1) || (n == step && n == j.count);
    for (int g = 0; g < (whole ? 1 : n); ++g) {
      const int k = group[g], s = j.a[k].step;
      const size_t bytes = whole ? size_t(step) : 1;
      for (int y = 0; y < h; ++y) {
        uint8_t* o = j.out[k].Row(y);
        if (!kAcross) {
          const bool first = y < split;
          const int from = y + (first ? first_from : second_from);
          const uint8_t* src = first ? first_src(k, from) : second_src(k, from);
          if (whole) {
            std::memcpy(o, src, bytes * size_t(w));
          } else {
            for (int x = 0; x < w; ++x) o[x * s] = src[x * s];
          }
          continue;
        }
        const uint8_t* f = first_src(k, y);
        const uint8_t* t = second_src(k, y);
        if (whole) {
          std::memcpy(o, f + bytes * size_t(first_from), bytes * size_t(split));
          std::memcpy(o + bytes * size_t(split), t + bytes * size_t(split + second_from),
                      bytes * size_t(w - split));
        } else {
          for (int x = 0; x < split; ++x) o[x * s] = f[(x + first_from) * s];
          for (int x = split; x < w; ++x) o[x * s] = t[(x + second_from) * s];
        }
      }
    }
  });
}

// smoothleft, smoothright, smoothup, smoothdown.
template <bool kAcross, bool kForward>
void SmoothWipe(const Job& j, float p) {
  Smooth(j, [&](int x, int y, int width, int height) {
    const float w = float(width), h = float(height);
    const float at =
        kAcross ? (kForward ? x / w : (w - 1 - x) / w) : (kForward ? y / h : (h - 1 - y) / h);
    return 1.f + at - p * 2.f;
  });
}

void CircleCrop(const Job& j, float p) {
  for (int c = 0; c < j.count; ++c) {
    const int w = j.a[c].width, h = j.a[c].height;
    const float z =
        std::pow(2.f * std::fabs(p - 0.5f), 3.f) * std::hypot(float(w / 2), float(h / 2));
    const int bg = j.black[c];
    Each(j, c, [&](int x, int y, int a, int b) {
      const float dist = std::hypot(float(x - w / 2), float(y - h / 2));
      return z < dist ? bg : (p < 0.5f ? b : a);
    });
  }
}

void RectCrop(const Job& j, float p) {
  for (int c = 0; c < j.count; ++c) {
    const int w = j.a[c].width, h = j.a[c].height;
    const int zh = int(std::fabs(p - 0.5f) * h), zw = int(std::fabs(p - 0.5f) * w);
    const int bg = j.black[c];
    Each(j, c, [&](int x, int y, int a, int b) {
      const bool inside = std::abs(x - w / 2) < zw && std::abs(y - h / 2) < zh;
      return !inside ? bg : (p < 0.5f ? b : a);
    });
  }
}

// circleopen: b grows from the centre; circleclose: a shrinks into it.
template <bool kOpen>
void Circle(const Job& j, float p) {
  const float q = kOpen ? (p - 0.5f) * 3.f : (1.f - p - 0.5f) * 3.f;
  Weighted<!kOpen>(j, [&](int x, int y, int w, int h) {
    const float z = std::hypot(float(w / 2), float(h / 2));
    return SmoothStep(0.f, 1.f, std::hypot(float(x - w / 2), float(y - h / 2)) / z + q);
  });
}

// vertopen, vertclose (across), horzopen, horzclose (down).
template <bool kAcross, bool kOpen>
void Split(const Job& j, float p) {
  Smooth(j, [&](int x, int y, int w, int h) {
    const float half = float((kAcross ? w : h) / 2);
    const float d = std::fabs(((kAcross ? x : y) - half) / half);
    return (kOpen ? 2.f - d : 1.f + d) - p * 2.f;
  });
}

// diagtl, diagtr, diagbl, diagbr: kRight and kBottom say which corner goes last.
template <bool kRight, bool kBottom>
void Diagonal(const Job& j, float p) {
  Smooth(j, [&](int x, int y, int width, int height) {
    const float w = float(width), h = float(height);
    const float u = kRight ? (w - 1 - x) / w : x / w;
    return kBottom ? 1.f + u * (h - 1 - y) / h - p * 2.f : 1.f + u * y / h - p * 2.f;
  });
}

// hlslice, hrslice, vuslice, vdslice.
template <bool kAcross, bool kReverse>
void Slices(const Job& j, float p) {
  Weighted<true>(j, [&](int x, int y, int width, int height) {
    const float w = float(width), h = float(height);
    float smooth, stripe;
    if (kAcross) {
      const float xx = kReverse ? (w - 1 - x) / w : x / w;
      smooth = SmoothStep(-0.5f, 0.f, xx - p * 1.5f);
      stripe = kReverse ? Fract(10.f * xx) : Fract(10.f * x / w);
    } else {
      const float yy = kReverse ? (h - 1 - y) / h : y / h;
      smooth = SmoothStep(-0.5f, 0.f, yy - p * 1.5f);
      stripe = kReverse ? Fract(10.f * yy) : Fract(10.f * y / h);
    }
    return smooth <= stripe ? 0.f : 1.f;
  });
}

void Radial(const Job& j, float p) {
  Smooth(j, [&](int x, int y, int w, int h) {
    return float(std::atan2(float(x - w / 2), float(y - h / 2)) - double(p - 0.5f) * (M_PI * 2.5f));
  });
}

inline float Noise(int x, int y) {
  const float r = std::sin(x * 12.9898f + y * 78.233f) * 43758.545f;
  return r - std::floor(r);
}

void Dissolve(const Job& j, float p) {
  // Each pixel a's where the noise is at least a half, else b's: the noise once for the
  // channels of one size, whole pixels copied where a group fills its rows.
  thread_local std::vector<uint8_t> row;
  EachGroup(j, [&](const int* group, int n) {
    const int c = group[0], w = j.a[c].width, h = j.a[c].height, step = j.a[c].step;
    const bool whole = (n == 1 && step == 1) || (n == step && n == j.count);
    row.resize(size_t(w));
    uint8_t* take_a = row.data();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) take_a[x] = Noise(x, y) * 2.f + p * 2.f - 1.5f >= 0.5f;
      for (int g = 0; g < (whole ? 1 : n); ++g) {
        const int k = group[g], s = whole ? step : j.a[k].step, bytes = whole ? step : 1;
        const uint8_t* ra = j.a[k].Row(y);
        const uint8_t* rb = j.b[k].Row(y);
        uint8_t* ro = j.out[k].Row(y);
        for (int x = 0; x < w; ++x) {
          const uint8_t* from = take_a[x] ? ra : rb;
          for (int b = 0; b < bytes; ++b) ro[x * s + b] = from[x * s + b];
        }
      }
    }
  });
}

void Pixelize(const Job& j, float p) {
  const float d = std::fmin(p, 1.f - p);
  const float dist = std::ceil(d * 50.f) / 50.f;
  thread_local std::vector<int> columns;
  EachGroup(j, [&](const int* group, int n) {
    const int w = j.a[group[0]].width, h = j.a[group[0]].height;
    const float sq = 2.f * dist * float(std::min(w, h)) / 20.f;
    // The column each output column takes its sample from, once for the group.
    columns.resize(size_t(w));
    for (int x = 0; x < w; ++x) {
      columns[size_t(x)] =
          dist > 0.f ? int(std::min((std::floor(x / sq) + .5f) * sq, float(w - 1))) : x;
    }
    const int* sx = columns.data();
    for (int y = 0; y < h; ++y) {
      const int sy = dist > 0.f ? int(std::min((std::floor(y / sq) + .5f) * sq, float(h - 1))) : y;
      for (int g = 0; g < n; ++g) {
        const int k = group[g], s = j.a[k].step;
        const uint8_t* ra = j.a[k].Row(sy);
        const uint8_t* rb = j.b[k].Row(sy);
        uint8_t* ro = j.out[k].Row(y);
        for (int x = 0; x < w; ++x) {
          ro[x * s] = uint8_t(Mix(float(ra[sx[x] * s]), float(rb[sx[x] * s]), p));
        }
      }
    }
  });
}

// distance: a pixel goes over to b once its colour is within P of b's, all channels together
// (a subsampled channel's sample is taken for each pixel it covers, and a pixel's for it).
void Distance(const Job& j, float p) {
  const float max = 255.f;
  thread_local std::vector<float> row;
  EachGroup(j, [&](const int* group, int n) {
    const int c = group[0], w = j.a[c].width, h = j.a[c].height;
    // Sample x of this group's size is sample (x * xsub) >> shift of channel order[k].
    int shift[4];
    for (int k = 0; k < j.count; ++k) shift[k] = j.xsub[j.order[k]] == 2 ? 1 : 0;
    const int xsub = j.xsub[c];
    row.resize(size_t(w));
    float* near = row.data();
    for (int y = 0; y < h; ++y) {
      const uint8_t* ra[4];
      const uint8_t* rb[4];
      int step[4];
      for (int k = 0; k < j.count; ++k) {
        const int at = j.order[k];
        const int yy = y * j.ysub[c] / j.ysub[at];
        ra[k] = j.a[at].Row(yy);
        rb[k] = j.b[at].Row(yy);
        step[k] = j.a[at].step;
      }
      for (int x = 0; x < w; ++x) {
        float dist = 0.f;
        for (int k = 0; k < j.count; ++k) {
          const int xx = ((x * xsub) >> shift[k]) * step[k];
          const float d = ra[k][xx] / max - rb[k][xx] / max;
          dist += d * d;
        }
        near[x] = std::sqrt(dist) <= p ? 1.f : 0.f;
      }
      for (int g = 0; g < n; ++g) {
        const int k = group[g], s = j.a[k].step;
        const uint8_t* a = j.a[k].Row(y);
        const uint8_t* b = j.b[k].Row(y);
        uint8_t* o = j.out[k].Row(y);
        for (int x = 0; x < w; ++x) {
          const float va = a[x * s], vb = b[x * s];
          o[x * s] = uint8_t(Mix(Mix(va, vb, near[x]), vb, p));
        }
      }
    }
  });
}

// zoomin: a grows from its centre until halfway, then b fades in over it.
void ZoomIn(const Job& j, float p) {
  const float zf = SmoothStep(0.5f, 1.f, p);
  const float fade = SmoothStep(0.f, 0.5f, p);
  thread_local std::vector<int> columns;
  EachGroup(j, [&](const int* group, int n) {
    const int width = j.a[group[0]].width, height = j.a[group[0]].height;
    const float w = float(width), h = float(height);
    // The column of a each output column shows, once for the group.
    columns.resize(size_t(width));
    for (int x = 0; x < width; ++x) {
      const float u = zf * ((x / w) - .5f) + .5f;
      columns[size_t(x)] = int(std::ceil(u * (w - 1)));
    }
    const int* iu = columns.data();
    for (int y = 0; y < height; ++y) {
      const float v = zf * ((y / h) - .5f) + .5f;
      const int iv = int(std::ceil(v * (h - 1)));
      for (int g = 0; g < n; ++g) {
        const int k = group[g], s = j.a[k].step;
        const uint8_t* za = j.a[k].Row(iv);
        const uint8_t* rb = j.b[k].Row(y);
        uint8_t* ro = j.out[k].Row(y);
        for (int x = 0; x < width; ++x) {
          ro[x * s] = uint8_t(Mix(float(za[iu[x] * s]), float(rb[x * s]), fade));
        }
      }
    }
  });
}

struct NamedKind {
  const char* name;
  Kind kind;
};

constexpr NamedKind kKinds[] = {
    {"fade", Fade},
    {"fadeblack", FadeThrough<false>},
    {"fadewhite", FadeThrough<true>},
    {"wipeleft", Wipe<true, true>},
    {"wiperight", Wipe<true, false>},
    {"wipeup", Wipe<false, true>},
    {"wipedown", Wipe<false, false>},
    {"slideleft", Slide<true, false>},
    {"slideright", Slide<true, true>},
    {"slideup", Slide<false, false>},
    {"slidedown", Slide<false, true>},
    {"smoothleft", SmoothWipe<true, true>},
    {"smoothright", SmoothWipe<true, false>},
    {"smoothup", SmoothWipe<false, true>},
    {"smoothdown", SmoothWipe<false, false>},
    {"circlecrop", CircleCrop},
    {"rectcrop", RectCrop},
    {"circleclose", Circle<false>},
    {"circleopen", Circle<true>},
    {"horzclose", Split<false, false>},
    {"horzopen", Split<false, true>},
    {"vertclose", Split<true, false>},
    {"vertopen", Split<true, true>},
    {"diagbl", Diagonal<false, true>},
    {"diagbr", Diagonal<true, true>},
    {"diagtl", Diagonal<false, false>},
    {"diagtr", Diagonal<true, false>},
    {"hlslice", Slices<true, false>},
    {"hrslice", Slices<true, true>},
    {"vuslice", Slices<false, false>},
    {"vdslice", Slices<false, true>},
    {"radial", Radial},
    {"zoomin", ZoomIn},
    {"distance", Distance},
    {"pixelize", Pixelize},
    {"dissolve", Dissolve},
};

std::string KindNames() {
  std::string names;
  for (const NamedKind& k : kKinds) names += std::string(names.empty() ? "" : ", ") + k.name;
  return names;
}

// Makes overlap frame i of `frames` of a and b into out.
class Mixer {
 public:
  Mixer(const PixelFormat& format, const VideoInfo& vi, Kind kind)
      : format_(format), vi_(vi), kind_(kind) {
    count_ = ChannelsOf(format, channels_);
    const bool rgb = format.rgb;
    for (int c = 0; c < count_; ++c) {
      const ChannelKind k = channels_[c].kind;
      const bool chroma = k == ChannelKind::kU || k == ChannelKind::kV;
      black_[c] = chroma ? 127 : k == ChannelKind::kA ? 255 : 0;
      white_[c] = chroma ? 127 : 255;
      // xfade's planes: G B R A of RGB (stored B G R A), Y U V.
      order_[c] = rgb ? (c == 0 ? 1 : c == 1 ? 0 : c) : c;
    }
  }
  void operator()(const VideoFrame& a, const VideoFrame& b, int i, int frames,
                  VideoFrame* out) const {
    Job j;
    j.count = count_;
    for (int c = 0; c < count_; ++c) {
      j.a[c] = ViewOf(a, format_, vi_, channels_[c]);
      j.b[c] = ViewOf(b, format_, vi_, channels_[c]);
      j.out[c] = WritableViewOf(*out, format_, vi_, channels_[c]);
      j.xsub[c] = channels_[c].xsub;
      j.ysub[c] = channels_[c].ysub;
      j.black[c] = black_[c];
      j.white[c] = white_[c];
      j.order[c] = order_[c];
    }
    kind_(j, 1.f - float(i) / float(frames));
  }

 private:
  const PixelFormat& format_;
  VideoInfo vi_;
  Kind kind_;
  Channel channels_[4];
  int count_ = 0;
  uint8_t black_[4], white_[4];
  int order_[4];
};

constexpr Params kTransition{"ccis", "a b frames kind"};

AVSValue CreateTransition(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kTransition> given(args);
  PClip a = given.Get<kTransition["a"]>().AsClip(), b = given.Get<kTransition["b"]>().AsClip();
  const int frames = given.Get<kTransition["frames"]>().AsInt();
  const std::string name = given.Get<kTransition["kind"]>().AsString("fade");
  const NamedKind* kind = nullptr;
  for (const NamedKind& k : kKinds) {
    if (strcasecmp(k.name, name.c_str()) == 0) kind = &k;
  }
  if (!kind) {
    env->ThrowError("Transition: there is no kind \"%s\"; the kinds are %s", name.c_str(),
                    KindNames().c_str());
  }
  const VideoInfo& vi = a->GetVideoInfo();
  const PixelFormat& f = VideoFormat(env, "Transition", vi);
  VideoFormat(env, "Transition", b->GetVideoInfo());
  const Mixer mixer(f, vi, kind->kind);
  return Overlap(env, "Transition", a, b, frames,
                 [mixer](const VideoFrame& fa, const VideoFrame& fb, int i, int n,
                         VideoFrame* out) { mixer(fa, fb, i, n, out); });
}

}  // namespace

void RegisterTransitionFunctions(Environment& env) {
  env.AddFunction("Transition", kTransition.signature(), CreateTransition, nullptr);
}

}  // namespace qv::host
