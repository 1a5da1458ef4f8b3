#include "host/functions/resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "host/core/cpu.h"
#include "host/core/frames.h"
#include "host/core/limits.h"
#include "host/core/params.h"
#include "host/functions/channels.h"
#include "host/functions/functions.h"
#include "host/functions/resize_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_X86 1
#endif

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

}  // namespace

namespace resize_internal {

Taps MakeTaps(const ResizeArgs& a, int in, int out, double left, double width) {
  const double scale = width / out;
  // Shrinking widens the kernel, so that every input sample counts; point sampling stays.
  const double stretch = a.kernel == Kernel::kPoint ? 1 : std::max(1.0, scale);
  const double support = Support(a) * stretch;
  Taps t;
  t.taps = int(std::ceil(support * 2)) + 1;
  t.first.resize(size_t(out));
  t.index.resize(size_t(out) * t.taps);
  t.weight.resize(size_t(out) * t.taps);
  std::vector<double> w(size_t(t.taps));
  for (int i = 0; i < out; ++i) {
    const double center = left + (i + 0.5) * scale;  // in input samples, pixel j spans [j, j+1)
    const int first = int(std::floor(center - support - 0.5)) + 1;
    t.first[size_t(i)] = first;
    double sum = 0;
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

}  // namespace resize_internal

namespace {

using resize_internal::MakeTaps;
using resize_internal::Taps;

// One dimension of a channel as the routines read it: each output's taps from its first to its
// last nonzero weight, all outputs given as many taps as the longest, the shorter ones ending
// in zero weights. A tap of weight 0 adds +0 or -0 to a sum that is never -0 (it starts at +0,
// and a sum of nonzero terms that cancel is +0), so dropping or adding one changes no bit.
struct Filter {
  int out = 0;                // outputs
  int taps = 0;               // taps each output reads
  int lo = 0, hi = 0;         // the first and last input sample any output reads, not clamped
  int span = 0;               // input samples the ring must hold (the vertical pass)
  std::vector<int> first;     // out rounded up to 8 (the last output again): first input sample
  std::vector<int> count;     // out: taps up to the last nonzero weight
  std::vector<float> weight;  // out * taps
  std::vector<float> block;   // for each 8 outputs and each tap, the 8 outputs' weights
  std::vector<int> index;     // out * taps: first + k clamped to the input
};

Filter MakeFilter(const Taps& t, int in) {
  Filter f;
  f.out = int(t.first.size());
  std::vector<int> k0(size_t(f.out), 0), k1(size_t(f.out), 0);
  for (int i = 0; i < f.out; ++i) {
    const float* w = &t.weight[size_t(i) * t.taps];
    int a = 0, b = t.taps - 1;
    while (a < b && w[a] == 0) ++a;
    while (b > a && w[b] == 0) --b;
    k0[size_t(i)] = a;
    k1[size_t(i)] = b;
    f.taps = std::max(f.taps, b - a + 1);
  }
  const int padded = (f.out + 7) / 8 * 8;
  f.first.resize(size_t(padded));
  f.count.resize(size_t(f.out));
  f.weight.assign(size_t(padded) * f.taps, 0.0f);
  f.index.resize(size_t(f.out) * f.taps);
  f.lo = INT32_MAX;
  f.hi = INT32_MIN;
  for (int i = 0; i < padded; ++i) {
    const size_t o = size_t(std::min(i, f.out - 1));
    f.first[size_t(i)] = t.first[o] + k0[o];
    for (int k = k0[o]; k <= k1[o]; ++k) {
      f.weight[size_t(i) * f.taps + size_t(k - k0[o])] = t.weight[o * t.taps + size_t(k)];
    }
    f.lo = std::min(f.lo, f.first[size_t(i)]);
    f.hi = std::max(f.hi, f.first[size_t(i)] + f.taps - 1);
  }
  f.block.resize(f.weight.size());
  for (int b = 0; b < padded / 8; ++b) {
    for (int k = 0; k < f.taps; ++k) {
      for (int o = 0; o < 8; ++o) {
        f.block[(size_t(b) * f.taps + k) * 8 + o] = f.weight[size_t(b * 8 + o) * f.taps + k];
      }
    }
  }
  // The rows an output reads from its first on, and the lowest row any later output reads:
  // the ring holds what lies between and 8 rows more (one block of rows being filled).
  int later = INT32_MAX;
  for (int i = f.out - 1; i >= 0; --i) {
    f.count[size_t(i)] = k1[size_t(i)] - k0[size_t(i)] + 1;
    int* idx = &f.index[size_t(i) * f.taps];
    for (int k = 0; k < f.taps; ++k) idx[k] = std::clamp(f.first[size_t(i)] + k, 0, in - 1);
    later = std::min(later, idx[0]);
    f.span = std::max(f.span, idx[f.count[size_t(i)] - 1] - later + 1);
  }
  return f;
}

// The filter with f's taps, one object for all that are alike: the channels of a packed frame,
// and the resizers of an album's photos of one size, share theirs (a 12-megapixel photo's are
// half a megabyte a channel).
std::shared_ptr<const Filter> SharedFilter(Filter f) {
  static std::mutex mutex;
  static auto* known = new std::vector<std::weak_ptr<const Filter>>;  // to the end of the process
  std::lock_guard<std::mutex> lock(mutex);
  known->erase(
      std::remove_if(known->begin(), known->end(), [](const auto& w) { return w.expired(); }),
      known->end());
  for (const std::weak_ptr<const Filter>& w : *known) {
    const std::shared_ptr<const Filter> k = w.lock();
    if (k && k->out == f.out && k->taps == f.taps && k->lo == f.lo && k->hi == f.hi &&
        k->span == f.span && k->first == f.first && k->count == f.count && k->weight == f.weight &&
        k->index == f.index) {
      return k;
    }
  }
  auto made = std::make_shared<const Filter>(std::move(f));
  known->push_back(made);
  return made;
}

// One channel of a frame: samples `step` bytes apart from `offset`, n across, rows down.
struct Channel {
  int plane, offset, step, width, height;
  double left, top, src_width, src_height;  // the window in this channel's samples
};

// What a thread keeps between frames: no allocation once it has resized a frame of the size.
struct Scratch {
  std::vector<float> columns;      // 8 rows of input samples as floats, each sample's 8 together
  std::vector<float> rings[4];     // each channel's rows of the horizontal pass, row r at r % slots
  std::vector<BYTE> bytes[4];      // a packed frame's channels of an output row, to interleave
  std::vector<const float*> taps;  // the ring's rows an output row reads
};

// The horizontal pass of 8 input rows (rows[r] points at the channel's first sample of row r,
// `avail` bytes from there may be read) into 8 rows of floats.
using HorizontalFn = void (*)(const BYTE* const* rows, int in_width, int avail, const Filter& h,
                              float* const* out, Scratch& s);
// One output row: the sum over k < count of w[k] * rows[k][x], rounded, to out[x] for x < width.
// rows[k] may be read up to width rounded up to 8.
using VerticalFn = void (*)(const float* const* rows, const float* w, int count, int width,
                            BYTE* out);
// A row of a packed frame from its channels' rows: RGB24's 3 and RGB32's 4 of `width` samples,
// YUY2's luma of `width` and its two chromas of width / 2.
using InterleaveFn = void (*)(const BYTE* const* channels, int width, BYTE* out);

// 8 floats that the compiler adds and multiplies lane by lane, in vectors where the CPU has them.
typedef float Lanes __attribute__((vector_size(32)));

// The byte nearest a sum, ties away from zero (as lround), 0 and 255 at the ends: for s in
// (0, 255), s + 0.5 in double is exact and truncates to lround(s).
inline BYTE RoundToByte(float s) {
  return BYTE(int(double(std::min(std::max(s, 0.0f), 255.0f)) + 0.5));
}

// The 8 rows turned on their side: columns[(j - lo) * 8 + r] is sample j of row r, clamped to
// the row, for j from j0 to before j1.
template <int kStep>
void ColumnsPlain(const BYTE* const* rows, int in_width, int lo, int j0, int j1, float* columns) {
  for (int j = j0; j < j1; ++j) {
    const int at = std::clamp(j, 0, in_width - 1) * kStep;
    float* c = columns + ptrdiff_t(j - lo) * 8;
    for (int r = 0; r < 8; ++r) c[r] = rows[r][at];
  }
}

// For each output, the 8 rows' sums side by side, one lane a row.
template <int kStep>
void HorizontalPlain(const BYTE* const* rows, int in_width, int, const Filter& h, float* const* out,
                     Scratch& s) {
  s.columns.resize(size_t(h.hi - h.lo + 1) * 8);
  float* columns = s.columns.data();
  ColumnsPlain<kStep>(rows, in_width, h.lo, h.lo, h.hi + 1, columns);
  for (int i = 0; i < h.out; ++i) {
    const float* w = &h.weight[size_t(i) * h.taps];
    const float* c = columns + ptrdiff_t(h.first[size_t(i)] - h.lo) * 8;
    Lanes acc = {};
    for (int k = 0; k < h.count[size_t(i)]; ++k, c += 8) {
      Lanes v;
      std::memcpy(&v, c, sizeof v);
      acc += w[k] * v;
    }
    for (int r = 0; r < 8; ++r) out[r][i] = acc[r];
  }
}

void VerticalPlain(const float* const* rows, const float* w, int count, int width, BYTE* out) {
  constexpr int kChunk = 8;  // Lanes of 8: 64 samples across
  for (int x0 = 0; x0 < width; x0 += 8 * kChunk) {
    const int n = std::min(kChunk, (width - x0 + 7) / 8);
    Lanes acc[kChunk] = {};
    for (int k = 0; k < count; ++k) {
      const float* p = rows[k] + x0;
      const float wk = w[k];
      for (int q = 0; q < n; ++q) {
        Lanes v;
        std::memcpy(&v, p + 8 * q, sizeof v);
        acc[q] += wk * v;
      }
    }
    for (int x = 0; x < std::min(8 * kChunk, width - x0); ++x) {
      out[x0 + x] = RoundToByte(acc[x / 8][x % 8]);
    }
  }
}

template <int kChannels>
void InterleavePlain(const BYTE* const* channels, int width, BYTE* out) {
  for (int x = 0; x < width; ++x) {
    for (int c = 0; c < kChannels; ++c) out[x * kChannels + c] = channels[c][x];
  }
}

void InterleaveYuy2Plain(const BYTE* const* channels, int width, BYTE* out) {
  for (int p = 0; p < width / 2; ++p) {
    out[4 * p] = channels[0][2 * p];
    out[4 * p + 1] = channels[1][p];
    out[4 * p + 2] = channels[0][2 * p + 1];
    out[4 * p + 3] = channels[2][p];
  }
}

#ifdef QV_X86

// The 8 samples at p, kStep bytes apart, as the low 8 bytes; reads 8, 16 or 32 bytes.
template <int kStep>
constexpr int kGatherBytes = kStep == 1   ? 8
                             : kStep == 2 ? 16
                                          : 32;

template <int kStep>
__attribute__((target("avx2"))) inline __m128i Gather8(const BYTE* p) {
  if constexpr (kStep == 1) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else {
    auto pick = [](int i, int base) {
      const int at = i * kStep - base;
      return char(i < 8 && at >= 0 && at < 16 ? at : -128);
    };
    const __m128i m0 =
        _mm_setr_epi8(pick(0, 0), pick(1, 0), pick(2, 0), pick(3, 0), pick(4, 0), pick(5, 0),
                      pick(6, 0), pick(7, 0), -128, -128, -128, -128, -128, -128, -128, -128);
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), m0);
    if constexpr (kStep > 2) {
      const __m128i m1 = _mm_setr_epi8(pick(0, 16), pick(1, 16), pick(2, 16), pick(3, 16),
                                       pick(4, 16), pick(5, 16), pick(6, 16), pick(7, 16), -128,
                                       -128, -128, -128, -128, -128, -128, -128);
      v = _mm_or_si128(
          v, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), m1));
    }
    return v;
  }
}

// Lanes r of in[o] to lanes o of in[r].
__attribute__((target("avx2"))) inline void Transpose8(__m256 (&v)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
  const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
  const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  v[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  v[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  v[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  v[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  v[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  v[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  v[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  v[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// The 8 rows turned on their side: columns[(j - lo) * 8 + r] is sample j of row r (clamped to
// the row), for j from lo to hi; 8 samples of the 8 rows at a time where they can be read.
template <int kStep>
__attribute__((target("avx2"))) void LoadColumns(const BYTE* const* rows, int in_width, int avail,
                                                 int lo, int hi, float* columns) {
  int j = std::min(std::max(lo, 0), hi + 1);  // samples before 0 repeat the first
  ColumnsPlain<kStep>(rows, in_width, lo, lo, j, columns);
  for (; j + 7 <= hi && j + 8 <= in_width && j * kStep + kGatherBytes<kStep> <= avail; j += 8) {
    __m128i a[8];
    for (int r = 0; r < 8; ++r) a[r] = Gather8<kStep>(rows[r] + ptrdiff_t(j) * kStep);
    const __m128i t0 = _mm_unpacklo_epi8(a[0], a[1]), t1 = _mm_unpacklo_epi8(a[2], a[3]);
    const __m128i t2 = _mm_unpacklo_epi8(a[4], a[5]), t3 = _mm_unpacklo_epi8(a[6], a[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
    const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2),
                          _mm_unpacklo_epi32(u1, u3), _mm_unpackhi_epi32(u1, u3)};
    float* c = columns + ptrdiff_t(j - lo) * 8;
    for (int q = 0; q < 4; ++q) {
      _mm256_storeu_ps(c + 16 * q, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v[q])));
      _mm256_storeu_ps(c + 16 * q + 8,
                       _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(v[q], 8))));
    }
  }
  ColumnsPlain<kStep>(rows, in_width, lo, j, hi + 1, columns);
}

// 8 rows at once: the rows turned on their side, then for 8 outputs at a time one sum per
// output whose lanes are the 8 rows, turned back into 8 outputs of each row.
template <int kStep>
__attribute__((target("avx2"))) void HorizontalAvx2(const BYTE* const* rows, int in_width,
                                                    int avail, const Filter& h, float* const* out,
                                                    Scratch& s) {
  s.columns.resize(size_t(h.hi - h.lo + 1) * 8);
  float* columns = s.columns.data();
  LoadColumns<kStep>(rows, in_width, avail, h.lo, h.hi, columns);
  const int taps = h.taps;
  for (int b = 0; b < int(h.first.size()) / 8; ++b) {
    const float* c[8];
    for (int o = 0; o < 8; ++o) c[o] = columns + ptrdiff_t(h.first[size_t(b * 8 + o)] - h.lo) * 8;
    const float* w = &h.block[size_t(b) * taps * 8];
    __m256 acc[8];
    for (int o = 0; o < 8; ++o) acc[o] = _mm256_setzero_ps();
    for (int k = 0; k < taps; ++k, w += 8) {
      for (int o = 0; o < 8; ++o) {
        acc[o] = _mm256_add_ps(acc[o], _mm256_mul_ps(_mm256_broadcast_ss(w + o),
                                                     _mm256_loadu_ps(c[o] + ptrdiff_t(k) * 8)));
      }
    }
    Transpose8(acc);
    for (int r = 0; r < 8; ++r) _mm256_storeu_ps(out[r] + b * 8, acc[r]);
  }
}

// Rounded as RoundToByte: the whole part, and one more where the fraction is a half or more.
__attribute__((target("avx2"))) inline __m256i RoundToBytes(__m256 s) {
  s = _mm256_min_ps(_mm256_max_ps(s, _mm256_setzero_ps()), _mm256_set1_ps(255));
  const __m256i whole = _mm256_cvttps_epi32(s);
  const __m256 fraction = _mm256_sub_ps(s, _mm256_cvtepi32_ps(whole));
  return _mm256_sub_epi32(
      whole, _mm256_castps_si256(_mm256_cmp_ps(fraction, _mm256_set1_ps(0.5f), _CMP_GE_OQ)));
}

__attribute__((target("avx2"))) void VerticalAvx2(const float* const* rows, const float* w,
                                                  int count, int width, BYTE* out) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < count; ++k) {
      const __m256 wk = _mm256_broadcast_ss(w + k);
      const float* p = rows[k] + x;
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(wk, _mm256_loadu_ps(p)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(wk, _mm256_loadu_ps(p + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(wk, _mm256_loadu_ps(p + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(wk, _mm256_loadu_ps(p + 24)));
    }
    const __m256i b01 = _mm256_packs_epi32(RoundToBytes(a0), RoundToBytes(a1));
    const __m256i b23 = _mm256_packs_epi32(RoundToBytes(a2), RoundToBytes(a3));
    const __m256i b = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(b01, b23),
                                                  _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), b);
  }
  for (; x < width; x += 8) {
    __m256 a = _mm256_setzero_ps();
    for (int k = 0; k < count; ++k) {
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_broadcast_ss(w + k), _mm256_loadu_ps(rows[k] + x)));
    }
    const __m256i v = RoundToBytes(a);
    const __m128i p = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i b = _mm_packus_epi16(p, p);
    if (x + 8 <= width) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), b);
    } else {
      alignas(16) BYTE last[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(last), b);
      std::memcpy(out + x, last, size_t(width - x));
    }
  }
}

inline __m128i Load16(const BYTE* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store16(BYTE* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

__attribute__((target("avx2"))) void InterleaveRgb32Avx2(const BYTE* const* c, int width,
                                                         BYTE* out) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i b = Load16(c[0] + x), g = Load16(c[1] + x), r = Load16(c[2] + x),
                  a = Load16(c[3] + x);
    const __m128i bg0 = _mm_unpacklo_epi8(b, g), bg1 = _mm_unpackhi_epi8(b, g);
    const __m128i ra0 = _mm_unpacklo_epi8(r, a), ra1 = _mm_unpackhi_epi8(r, a);
    BYTE* o = out + ptrdiff_t(x) * 4;
    Store16(o, _mm_unpacklo_epi16(bg0, ra0));
    Store16(o + 16, _mm_unpackhi_epi16(bg0, ra0));
    Store16(o + 32, _mm_unpacklo_epi16(bg1, ra1));
    Store16(o + 48, _mm_unpackhi_epi16(bg1, ra1));
  }
  const BYTE* rest[4] = {c[0] + x, c[1] + x, c[2] + x, c[3] + x};
  InterleavePlain<4>(rest, width - x, out + ptrdiff_t(x) * 4);
}

// Which pixel of 16 byte i of the 16 at 16 * chunk of an RGB24 row holds, if it is of the
// channel, else none.
constexpr char Rgb24From(int chunk, int channel, int i) {
  return char((16 * chunk + i) % 3 == channel ? (16 * chunk + i) / 3 : -128);
}
template <int kChunk, int kChannel>
__attribute__((target("avx2"))) inline __m128i Rgb24Mask() {
  return _mm_setr_epi8(Rgb24From(kChunk, kChannel, 0), Rgb24From(kChunk, kChannel, 1),
                       Rgb24From(kChunk, kChannel, 2), Rgb24From(kChunk, kChannel, 3),
                       Rgb24From(kChunk, kChannel, 4), Rgb24From(kChunk, kChannel, 5),
                       Rgb24From(kChunk, kChannel, 6), Rgb24From(kChunk, kChannel, 7),
                       Rgb24From(kChunk, kChannel, 8), Rgb24From(kChunk, kChannel, 9),
                       Rgb24From(kChunk, kChannel, 10), Rgb24From(kChunk, kChannel, 11),
                       Rgb24From(kChunk, kChannel, 12), Rgb24From(kChunk, kChannel, 13),
                       Rgb24From(kChunk, kChannel, 14), Rgb24From(kChunk, kChannel, 15));
}
template <int kChunk>
__attribute__((target("avx2"))) inline __m128i Rgb24Chunk(__m128i b, __m128i g, __m128i r) {
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, Rgb24Mask<kChunk, 0>()),
                                   _mm_shuffle_epi8(g, Rgb24Mask<kChunk, 1>())),
                      _mm_shuffle_epi8(r, Rgb24Mask<kChunk, 2>()));
}

__attribute__((target("avx2"))) void InterleaveRgb24Avx2(const BYTE* const* c, int width,
                                                         BYTE* out) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i b = Load16(c[0] + x), g = Load16(c[1] + x), r = Load16(c[2] + x);
    BYTE* o = out + ptrdiff_t(x) * 3;
    Store16(o, Rgb24Chunk<0>(b, g, r));
    Store16(o + 16, Rgb24Chunk<1>(b, g, r));
    Store16(o + 32, Rgb24Chunk<2>(b, g, r));
  }
  const BYTE* rest[3] = {c[0] + x, c[1] + x, c[2] + x};
  InterleavePlain<3>(rest, width - x, out + ptrdiff_t(x) * 3);
}

__attribute__((target("avx2"))) void InterleaveYuy2Avx2(const BYTE* const* c, int width,
                                                        BYTE* out) {
  int p = 0;  // pixel pairs
  for (; p + 16 <= width / 2; p += 16) {
    const __m128i y0 = Load16(c[0] + 2 * p), y1 = Load16(c[0] + 2 * p + 16);
    const __m128i u = Load16(c[1] + p), v = Load16(c[2] + p);
    const __m128i uv0 = _mm_unpacklo_epi8(u, v), uv1 = _mm_unpackhi_epi8(u, v);
    BYTE* o = out + ptrdiff_t(p) * 4;
    Store16(o, _mm_unpacklo_epi8(y0, uv0));
    Store16(o + 16, _mm_unpackhi_epi8(y0, uv0));
    Store16(o + 32, _mm_unpacklo_epi8(y1, uv1));
    Store16(o + 48, _mm_unpackhi_epi8(y1, uv1));
  }
  const BYTE* rest[3] = {c[0] + 2 * p, c[1] + p, c[2] + p};
  InterleaveYuy2Plain(rest, width - 2 * p, out + ptrdiff_t(p) * 4);
}

#endif

struct Routines {
  HorizontalFn horizontal[4];  // for steps 1 to 4
  VerticalFn vertical;
  InterleaveFn rgb24, rgb32, yuy2;
};

void Fill(CpuLevel level, Routines* r) {
  *r = {{HorizontalPlain<1>, HorizontalPlain<2>, HorizontalPlain<3>, HorizontalPlain<4>},
        VerticalPlain,
        InterleavePlain<3>,
        InterleavePlain<4>,
        InterleaveYuy2Plain};
#ifdef QV_X86
  if (level >= CpuLevel::kAvx2) {
    *r = {{HorizontalAvx2<1>, HorizontalAvx2<2>, HorizontalAvx2<3>, HorizontalAvx2<4>},
          VerticalAvx2,
          InterleaveRgb24Avx2,
          InterleaveRgb32Avx2,
          InterleaveYuy2Avx2};
  }
#else
  (void)level;
#endif
}

const Routines& RoutinesAt(CpuLevel level) {
  static const CpuTables<Routines> tables(Fill);
  return tables.At(level);
}

// Channels of one plane, all of the same height: the vertical pass row by row, each channel's
// from rows of its horizontal pass kept in a ring and made 8 at a time as the first output row
// that reads them comes, so that the rows between the passes stay in the cache; the channels
// of a packed frame side by side, so that each input and output row is fetched once.
void ResizeChannels(const Routines& r, const PixelFormat& format, const Channel* c,
                    const Filter* const* h, int channels, const Filter& v, const VideoFrame& src,
                    const VideoFrame& dst, Scratch& s) {
  const int slots = v.span + 8;
  for (int i = 0; i < channels; ++i) s.rings[i].resize(size_t(slots) * h[i]->first.size());
  const BYTE* in[8];
  float* made[8];
  s.taps.resize(size_t(v.taps));
  const float** taps = s.taps.data();
  const int plane = c[0].plane, height = c[0].height;
  const InterleaveFn interleave = format.layout == Layout::kYuy2     ? r.yuy2
                                  : format.layout == Layout::kPlanar ? nullptr
                                  : format.bytes_per_pixel == 3      ? r.rgb24
                                                                     : r.rgb32;
  const int row_size = src.GetRowSize(plane);
  int next = 0;  // rows of the horizontal pass below this are made or not needed
  for (int y = 0; y < v.out; ++y) {
    const int* idx = &v.index[size_t(y) * v.taps];
    const int count = v.count[size_t(y)];
    // Rows no output from here on reads are skipped (a shrink by point sampling).
    int lowest = idx[0];
    if (next < (lowest & ~7)) {
      for (int later = y + 1; later < v.out && v.index[size_t(later) * v.taps] < lowest; ++later) {
        lowest = v.index[size_t(later) * v.taps];
      }
      next = std::max(next, lowest & ~7);
    }
    for (; next <= idx[count - 1]; next += 8) {
      const BYTE* rows[8];
      for (int j = 0; j < 8; ++j)
        rows[j] = RowOf(src, format, plane, std::min(next + j, height - 1));
      for (int i = 0; i < channels; ++i) {
        const size_t stride = h[i]->first.size();  // outputs rounded up to 8
        for (int j = 0; j < 8; ++j) {
          in[j] = rows[j] + c[i].offset;
          made[j] = &s.rings[i][size_t((next + j) % slots) * stride];
        }
        r.horizontal[c[i].step - 1](in, c[i].width, row_size - c[i].offset, *h[i], made, s);
      }
    }
    BYTE* out = WritableRowOf(dst, format, plane, y);
    const BYTE* made_bytes[4];
    for (int i = 0; i < channels; ++i) {
      const size_t stride = h[i]->first.size();
      for (int k = 0; k < count; ++k) taps[k] = &s.rings[i][size_t(idx[k] % slots) * stride];
      BYTE* to = out;
      if (interleave) {
        s.bytes[i].resize(stride);
        to = s.bytes[i].data();
        made_bytes[i] = to;
      }
      r.vertical(taps, &v.weight[size_t(y) * v.taps], count, h[i]->out, to);
    }
    if (interleave) interleave(made_bytes, h[0]->out, out);
  }
}

class KernelResize final : public GenericVideoFilter {
 public:
  KernelResize(PClip clip, const ResizeArgs& a, const Routines& routines)
      : GenericVideoFilter(std::move(clip)), format_(*a.format), routines_(routines) {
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
      h_.push_back(SharedFilter(
          MakeFilter(MakeTaps(a, c.width, a.width / xsub, c.left, c.src_width), c.width)));
      v_.push_back(SharedFilter(
          MakeFilter(MakeTaps(a, c.height, a.height / ysub, c.top, c.src_height), c.height)));
      h_of_.push_back(h_.back().get());
    };
    host::Channel channels[4];
    const int count = ChannelsOf(format_, channels);
    for (int i = 0; i < count; ++i) {
      const host::Channel& c = channels[i];
      add(c.plane, c.offset, c.step, c.xsub, c.ysub);
    }
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return memo_.Get(child->GetFrame(n, env),
                     [&](const PVideoFrame& src) { return Resize(src, env); });
  }
  PVideoFrame Resize(const PVideoFrame& src, IScriptEnvironment* env) {
    PVideoFrame dst = env->NewVideoFrame(vi);
    thread_local Scratch scratch;
    for (size_t i = 0, end; i < channels_.size(); i = end) {
      for (end = i + 1; end < channels_.size() && channels_[end].plane == channels_[i].plane;) {
        ++end;
      }
      ResizeChannels(routines_, format_, &channels_[i], &h_of_[i], int(end - i), *v_[i], *src, *dst,
                     scratch);
    }
    return dst;
  }

 private:
  StillMemo memo_;
  const PixelFormat& format_;
  const Routines& routines_;
  std::vector<Channel> channels_;
  std::vector<std::shared_ptr<const Filter>> h_, v_;
  std::vector<const Filter*> h_of_;  // h_'s, as ResizeChannels takes them
};

// The libswscale resizer. A host that loads its FFmpeg functions on first use (the command)
// has not set it before they are first named, so a function of theirs is named here: the
// same script resizes the same way whether or not it also uses an FFmpeg source.
SwscaleResizer Swscale(IScriptEnvironment* env) {
  const SwscaleResizer swscale = SwscaleResizerSet();
  if (swscale || !env->FunctionExists("FFmpegSource")) return swscale;
  return SwscaleResizerSet();
}

// Every resizer's arguments, and the kernel's own: b and c of the bicubic, Lanczos' taps.
#define QV_RESIZE_SIGNATURE "cii[src_left]f[src_top]f[src_width]f[src_height]f"
#define QV_RESIZE_NAMES "clip target_width target_height src_left src_top src_width src_height"
constexpr Params kResize{QV_RESIZE_SIGNATURE, QV_RESIZE_NAMES};
constexpr Params kBicubicResize{QV_RESIZE_SIGNATURE "[b]f[c]f", QV_RESIZE_NAMES " b c"};
constexpr Params kLanczosResize{QV_RESIZE_SIGNATURE "[taps]i", QV_RESIZE_NAMES " taps"};
#undef QV_RESIZE_SIGNATURE
#undef QV_RESIZE_NAMES

const Params& ResizeParams(Kernel kernel) {
  switch (kernel) {
    case Kernel::kBicubic: return kBicubicResize;
    case Kernel::kLanczos: return kLanczosResize;
    default: return kResize;
  }
}

// Reads and checks the clip, the new size, the source window and the kernel's own arguments.
template <const Params& P>
ResizeArgs ReadResizeArgs(const char* function, Kernel kernel, const Args<P>& args,
                          IScriptEnvironment* env) {
  ResizeArgs a;
  a.function = function;
  a.kernel = kernel;
  PClip clip = args.template Get<P["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  a.format = &VideoFormat(env, function, vi);
  a.width = args.template Get<P["target_width"]>().AsInt();
  a.height = args.template Get<P["target_height"]>().AsInt();
  if (a.width <= 0 || a.height <= 0) {
    env->ThrowError("%s: the new size must be positive, got %dx%d", function, a.width, a.height);
  }
  CheckFrameSize(env, function, vi.pixel_type, a.width, a.height);
  CheckSubsampling(env, function, *a.format, "width", a.width, true);
  CheckSubsampling(env, function, *a.format, "height", a.height, false);
  a.left = args.template Get<P["src_left"]>().AsFloat(0);
  a.top = args.template Get<P["src_top"]>().AsFloat(0);
  const double w = args.template Get<P["src_width"]>().AsFloat(vi.width);
  const double h = args.template Get<P["src_height"]>().AsFloat(vi.height);
  a.src_width = WindowSize(w, a.left, double(vi.width));
  a.src_height = WindowSize(h, a.top, double(vi.height));
  if (!(a.left >= 0 && a.top >= 0 && a.src_width > 0 && a.src_height > 0 &&
        a.left + a.src_width <= vi.width + 1e-9 && a.top + a.src_height <= vi.height + 1e-9)) {
    env->ThrowError("%s: the source window %g,%g of %gx%g is not inside the %dx%d frame", function,
                    a.left, a.top, a.src_width, a.src_height, vi.width, vi.height);
  }
  if constexpr (P.Has("b")) {
    a.b = args.template Get<P["b"]>().AsFloat(1.0 / 3);
    a.c = args.template Get<P["c"]>().AsFloat(1.0 / 3);
    if (!(std::fabs(a.b) <= 10 && std::fabs(a.c) <= 10)) {
      env->ThrowError("%s: b and c must be from -10 to 10, got %g and %g", function, a.b, a.c);
    }
  }
  if constexpr (P.Has("taps")) {
    a.taps = args.template Get<P["taps"]>().AsInt(3);
    if (a.taps < 1 || a.taps > 100) {
      env->ThrowError("%s: taps must be from 1 to 100, got %d", function, a.taps);
    }
  }
  return a;
}

template <const Params& P>
AVSValue CreateResize(AVSValue args, void* user, IScriptEnvironment* env) {
  const Kernel k = static_cast<Kernel>(reinterpret_cast<intptr_t>(user));
  const Args<P> given(args);
  const ResizeArgs a = ReadResizeArgs(ResizeFunctionName(k), k, given, env);
  const AVSValue& clip = given.template Get<P["clip"]>();
  // Its frames would be its input's bytes (the resizers' tests show it): hand those out.
  if (resize_internal::IsIdentity(a, clip.AsClip()->GetVideoInfo())) return clip;
  if (k != Kernel::kSpline16 && k != Kernel::kSpline36 && a.WholeWindow()) {
    if (const SwscaleResizer swscale = Swscale(env)) return swscale(clip.AsClip(), a, env);
  }
  return NewKernelResize(clip.AsClip(), a);
}

}  // namespace

PClip NewKernelResize(PClip clip, const ResizeArgs& a) {
  return resize_internal::NewKernelResize(std::move(clip), a, CpuLevelHere());
}

namespace resize_internal {

PClip NewKernelResize(PClip clip, const ResizeArgs& a, CpuLevel level) {
  return new KernelResize(std::move(clip), a, RoutinesAt(level));
}

bool IsIdentity(const ResizeArgs& a, const VideoInfo& in) {
  // Point, bilinear, the splines and Lanczos are 1 at 0 and 0 at the other whole numbers (sinc
  // to within 1e-16, which the float weights and sums lose); Mitchell-Netravali is (6 - 2b) / 6
  // at 0 and b / 6 at 1, whatever c.
  const bool interpolates = a.kernel != Kernel::kBicubic || a.b == 0;
  return interpolates && a.width == in.width && a.height == in.height && a.left == 0 &&
         a.top == 0 && a.src_width == in.width && a.src_height == in.height;
}

}  // namespace resize_internal

const char* ResizeSignature(Kernel kernel) {
  return ResizeParams(kernel).signature();
}

const char* ResizeFunctionName(Kernel kernel) {
  static const char* const kNames[] = {"PointResize",   "BilinearResize", "BicubicResize",
                                       "LanczosResize", "Spline16Resize", "Spline36Resize"};
  return kNames[int(kernel)];
}

void RegisterResizeFunctions(Environment& env) {
  for (int k = 0; k < 6; ++k) {
    const Kernel kernel = Kernel(k);
    const IScriptEnvironment::ApplyFunc create =
        kernel == Kernel::kBicubic   ? CreateResize<kBicubicResize>
        : kernel == Kernel::kLanczos ? CreateResize<kLanczosResize>
                                     : CreateResize<kResize>;
    env.AddFunction(ResizeFunctionName(kernel), ResizeSignature(kernel), create,
                    reinterpret_cast<void*>(intptr_t(k)));
  }
}

}  // namespace qv::host
